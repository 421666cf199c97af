# tests/system/test_programs.py
# The utility programs as a person meets them: VBEINFO, MD5SUM and BASE64 answers checked against the host's
# own hashlib and base64, REGISTERS against the registers QEMU's gdb stub saw at the interrupt, MEMVIEW
# against guest memory read through the monitor, and EDIT typing, moving, saving to a disk volume under /disk
# and loading again, with the saved file read back on the host by kovexfs.
import base64
import hashlib
import struct
import subprocess

from font import GLYPHS
from kovex_volume import Reader
from kernel_build import BUILD_DIR
from kernel_elf import elf_load_segments
from qemu_machine import BOOT_DONE_LINE
from pointer_view import cell_point, find_pointers, move_to
import terminal_view as tv
from terminal_view import run_at
from window_view import find_window

MiB = 1024 * 1024
KOVEXFS = BUILD_DIR / "kovexfs"
LAST_ROW = 47                    # the taskbar's row
BLACK_ON_WHITE = (0x0000, 0xFFFF)
RED_ON_WHITE = (0xF800, 0xFFFF)


def kovexfs(*args, check=True):
    result = subprocess.run([str(KOVEXFS), *map(str, args)], capture_output=True)
    if check:
        assert result.returncode == 0, result.stderr.decode()
    return result


def formatted_image(tmp_path, size=16 * MiB, name="disk.img"):
    image = tmp_path / name
    with open(image, "wb") as f:
        f.truncate(size)
    kovexfs("format", image)
    return image


def booted(machine_factory, *disks, **options):
    machine = machine_factory(disks=[str(d) for d in disks], **options)
    machine.wait_for_boot(timeout=120)
    tv.wait_for(machine, lambda rows: tv.PROMPT in rows, what="the prompt")
    return machine


def window_cells(kovex, width, cells=None):
    """The client rows of the front window, found by its title bar wherever it opened, each a list of cells;
    none while no framed window shows in front."""
    cells = cells if cells is not None else kovex.screen_cells(GLYPHS)
    window = find_window(cells, "", front=True)
    if window is None:
        return []
    return [cells[r][window["x"]:window["x"] + width] for r in range(window["y"], window["y"] + window["h"] + 1)]


def text_of(row):
    return "".join(c[0] if c[0] is not None else "?" for c in row).rstrip()


def window_text(kovex, width, cells=None):
    return [text_of(row) for row in window_cells(kovex, width, cells)]


def wait_for_window(kovex, width, condition, what, timeout=20):
    """Polls the program window's visible rows until condition(rows) is true; answers those rows."""
    result = {}

    def check(_terminal_rows):
        rows = window_text(kovex, width)
        result["rows"] = rows
        try:
            return condition(rows)
        except IndexError:   # not in front yet
            return False

    tv.wait_for(kovex, check, timeout, what=what)
    return result["rows"]


# --- terminal programs ---------------------------------------------------------------------------------

def test_vbeinfo_md5sum_and_base64_answer_as_the_host_computes(kovex):
    assert tv.run(kovex, "vbeinfo") == ["Pixel Width: 1024", "Pixel Height: 768", "Bits Per Pixel: 16",
                                        "Cell Width: 127", "Cell Height: 47"]
    # RFC 1321's test words that can be typed as one word, and one with punctuation.
    for word in ["a", "abc", "message", "abcdefghijklmnopqrstuvwxyz", "K0v3x!"]:
        digest = hashlib.md5(word.encode()).hexdigest().upper()
        assert tv.run(kovex, f"md5sum {word}") == [digest], word
    for words in [["a", "b"], ["Hello,", "world!"], ["x"], ["The", "quick", "brown", "fox"]]:
        encoded = base64.b64encode(" ".join(words).encode()).decode()
        rows = tv.run(kovex, "base64 encode " + " ".join(words))
        assert rows == [encoded], words   # glyph 10 is blank: the line-feed cell cannot be seen
    for text in [b"abc", b"Kovex", b"hello world"]:
        encoded = base64.b64encode(text).decode()
        assert tv.run(kovex, f"base64 decode {encoded}") == [text.decode()], encoded
    usage = ["Usage: base64 <encode/decode> <text>"]
    cases = [
        ("base64", usage), ("base64 encode", usage), ("base64 decode", usage), ("base64 mangle it", usage),
        ("base64 decode YW", ["Nothing decoded: Base64 text needs at least four characters."]),
        ("base64 decode Y===", ["Nothing decoded: the padding is not valid Base64."]),
        ("md5sum", ["Usage: md5sum <word>"]),
        ("edit", ["Usage: edit <file name>"]),
        ("memview", ["Memview Utility", "",
                     "A tool to display the bytes stored at a memory location for debugging.",
                     "UP/DOWN on the keyboard can be used to decrement/increment the view location by 16-bytes.",
                     "", "Usage:", "      memview <dLocation> - Display 176 bytes @ <dLocation>", ""]),
    ]
    for command, expected in cases:
        assert tv.run(kovex, command) == expected, command


# --- REGISTERS -----------------------------------------------------------------------------------------

def test_registers_shows_the_interrupted_state_qemu_saw(machine_factory):
    kovex = booted(machine_factory, gdb=True)
    tv.clear(kovex)
    kovex.type_text("registers\n")
    wait_for_window(kovex, 63, lambda rows: rows[2].startswith("    EBP: 0x"), "the register view")

    # Stop at the timer's entry stub: the registers there are the interrupted code's, and the processor has
    # just pushed EIP, CS and EFLAGS. Then mask every interrupt line, so this tick stays the last one taken.
    g = kovex.gdb()
    stub = kovex.symbol("isr_stubs") + 32 * 64
    g.hw_break(stub)
    g.cont()
    g.wait_stop()
    g.remove_hw_break(stub)
    r = g.registers()
    eip, cs, eflags = struct.unpack("<III", g.read_memory(r["esp"], 12))
    kovex.hmp("o /b 0x21 0xff")
    g.detach()
    kovex.wait_for_redraw(passes=3)

    h = lambda v: f"0x{v:08X}"
    expected = [
        "", "",
        f"    EBP: {h(r['ebp'])}    EAX: {h(r['eax'])}       EBX: {h(r['ebx'])}",
        f"    ECX: {h(r['ecx'])}    EDX: {h(r['edx'])}       ESI: {h(r['esi'])}",
        f"    EDI: {h(r['edi'])}     DS: {h(r['ds'])}        ES: {h(r['es'])}",
        f"     FS: {h(r['fs'])}     GS: {h(r['gs'])}     ERROR: {h(0)}",
        f"    EIP: {h(eip)}     CS: {h(cs)}    EFLAGS: {h(eflags)}",
    ]
    assert window_text(kovex, 63)[:7] == expected
    assert cs == 0x08 and eip >= 0xC0100000


# --- MEMVIEW -------------------------------------------------------------------------------------------

def open_memview(kovex, start):
    tv.clear(kovex)
    kovex.type_text(f"memview x{start:X}\n")
    tv.wait_for(kovex, lambda rows: f"Memview started at location: 0x{start:08X}" in rows, what="the start line")
    return wait_for_window(kovex, 63, lambda rows: rows[2].startswith(f"  0x{start:08X}:"), "the first row")


def test_memview_marks_the_bytes_that_change_in_red(kovex):
    counters = kovex.symbol("tick_counters")
    start = counters + 4 - 16   # ticks32 and then ticks64, milliseconds since the timer started, in row 2
    rows = open_memview(kovex, start)
    assert rows[:2] == ["", "        Mode: Memory"]
    kovex.wait_for_redraw(passes=3)
    line = window_cells(kovex, 63)[3]
    colour = lambda i: {(c[1], c[2]) for c in line[14 + 3 * i:16 + 3 * i]}
    # The lowest bytes of both counters change every millisecond; the top half of ticks64 stays 0 for days.
    assert colour(0) == {RED_ON_WHITE} and colour(4) == {RED_ON_WHITE}
    high = kovex.read_virtual(counters + 12, 4)
    assert high == bytes(4)
    for i in range(8, 12):
        assert colour(i) == {BLACK_ON_WHITE} and text_of(line[14 + 3 * i:16 + 3 * i]) == "00", i


def string_address(text):
    """Where the kernel image keeps a constant string: read-only data that nothing changes."""
    for segment in elf_load_segments():
        at = segment["data"].find(text + b"\0")
        if at >= 0:
            return segment["vaddr"] + at
    raise AssertionError(f"{text!r} is not in the kernel image")


def expected_rows(kovex, location, rows=6):
    return [f"  0x{location + 16 * r:08X}: " + " ".join(f"{b:02X}" for b in kovex.read_virtual(location + 16 * r, 16))
            for r in range(rows)]


def test_memview_pages_with_the_keys_and_shows_characters_and_the_stack(kovex):
    start = string_address(b"A tool to display the bytes stored at a memory location for debugging.")
    rows = open_memview(kovex, start)
    assert rows[2:8] == expected_rows(kovex, start)

    # Down and Up move a row, Ctrl+Down and Ctrl+Up a page of 176 bytes.
    steps = [(("down",), start + 16), (("ctrl", "down"), start + 16 + 176), (("up",), start + 176),
             (("ctrl", "up"), start)]
    for keys, location in steps:
        kovex.press(*keys)
        rows = wait_for_window(kovex, 63, lambda rows: rows[2].startswith(f"  0x{location:08X}:"), f"{keys}")
        assert rows[2:8] == expected_rows(kovex, location), keys

    # "c" shows the same bytes as characters, each followed by a space and the separator; "h" hex again.
    kovex.press("c")
    text = "A tool to display the bytes stored at a memory location for debugging."
    rows = wait_for_window(kovex, 63, lambda rows: rows[2].startswith(f"  0x{start:08X}: A     t"), "characters")
    for r in range(4):
        assert rows[2 + r] == f"  0x{start + 16 * r:08X}: " + "  ".join(text[16 * r:16 * r + 16]).rstrip(), r
    kovex.press("h")
    rows = wait_for_window(kovex, 63, lambda rows: rows[2] == expected_rows(kovex, start, 1)[0], "hex again")

    # "s" shows the stack at the stack pointer, 4 bytes a row; "s" again memory in hex at the stack pointer,
    # not at the old location.
    esp = kovex.registers()["ESP"]
    kovex.press("s")
    rows = wait_for_window(kovex, 63, lambda rows: rows[1] == "        Mode: Stack", "stack mode")
    stack = int(rows[2].split(":")[0], 16)
    assert abs(stack - esp) < 4096
    assert [len(r.split(":")[1].split()) for r in rows[2:8]] == [4] * 6
    assert [int(r.split(":")[0], 16) for r in rows[2:8]] == [stack + 4 * r for r in range(6)]
    kovex.press("s")
    rows = wait_for_window(kovex, 63, lambda rows: rows[1] == "        Mode: Memory", "memory mode")
    again = int(rows[2].split(":")[0], 16)
    assert abs(again - esp) < 4096 and again != start
    assert len(rows[2].split(":")[1].split()) == 16


def readable(kovex, address, size):
    try:
        kovex.read_virtual(address, size)
        return True
    except Exception:   # QEMU's memsave refuses an address its page walk does not find
        return False


def test_memview_shows_unmapped_bytes_as_unmapped_and_runs_on(kovex):
    # The framebuffer is mapped with whole 4 MiB pages from the start of the device window (0xFC000000, the
    # first device mapping of the boot); the page after its last one is not. QEMU's own page walk says where
    # that border is.
    base = 0xFC000000
    border = next(p for p in range(base + 0x400000, base + 0x2000000, 0x400000)
                  if readable(kovex, p - 8, 8) and not readable(kovex, p, 8))
    start = border - 8
    tv.clear(kovex)
    kovex.type_text(f"memview x{start:X}\n")
    tv.wait_for(kovex, lambda rows: f"Memview started at location: 0x{start:08X}" in rows, what="the start line")
    rows = wait_for_window(kovex, 63, lambda rows: rows[2].startswith(f"  0x{start:08X}:"), "the first row")
    mapped = kovex.read_virtual(start, 8)
    assert rows[2] == f"  0x{start:08X}: " + " ".join([f"{b:02X}" for b in mapped] + ["??"] * 8)
    assert rows[3] == f"  0x{border + 8:08X}: " + " ".join(["??"] * 16)
    # The machine runs on: the main loop keeps passing and the viewer follows the keys.
    passes = kovex.read_u32(kovex.symbol("main_loop_passes"))
    kovex.press("ctrl", "down")
    wait_for_window(kovex, 63, lambda rows: rows[2] == f"  0x{start + 176:08X}: " + " ".join(["??"] * 16),
                    "a page further")
    assert kovex.read_u32(kovex.symbol("main_loop_passes")) != passes


# --- EDIT ----------------------------------------------------------------------------------------------
# EDIT's window: its top row names the file or holds the last message; the text starts on the row below it.

def edit_status(kovex, cells=None):
    return window_text(kovex, 60, cells)[0]


def edit_rows(kovex, cells=None):
    return window_text(kovex, 60, cells)[1:]


def wait_for_edit(kovex, condition, what, timeout=20):
    return wait_for_window(kovex, 60, lambda rows: condition(rows[1:]), what, timeout)[1:]


def follows(rows, first, second):
    """Whether a row equal to `first` (or starting with it) is followed at once by the row `second`."""
    return any(a.startswith(first) and b == second for a, b in zip(rows, rows[1:]))


def terminal_text(kovex):
    """The terminal's used rows joined, so that a message that wraps at the window's width reads whole."""
    return "".join(tv.used(tv.lines(kovex)))


def test_edit_types_inserts_moves_and_backspaces_and_says_when_it_cannot_save(kovex):
    tv.clear(kovex)
    tv.start_edit(kovex, "notes")
    assert tv.used(tv.lines(kovex))[1:3] == ["File does not exist, will save as a new file.", "Edit Started."]
    assert edit_status(kovex) == "/notes"

    kovex.type_text("hello world")
    rows = wait_for_edit(kovex, lambda rows: rows[0].startswith("hello world"), "the typed text")
    cells = window_cells(kovex, 60)[1:]
    assert all((c[1], c[2]) == BLACK_ON_WHITE for c in cells[0][:11] if c[0] != " ")
    assert all(c[2] == 0xFFFF for c in cells[0][:11])
    assert cells[0][11][2] == 0x0000   # the cursor: the cell after the text, white on black
    assert cells[0][11][0] == " "      # and the text's end is no glyph

    # Left twice and a letter inserts it; Backspace puts a space where the cursor goes back to.
    kovex.press("left")
    kovex.press("left")
    kovex.type_text("X")
    wait_for_edit(kovex, lambda rows: rows[0].startswith("hello worXld"), "the insertion")
    kovex.press("backspace")
    wait_for_edit(kovex, lambda rows: rows[0].startswith("hello wor ld"), "the backspace")
    cells = window_cells(kovex, 60)[1:]
    assert cells[0][9][0] == " " and cells[0][9][2] == 0x0000   # the cursor's cell: a space, white on black

    # Down goes to the same column of the next row; a letter there is stored after spaces, so it shows there.
    kovex.press("down")
    kovex.type_text("Z")
    rows = wait_for_edit(kovex, lambda rows: "Z" in rows[1], "the second row")
    assert rows[1] == " " * 9 + "Z" and rows[0] == "hello wor ld"
    # Enter breaks the line; keys that are not text (Escape, Tab, F1, Home, Delete) insert nothing.
    kovex.press("ret")
    for key in ["esc", "tab", "f1", "home", "delete", "f10"]:
        kovex.press(key)
    kovex.type_text("q")
    rows = wait_for_edit(kovex, lambda rows: rows[2].startswith("q"), "Enter")
    assert rows[:3] == ["hello wor ld", " " * 9 + "Z", "q"]

    # No volume holds /notes: the save says so instead of "saved", on a line of its own and then a prompt.
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: any("Not saved: no disk volume holds /notes" in r for r in rows),
                what="the failed save")
    rows = tv.lines(kovex)   # the editor's window covers the terminal's last rows on the screen
    assert follows(rows, "Not saved: no disk volume holds /notes", "Kovex#/>")
    assert not any(r.endswith("saved") and "Not saved" not in r for r in rows)
    wait_for_window(kovex, 60, lambda rows: rows[0].startswith("Not saved: no disk volume holds /notes"),
                    "the message on the editor's top row")


def test_edit_saves_to_the_disk_and_loads_it_again_after_a_reboot(machine_factory, tmp_path):
    image = formatted_image(tmp_path)
    kovexfs("mkdir", image, "/", "docs")
    kovex = booted(machine_factory, image)
    kovex.type_text("cd /disk/0/docs\n")
    tv.wait_for(kovex, lambda rows: any(r == "Kovex#/disk/0/docs>" for r in rows), what="the volume's prompt")
    tv.start_edit(kovex, "notes")
    typed = "Kovex on disk, line 1\nline 2 ends here"
    kovex.type_text(typed)
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: follows(rows, "saved", "Kovex#/disk/0/docs>"), what="saved")
    wait_for_window(kovex, 60, lambda rows: rows[0] == "saved", "saved on the editor's top row")

    # Ctrl+Alt+R resets the machine; the file is loaded again after the new boot.
    log_end = len(kovex.serial)
    kovex.press("ctrl", "alt", "r")
    kovex.wait_for_event("RESET")
    kovex.wait_for_serial(BOOT_DONE_LINE, timeout=120, start=log_end)
    kovex.wait_for_redraw()
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt after the reboot")
    kovex.type_text("cd disk/0/docs\n")
    tv.wait_for(kovex, lambda rows: any(r == "Kovex#/disk/0/docs>" for r in rows), what="the volume's prompt")
    tv.start_edit(kovex, "notes")
    assert "File exsists, loading" in tv.lines(kovex)
    rows = wait_for_edit(kovex, lambda rows: rows[0].startswith("Kovex on disk, line 1"), "the loaded text")
    assert rows[:2] == ["Kovex on disk, line 1", "line 2 ends here"]   # Enter shows as a line break
    kovex.stop()

    stored = typed.replace("\n", "\r").encode()   # Enter is stored as the character 13
    assert kovexfs("get", image, "docs", "notes").stdout == stored
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")


def test_edit_asks_before_it_saves_over_a_file_longer_than_its_buffer(machine_factory, tmp_path):
    image = formatted_image(tmp_path)
    content = bytes((ord("a") + i % 26) for i in range(1300))
    (tmp_path / "long").write_bytes(content)
    kovexfs("put", image, "/", "long", tmp_path / "long")
    kovex = booted(machine_factory, image)
    tv.clear(kovex)
    tv.start_edit(kovex, "/disk/0/long")
    assert "The file was not loaded whole (it has 1300 bytes and the editor holds 1200); Ctrl+S asks before it " \
           "saves over it." in terminal_text(kovex)
    rows = wait_for_edit(kovex, lambda rows: rows[0] != "", "the loaded text")
    # The window opens whole above the taskbar: its 20 text rows of 60 show the 1200 characters.
    expected = [content[60 * r:60 * (r + 1)].decode() for r in range(20)]
    assert rows[:20] == expected
    assert edit_status(kovex) == "Not whole: it has 1300 bytes and the editor holds 1200"
    kovex.type_text("ZZ")   # a full buffer takes no more
    kovex.wait_for_redraw(passes=3)
    assert edit_rows(kovex)[:20] == expected

    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: "Ctrl+S again saves over it." in terminal_text(kovex), what="the question")
    kovex.wait_for_redraw(passes=3)
    assert kovexfs("get", image, "/", "long").stdout == content   # nothing written yet
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: follows(rows, "saved", "Kovex#/>"), what="saved")
    kovex.stop()
    assert kovexfs("get", image, "/", "long").stdout == content[:1200]   # what the user confirmed
    assert kovexfs("check", image).returncode == 0


def test_edit_leaves_binary_and_nul_files_as_they_are_unless_told_twice(machine_factory, tmp_path):
    image = formatted_image(tmp_path)
    files = {
        "binary": bytes(range(256)) * 2,               # 512 bytes, a zero at offset 0
        "control": b"text\x01\x02\xfe more text",   # no zero, but bytes the editor cannot show
        "nul": b"abc\0def",
    }
    why = {"binary": "a zero byte at offset 0", "control": "byte 4 is not text the editor can show",
           "nul": "a zero byte at offset 3"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
        kovexfs("put", image, "/", name, tmp_path / name)
    # Commands go in on COM2, which always reaches the terminal; EDIT's window is in front for the keys.
    kovex = booted(machine_factory, image, com2=True)
    kovex.wait_for_com2("Kovex#/> ")
    kovex.com2_send("cd /disk/0\r")
    kovex.wait_for_com2("Kovex#/disk/0> ")
    for name in files:
        start = len(kovex.com2)
        kovex.com2_send(f"edit {name}\r")
        kovex.wait_for_com2(f"The file was not loaded whole ({why[name]}); Ctrl+S asks before it saves over it.",
                            start=start)
        wait_for_window(kovex, 60, lambda rows: rows[0] == f"Not whole: {why[name]}", f"{name}'s status")
        kovex.press("ctrl", "s")
        kovex.wait_for_com2(f"Not saved: the file was not loaded whole ({why[name]}). Ctrl+S again saves over it."
                            "\r\nKovex#/disk/0> ", start=start)
    # The window opened for the first file: the line was told it cannot be used from there.
    assert '(The window "Edit" is on the screen: it takes the keyboard and mouse there and cannot be used from ' \
           'this line.)' in kovex.com2
    kovex.wait_for_redraw(passes=3)
    for name, data in files.items():
        assert kovexfs("get", image, "/", name).stdout == data, name   # nothing written so far

    # A second Ctrl+S is the user's word: the buffer, the bytes before the zero, is saved.
    start = len(kovex.com2)
    kovex.press("ctrl", "s")
    kovex.wait_for_com2("saved\r\nKovex#/disk/0> ", start=start)
    kovex.stop()
    assert kovexfs("get", image, "/", "nul").stdout == b"abc"
    for name in ["binary", "control"]:
        assert kovexfs("get", image, "/", name).stdout == files[name], name
    assert kovexfs("check", image).returncode == 0


def test_edit_after_a_read_error_while_loading_does_not_save_over_the_file(machine_factory, tmp_path):
    image = formatted_image(tmp_path)
    content = b"twenty-five bytes of text"
    (tmp_path / "notes").write_bytes(content)
    kovexfs("put", image, "/", "notes", tmp_path / "notes")
    reader = Reader(image)
    entry = [e for e in reader.entries(reader.root_cluster) if e[0] == "notes"][0]
    data_sector = reader.data_start + entry[3] * reader.cluster_sectors
    reader.close()
    config = tmp_path / "notes.blkdebug"
    config.write_text(f'[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "{data_sector}"\n')
    drive = ["-drive", f"file=blkdebug:{config}:{image},format=raw,if=ide,index=0,media=disk,"
                       "werror=report,rerror=report"]
    kovex = machine_factory(extra_args=drive)
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    tv.clear(kovex)
    tv.start_edit(kovex, "/disk/0/notes")
    text = terminal_text(kovex)
    assert "The disk could not read the file, error 5" in text
    assert "The file was not loaded whole (the disk could not read it, error 5)" in text
    kovex.type_text("x")
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: "Ctrl+S again saves over it." in terminal_text(kovex), what="the question")
    kovex.wait_for_redraw(passes=3)
    kovex.stop()
    assert kovexfs("get", image, "/", "notes").stdout == content


def test_edit_refuses_a_file_larger_than_the_heap_can_hold_and_runs_on(machine_factory, tmp_path):
    image = formatted_image(tmp_path)
    size = 4 * MiB   # one heap allocation holds at most 3 MiB
    (tmp_path / "huge").write_bytes(b"h" * size)
    kovexfs("put", image, "/", "huge", tmp_path / "huge")
    kovex = booted(machine_factory, image)
    tv.clear(kovex)
    tv.start_edit(kovex, "/disk/0/huge")
    assert tv.used(tv.lines(kovex))[1:3] == ["unable to allocate memory for file.", f"attempted to allocate: {size}"]
    kovex.type_text("ok")
    wait_for_edit(kovex, lambda rows: rows[0] == "ok", "typing into the empty buffer")


def test_edit_on_a_full_disk_says_the_disk_is_full(machine_factory, tmp_path):
    image = formatted_image(tmp_path, size=1 * MiB)   # 382 free clusters of 2 KiB
    (tmp_path / "filler").write_bytes(b"\x01" * (382 * 2048 - 1))
    kovexfs("put", image, "/", "filler", tmp_path / "filler")
    before = image.read_bytes()
    kovex = booted(machine_factory, image)
    tv.change_directory(kovex, "/disk/0")
    tv.start_edit(kovex, "new")
    kovex.type_text("x")
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: any("Not saved: the disk is full." in r for r in rows), what="disk full")
    kovex.stop()
    assert image.read_bytes() == before


# --- volumes under /disk -------------------------------------------------------------------------------

def test_a_kovexfs_volume_is_listed_and_walked_under_disk(machine_factory, tmp_path):
    image = formatted_image(tmp_path)
    kovexfs("mkdir", image, "/", "docs")
    (tmp_path / "f").write_bytes(b"readme text")
    kovexfs("put", image, "docs", "readme", tmp_path / "f")
    kovex = booted(machine_factory, image)
    listing = run_at(kovex, "ls", "Kovex#/>")
    assert " disk" in listing
    assert run_at(kovex, "cd disk", "Kovex#/disk>") == []
    assert sorted(run_at(kovex, "ls", "Kovex#/disk>")) == sorted([" test", " 0"])
    cells = kovex.screen_cells(GLYPHS)
    rows = tv.lines(kovex, cells)
    zero = rows.index(" 0")
    assert {(c[1], c[2]) for c in cells[tv.ROW + zero][tv.COLUMN + 1:tv.COLUMN + 2]} == {(0xF000, 0x0000)}

    assert run_at(kovex, "cd 0", "Kovex#/disk/0>") == []
    assert sorted(run_at(kovex, "ls", "Kovex#/disk/0>")) == sorted([" .", " ..", " docs"])
    assert run_at(kovex, "cd docs", "Kovex#/disk/0/docs>") == []
    assert sorted(run_at(kovex, "ls", "Kovex#/disk/0/docs>")) == sorted([" .", " ..", " readme"])
    cells = kovex.screen_cells(GLYPHS)
    rows = tv.lines(kovex, cells)
    colour = lambda name: {(c[1], c[2]) for c in
                           cells[tv.ROW + rows.index(" " + name)][tv.COLUMN + 1:tv.COLUMN + 1 + len(name)]}
    assert colour("readme") == {(0xFFFF, 0x0000)} and colour("..") == {(0x547F, 0x0000)}
    cases = [
        ("cd readme", ['"readme" is not a directory.'], "Kovex#/disk/0/docs>"),
        ("cd missing", ['"missing" is not a valid path.'], "Kovex#/disk/0/docs>"),
        ("cd ../..", [], "Kovex#/disk>"),
        ("cd /disk/0/docs/../docs", [], "Kovex#/disk/0/docs>"),
        ("cd /", [], "Kovex#/>"),
    ]
    for command, output, prompt in cases:
        assert run_at(kovex, command, prompt) == output, command


def test_disk_format_attaches_the_new_volume_at_once(machine_factory, tmp_path):
    image = tmp_path / "blank.img"
    with open(image, "wb") as f:
        f.truncate(16 * MiB)
    kovex = booted(machine_factory, image)
    assert run_at(kovex, "cd /disk/0", "Kovex#/>") == ['"/disk/0" is not a valid path.']
    assert run_at(kovex, "disk format 0", "Kovex#/>")[-1] == "Drive 0 formatted."
    assert run_at(kovex, "cd /disk/0", "Kovex#/disk/0>") == []
    assert sorted(run_at(kovex, "ls", "Kovex#/disk/0>")) == [" .", " .."]
    # Formatting again keeps the one attachment.
    assert run_at(kovex, "disk format 0", "Kovex#/disk/0>")[-1] == "Drive 0 formatted."
    assert sorted(run_at(kovex, "ls /disk", "Kovex#/disk/0>")) == [" .", " .."]
    assert run_at(kovex, "cd ..", "Kovex#/disk>") == []
    assert sorted(run_at(kovex, "ls", "Kovex#/disk>")) == sorted([" test", " 0"])


# --- THEMER --------------------------------------------------------------------------------------------

def title_colour(kovex):
    """The colour pair of the terminal's title characters: the frame colour, as the screen shows it."""
    cells = kovex.screen_cells(GLYPHS)
    title = [c for c in cells[tv.ROW - 1][tv.COLUMN:tv.COLUMN + tv.WIDTH] if c[0] not in (None, " ")]
    assert title, "no title characters"
    return {(c[1], c[2]) for c in title}


def test_themer_edits_the_frame_colour_with_wrapping_fields_and_dumps_the_pairs(kovex):
    assert tv.run(kovex, "colors window xF800 x07EE") == ["Component:window set to FG:0x0000F800 BG: 0x000007EE"]
    tv.clear(kovex)
    kovex.type_text("themer\n")
    tv.wait_for(kovex, lambda rows: "Themer Started." in rows, what="the themer")
    rows = wait_for_window(kovex, 65, lambda rows: rows[5].strip().startswith("Windows:"), "the themer rows")
    assert rows[4] == " " * 15 + "       Foreground     \x06     Background"
    assert rows[5] == "         Windows: >R:31  G:00  B:00  \x06  R:00  G:63  B:14"
    assert rows[6] == "      Background:  R:31  G:63  B:31  \x06  R:06  G:38  B:27"
    assert rows[7] == "  Explore Button:  R:00  G:14  B:03  \x06  R:00  G:63  B:14"

    # Enter starts editing; Up on red at 31 wraps to 0 and every frame follows at once.
    kovex.press("ret")
    kovex.press("up")
    rows = wait_for_window(kovex, 65, lambda rows: "*R:00" in rows[5], "red wrapped to 0")
    tv.wait_for(kovex, lambda _rows: title_colour(kovex) == {(0x0000, 0x07EE)}, what="the frame colour")
    kovex.press("down")   # 0 - 1 wraps to 31
    wait_for_window(kovex, 65, lambda rows: "*R:31" in rows[5], "red back at 31")
    tv.wait_for(kovex, lambda _rows: title_colour(kovex) == {(0xF800, 0x07EE)}, what="the frame colour")
    # Green is six bits: 0 - 1 gives 63.
    kovex.press("ret")
    kovex.press("right")
    kovex.press("ret")
    kovex.press("down")
    wait_for_window(kovex, 65, lambda rows: "*G:63" in rows[5], "green wrapped to 63")
    tv.wait_for(kovex, lambda _rows: title_colour(kovex) == {(0xFFE0, 0x07EE)}, what="the frame colour")

    kovex.press("d")
    expected = ["Windows: Foreground: 0x0000FFE0 Background: 0x000007EE",
                "Background: Foreground: 0x0000FFFF Background: 0x000034DB",
                "Explore Button: Foreground: 0x000001C3 Background: 0x000007EE",
                "Taskbar: Foreground: 0x00000000 Background: 0x0000FFFF"]
    # (the themer window covers the terminal's last row with its title bar)
    tv.wait_for(kovex, lambda rows: rows[2:7] == ["Kovex#/>"] + expected, what="the dump")


# --- a window dragged into view ------------------------------------------------------------------------

def test_memview_dragged_up_by_its_title_shows_every_row_and_closes_from_the_terminal(kovex):
    start = string_address(b"A tool to display the bytes stored at a memory location for debugging.")
    open_memview(kovex, start)
    # It opens whole above the taskbar; eight rows of motion on its title bar carry it up.
    opened = find_window(kovex.screen_cells(GLYPHS), "MEMVIEW", front=True)
    WINDOW_X, WINDOW_Y = opened["x"], opened["y"]
    grip = cell_point(WINDOW_X + 5, WINDOW_Y - 1)
    move_to(kovex, (0, 0), grip)
    kovex.mouse_button("left", True)
    kovex.wait_for_redraw()
    kovex.mouse_move(0, -8 * 16)
    kovex.wait_for_redraw(passes=3)
    kovex.mouse_button("left", False)
    parked = cell_point(100, 30)   # on the terminal's free part, away from the viewer and the text
    move_to(kovex, (grip[0], grip[1] - 8 * 16), parked)

    def title_row(cells):
        rows = [r for r in range(WINDOW_Y) if "MEMVIEW*" in text_of(cells[r][WINDOW_X:WINDOW_X + 65])]
        return rows[0] if rows else None

    cells = tv.wait_for(kovex, lambda _rows: (lambda c: c if title_row(c) is not None else None)(
        kovex.screen_cells(GLYPHS)), what="the viewer dragged up")
    top = title_row(cells) + 1
    assert top == WINDOW_Y - 8   # the whole window, the frame's bottom row too, lies on the screen

    def whole(cells):
        return [text_of(cells[r][WINDOW_X:WINDOW_X + 63]) for r in range(top, top + 14)]

    rows = whole(cells)
    assert rows[:2] == ["", "        Mode: Memory"]
    assert rows[2:13] == expected_rows(kovex, start, 11)
    assert rows[13] == "     Display: Hex"

    # A click on the terminal's free part brings it forward; commands about the open viewer then work.
    kovex.mouse_click()
    kovex.wait_for_redraw(passes=3)
    kovex.type_text("clear\n")
    tv.wait_for(kovex, lambda rows: rows[0] == tv.PROMPT and rows[1] == "", what="a cleared terminal")
    moved = start + 32
    kovex.type_text(f"memview x{moved:X}\n")
    tv.wait_for(kovex, lambda rows: rows[1] == f"Memview location changed to: 0x{moved:08X}", what="the change")
    # The viewer now lies behind the terminal; the taskbar names it until it closes.
    taskbar = lambda: text_of(kovex.screen_cells(GLYPHS)[LAST_ROW])
    assert "MEMVIEW" in taskbar()
    kovex.type_text("memview close\n")
    tv.wait_for(kovex, lambda rows: rows[3] == "Memview closed.", what="the close")
    tv.wait_for(kovex, lambda _rows: "MEMVIEW" not in taskbar() and "KOVEX TERMINAL" in taskbar(),
                what="the viewer gone from the taskbar")
    kovex.type_text("memview close\n")
    tv.wait_for(kovex, lambda rows: rows[5] == "Memview not open.", what="the second close")
