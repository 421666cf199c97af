# tests/system/test_wire_barrage.py
# A peer that sends Kovex over 100,000 malformed frames of every kind, as fast as the guest's tap takes them:
# runts, short ARP, IPv4 whose header length or total length lies or that carries options, ICMP shorter than its
# header, UDP whose length field is below 8 or past the data, DHCP replies whose options run past the message or
# that lack the magic cookie (while DHClient waits), and random bytes. Afterwards the guest must still answer
# every ping, show no fault screen, and hold no more heap than before the barrage, counted from the heap pages'
# allocation maps in the guest's memory. Two frames a stack without reassembly must not answer follow: the tail
# of a frame longer than a receive buffer, and fragments of an echo request.
import os
import random
import shutil
import struct
import time

import pytest

from kernel_elf import elf_symbols
from netns import private_network  # noqa: F401  (fixture)
from wire import (BROADCAST_MAC, DHCP_CLIENT_PORT, DHCP_MAGIC_COOKIE, DHCP_SERVER_PORT, ETHERTYPE_ARP,
                  ETHERTYPE_IPV4, IPPROTO_ICMP, IPPROTO_UDP, Capture, arp_packet, dhcp_fields, dhcp_reply,
                  ethernet, icmp_echo, internet_checksum, ip, ipv4, mac, packet_socket, parse_frame, udp)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None,
                                reason="needs root and iproute2 for a private network namespace")

GUEST_IP = "10.0.2.15"
PEER_IP = "10.0.2.2"
SEED = 20261218
BARRAGE_SECONDS = 75           # paced by the tap's queue until then; what is left goes out unpaced
QUEUE_WINDOW = 600             # frames in the tap's queue at most (its length is 1000) while pacing
MINIMUM_DELIVERED = 25_000     # frames the guest must have taken from the tap

HEAP_BLOCKS_PER_PAGE = 393216  # memory/heap.h: one allocation-map byte per 8-byte block of a 4 MiB page
HEAP_MAP_OFFSET = 8            # the map follows the page's next and previous links
HEAP_RUN_INDEX_OFFSET = 8 + HEAP_BLOCKS_PER_PAGE   # memory/heap.h: the run index behind the map; its first
                                                   # word counts the entries cleared so far (the rest are stale)
HEAP_FIRST = 2
HEAP_LAST = 4
HEAP_STATE = "_ZN4heap5stateE"   # memory/heap.cpp: heap::state


def kernel_has(fragment):
    return any(fragment in name for name in elf_symbols())


def allocated_blocks(allocation_map):
    """Blocks inside allocations: each runs from an entry marked first to the next one marked last (a short
    allocation marks every entry in between as well, a long one only its two ends)."""
    blocks, first = 0, None
    for i, entry in enumerate(allocation_map):
        if entry & HEAP_FIRST:
            first = i
        if entry & HEAP_LAST and first is not None:
            blocks += i - first + 1
            first = None
    return blocks


def heap_usage(machine):
    """(heap pages, allocated 8-byte blocks), read from the pages' allocation maps with the machine stopped
    between two main-loop passes, where no allocation of the main loop is in flight."""
    gdb = machine.gdb_between_passes()
    try:
        pages, blocks = 0, 0
        page = machine.read_u32(machine.symbol(HEAP_STATE))   # its first field: the first heap page
        while page:
            pages += 1
            cleared = machine.read_u32(page + HEAP_RUN_INDEX_OFFSET)
            assert cleared <= HEAP_BLOCKS_PER_PAGE
            allocation_map = machine.read_virtual(page + HEAP_MAP_OFFSET, cleared)
            blocks += allocated_blocks(allocation_map)
            page = machine.read_u32(page)
            assert pages < 64, "the heap page chain does not end"
        return pages, blocks
    finally:
        gdb.detach()


class Barrage:
    """The malformed frames, by kind. Every deterministic variant comes first once (the warm-up, which also
    fills the ARP cache with the few senders that truncated ARP packets can name); then random draws."""

    def __init__(self, guest_mac, peer_mac, xid):
        self.rng = random.Random(SEED)
        self.guest_mac, self.peer_mac, self.xid = guest_mac, peer_mac, xid
        self.guest_ip, self.peer_ip = ip(GUEST_IP), ip(PEER_IP)

    def random_bytes(self, n):
        return bytes(self.rng.getrandbits(8) for _ in range(n))

    def random_unicast_mac(self):
        return bytes([self.rng.getrandbits(8) & 0xFE]) + self.random_bytes(5)

    def to_guest(self, ethertype, payload, destination=None):
        return ethernet(destination or self.guest_mac, self.peer_mac, ethertype, payload)

    def echo_request(self, data_length=16):
        return icmp_echo(8, self.rng.randrange(65536), self.rng.randrange(65536), self.random_bytes(data_length))

    # -- the kinds; each answers one frame --
    def runt(self):
        # Shorter than the 60-byte minimum (the bridge refuses fewer than 14 bytes); never ARP, whose truncations
        # are their own kind.
        ethertype = self.rng.choice([ETHERTYPE_IPV4, 0x86DD, self.rng.randrange(0x0600)])
        return self.to_guest(ethertype, self.random_bytes(self.rng.randrange(0, 46)),
                             self.rng.choice([self.guest_mac, BROADCAST_MAC]))

    def short_arp(self, length=None):
        length = self.rng.randrange(28) if length is None else length
        operation = self.rng.choice([1, 2])
        packet = arp_packet(operation, self.peer_mac, self.peer_ip, b"\0" * 6, self.guest_ip)
        return self.to_guest(ETHERTYPE_ARP, packet[:length], self.rng.choice([self.guest_mac, BROADCAST_MAC]))

    def bad_ipv4(self):
        variant = self.rng.randrange(4)
        if variant == 0:     # header length below 20 bytes
            words = self.rng.randrange(5)
            datagram = ipv4(self.peer_ip, self.guest_ip, self.rng.choice([IPPROTO_ICMP, IPPROTO_UDP, 6]),
                            self.random_bytes(self.rng.randrange(40)), header_words=words)
        elif variant == 1:   # header length past the end of the packet
            words = self.rng.randrange(6, 16)
            datagram = ipv4(self.peer_ip, self.guest_ip, self.rng.choice([IPPROTO_ICMP, IPPROTO_UDP]),
                            self.random_bytes(self.rng.randrange(4)), header_words=words)[:20 + self.rng.randrange(4)]
        elif variant == 2:   # a total length that lies, on an echo request
            message = self.echo_request(self.rng.randrange(0, 40))
            total = self.rng.choice([0, 1, 19, 20, 27, 20 + len(message) + 1, 1500, 65535])
            datagram = ipv4(self.peer_ip, self.guest_ip, IPPROTO_ICMP, message, total_length=total)
        else:                # options, then a sound echo request
            options = self.random_bytes(4 * self.rng.randrange(1, 11))
            datagram = ipv4(self.peer_ip, self.guest_ip, IPPROTO_ICMP, self.echo_request(), options=options)
        return self.to_guest(ETHERTYPE_IPV4, datagram)

    def short_icmp(self):
        message = icmp_echo(self.rng.choice([0, 8]), self.rng.randrange(256), 0, b"")[:self.rng.randrange(8)]
        return self.to_guest(ETHERTYPE_IPV4, ipv4(self.peer_ip, self.guest_ip, IPPROTO_ICMP, message))

    def bad_udp(self):
        data = self.random_bytes(self.rng.randrange(24))
        length = self.rng.choice([self.rng.randrange(8), len(data) + 9, 1000, 65535])
        port = self.rng.choice([DHCP_CLIENT_PORT, 5000, self.rng.randrange(65536)])
        segment = udp(self.peer_ip, self.guest_ip, self.rng.randrange(65536), port, data, length=length)
        return self.to_guest(ETHERTYPE_IPV4, ipv4(self.peer_ip, self.guest_ip, IPPROTO_UDP, segment))

    # Option codes a truncated option may carry. Not 50 (the requested address), which an acknowledgement
    # would turn into the interface's own address and so take the guest off the peer's network.
    TRUNCATED_CODES = (1, 3, 6, 12, 15, 51, 53, 54, 58, 61)

    def bad_dhcp(self):
        xid = self.xid if self.xid is not None and self.rng.random() < 0.5 else self.rng.getrandbits(32)
        message_type = self.rng.choice([2, 5, 6])
        variant = self.rng.randrange(3)
        cookie = DHCP_MAGIC_COOKIE
        if variant == 0:     # an option whose length runs past the end of the message
            code = self.rng.choice(self.TRUNCATED_CODES)
            declared = self.rng.randrange(1, 256)
            present = self.random_bytes(self.rng.randrange(min(declared, 32)))
            options = bytes([53, 1, message_type, code, declared]) + present
            if self.rng.random() < 0.3:
                options = self.rng.choice([bytes([53]), bytes([53, 1]), bytes([1, 4, 255])])
        elif variant == 1:   # no magic cookie
            cookie = self.rng.choice([b"\0\0\0\0", self.random_bytes(4)])
            options = bytes([53, 1, message_type, 54, 4]) + self.peer_ip + b"\xff"
        else:                # a message cut inside its fixed part
            options = b""
        message = dhcp_reply(xid, self.guest_mac, self.guest_ip, options, cookie=cookie, siaddr=self.peer_ip)
        if variant == 2:
            message = message[:self.rng.randrange(240)]
        segment = udp(self.peer_ip, self.guest_ip, DHCP_SERVER_PORT, DHCP_CLIENT_PORT, message)
        destination_ip = self.rng.choice([self.guest_ip, ip("255.255.255.255")])
        return self.to_guest(ETHERTYPE_IPV4, ipv4(self.peer_ip, destination_ip, IPPROTO_UDP, segment))

    def random_frame(self):
        ethertype = self.rng.choice([ETHERTYPE_IPV4, self.rng.randrange(65536)])
        if ethertype == ETHERTYPE_ARP:   # floods of ARP senders are test_net_hostile.py's
            ethertype = ETHERTYPE_IPV4
        # Random addresses are unicast: the bridge itself drops multicast IPv4 whose header it cannot parse.
        destination = self.rng.choice([self.guest_mac, BROADCAST_MAC, self.random_unicast_mac()])
        source = self.random_unicast_mac()
        size = self.rng.choice([self.rng.randrange(47), self.rng.randrange(1501)])
        return ethernet(destination, source, ethertype, self.random_bytes(size))

    def warm_up(self):
        frames = [self.short_arp(length) for length in range(28)]
        for kind in (self.runt, self.bad_ipv4, self.short_icmp, self.bad_udp, self.bad_dhcp, self.random_frame):
            frames += [kind() for _ in range(50)]
        return frames

    def frames(self, counts):
        kinds = {"runt": self.runt, "short ARP": self.short_arp, "bad IPv4": self.bad_ipv4,
                 "short ICMP": self.short_icmp, "bad UDP": self.bad_udp, "bad DHCP": self.bad_dhcp,
                 "random": self.random_frame}
        frames = [kinds[name]() for name, count in counts.items() for _ in range(count)]
        self.rng.shuffle(frames)
        return frames


BARRAGE = {"runt": 12000, "short ARP": 10000, "bad IPv4": 25000, "short ICMP": 12000, "bad UDP": 15000,
           "bad DHCP": 3000, "random": 25000}


def tap_counters(tap):
    """(frames the tap handed to QEMU, frames it dropped), from /proc/net/dev of the calling process's
    namespace."""
    with open("/proc/net/dev") as table:
        for line in table:
            name, _, numbers = line.partition(":")
            if name.strip() == tap:
                fields = [int(x) for x in numbers.split()]
                return fields[9], fields[11]
    raise AssertionError(f"no {tap} in /proc/net/dev")


def send_paced(frames, bridge, tap, seconds, window):
    """Runs in the namespace: sends the frames on the bridge, keeping at most `window` in the tap's queue
    until `seconds` have passed, then waits for the queue to drain. Answers what the tap reports. A frame the
    bridge refuses never reaches the tap's counters, so a queue that stands still for a moment counts as
    drained."""
    import socket
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((bridge, 0))
    taken0, dropped0 = tap_counters(tap)
    start = time.monotonic()
    for i, frame in enumerate(frames):
        sock.send(frame)
        if i % 32 == 31:
            counters, moved = None, time.monotonic()
            while time.monotonic() - start < seconds and time.monotonic() - moved < 0.2:
                taken, dropped = tap_counters(tap)
                if i + 1 - (taken - taken0) - (dropped - dropped0) <= window:
                    break
                if (taken, dropped) != counters:
                    counters, moved = (taken, dropped), time.monotonic()
                time.sleep(0.0005)
    sent_seconds = time.monotonic() - start
    # The queue has drained when the tap's counters stand still (the bridge itself refuses a few random
    # frames, so the count never reaches what was sent).
    last, still_since = None, time.monotonic()
    while time.monotonic() - still_since < 1.0 and time.monotonic() - start < seconds + 30:
        counters = tap_counters(tap)
        if counters != last:
            last, still_since = counters, time.monotonic()
        time.sleep(0.05)
    sock.close()
    taken, dropped = tap_counters(tap)
    return dict(sent=len(frames), delivered=taken - taken0, dropped=dropped - dropped0, seconds=sent_seconds)


def fault_screen_shown(machine):
    regs = machine.registers()
    halted_for_good = regs["HLT"] and not regs["EFL"] & (1 << 9)
    return halted_for_good or "Call Stack:" in machine.serial


def test_malformed_frame_barrage_leaves_the_guest_answering_with_no_more_heap(private_network, machine_factory):
    if not kernel_has("4icmp"):
        pytest.skip("this kernel has no ICMP layer to answer the peer")
    network = private_network
    machine = machine_factory(gdb=True, **network.machine_options())
    machine.wait_for_boot()
    machine.type_text(f"IFCONFIG set {GUEST_IP} {PEER_IP} 255.255.255.0\n")
    machine.type_text("IFCONFIG net up\n")
    network.wait_for_ping(GUEST_IP)

    guest_mac = mac(network.mac)
    peer_mac = mac(network.run("cat", f"/sys/class/net/{network.bridge}/address").stdout.strip())
    xid = None
    if kernel_has("DHCPDiscover"):
        # DHClient waits for an offer: half the DHCP replies carry the transaction it is waiting on.
        capture = Capture(network)
        try:
            machine.type_text("DHClient\n")
            discover = capture.wait_for(lambda f: f.get("dport") == DHCP_SERVER_PORT)
        finally:
            capture.stop()
        xid = dhcp_fields(discover["udp_data"])["xid"]

    barrage = Barrage(guest_mac, peer_mac, xid)
    warm_up = barrage.warm_up()
    frames = barrage.frames(BARRAGE)
    assert len(frames) >= 100_000

    network.in_namespace(send_paced, warm_up, network.bridge, network.tap, BARRAGE_SECONDS, QUEUE_WINDOW)
    network.wait_for_ping(GUEST_IP)
    assert not fault_screen_shown(machine), machine.serial_tail()
    heap_before = heap_usage(machine)

    sent = network.in_namespace(send_paced, frames, network.bridge, network.tap, BARRAGE_SECONDS, QUEUE_WINDOW,
                                timeout=BARRAGE_SECONDS + 120)
    print(f"barrage: {sent}")
    # A guest that took nothing off the wire would prove nothing. On this kind of host the guest takes the
    # whole barrage in well under the pacing time; a host slowed several times over still passes this.
    assert sent["delivered"] >= MINIMUM_DELIVERED, sent

    assert machine.running
    assert not fault_screen_shown(machine), machine.serial_tail()
    pings = network.run("ping", "-c", "20", "-i", "0.1", "-W", "2", GUEST_IP, check=False).stdout
    assert "20 packets transmitted, 20 received" in pings, pings
    heap_after = heap_usage(machine)
    assert heap_after[0] <= heap_before[0], f"heap pages {heap_before[0]} -> {heap_after[0]}"
    assert heap_after[1] <= heap_before[1], f"allocated heap blocks {heap_before[1]} -> {heap_after[1]}"


def configured_guest(network, machine_factory, **options):
    """A booted guest at GUEST_IP that answers the peer (more machine_factory options as given); answers
    (machine, guest MAC, peer MAC)."""
    machine = machine_factory(**network.machine_options(), **options)
    machine.wait_for_boot()
    machine.type_text(f"IFCONFIG set {GUEST_IP} {PEER_IP} 255.255.255.0\n")
    machine.type_text("IFCONFIG net up\n")
    network.wait_for_ping(GUEST_IP)
    peer_mac = mac(network.run("cat", f"/sys/class/net/{network.bridge}/address").stdout.strip())
    return machine, mac(network.mac), peer_mac


def echo_identifiers_answered(network, frames_to_send, control):
    """Sends the frames, then the control frame (an echo request with identifier `control`), and answers the
    identifiers of every echo reply the guest sent until the control's reply came back."""
    capture = Capture(network)
    try:
        raw = packet_socket(network, network.bridge)
        for frame in frames_to_send + [control[1]]:
            raw.send(frame)
        capture.wait_for(lambda f: f.get("icmp_type") == 0 and f["icmp_id"] == control[0])
        time.sleep(0.5)
    finally:
        frames = capture.stop()
    replies = [parse_frame(f) for f in frames if f[12:14] == b"\x08\x00"]
    return [f.get("icmp_id") for f in replies if f.get("icmp_type") == 0]


def test_a_frame_longer_than_a_receive_buffer_is_not_taken_apart(private_network, machine_factory):
    # The card stores a frame longer than its 2048-byte receive buffers across several descriptors and marks
    # only the last one end-of-packet. The pieces are no frames of their own: an echo request that a peer hides
    # at byte 2048 of one long frame must go unanswered, while the same request sent alone is answered.
    network = private_network
    _machine, guest_mac, peer_mac = configured_guest(network, machine_factory)
    for interface in (network.tap, network.bridge):   # room on the wire for the long frame
        network.run("ip", "link", "set", interface, "mtu", "9000")

    def echo_request(identifier):
        return ethernet(guest_mac, peer_mac, ETHERTYPE_IPV4, ipv4(ip(PEER_IP), ip(GUEST_IP), IPPROTO_ICMP,
                                                                  icmp_echo(8, identifier, 1, b"inside")))

    hidden, alone = 0x4242, 0x4343
    long_frame = ethernet(guest_mac, peer_mac, 0x88B5, bytes(2048 - 14)) + echo_request(hidden) + bytes(200)
    answered = echo_identifiers_answered(network, [long_frame], (alone, echo_request(alone)))
    assert hidden not in answered, "the tail of a long frame was taken for a frame of its own"


def test_fragments_of_an_echo_request_are_not_answered_as_whole_requests(private_network, machine_factory):
    # The stack does not reassemble datagrams, so a fragment is no datagram it can answer: neither the first
    # fragment of an echo request (the reply would carry only part of the data) nor a later one whose bytes
    # happen to read as an echo request of their own.
    network = private_network
    _machine, guest_mac, peer_mac = configured_guest(network, machine_factory)
    more_fragments = 0x2000   # the flags-and-offset word: MF, then the offset in 8-byte units

    def datagram(message, flags_and_offset):
        packet = bytearray(ipv4(ip(PEER_IP), ip(GUEST_IP), IPPROTO_ICMP, message))
        packet[6:8] = struct.pack("!H", flags_and_offset)
        packet[10:12] = b"\0\0"
        packet[10:12] = struct.pack("!H", internet_checksum(bytes(packet[:20])))
        return ethernet(guest_mac, peer_mac, ETHERTYPE_IPV4, bytes(packet))

    first, later, control = 0x5151, 0x5252, 0x5353
    fragments = [datagram(icmp_echo(8, first, 1, bytes(64)), more_fragments),
                 datagram(icmp_echo(8, later, 1, bytes(64)), 185)]          # offset 1480, the last fragment
    answered = echo_identifiers_answered(
        network, fragments, (control, datagram(icmp_echo(8, control, 1, bytes(64)), 0)))
    assert first not in answered, "the first fragment of an echo request was answered as a whole request"
    assert later not in answered, "a later fragment was read as an echo request of its own"
