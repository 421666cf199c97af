# tests/system/test_boot.py
# Booting: the first lines on COM1, the main loop, the boot loader's hand-over, and a loader that passes the
# wrong magic.
import re
import struct
import time
from pathlib import Path

from kernel_elf import KERNEL_OFFSET, elf_load_segments

MULTIBOOT_LOADER_MAGIC = 0x2BADB002     # what a Multiboot loader leaves in EAX (Multiboot specification 3.2)
EFLAGS_IF = 1 << 9
MAIN_LOOP_LINE = b"[KERNEL] MAIN: ENTERING REDRAW LOOP. \r\n"


def code_segment():
    return next(seg for seg in elf_load_segments() if seg["flags"] & 1)


def test_normal_boot_greets_on_com1_and_runs_the_main_loop(kovex):
    raw = kovex.serial_bytes
    # Nothing is lost before the first line: COM1 carries the two boot lines first, each ended by CR LF.
    assert raw.startswith(b"Booting Kovex...\r\nChecking for Multiboot Compliance\r\n"), raw[:200]
    assert raw.index(MAIN_LOOP_LINE) > raw.index(b"Checking for Multiboot Compliance\r\n")

    assert kovex.qmp("query-status")["status"] == "running"
    passes = kovex.symbol("main_loop_passes")
    first = kovex.read_u32(passes)
    deadline = time.monotonic() + 5
    while (second := kovex.read_u32(passes)) == first:
        assert time.monotonic() < deadline, f"main_loop_passes stayed at {first}"
    assert 0 < (second - first) % 2**32 < 2**31

    regs = kovex.registers()
    code = code_segment()
    assert regs["HLT"] == 0
    assert code["vaddr"] <= regs["EIP"] < code["vaddr"] + code["memsz"], hex(regs["EIP"])


def test_loader_hands_over_a_1024x768_rgb565_framebuffer(machine_factory):
    # The loader's information record, read at the kernel's first instruction, says what the console will get.
    machine = machine_factory(paused=True, gdb=True)
    regs = machine.break_at(machine.symbol("kernel_entry") - KERNEL_OFFSET)
    info = machine.read_physical(regs["ebx"], 118)
    flags = struct.unpack_from("<I", info, 0)[0]
    assert flags & (1 << 12), f"no framebuffer information (flags {flags:#x})"
    address, pitch, width, height = struct.unpack_from("<QIII", info, 88)
    bpp, kind = info[108], info[109]
    # Red, green, blue: position and mask size. GRUB puts them at offset 112, where the reference header's union
    # (which also holds a 32-bit palette address) aligns them.
    colour_fields = tuple(info[112:118])

    vga = next(dev for bus in machine.qmp("query-pci") for dev in bus["devices"]
               if dev["class_info"].get("class") == 0x0300)
    vram = next(bar for bar in vga["regions"] if bar["type"] == "memory" and bar["bar"] == 0)
    assert address == vram["address"]
    assert (width, height, bpp, pitch) == (1024, 768, 16, 2048)
    assert kind == 1, "not a direct-colour (RGB) framebuffer"
    assert colour_fields == (11, 5, 5, 6, 0, 5)


def test_wrong_boot_magic_ends_on_the_fault_screen_and_halts(machine_factory):
    machine = machine_factory(paused=True, gdb=True)
    entry = machine.symbol("kernel_entry") - KERNEL_OFFSET   # paging is still off at the entry
    regs = machine.break_at(entry)
    assert regs["eip"] == entry
    assert regs["eax"] == MULTIBOOT_LOADER_MAGIC   # GRUB's own value, before we replace it
    gdb = machine.gdb()
    gdb.set_register("eax", 0x12345678)
    assert gdb.registers()["eax"] == 0x12345678
    gdb.cont()

    machine.wait_for_serial("    Call Stack: ")
    # The CPU stops with interrupts off, and stays stopped.
    deadline = time.monotonic() + 10
    while not (regs := machine.registers())["HLT"]:
        assert time.monotonic() < deadline, f"CPU never halted, EIP={regs['EIP']:#x}"
    assert not regs["EFL"] & EFLAGS_IF
    log = machine.serial
    time.sleep(0.5)
    later = machine.registers()
    assert (later["HLT"], later["EIP"], later["EFL"] & EFLAGS_IF) == (1, regs["EIP"], 0)
    assert machine.serial == log
    assert machine.qmp("query-status")["status"] == "running"
    assert not {e["event"] for e in machine.events} & {"RESET", "SHUTDOWN"}

    lines = log.split("\r\n")
    assert lines[-1] == "", "the last line is not ended by CR LF"
    expected_in_order = [
        "Booting Kovex...",
        "Checking for Multiboot Compliance",
        "[KERNEL] Multiboot Compliant Boot-Loader Needed! ",
        "[KERNEL] HALTING. ",
        "KOVEX DID A WHOOPSIE!  :(",
        "    Fault ID:   Multiboot Error",
        "    Fault Info: Multiboot Compliant Boot-Loader Needed!",
        "    Call Stack: Unknown.",
    ]
    position = 0
    for text in expected_in_order:
        found = next((i for i in range(position, len(lines)) if text in lines[i]), None)
        assert found is not None, f"{text!r} missing after line {position}:\n{log}"
        if text.startswith(("    Fault", "[", "Booting", "Checking")):
            assert lines[found] == text
        position = found + 1
    halting = lines.index("[KERNEL] HALTING. ")
    # No register dump, and no later start-up step (those log tagged lines) after the halt message.
    assert "Processor Info" not in log
    assert not [line for line in lines[halting + 1:] if re.match(r"\[\w+\] ", line)], log
    assert "GDT" not in log


# The boot log as COM1 carried it from a kernel built before the system log moved below everything (the
# restructuring kept every byte), on this machine: 128 MiB, no disk, no network card, the clock at a fixed
# base. Kernel addresses (0xC...) move with every code change and are compared as a pattern; every other
# byte, CR LF included, must be the same.
EXPECTED_BOOT_LOG = Path(__file__).resolve().parent / "expected" / "boot_log_com1.txt"
KERNEL_ADDRESS = re.compile(rb"0xC[0-9A-F]{7}")


def test_the_boot_log_on_com1_is_byte_for_byte_the_recorded_one(machine_factory):
    kovex = machine_factory(memory_mb=128, rtc_base="2026-06-01T12:00:00")
    kovex.wait_for_boot()
    raw = kovex.serial_bytes
    log = KERNEL_ADDRESS.sub(b"0xC???????", raw[:raw.index(MAIN_LOOP_LINE) + len(MAIN_LOOP_LINE)])
    expected = EXPECTED_BOOT_LOG.read_bytes()
    if log != expected:
        got, want = log.split(b"\r\n"), expected.split(b"\r\n")
        first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        raise AssertionError(f"boot log differs from line {first + 1}: got {got[first:first + 3]!r}, "
                             f"recorded {want[first:first + 3]!r} ({len(got)} lines against {len(want)})")
