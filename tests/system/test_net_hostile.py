# tests/system/test_net_hostile.py
# Kovex on a segment where somebody means harm, tried from a Linux namespace with raw frames: ARP requests from
# a hundred thousand senders (on the smallest machine Kovex runs on and on the usual one), two Kovex machines
# with UDPCAT on one bridge and a datagram forged between them, requests whose answer would go to many hosts or
# to nobody, wrong checksums, and a DHCP server that hands out what nobody asked for. Expected values come from
# the peer's own pings and capture, and from the guest's memory read through QEMU.
import os
import shutil
import socket
import struct
import subprocess
import time

import pytest

import font
import terminal_view as tv
from timeouts import scaled
from netns import private_network  # noqa: F401  (fixture)
from test_wire_barrage import configured_guest, fault_screen_shown, heap_usage, tap_counters
from window_view import client_rows, find_window
from wire import (BROADCAST_MAC, DHCP_CLIENT_PORT, DHCP_SERVER_PORT, ETHERTYPE_ARP, ETHERTYPE_IPV4, IPPROTO_ICMP,
                  IPPROTO_UDP, Capture, arp_packet, dhcp_fields, dhcp_reply, ethernet, icmp_echo, ip, ipv4, mac,
                  packet_socket, parse_frame, udp)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None,
                                reason="needs root and iproute2 for a private network namespace")

GUEST_IP = "10.0.2.15"
PEER_IP = "10.0.2.2"
NETMASK = "255.255.255.0"
ARP_CACHE_CAPACITY = 16384       # net/arp.h
FLOOD_SENDERS = 100_000
FLOOD_SECONDS = 20               # the senders go round again until then: the cache keeps replacing entries
ENTRY_COUNT = "_ZN3arp12_GLOBAL__N_15stateE"   # net/arp.cpp: the cache's entry count opens the state record


def ping_summary(output):
    """(transmitted, received) from Linux ping's summary line."""
    for line in output.splitlines():
        if "packets transmitted" in line:
            words = line.replace(",", "").split()
            return int(words[0]), int(words[3])
    raise AssertionError(f"no ping summary in {output!r}")


# ---------------------------------------------------------------------------------------------------------
# A flood of ARP senders
# ---------------------------------------------------------------------------------------------------------

def flood_frames(guest_mac, count):
    """ARP requests for the guest's address, each from a sender of its own (172.16.0.0/12, 02:... MACs): each
    one a sender RFC 826 says to learn."""
    frames = []
    for i in range(count):
        sender_mac = bytes([0x02, 0x5A, (i >> 24) & 0xFF, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])
        sender_ip = struct.pack("!I", (172 << 24) | (16 << 16) | (i + 1))
        frames.append(ethernet(BROADCAST_MAC, sender_mac, ETHERTYPE_ARP,
                               arp_packet(1, sender_mac, sender_ip, bytes(6), ip(GUEST_IP))))
    return frames


def flood(frames, bridge, tap, seconds, window=600):
    """Runs in the namespace: sends the frames round and round on the bridge, at least once each and until
    `seconds` have passed, keeping at most `window` of them in the tap's queue; answers what the tap reports."""
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((bridge, 0))
    taken0, dropped0 = tap_counters(tap)
    start, sent = time.monotonic(), 0
    while sent < len(frames) or time.monotonic() - start < seconds:
        sock.send(frames[sent % len(frames)])
        sent += 1
        if sent % 32 == 0:
            while True:
                taken, dropped = tap_counters(tap)
                if sent - (taken - taken0) - (dropped - dropped0) <= window or time.monotonic() - start > seconds + 60:
                    break
                time.sleep(0.0005)
    sock.close()
    time.sleep(1)
    taken, dropped = tap_counters(tap)
    return dict(sent=sent, delivered=taken - taken0, dropped=dropped - dropped0, seconds=time.monotonic() - start)


@pytest.mark.parametrize("memory_mb", [24, 128], ids=["24 MiB", "128 MiB"])
def test_an_arp_flood_keeps_the_cache_at_its_capacity_and_pings_answered(private_network, machine_factory,
                                                                        memory_mb):
    network = private_network
    machine, guest_mac, _peer_mac = configured_guest(network, machine_factory, memory_mb=memory_mb, gdb=True)
    heap_before = heap_usage(machine)
    frames = flood_frames(guest_mac, FLOOD_SENDERS)

    during = network.popen("ping", "-c", str(FLOOD_SECONDS * 2 - 4), "-i", "0.5", "-W", "3", GUEST_IP,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sent = network.in_namespace(flood, frames, network.bridge, network.tap, FLOOD_SECONDS,
                                timeout=FLOOD_SECONDS + 120)
    print(f"flood: {sent}")
    output, _ = during.communicate(timeout=scaled(FLOOD_SECONDS))
    transmitted, received = ping_summary(output)
    print(f"pings during the flood: {received} of {transmitted} answered")

    assert machine.running
    assert not fault_screen_shown(machine), machine.serial_tail()
    # The flood must have named far more senders than the cache holds, or the bound proves nothing.
    assert sent["delivered"] >= FLOOD_SENDERS, sent
    assert received >= transmitted * 3 // 4, f"pings during the flood: {output}"
    after = network.run("ping", "-c", "10", "-i", "0.2", "-W", "2", GUEST_IP, check=False).stdout
    assert ping_summary(after) == (10, 10), after

    heap_after = heap_usage(machine)
    assert heap_after[0] <= heap_before[0] + 1, f"heap pages {heap_before[0]} -> {heap_after[0]}"
    gdb = machine.gdb_between_passes()
    try:
        held = machine.read_u32(machine.symbol(ENTRY_COUNT))
    finally:
        gdb.detach()
    assert held == ARP_CACHE_CAPACITY, f"{held} ARP entries after {sent['delivered']} frames"


# ---------------------------------------------------------------------------------------------------------
# Two Kovex machines
# ---------------------------------------------------------------------------------------------------------

SECOND_TAP = "tap1"
SECOND_MAC = "52:54:00:12:34:57"
SECOND_IP = "10.0.2.16"
UDPCAT_PORT = 5000


def udpcat_window_rows(machine):
    """The UDPCAT window's client rows, found by its title bar where it opened; none while it does not show."""
    cells = machine.screen_cells(font.GLYPHS)
    window = find_window(cells, "UDPCAT")
    return client_rows(cells, window) if window is not None else []


def test_two_udpcats_on_one_bridge_go_quiet_after_one_forged_datagram(private_network, machine_factory):
    network = private_network
    network.run("ip", "tuntap", "add", "dev", SECOND_TAP, "mode", "tap")
    network.run("ip", "link", "set", SECOND_TAP, "master", network.bridge)
    network.run("ip", "link", "set", SECOND_TAP, "up")
    first = machine_factory(**network.machine_options())
    second = machine_factory(command_prefix=network.prefix(), network_args=[
        "-netdev", f"tap,id=net0,ifname={SECOND_TAP},script=no,downscript=no",
        "-device", f"e1000,netdev=net0,mac={SECOND_MAC}"])
    for machine, address in ((first, GUEST_IP), (second, SECOND_IP)):
        machine.wait_for_boot()
        machine.type_text(f"IFCONFIG set {address} {PEER_IP} {NETMASK}\n")
        machine.type_text("IFCONFIG net up\n")
        network.wait_for_ping(address)
        machine.type_text(f"UDPCAT {UDPCAT_PORT}\n")
    for machine in (first, second):
        tv.wait_for(machine, lambda rows: any("UDPCAT" in r for r in rows), what="the UDPCAT window")

    capture = Capture(network)
    try:
        # One datagram that says it comes from the second machine's UDPCAT, put straight into the first
        # machine's tap (so the bridge still knows where the second machine's MAC lives).
        forged = ethernet(mac(network.mac), mac(SECOND_MAC), ETHERTYPE_IPV4,
                          ipv4(ip(SECOND_IP), ip(GUEST_IP), IPPROTO_UDP,
                               udp(ip(SECOND_IP), ip(GUEST_IP), UDPCAT_PORT, UDPCAT_PORT, b"hello")))
        into_first = packet_socket(network, network.tap)
        into_first.send(forged)
        start = time.monotonic()
        time.sleep(scaled(4))
        into_first.close()
    finally:
        frames = capture.stop()
    # The capture is on the first machine's tap: what it sent, and what it was given.
    answers = [parse_frame(f) for f in frames]
    answers = [f for f in answers if f.get("proto") == IPPROTO_UDP and f.get("sport") == UDPCAT_PORT]
    assert len(answers) == 1, f"{len(answers)} UDPCAT datagrams left the first machine"
    assert answers[0]["udp_data"] == b"KOVEX!" and answers[0]["ip_dst"] == ip(SECOND_IP)
    # The answer reached the second machine, which showed it and said nothing back.
    deadline = time.monotonic() + scaled(20)
    while "KOVEX!" not in udpcat_window_rows(second):
        assert time.monotonic() < deadline, udpcat_window_rows(second)
        time.sleep(0.3)
    assert capture.to_guest.count(forged) == 1
    back = [parse_frame(f) for f in capture.to_guest]
    assert not [f for f in back if f.get("proto") == IPPROTO_UDP and f.get("dport") == UDPCAT_PORT
                and f.get("ip_src") == ip(SECOND_IP) and f["frame"] != forged], "the second machine answered"
    assert time.monotonic() - start < scaled(60)


# ---------------------------------------------------------------------------------------------------------
# Sources and destinations no answer may go to, and wrong checksums
# ---------------------------------------------------------------------------------------------------------

def test_no_answer_goes_to_many_hosts_to_nobody_or_to_ourselves_and_wrong_checksums_are_dropped(
        private_network, machine_factory):
    network = private_network
    machine, guest_mac, peer_mac = configured_guest(network, machine_factory)
    multicast_mac = bytes([0x01, 0x00, 0x5E, 0, 0, 1])
    guest, peer = ip(GUEST_IP), ip(PEER_IP)

    def echo(identifier, source=peer, source_mac=peer_mac, destination=guest, destination_mac=guest_mac, ttl=64):
        return ethernet(destination_mac, source_mac, ETHERTYPE_IPV4,
                        ipv4(source, destination, IPPROTO_ICMP, icmp_echo(8, identifier, 1, b"probe"), ttl=ttl))

    def to_port(port, source_port, data, source=peer):
        return ethernet(guest_mac, peer_mac, ETHERTYPE_IPV4,
                        ipv4(source, guest, IPPROTO_UDP, udp(source, guest, source_port, port, data)))

    unanswered = {
        0x7001: echo(0x7001, source=ip("255.255.255.255"), source_mac=BROADCAST_MAC),
        0x7002: echo(0x7002, source=ip("255.255.255.255")),
        0x7003: echo(0x7003, source=ip("10.0.2.255")),
        0x7004: echo(0x7004, source=ip("224.0.0.1"), ttl=0),
        0x7005: echo(0x7005, source=ip("127.0.0.1"), ttl=0),
        0x7006: echo(0x7006, source=ip("0.0.0.0"), ttl=0),
        0x7007: echo(0x7007, source=guest, ttl=0),
        0x7008: echo(0x7008, source_mac=multicast_mac),
        0x7009: echo(0x7009, destination=ip("192.0.2.255"), destination_mac=BROADCAST_MAC),
        0x700A: echo(0x700A, destination=ip("10.0.2.77")),
    }
    answered = {
        0x7101: echo(0x7101, destination=ip("255.255.255.255"), destination_mac=BROADCAST_MAC),
        0x7102: echo(0x7102, destination=ip("10.0.2.255"), destination_mac=BROADCAST_MAC),
        0x7103: echo(0x7103, ttl=0),
    }
    bad_ipv4 = bytearray(echo(0x7201))
    bad_ipv4[14 + 10] ^= 0x01
    bad_icmp = bytearray(echo(0x7202))
    bad_icmp[14 + 20 + 2] ^= 0x01
    wrong_checksums = {0x7201: bytes(bad_ipv4), 0x7202: bytes(bad_icmp)}
    bad_udp = bytearray(to_port(DHCP_CLIENT_PORT, DHCP_SERVER_PORT, bytes(300)))
    bad_udp[14 + 20 + 6] ^= 0x01
    # An ARP probe (sender 0.0.0.0) from the gateway's MAC must not touch the gateway's entry.
    probe = ethernet(BROADCAST_MAC, peer_mac, ETHERTYPE_ARP,
                     arp_packet(1, peer_mac, bytes(4), bytes(6), ip("10.0.2.99")))

    capture = Capture(network)
    try:
        raw = packet_socket(network, network.bridge)
        for frame in list(unanswered.values()) + list(wrong_checksums.values()) + [bytes(bad_udp), probe]:
            raw.send(frame)
            time.sleep(0.02)
        for frame in answered.values():
            raw.send(frame)
            time.sleep(0.02)
        capture.wait_for(lambda f: f.get("icmp_type") == 0 and f["icmp_id"] == 0x7103)
        time.sleep(1)
    finally:
        frames = [parse_frame(f) for f in capture.stop()]
    replies = {f["icmp_id"]: f for f in frames if f.get("icmp_type") == 0}
    assert set(replies) & set(unanswered) == set(), sorted(hex(i) for i in set(replies) & set(unanswered))
    assert set(replies) & set(wrong_checksums) == set(), "a datagram with a wrong checksum was answered"
    assert set(answered) <= set(replies), sorted(hex(i) for i in set(answered) - set(replies))
    for f in replies.values():
        assert f["dst"] == peer_mac and f["ip_dst"] == peer and f["ip_src"] == guest

    rows = tv.run(machine, "arp")
    assert f"{':'.join(f'{b:02X}' for b in peer_mac)}  {PEER_IP}" in rows, rows
    assert not any(r.endswith("  0.0.0.0") for r in rows), rows
    counters = dict(r.rsplit(": ", 1) for r in tv.run(machine, "e1000")[7:])
    assert counters["Dropped IPv4 checksum"] == "1" and counters["Dropped ICMP checksum"] == "1", counters
    assert counters["Dropped UDP checksum"] == "1", counters
    assert int(counters["Unanswered bad source"]) >= 8, counters
    assert int(counters["Dropped not for us"]) >= 2, counters
    # The gateway still resolves: the PING command's requests get their replies.
    rows = tv.run(machine, f"ping {PEER_IP}", timeout=60)
    assert len(rows) == 10 and all(r.startswith("Ping Reply: ") for r in rows), rows

    # UDPCAT answers one host's port, but not port 0, not another UDPCAT's answer, not a broadcast source.
    machine.type_text(f"UDPCAT {UDPCAT_PORT}\n")
    tv.wait_for(machine, lambda rows: any("UDPCAT" in r for r in rows), what="the UDPCAT window")
    capture = Capture(network)
    try:
        raw = packet_socket(network, network.bridge)
        for frame in [to_port(UDPCAT_PORT, 0, b"from port 0"), to_port(UDPCAT_PORT, 40002, b"KOVEX!"),
                      to_port(UDPCAT_PORT, 40003, b"broadcast source", source=ip("10.0.2.255")),
                      to_port(UDPCAT_PORT, 40004, b"fine")]:
            raw.send(frame)
            time.sleep(0.02)
        capture.wait_for(lambda f: f.get("sport") == UDPCAT_PORT and f["dport"] == 40004)
        time.sleep(1)
    finally:
        frames = [parse_frame(f) for f in capture.stop()]
    udp_answers = [f for f in frames if f.get("sport") == UDPCAT_PORT]
    assert [f["dport"] for f in udp_answers] == [40004], [f["dport"] for f in udp_answers]


# ---------------------------------------------------------------------------------------------------------
# A DHCP server that offers what nobody asked for
# ---------------------------------------------------------------------------------------------------------

def dhcp_frame(guest_mac, peer_mac, xid, message_type, yiaddr, extra=b"", client=None, to_broadcast=False,
               mask=NETMASK, to=None):
    options = bytes([53, 1, message_type, 54, 4]) + ip(PEER_IP) + bytes([1, 4]) + ip(mask) + bytes([3, 4]) + \
        ip("10.0.2.66") + b"\xff" + extra
    message = dhcp_reply(xid, client or guest_mac, ip(yiaddr), options, siaddr=ip(PEER_IP))
    destination = ip("255.255.255.255") if to_broadcast else ip(to or yiaddr)
    return ethernet(BROADCAST_MAC if to_broadcast else guest_mac, peer_mac, ETHERTYPE_IPV4,
                    ipv4(ip(PEER_IP), destination, IPPROTO_UDP,
                         udp(ip(PEER_IP), destination, DHCP_SERVER_PORT, DHCP_CLIENT_PORT, message)))


def send_at_rate(network, frames, per_second, seconds):
    def body():
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        sock.bind((network.bridge, 0))
        start, sent = time.monotonic(), 0
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * per_second)
            while sent < due:
                sock.send(frames[sent % len(frames)])
                sent += 1
            time.sleep(0.002)
        sock.close()
        return sent
    return network.in_namespace(body, timeout=seconds + 60)


def test_a_crafted_dhcp_server_gets_nothing_it_was_not_asked_for(private_network, machine_factory):
    network = private_network
    machine = machine_factory(**network.machine_options())
    machine.wait_for_boot()
    guest_mac = mac(network.mac)
    peer_mac = mac(network.run("cat", f"/sys/class/net/{network.bridge}/address").stdout.strip())
    machine.type_text(f"IFCONFIG set {GUEST_IP} {PEER_IP} {NETMASK}\n")
    machine.type_text("IFCONFIG net up\n")
    network.wait_for_ping(GUEST_IP)
    raw = packet_socket(network, network.bridge)
    # Before any DHClient: an acknowledgement out of nowhere, to our address and MAC.
    raw.send(dhcp_frame(guest_mac, peer_mac, 0x12345678, 5, "10.0.2.123", to=GUEST_IP))
    time.sleep(1)
    status = tv.run(machine, "ifconfig")
    assert f"   IPv4:    {GUEST_IP}" in status and f"   Gateway: {PEER_IP}" in status, status

    capture = Capture(network)
    try:
        machine.type_text("DHClient\n")
        discover = capture.wait_for(lambda f: f.get("dport") == DHCP_SERVER_PORT)
        assert discover["ip_src"] == bytes(4), "the DISCOVER of a configured interface left from its address"
        xid = dhcp_fields(discover["udp_data"])["xid"]
        start = len(capture.snapshot())
        raw.send(dhcp_frame(guest_mac, peer_mac, xid ^ 0x5A5A, 2, "10.0.2.50"))             # a foreign xid
        raw.send(dhcp_frame(guest_mac, peer_mac, xid, 5, "10.0.2.51"))                      # ACK before REQUEST
        bad = ["255.255.255.255", "10.0.2.255", "10.0.2.0", "224.0.0.1", "127.0.0.1", "0.0.0.0"]
        for address in bad:
            raw.send(dhcp_frame(guest_mac, peer_mac, xid, 2, address, to_broadcast=True))
        for address in bad:
            machine.wait_for_serial(f"[DHCP] Offered address refused: {address}", timeout=20)
        # Padded broadcasts for another client, a thousand a second, while the peer pings.
        stranger = bytes([0x02, 0x77, 0x77, 0x77, 0x77, 0x77])
        padded = [dhcp_frame(guest_mac, peer_mac, xid, 2, "10.0.2.52", extra=bytes(1200), client=stranger,
                             to_broadcast=True)]
        pinger = network.popen("ping", "-c", "16", "-i", "0.5", "-W", "3", GUEST_IP, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        sent = send_at_rate(network, padded, 1000, 8)
        output, _ = pinger.communicate(timeout=scaled(60))
        time.sleep(0.5)
    finally:
        frames = capture.stop()
    assert sent >= 7000, sent
    transmitted, received = ping_summary(output)
    assert received == transmitted, output
    requests = [f for f in (parse_frame(x) for x in frames[start:]) if f.get("dport") == DHCP_SERVER_PORT]
    assert requests == [], "the guest answered an offer it must refuse"
    # Nothing it could take came, and DHClient says so when its wait is over.
    tv.wait_for(machine, lambda rows: "No DHCP server answered." in rows, timeout=30, what="DHClient to give up")
    status = tv.run(machine, "ifconfig")
    assert f"   IPv4:    {GUEST_IP}" in status and f"   Gateway: {PEER_IP}" in status, status
