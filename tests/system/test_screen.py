# tests/system/test_screen.py
# The screen as a person sees it: the boot log on the root console (behind the desktop, shown once the
# background is hidden), the pointer, the fault screen, and the reboot key combination. Screens are decoded
# into cells with the Terminus font's glyphs (font.py); what
# each cell should hold comes from COM1, QEMU's view of the processor, or the colours the system promises.
import re

from font import GLYPHS
from kernel_elf import elf_symbols
from screen_decode import SCREEN_CELL_HEIGHT, SCREEN_CELL_WIDTH, rgb888_to_rgb565
import terminal_view as tv
from test_exceptions import page_fault_error_code, register_dump

WHITE, BLACK, RED, GREEN = 0xFFFF, 0x0000, 0xF800, 0x17E0
TEXT_ROWS = 47            # rows 0 to 46 take text; the shown row 47 stays as the last scroll left it
CONSOLE_START = "[TEST] TESTY MCTESTFACE \r\n"   # the first line written once the console exists


FRAME_BACKGROUND = 0x07EE   # window frames: whatever lies behind them is not the root console's to show


def row_text(cells, row, skip_pointer=False):
    chars = []
    for column, (char, _, _) in enumerate(cells[row]):
        if skip_pointer and row == 0 and column == 0:
            char = " "
        chars.append(char if char is not None else "\0")
    return "".join(chars).rstrip(" ")


def root_columns(cells, row):
    """How many cells of the row, from the left, show the root console: up to the first window frame."""
    for column, (_, fg, bg) in enumerate(cells[row]):
        if FRAME_BACKGROUND in (fg, bg):
            return column
    return len(cells[row])


def test_the_boot_log_fills_the_root_console_white_on_black_from_the_console_step_on(kovex):
    # The desktop covers the root console; with the background hidden the log behind it shows.
    assert tv.run(kovex, "background hide") == ["Background disabled."]
    kovex.wait_for_redraw()
    serial = kovex.serial
    assert "Booting Kovex...\r\n" in serial
    cells = kovex.screen_cells(GLYPHS)
    assert len(cells) == 48 and len(cells[0]) == 128

    # Every line from the console step on, as COM1 received it (wraps included); the cursor's empty line last.
    # Windows opened late in the boot cover part of the root console; the rest of each row must match.
    lines = serial[serial.index(CONSOLE_START):].split("\r\n")
    shown = lines[-TEXT_ROWS:]
    compared = 0
    for r, line in enumerate(shown):
        width = root_columns(cells, r)
        screen = "".join(c if c is not None else "\0" for c, _, _ in cells[r][:width])
        expected = line.ljust(128)[:width]
        if r == 0:   # cell (0, 0) lies under the pointer
            screen, expected = screen[1:], expected[1:]
        assert screen == expected, r
        compared += width
    assert compared > 128 * 5   # most of the root console is to be seen
    # Nothing written before the console step reaches the screen.
    assert not any("Booting Kovex..." in row_text(cells, r) for r in range(48))

    green_rows = [r for r in range(len(shown)) if row_text(cells, r).startswith("Kovex Booted Correctly!")]
    assert len(green_rows) == 1
    for r in range(len(shown)):
        for column, (char, fg, bg) in enumerate(cells[r][:root_columns(cells, r)]):
            if (r, column) == (0, 0) or char in (" ", None):
                continue
            assert (fg, bg) == ((GREEN, BLACK) if r in green_rows else (WHITE, BLACK)), (r, column, char)


DESKTOP_BACKGROUND = 0x34DB


def test_the_pointer_is_glyph_zero_in_white_outlined_in_black_at_the_top_left_corner(kovex):
    kovex.wait_for_serial("MAIN: ENTERING REDRAW LOOP. \r\n")
    image = kovex.screendump().convert("RGB")
    # Cells (0, 0) and (1, 0) are blanks of the desktop: only the pointer's own pixels are lit, and the pixels
    # next to them (their eight neighbours) are its black outline.
    arrow = {(x, y) for y in range(SCREEN_CELL_HEIGHT) for x in range(SCREEN_CELL_WIDTH) if GLYPHS[0][y] >> (7 - x) & 1}
    outline = {(x + dx, y + dy) for x, y in arrow for dx in (-1, 0, 1) for dy in (-1, 0, 1)} - arrow
    for y in range(SCREEN_CELL_HEIGHT):
        for x in range(2 * SCREEN_CELL_WIDTH):
            expected = WHITE if (x, y) in arrow else BLACK if (x, y) in outline else DESKTOP_BACKGROUND
            assert rgb888_to_rgb565(*image.getpixel((x, y))) == expected, (x, y)
    assert arrow and any(x >= SCREEN_CELL_WIDTH for x, _ in outline)


def assert_red_screen_with_the_white_box(cells):
    """The white box: three rows of 52 columns from column 13 of row 2, everything else red."""
    for r, row in enumerate(cells):
        for column, (char, fg, bg) in enumerate(row):
            in_box = 2 <= r <= 4 and 13 <= column < 13 + 52
            background = WHITE if in_box else RED
            if char == " ":
                assert bg == background, (r, column)
            else:
                assert (fg, bg) == ((BLACK, WHITE) if in_box else (WHITE, RED)), (r, column, char)
    assert row_text(cells, 3) == " " * 13 + "             KOVEX DID A WHOOPSIE!  :("


def test_a_full_call_stack_stops_at_the_bottom_of_the_screen(machine_factory):
    # From the main loop every age of the tracer holds a label: more lines than the screen has rows.
    kovex = machine_factory(gdb=True)
    kovex.wait_for_boot()
    gdb = kovex.gdb_between_passes()
    gdb.set_register("eip", 0x00400000)
    gdb.cont()
    kovex.wait_for_serial(re.compile(r"\[-22\] .*\r\n"), timeout=30)
    gdb.interrupt()
    gdb.detach()
    kovex._gdb = None
    kovex.wait_until_halted()   # the compositor has drawn the whole fault screen

    cells = kovex.screen_cells(GLYPHS)
    assert_red_screen_with_the_white_box(cells)   # nothing scrolled away
    screen = [row_text(cells, r) for r in range(TEXT_ROWS)]
    first = next(r for r, line in enumerate(screen) if line.startswith("    Call Stack: [-0] "))
    ages = [int(re.search(r"\[-(\d+)\] ", line).group(1)) for line in screen[first:] if line]
    assert ages == list(range(len(ages)))
    assert first + len(ages) == TEXT_ROWS - 1   # the stack ends on the last row that does not scroll
    assert screen[TEXT_ROWS - 1] == ""


def test_a_page_fault_leaves_the_red_fault_screen_and_a_halted_processor(machine_factory):
    kovex = machine_factory(gdb=True)
    kovex.wait_for_boot()
    gdb = kovex.gdb_between_passes()
    # The tracer holding labels at ages 0 to 4 and 7 only: a call stack short enough for the whole fault
    # screen to fit on the 47 text rows (a full tracer's 34 lines scroll its top away).
    ring = elf_symbols()["_ZN6tracer5stateE"][0]   # the ring is the first field of tracer::state
    kept = {0, 1, 2, 3, 4, 7}
    for age in range(40):
        if age not in kept:
            gdb.write_memory(ring + 4 * age, bytes(4))
    unmapped = 0x00400000
    gdb.set_register("eip", unmapped)
    gdb.cont()
    kovex.wait_for_serial(re.compile(r"    Call Stack: .*\r\n"), timeout=30)
    gdb.interrupt()
    gdb.detach()
    kovex._gdb = None
    regs = kovex.wait_until_halted()   # the compositor has drawn the whole fault screen

    cells = kovex.screen_cells(GLYPHS)
    assert_red_screen_with_the_white_box(cells)
    screen = [row_text(cells, r) for r in range(48)]
    assert "    Fault ID:   PF" in screen
    assert "    Fault Info: Page Fault." in screen
    assert cells[0][0] == (" ", None, RED)   # no pointer

    # The register rows on the screen, with what the processor left: EIP, CS and the page-fault error code.
    start = screen.index("    Processor Info:")
    dump = register_dump("\r\n".join([screen[start] + " "] + screen[start + 1:start + 6]) + "\r\n    Call Stack: ")
    assert dump["EIP"] == unmapped
    assert dump["CS"] == 0x08
    assert dump["ERROR"] == page_fault_error_code(regs, present=False, write=False, user=False, fetch=True)
    assert dump == register_dump(kovex.serial)   # and COM1 got the same text
    stack = screen[start + 7:start + 7 + len(kept)]
    assert stack[0].startswith("    Call Stack: [-0] kmain.")
    assert [re.search(r"\[-(\d+)\] kmain\.\w+$", line).group(1) for line in stack] == ["0", "1", "2", "3", "4", "7"]
    assert screen[start + 7 + len(kept):] == [""] * (48 - start - 7 - len(kept))


def test_ctrl_alt_r_reboots_the_machine(kovex):
    booted = kovex.wait_for_boot().end()
    kovex.press("ctrl", "alt", "r")
    kovex.wait_for_event("RESET", timeout=20)
    # The machine starts again from the boot loader: a second boot log follows the first.
    kovex.wait_for_serial("Booting Kovex...\r\n", timeout=60, start=booted)
