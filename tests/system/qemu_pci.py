"""QEMU's own account of a machine's PCI functions and what the kernel shows of them.

`functions(machine)` walks QMP `query-pci` and reads each function's class row and header-type row through
QEMU's configuration mechanism from the monitor (HMP port I/O, with the guest paused), so the programming
interface and header type come from QEMU too; query-pci reports neither. Bridges are left out of the list but
their buses are followed, in the order the kernel numbers them: bus 0 first, then each bridge's bus in the
order the bridges are found.

`terminal_lines` and `run_command` read the terminal window (column 20, row 10, 90 x 30) off the screen.
"""
import re
import time
from dataclasses import dataclass

from font import GLYPHS

TERMINAL_COLUMN, TERMINAL_ROW, TERMINAL_WIDTH, TERMINAL_HEIGHT = 20, 10, 90, 30
PROMPT = "Kovex#"


@dataclass(frozen=True)
class Function:
    bus: int            # QEMU's bus number
    slot: int
    function: int
    vendor: int
    device: int
    class_code: int
    subclass: int
    prog_if: int
    header_type: int
    bar0: int

    def found_device_line(self):
        values = (self.header_type, self.vendor, self.class_code, self.subclass, self.prog_if)
        return "[PCI] Found Device: " + "  ".join(f"0x{v:08X}" for v in values)

    def identifier(self):
        words = (self.vendor, self.class_code, self.subclass, self.prog_if, self.device)
        return "   [" + "-".join(f"0x{w:08X}" for w in words) + "]"


def config_row(machine, bus, slot, function, row):
    """One 32-bit configuration row as QEMU's host bridge answers it (the guest must be paused)."""
    address = 0x80000000 | bus << 16 | slot << 11 | function << 8 | row << 2
    machine.hmp(f"o /w 0xcf8 0x{address:08x}")
    reply = machine.hmp("i /w 0xcfc")
    match = re.search(r"= 0x([0-9a-fA-F]+)", reply)
    assert match, reply
    return int(match.group(1), 16)


def functions(machine):
    """Every ordinary function, bridges left out, in the kernel's scan order."""
    machine.pause()
    try:
        found = []
        buses = [b["devices"] for b in machine.qmp("query-pci")]
        queue = [buses[0]]   # bus 0; further root buses would need their own host bridges
        while queue:
            devices = sorted(queue.pop(0), key=lambda d: (d["slot"], d["function"]))
            for d in devices:
                if "pci_bridge" in d:
                    queue.append(d["pci_bridge"].get("devices", []))
                    continue
                row2 = config_row(machine, d["bus"], d["slot"], d["function"], 2)
                row3 = config_row(machine, d["bus"], d["slot"], d["function"], 3)
                bar0 = config_row(machine, d["bus"], d["slot"], d["function"], 4)
                assert row2 >> 16 == d["class_info"]["class"]   # the monitor read the function QMP listed
                found.append(Function(d["bus"], d["slot"], d["function"], d["id"]["vendor"], d["id"]["device"],
                                      row2 >> 24, row2 >> 16 & 0xFF, row2 >> 8 & 0xFF, row3 >> 16 & 0xFF, bar0))
        return found
    finally:
        machine.resume()


def terminal_lines(machine, strip=True):
    cells = machine.screen_cells(GLYPHS)
    lines = []
    for r in range(TERMINAL_ROW, TERMINAL_ROW + TERMINAL_HEIGHT):
        row = cells[r][TERMINAL_COLUMN:TERMINAL_COLUMN + TERMINAL_WIDTH]
        text = "".join(c if c is not None else "\0" for c, _, _ in row)
        lines.append(text.rstrip(" ") if strip else text)
    return lines


def run_command(machine, command, timeout=30, strip=True):
    """Types a command line and answers the lines it printed, between its echo and the next prompt: without
    trailing spaces, or (strip=False) as the window's full 90-column rows, so wrapped lines can be joined."""
    machine.type_text(command + "\n")
    echo = PROMPT + "/> " + command
    deadline = time.monotonic() + timeout
    while True:
        rows = terminal_lines(machine, strip=False)
        lines = [row.rstrip(" ") for row in rows]
        starts = [i for i, line in enumerate(lines) if line == echo]
        if starts:
            after = lines[starts[-1] + 1:]
            ends = [i for i, line in enumerate(after) if line.startswith(PROMPT)]
            if ends:
                chosen = lines if strip else rows
                return chosen[starts[-1] + 1:starts[-1] + 1 + ends[0]]
        assert time.monotonic() < deadline, f"no output of {command!r}:\n" + "\n".join(lines)
        time.sleep(0.3)
