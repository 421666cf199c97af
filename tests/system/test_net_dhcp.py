"""DHClient against dnsmasq in the private network: the DISCOVER and REQUEST on the wire, the lease dnsmasq
records, what DHClient says and the configuration IFCONFIG then shows, Linux pinging the leased address, a
lease taken by an interface that already has an address, and port 68 kept by the client when UDPCAT asks for
it."""
import ipaddress
import struct
import time

import terminal_view as tv
from timeouts import scaled
from netns import private_network  # noqa: F401  (fixture)
from netwire import decode, frames_from
from test_net import PEER_IP, assert_well_formed, boot

RANGE = ("10.0.2.50", "10.0.2.60")
COOKIE = bytes([0x63, 0x82, 0x53, 0x63])


def start_dnsmasq(network, tmp_path, *options):
    leases = tmp_path / "dnsmasq.leases"
    leases.write_text("")
    log = open(tmp_path / "dnsmasq.log", "wb")
    network.popen("dnsmasq", "--no-daemon", "--port=0", "--conf-file=/dev/null", f"--interface={network.bridge}",
                  "--bind-interfaces", f"--dhcp-range={RANGE[0]},{RANGE[1]},255.255.255.0,1h",
                  f"--dhcp-leasefile={leases}", "--log-dhcp", "--log-facility=-", *options, stdout=log, stderr=log)
    return leases


def bootp(frame):
    """The fixed part and the options of a DHCP message in a decoded frame."""
    data = frame.udp["data"]
    op, htype, hlen, hops, xid, secs, flags = struct.unpack("!BBBBIHH", data[:12])
    return dict(op=op, htype=htype, hlen=hlen, hops=hops, xid=xid, secs=secs, flags=flags,
                ciaddr=str(ipaddress.IPv4Address(data[12:16])), yiaddr=str(ipaddress.IPv4Address(data[16:20])),
                siaddr=str(ipaddress.IPv4Address(data[20:24])), giaddr=str(ipaddress.IPv4Address(data[24:28])),
                chaddr=data[28:44], sname=data[44:108], file=data[108:236], cookie=data[236:240],
                options=data[240:], length=len(data))


def message_type(frame):
    options = bootp(frame)["options"]
    at = 0
    while at + 1 < len(options):
        code = options[at]
        if code in (0, 255):
            at += 1
            continue
        if code == 53:
            return options[at + 2]
        at += 2 + options[at + 1]
    return None


def leased_line(rows):
    """The address, gateway and netmask of DHClient's one line."""
    assert len(rows) == 1 and rows[0].startswith("Leased ") and rows[0].endswith("."), rows
    address, gateway, netmask = rows[0][len("Leased "):-1].split(", ")
    return address, gateway.split()[1], netmask.split()[1]


def test_dhclient_leases_an_address_from_dnsmasq(private_network, machine_factory, tmp_path):
    leases = start_dnsmasq(private_network, tmp_path)
    kovex = boot(machine_factory, private_network)
    mac = private_network.mac
    capture = private_network.capture(tmp_path)
    said = leased_line(tv.run(kovex, "dhclient", timeout=60))
    kovex.wait_for_serial("[DHCP] Process ACK.", timeout=60)
    deadline = time.monotonic() + scaled(20)
    while mac not in leases.read_text():
        assert time.monotonic() < deadline, "dnsmasq recorded no lease: " + (tmp_path / "dnsmasq.log").read_text()
        time.sleep(0.2)
    lease = next(line.split() for line in leases.read_text().splitlines() if mac in line)
    leased = lease[2]
    assert ipaddress.IPv4Address(RANGE[0]) <= ipaddress.IPv4Address(leased) <= ipaddress.IPv4Address(RANGE[1])

    assert tv.run(kovex, "ifconfig") == [f"   MAC:     {mac.upper()}", f"   IPv4:    {leased}",
                                         f"   Gateway: {PEER_IP}", "   Netmask: 255.255.255.0", "   NetUP:   true"]
    assert said == (leased, PEER_IP, "255.255.255.0")
    result = private_network.run("ping", "-c", "3", "-i", "0.2", "-W", "2", leased, check=False)
    assert "3 packets transmitted, 3 received" in result.stdout, result.stdout

    frames = capture.stop()
    sent = frames_from(frames, mac)
    assert_well_formed(sent)
    dhcp = [f for f in sent if f.udp is not None and f.udp["dport"] == 67]
    discover = next(f for f in dhcp if message_type(f) == 1)
    request = next(f for f in dhcp if message_type(f) == 3)
    offer = next(f for f in (decode(x) for x in frames)
                 if f.udp is not None and f.udp["sport"] == 67 and message_type(f) == 2)
    for f in (discover, request):
        assert f.dst == "ff:ff:ff:ff:ff:ff"
        assert (f.ip["src"], f.ip["dst"], f.ip["ttl"]) == ("0.0.0.0", "255.255.255.255", 128)
        assert (f.udp["sport"], f.udp["dport"]) == (68, 67)
        m = bootp(f)
        assert (m["op"], m["htype"], m["hlen"], m["hops"], m["secs"], m["flags"]) == (1, 1, 6, 0, 0, 0)
        assert m["chaddr"] == bytes.fromhex(mac.replace(":", "")) + bytes(10)
        assert m["sname"] == bytes(64) and m["file"] == bytes(128) and m["cookie"] == COOKIE
        assert m["yiaddr"] == m["giaddr"] == "0.0.0.0"
    d, r, o = bootp(discover), bootp(request), bootp(offer)
    assert d["length"] == 244 and d["options"] == bytes([53, 1, 1, 255])
    assert (d["ciaddr"], d["siaddr"]) == ("0.0.0.0", "0.0.0.0")
    assert d["xid"] != 0 and r["xid"] == d["xid"] == o["xid"]
    assert o["yiaddr"] == leased
    assert (r["ciaddr"], r["siaddr"]) == (leased, o["siaddr"])
    server = ipaddress.IPv4Address(PEER_IP).packed
    assert r["options"] == bytes([53, 1, 3, 50, 4]) + ipaddress.IPv4Address(leased).packed + \
        bytes([54, 4]) + server + bytes([55, 4, 1, 3, 15, 6, 255])
    assert r["length"] == 262


def test_udpcat_cannot_take_the_dhcp_port(private_network, machine_factory, tmp_path):
    leases = start_dnsmasq(private_network, tmp_path)
    kovex = boot(machine_factory, private_network)
    leased_line(tv.run(kovex, "dhclient", timeout=60))
    kovex.wait_for_serial("[DHCP] Process ACK.", timeout=60)
    rows = tv.run(kovex, "udpcat 68")
    assert rows == ["The requested port is already in use."]
    # The window closed again, and DHCP still has its port: a second exchange completes.
    tv.wait_for(kovex, lambda rows: not any("UDPCAT" in r for r in rows), what="the UDPCAT window to close")
    first = kovex.serial.count("[DHCP] Process ACK.")
    leased_line(tv.run(kovex, "dhclient", timeout=60))
    deadline = time.monotonic() + scaled(60)
    while kovex.serial.count("[DHCP] Process ACK.") == first:
        assert time.monotonic() < deadline, kovex.serial_tail() + (tmp_path / "dnsmasq.log").read_text()
        time.sleep(0.2)
    assert private_network.mac in leases.read_text()


def test_dhclient_takes_replies_the_server_broadcasts(private_network, machine_factory, tmp_path):
    # Servers may broadcast their answers (QEMU's own always does); dnsmasq does so when told to.
    leases = start_dnsmasq(private_network, tmp_path, "--dhcp-broadcast")
    kovex = boot(machine_factory, private_network)
    capture = private_network.capture(tmp_path)
    leased_line(tv.run(kovex, "dhclient", timeout=60))
    kovex.wait_for_serial("[DHCP] Process ACK.", timeout=60)
    frames = capture.stop()
    replies = [f for f in (decode(x) for x in frames) if f.udp is not None and f.udp["sport"] == 67]
    assert replies and all(f.dst == "ff:ff:ff:ff:ff:ff" for f in replies)
    deadline = time.monotonic() + scaled(20)
    while private_network.mac not in leases.read_text():
        assert time.monotonic() < deadline, "dnsmasq recorded no lease"
        time.sleep(0.2)
    leased = next(line.split() for line in leases.read_text().splitlines() if private_network.mac in line)[2]
    assert f"   IPv4:    {leased}" in tv.run(kovex, "ifconfig")


def test_dhclient_leases_an_address_for_an_interface_set_by_hand(private_network, machine_factory, tmp_path):
    # dnsmasq answers a client without the broadcast flag unicast, to the address it offers: the client must
    # take that answer although the interface has another address, and ask from 0.0.0.0 meanwhile.
    leases = start_dnsmasq(private_network, tmp_path)
    kovex = boot(machine_factory, private_network)
    assert tv.run(kovex, f"ifconfig set 10.0.2.15 {PEER_IP} 255.255.255.0") == []
    assert tv.run(kovex, "ifconfig net up") == []
    private_network.wait_for_ping("10.0.2.15")
    capture = private_network.capture(tmp_path)
    leased, gateway, netmask = leased_line(tv.run(kovex, "dhclient", timeout=60))
    frames = capture.stop()
    deadline = time.monotonic() + scaled(20)
    while private_network.mac not in leases.read_text():
        assert time.monotonic() < deadline, "dnsmasq recorded no lease: " + (tmp_path / "dnsmasq.log").read_text()
        time.sleep(0.2)
    recorded = next(line.split() for line in leases.read_text().splitlines() if private_network.mac in line)[2]
    assert (leased, gateway, netmask) == (recorded, PEER_IP, "255.255.255.0")
    assert ipaddress.IPv4Address(RANGE[0]) <= ipaddress.IPv4Address(leased) <= ipaddress.IPv4Address(RANGE[1])
    sent = frames_from(frames, private_network.mac)
    dhcp = [f for f in sent if f.udp is not None and f.udp["dport"] == 67]
    assert {message_type(f) for f in dhcp} >= {1, 3}
    assert all(f.ip["src"] == "0.0.0.0" for f in dhcp), [f.ip["src"] for f in dhcp]
    offers = [f for f in (decode(x) for x in frames) if f.udp is not None and f.udp["sport"] == 67]
    assert any(f.ip["dst"] == leased and f.dst == private_network.mac for f in offers), \
        [(f.ip["dst"], f.dst) for f in offers]
    result = private_network.run("ping", "-c", "3", "-i", "0.2", "-W", "2", leased, check=False)
    assert "3 packets transmitted, 3 received" in result.stdout, result.stdout


def test_the_first_ping_after_dhclient_waits_for_the_gateways_arp_answer(private_network, machine_factory):
    # QEMU's own DHCP server and gateway (user-mode network, restricted, inside the test's namespace): the ARP
    # request for the next hop goes out with the first echo request's turn, and PING waits for its answer.
    kovex = machine_factory(command_prefix=private_network.prefix(),
                            network_args=["-nic", "user,model=e1000,restrict=on"])
    kovex.wait_for_boot()
    leased, _gateway, netmask = leased_line(tv.run(kovex, "dhclient", timeout=60))
    assert (leased, netmask) == ("10.0.2.15", "255.255.255.0")   # QEMU's first address and mask
    rows = tv.run(kovex, "ping 10.0.2.2", timeout=60)
    assert len(rows) == 10 and all(r.startswith("Ping Reply: ") for r in rows), rows
