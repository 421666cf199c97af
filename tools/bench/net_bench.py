#!/usr/bin/python3
# tools/bench/net_bench.py
# The network benchmark: Kovex against a reference Linux guest on the same emulated PC (QEMU TCG, machine pc,
# 128 MiB, an e1000 card on a tap in a network namespace of its own, bridged to the peer address 10.0.2.2/24).
# Rounds alternate Kovex, Linux, Kovex, Linux, ... and each boot gets a fresh namespace. Per guest and round:
#   - flood ping (ping -f -c 5000 from the namespace): replies per second and loss;
#   - paced ping (ping -i 0.01 -c 500): median and 99th-percentile round trip;
#   - UDP: a client in the namespace sends one datagram, waits for the answer, sends the next; answers per second.
# Kovex listens with UDPCAT 5000, configured by keys typed on its terminal through QMP; the Linux guest (Debian's
# i386 kernel and a static busybox in an initramfs built here, plus a small static UDP echo) runs udp_echo 5000.
# The table gives each figure per guest (median over the rounds) and Kovex's figure as a ratio to Linux's in
# the same round, min / median / max, since the host's speed drifts under load.
#
# Usage: net_bench.py [--rounds N] [--linux-only | --kovex-only]      (as root; ./kovex bench net runs it)
#        net_bench.py udp-client ADDRESS PORT SECONDS                  (internal: the client, run in a namespace)

import argparse
import math
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))

BUILD_DIR = Path(os.environ.get("KOVEX_BUILD_DIR", ROOT / "build"))
WORK_DIR = BUILD_DIR / "bench" / "net"
PYTHON = "/usr/bin/python3"
QEMU = "qemu-system-i386"

GUEST_IP = "10.0.2.15"
PEER_IP = "10.0.2.2"
NETMASK = "255.255.255.0"
UDP_PORT = 5000
MEMORY_MB = 128

FLOOD_COUNT = 5000
PACED_COUNT = 500
PACED_INTERVAL = "0.01"
UDP_SECONDS = 5.0
UDP_ANSWER_TIMEOUT = 0.2      # a datagram not answered within this is counted lost and the next one goes out

HOST_PACKAGES = ["qemu-system-x86", "iproute2", "iputils-ping", "cpio", "gcc-multilib"]
REFERENCE_KERNEL_META = "linux-image-686:i386"
REFERENCE_BUSYBOX = "busybox-static:i386"


def log(text):
    print(f"[net bench] {text}", file=sys.stderr, flush=True)


def run(command, **options):
    return subprocess.run(command, check=True, **options)


# ---------------------------------------------------------------------------------------------------------
# Host packages and the reference guest.
# ---------------------------------------------------------------------------------------------------------

def install_missing_packages():
    missing = [p for p in HOST_PACKAGES
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    log(f"installing {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "update"], env=env)
    run(["apt-get", "install", "-y", "--no-install-recommends", *missing], env=env)


def enable_i386_packages():
    """apt-get download of the reference guest's :i386 packages needs the architecture known to dpkg."""
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True).stdout
    if "i386" not in foreign.split():
        log("adding the i386 architecture to dpkg")
        run(["dpkg", "--add-architecture", "i386"])
        run(["apt-get", "update"], stdout=subprocess.DEVNULL)


def reference_kernel_package():
    """The versioned kernel package that Debian's linux-image-686 currently stands for."""
    for attempt in range(2):
        text = subprocess.run(["apt-cache", "depends", REFERENCE_KERNEL_META], capture_output=True,
                              text=True).stdout
        found = re.search(r"Depends: (linux-image-[0-9.]+-[0-9]+-686:i386)", text)
        if found:
            return found.group(1)
        if attempt == 0:
            run(["apt-get", "update"], stdout=subprocess.DEVNULL)
    raise SystemExit(f"net bench: apt knows no {REFERENCE_KERNEL_META}: is the i386 architecture enabled "
                     "(dpkg --add-architecture i386 && apt-get update)?")


def fetch_and_unpack(package, into):
    """apt-get download the .deb of package and dpkg-deb -x it into the directory `into` (never installed)."""
    if into.exists():
        return into
    debs = WORK_DIR / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    before = set(debs.glob("*.deb"))
    run(["apt-get", "download", package], cwd=debs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fetched = set(debs.glob("*.deb")) - before
    name = package.split(":")[0]
    deb = next(iter(fetched), None) or next(d for d in debs.glob(f"{name}_*.deb"))
    partial = into.with_name(into.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    run(["dpkg-deb", "-x", str(deb), str(partial)])
    partial.rename(into)
    return into


def module_depends(ko_path):
    """The depends= field of a kernel module's .modinfo section (names, maybe empty)."""
    data = ko_path.read_bytes()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    names = sections[shstrndx]
    for sh in sections:
        end = data.index(b"\0", names[4] + sh[0])
        if data[names[4] + sh[0]:end] == b".modinfo":
            for field in data[sh[4]:sh[4] + sh[5]].split(b"\0"):
                if field.startswith(b"depends="):
                    return [d for d in field[8:].decode().split(",") if d]
    return []


def modules_for(module_root, name):
    """Paths (relative to module_root) of the module called name and everything it needs, dependencies first."""
    by_name = {p.name.split(".ko")[0].replace("-", "_"): p for p in module_root.rglob("*.ko")}
    order = []

    def visit(n):
        path = by_name[n.replace("-", "_")]
        if path in order:
            return
        for dep in module_depends(path):
            visit(dep)
        order.append(path)

    visit(name)
    return order


INIT_SCRIPT = f"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
for module in $(cat /modules.order); do insmod /$module; done
ip link set lo up
ip link set eth0 up
ip addr add {GUEST_IP}/24 dev eth0
/udp_echo {UDP_PORT} &
echo "KVXBENCH READY"
while true; do sleep 1000; done
"""


def build_reference_guest():
    """(kernel image, initramfs) of the reference Linux guest, built once under build/bench/net."""
    enable_i386_packages()
    kernel_package = reference_kernel_package()
    if not (WORK_DIR / kernel_package.split(":")[0]).exists() or not (WORK_DIR / "busybox-static").exists():
        log(f"downloading the reference guest's packages, about 53 MB: {kernel_package} and {REFERENCE_BUSYBOX} "
            f"(apt-get download into {WORK_DIR}, unpacked there, never installed)")
    kernel_tree = fetch_and_unpack(kernel_package, WORK_DIR / kernel_package.split(":")[0])
    busybox_tree = fetch_and_unpack(REFERENCE_BUSYBOX, WORK_DIR / "busybox-static")
    vmlinuz = next((kernel_tree / "boot").glob("vmlinuz-*"))
    initramfs = WORK_DIR / f"initramfs-{vmlinuz.name}.cpio"
    if initramfs.exists():
        return vmlinuz, initramfs

    staging = WORK_DIR / "initramfs"
    shutil.rmtree(staging, ignore_errors=True)
    (staging / "bin").mkdir(parents=True)
    shutil.copy2(busybox_tree / "bin" / "busybox", staging / "bin" / "busybox")
    run(["gcc", "-m32", "-static", "-O2", "-o", str(staging / "udp_echo"),
         str(Path(__file__).with_name("udp_echo.c"))])
    module_root = next((kernel_tree / "lib" / "modules").iterdir())
    order = []
    for module in modules_for(module_root, "e1000"):
        relative = Path("modules") / module.name
        (staging / "modules").mkdir(exist_ok=True)
        shutil.copy2(module, staging / relative)
        order.append(str(relative))
    (staging / "modules.order").write_text("\n".join(order) + "\n")
    (staging / "init").write_text(INIT_SCRIPT)
    (staging / "init").chmod(0o755)
    files = sorted(str(p.relative_to(staging)) for p in staging.rglob("*"))
    partial = initramfs.with_suffix(".partial")
    with open(partial, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=staging, input="\n".join(files).encode(),
                       stdout=out, check=True)
    partial.rename(initramfs)
    return vmlinuz, initramfs


# ---------------------------------------------------------------------------------------------------------
# The namespace: the system tests' private network (tests/system/netns.py), a bridge holding the peer's
# address and the guest's tap, IPv6 off.
# ---------------------------------------------------------------------------------------------------------

def output(network, *command, timeout):
    """What a program run in the namespace printed (its exit status does not matter: ping fails on loss)."""
    return network.run(*command, check=False, timeout=timeout).stdout


# ---------------------------------------------------------------------------------------------------------
# The two guests. Each is a context manager that leaves the guest answering at GUEST_IP; the
# network's own teardown stops what is still running in it.
# ---------------------------------------------------------------------------------------------------------

class LinuxGuest:
    label = "Linux"

    def __init__(self, network, workdir, vmlinuz, initramfs):
        self.network = network
        self.serial = workdir / "linux-com1.log"
        self.command = [
            QEMU, "-machine", "pc", "-m", str(MEMORY_MB), "-display", "none", "-vga", "std",
            "-monitor", "none", "-parallel", "none", "-serial", f"file:{self.serial}", "-no-reboot",
            "-kernel", str(vmlinuz), "-initrd", str(initramfs),
            "-append", "console=ttyS0 quiet panic=-1", *network.qemu_network_args()]
        self.process = None

    def __enter__(self):
        self.serial.write_bytes(b"")
        self.process = self.network.popen(*self.command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 240
        while b"KVXBENCH READY" not in self.serial.read_bytes():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("the Linux guest did not come up; COM1 tail:\n"
                                   + self.serial.read_bytes()[-2000:].decode("latin-1"))
            time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        if self.process is not None:
            self.network.stop_process(self.process)


class KovexGuest:
    label = "Kovex"

    def __init__(self, network, workdir):
        from qemu_machine import Kovex
        self.machine = Kovex(workdir / "kovex", memory_mb=MEMORY_MB, **network.machine_options())

    def __enter__(self):
        m = self.machine
        m.start()
        try:
            m.wait_for_boot(timeout=180)
            m.type_text(f"IFCONFIG set {GUEST_IP} {PEER_IP} {NETMASK}\n")
            m.type_text("IFCONFIG net up\n")
            m.type_text(f"UDPCAT {UDP_PORT}\n")
        except Exception:
            m.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.machine.stop()


# ---------------------------------------------------------------------------------------------------------
# Measurements, all from the network's side.
# ---------------------------------------------------------------------------------------------------------

def wait_for_ping(network, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if " 0% packet loss" in output(network, "ping", "-c", "3", "-i", "0.2", "-W", "1", GUEST_IP, timeout=30):
            return
    raise RuntimeError(f"{GUEST_IP} does not answer pings")


def flood_ping(network):
    """(replies per second, loss as a fraction) of ping -f -c FLOOD_COUNT."""
    text = output(network, "ping", "-q", "-f", "-c", str(FLOOD_COUNT), "-w", "600", GUEST_IP, timeout=700)
    found = re.search(r"(\d+) packets transmitted, (\d+) received.*?time (\d+)ms", text)
    if not found:
        raise RuntimeError(f"no ping summary in:\n{text}")
    sent, received, elapsed_ms = (int(g) for g in found.groups())
    return received / (elapsed_ms / 1000.0), 1.0 - received / sent


def percentile(values, fraction):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def paced_ping(network):
    """(median, 99th percentile) round trip in ms of ping -i PACED_INTERVAL -c PACED_COUNT."""
    text = output(network, "ping", "-i", PACED_INTERVAL, "-c", str(PACED_COUNT), "-W", "1", GUEST_IP,
                            timeout=300)
    times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", text)]
    if not times:
        raise RuntimeError(f"no ping replies in:\n{text[-2000:]}")
    return statistics.median(times), percentile(times, 0.99)


def udp_rate(network):
    text = output(network, PYTHON, str(Path(__file__).resolve()), "udp-client", GUEST_IP, str(UDP_PORT),
                            str(UDP_SECONDS), timeout=UDP_SECONDS + 60)
    found = re.search(r"answers (\d+) lost (\d+) seconds ([0-9.]+)", text)
    if not found:
        raise RuntimeError(f"the UDP client printed {text!r}")
    answers, _lost, seconds = int(found.group(1)), int(found.group(2)), float(found.group(3))
    return answers / seconds


def udp_client(address, port, seconds):
    """One datagram at a time: send, wait for the answer from address:port, send the next."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    sock.settimeout(UDP_ANSWER_TIMEOUT)
    answers = lost = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        sock.sendto(b"kovex bench datagram", (address, port))
        while True:
            try:
                _data, source = sock.recvfrom(2048)
            except socket.timeout:
                lost += 1
                break
            if source == (address, port):
                answers += 1
                break
    print(f"answers {answers} lost {lost} seconds {time.monotonic() - start:.3f}")


def measure(guest_factory, tag):
    from netns import PrivateNetwork
    with PrivateNetwork() as network:
        with guest_factory(network):
            wait_for_ping(network)
            flood, loss = flood_ping(network)
            median, p99 = paced_ping(network)
            udp = udp_rate(network)
    result = dict(flood=flood, loss=loss, median=median, p99=p99, udp=udp)
    log(f"{tag}: " + ", ".join(f"{k} {v:.4g}" for k, v in result.items()))
    return result


# ---------------------------------------------------------------------------------------------------------
# The table.
# ---------------------------------------------------------------------------------------------------------

ROWS = [("flood", "flood ping replies/s", "{:.0f}"),
        ("loss", "flood ping loss %", "{:.2f}"),
        ("median", "ping -i 0.01 median ms", "{:.3f}"),
        ("p99", "ping -i 0.01 99th pct ms", "{:.3f}"),
        ("udp", "UDP answers/s", "{:.0f}")]


def print_table(kovex, linux):
    """kovex, linux: round number -> that round's figures."""
    rounds = len(set(kovex) | set(linux))
    print(f"\nNetwork benchmark, {rounds} rounds interleaved (QEMU TCG, pc, {MEMORY_MB} MiB, e1000 on a tap).")
    print("Guest columns: median over the rounds. Ratio: Kovex / Linux within each round, min / median / max.")
    print(f"{'':28}{'Kovex':>12}{'Linux':>12}   ratio min / median / max")
    for key, name, fmt in ROWS:
        scale = 100.0 if key == "loss" else 1.0
        cells = []
        for results in (kovex, linux):
            cells.append(fmt.format(statistics.median(r[key] for r in results.values()) * scale)
                         if results else "-")
        ratios = [kovex[n][key] / linux[n][key] for n in kovex if n in linux and linux[n][key] > 0]
        ratio = (" / ".join(f"{x:.3f}" for x in (min(ratios), statistics.median(ratios), max(ratios)))
                 if ratios else "-")
        print(f"{name:28}{cells[0]:>12}{cells[1]:>12}   {ratio}")
    print("Rates: higher is better; round trips: lower is better.")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "udp-client":
        udp_client(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(prog="./kovex bench net",
                                     description="Kovex's network against a Linux guest on the same QEMU.")
    parser.add_argument("--rounds", type=int, default=5)
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--linux-only", action="store_true")
    which.add_argument("--kovex-only", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("net bench: needs root (network namespaces, taps, ping -f)")
    install_missing_packages()
    WORK_DIR.mkdir(parents=True, exist_ok=True)
    vmlinuz = initramfs = None
    if not args.kovex_only:
        vmlinuz, initramfs = build_reference_guest()
        log(f"reference guest: {vmlinuz.name}, {initramfs.name}")
    runs = WORK_DIR / f"run-{os.getpid()}"
    shutil.rmtree(runs, ignore_errors=True)
    runs.mkdir(parents=True)
    kovex, linux, failures = {}, {}, []

    def attempt(results, round_number, factory, tag):
        try:
            results[round_number] = measure(factory, tag)
        except (RuntimeError, AssertionError, subprocess.TimeoutExpired) as error:
            failures.append(f"{tag}: {error}")
            log(f"{tag} failed: {error}")

    try:
        for round_number in range(1, args.rounds + 1):
            if not args.linux_only:
                workdir = runs / f"kovex-{round_number}"
                workdir.mkdir()
                attempt(kovex, round_number, lambda network: KovexGuest(network, workdir), f"Kovex round {round_number}")
            if not args.kovex_only:
                workdir = runs / f"linux-{round_number}"
                workdir.mkdir()
                attempt(linux, round_number, lambda network: LinuxGuest(network, workdir, vmlinuz, initramfs),
                        f"Linux round {round_number}")
    finally:
        print_table(kovex, linux)
        for failure in failures:
            print(f"not measured: {failure.splitlines()[0]}")
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
