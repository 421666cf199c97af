# tests/system/test_exceptions.py
# Processor exceptions end on the fault screen, whose text reaches COM1, and stop the processor. The faults
# are raised from outside through the gdbstub: the booted machine is stopped, EIP is pointed somewhere, and
# the machine continues. Nothing in the image exists for the tests' sake.
import re
import time

import pytest

from kernel_elf import elf_symbols

EFLAGS_IF = 1 << 9
CR4_PAE = 1 << 5
CR4_SMEP = 1 << 20
EFER_NXE = 1 << 11


def page_fault_error_code(regs, *, present, write, user, fetch):
    """The page-fault error code by the Intel SDM (vol. 3, 4.7): bit 0 the page was present (protection
    violation), bit 1 a write, bit 2 from ring 3, bit 4 an instruction fetch, but bit 4 only when SMEP is on,
    or PAE paging with EFER.NXE; under 32-bit paging without SMEP it stays 0."""
    fetch_reported = bool(regs["CR4"] & CR4_SMEP) or (bool(regs["CR4"] & CR4_PAE) and bool(regs["EFER"] & EFER_NXE))
    return int(present) | int(write) << 1 | int(user) << 2 | int(fetch and fetch_reported) << 4


def trigger_gpf_address():
    """trigger_gpf is a C++ function: find its mangled name in the ELF's symbols."""
    symbols = elf_symbols()
    names = [name for name in symbols if re.fullmatch(r"_Z\d+trigger_gpfv", name)]
    assert len(names) == 1, names
    return symbols[names[0]][0]


def fault_at(machine_factory, eip):
    """Boot, stop in the main loop, jump to eip, continue until the fault screen is out; the gdbstub is let go
    so the monitor sees the machine as it stands."""
    kovex = machine_factory(gdb=True)
    kovex.wait_for_boot()
    gdb = kovex.gdb_between_passes()
    gdb.set_register("eip", eip)
    gdb.cont()
    kovex.wait_for_serial("    Call Stack: ", timeout=30)
    kovex.wait_for_serial(re.compile(r"    Call Stack: .*\r\n"), timeout=10)
    gdb.interrupt()
    gdb.detach()
    kovex._gdb = None
    return kovex


def register_dump(text):
    """The name -> value pairs of the fault screen's register rows."""
    dump = text[text.index("    Processor Info: "):text.index("    Call Stack: ")]
    return {name: int(value, 16) for name, value in re.findall(r"(\w+): 0x([0-9A-F]{8})", dump)}


def assert_halted_for_good(kovex):
    regs = kovex.wait_until_halted()   # after the last line the compositor still draws the screen
    time.sleep(0.5)
    again = kovex.registers()
    assert (again["HLT"], again["EIP"]) == (1, regs["EIP"])
    return regs


# Virtual 0 is unmapped since the entry stub dropped the identity mapping; 0x00400000 lies in the second
# 4 MiB, which nothing maps at virtual addresses below the kernel either.
@pytest.mark.parametrize("address", [0x00000000, 0x00400000])
def test_a_page_fault_shows_pf_with_the_processors_error_code(machine_factory, address):
    kovex = fault_at(machine_factory, address)
    text = kovex.serial
    assert "    Fault ID:   PF\r\n    Fault Info: Page Fault.\r\n" in text
    regs = assert_halted_for_good(kovex)
    # The processor's own account of the fault: CR2 holds the address it could not fetch from.
    assert regs["CR2"] == address
    dump = register_dump(text)
    # A ring-0 instruction fetch from a page that is not present.
    assert dump["ERROR"] == page_fault_error_code(regs, present=False, write=False, user=False, fetch=True)
    assert dump["EIP"] == address
    assert dump["CS"] == 0x08


def test_trigger_gpf_ends_on_the_general_protection_fault_screen(machine_factory):
    kovex = fault_at(machine_factory, trigger_gpf_address())
    text = kovex.serial
    assert "    Fault ID:   GPF\r\n    Fault Info: General Protection Fault.\r\n" in text
    assert "    Processor Info: \r\n" in text
    assert_halted_for_good(kovex)
    # trigger_gpf raises a real #GP(0): the processor pushed an error code of 0 and the address of the
    # faulting segment load, so the rows show the processor's frame, not words shifted by one.
    dump = register_dump(text)
    start, size, _ = elf_symbols()["_ZN3x8624raise_general_protectionEv"]
    assert dump["ERROR"] == 0
    assert start <= dump["EIP"] < start + size
    assert dump["CS"] == 0x08
    assert dump["EFLAGS"] & 0x2, "bit 1 of EFLAGS always reads 1"

