#!/usr/bin/python3
# tools/bench/net_bench.py
# The network benchmark: Kovex against a reference Linux guest on the same emulated PC (QEMU TCG, machine pc,
# 128 MiB, an e1000 card on a tap in a network namespace of its own, bridged to the peer address 10.0.2.2/24).
# Each round boots both guests side by side, each in a fresh namespace of its own (which boots first
# alternates with the round), and measures them in short bursts, paired, in the order A B B A ..., the guest
# not being measured paused; a guest's figure in a round is the median over its bursts. Every figure comes
# from one peer, tools/bench/net_peer.c, run in the guest's namespace and timing on its own clock; a burst:
#   - flood: ICMP echo requests with RATE_WINDOW of them in flight at once: answers per second, and loss;
#   - paced: one echo request every 10 ms, one in flight (as ping -i 0.01): median and 99th-pct round trip;
#   - UDP: datagrams to the guest's port with RATE_WINDOW in flight: answers per second;
#   - the same flood and UDP with one request in flight, as ping -f and a send-and-wait client measure.
# One request in flight measures the wait more than either guest: each request crosses the peer's
# scheduler, the tap, QEMU's I/O thread and the virtual CPU's wake-up and back before the next leaves, and on
# a loaded host that wait is the same for both guests (the last rounds of ping -f came out at 1.0x while the
# emulator's threads and the peer were all far from busy). With a window the card's queue stays full and
# the guest's own work per packet sets the pace. Each round also runs the peer alone against a Linux
# namespace over a veth pair, with no emulator: the peer's own ceiling, which the guests' rates must stay far
# below for the figures to be the guests'.
# Kovex listens with UDPCAT 5000, configured by keys typed on its terminal through QMP; the Linux guest (Debian's
# i386 kernel and a static busybox in an initramfs built here, plus a small static UDP echo) runs udp_echo 5000.
# The table gives each figure per guest (median over the rounds) and Kovex's figure as a ratio to Linux's in
# the same round, min / median / max, since the host's speed drifts under load.
#
# Usage: net_bench.py [--rounds N] [--linux-only | --kovex-only]      (as root; ./kovex bench net runs it)

import argparse
import contextlib
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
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

# The peer's runs, each bounded in count and in time (a request unanswered for 200 ms is counted lost). A
# round boots both guests side by side, each in its own namespace, and then measures them in BURSTS short
# bursts each, paired and in the order A B B A A B ..., the guest not being measured paused (QMP stop), so
# that both halves of a pair meet the same host within seconds: the host's load drifts within minutes.
BURSTS = 4
RATE_WINDOW = 16              # requests in flight for the rate figures (see measure_with)
RATE_COUNT = 40000
RATE_SECONDS = 1.0
PACED_COUNT = 125
PACED_INTERVAL_US = 10000
PACED_SECONDS = 3.0
ONE_IN_FLIGHT_COUNT = 10000
ONE_IN_FLIGHT_SECONDS = 0.5

HOST_PACKAGES = ["qemu-system-x86", "iproute2", "iputils-ping", "cpio", "gcc-multilib"]
HOST_TOOLS = {}               # name -> the host build of tools/bench/<name>.c (build_host_tools)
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
        workdir.mkdir(parents=True, exist_ok=True)
        self.serial = workdir / "linux-com1.log"
        # Unix socket paths are short (108 bytes): the QMP socket lives in a short directory of its own.
        self.sockets = Path(tempfile.mkdtemp(prefix="kvxnet"))
        self.command = [
            QEMU, "-machine", "pc", "-m", str(MEMORY_MB), "-display", "none", "-vga", "std",
            "-monitor", "none", "-qmp", f"unix:{self.sockets / 'qmp'},server=on,wait=off",
            "-parallel", "none", "-serial", f"file:{self.serial}", "-no-reboot",
            "-kernel", str(vmlinuz), "-initrd", str(initramfs),
            "-append", "console=ttyS0 quiet panic=-1", *network.qemu_network_args()]
        self.process = self.qmp = None

    def __enter__(self):
        from qmp import QMP
        self.serial.write_bytes(b"")
        self.process = self.network.popen(*self.command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 240
        try:
            while b"KVXBENCH READY" not in self.serial.read_bytes():
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the Linux guest did not come up; COM1 tail:\n"
                                       + self.serial.read_bytes()[-2000:].decode("latin-1"))
                time.sleep(0.2)
            self.qmp = QMP(self.sockets / "qmp", 30)
        except BaseException:
            self.__exit__()
            raise
        return self

    def pause(self):
        self.qmp.execute("stop")

    def resume(self):
        self.qmp.execute("cont")

    def __exit__(self, *exc):
        if self.qmp is not None:
            self.qmp.close()
            self.qmp = None
        if self.process is not None:
            self.network.stop_process(self.process)
            self.process = None
        shutil.rmtree(self.sockets, ignore_errors=True)


class KovexGuest:
    label = "Kovex"

    def __init__(self, network, workdir):
        from qemu_machine import Kovex
        workdir.mkdir(parents=True, exist_ok=True)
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

    def pause(self):
        self.machine.pause()

    def resume(self):
        self.machine.resume()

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


def build_host_tools():
    """tools/bench/net_peer.c and, for the peer-alone check, udp_echo.c, built for the host under WORK_DIR;
    answers {name: path}."""
    tools = {}
    for name in ("net_peer", "udp_echo"):
        source = Path(__file__).with_name(f"{name}.c")
        binary = WORK_DIR / f"{name}-host"
        if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
            run(["gcc", "-O2", "-Wall", "-o", str(binary), str(source)])
        tools[name] = binary
    return tools


PEER_FIELDS = ("sent", "answered", "lost", "late", "seconds", "rate", "median_us", "p99_us", "cpu_seconds")


def peer(runner, mode, window, count, seconds, interval_us=0):
    """One run of the peer (net_peer.c) through runner(*command, timeout=...) inside a namespace: answers
    its figures by name."""
    target = ["icmp", GUEST_IP] if mode == "icmp" else ["udp", GUEST_IP, str(UDP_PORT)]
    command = [str(HOST_TOOLS["net_peer"]), *target, str(window), str(count), str(seconds), str(interval_us)]
    text = runner(*command, timeout=seconds + 60)
    found = re.search(" ".join(f"{name} ([0-9.]+)" for name in PEER_FIELDS), text)
    if not found:
        raise RuntimeError(f"the peer ({' '.join(command[1:])}) printed {text!r}")
    figures = {name: float(value) for name, value in zip(PEER_FIELDS, found.groups())}
    if figures["answered"] == 0:
        raise RuntimeError(f"the peer ({' '.join(command[1:])}) had no answer: {text!r}")
    return figures


def measure_with(runner):
    """The figures of one guest (or of the peer-alone responder) that runner's commands reach.

    The window: with one request in flight both guests answer at the same pace, the round trip through the
    host; with more, the Linux guest's rate grows up to 16 in flight and stays flat beyond (32, 128), while
    past 16 requests only wait longer in the card's queue. So the rates are taken at 16, the smallest window
    at which the reference keeps its card busy; the same window for both guests."""
    flood = peer(runner, "icmp", RATE_WINDOW, RATE_COUNT, RATE_SECONDS)
    paced = peer(runner, "icmp", 1, PACED_COUNT, PACED_SECONDS, PACED_INTERVAL_US)
    udp = peer(runner, "udp", RATE_WINDOW, RATE_COUNT, RATE_SECONDS)
    flood_one = peer(runner, "icmp", 1, ONE_IN_FLIGHT_COUNT, ONE_IN_FLIGHT_SECONDS)
    udp_one = peer(runner, "udp", 1, ONE_IN_FLIGHT_COUNT, ONE_IN_FLIGHT_SECONDS)
    return dict(flood=flood["rate"], loss=flood["lost"] / flood["sent"],
                median=paced["median_us"] / 1000, p99=paced["p99_us"] / 1000,
                udp=udp["rate"], udp_loss=udp["lost"] / udp["sent"],
                flood_one=flood_one["rate"], udp_one=udp_one["rate"],
                peer_cpu=(flood["cpu_seconds"] + udp["cpu_seconds"]) / (flood["seconds"] + udp["seconds"]))


def in_network(network):
    """A runner for measure_with: a program's output, run inside the network's namespace."""
    return lambda *command, timeout: output(network, *command, timeout=timeout)


def median_figures(bursts):
    return {key: statistics.median(burst[key] for burst in bursts) for key in bursts[0]}


def measure_round(number, workdir, vmlinuz, initramfs, sides=("kovex", "linux")):
    """{side: figures} of one round: the guests booted side by side (the first to boot alternating with the
    round), then BURSTS bursts of each, paired, the order alternating within the round and from round to
    round, the other guest paused meanwhile; a side's figure is the median over its bursts."""
    from netns import PrivateNetwork
    makers = {"kovex": lambda network: KovexGuest(network, workdir / "kovex"),
              "linux": lambda network: LinuxGuest(network, workdir / "linux", vmlinuz, initramfs)}
    order = list(sides) if number % 2 == 1 else list(reversed(sides))
    bursts = {side: [] for side in order}
    with contextlib.ExitStack() as stack:
        guests = {}
        for side in order:
            network = stack.enter_context(PrivateNetwork())
            guest = stack.enter_context(makers[side](network))
            wait_for_ping(network)
            guest.pause()
            guests[side] = (network, guest)
        for burst in range(BURSTS):
            for side in (order if burst % 2 == 0 else order[::-1]):
                network, guest = guests[side]
                guest.resume()
                try:
                    peer(in_network(network), "icmp", 1, 20, 2.0)   # the guest is running again: a warm-up
                    figures = measure_with(in_network(network))
                    bursts[side].append(figures)
                    log(f"{side} round {number} burst {burst + 1}: echo {figures['flood']:.0f}/s, UDP "
                        f"{figures['udp']:.0f}/s, paced median {figures['median']:.3f} ms")
                finally:
                    guest.pause()
    results = {side: median_figures(bursts[side]) for side in order}
    for side in order:
        log(f"{side} round {number}: " + ", ".join(f"{k} {v:.4g}" for k, v in results[side].items()))
    return results


class PeerAlone:
    """The peer's own ceiling: the same peer, in a namespace of its own, against a Linux namespace next to it
    over a veth pair (the host's kernel answers the echo requests, udp_echo.c the datagrams), no emulator
    between them. Both namespaces are made here and deleted at the end, with what runs in them."""

    def __init__(self):
        self.names = [f"kvx{os.getpid()}peer", f"kvx{os.getpid()}echo"]
        self.created, self.echo = [], None

    def __enter__(self):
        try:
            for name in self.names:
                run(["ip", "netns", "add", name])
                self.created.append(name)
                run(["ip", "-n", name, "link", "set", "lo", "up"])
                run(["ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"])
            near, far = self.names
            run(["ip", "-n", near, "link", "add", "peer0", "type", "veth", "peer", "name", "echo0", "netns", far])
            run(["ip", "-n", near, "addr", "add", f"{PEER_IP}/24", "dev", "peer0"])
            run(["ip", "-n", far, "addr", "add", f"{GUEST_IP}/24", "dev", "echo0"])
            run(["ip", "-n", near, "link", "set", "peer0", "up"])
            run(["ip", "-n", far, "link", "set", "echo0", "up"])
            self.echo = subprocess.Popen(["ip", "netns", "exec", far, str(HOST_TOOLS["udp_echo"]), str(UDP_PORT)],
                                         stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while f":{UDP_PORT} " not in subprocess.run(["ip", "netns", "exec", far, "ss", "-uln"],
                                                         capture_output=True, text=True).stdout:
                if self.echo.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the peer-alone namespace's udp_echo did not bind its port")
                time.sleep(0.05)
        except BaseException:
            self.__exit__()
            raise
        return self

    def run(self, *command, timeout):
        return subprocess.run(["ip", "netns", "exec", self.names[0], *command], capture_output=True, text=True,
                              timeout=timeout).stdout

    def __exit__(self, *exc):
        if self.echo is not None and self.echo.poll() is None:
            self.echo.terminate()
            try:
                self.echo.wait(5)
            except subprocess.TimeoutExpired:
                self.echo.kill()
                self.echo.wait()
        for name in reversed(self.created):
            subprocess.run(["ip", "netns", "del", name], check=False)
        self.created = []


def measure_peer_alone(tag="peer alone"):
    with PeerAlone() as alone:
        result = median_figures([measure_with(alone.run) for _ in range(BURSTS)])
    log(f"{tag}: " + ", ".join(f"{k} {v:.4g}" for k, v in result.items()))
    return result


# ---------------------------------------------------------------------------------------------------------
# The table.
# ---------------------------------------------------------------------------------------------------------

ROWS = [("flood", f"echo replies/s, {RATE_WINDOW} in flight", "{:.0f}"),
        ("loss", "  their loss %", "{:.2f}"),
        ("median", "echo every 10 ms: median ms", "{:.3f}"),
        ("p99", "  99th percentile ms", "{:.3f}"),
        ("udp", f"UDP answers/s, {RATE_WINDOW} in flight", "{:.0f}"),
        ("udp_loss", "  their loss %", "{:.2f}"),
        ("flood_one", "echo replies/s, 1 in flight", "{:.0f}"),
        ("udp_one", "UDP answers/s, 1 in flight", "{:.0f}"),
        ("peer_cpu", "peer's CPU use %, windows", "{:.0f}")]
PERCENT = ("loss", "udp_loss", "peer_cpu")


def print_table(kovex, linux, alone):
    """kovex, linux, alone: round number -> that round's figures (alone: the peer against a Linux namespace
    over a veth pair, no emulator)."""
    rounds = len(set(kovex) | set(linux))
    print(f"\nNetwork benchmark, {rounds} rounds interleaved (QEMU TCG, pc, {MEMORY_MB} MiB, e1000 on a tap).")
    print("Guest columns: median over the rounds. Ratio: Kovex / Linux within each round, min / median / max.")
    print("Peer alone: the same peer against a Linux namespace over a veth pair, no emulator (its ceiling).")
    print(f"{'':34}{'Kovex':>10}{'Linux':>10}{'peer alone':>12}   ratio min / median / max")
    for key, name, fmt in ROWS:
        scale = 100.0 if key in PERCENT else 1.0
        cells = []
        for results in (kovex, linux, alone):
            cells.append(fmt.format(statistics.median(r[key] for r in results.values()) * scale)
                         if results else "-")
        ratios = [kovex[n][key] / linux[n][key] for n in kovex if n in linux and linux[n][key] > 0]
        ratio = (" / ".join(f"{x:.3f}" for x in (min(ratios), statistics.median(ratios), max(ratios)))
                 if ratios and key not in PERCENT else "-")
        print(f"{name:34}{cells[0]:>10}{cells[1]:>10}{cells[2]:>12}   {ratio}")
    print("Rates: higher is better; round trips: lower is better.")


def main():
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
    HOST_TOOLS.update(build_host_tools())
    vmlinuz = initramfs = None
    if not args.kovex_only:
        vmlinuz, initramfs = build_reference_guest()
        log(f"reference guest: {vmlinuz.name}, {initramfs.name}")
    runs = WORK_DIR / f"run-{os.getpid()}"
    shutil.rmtree(runs, ignore_errors=True)
    runs.mkdir(parents=True)
    kovex, linux, alone, failures = {}, {}, {}, []
    sides = ("kovex",) if args.kovex_only else ("linux",) if args.linux_only else ("kovex", "linux")
    try:
        for round_number in range(1, args.rounds + 1):
            try:
                results = measure_round(round_number, runs / f"round-{round_number}", vmlinuz, initramfs, sides)
                for side, table in (("kovex", kovex), ("linux", linux)):
                    if side in results:
                        table[round_number] = results[side]
            except Exception as error:   # a round that fails is reported, the others go on
                failures.append(f"round {round_number}: {error}")
                log(f"round {round_number} failed: {error}")
            try:
                alone[round_number] = measure_peer_alone(f"peer alone round {round_number}")
            except (RuntimeError, subprocess.SubprocessError) as error:
                failures.append(f"peer alone round {round_number}: {error}")
    finally:
        print_table(kovex, linux, alone)
        for failure in failures:
            print(f"not measured: {failure.splitlines()[0]}")
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
