# tests/system/test_wire_frames.py
# Every frame Kovex sends in a session of typical use, captured on its tap and checked byte by byte against the
# RFCs by the test's own code: a DHCP exchange with the peer acting as server (when the kernel has a DHCP client),
# IFCONFIG, pings from the peer, the PING command, a second DHClient on a configured interface, and UDPCAT
# answering datagrams. Each frame is at least 60 bytes; IPv4 headers, ICMP and UDP carry valid checksums; ARP,
# IPv4 and UDP carry the addresses and ports the exchange calls for.
import os
import shutil
import socket
import time

import pytest

from kernel_elf import elf_symbols
from netns import private_network  # noqa: F401  (fixture)
from wire import (BROADCAST_MAC, DHCP_CLIENT_PORT, DHCP_MAGIC_COOKIE, DHCP_SERVER_PORT, ETHERTYPE_ARP,
                  ETHERTYPE_IPV4, IPPROTO_ICMP, IPPROTO_UDP, Capture, arp_packet, dhcp_fields, dhcp_reply, ethernet,
                  internet_checksum, ip, ipv4, mac, packet_socket, parse_frame, udp, udp_checksum)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None,
                                reason="needs root and iproute2 for a private network namespace")

GUEST_IP = "10.0.2.15"
PEER_IP = "10.0.2.2"
NETMASK = "255.255.255.0"
BROADCAST_IP = "10.0.2.255"
UDPCAT_PORT = 5000
PING_DATA = b"abcdefghijklmnopqrstuvwabcdefghi"   # what the PING command sends after the ICMP header
UDPCAT_ANSWER = b"KOVEX!"
MINIMUM_FRAME = 60                                 # Ethernet's 64 less the check sequence the card appends
ZERO_IP = b"\0\0\0\0"


def kernel_has(fragment):
    return any(fragment in name for name in elf_symbols())


def udp_exchange(port, datagrams):
    """Runs in the namespace: sends each (payload, address) from one socket and takes the answer to each, or
    None after a few seconds; answers the client's port and the (data, source) pairs."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 0))
    sock.settimeout(3)
    answers = []
    for payload, address in datagrams:
        sock.sendto(payload, (address, port))
        try:
            answers.append(sock.recvfrom(2048))
        except socket.timeout:
            answers.append(None)
    return sock.getsockname()[1], answers


class Session:
    """The peer's side of one session: the guest, its wire, and the peer's raw socket on the bridge."""

    def __init__(self, network, machine):
        self.network, self.machine = network, machine
        self.guest_mac = mac(network.mac)
        self.peer_mac = mac(network.run("cat", f"/sys/class/net/{network.bridge}/address").stdout.strip())
        self.capture = Capture(network)
        self.raw = packet_socket(network, network.bridge)

    def dhcp_to_guest(self, xid, options):
        message = dhcp_reply(xid, self.guest_mac, ip(GUEST_IP), options, siaddr=ip(PEER_IP))
        segment = udp(ip(PEER_IP), ip(GUEST_IP), DHCP_SERVER_PORT, DHCP_CLIENT_PORT, message)
        self.raw.send(ethernet(self.guest_mac, self.peer_mac, ETHERTYPE_IPV4,
                               ipv4(ip(PEER_IP), ip(GUEST_IP), IPPROTO_UDP, segment)))

    def dhcp_from_guest(self, start):
        return self.capture.wait_for(lambda f: f.get("dport") == DHCP_SERVER_PORT, start=start)

    def run_dhcp_exchange(self):
        """DISCOVER, our OFFER, REQUEST, our ACK; answers the guest's two messages."""
        start = len(self.capture.snapshot())
        self.machine.type_text("DHClient\n")
        discover = self.dhcp_from_guest(start)
        xid = dhcp_fields(discover["udp_data"])["xid"]
        server = bytes([54, 4]) + ip(PEER_IP)
        start = len(self.capture.snapshot())
        self.dhcp_to_guest(xid, bytes([53, 1, 2]) + server + b"\xff")
        request = self.dhcp_from_guest(start)
        self.dhcp_to_guest(xid, bytes([53, 1, 5]) + server + bytes([1, 4]) + ip(NETMASK) + bytes([3, 4])
                           + ip(PEER_IP) + bytes([51, 4, 0, 1, 0x51, 0x80]) + b"\xff")
        return discover, request


def check_frame(f, guest_mac, peer_mac):
    """The checks that hold for every frame the guest sends."""
    frame = f["frame"]
    assert len(frame) >= MINIMUM_FRAME, f"a {len(frame)}-byte frame: {frame.hex()}"
    assert f["src"] == guest_mac
    assert f["type"] in (ETHERTYPE_ARP, ETHERTYPE_IPV4), f"EtherType {f['type']:#06x}"
    if f["type"] == ETHERTYPE_ARP:
        assert (f["htype"], f["ptype"], f["hlen"], f["plen"]) == (1, ETHERTYPE_IPV4, 6, 4)
        assert f["op"] in (1, 2)
        assert f["sha"] == guest_mac
        if f["op"] == 2:
            assert f["dst"] == f["tha"] == peer_mac and f["tpa"] == ip(PEER_IP), f
        elif f["dst"] != BROADCAST_MAC:
            assert f["dst"] == f["tha"] == peer_mac, f     # a request sent to the gateway only
        return
    assert f["version"] == 4 and f["header_length"] == 20
    assert internet_checksum(f["header"]) == 0, f"IPv4 header checksum: {f['header'].hex()}"
    assert f["flags"] == 0, "flags and fragment offset"
    if f["proto"] == IPPROTO_ICMP:
        assert internet_checksum(f["body"]) == 0, f"ICMP checksum: {f['body'].hex()}"
        assert f["ip_src"] == ip(GUEST_IP) and f["ip_dst"] == ip(PEER_IP) and f["dst"] == peer_mac
    elif f["proto"] == IPPROTO_UDP:
        body = f["body"]
        assert f["udp_length"] == len(body), f"UDP length {f['udp_length']}, datagram {len(body)} bytes"
        assert f["udp_checksum"] != 0, "the guest always computes the UDP checksum"
        zeroed = body[:6] + b"\0\0" + body[8:]
        assert udp_checksum(f["ip_src"], f["ip_dst"], zeroed) == f["udp_checksum"], \
            f"UDP checksum for {socket.inet_ntoa(f['ip_src'])} -> {socket.inet_ntoa(f['ip_dst'])}"
    else:
        raise AssertionError(f"IPv4 protocol {f['proto']}")


def test_every_frame_of_a_session_is_well_formed_and_addressed(private_network, machine_factory):
    if not kernel_has("4icmp"):
        pytest.skip("this kernel has no ICMP layer yet")
    has_dhcp, has_udpcat = kernel_has("DHCPDiscover"), kernel_has("udpcat")
    network = private_network
    machine = machine_factory(**network.machine_options())
    session = Session(network, machine)
    machine.wait_for_boot()

    first_dhcp = session.run_dhcp_exchange() if has_dhcp else None
    machine.type_text(f"IFCONFIG set {GUEST_IP} {PEER_IP} {NETMASK}\n")
    machine.type_text("IFCONFIG net up\n")
    network.wait_for_ping(GUEST_IP)
    # The peer learnt the guest's MAC from its announcement; ask once more, as a peer with a cold cache would.
    start = len(session.capture.snapshot())
    session.raw.send(ethernet(BROADCAST_MAC, session.peer_mac, ETHERTYPE_ARP,
                              arp_packet(1, session.peer_mac, ip(PEER_IP), bytes(6), ip(GUEST_IP))))
    session.capture.wait_for(lambda f: f.get("op") == 2, start=start)
    for size in ("56", "33", "0", "1400"):    # even, odd, header only, large
        result = network.run("ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", size, "-p", "a55a0ff0", GUEST_IP,
                             check=False)
        assert "2 received" in result.stdout, result.stdout
    # An echo request to the network's broadcast address is answered too (the guest takes datagrams to .255).
    result = network.run("ping", "-b", "-c", "2", "-i", "0.2", "-W", "2", BROADCAST_IP, check=False)
    assert "2 received" in result.stdout, result.stdout

    start = len(session.capture.snapshot())
    machine.type_text(f"PING {PEER_IP}\n")
    session.capture.wait_for(lambda f: f.get("icmp_type") == 8 and f["icmp_seq"] >> 8 == 9, start=start)

    second_discover = None
    if has_dhcp:
        start = len(session.capture.snapshot())
        machine.type_text("DHClient\n")
        second_discover = session.dhcp_from_guest(start)
        machine.press("ctrl", "c")   # nobody answers this one: DHClient would hold the terminal for its wait

    udp_answers = None
    if has_udpcat:
        machine.type_text(f"UDPCAT {UDPCAT_PORT}\n")
        time.sleep(1)
        datagrams = [(b"", GUEST_IP), (b"hello", GUEST_IP), (b"x" * 13, GUEST_IP), (b"y" * 100, GUEST_IP),
                     (b"to all", BROADCAST_IP)]
        client_port, udp_answers = network.in_namespace(udp_exchange, UDPCAT_PORT, datagrams)
    time.sleep(0.5)
    frames = [parse_frame(frame) for frame in session.capture.stop()]
    to_guest = []
    for frame in session.capture.to_guest:
        try:
            to_guest.append(parse_frame(frame))
        except ValueError:
            continue
    guest_mac, peer_mac = session.guest_mac, session.peer_mac

    for f in frames:
        check_frame(f, guest_mac, peer_mac)

    # The IPv4 identification counts the guest's datagrams from 1.
    idents = [f["ident"] for f in frames if f["type"] == ETHERTYPE_IPV4]
    assert idents == list(range(1, len(idents) + 1)), idents

    arp = [f for f in frames if f["type"] == ETHERTYPE_ARP]
    # IFCONFIG announces the address: a broadcast request whose sender and target are the guest's address.
    assert any(f["op"] == 1 and f["dst"] == BROADCAST_MAC and f["spa"] == f["tpa"] == ip(GUEST_IP) for f in arp)
    # ... and asks for the gateway's MAC.
    assert any(f["op"] == 1 and f["spa"] == ip(GUEST_IP) and f["tpa"] == ip(PEER_IP) for f in arp)
    # The peer's request for the guest's address was answered.
    assert any(f["op"] == 2 and f["spa"] == ip(GUEST_IP) for f in arp)
    for f in arp:
        assert f["spa"] in (ip(GUEST_IP), ZERO_IP)

    # Every echo reply answers one of the peer's requests, with its identifier, sequence and data.
    requests = {(f["icmp_id"], f["icmp_seq"]): f["icmp_data"] for f in to_guest if f.get("icmp_type") == 8}
    replies = [f for f in frames if f.get("icmp_type") == 0]
    assert len(replies) >= 8
    for f in replies:
        assert f["icmp_code"] == 0 and f["ttl"] == 128
        assert requests.get((f["icmp_id"], f["icmp_seq"])) == f["icmp_data"], (f["icmp_id"], f["icmp_seq"])

    # The PING command: ten requests to the peer, sequence 0 to 9 written low byte first, the fixed data.
    pings = [f for f in frames if f.get("icmp_type") == 8]
    assert [f["icmp_seq"] >> 8 for f in pings] == list(range(10))
    for f in pings:
        assert f["icmp_code"] == 0 and f["ttl"] == 128 and f["icmp_data"] == PING_DATA
        assert f["icmp_seq"] & 0xFF == 0 and f["icmp_id"] & 0xFF == 0 and f["icmp_id"] >> 8 != 0

    udp_frames = [f for f in frames if f["type"] == ETHERTYPE_IPV4 and f["proto"] == IPPROTO_UDP]
    dhcp = [f for f in udp_frames if f["dport"] == DHCP_SERVER_PORT]
    for f in dhcp:
        assert f["sport"] == DHCP_CLIENT_PORT and f["dst"] == BROADCAST_MAC and f["ttl"] == 128
        assert f["ip_dst"] == ip("255.255.255.255")
        fields = dhcp_fields(f["udp_data"])
        assert fields["op"] == 1 and fields["chaddr"] == guest_mac and fields["cookie"] == DHCP_MAGIC_COOKIE
    if has_dhcp:
        discover, request = first_dhcp
        assert discover["ip_src"] == ZERO_IP and request["ip_src"] == ZERO_IP   # before any address was set
        assert len(discover["udp_data"]) == 244
        assert dhcp_fields(discover["udp_data"])["options"] == [(53, b"\x01"), (255, b"")]
        fields = dhcp_fields(request["udp_data"])
        assert fields["xid"] == dhcp_fields(discover["udp_data"])["xid"]
        assert fields["ciaddr"] == ip(GUEST_IP) and fields["siaddr"] == ip(PEER_IP)
        assert fields["options"] == [(53, b"\x03"), (50, ip(GUEST_IP)), (54, ip(PEER_IP)),
                                     (55, bytes([1, 3, 15, 6])), (255, b"")]
        assert len(request["udp_data"]) == 262
        assert second_discover is not None and len(dhcp) == 3

    if has_udpcat:
        answers = [f for f in udp_frames if f["sport"] == UDPCAT_PORT]
        assert len(answers) == len(datagrams)
        for f in answers:
            assert f["dport"] == client_port and f["ip_dst"] == ip(PEER_IP) and f["dst"] == peer_mac
            assert f["ttl"] == 128 and f["udp_data"] == UDPCAT_ANSWER
        assert None not in udp_answers, udp_answers
        assert [data for data, _source in udp_answers] == [UDPCAT_ANSWER] * len(datagrams)
        assert {source for _data, source in udp_answers} == {(GUEST_IP, UDPCAT_PORT)}
