"""The network card and the stack up to ICMP, against a Linux peer on a private bridge: the card the PCI scan
finds, the commands without a usable card, pings in both directions, ARP, and what Kovex puts on the wire.
Expected values come from the peer (its ping, neighbour table and capture) and from what QEMU was given."""
import re
import time

import pytest

import font
import terminal_view as tv
from timeouts import scaled
from netns import network_factory, private_network  # noqa: F401  (fixtures)
from netwire import decode, frames_from
from window_view import client_rows, find_window

GUEST_IP = "10.0.2.15"
PEER_IP = "10.0.2.2"
NETMASK = "255.255.255.0"
NO_CARD = "No network card."


def boot(machine_factory, network):
    kovex = machine_factory(**network.machine_options())
    kovex.wait_for_boot()
    return kovex


def configure(kovex, ip=GUEST_IP, gateway=PEER_IP, netmask=NETMASK):
    assert tv.run(kovex, f"ifconfig set {ip} {gateway} {netmask}") == []
    assert tv.run(kovex, "ifconfig net up") == []


def peer_mac(network):
    out = network.run("cat", f"/sys/class/net/{network.bridge}/address").stdout
    return out.strip().lower()


def wait_for_arp_entry(kovex, mac, ip, timeout=20):
    deadline = time.monotonic() + scaled(timeout)
    while True:
        rows = tv.run(kovex, "arp")
        if f"{mac.upper()}  {ip}" in rows:
            return rows
        assert time.monotonic() < deadline, f"ARP never listed {ip}: {rows}"
        time.sleep(0.5)


def assert_well_formed(frames):
    """What every frame Kovex sends must satisfy, whatever it carries."""
    assert frames, "Kovex sent nothing"
    for f in frames:
        assert len(f.raw) >= 60, f"runt frame of {len(f.raw)} bytes: {f.raw.hex()}"
        assert f.problems == [], f"{f.problems} in {f.raw.hex()}"


def test_card_loads_with_the_mac_qemu_was_given(network_factory, machine_factory):
    network = network_factory(mac="52:54:00:ab:cd:ef")
    kovex = boot(machine_factory, network)
    log = kovex.serial
    assert "[E1000 Driver] Card Type: Generic E1000" in log
    assert "[E1000 Driver] EEPROM Exists: YES." in log
    assert "[E1000 Driver] MAC Address: 52:54:00:AB:CD:EF" in log
    assert "[Driver Management] Driver (E1000 Ethernet Driver) successfully loaded." in log
    assert tv.run(kovex, "mac") == ["52:54:00:AB:CD:EF"]
    rows = tv.run(kovex, "e1000")
    assert rows[0] == "Card: E1000 Generic"
    assert rows[3:5] == ["TX Curr: 0/8", "RX Curr: 0/32"]
    # The registers the command shows are the card's own: link up (STATUS bit 1) and SLU set in CTRL.
    status = int(re.fullmatch(r"Status: 0x([0-9A-F]{8})", rows[1]).group(1), 16)
    ctrl = int(re.fullmatch(r"CTRL: 0x([0-9A-F]{8})", rows[2]).group(1), 16)
    assert status & 0x2 and ctrl & 0x40
    # Both rings lie on 16-byte boundaries, as the card requires.
    for row in rows[5:7]:
        assert int(re.fullmatch(r"[RT]X MEM: 0x([0-9A-F]{8})", row).group(1), 16) % 16 == 0


@pytest.mark.parametrize("network_args", [["-nic", "none"], ["-nic", "none", "-device", "e1000-82545em"]],
                         ids=["no card", "82545EM"])
def test_without_a_usable_card_every_network_command_says_so(machine_factory, network_args):
    kovex = machine_factory(network_args=network_args)
    kovex.wait_for_boot()
    assert "[E1000 Driver] Load Start." not in kovex.serial
    for command in ("e1000", "mac", "ifconfig", "ifconfig set 10.0.2.15 10.0.2.2 255.255.255.0", "ping 10.0.2.2",
                    "arp", "dhclient", "udpcat 5000"):
        assert tv.run(kovex, command) == [NO_CARD], command


def test_linux_ping_of_the_address_set_by_hand_gets_every_reply(private_network, machine_factory):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    # Linux's ping counts only replies with its own identifier and sequence, and checks their data against
    # the pattern it sent.
    result = private_network.run("ping", "-c", "20", "-i", "0.05", "-W", "2", "-p", "4b6f766578", GUEST_IP,
                                 check=False)
    assert "20 packets transmitted, 20 received, 0% packet loss" in result.stdout, result.stdout
    assert "wrong data" not in result.stdout and "DUP" not in result.stdout, result.stdout


def test_replies_carry_the_request_back_and_are_well_formed(private_network, machine_factory, tmp_path):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    capture = private_network.capture(tmp_path)
    private_network.run("ping", "-c", "3", "-i", "0.2", "-s", "0", GUEST_IP, check=False)   # 42-byte frames
    private_network.run("ping", "-c", "3", "-i", "0.2", "-s", "1400", GUEST_IP, check=False)
    frames = capture.stop()
    sent = frames_from(frames, private_network.mac)
    assert_well_formed(sent)
    requests = [decode(f) for f in frames if decode(f).src != private_network.mac]
    requests = [f for f in requests if f.icmp is not None and f.icmp["type"] == 8]
    replies = [f for f in sent if f.icmp is not None and f.icmp["type"] == 0]
    assert len(requests) == 6 and len(replies) == 6
    for request, reply in zip(requests, replies):
        assert (reply.icmp["id"], reply.icmp["seq"], reply.icmp["data"]) == \
            (request.icmp["id"], request.icmp["seq"], request.icmp["data"])
        assert reply.ip["src"] == GUEST_IP and reply.ip["dst"] == PEER_IP and reply.ip["ttl"] == 128
        assert reply.dst == request.src and reply.src == private_network.mac
    # The identification counts up by one per datagram sent.
    ids = [f.ip["id"] for f in sent if f.ip is not None]
    assert ids == list(range(ids[0], ids[0] + len(ids)))


def test_the_gratuitous_arp_of_ifconfig_reaches_the_peer(private_network, machine_factory, tmp_path):
    # The peer learns from gratuitous ARP (arp_accept), and the gateway is nobody, so only the announcement
    # can teach the peer the guest's address.
    private_network.run("sysctl", "-q", "-w", f"net.ipv4.conf.{private_network.bridge}.arp_accept=1")
    kovex = boot(machine_factory, private_network)
    capture = private_network.capture(tmp_path)
    configure(kovex, gateway="10.0.2.1")
    assert private_network.wait_for_neighbour(GUEST_IP) == private_network.mac
    frames = capture.stop()
    sent = frames_from(frames, private_network.mac)
    assert_well_formed(sent)
    announcements = [f for f in sent if f.arp and f.arp["sender_ip"] == GUEST_IP == f.arp["target_ip"]]
    assert announcements
    for f in announcements:
        assert f.dst == "ff:ff:ff:ff:ff:ff"
        assert f.arp == dict(htype=1, ptype=0x0800, hlen=6, plen=4, op=1, sender_mac=private_network.mac,
                             sender_ip=GUEST_IP, target_mac="00:00:00:00:00:00", target_ip=GUEST_IP)


def test_arp_lists_the_peer_and_answers_for_its_own_address(private_network, machine_factory):
    kovex = boot(machine_factory, private_network)
    assert tv.run(kovex, "arp") == ["No entries in ARP table."]
    configure(kovex)
    private_network.run("ping", "-c", "1", "-W", "2", GUEST_IP, check=False)
    rows = wait_for_arp_entry(kovex, peer_mac(private_network), PEER_IP)
    assert rows[0] == "MAC                IPv4"
    # The peer resolved the guest through ARP: its table holds the card's MAC.
    assert private_network.neighbours()[GUEST_IP] == private_network.mac


def test_ping_command_prints_ten_replies(private_network, machine_factory, tmp_path):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    wait_for_arp_entry(kovex, peer_mac(private_network), PEER_IP)
    capture = private_network.capture(tmp_path)
    rows = tv.run(kovex, f"ping {PEER_IP}", timeout=60)
    frames = capture.stop()
    assert len(rows) == 10 and all(re.fullmatch(r"Ping Reply: \d+ms\.", r) for r in rows), rows
    sent = frames_from(frames, private_network.mac)
    assert_well_formed(sent)
    requests = [f for f in sent if f.icmp is not None and f.icmp["type"] == 8]
    assert [f.icmp["seq"] >> 8 for f in requests] == list(range(10))   # the count, low byte first
    for f in requests:
        assert f.dst == peer_mac(private_network) and f.ip["dst"] == PEER_IP and f.ip["ttl"] == 128
        assert f.icmp["data"] == b"abcdefghijklmnopqrstuvwabcdefghi"
        assert f.icmp["id"] >> 8 != 0 and f.icmp["id"] & 0xFF == 0   # the slot number, low byte first


def test_a_ping_outside_the_netmask_goes_to_the_gateway_and_ctrl_c_ends_it(private_network, machine_factory,
                                                                           tmp_path):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    wait_for_arp_entry(kovex, peer_mac(private_network), PEER_IP)
    capture = private_network.capture(tmp_path)
    tv.clear(kovex)
    kovex.type_text("ping 192.0.2.7\n")
    # The peer does not route, so no reply comes: the run holds the terminal until Ctrl+C.
    time.sleep(2)
    rows = tv.used(tv.lines(kovex))
    assert rows[-1] == f"{tv.PROMPT} ping 192.0.2.7"
    kovex.press("ctrl", "c")
    tv.wait_for(kovex, lambda rows: tv.used(rows)[-1] == tv.PROMPT, what="the prompt after Ctrl+C")
    frames = capture.stop()
    requests = [f for f in frames_from(frames, private_network.mac) if f.icmp is not None]
    assert len(requests) == 1
    assert requests[0].dst == peer_mac(private_network) and requests[0].ip["dst"] == "192.0.2.7"
    # The terminal takes commands again.
    assert tv.run(kovex, "mac") == [private_network.mac.upper()]


def test_a_next_hop_that_is_not_cached_fails_to_resolve(private_network, machine_factory, tmp_path):
    kovex = boot(machine_factory, private_network)
    configure(kovex, gateway="10.0.2.99")   # nobody answers for the gateway
    capture = private_network.capture(tmp_path)
    tv.clear(kovex)
    kovex.type_text("ping 10.0.2.77\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows) if len(tv.used(rows)) >= 12 else None,
                       what="ten ping errors")
    assert rows[1:11] == ["Ping Error: Failed to resolve host."] * 10
    assert tv.PROMPT in rows[11:]
    frames = capture.stop()
    asked = [f for f in frames_from(frames, private_network.mac) if f.arp and f.arp["target_ip"] == "10.0.2.77"]
    assert asked and all(f.dst == "ff:ff:ff:ff:ff:ff" and f.arp["op"] == 1 for f in asked)


def test_invalid_addresses_are_refused(private_network, machine_factory):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    for command in ("ping 10.0.2", "ping 10.0.2.300", "arp 1.2.3", "ifconfig set 10.0.2.16 10.0.2.x 255.255.255.0"):
        assert tv.run(kovex, command) == ["Invalid IPv4 address."], command
    assert "   IPv4:    10.0.2.15" in tv.run(kovex, "ifconfig")
    assert tv.run(kovex, "ifconfig set 1.2.3.4") == ["Invalid number of params to call 'set'."]


def test_netlog_shows_every_frame_sent_while_open(private_network, machine_factory, tmp_path):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    tv.clear(kovex)
    kovex.type_text("netlog\n")   # the window opens in front, over the terminal's last row
    time.sleep(1)
    capture = private_network.capture(tmp_path)
    private_network.run("ping", "-c", "3", "-i", "0.2", GUEST_IP, check=False)
    sent = frames_from(capture.stop(), private_network.mac)
    assert 3 <= len(sent) <= 7   # the window shows seven rows

    # The NETLOG window's client area, found by its title bar where it opened.
    def entries(cells):
        window = find_window(cells, "NETLOG")
        return [r for r in client_rows(cells, window) if r] if window is not None else []
    deadline = time.monotonic() + scaled(20)
    while True:
        rows = entries(kovex.screen_cells(font.GLYPHS))
        if len(rows) >= len(sent):
            break
        assert time.monotonic() < deadline, rows
        time.sleep(0.3)
    assert len(rows) == len(sent), rows
    assert all(re.fullmatch(r"\[\d\d:\d\d:\d\d\]     L2: eth2\.send", r) for r in rows), rows
