# tests/system/test_vm.py
# The bytecode VM as a person at the terminal sees it: VMSTATE idle after boot, then the VM started through the
# gdbstub (the kernel never starts it itself) and VMSTATE following its tasks; VMLOG's empty window. What the
# monitor must show comes from the task records in guest memory, read through the gdbstub at the moment the
# compositor drew them, and from the built-in program's own arithmetic (task A counts C1 to 50, sets STORE1
# to 15 and halts at offset 44).
import struct

from font import GLYPHS
from kernel_elf import elf_symbols
import screen_view

# vm/scheduler.h: the scheduler's state record opens with the task table (12-byte entries, the task's record
# pointer first), then the current slot; static_asserts there hold these places.
SCHEDULER_STATE = "_ZN9scheduler12_GLOBAL__N_15stateE"
TASK_ENTRY_SIZE = 12
CURRENT_SLOT_OFFSET = TASK_ENTRY_SIZE * 256

# The monitors' client area: 63 x 14 cells for the writers, one more of each shown, moved up from row 40 to
# the lowest row where the whole window fits above the taskbar's row 47; the title bar is the row above.
COLUMN, ROW, WIDTH, HEIGHT = 20, 31, 64, 15
TITLE_ROW = ROW - 1

# TTaskState: TaskID, then the twelve registers.
REGISTERS = ("OBJ1", "OBJ2", "C1", "C2", "RET", "INSTANCEID", "PC", "STORE1", "STORE2", "STORE3", "STORE4",
             "STORE5")
HALT_OPCODE = 27


def sym(name):
    return elf_symbols()[name][0]


def monitor_lines(cells):
    return ["".join(c[0] if c[0] is not None else "?" for c in cells[r][COLUMN:COLUMN + WIDTH]).rstrip()
            for r in range(ROW, ROW + HEIGHT)]


def title_bar(cells):
    return "".join(c[0] if c[0] is not None else "?" for c in cells[TITLE_ROW][COLUMN - 1:COLUMN + WIDTH + 1])


def wait_for_screen(kovex, condition, what, timeout=20):
    """As screen_view's, reporting what the monitor window showed on a timeout."""
    return screen_view.wait_for_screen(kovex, condition, what, timeout,
                                       describe=lambda cells: "\n".join(monitor_lines(cells)))


def signed(value):
    return value - (1 << 32) if value & 0x80000000 else value


def expected_task_screen(task, slot):
    r = {name: signed(task[name]) for name in REGISTERS}
    return ["",
            f"  Task:        {task['TaskID']}  |  SCHED:       {slot}",
            "",
            f"  OBJ1:        {r['OBJ1']}  |  OBJ2:        {r['OBJ2']}",
            f"  C1:          {r['C1']}  |  C2:          {r['C2']}",
            f"  RET:         {r['RET']}",
            f"  INSTANCEID:  {r['INSTANCEID']}",
            f"  PC:          {r['PC']}",
            f"  STORE1:      {r['STORE1']}  |  STORE2:      {r['STORE2']}",
            f"  STORE3:      {r['STORE3']}  |  STORE4:      {r['STORE4']}",
            f"  STORE5:      {r['STORE5']}",
            "", "", "", ""]


IDLE_SCREEN = ["",
               "  Task:        IDLE  |  SCHED:       0",
               "",
               "  OBJ1:        IDLE  |  OBJ2:        IDLE",
               "  C1:          IDLE  |  C2:          IDLE",
               "  RET:         IDLE",
               "  INSTANCEID:  IDLE",
               "  PC:          IDLE",
               "  STORE1:      IDLE  |  STORE2:      IDLE",
               "  STORE3:      IDLE  |  STORE4:      IDLE",
               "  STORE5:      IDLE",
               "", "", "", ""]


class StoppedVm:
    """The machine held by the gdbstub at the entry of a main-loop pass, with the VM's records in reach."""

    def __init__(self, kovex):
        self.kovex = kovex
        self.gdb = kovex.gdb_between_passes()
        self.redraw = sym("_Z13redrawWindowsv")
        # The stack pointer at the compositor's entry from the main loop; tagged log lines enter it deeper.
        self.main_loop_esp = self.gdb.registers()["esp"]

    def u32(self, addr):
        return struct.unpack("<I", self.gdb.read_memory(addr, 4))[0]

    def current_task(self):
        """The current task's record (None while the VM is idle) and the scheduler's slot."""
        slot = self.u32(sym(SCHEDULER_STATE) + CURRENT_SLOT_OFFSET)
        if not self.gdb.read_memory(sym("_ZN11vm_instance8vmActiveE"), 1)[0]:
            return None, slot
        state = self.u32(sym("_ZN11vm_instance12currentStateE"))
        words = struct.unpack("<13I", self.gdb.read_memory(state, 13 * 4))
        task = dict(zip(("TaskID",) + REGISTERS, words))
        task["Halted"] = self.gdb.read_memory(state + 2108, 1)[0]
        return task, slot

    def task_slot_taken(self, slot):
        return self.u32(sym(SCHEDULER_STATE) + TASK_ENTRY_SIZE * slot) != 0

    def call_vm_init(self):
        """Runs vmInit as if redrawWindows had called it first thing: its return lands on redrawWindows'
        entry, with the stack as the main loop left it."""
        regs = self.gdb.registers()
        esp = regs["esp"] - 4
        self.gdb.write_memory(esp, struct.pack("<I", self.redraw))
        self.gdb.set_register("esp", esp)
        self.gdb.set_register("eip", sym("_ZN9scheduler6vmInitEv"))

    def run_to(self, addr):
        """Runs to the next execution of addr. A breakpoint under the stopped instruction would only report
        that instruction again, so it is stepped over first; a step can come back without having moved
        (seen on a busy host), so it is repeated until EIP leaves the instruction."""
        here = self.gdb.registers()["eip"]
        for _ in range(100):
            self.gdb.step()
            if self.gdb.registers()["eip"] != here:
                break
        else:
            raise AssertionError(f"single steps do not leave {here:#x}")
        self.gdb.hw_break(addr)
        self.gdb.cont()
        self.gdb.wait_stop()
        self.gdb.remove_hw_break(addr)

    def to_main_loop_entry(self):
        """Runs on to the compositor's next entry from the main loop (tagged log lines enter it deeper)."""
        while True:
            self.run_to(self.redraw)
            if self.gdb.registers()["esp"] == self.main_loop_esp:
                return

    def next_pass(self):
        """Runs on to the entry of the next main-loop pass: the screen then shows what the last pass drew."""
        passes = sym("main_loop_passes")
        before = self.u32(passes)
        self.to_main_loop_entry()
        assert (self.u32(passes) - before) & 0xFFFFFFFF == 1, "not stopped at the very next pass"

    def let_go(self):
        self.gdb.detach()
        self.kovex._gdb = None


def test_vmstate_is_idle_after_boot_then_follows_the_tasks_that_vm_init_starts(machine_factory):
    kovex = machine_factory(gdb=True)
    kovex.wait_for_boot()
    kovex.type_text("vmstate\n")
    cells = wait_for_screen(kovex, lambda c: monitor_lines(c)[1].startswith("  Task:"), "the VMSTATE window")
    assert monitor_lines(cells) == IDLE_SCREEN
    assert "VMSTATE*" in title_bar(cells)
    assert title_bar(cells).endswith("x")
    assert "[VM] INIT BEGIN." not in kovex.serial   # nothing started the machine at boot

    vm = StoppedVm(kovex)
    vm.call_vm_init()
    halt_handler = vm.u32(sym("_ZN11vm_instance9opCodeMapE") + 4 * HALT_OPCODE)
    vm.to_main_loop_entry()   # vmInit has returned into the compositor, within the same pass
    assert "[VM] INIT END." in kovex.serial
    assert vm.task_slot_taken(0) and vm.task_slot_taken(1)

    # While both tasks run: each pass draws the task that was current when it began.
    seen = set()
    for _ in range(12):
        task, slot = vm.current_task()
        vm.next_pass()
        lines = monitor_lines(kovex.screen_cells(GLYPHS))
        if task is None:
            assert lines == IDLE_SCREEN[:1] + [f"  Task:        IDLE  |  SCHED:       {slot}"] + IDLE_SCREEN[2:]
        else:
            assert lines == expected_task_screen(task, slot)
            assert (task["TaskID"], slot) in ((1, 0), (2, 1))
            seen.add(task["TaskID"])
    assert seen == {1, 2}

    # Task A's halt: its count is done, and the screen shows it before the scheduler lets it go.
    vm.run_to(halt_handler)
    task, slot = vm.current_task()
    assert (task["TaskID"], slot) == (1, 0)
    assert (task["C1"], task["C2"], task["RET"], task["STORE1"], task["PC"]) == (50, 50, 50, 15, 44)
    vm.next_pass()
    vm.next_pass()
    assert monitor_lines(kovex.screen_cells(GLYPHS)) == expected_task_screen(task, 0)

    # The switch away from the halted task removes it; from then on only task B runs.
    task, slot = vm.current_task()
    assert not vm.task_slot_taken(0)
    assert (task["TaskID"], slot, task["INSTANCEID"]) == (2, 1, 2)
    vm.next_pass()
    assert monitor_lines(kovex.screen_cells(GLYPHS)) == expected_task_screen(task, 1)
    vm.let_go()

    cells = wait_for_screen(kovex, lambda c: monitor_lines(c)[7] in {f"  PC:          {pc}" for pc in range(4)},
                            "task B idling")
    lines = monitor_lines(cells)
    assert lines[1] == "  Task:        2  |  SCHED:       1"
    assert lines[4] == "  C1:          0  |  C2:          0"


def test_vmlog_opens_an_empty_window_titled_vmlog(machine_factory):
    kovex = machine_factory()
    kovex.wait_for_boot()
    kovex.type_text("vmlog\n")
    cells = wait_for_screen(kovex, lambda c: "VMLOG*" in title_bar(c), "the VMLOG window")
    assert title_bar(cells).endswith("x")
    assert monitor_lines(cells) == [""] * HEIGHT
    # The client area is the window's own cleared cells, not what lies behind it.
    client = [cells[r][c] for r in range(ROW, ROW + HEIGHT) for c in range(COLUMN, COLUMN + WIDTH)]
    assert {bg for _, _, bg in client} == {0x0000}
