# tests/system/test_serial_terminal.py
# The terminal on the second serial line (COM2), as a person on a serial terminal uses it: the prompt arrives,
# typed bytes run commands exactly as keys do, the window on the screen shows the same session, Backspace and
# Ctrl+C work, and COM1 carries only the system log.
import re

import terminal_view as tv

PROMPT = "Kovex#/> "


def booted_with_com2(machine_factory):
    kovex = machine_factory(com2=True)
    kovex.wait_for_boot()
    kovex.wait_for_com2(PROMPT)
    return kovex


def test_a_command_typed_on_com2_runs_and_answers_there_and_on_screen(machine_factory):
    kovex = booted_with_com2(machine_factory)
    start = len(kovex.com2)
    kovex.com2_send("echo over   the wire\r\n")
    answer = kovex.wait_for_com2(re.compile(r"over the wire \r\nKovex#/> "), start=start)
    # The typed line comes back as the terminal echoes it, then the answer, then the next prompt.
    assert kovex.com2[start:answer.end()] == "echo over   the wire \r\nover the wire \r\nKovex#/> "
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows) if "over the wire" in rows else None,
                       what="the answer on screen")
    assert rows[-3:] == ["Kovex#/> echo over   the wire", "over the wire", "Kovex#/>"]
    # The system log is COM1's alone: none of the session reaches it.
    assert "over the wire" not in kovex.serial


def test_backspace_from_a_serial_terminal_edits_the_line(machine_factory):
    kovex = booted_with_com2(machine_factory)
    start = len(kovex.com2)
    kovex.com2_send("echo abcx\x7f\x7fZ\r")   # DEL, as terminals send Backspace
    kovex.wait_for_com2("abZ \r\n", start=start)
    assert "\x08 \x08\x08 \x08" in kovex.com2[start:]   # each erased character taken back on the line too
    assert tv.wait_for(kovex, lambda rows: "abZ" in rows, what="the edited line") is True


def test_ctrl_c_on_com2_lets_go_of_a_held_terminal(machine_factory):
    kovex = booted_with_com2(machine_factory)
    # LOLWUT holds the terminal until Ctrl+C; ETX from the line is that Ctrl+C.
    start = len(kovex.com2)
    kovex.com2_send("lolwut\r")
    kovex.wait_for_com2("0x00006854\r\n", start=start)
    held = len(kovex.com2)
    kovex.com2_send("\x03")
    kovex.wait_for_com2("Stopped. [CTRL+C]\r\n" + PROMPT, start=held)
    after = len(kovex.com2)
    kovex.com2_send("echo free\r")
    kovex.wait_for_com2("free \r\n", start=after)


def test_a_peer_that_reads_only_every_100_ms_gets_every_byte(machine_factory):
    # Between two reads QEMU can queue only a few hundred single-byte writes on the socket; then it holds the
    # UART's transmitter busy until the peer reads again. Three HELP listings (about 2 KB each) must all
    # arrive whole and alike.
    kovex = machine_factory(com2=True, com2_read_interval=0.1)
    kovex.wait_for_boot()
    kovex.wait_for_com2(PROMPT)
    listings = []
    for _ in range(3):
        start = len(kovex.com2)
        kovex.com2_send("help\r")
        end = kovex.wait_for_com2(re.compile(r"Force a divide by zero exception\.\r\n" + re.escape(PROMPT)),
                                  start=start, timeout=120).end()
        listings.append(kovex.com2[start:end])
    first = listings[0].split("\r\n")
    assert first[0] == "help " and first[1] == "Registered Commands: ", first[:3]
    entries = first[2:-1]
    assert len(entries) > 20, first
    assert all(re.fullmatch(r"  \S+ +- \S.*", line) for line in entries), entries
    assert entries[0].split()[0] == "VERSION" and entries[-1].split()[0] == "DIV0"
    assert listings[1] == listings[0] and listings[2] == listings[0]
