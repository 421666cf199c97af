# tests/system/test_kernel_checks.py
# The kernel's own checks, as a person meets them when one fails: a rule stated in the code and broken ends on
# the fault screen with the file, the line and the expression, and a screen raised by the kernel itself shows
# no register frame. The rule is broken from outside: the booted machine is stopped in the main loop, where
# interrupts are on, and sent into the timer's tick counter, which may only run inside the timer interrupt.
import re
from pathlib import Path

from kernel_elf import elf_symbols
from test_exceptions import assert_halted_for_good, fault_at

SOURCE = Path(__file__).resolve().parents[2]


def check_line(path, expression):
    """The line of the source file's KASSERT on the expression, read from the file itself."""
    lines = (SOURCE / path).read_text().splitlines()
    found = [n for n, text in enumerate(lines, 1) if f"KASSERT({expression});" in text]
    assert len(found) == 1, found
    return found[0]


def test_a_broken_rule_ends_on_the_fault_screen_with_its_file_line_and_expression(machine_factory):
    names = [name for name in elf_symbols() if re.fullmatch(r"_Z\d+tick_counter_callbackj", name)]
    assert len(names) == 1, names
    kovex = fault_at(machine_factory, elf_symbols()[names[0]][0])
    line = check_line("platform/timer.cpp", "!interrupts_enabled()")
    text = kovex.serial
    assert (f"    Fault ID:   KASSERT\r\n    Fault Info: platform/timer.cpp:{line}: !interrupts_enabled()\r\n \r\n"
            "    Processor Info: none (raised by the kernel, not by an exception)\r\n \r\n"
            "    Call Stack: [-0] ") in text
    assert "       EIP: " not in text[text.index("    Fault ID:   KASSERT"):]
    assert_halted_for_good(kovex)
