# tests/system/test_desktop.py
# The desktop as a person meets it after boot: the background colour with the version banner, the taskbar
# with the TERMINAL button, the open window's title and a clock that follows QEMU's real-time clock across a
# minute and an hour, the order in which windows cover each other, and the BACKGROUND and COLORS commands with
# every colour read back from the screen's pixels.
import datetime
import time

from font import GLYPHS
import terminal_view as tv

WHITE, BLACK = 0xFFFF, 0x0000
DESKTOP = 0x34DB
BUTTON_FG, BUTTON_BG = 0x01C3, 0x07EE
FRAME_BG = 0x07EE
TASKBAR_ROW = 47
SEPARATOR = "\x06"   # glyph 6, a vertical bar


def text(cells, row, start, length):
    return "".join(c[0] if c[0] is not None else "?" for c in cells[row][start:start + length])


def letters(cells, row, start, length):
    """The (fg, bg) colours of the cells that hold something other than a blank."""
    return {c[1:] for c in cells[row][start:start + length] if c[0] not in (" ", None)}


def cmos_clock(kovex):
    """QEMU's clock registers, read through the monitor with the guest paused (BCD, 24-hour mode)."""
    def register(number):
        kovex.hmp(f"o /b 0x70 {number:#x}")
        value = int(kovex.hmp("i /b 0x71").split("=")[1], 16)
        return (value >> 4) * 10 + (value & 0x0F)
    # QEMU's clock runs on while the guest is paused, so the three registers can straddle a change of minute
    # (09:59 and then 00 seconds): read them until two readings in a row agree.
    previous = None
    for _ in range(5):
        current = datetime.time(register(0x04), register(0x02), register(0x00))
        if current == previous:
            break
        previous = current
    return current


def shown_clock(cells):
    return datetime.datetime.strptime(text(cells, TASKBAR_ROW, 118, 8), "%H:%M:%S").time()


def test_the_desktop_shows_the_banner_and_the_taskbar_under_the_terminal(kovex):
    cells = tv.wait_for(kovex, lambda rows: rows[0] == tv.PROMPT and kovex.screen_cells(GLYPHS), what="the prompt")
    assert text(cells, 43, 106, 19) == "KOVEX v1.0.1-1442ia"
    assert text(cells, 44, 109, 14) == "INTERNAL ALPHA"
    assert letters(cells, 43, 106, 19) == letters(cells, 44, 109, 14) == {(WHITE, DESKTOP)}
    # Nothing else is on the desktop: every cell outside the terminal's frame and the banner is a blank of the
    # background colour (the pointer sits on cell 0, 0; its outline reaches into cell 1, 0).
    for row in range(TASKBAR_ROW):
        for column in range(128):
            in_frame = 9 <= row <= 41 and 18 <= column <= 112
            in_banner = (row, column) in {(43, c) for c in range(106, 125)} | {(44, c) for c in range(109, 123)}
            if in_frame or in_banner or (row, column) in ((0, 0), (0, 1)):
                continue
            assert cells[row][column] == (" ", None, DESKTOP), (column, row, cells[row][column])

    # The taskbar: the button, a bar, the one listed window's title, a bar; the clock from column 118.
    assert text(cells, TASKBAR_ROW, 0, 27) == " TERMINAL " + SEPARATOR + "KOVEX TERMINAL " + SEPARATOR
    assert letters(cells, TASKBAR_ROW, 0, 10) == {(BUTTON_FG, BUTTON_BG)}
    assert {c[2] for c in cells[TASKBAR_ROW][0:10]} == {BUTTON_BG}
    assert letters(cells, TASKBAR_ROW, 10, 17) == {(BLACK, WHITE)}
    assert text(cells, TASKBAR_ROW, 27, 91).strip() == ""
    assert {c[2] for c in cells[TASKBAR_ROW][10:128]} == {WHITE}
    assert letters(cells, TASKBAR_ROW, 118, 8) == {(BLACK, WHITE)}

    # Back to front: root console, desktop, taskbar, terminal. The desktop hides the boot log, the terminal's
    # frame lies over the desktop, and the taskbar row is the taskbar's although the desktop reaches it too.
    assert not any("Kovex Booted Correctly!" in text(cells, r, 0, 128) for r in range(48))
    assert cells[20][18][2] == FRAME_BG
    assert text(cells, 10, 20, 9) == "Kovex#/> "


def test_the_taskbar_clock_follows_the_real_time_clock_across_an_hour(machine_factory):
    kovex = machine_factory(rtc_base="2026-03-05T09:59:40")
    kovex.wait_for_boot()
    seen = set()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        kovex.pause()
        try:
            clock = cmos_clock(kovex)
            cells = kovex.screen_cells(GLYPHS)
        finally:
            kovex.resume()
        shown = shown_clock(cells)
        # QEMU's clock runs on while the guest is paused; the screen is a pass or two behind the clock.
        moment = datetime.datetime.combine(datetime.date(2026, 3, 5), clock)
        behind = [(moment - datetime.timedelta(seconds=s)).time() for s in range(3)]
        assert shown in behind, (shown, clock)
        seen.add(shown)
        if shown >= datetime.time(10, 0, 1):
            break
        time.sleep(0.3)
    # Both sides of the minute and the hour were on the screen.
    assert min(seen) < datetime.time(10, 0, 0) <= max(seen), sorted(seen)
    assert len(seen) >= 3, sorted(seen)   # and it ticked through the seconds in between


def test_background_hides_and_shows_the_desktop(kovex):
    cases = [
        ("background", ["Invalid number of parameters."], DESKTOP),
        ("background hide", ["Background disabled."], BLACK),
        ("background HIDE", ["Invalid option."], BLACK),
        ("background show", ["Background enabled."], DESKTOP),
    ]
    for command, output, behind in cases:
        assert tv.run(kovex, command) == output, command
        kovex.wait_for_redraw()
        cells = kovex.screen_cells(GLYPHS)
        # Hidden, the desktop leaves the root console's black behind the log; shown, its colour and banner.
        assert cells[5][60][2] == behind, command
        assert (text(cells, 44, 109, 14) == "INTERNAL ALPHA") == (behind == DESKTOP), command


def test_colors_sets_each_component_and_the_screen_shows_it_at_once(kovex):
    cases = [
        ("colors background x001F xF800", "Component:background set to FG:0x0000001F BG: 0x0000F800"),
        ("colors taskbar XFFFF X0000", "Component:taskbar set to FG:0x0000FFFF BG: 0x00000000"),
        ("colors button 1 2 3", "Component:button set to FG:0x00000001 BG: 0x00000002"),
        ("colors window 0 65535", "Component:window set to FG:0x00000000 BG: 0x0000FFFF"),
    ]
    for command, line in cases:
        assert tv.run(kovex, command) == [line], command
    kovex.wait_for_redraw()
    cells = kovex.screen_cells(GLYPHS)
    assert letters(cells, 43, 106, 19) == {(0x001F, 0xF800)}
    assert cells[5][60] == (" ", None, 0xF800)
    assert letters(cells, TASKBAR_ROW, 0, 10) == {(0x0001, 0x0002)}
    assert letters(cells, TASKBAR_ROW, 10, 17) == {(0xFFFF, 0x0000)}
    assert letters(cells, TASKBAR_ROW, 118, 8) == {(0xFFFF, 0x0000)}
    assert letters(cells, 9, 57, 15) == {(0x0000, 0xFFFF)}   # the terminal's title, black on white
    assert cells[20][18][2] == 0xFFFF

    assert tv.run(kovex, "colors menu 1 2") == ["Component: menu not found."]
    assert tv.run(kovex, "colors background 1") == [
        'Usage (Append "x" to a value to treat as Hex):', "  colors background <foreground> <background>",
        "  colors taskbar <foreground> <background>", "  colors window <foreground> <background>",
        "  colors button  <foreground> <background>"]
    kovex.wait_for_redraw()
    assert kovex.screen_cells(GLYPHS)[5][60] == (" ", None, 0xF800)   # neither changed anything


def test_help_lists_the_shell_commands_in_start_up_order(kovex):
    tv.clear(kovex)
    kovex.type_text("help\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) > 2 and rows,
                       what="the help listing")
    entries = [line.split(" - ", 1) for line in tv.used(rows)[2:-1]]
    names = [name.strip() for name, _ in entries]
    described = {name.strip(): text for name, text in entries}
    assert described["BACKGROUND"] == "Hide/Show background - usage: BACKGROUND <hide/show>"
    assert described["COLORS"] == "Set the desktop colors"
    # The program manager starts the shell after every driver and before kmain's own last command.
    assert names.index("COLORS") == names.index("BACKGROUND") + 1
    assert names.index("DISK") < names.index("BACKGROUND") < names.index("DIV0")
