# tests/system/test_terminal.py
# The terminal window as a person meets it after boot: its frame and title, the prompt, typing, Backspace, the
# line limit, matching command words in any case, unknown lines, and DIV0 ending on the fault screen.
import re

from font import GLYPHS
from kernel_elf import elf_symbols
import terminal_view as tv

FRAME_FG, FRAME_BG = 0x01C3, 0x07EE


def test_the_terminal_opens_framed_in_front_with_its_prompt(kovex):
    cells = tv.wait_for(kovex, lambda rows: rows[0] == tv.PROMPT and kovex.screen_cells(GLYPHS), what="the prompt")
    # The frame: two columns either side (18-19 and 111-112), the title bar on row 9, the bottom on row 41.
    for row in range(9, 42):
        for column in (18, 19, 111, 112):
            assert cells[row][column][2] == FRAME_BG, (column, row, cells[row][column])
    for column in range(18, 113):
        assert cells[9][column][2] == FRAME_BG and cells[41][column][2] == FRAME_BG, column
    # The title centred over columns 19-111: it starts at (19 + 111) // 2 - 14 // 2 - 1 = 57, "*" behind it
    # because the window is in front, and the close button "x" at column 111.
    title = "".join(c[0] for c in cells[9][57:72])
    assert title == "KOVEX TERMINAL*"
    assert all(c[1:] == (FRAME_FG, FRAME_BG) for c in cells[9][57:72] if c[0] != " ")
    assert cells[9][111] == ("x", FRAME_FG, FRAME_BG)
    assert "".join(c[0] for c in cells[9][19:57]).strip() == ""
    # The client area starts right inside: the prompt at column 20 of row 10.
    assert "".join(c[0] for c in cells[10][20:29]) == "Kovex#/> "


def test_command_words_match_in_any_case_and_unknown_lines_say_so(kovex):
    for spelling in ("echo", "ECHO", "Echo"):
        assert tv.run(kovex, f"{spelling} same command") == ["same command"]
    assert tv.run(kovex, "") == ["Unknown Command."]
    assert tv.run(kovex, "   ") == ["Unknown Command."]
    assert tv.run(kovex, "nosuchcommand 1 2") == ["Unknown Command."]
    # Runs of spaces separate words, and no empty words appear.
    assert tv.run(kovex, "  echo   a    b  ") == ["a b"]


def test_backspace_edits_the_line_and_stops_at_the_prompt(kovex):
    tv.clear(kovex)
    kovex.press("backspace")
    kovex.press("backspace")
    kovex.type_text("echo hellp\bo wrx\bld")
    tv.wait_for(kovex, lambda rows: rows[0] == "Kovex#/> echo hello wrld", what="the edited line")
    kovex.type_text("\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) == 3 and rows)
    assert tv.used(rows) == ["Kovex#/> echo hello wrld", "hello wrld", tv.PROMPT]


def test_the_line_stops_at_1023_characters(kovex):
    tv.clear(kovex)
    # "echo " and 1023 - 5 letters fill the line; the 20 digits after them are not taken.
    text = "echo " + "".join(chr(ord("a") + i % 26) for i in range(1023 - 5))
    kovex.type_text(text + "01234567890123456789")
    echoed = tv.PROMPT + " " + text
    expected_rows = [echoed[i:i + tv.WIDTH] for i in range(0, len(echoed), tv.WIDTH)]
    tv.wait_for(kovex, lambda rows: rows[:len(expected_rows)] == expected_rows, timeout=30,
                what="the full line echoed")
    kovex.type_text("\n")
    # ECHO writes its one word and a blank; the output starts on the row after the echoed line.
    word = text[5:]
    word_rows = [word[i:i + tv.WIDTH] for i in range(0, len(word), tv.WIDTH)]
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) > 12 and rows,
                       what="the echo of the full line")
    assert tv.used(rows)[len(expected_rows):-1] == word_rows
    assert not re.search(r"\d", "".join(rows))


def test_backspace_across_the_wrapped_row_takes_the_characters_off_the_screen(kovex):
    tv.clear(kovex)
    # After the 9-column prompt, "echo " and 78 letters take 92 cells: the line wraps 2 onto the next row.
    text = "".join(chr(ord("a") + i % 26) for i in range(78))
    kovex.type_text("echo " + text)
    echoed = tv.PROMPT + " echo " + text
    tv.wait_for(kovex, lambda rows: rows[:2] == [echoed[:tv.WIDTH], echoed[tv.WIDTH:]], what="the wrapped line")
    kovex.type_text("\b" * 5 + "\n")
    kept = text[:-5]
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) == 3 and rows,
                       what="the echo")
    # The screen shows what the line holds: the 73 letters on the first row, and ECHO prints the same.
    assert tv.used(rows) == [tv.PROMPT + " echo " + kept, kept, tv.PROMPT]


def test_div0_ends_on_the_divide_error_fault_screen(kovex):
    tv.clear(kovex)
    kovex.type_text("div0\n")
    kovex.wait_for_serial(re.compile(r"    Call Stack: .*\r\n"), timeout=30)
    text = kovex.serial
    assert "    Fault ID:   DBZ\r\n    Fault Info: Divide By Zero Exception.\r\n" in text
    dump = {name: int(value, 16) for name, value in
            re.findall(r"(\w+): 0x([0-9A-F]{8})", text[text.index("    Processor Info: "):])}
    assert dump["ERROR"] == 0
    # EIP is the faulting instruction itself: a DIV (opcode F7 with 6 in the ModRM reg field) inside the
    # command's method.
    eip = dump["EIP"]
    (start, size, _), = [v for name, v in elf_symbols().items() if "div0Command" in name]
    assert start <= eip < start + size, hex(eip)
    opcode, modrm = kovex.read_virtual(eip, 2)
    assert opcode == 0xF7 and (modrm >> 3) & 7 == 6, (hex(opcode), hex(modrm))


def test_the_command_prompt_shows_the_working_directory_and_a_new_window_shows_root(kovex):
    tv.clear(kovex)
    kovex.type_text("cd /disk\n")
    tv.wait_for(kovex, lambda rows: tv.used(rows) == ["Kovex#/> cd /disk", "Kovex#/disk>"], what="the /disk prompt")
    kovex.type_text("echo here\n")
    tv.wait_for(kovex, lambda rows: tv.used(rows)[-3:] == ["Kovex#/disk> echo here", "here", "Kovex#/disk>"],
                what="the prompt after a command in /disk")
    # Ctrl+Alt+C with the terminal open changes nothing.
    kovex.press("ctrl", "alt", "c")
    kovex.type_text("cd /\n")
    tv.wait_for(kovex, lambda rows: tv.used(rows)[-2:] == ["Kovex#/disk> cd /", tv.PROMPT], what="the root prompt")
