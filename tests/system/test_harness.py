# tests/system/test_harness.py
# The harness's own pieces, proven against QEMU's ground truth: registers against the gdbstub, memory reads
# against the ELF as the loader placed it, the screendump and cell decoder against pixels we put in the
# framebuffer, key and mouse input against QEMU's PS/2 controller, and the waits that must fail rather than hang.
import os
import re
import struct
import time

import pytest
from PIL import Image

from kernel_elf import KERNEL_OFFSET, elf_load_segments
from screen_decode import SCREEN_CELL_HEIGHT, SCREEN_CELL_WIDTH, decode_cells, rgb565_to_rgb888
from serial_capture import SerialCapture
from timeouts import scaled

# A tiny glyph table: every glyph blank except a few.
GLYPH_A = bytes([0x00, 0x18, 0x24, 0x42, 0x42, 0x7E, 0x42, 0x42, 0x42, 0x42, 0, 0, 0, 0, 0, 0])
GLYPH_B = bytes([0x00, 0x7C, 0x42, 0x42, 0x7C, 0x42, 0x42, 0x42, 0x7C, 0, 0, 0, 0, 0, 0, 0])
GLYPH_DENSE = bytes([0xFE] * 16)                 # more lit than unlit: the rarer colour is the background
GLYPH_DOT = bytes([0] * 7 + [0x10] + [0] * 8)   # not in the table
GLYPHS = [bytes(16)] * 256
GLYPHS[ord("A")], GLYPHS[ord("B")], GLYPHS[ord("#")] = GLYPH_A, GLYPH_B, GLYPH_DENSE

# (pattern drawn, fg, bg) -> expected cell
CELL_CASES = [
    ((GLYPH_A, 0xFFFF, 0xF800), ("A", 0xFFFF, 0xF800)),
    ((GLYPH_B, 0x0000, 0xFFFF), ("B", 0x0000, 0xFFFF)),
    ((GLYPH_DENSE, 0x17E0, 0x0841), ("#", 0x17E0, 0x0841)),
    ((bytes(16), 0xFFFF, 0x001F), (" ", None, 0x001F)),        # blank: glyphs 0 and 32 alike, ASCII wins
    ((GLYPH_DOT, 0x1234, 0x4321), (None, 0x1234, 0x4321)),     # unknown pattern
]


def widen_replicated(c):
    return rgb565_to_rgb888(c)


def widen_zero_filled(c):
    return ((c >> 8) & 0xF8, (c >> 3) & 0xFC, (c << 3) & 0xF8)


def paint_cell(image, col, row, pattern, fg, bg, widen):
    for y in range(SCREEN_CELL_HEIGHT):
        for x in range(SCREEN_CELL_WIDTH):
            lit = pattern[y] & (0x80 >> x)
            image.putpixel((col * SCREEN_CELL_WIDTH + x, row * SCREEN_CELL_HEIGHT + y), widen(fg if lit else bg))


@pytest.mark.parametrize("widen", [widen_replicated, widen_zero_filled])
def test_decode_cells_reads_glyphs_and_colours(widen):
    columns = len(CELL_CASES) + 1
    image = Image.new("RGB", (columns * SCREEN_CELL_WIDTH, 2 * SCREEN_CELL_HEIGHT), widen(0x0000))
    for col, ((pattern, fg, bg), _) in enumerate(CELL_CASES):
        paint_cell(image, col, 1, pattern, fg, bg, widen)
    paint_cell(image, columns - 1, 1, GLYPH_A, 0xFFFF, 0x0000, widen)
    image.putpixel((columns * SCREEN_CELL_WIDTH - 1, 2 * SCREEN_CELL_HEIGHT - 1), widen(0x07E0))  # a third colour

    cells = decode_cells(image, GLYPHS)

    assert len(cells) == 2 and all(len(line) == columns for line in cells)
    assert cells[0] == [(" ", None, 0x0000)] * columns
    assert cells[1][:-1] == [expected for _, expected in CELL_CASES]
    assert cells[1][-1][0] is None


def test_decode_cells_gives_the_48_by_128_grid_of_a_full_screen():
    image = Image.new("RGB", (1024, 768), rgb565_to_rgb888(0x0000))
    paint_cell(image, 127, 47, GLYPH_B, 0xFFE0, 0x0000, widen_replicated)
    flat_table = b"".join(GLYPHS)
    cells = decode_cells(image, flat_table)
    assert (len(cells), len(cells[0])) == (48, 128)
    assert cells[47][127] == ("B", 0xFFE0, 0x0000)
    assert cells[0][0] == (" ", None, 0x0000)


def stop_at_kernel_entry(machine_factory):
    machine = machine_factory(paused=True, gdb=True)
    machine.break_at(machine.symbol("kernel_entry") - KERNEL_OFFSET)
    return machine


def test_registers_agree_with_the_gdbstub(machine_factory):
    machine = stop_at_kernel_entry(machine_factory)
    stub = machine.gdb().registers()
    monitor = machine.registers()
    names = ["eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp", "eip", "cs", "ss", "ds", "es", "fs", "gs"]
    assert {n: monitor[n.upper()] for n in names} == {n: stub[n] for n in names}
    assert monitor["EFL"] == stub["eflags"]
    # A change through the stub shows in the monitor.
    machine.gdb().set_register("esi", 0xCAFEF00D)
    assert machine.registers()["ESI"] == 0xCAFEF00D
    assert machine.registers()["HLT"] == 0
    assert not machine.registers()["CR0"] & (1 << 31), "paging is on at the loader's entry"


def test_memory_reads_match_the_kernel_image(machine_factory):
    machine = stop_at_kernel_entry(machine_factory)
    segments = elf_load_segments()
    # As the loader left them: file bytes, then zeros up to the segment's memory size.
    for seg in segments:
        expected = seg["data"] + bytes(seg["memsz"] - seg["filesz"])
        assert machine.read_physical(seg["paddr"], seg["memsz"]) == expected, hex(seg["paddr"])
        assert machine.gdb().read_memory(seg["paddr"], 256) == expected[:256]

    machine.gdb().cont()
    machine.wait_for_boot()
    code = next(seg for seg in segments if seg["flags"] & 1)
    assert machine.read_virtual(code["vaddr"], code["filesz"]) == code["data"]
    assert machine.read_u32(code["vaddr"] + 4) == struct.unpack_from("<I", code["data"], 4)[0]
    assert machine.read_u16(code["vaddr"] + 10) == struct.unpack_from("<H", code["data"], 10)[0]


def test_screendump_and_cells_show_what_the_framebuffer_holds(machine_factory):
    machine = stop_at_kernel_entry(machine_factory)
    gdb = machine.gdb()
    info = gdb.read_memory(gdb.registers()["ebx"], 110)
    address, pitch, width, height = struct.unpack_from("<QIII", info, 88)
    if info[108] != 16:
        pytest.skip(f"the loader set a {info[108]}-bit mode; screen decoding needs the 16-bit one")

    colours = [0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x17E0, 0x8410, 0x1234]
    gdb.write_memory(address, b"".join(struct.pack("<H", c) for c in colours))
    # Three cells of text on row 2, columns 10 to 12: "AB#" in three colour pairs.
    text = [(GLYPH_A, 0xFFFF, 0xF800), (GLYPH_B, 0x0000, 0xFFFF), (GLYPH_DENSE, 0x17E0, 0x0000)]
    for y in range(SCREEN_CELL_HEIGHT):
        row = b""
        for pattern, fg, bg in text:
            row += b"".join(struct.pack("<H", fg if pattern[y] & (0x80 >> x) else bg) for x in range(8))
        gdb.write_memory(address + (2 * SCREEN_CELL_HEIGHT + y) * pitch + 10 * SCREEN_CELL_WIDTH * 2, row)

    image = machine.screendump()
    assert image.size == (width, height)
    assert [image.getpixel((x, 0)) for x in range(len(colours))] == [rgb565_to_rgb888(c) for c in colours]
    cells = decode_cells(image, GLYPHS)
    assert cells[2][10:13] == [("A", 0xFFFF, 0xF800), ("B", 0x0000, 0xFFFF), ("#", 0x17E0, 0x0000)]


def halted_with_interrupts_off(machine_factory):
    """A machine whose kernel stopped on the wrong boot magic: halted, interrupts off, so no guest code ever
    touches the keyboard controller and the monitor can read it undisturbed."""
    machine = stop_at_kernel_entry(machine_factory)
    machine.gdb().set_register("eax", 0)
    machine.gdb().cont()
    machine.wait_for_serial("    Call Stack: ")
    deadline = time.monotonic() + 10
    while not machine.registers()["HLT"]:
        assert time.monotonic() < deadline
    return machine


def port_in(machine, port):
    reply = machine.hmp(f"i /b {port:#x}")
    return int(reply.split("=")[1], 16)


def controller_output(machine, limit=64):
    """Bytes waiting in the 8042's output buffer, read through the monitor (status bit 0: output full)."""
    out = []
    while port_in(machine, 0x64) & 1:
        out.append(port_in(machine, 0x60))
        assert len(out) <= limit
    return out


def controller_command(machine, command, data=None):
    machine.hmp(f"o /b 0x64 {command:#x}")
    if data is not None:
        machine.hmp(f"o /b 0x60 {data:#x}")


# IBM PC scan code set 1 (the 8042 translates the keyboard's set 2): make codes; a break code adds 0x80.
SET1_MAKE = {"shift": 0x2A, "a": 0x1E, "b": 0x30, "1": 0x02, "ret": 0x1C, "spc": 0x39, "ctrl": 0x1D, "r": 0x13,
             "alt": 0x38, "slash": 0x35}


def strokes(*qcodes):
    return [SET1_MAKE[q] for q in qcodes] + [SET1_MAKE[q] | 0x80 for q in reversed(qcodes)]


def test_keys_and_mouse_reach_the_ps2_controller_in_order(machine_factory):
    machine = halted_with_interrupts_off(machine_factory)
    machine.drain_keys = False   # nothing in the halted guest reads the keyboard: this test reads it instead
    controller_output(machine)   # drain anything left from the loader
    controller_command(machine, 0x20)
    assert controller_output(machine)[0] & 0x40, "the 8042 does not translate to set 1"

    # QEMU's keyboard queue holds 16 bytes while nobody reads, so type in short pieces.
    machine.type_text("aB! ")
    assert controller_output(machine) == strokes("a") + strokes("shift", "b") + strokes("shift", "1") + strokes("spc")
    machine.type_text("?\n")
    assert controller_output(machine) == strokes("shift", "slash") + strokes("ret")
    machine.press("ctrl", "alt", "r")
    assert controller_output(machine) == strokes("ctrl", "alt", "r")

    controller_command(machine, 0xA8)           # enable the auxiliary port
    controller_command(machine, 0xD4, 0xF4)     # mouse: enable data reporting
    assert controller_output(machine) == [0xFA]
    machine.mouse_move(5, -3)                   # screen y grows downwards, PS/2 y upwards
    machine.mouse_button("left", True)
    machine.mouse_button("left", False)
    machine.mouse_move(-2, 4)
    assert controller_output(machine) == [0x08, 5, 3, 0x09, 0, 0, 0x08, 0, 0, 0x38, 0xFE, 0xFC]


def test_waits_fail_instead_of_hanging_and_see_resets(kovex):
    started = time.monotonic()
    with pytest.raises(AssertionError, match="MAIN: ENTERING REDRAW LOOP"):
        kovex.wait_for_serial("text no kernel writes", timeout=0.5)
    with pytest.raises(AssertionError):
        kovex.wait_for_event("SHUTDOWN", timeout=0.5)
    assert time.monotonic() - started < 5

    first_boot_end = kovex.wait_for_boot().end()
    kovex.qmp("system_reset")
    assert kovex.wait_for_event("RESET")["data"]["guest"] is False
    kovex.wait_for_serial("Booting Kovex...\r\n", start=first_boot_end)
    kovex.wait_for_serial("MAIN: ENTERING REDRAW LOOP.", start=first_boot_end)


def test_a_serial_capture_keeps_every_byte_and_its_waits_end():
    """COM2 as both emulators read it: the bytes in order however they are cut into reads, a match wherever it
    starts, and a wait that fails on its timeout, or at once when the sender is gone, instead of hanging."""
    read_end, write_end = os.pipe()
    try:
        capture = SerialCapture("LINE")
        capture.follow(lambda: os.read(read_end, 7))   # small reads: every pattern arrives in pieces
        sent = b"Kovex#/> echo hi\r\nhi \r\nKovex#/> \xff"
        os.write(write_end, sent)
        first = capture.wait_for("hi \r\nKovex#/> ", timeout=5)
        assert first.start() == sent.index(b"hi \r\n")
        second = capture.wait_for(re.compile(r"Kovex#/> "), timeout=5, start=1)
        assert second.start() == sent.rindex(b"Kovex#")
        capture.wait_for("\xff", timeout=5)
        assert capture.text == sent.decode("latin-1")

        started = time.monotonic()
        with pytest.raises(AssertionError, match="LINE did not show 'nothing' within 0.3 s"):
            capture.wait_for("nothing", timeout=0.3)
        with pytest.raises(AssertionError, match="its tail:\nKovex#/> echo hi"):
            capture.wait_for("nothing", timeout=60, alive=lambda: False)
        assert time.monotonic() - started < scaled(5)
    finally:
        os.close(write_end)
        os.close(read_end)
