"""A private network for one test: a network namespace of the test's own holding a bridge with the peer's
address and a tap that QEMU, started inside the namespace, plugs its card into. IPv6 is off in the namespace,
so the wire carries only what the test and the guest send. Every process started through it is stopped by
its pid, and the namespace is deleted, at teardown, also when the test fails. No traffic leaves the namespace.

    def test_something(private_network, machine_factory):
        kovex = machine_factory(**private_network.machine_options())
        kovex.wait_for_boot()
        private_network.run("ping", "-c", "1", "10.0.2.15")

Names are unique per process and per network, so tests running side by side under pytest-xdist never meet.
"""
import itertools
import os
import signal
import subprocess
import struct
import time
from pathlib import Path

import pytest

from timeouts import scaled

DEFAULT_PEER = "10.0.2.2/24"
DEFAULT_MAC = "52:54:00:12:34:56"
BRIDGE = "br0"
TAP = "tap0"

_counter = itertools.count()
CLONE_NEWNET = 0x40000000


def enter_namespace(name):
    """Moves the calling process into the named network namespace (setns(2); Python 3.11 has no wrapper)."""
    import ctypes
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {name}")
    finally:
        os.close(fd)


class PrivateNetwork:
    def __init__(self, peer=DEFAULT_PEER, mac=DEFAULT_MAC, model="e1000"):
        self.name = f"kvx{os.getpid()}n{next(_counter)}"
        self.peer_cidr = peer
        self.peer = peer.split("/")[0]
        self.mac = mac
        self.model = model
        self.bridge = BRIDGE
        self.tap = TAP
        self._processes = []
        self._created = False

    # -- life --
    def start(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self._created = True
        for key in ("all", "default", "lo"):
            self.run("sysctl", "-q", "-w", f"net.ipv6.conf.{key}.disable_ipv6=1")
        self.run("ip", "link", "set", "lo", "up")
        # No multicast snooping: with it the bridge joins the snoopers' group (224.0.0.106) and reports that
        # by IGMP, a frame the guest would receive that no test asked for.
        self.run("ip", "link", "add", self.bridge, "type", "bridge", "stp_state", "0", "forward_delay", "0",
                 "mcast_snooping", "0")
        self.run("sysctl", "-q", "-w", f"net.ipv6.conf.{self.bridge}.disable_ipv6=1")
        self.run("ip", "addr", "add", self.peer_cidr, "dev", self.bridge)
        self.run("ip", "tuntap", "add", "dev", self.tap, "mode", "tap")
        self.run("sysctl", "-q", "-w", f"net.ipv6.conf.{self.tap}.disable_ipv6=1")
        self.run("ip", "link", "set", self.tap, "master", self.bridge)
        self.run("ip", "link", "set", self.tap, "up")
        self.run("ip", "link", "set", self.bridge, "up")
        return self

    def stop(self):
        for process in reversed(self._processes):
            if process.poll() is None:
                try:
                    os.kill(process.pid, signal.SIGTERM)
                    process.wait(scaled(5))
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait()
                except ProcessLookupError:
                    pass
        self._processes.clear()
        if self._created:
            subprocess.run(["ip", "netns", "del", self.name], check=False)
            self._created = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- commands in the namespace --
    def prefix(self):
        """The words that run a program inside the namespace."""
        return ["ip", "netns", "exec", self.name]

    def run(self, *command, check=True, timeout=60):
        """Runs a program to its end inside the namespace; answers the CompletedProcess (text output)."""
        return subprocess.run(self.prefix() + list(command), check=check, capture_output=True, text=True,
                              timeout=scaled(timeout))

    def wait_for_ping(self, address, timeout=60):
        """Pings the address from inside the namespace, one echo a second, until one is answered."""
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            if self.run("ping", "-c", "1", "-W", "1", address, check=False).returncode == 0:
                return
        raise AssertionError(f"{address} never answered a ping")

    def popen(self, *command, **options):
        """Starts a program inside the namespace; it is stopped by its pid at teardown."""
        options.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(self.prefix() + list(command), **options)
        self._processes.append(process)
        return process

    def stop_process(self, process):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(scaled(5))
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()

    def in_namespace(self, function, *args, timeout=120, **kwargs):
        """Runs a Python callable in a child process that has entered the namespace (sockets opened there
        live on the private wire); answers its return value, which must be picklable."""
        import multiprocessing
        context = multiprocessing.get_context("fork")
        parent, child = context.Pipe()

        def body():
            try:
                enter_namespace(self.name)
                child.send((True, function(*args, **kwargs)))
            except BaseException as error:   # carried back to the test, which raises it
                child.send((False, repr(error)))

        process = context.Process(target=body)
        process.start()
        try:
            if not parent.poll(scaled(timeout)):
                raise AssertionError(f"{function.__name__} did not finish in the namespace")
            ok, value = parent.recv()
        finally:
            if process.is_alive():
                process.kill()
            process.join()
        if not ok:
            raise AssertionError(f"{function.__name__} failed in the namespace: {value}")
        return value

    def capture(self, directory, interface=None):
        """Starts tcpdump on the tap (by default), writing every frame to a file in directory; answers a Capture
        whose stop() ends it and answers the frames, oldest first, as bytes (Ethernet header on). The tap
        shows frames exactly as QEMU's card sent them: on the bridge, a host with bridge netfilter loaded
        trims IPv4 frames to their total length, dropping the padding the sender put there."""
        return Capture(self, Path(directory) / f"{self.name}-{next(_counter)}.pcap", interface or self.tap)

    # -- the guest --
    def qemu_network_args(self):
        """QEMU's card on the tap: the model and MAC the network was made with."""
        return ["-netdev", f"tap,id=net0,ifname={self.tap},script=no,downscript=no",
                "-device", f"{self.model},netdev=net0,mac={self.mac}"]

    def machine_options(self):
        """Options for Kovex / machine_factory: QEMU inside the namespace, its card on the tap."""
        return {"network_args": self.qemu_network_args(), "command_prefix": self.prefix()}

    # -- what the peer sees --
    def neighbours(self):
        """The peer's neighbour table on the bridge: address -> lower-case MAC (entries with a MAC only)."""
        table = {}
        for line in self.run("ip", "neigh", "show", "dev", self.bridge).stdout.splitlines():
            words = line.split()
            if "lladdr" in words:
                table[words[0]] = words[words.index("lladdr") + 1].lower()
        return table

    def wait_for_neighbour(self, address, timeout=20):
        deadline = time.monotonic() + scaled(timeout)
        while True:
            table = self.neighbours()
            if address in table:
                return table[address]
            if time.monotonic() > deadline:
                raise AssertionError(f"{address} never appeared in the peer's neighbour table: {table}")
            time.sleep(0.1)


class Capture:
    """tcpdump on one of the namespace's interfaces, packets written unbuffered to a pcap file."""

    def __init__(self, network, path, interface):
        self.network = network
        self.path = path
        self.log = open(path.with_suffix(".log"), "w+b")
        # Immediate mode: each frame is handed over as it arrives, not when a capture block fills or times out.
        self.process = network.popen("tcpdump", "-i", interface, "--immediate-mode", "-U", "-n", "-s", "0",
                                     "-w", str(path), stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + scaled(20)
        while b"listening on" not in path.with_suffix(".log").read_bytes():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("tcpdump did not start: " + path.with_suffix(".log").read_text())
            time.sleep(0.05)

    def frames(self):
        """The frames written so far."""
        return read_pcap(self.path)

    def stop(self, settle=0.5, timeout=10):
        """Waits until the file has not grown for `settle` seconds (tcpdump may lag behind the wire on a busy
        host, and frames it has not read yet are lost when it stops), then stops tcpdump."""
        deadline = time.monotonic() + scaled(timeout)
        size, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = self.path.stat().st_size if self.path.exists() else 0
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since >= settle:
                break
            time.sleep(0.05)
        self.network.stop_process(self.process)
        self.log.close()
        return self.frames()


def read_pcap(path):
    """The frames of a classic pcap file (either byte order), oldest first."""
    data = Path(path).read_bytes()
    if len(data) < 24:
        return []
    magic = data[:4]
    order = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    frames = []
    at = 24
    while at + 16 <= len(data):
        _sec, _usec, included, _original = struct.unpack_from(order + "IIII", data, at)
        at += 16
        if at + included > len(data):
            break
        frames.append(data[at:at + included])
        at += included
    return frames


_NAMESPACES_WORK = None


def require_namespaces():
    """Skips the test, saying why, on a machine where a network namespace cannot be made and entered (not
    root, no iproute2, or a sandbox without mount namespaces): the network tests need one of their own."""
    global _NAMESPACES_WORK
    if _NAMESPACES_WORK is None:
        name = f"kvxprobe{os.getpid()}"
        try:
            added = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True, timeout=30)
            if added.returncode != 0:
                _NAMESPACES_WORK = added.stderr.strip() or "ip netns add failed"
            else:
                entered = subprocess.run(["ip", "netns", "exec", name, "true"], capture_output=True, text=True,
                                         timeout=30)
                _NAMESPACES_WORK = True if entered.returncode == 0 else (entered.stderr.strip() or "ip netns exec failed")
                subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            _NAMESPACES_WORK = str(error)
    if _NAMESPACES_WORK is not True:
        pytest.skip(f"no private network namespace on this machine: {_NAMESPACES_WORK}")


@pytest.fixture
def private_network():
    """A started PrivateNetwork with the default peer address and MAC, stopped at teardown."""
    require_namespaces()
    network = PrivateNetwork()
    try:
        network.start()
        yield network
    finally:
        network.stop()


@pytest.fixture
def network_factory():
    """Makes PrivateNetworks with other options (peer, mac, model); each is stopped at teardown."""
    require_namespaces()
    networks = []

    def make(**options):
        network = PrivateNetwork(**options)
        networks.append(network)
        network.start()
        return network

    yield make
    for network in reversed(networks):
        network.stop()
