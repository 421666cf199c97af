# tests/system/test_terminal_commands.py
# The terminal's built-in commands as typed by a person, read off the screen. Expected values come from
# outside: QEMU's -rtc base and the host clock, the build tools' own --version, the source tree counted and
# hashed here, COM1 and QEMU's reset event.
import datetime
import hashlib
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from kernel_build import BUILD_DIR
from kernel_elf import elf_symbols
import terminal_view as tv
from guest_clock import ICOUNT, GuestClock, sleep_reading

SOURCE_DIR = Path(__file__).resolve().parents[2]
SOURCE_DIRS = ("boot", "console", "drivers", "kernel", "lib", "memory", "net", "platform", "programs", "storage",
               "terminal", "vm")
SOURCE_SUFFIXES = (".cpp", ".h", ".S", ".ld")


def cmake_cache(name):
    text = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:[A-Z]+=(.*)$", text, re.M).group(1)


def tool_identity(program):
    """Name and version from the first line of `program --version`: the version is the last word, the name
    the rest without its parenthesised part."""
    first = subprocess.run([program, "--version"], capture_output=True, text=True, check=True).stdout
    first = first.splitlines()[0].strip()
    rest, version = first.rsplit(None, 1)
    name = " ".join(re.sub(r"\([^)]*\)", "", rest).split())
    return name or Path(program).name, version


def kernel_sources():
    files = [p for d in SOURCE_DIRS if (SOURCE_DIR / d).is_dir() for p in (SOURCE_DIR / d).rglob("*")
             if p.is_file() and p.suffix in SOURCE_SUFFIXES]
    return sorted(files, key=lambda p: p.relative_to(SOURCE_DIR).as_posix())


def test_version_shows_the_build_as_the_tools_and_the_tree_say(kovex):
    compiler = cmake_cache("CMAKE_CXX_COMPILER")
    assembler = subprocess.run([compiler, "-m32", "-print-prog-name=as"], capture_output=True, text=True,
                               check=True).stdout.strip()
    tools = [tool_identity(assembler), tool_identity(compiler), tool_identity(cmake_cache("CMAKE_MAKE_PROGRAM"))]
    sources = kernel_sources()
    contents = [p.read_bytes() for p in sources]
    lines = sum(c.count(b"\n") for c in contents)
    checksum = hashlib.md5(b"".join(contents)).hexdigest()
    drivers = sum(1 for p, c in zip(sources, contents)
                  if p.suffix == ".cpp" and p.name != "driver_management.cpp"
                  and re.search(rb"register_driver(_ex)?\(", c))
    assert drivers > 0

    shown = tv.run(kovex, "version")
    assert tv.run(kovex, "VERSION extra words") == shown
    assert shown[0] == "  Kovex Version: 1.0.1-1442ia"
    built = re.fullmatch(r"  Compiled on: (\d\d/\d\d/\d\d \d\d:\d\d:\d\d)", shown[1])
    assert built, shown[1]
    # The stamp is the moment build_info.h was last written.
    stamp = datetime.datetime.strptime(built.group(1), "%d/%m/%y %H:%M:%S")
    written = datetime.datetime.fromtimestamp(os.stat(BUILD_DIR / "generated" / "build_info.h").st_mtime)
    assert abs((written - stamp).total_seconds()) < 2, (stamp, written)
    assert shown[2] == "  Compiled With:"
    assert shown[3:6] == [f"    {name} - Version: {version}" for name, version in tools]
    assert shown[6] == f"  {lines} lines, across {len(sources)} files."
    assert shown[7] == f"  Baked Drivers: {drivers}"
    assert shown[8] == f"  Checksum: {checksum}"
    assert len(shown) == 9


def test_help_lists_the_visible_commands_aligned_and_hidden_ones_still_run(kovex):
    tv.clear(kovex)
    kovex.type_text("help\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) > 2 and rows,
                       what="the help listing")
    rows = tv.used(rows)[:-1]
    # With more commands than the window has rows the top scrolls away; what is visible is checked.
    whole = "Registered Commands:" in rows
    if whole:
        rows = rows[rows.index("Registered Commands:") + 1:]
    else:
        rows = rows[1:]   # the first visible row may be cut anywhere
    entries = [re.fullmatch(r"  (\S+)( +)- (.*)", line) for line in rows]
    assert all(entries), rows
    names = [m.group(1) for m in entries]
    builtins = ["VERSION", "CLEAR", "HELP", "ECHO", "TIME", "REBOOT"]
    visible_builtins = [n for n in names if n in builtins]
    assert visible_builtins == builtins[len(builtins) - len(visible_builtins):]
    if len(visible_builtins) == len(builtins):
        assert names[:6] == builtins   # registered first, in this order
    assert {"TRACER", "DIV0"} <= set(names)
    assert not {"SERIAL", "LOLWUT", "TEST"} & set(names)
    # "- " one column past the longest name (which may have scrolled away when the list is cut).
    widths = {len(m.group(1)) + len(m.group(2)) for m in entries}
    assert len(widths) == 1, rows
    width, longest = widths.pop(), max(len(n) for n in names)
    assert width == longest + 1 if whole else width >= longest + 1, rows
    described = {m.group(1): m.group(3) for m in entries}
    assert described["DIV0"] == "Force a divide by zero exception."
    assert described["TRACER"] == "System.Tracer Interface."
    if "VERSION" in described:
        assert described["VERSION"] == "Display the running version of Kovex."
    # Hidden, but typed they run.
    assert tv.run(kovex, "serial") == ["Send Success!"]


def test_echo_without_words_writes_a_bare_newline(kovex):
    assert tv.run(kovex, "echo") == [""]


def weekday_name(day):
    return day.strftime("%A")


def clock_text(moment):
    return (f"{moment.day:02d}/{moment.month:02d}/{moment.year} "
            f"{moment.hour:02d}:{moment.minute:02d}:{moment.second:02d}")


# QEMU starts its clock at the base and lets it run with the host's; a printed time must lie between the base
# plus the time before typing and the base plus the time until the answer was read.
@pytest.mark.parametrize("base", [
    "2026-03-05T09:04:07",   # a Thursday
    "2005-06-07T08:09:10",   # a year below 10 within its century
])
def test_time_shows_the_clock_it_was_started_with(machine_factory, base):
    started = time.monotonic()
    kovex = machine_factory(rtc_base=base)
    kovex.wait_for_boot()
    tv.clear(kovex)
    before = time.monotonic()
    shown = tv.run(kovex, "time")
    after = time.monotonic()
    start = datetime.datetime.fromisoformat(base)
    candidates = {}
    for second in range(int(before - started) - 2, int(after - started) + 2):
        moment = start + datetime.timedelta(seconds=second)
        candidates[clock_text(moment)] = f"Weekday: {weekday_name(moment)}"
    assert len(shown) == 2 and shown[0] in candidates, (shown, sorted(candidates))
    assert shown[1] == candidates[shown[0]]


def bcd(value):
    return (value // 10) << 4 | value % 10


def test_time_on_the_last_second_of_2099(kovex):
    # QEMU's -rtc base cannot reach 2099 (its offset wraps to 1963), so the clock is set the way firmware sets
    # it (MC146818 datasheet): register B's SET bit stops the updates, the date and time registers are written
    # in BCD, and the clock stays at that second until SET is cleared.
    # The taskbar clock reads the clock on every compositor pass, and each read selects a register on port
    # 0x70: the guest is paused while the monitor selects and writes one, or it would move the selection.
    def cmos(register, value):
        kovex.hmp(f"o /b 0x70 {register:#x}")
        kovex.hmp(f"o /b 0x71 {value:#x}")

    moment = datetime.datetime(2099, 12, 31, 23, 59, 59)
    tv.clear(kovex)
    kovex.type_text("time")
    tv.wait_for(kovex, lambda rows: rows[0] == "Kovex#/> time", what="the typed command")
    kovex.pause()
    kovex.hmp("o /b 0x70 0x0b")
    register_b = int(kovex.hmp("i /b 0x71").split("=")[1], 16)
    cmos(0x0B, register_b | 0x80)
    weekday = moment.isoweekday() % 7 + 1   # the clock counts Sunday as 1
    for register, value in [(0x00, moment.second), (0x02, moment.minute), (0x04, moment.hour),
                            (0x06, weekday), (0x07, moment.day), (0x08, moment.month),
                            (0x09, moment.year % 100), (0x32, moment.year // 100)]:
        cmos(register, bcd(value))
    kovex.resume()
    kovex.type_text("\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) == 4 and rows)
    kovex.pause()
    cmos(0x0B, register_b)
    kovex.resume()
    assert tv.used(rows)[1:3] == ["31/12/2099 23:59:59", f"Weekday: {weekday_name(moment)}"]   # a Thursday


def test_serial_says_helloworld_on_com1(kovex):
    mark = len(kovex.serial)
    assert tv.run(kovex, "SERIAL") == ["Send Success!"]
    kovex.wait_for_serial("HELLOWORLD\n\r", start=mark)


def test_reboot_resets_the_machine_and_it_boots_again(kovex):
    tv.clear(kovex)
    kovex.type_text("reboot\n")
    kovex.wait_for_event("RESET")
    first = kovex.serial.index("[KERNEL] MAIN: ENTERING REDRAW LOOP.")
    again = kovex.wait_for_serial("Booting Kovex...", start=first, timeout=60)
    kovex.wait_for_serial("[KERNEL] MAIN: ENTERING REDRAW LOOP.", start=again.end(), timeout=60)
    tv.wait_for(kovex, lambda rows: rows[0] == tv.PROMPT, what="the prompt after the reboot")


def test_lolwut_holds_the_terminal_until_ctrl_c(kovex):
    tv.clear(kovex)
    kovex.type_text("lolwut\n")
    held = ["Kovex#/> lolwut", "0x00006854"]
    tv.wait_for(kovex, lambda rows: tv.used(rows) == held, what="the checksum line")
    kovex.type_text("echo ignored\n")   # returns once the guest has read every key
    kovex.wait_for_redraw(passes=3)      # and the compositor has shown what they did
    assert tv.used(tv.lines(kovex)) == held   # no prompt, and typing goes nowhere
    kovex.press("ctrl", "c")
    rows = tv.wait_for(kovex, lambda rows: len(tv.used(rows)) > 2 and rows, what="the release")
    assert tv.used(rows) == held + ["Stopped. [CTRL+C]", tv.PROMPT]
    assert tv.run(kovex, "echo free") == ["free"]


def enter_between(kovex, clock):
    """Presses Enter and answers the guest times just before it was sent and just after the guest had read
    it (the keyboard's output buffer empty again): the terminal saw Enter between the two."""
    before = clock.seconds()
    kovex.press("ret")
    return before, clock.seconds()


def test_test_measures_the_time_between_two_calls(machine_factory):
    # Measured against the guest's own clock on a machine whose virtual time follows its instructions, so the
    # answer holds however busy the host is (see guest_clock).
    kovex = machine_factory(extra_args=ICOUNT)
    kovex.wait_for_boot()
    clock = GuestClock(kovex)
    tv.clear(kovex)
    kovex.type_text("test")
    previous = enter_between(kovex, clock)
    tv.wait_for(kovex, lambda rows: tv.used(rows) == ["Kovex#/> test", tv.PROMPT], what="a silent first TEST")
    # Every later call reports the milliseconds since the one before: within what the guest clock says lay
    # between the two Enters, give or take a tick at either end.
    for pause in (1.0, 2.0):
        sleep_reading(clock, pause)
        tv.clear(kovex)
        clock.seconds()
        kovex.type_text("test")
        now = enter_between(kovex, clock)
        rows = tv.wait_for(kovex, lambda rows: len(tv.used(rows)) == 3 and rows, what="a timed TEST")
        measured = re.fullmatch(r"(\d+)ms", tv.used(rows)[1])
        assert measured, tv.used(rows)
        shortest, longest = (now[0] - previous[1]) * 1000, (now[1] - previous[0]) * 1000
        previous = now
        assert shortest - 2 <= int(measured.group(1)) <= longest + 2, (measured.group(0), shortest, longest)
        assert longest < 1.5 * shortest   # the bracket is narrow enough to tell a wrong rate


def test_clear_leaves_only_the_prompt(kovex):
    kovex.type_text("echo one\necho two\n")
    tv.wait_for(kovex, lambda rows: "two" in rows, what="two echoes")
    tv.clear(kovex)   # waits for the prompt alone in the top-left corner
    assert tv.lines(kovex)[0] == tv.PROMPT


USAGE = [
    "System Trace Utility", "", "Usage:",
    "       tracer list <Count> - Print the last <count> traces.",
    "       tracer disable      - Disable Tracer.",
    "       tracer enable       - Enable Tracer.",
    "",
]


def listing(rows):
    """(age, label) of every "[-age] label" row."""
    return [(int(m.group(1)), m.group(2)) for m in (re.fullmatch(r"\[-(\d+)\] ?(.*)", r) for r in rows) if m]


def test_tracer_lists_disables_and_enables(kovex):
    assert tv.run(kovex, "tracer") == USAGE
    shown = listing(tv.run(kovex, "tracer list"))
    assert [age for age, _ in shown] == list(range(6))
    assert shown[0][1] == "terminal.process_command"   # the line being run is the newest label
    assert all(label for _, label in shown)             # the ring is full long after boot
    assert [age for age, _ in listing(tv.run(kovex, "tracer list 3"))] == [0, 1, 2, 3]

    # A count of 100 is held to 39: the window scrolls, and the last rows are ages ... 39 and the prompt.
    tv.clear(kovex)
    kovex.type_text("tracer list 100\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and "[-39]" in "".join(rows) and rows,
                       what="the long listing")
    ages = [age for age, _ in listing(tv.used(rows)[:-1])]
    assert ages == list(range(39 - len(ages) + 1, 40)) and len(ages) >= 20, ages

    # Every recorded push replaces the ring's entries with fresh heap copies, so the ring's pointers, read
    # from memory, show whether the main loop's labels are being recorded.
    # The ring is the first field of the tracer's state record, tracer::state (platform/tracer.cpp).
    ring_address, state_size, _ = elf_symbols()["_ZN6tracer5stateE"]
    ring_size = 40 * 4
    assert state_size > ring_size

    def ring():
        return kovex.read_virtual(ring_address, ring_size)

    assert tv.run(kovex, "tracer disable") == ["Tracer disabled."]
    frozen = ring()
    frozen_listing = tv.run(kovex, "tracer list 10")
    kovex.wait_for_redraw(passes=3)   # main-loop passes that would each record labels if it were enabled
    assert ring() == frozen
    assert tv.run(kovex, "tracer list 10") == frozen_listing
    assert tv.run(kovex, "tracer enable") == ["Tracer enabled."]
    # Not the ring's pointers again: each push frees the oldest copy and the heap hands its block to the next
    # copy of the same label, so a ring that records the same passes over and over can read back the same.
    # The labels tell instead. The enable line's own label came while recording was off, so right behind
    # the list line's label stands what the main loop's passes recorded after the enable, not the label of
    # the disable line (as it would if the passes still recorded nothing).
    shown = listing(tv.run(kovex, "tracer list 10"))
    assert shown[0][1] == "terminal.process_command", shown
    assert shown[1][1] != "terminal.process_command" and shown[1][1], shown
    assert tv.run(kovex, "tracer nonsense") == []
