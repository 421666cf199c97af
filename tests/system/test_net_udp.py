"""UDPCAT against a Linux peer: datagrams from a socket in the private network show in the window and are
answered with "KOVEX!" from the listening port; what the answers look like on the wire."""
import socket
import time

import font
import terminal_view as tv
from timeouts import scaled
from netns import private_network  # noqa: F401  (fixture)
from netwire import frames_from
from test_net import GUEST_IP, PEER_IP, assert_well_formed, boot, configure
from window_view import client_rows, find_window

def window_rows(kovex):
    """The UDPCAT window's client rows, found by its title bar where it opened; none while it does not show."""
    cells = kovex.screen_cells(font.GLYPHS)
    window = find_window(cells, "UDPCAT")
    return client_rows(cells, window) if window is not None else []


def exchange(payloads, port):
    """From the peer's address: each payload to the guest's port, each answer read; (answers, own port)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((PEER_IP, 0))
    sock.settimeout(5)
    answers = []
    for payload in payloads:
        sock.sendto(payload, (GUEST_IP, port))
        try:
            answers.append(sock.recvfrom(2048))
        except socket.timeout:
            answers.append(None)
    own = sock.getsockname()[1]
    sock.close()
    return answers, own


def test_udpcat_shows_each_datagram_and_answers_from_its_port(private_network, machine_factory, tmp_path):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    private_network.run("ping", "-c", "1", "-W", "2", GUEST_IP, check=False)   # the peer learns the MAC
    tv.clear(kovex)
    kovex.type_text("udpcat 5000\n")
    tv.wait_for(kovex, lambda rows: any("UDPCAT" in r for r in rows), what="the UDPCAT window")
    capture = private_network.capture(tmp_path)
    answers, own_port = private_network.in_namespace(exchange, [b"hello kovex", b"", b"odd!!"], 5000)
    frames = capture.stop()
    assert answers == [(b"KOVEX!", (GUEST_IP, 5000))] * 3
    # The empty datagram wrote only its line end.
    deadline = time.monotonic() + scaled(10)
    while window_rows(kovex)[:3] != ["hello kovex", "", "odd!!"]:
        assert time.monotonic() < deadline, window_rows(kovex)
        time.sleep(0.2)
    sent = frames_from(frames, private_network.mac)
    assert_well_formed(sent)
    udp = [f for f in sent if f.udp is not None]
    assert len(udp) == 3
    for f in udp:
        assert (f.udp["sport"], f.udp["dport"], f.udp["data"]) == (5000, own_port, b"KOVEX!")
        assert f.ip["src"] == GUEST_IP and f.ip["dst"] == PEER_IP and f.ip["ttl"] == 128


def test_a_datagram_for_a_port_nobody_bound_is_dropped(private_network, machine_factory):
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    private_network.run("ping", "-c", "1", "-W", "2", GUEST_IP, check=False)
    answers, _ = private_network.in_namespace(exchange, [b"anyone?"], 5001)
    assert answers == [None]
    # The stack still answers afterwards.
    result = private_network.run("ping", "-c", "3", "-i", "0.2", "-W", "2", GUEST_IP, check=False)
    assert "3 received" in result.stdout


def rows_after(payloads, width):
    """The rows a window `width` cells wide is left with, oldest first, after each payload's line: its bytes
    and a blank, wrapped every `width` characters, then a new line."""
    rows = []
    for payload in payloads:
        text = payload.decode() + " "
        while len(text) >= width:
            rows.append(text[:width].rstrip())
            text = text[width:]
        rows.append(text.rstrip())
    return rows


def burst(payloads, port):
    """From the peer's address: every payload sent at once, then the answers collected; how many came."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((PEER_IP, 0))
    sock.settimeout(5)
    for payload in payloads:
        sock.sendto(payload, (GUEST_IP, port))
    answers = 0
    try:
        while answers < len(payloads):
            data, _ = sock.recvfrom(2048)
            answers += data == b"KOVEX!"
    except socket.timeout:
        pass
    sock.close()
    return answers


def test_a_burst_of_datagrams_leaves_the_window_showing_its_last_lines_in_order(private_network, machine_factory):
    """Datagrams sent back to back reach the card together and are answered one by one; the window ends
    showing the burst's last lines in order, wrapped at its width, as a line per datagram written in turn
    leaves it."""
    kovex = boot(machine_factory, private_network)
    configure(kovex)
    private_network.run("ping", "-c", "1", "-W", "2", GUEST_IP, check=False)
    tv.clear(kovex)
    kovex.type_text("udpcat 5000\n")
    tv.wait_for(kovex, lambda rows: any("UDPCAT" in r for r in rows), what="the UDPCAT window")
    lengths = [5, 61, 62, 63, 64, 126, 1, 20]
    payloads = [(f"{n:03d}:" + "abcdefghij" * 13)[:lengths[n % len(lengths)]].encode() for n in range(120)]
    assert private_network.in_namespace(burst, payloads, 5000) == len(payloads)
    cells = kovex.screen_cells(font.GLYPHS)
    window = find_window(cells, "UDPCAT")
    assert window is not None
    height = window["h"]   # the rows the text scrolls through; the cursor's row at the foot is blank
    expected = rows_after(payloads, window["w"])[-(height - 1):] + [""]
    deadline = time.monotonic() + scaled(10)
    while window_rows(kovex)[:height] != expected:
        assert time.monotonic() < deadline, (window_rows(kovex), expected)
        time.sleep(0.2)
