# tests/system/test_memory.py
# Physical and virtual memory on a booted machine: the block count against the memory map GRUB actually passed,
# paging with 4 MiB pages, the kernel window onto the first 16 MiB, the first heap page, and the boot lines.
import re
import time
import struct

import pytest

from font import GLYPHS
from kernel_elf import KERNEL_OFFSET, elf_symbols
from qmp import QMPError

MiB = 1 << 20
BLOCK = 4 * MiB
BLOCKS = 1024
CR0_PG = 1 << 31
CR4_PSE = 1 << 4
PDE_PRESENT = 1 << 0
PDE_PAGE_SIZE = 1 << 7         # a 4 MiB page
KERNEL_WINDOW = KERNEL_OFFSET   # virtual 0xC0000000 is physical 0
FIRST_HEAP_PAGE = 0xC1000000
HEAP_DATA_OFFSET = 0x100000
COUNT_LINE = re.compile(r"\[PMM\]  (\d+)/1024 Block Available for Allocation\.\r\n")
TLB_LINE = re.compile(r"^([0-9a-f]+): ([0-9a-f]+) (\S+)\s*$", re.M)
MEM_LINE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) [0-9a-f]+ (\S+)\s*$", re.M)


def loader_memory_map(machine):
    """The Multiboot memory map as GRUB left it in guest memory: (base, length, type) per entry."""
    info = machine.read_virtual(machine.read_u32(machine.symbol("multiboot_info")), 52)
    flags, = struct.unpack_from("<I", info, 0)
    assert flags & (1 << 6), "the loader passed no memory map"
    length, address = struct.unpack_from("<II", info, 44)
    raw = machine.read_physical(address, length)
    regions, offset = [], 0
    while offset + 24 <= length:
        size, base, region_length, kind = struct.unpack_from("<IQQI", raw, offset)
        regions.append((base, region_length, kind))
        offset += size + 4
    return regions


def present_blocks(regions):
    """Blocks that some available region overlaps and no reserved region overlaps, even by one byte."""
    def touched(block, kinds):
        start, end = block * BLOCK, (block + 1) * BLOCK
        return any(length > 0 and base < end and base + length > start for base, length, kind in regions
                   if kinds(kind))
    return [b for b in range(BLOCKS) if touched(b, lambda k: k == 1) and not touched(b, lambda k: k != 1)]


def page_table(machine):
    """Virtual page -> (physical address, flags) from the monitor's 'info tlb'."""
    return {int(v, 16): (int(p, 16), flags) for v, p, flags in TLB_LINE.findall(machine.hmp("info tlb"))}


@pytest.mark.parametrize("memory_mb", [128, 512])
def test_block_count_follows_the_loaders_memory_map(machine_factory, memory_mb):
    machine = machine_factory(memory_mb=memory_mb)
    machine.wait_for_boot()
    regions = loader_memory_map(machine)
    # The map is QEMU's for this machine: its regions reach exactly up to the RAM size asked for.
    assert any(base + length == memory_mb * MiB for base, length, _ in regions), regions
    counts = COUNT_LINE.findall(machine.serial)
    assert counts == [str(len(present_blocks(regions)))]


def test_paging_runs_with_4mib_pages(kovex):
    registers = kovex.registers()
    assert registers["CR0"] & CR0_PG
    assert registers["CR4"] & CR4_PSE
    # The kernel window's directory entries, read from the directory CR3 names: present 4 MiB pages
    # (bit 7, PS) of the first 16 MiB.
    directory = struct.unpack("<1024I", kovex.read_physical(registers["CR3"] & 0xFFFFF000, 4096))
    for n in range(4):
        entry = directory[(KERNEL_WINDOW >> 22) + n]
        assert entry & PDE_PRESENT and entry & PDE_PAGE_SIZE, (n, hex(entry))
        assert entry & 0xFFC00000 == n * BLOCK, (n, hex(entry))


def test_kernel_window_maps_the_first_16_mib_and_address_zero_is_unmapped(kovex):
    for physical in (0x0, 0x100000, 0x7FFFC0, 0xA00000, 0xFFFFC0):
        assert kovex.read_virtual(KERNEL_WINDOW + physical, 64) == kovex.read_physical(physical, 64), hex(physical)
    with pytest.raises(QMPError):
        kovex.read_virtual(0, 4)

    pages = page_table(kovex)
    for n in range(4):
        physical, flags = pages[KERNEL_WINDOW + n * BLOCK]
        assert physical == n * BLOCK
        assert "P" in flags and "W" in flags
    assert 0 not in pages
    ranges = [(int(a, 16), int(b, 16)) for a, b, _ in MEM_LINE.findall(kovex.hmp("info mem"))]
    assert any(a <= KERNEL_WINDOW and b >= KERNEL_WINDOW + 4 * BLOCK for a, b in ranges), ranges
    assert not any(a <= 0 < b for a, b in ranges), ranges


def test_first_heap_page_is_backed_by_the_lowest_free_ram_block(kovex):
    lowest_free = min(b for b in present_blocks(loader_memory_map(kovex)) if b >= 4)   # 0-3 are the kernel's
    physical, flags = page_table(kovex)[FIRST_HEAP_PAGE]
    assert physical == lowest_free * BLOCK
    assert "W" in flags
    assert (kovex.read_virtual(FIRST_HEAP_PAGE + HEAP_DATA_OFFSET, 256)
            == kovex.read_physical(physical + HEAP_DATA_OFFSET, 256))


def test_memory_managers_log_in_boot_order(kovex):
    log = kovex.serial
    lines = ["[PMM] INIT BEGIN. \r\n", "[PMM]  ", "[PMM] INIT END. \r\n", "[VMM] INIT BEGIN. \r\n",
             "[VMM] INIT END. \r\n", "[LMM] INIT BEGIN. \r\n", "[LMM] INIT END. \r\n",
             "[KERNEL] MAIN: ENTERING REDRAW LOOP. \r\n"]
    positions = [log.find(line) for line in lines]
    assert -1 not in positions, [line for line, at in zip(lines, positions) if at == -1]
    assert positions == sorted(positions)
    assert all(log.count(line) == 1 for line in lines)


def test_fault_in_the_main_loop_shows_its_labels_as_the_call_stack(machine_factory):
    # The booted machine is stopped in the main loop and sent into the general-protection trap from outside.
    machine = machine_factory(gdb=True)
    machine.wait_for_boot()
    gdb = machine.gdb_between_passes()
    trap = [address for name, (address, *_) in elf_symbols().items() if re.fullmatch(r"_Z\d+trigger_gpfv", name)]
    assert len(trap) == 1
    gdb.set_register("eip", trap[0])
    gdb.cont()
    start = machine.wait_for_serial("    Call Stack: [-0] ", timeout=30).start()
    end = machine.wait_for_serial(re.compile(r"\[-33\] .*\r\n"), timeout=10, start=start).end()
    time.sleep(0.5)   # anything after age 33 would have arrived by now
    rows = re.findall(r"^(?:    Call Stack: |                )\[-(\d+)\] (.*)\r$", machine.serial[start:], re.M)
    ages = [int(age) for age, _ in rows]
    stack = [label for _, label in rows]
    # The main loop has run far more than 34 passes, so every age holds a label, and its own two labels are
    # among them. COM1 has no rows to run out of: it carries the whole list, ages 0 to 33.
    assert ages == list(range(34))
    assert machine.serial[end:].strip() == ""
    assert {"kmain.RedrawWindows", "kmain.VMTick"} <= set(stack), stack
    # The screen has 47 text rows and the call stack starts on row 23, so there it ends with age 22: one more
    # line would scroll the banner off the top.
    machine.wait_until_halted()
    screen = ["".join(c[0] or "?" for c in row).rstrip() for row in machine.screen_cells(GLYPHS)]
    assert screen[3].strip() == "KOVEX DID A WHOOPSIE!  :("
    assert screen[45] == f"                [-22] {stack[22]}"
    assert screen[46] == ""
