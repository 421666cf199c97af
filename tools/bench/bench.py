#!/usr/bin/python3
# ./kovex bench: one table of what Kovex costs beside a reference measured in the same run. Every row is run
# in interleaved rounds (Kovex then the reference in one round, the reference then Kovex in the next, and
# so on, the rows of a round starting alternately), because a shared host's speed drifts by a factor of two
# within minutes; each round gives one ratio, Kovex's cost over the reference's, and the table shows their
# minimum, median and maximum beside the row's goal and whether the median meets it.
#
# Host rows come from the Google Benchmark binaries in tests/bench (build/tests/bench/*_benchmark): every
# benchmark named "<row>/kovex" is paired with "<row>/reference" and each half runs on its own with
# --benchmark_filter. Guest rows boot the real image in QEMU (TCG): the boot against a floor kernel built
# here, booted through the same GRUB ISO path; and in one booted machine, an idle main-loop pass (its
# cycles by the kernel's own time-stamp counter probe, and passes per second of the host's clock), the pass
# that paints a typed key and a pass that repaints the whole screen, against a frame-sized copy the same
# kernel times with the fastest plain copy the processor has; with a FAT32 disk, a 1 MiB file written and
# read back against the same number of sectors moved raw by the IDE driver, both timed by the kernel's
# counter; and the network rows of tools/bench/net_bench.py (echo and UDP rates with a window of requests in
# flight, and the paced round trip, against a Linux guest on the same emulated card, all from one C peer on
# the network's side; as root only).
import argparse
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
QEMU = os.environ.get("KOVEX_QEMU", "qemu-system-i386")
BOOT_DONE = b"MAIN: ENTERING REDRAW LOOP."
FLOOR_BYTE = b"F"

# The ratio each row should stay at or below (median), where there is one.
GOALS = {
    "boot": 1.1,
    "boot_run_machine": 1.1,
    "heap_tracer_ring": 1.0,
    "heap_small_burst": 1.0,
    "heap_fragmented_page_8B_holes": 20.0,
    "heap_fragmented_page_248B_holes": 20.0,
    "heap_ring_4KiB": 2.0,
    "heap_ring_64KiB": 2.0,
    "heap_churn_4000B_20_pages_vs_1": 1.2,
    "heap_churn_4000B_100_pages_vs_1": 1.2,
    "compositor_idle_pass": 0.05,
    "compositor_one_character_changed": 0.10,
    "compositor_full_repaint": 1.5,
    "compositor_desktop_rewrite_idle_pass": 0.10,
    "compositor_desktop_rewrite_one_character": 0.15,
    # In the guest the desktop's and the taskbar's draw handlers rewrite their windows on every pass.
    "guest_idle_pass_cycles": 0.10,
    "guest_one_character_pass_cycles": 0.15,
    "guest_idle_passes_per_second": 0.10,   # seconds per pass over seconds per copy: the idle pass again
    "guest_full_repaint_cycles": 1.5,
    "guest_fat32_1MiB_write_and_read_back": 1.5,
    "guest_ls_2000_entries_per_entry_vs_100": 1.2,
    "guest_fat32_4KiB_write_and_read_back_vs_linux": 2.0,
    "guest_fat32_64KiB_write_and_read_back_vs_linux": 2.0,
    "guest_fat32_1MiB_write_and_read_back_vs_linux": 2.0,
    "guest_fat32_2MiB_write_and_read_back_vs_linux": 2.0,
    "guest_arp_reply_10000_vs_10_entries": 1.2,   # the file system's own work over the sectors it moves
    # The network against the Linux guest, as costs: seconds per reply or answer, and the round trip. All
    # three come from tools/bench/net_peer.c in the guest's namespace. The flood is ICMP echo requests with
    # 16 in flight (no longer ping -f, which has one in flight and so measured the host's wake-ups more than
    # either guest); the UDP echo likewise 16 datagrams in flight (no longer one at a time); the round trip
    # is still one echo request every 10 ms, timed from the send to the host's receive stamp.
    "net_flood_ping": 1 / 1.3,
    "net_udp_echo": 1 / 1.8,
    "net_ping_median_round_trip": 0.3,
    "md5_64B": 2.0,   # at least half of OpenSSL's speed
    "md5_1MiB": 1 / 0.9,   # at least 0.9 of it
    "base64_encode_1MiB": 1.0,
    "base64_decode_1MiB": 1.0,
}
# Goals shown in the terms the row is read in, where that is not a cost ratio.
GOAL_TEXTS = {
    "net_flood_ping": "rate >= 1.3x",
    "net_udp_echo": "rate >= 1.8x",
}


class Row:
    """A named pair of measurements; each returns a cost (smaller is better) in `unit`."""

    def __init__(self, name, unit, kovex, reference, reference_name, least_rounds=0):
        self.name, self.unit, self.least_rounds = name, unit, least_rounds
        self.kovex, self.reference, self.reference_name = kovex, reference, reference_name
        self.kovex_costs, self.reference_costs = [], []

    def ratios(self):
        return [k / r for k, r in zip(self.kovex_costs, self.reference_costs)]


def regex_literal(text):
    return "".join("\\" + c if c in ".^$*+?()[]{}|\\" else c for c in text)


def host_pairs(binary):
    out = subprocess.run([str(binary), "--benchmark_list_tests"], check=True, capture_output=True, text=True).stdout
    names = set(out.split())
    return sorted(n[: -len("/kovex")] for n in names if n.endswith("/kovex") and n[: -len("/kovex")] + "/reference" in names)


def host_measure(binary, name, min_time):
    """CPU time per iteration, in nanoseconds, of one benchmark run on its own."""
    import json
    out = subprocess.run([str(binary), f"--benchmark_filter=^{regex_literal(name)}$", "--benchmark_format=json",
                          f"--benchmark_min_time={min_time}"], check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1:
        raise RuntimeError(f"{binary.name}: {name} matched {len(runs)} benchmarks")
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[runs[0]["time_unit"]]
    return runs[0]["cpu_time"] * scale


def host_rows(build, min_time):
    rows = []
    for binary in sorted((build / "tests" / "bench").glob("*_benchmark")):
        if not os.access(binary, os.X_OK):
            continue
        for row in host_pairs(binary):
            rows.append(Row(row, "ns",
                            lambda b=binary, r=row: host_measure(b, r + "/kovex", min_time),
                            lambda b=binary, r=row: host_measure(b, r + "/reference", min_time),
                            "reference"))
    return rows


# --- Guest rows -------------------------------------------------------------------------------------------

def run(command, **kw):
    subprocess.run(command, check=True, **kw)


def build_floor_iso(work):
    """The floor kernel in an ISO made exactly as Kovex's is: the same grub.cfg, the kernel at the same path."""
    floor = work / "floor"
    isoroot = floor / "isoroot"
    shutil.rmtree(floor, ignore_errors=True)
    (isoroot / "boot" / "grub").mkdir(parents=True)
    run(["gcc", "-m32", "-c", str(HERE / "floor" / "floor.S"), "-o", str(floor / "floor.o")])
    run(["ld", "-m", "elf_i386", "-T", str(HERE / "floor" / "floor.ld"), "-o", str(isoroot / "boot" / "kovex.elf"),
         str(floor / "floor.o")])
    shutil.copy(ROOT / "boot" / "grub.cfg", isoroot / "boot" / "grub" / "grub.cfg")
    iso = floor / "floor.iso"
    run(["grub-mkrescue", "-o", str(iso), str(isoroot)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def boot_seconds(iso, machine_args, marker, timeout=120):
    """Seconds from starting QEMU to the marker on COM1."""
    command = [QEMU, "-machine", "pc", "-m", "128", "-cdrom", str(iso), "-boot", "d", "-display", "none",
               "-vga", "std", "-serial", "stdio", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", *machine_args]
    start = time.monotonic()
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    try:
        while marker not in seen:
            left = start + timeout - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no {marker!r} on COM1 within {timeout} s: {seen[-200:]!r}")
            ready, _, _ = select.select([qemu.stdout], [], [], left)
            if ready:
                chunk = os.read(qemu.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError(f"QEMU ended before {marker!r}: {seen[-200:]!r}")
                seen += chunk
        return time.monotonic() - start
    finally:
        qemu.kill()
        qemu.wait()


# Single boots spread from 0.8 to 1.6 times the floor's on a shared host: fewer rounds than this cannot tell
# a boot 1.1 times the floor's from one 1.2 times it.
BOOT_ROUNDS = 15


def boot_rows(build, work):
    iso = build / "kovex.iso"
    floor = build_floor_iso(work)
    disk = work / "disk.img"
    with open(disk, "wb") as f:
        f.truncate(128 * 1024 * 1024)
    plain = ["-nic", "none"]
    # The machine ./kovex run boots: an IDE disk and an E1000 card on a user-mode network that reaches nothing.
    run_machine = ["-drive", f"file={disk},format=raw,if=ide,index=0",
                   "-netdev", "user,id=net0,restrict=on", "-device", "e1000,netdev=net0"]
    return [
        Row("boot", "s", lambda: boot_seconds(iso, plain, BOOT_DONE), lambda: boot_seconds(floor, plain, FLOOR_BYTE),
            "floor kernel", least_rounds=BOOT_ROUNDS),
        Row("boot_run_machine", "s", lambda: boot_seconds(iso, run_machine, BOOT_DONE),
            lambda: boot_seconds(floor, run_machine, FLOOR_BYTE), "floor kernel", least_rounds=BOOT_ROUNDS),
    ]


class GuestMachine:
    """One booted Kovex (no network, a gdbstub) that the in-guest rows share, started on first use. Figures
    come from the kernel's probes (kernel/probe.h), read through the monitor and the gdbstub."""

    def __init__(self, build, work):
        self.build, self.work, self.machine, self.requests = build, work, None, 0

    def get(self):
        if self.machine is None:
            os.environ["KOVEX_BUILD_DIR"] = str(self.build)   # read by the harness when it is imported
            sys.path.insert(0, str(ROOT / "tests" / "system"))
            import qemu_machine
            self.machine = qemu_machine.Kovex(self.work / "guest", gdb=True).start()
            self.machine.wait_for_boot(timeout=120)
        return self.machine

    def stop(self):
        if self.machine is not None:
            self.machine.stop()
            self.machine = None

    def read(self, name):
        m = self.get()
        return m.read_u32(m.symbol(name))

    def read64(self, name):
        m = self.get()
        low, high = (m.read_u32(m.symbol(name) + k) for k in (0, 4))
        return high << 32 | low

    def pass_cycles(self, samples=15):
        """The median of the latest main-loop pass's cycles, sampled over a third of a second."""
        values = []
        for _ in range(samples):
            values.append(self.read("probe_pass_cycles"))
            time.sleep(0.02)
        return statistics.median(values)

    def copy_cycles(self, timeout=30):
        """The cycles of one frame-sized copy, asked for through the gdbstub."""
        import struct
        m = self.get()
        self.requests += 1
        g = m.gdb()
        g.write_memory(m.symbol("probe_copy_request"), struct.pack("<I", self.requests))
        g.detach()
        deadline = time.monotonic() + timeout
        while self.read("probe_copy_done") != self.requests:
            if time.monotonic() > deadline:
                raise RuntimeError("the guest did not serve the frame-copy request")
            time.sleep(0.01)
        self.copy_name = "frame-sized " + ("SSE2" if self.read("probe_copy_sse2") else "rep movsl") + " copy"
        return self.read("probe_copy_cycles")

    def one_character_pass_cycles(self, timeout=10):
        """The pass that repaints one character: a key typed into the terminal, whose echo changes one cell;
        the kernel records the first repainting pass that starts after the key arrived. Keys alternate
        between typing a letter and taking it back."""
        m = self.get()
        m.drain_keys = False
        self.typed = not getattr(self, "typed", False)
        before = self.read("probe_keys_delivered")
        m.press("a" if self.typed else "backspace")
        deadline = time.monotonic() + timeout
        while True:
            keys = self.read("probe_keys_delivered")
            if keys > before and self.read("probe_key_pass_keys") == keys:
                return self.read("probe_key_pass_cycles")
            if time.monotonic() > deadline:
                raise RuntimeError("no pass painted the typed key")
            time.sleep(0.01)

    def full_repaint_cycles(self, timeout=30):
        """A pass that repaints every cell of the screen, asked for through the gdbstub."""
        import struct
        m = self.get()
        self.repaints = getattr(self, "repaints", 0) + 1
        g = m.gdb()
        g.write_memory(m.symbol("probe_repaint_request"), struct.pack("<I", self.repaints))
        g.detach()
        deadline = time.monotonic() + timeout
        while self.read("probe_repaint_done") != self.repaints:
            if time.monotonic() > deadline:
                raise RuntimeError("the guest did not serve the repaint request")
            time.sleep(0.01)
        return self.read("probe_repaint_cycles")

    def seconds_per_pass(self, interval=1.0):
        """Host seconds per main-loop pass, over `interval` of the host's clock."""
        first, start = self.read("main_loop_passes"), time.monotonic()
        time.sleep(interval)
        last, end = self.read("main_loop_passes"), time.monotonic()
        return (end - start) / max(1, last - first)

    def seconds_per_copy(self):
        return self.copy_cycles() / self.read("cpu_info")   # cpu_info starts with the clock in Hz


class DiskGuest(GuestMachine):
    """A booted Kovex with a 64 MiB disk that kovexfs formatted: the FAT32 row's machine."""

    def __init__(self, build, work):
        super().__init__(build, work)
        self.round, self.results = None, {}

    def get(self):
        if self.machine is None:
            disk = self.work / "fat32.img"
            with open(disk, "wb") as f:
                f.truncate(64 * 1024 * 1024)
            run([str(self.build / "kovexfs"), "format", str(disk)], stdout=subprocess.DEVNULL)
            os.environ["KOVEX_BUILD_DIR"] = str(self.build)
            sys.path.insert(0, str(ROOT / "tests" / "system"))
            import qemu_machine
            self.machine = qemu_machine.Kovex(self.work / "disk-guest", disks=[disk], gdb=True).start()
            self.machine.wait_for_boot(timeout=120)
        return self.machine

    def probe(self, size, timeout=300):
        """(file cycles, raw cycles) of one probe request for a file of `size` bytes: measured once per round
        and size, so that whichever half of a row asks first, both halves come from the same request."""
        import struct
        key = (self.round, size)
        if key in self.results:
            return self.results[key]
        m = self.get()
        self.requests += 1
        g = m.gdb()
        g.write_memory(m.symbol("probe_disk_bytes"), struct.pack("<I", size))
        # Which half goes first alternates from round to round, as in every other row.
        g.write_memory(m.symbol("probe_disk_raw_first"), struct.pack("<I", (self.round or 0) % 2))
        g.write_memory(m.symbol("probe_disk_request"), struct.pack("<I", self.requests))
        g.detach()
        deadline = time.monotonic() + timeout
        while self.read("probe_disk_done") != self.requests:
            if time.monotonic() > deadline:
                raise RuntimeError("the guest did not serve the disk request")
            time.sleep(0.05)
        status = self.read("probe_disk_status")
        if status != 0:
            raise RuntimeError(f"the guest's disk probe answered status {status}")
        self.results[key] = (self.read64("probe_disk_file_cycles"), self.read64("probe_disk_raw_cycles"))
        return self.results[key]

    def file_cycles(self):
        """Cycles of the 1 MiB file written and read back."""
        return self.probe(1 << 20)[0]

    def raw_cycles(self):
        """Cycles of the same sectors written and read back raw, from the same request."""
        return self.probe(1 << 20)[1]

    def file_seconds(self, size):
        """Seconds of a file of `size` bytes written and read back, by the kernel's counter and clock."""
        return self.probe(size)[0] / self.read("cpu_info")   # cpu_info starts with the clock in Hz


class ListingGuest(GuestMachine):
    """A booted Kovex, its terminal on COM2, with a disk holding directories of 10, 100 and 2,000 files
    (kovexfs puts them there, on a volume of 64 KiB clusters: a directory is one cluster of 32-byte
    entries, and every file takes a cluster of its own): the LS rows' machine. An LS is timed on the host's clock from the Enter that
    ends the command line on COM2 to the prompt that follows its listing."""
    COUNTS = (10, 100, 2000)
    PROMPT = b"Kovex#/> "

    def get(self):
        if self.machine is None:
            disk = self.work / "listing.img"
            disk.unlink(missing_ok=True)
            with open(disk, "wb") as f:
                f.truncate(256 * 1024 * 1024)
            kovexfs = str(self.build / "kovexfs")
            run([kovexfs, "format", str(disk), "128"], stdout=subprocess.DEVNULL)
            content = self.work / "listing-file.txt"
            content.write_bytes(b"x\n")
            for count in self.COUNTS:
                run([kovexfs, "mkdir", str(disk), "/", f"D{count}"], stdout=subprocess.DEVNULL)
                for k in range(count):
                    run([kovexfs, "put", str(disk), f"/D{count}", f"F{k:04d}", str(content)],
                        stdout=subprocess.DEVNULL)
            os.environ["KOVEX_BUILD_DIR"] = str(self.build)
            sys.path.insert(0, str(ROOT / "tests" / "system"))
            import qemu_machine
            self.machine = qemu_machine.Kovex(self.work / "listing-guest", disks=[disk], com2=True).start()
            self.machine.wait_for_boot(timeout=120)
            self.machine.wait_for_com2(self.PROMPT.decode(), timeout=60)
        return self.machine

    def listing_seconds(self, count, timeout=120):
        """Host seconds of one LS of the directory of `count` files, entered there first with CD."""
        m = self.get()
        prompt = f"Kovex#/disk/0/D{count}> "
        before = len(m.com2)
        m.com2_send(f"cd /disk/0/D{count}\r")
        m.wait_for_com2(prompt, timeout=timeout, start=before)
        before = len(m.com2)
        m.com2_send("ls")
        m.wait_for_com2("ls", start=before)   # echoed: the line is typed, only Enter is left
        start_at = len(m.com2)
        begin = time.monotonic()
        m.com2_send("\r")
        m.wait_for_com2(prompt, timeout=timeout, start=start_at)
        seconds = time.monotonic() - begin
        # A long listing on COM2 loses a byte here and there (a line end, a few characters), so a couple of
        # names may not parse; more than that is a listing that did not happen.
        listed = len(re.findall(r"^ F\d{4}\r$", m.com2[start_at:], re.M))
        if listed < count * 0.98:
            raise RuntimeError(f"LS of D{count} listed {listed} files")
        return seconds

    def per_entry(self, count):
        return lambda: self.listing_seconds(count) / count * 1e6   # microseconds per entry


# --- ARP: frames from the namespace's side, on a raw socket on its bridge --------------------------------

ETH_P_ARP = 0x0806


def arp_frame(source_mac, destination_mac, operation, sender_mac, sender_ip, target_mac, target_ip):
    import socket
    import struct
    return (destination_mac + source_mac + struct.pack("!H", ETH_P_ARP)
            + struct.pack("!HHBBH", 1, 0x0800, 6, 4, operation) + sender_mac + socket.inet_aton(sender_ip)
            + target_mac + socket.inet_aton(target_ip)).ljust(60, b"\0")


def arp_socket(bridge):
    import socket
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    sock.bind((bridge, 0))
    return sock


def arp_replies_to(sock, guest_ip, deadline):
    """(sender MAC of the guest, target IP) of each ARP reply from guest_ip that arrives before the deadline."""
    import socket
    import struct
    replies = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return replies
        sock.settimeout(left)
        try:
            frame = sock.recv(2048)
        except socket.timeout:
            return replies
        if len(frame) >= 42 and struct.unpack("!H", frame[20:22])[0] == 2 and socket.inet_ntoa(frame[28:32]) == guest_ip:
            replies.append(socket.inet_ntoa(frame[38:42]))
            return replies


def arp_fill(bridge, guest_ip, first, count, batch=20):
    """Requests for guest_ip from `count` senders the guest has not seen (each its own MAC and address): the
    guest learns each sender before it answers, so the answers counted are the entries added."""
    import socket
    sock = arp_socket(bridge)
    sock.settimeout(0.5)
    answered = 0
    for start in range(first, first + count, batch):
        senders = range(start, min(start + batch, first + count))
        for k in senders:
            mac = bytes([0x02, 0x4B, 0x56, (k >> 16) & 0xFF, (k >> 8) & 0xFF, k & 0xFF])
            ip = f"10.{200 + (k >> 16)}.{(k >> 8) & 0xFF}.{k & 0xFF}"
            sock.send(arp_frame(mac, b"\xff" * 6, 1, mac, ip, b"\0" * 6, guest_ip))
        deadline = time.monotonic() + 2.0
        got = 0
        while got < len(senders) and time.monotonic() < deadline:
            try:
                frame = sock.recv(2048)
            except socket.timeout:
                continue
            if len(frame) >= 42 and frame[20:22] == b"\0\2" and socket.inet_ntoa(frame[28:32]) == guest_ip:
                got += 1
        answered += got
    return answered


def arp_reply_seconds(bridge, peer_ip, guest_ip, probes=40):
    """The median time from a request for guest_ip, from the peer's own address, to the guest's reply."""
    import fcntl
    import socket
    import struct
    sock = arp_socket(bridge)
    info = fcntl.ioctl(sock.fileno(), 0x8927, struct.pack("256s", bridge.encode()))   # SIOCGIFHWADDR
    mac = info[18:24]
    times = []
    for _ in range(probes):
        frame = arp_frame(mac, b"\xff" * 6, 1, mac, peer_ip, b"\0" * 6, guest_ip)
        begin = time.perf_counter()
        sock.send(frame)
        if arp_replies_to(sock, guest_ip, time.monotonic() + 1.0):
            times.append(time.perf_counter() - begin)
        time.sleep(0.01)
    if len(times) < probes // 2:
        raise RuntimeError(f"the guest answered {len(times)} of {probes} ARP requests")
    return statistics.median(times)


class ArpGuests:
    """Two booted Kovex machines on private networks of their own, their network configured, one whose ARP
    cache holds 10 entries and one whose cache holds 10,000, filled by requests from made-up senders."""
    ENTRIES = (10, 10000)

    def __init__(self, build, work):
        self.build, self.work, self.guests, self.fill_rates = build, work, None, []

    def get(self):
        if self.guests is None:
            if os.geteuid() != 0:
                raise RuntimeError("the ARP rows need root (namespaces, taps, raw sockets)")
            os.environ["KOVEX_BUILD_DIR"] = str(self.build)
            sys.path.insert(0, str(ROOT / "tests" / "system"))
            sys.path.insert(0, str(HERE))
            import net_bench
            from netns import PrivateNetwork
            self.guests = {}
            try:
                for entries in self.ENTRIES:
                    self.start_one(entries, net_bench, PrivateNetwork)
            except Exception:
                self.stop()
                raise
        return self.guests

    def start_one(self, entries, net_bench, PrivateNetwork):
        network = PrivateNetwork().start()
        work = self.work / f"arp-{entries}"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        guest = net_bench.KovexGuest(network, work)
        self.guests[entries] = (network, None)
        guest.__enter__()
        self.guests[entries] = (network, guest)
        # The guest answers the made-up senders at their own MACs: the bridge passes such frames up to its
        # own side only while it is promiscuous.
        network.run("ip", "link", "set", network.bridge, "promisc", "on")
        net_bench.wait_for_ping(network)   # the peer is in the cache now
        # Filled in three parts, the first and the last timed: entries added per second near the start and
        # near the end (printed under the table, one figure per run).
        total = entries - 1
        edge = min(500, total // 3)
        parts = [(0, edge), (edge, total - 2 * edge), (total - edge, edge)] if edge > 0 else [(0, total)]
        added = 0
        for k, (first, count) in enumerate(parts):
            begin = time.monotonic()
            got = network.in_namespace(arp_fill, network.bridge, net_bench.GUEST_IP, first, count, timeout=1200)
            seconds = time.monotonic() - begin
            added += got
            if edge >= 100 and k != 1:
                self.fill_rates.append(f"ARP cache fill on the {entries}-entry machine, entries {first + 1} to "
                                       f"{first + count}: {got / seconds:,.0f} entries/s")
        if added < total * 0.99:
            raise RuntimeError(f"the guest answered {added} of {total} requests from new senders")

    def reply_seconds(self, entries):
        def measure():
            import net_bench
            network, _ = self.get()[entries]
            return network.in_namespace(arp_reply_seconds, network.bridge, network.peer, net_bench.GUEST_IP)
        return measure

    def stop(self):
        for network, guest in (self.guests or {}).values():
            if guest is not None:
                guest.__exit__(None, None, None)
            network.stop()
        self.guests = None


def arp_rows(arp):
    return [Row("guest_arp_reply_10000_vs_10_entries", "ms", lambda: arp.reply_seconds(10000)() * 1e3,
                lambda: arp.reply_seconds(10)() * 1e3, "ARP reply with 10 entries")]


def listing_rows(listing):
    return [Row(f"guest_ls_{count}_entries_per_entry_vs_100", "us", listing.per_entry(count), listing.per_entry(100),
                "LS of 100 entries, per entry") for count in (10, 2000)]


def disk_rows(disk):
    return [Row("guest_fat32_1MiB_write_and_read_back", "cycles", disk.file_cycles, disk.raw_cycles,
                "the same sectors through the drive's own hooks")]


FILE_SIZES = {"4KiB": 4096, "64KiB": 65536, "1MiB": 1 << 20, "2MiB": 2 << 20}

LINUX_FILE_INIT = """#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /mnt
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
for module in $(cat /modules.order); do insmod /$module; done
i=0
while [ ! -b /dev/sda ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
mount -t vfat /dev/sda /mnt
echo "KVXFILE BEGIN"
/file_rw /mnt/BENCH %s
echo "KVXFILE END"
while true; do sleep 1000; done
"""


class LinuxFileGuest:
    """The reference for the file rows: the network bench's Linux i386 guest (Debian's 686 kernel, a static
    busybox) with its IDE, SCSI disk and vfat modules, booted once per round on a 64 MiB raw IDE disk that
    mkfs.fat formatted as FAT32, the same kind of image Kovex's disk row uses; tools/bench/file_rw.c writes
    each size with fsync and reads it back after dropping the page cache, timed on the guest's clock."""

    def __init__(self, build, work):
        self.build, self.work, self.figures, self.boot, self.round = build, work, {}, None, None

    def prepare(self):
        if self.boot is not None:
            return self.boot
        sys.path.insert(0, str(HERE))
        import net_bench
        net_bench.install_missing_packages()
        net_bench.enable_i386_packages()
        net_bench.WORK_DIR.mkdir(parents=True, exist_ok=True)
        kernel_package = net_bench.reference_kernel_package()
        kernel_tree = net_bench.fetch_and_unpack(kernel_package, net_bench.WORK_DIR / kernel_package.split(":")[0])
        busybox_tree = net_bench.fetch_and_unpack(net_bench.REFERENCE_BUSYBOX, net_bench.WORK_DIR / "busybox-static")
        vmlinuz = next((kernel_tree / "boot").glob("vmlinuz-*"))
        staging = self.work / "linux-file-initramfs"
        shutil.rmtree(staging, ignore_errors=True)
        (staging / "bin").mkdir(parents=True)
        (staging / "modules").mkdir()
        shutil.copy2(busybox_tree / "bin" / "busybox", staging / "bin" / "busybox")
        run(["gcc", "-m32", "-static", "-O2", "-o", str(staging / "file_rw"), str(HERE / "file_rw.c")])
        module_root = next((kernel_tree / "lib" / "modules").iterdir())
        order = []
        for name in ("ata_piix", "sd_mod", "vfat", "nls_cp437", "nls_ascii"):
            for module in net_bench.modules_for(module_root, name):
                relative = str(Path("modules") / module.name)
                if relative not in order:
                    shutil.copy2(module, staging / relative)
                    order.append(relative)
        (staging / "modules.order").write_text("\n".join(order) + "\n")
        (staging / "init").write_text(LINUX_FILE_INIT % " ".join(str(b) for b in FILE_SIZES.values()))
        (staging / "init").chmod(0o755)
        initramfs = self.work / "linux-file-initramfs.cpio"
        files = sorted(str(p.relative_to(staging)) for p in staging.rglob("*"))
        with open(initramfs, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=staging, input="\n".join(files).encode(),
                           stdout=out, check=True)
        self.boot = (vmlinuz, initramfs)
        return self.boot

    def measure(self, timeout=600):
        """Seconds per size, from one boot."""
        vmlinuz, initramfs = self.prepare()
        disk = self.work / "linux-vfat.img"
        disk.unlink(missing_ok=True)
        with open(disk, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        run(["mkfs.fat", "-F", "32", str(disk)], stdout=subprocess.DEVNULL)
        serial = self.work / "linux-file-com1.log"
        serial.write_bytes(b"")
        command = [QEMU, "-machine", "pc", "-m", "128", "-display", "none", "-vga", "std", "-monitor", "none",
                   "-parallel", "none", "-serial", f"file:{serial}", "-no-reboot", "-nic", "none",
                   "-drive", f"file={disk},format=raw,if=ide,index=0",
                   "-kernel", str(vmlinuz), "-initrd", str(initramfs), "-append", "console=ttyS0 quiet panic=-1"]
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + timeout
            while b"KVXFILE END" not in serial.read_bytes():
                if qemu.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the Linux guest gave no file figures; COM1 tail: "
                                       + serial.read_bytes()[-1500:].decode("latin-1"))
                time.sleep(0.2)
        finally:
            qemu.kill()
            qemu.wait()
        text = serial.read_bytes().decode("latin-1")
        figures = {int(b): v for b, v in re.findall(r"KVXFILE (\d+) (\d+|FAILED)", text)}
        for size in FILE_SIZES.values():
            if figures.get(size, "FAILED") == "FAILED":
                raise RuntimeError(f"the Linux guest's file of {size} bytes did not come back as written")
        return {size: int(ns) / 1e9 for size, ns in figures.items()}

    def seconds(self, size, number):
        if number not in self.figures:
            self.figures[number] = self.measure()
        return self.figures[number][size]


def file_rows(disk, linux):
    rows = []
    for label, size in FILE_SIZES.items():
        rows.append(Row(f"guest_fat32_{label}_write_and_read_back_vs_linux", "ms",
                        lambda size=size: disk.file_seconds(size) * 1e3,
                        lambda size=size: linux.seconds(size, linux.round) * 1e3,
                        "Linux guest, vfat on the same kind of disk"))
    return rows


def guest_rows(guest):
    copy = "frame-sized copy in the guest"
    return [
        Row("guest_idle_pass_cycles", "cycles", guest.pass_cycles, guest.copy_cycles, copy),
        Row("guest_one_character_pass_cycles", "cycles", guest.one_character_pass_cycles, guest.copy_cycles, copy),
        Row("guest_full_repaint_cycles", "cycles", guest.full_repaint_cycles, guest.copy_cycles, copy),
        Row("guest_idle_passes_per_second", "per second", guest.seconds_per_pass, guest.seconds_per_copy,
            "frame-sized copies in the guest"),
    ]


class NetRounds:
    """The network rows: one round of tools/bench/net_bench.py per bench round (both guests booted side by
    side and measured in paired bursts, the order alternating), shared by the three rows, which read their
    figure from it; with each round, the peer alone against a Linux namespace (no emulator), whose rates
    show how far the guests' stay below the peer's own ceiling."""

    def __init__(self, build):
        self.build, self.round, self.figures, self.guest, self.alone = build, None, {}, None, {}

    def prepare(self):
        if self.guest is None:
            if os.geteuid() != 0:
                raise RuntimeError("the network rows need root (namespaces, taps, ping -f)")
            os.environ["KOVEX_BUILD_DIR"] = str(self.build)
            sys.path.insert(0, str(ROOT / "tests" / "system"))
            sys.path.insert(0, str(HERE))
            import net_bench
            net_bench.install_missing_packages()
            net_bench.WORK_DIR.mkdir(parents=True, exist_ok=True)
            net_bench.HOST_TOOLS.update(net_bench.build_host_tools())
            self.module = net_bench
            self.guest = net_bench.build_reference_guest()
        return self.module

    def figure(self, side, key, number):
        if number not in self.figures:
            nb = self.prepare()
            work = nb.WORK_DIR / f"bench-{os.getpid()}-{number}"
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir(parents=True)
            try:
                self.figures[number] = nb.measure_round(number + 1, work, *self.guest)
            except Exception as error:   # the round is not measured again for the next row
                self.figures[number] = f"round {number + 1} not measured: {error}"
            try:
                self.alone[number] = nb.measure_peer_alone(f"peer alone round {number + 1}")
            except (RuntimeError, subprocess.SubprocessError) as error:
                print(f"\nbench: the peer alone, round {number + 1}: {error}", file=sys.stderr)
        if isinstance(self.figures[number], str):
            raise RuntimeError(self.figures[number])
        return self.figures[number][side][key]

    def notes(self):
        """Lines for under the table: the peer's ceiling beside the guests' best rates."""
        if not self.alone:
            return []
        lines = []
        for key, what in (("flood", "echo replies/s"), ("udp", "UDP answers/s")):
            ceiling = statistics.median(r[key] for r in self.alone.values())
            guests = [f[side][key] for f in self.figures.values() if isinstance(f, dict) for side in f]
            best = max(guests) if guests else 0
            lines.append(f"network peer alone (a Linux namespace over veth, no emulator), median of "
                         f"{len(self.alone)} rounds: {ceiling:,.0f} {what}; the fastest guest round: {best:,.0f}"
                         + (" (within half of the peer's ceiling: the peer may be the limit)"
                            if best > ceiling / 2 else ""))
        return lines


def net_rows(net):
    def cost(side, key, invert):
        def measure():
            value = net.figure(side, key, net.round)
            return 1 / value if invert else value
        return measure
    return [
        Row("net_flood_ping", "s/reply", cost("kovex", "flood", True), cost("linux", "flood", True), "Linux guest"),
        Row("net_udp_echo", "s/answer", cost("kovex", "udp", True), cost("linux", "udp", True), "Linux guest"),
        Row("net_ping_median_round_trip", "ms", cost("kovex", "median", False), cost("linux", "median", False),
            "Linux guest"),
    ]


# --- The table --------------------------------------------------------------------------------------------

def figure(value, unit):
    if unit == "ns":
        for limit, suffix, scale in ((1e3, "ns", 1), (1e6, "us", 1e3), (1e9, "ms", 1e6)):
            if value < limit:
                return f"{value / scale:.1f} {suffix}"
        return f"{value / 1e9:.2f} s"
    if unit == "s":
        return f"{value:.2f} s"
    if unit == "cycles":
        return f"{value:,.0f} cycles"
    if unit in ("per second", "s/reply", "s/answer"):   # costs are seconds per event; shown as events per second
        return f"{1 / value:,.0f}/s"
    return f"{value:.3g} {unit}"


def ratio_text(r):
    return f"{r:.3g}" if r < 100 else f"{r:,.0f}"


def print_table(rows, rounds, out=sys.stdout):
    header = ("row", "Kovex (median)", "reference (median)", "ratio min / median / max", "goal")
    lines = []
    for row in rows:
        if not row.kovex_costs:
            lines.append((row.name, "failed", "", "", ""))
            continue
        ratios = row.ratios()
        goal = GOALS.get(row.name)
        verdict = "no goal"
        if goal is not None:
            verdict = GOAL_TEXTS.get(row.name, f"<= {goal:.3g}") + (" met" if statistics.median(ratios) <= goal else " MISSED")
            if row.name in GOAL_TEXTS:   # the ratios are costs; the goal is read as a rate: say the rate too
                verdict += f" (rate {1 / statistics.median(ratios):.3g}x)"
        lines.append((row.name, figure(statistics.median(row.kovex_costs), row.unit),
                      f"{figure(statistics.median(row.reference_costs), row.unit)} ({row.reference_name})",
                      " / ".join(ratio_text(r) for r in (min(ratios), statistics.median(ratios), max(ratios))),
                      verdict))
    widths = [max(len(str(x[i])) for x in [header] + lines) for i in range(len(header))]
    print(f"\nKovex cost / reference cost over {rounds} interleaved rounds (the boot rows: at least {BOOT_ROUNDS})",
          file=out)
    for i, line in enumerate([header] + lines):
        print("  ".join(str(x).ljust(w) for x, w in zip(line, widths)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)


def print_notes(lines, out=sys.stdout):
    """Lines for under the table, after a blank line, which ends the table for tools/bench/plot.py."""
    if lines:
        print(file=out)
    for line in lines:
        print(line, file=out)


def main():
    parser = argparse.ArgumentParser(prog="./kovex bench", description=__doc__)
    parser.add_argument("--build", type=Path, default=ROOT / "build", help="the build directory")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per row (at least 5; the boot rows run at least 15)")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per host benchmark run")
    parser.add_argument("--only", default="", help="run only rows whose name contains this text")
    parser.add_argument("--host-only", action="store_true", help="leave out the rows that boot QEMU")
    parser.add_argument("--no-net", action="store_true",
                        help="leave out the network rows (they need root and fetch Debian's i386 Linux kernel and "
                             "busybox packages for the reference guest)")
    args = parser.parse_args()
    if args.rounds < 5:
        parser.error("at least five rounds: fewer cannot show the spread")
    work = args.build / "bench"
    work.mkdir(parents=True, exist_ok=True)

    rows = host_rows(args.build, args.min_time)
    guest = GuestMachine(args.build, work)
    disk = DiskGuest(args.build, work)
    net = NetRounds(args.build)
    listing = ListingGuest(args.build, work)
    arp = ArpGuests(args.build, work)
    linux_files = LinuxFileGuest(args.build, work)
    if not args.host_only:
        rows += boot_rows(args.build, work) + guest_rows(guest) + disk_rows(disk) + file_rows(disk, linux_files)
        rows += listing_rows(listing)
        if not args.no_net:
            rows += arp_rows(arp) + net_rows(net)
    rows = [r for r in rows if args.only in r.name]
    if not rows:
        sys.exit("bench: no rows to run (is the 32-bit Google Benchmark library installed?)")
    all_rounds = max([args.rounds] + [row.least_rounds for row in rows])
    for n in range(all_rounds):
        net.round = linux_files.round = disk.round = n
        for i, row in enumerate(rows):
            if n >= max(args.rounds, row.least_rounds):
                continue
            print(f"\rround {n + 1}/{all_rounds}: {row.name:<48}", end="", file=sys.stderr, flush=True)
            try:
                # Which half goes first alternates from row to row and from round to round.
                if (n + i) % 2 == 0:
                    k = row.kovex()
                    r = row.reference()
                else:
                    r = row.reference()
                    k = row.kovex()
                if not k or not r:
                    raise RuntimeError(f"no figure (Kovex {k}, reference {r})")
            except Exception as e:   # a row that fails is reported, the others go on
                print(f"\nbench: {row.name}: {e}", file=sys.stderr)
                continue
            row.kovex_costs.append(k)
            row.reference_costs.append(r)
            if row.reference_name.startswith("frame-sized copy") and hasattr(guest, "copy_name"):
                row.reference_name = guest.copy_name + " in the guest"
    guest.stop()
    disk.stop()
    listing.stop()
    arp.stop()
    print(file=sys.stderr)
    print_table(rows, args.rounds)
    print_notes(arp.fill_rates + net.notes())


if __name__ == "__main__":
    main()
