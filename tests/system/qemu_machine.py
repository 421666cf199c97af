# tests/system/qemu_machine.py
# One Kovex machine per object: a QEMU (TCG) booting build/kovex.iso, with COM1 captured to a file, the QMP
# monitor (and HMP through it), keyboard and mouse input, screendumps decoded into text cells, and an optional
# gdbstub (gdbstub.py). Every wait has a timeout, so a hung guest fails one test.
#
# Only the Python standard library and PIL are used; QEMU is the only program run.
import atexit
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from pathlib import Path

from gdbstub import GdbStub
from kernel_build import kernel_image
from kernel_elf import elf_symbols
from qmp import QMP, connect_unix, parse_info_registers
from screen_decode import decode_cells
from serial_capture import SerialCapture
from timeouts import TIMEOUT_SCALE, scaled

QEMU = os.environ.get("KOVEX_QEMU", "qemu-system-i386")

BOOT_DONE_LINE = "MAIN: ENTERING REDRAW LOOP."
KEY_EVENT_GAP = 0.025                # seconds between two keyboard events
MOUSE_STEP = 200                     # pixels per axis in one QEMU motion event: one packet's worth


# ---------------------------------------------------------------------------------------------------------
# Keyboard: US layout.
# ---------------------------------------------------------------------------------------------------------

_PLAIN_KEYS = {" ": "spc", "\n": "ret", "\t": "tab", "\b": "backspace", "-": "minus", "=": "equal",
               "[": "bracket_left", "]": "bracket_right", "\\": "backslash", ";": "semicolon",
               "'": "apostrophe", "`": "grave_accent", ",": "comma", ".": "dot", "/": "slash"}
_SHIFTED_KEYS = {"!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7", "*": "8", "(": "9",
                 ")": "0", "_": "minus", "+": "equal", "{": "bracket_left", "}": "bracket_right",
                 "|": "backslash", ":": "semicolon", '"': "apostrophe", "~": "grave_accent", "<": "comma",
                 ">": "dot", "?": "slash"}


def key_for_char(ch):
    """(qcode, shifted) for one character on a US keyboard."""
    if "a" <= ch <= "z" or "0" <= ch <= "9":
        return ch, False
    if "A" <= ch <= "Z":
        return ch.lower(), True
    if ch in _PLAIN_KEYS:
        return _PLAIN_KEYS[ch], False
    if ch in _SHIFTED_KEYS:
        return _SHIFTED_KEYS[ch], True
    raise ValueError(f"no US key types {ch!r}")



# ---------------------------------------------------------------------------------------------------------
# The machine.
# ---------------------------------------------------------------------------------------------------------

def _die_with_parent():
    # Set in the child before exec: a crashed test process takes its QEMU with it.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG
    except Exception:
        pass


_LIVE_MACHINES = set()


@atexit.register
def _stop_forgotten_machines():
    for machine in list(_LIVE_MACHINES):
        machine.stop()


class Kovex:
    """One QEMU running Kovex. Files (COM1 log, QEMU's stderr, dumps) live in workdir."""

    def __init__(self, workdir, memory_mb=128, disks=(), rtc_base=None, cpu=None, extra_args=(),
                 network_args=None, paused=False, gdb=False, com2=False, command_prefix=(), com2_read_interval=0):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.drain_keys = True   # press() waits for the guest to read its keys; off where nothing reads them
        self.memory_mb = memory_mb
        self.disks = [Path(d) for d in disks]
        if len(self.disks) > 3:
            raise ValueError("three IDE disks at most (the CD-ROM takes the secondary master)")
        self.rtc_base = rtc_base
        self.cpu = cpu
        self.extra_args = list(extra_args)
        self.network_args = ["-nic", "none"] if network_args is None else list(network_args)
        self.command_prefix = list(command_prefix)   # e.g. ip netns exec NAME: QEMU runs inside a namespace
        self.paused = paused
        self.use_gdb = gdb
        self.use_com2 = com2
        self.com2_read_interval = com2_read_interval   # seconds between reads of COM2: a slow peer when > 0
        self._com2 = None
        self._com2_capture = SerialCapture("COM2")
        self.serial_path = self.workdir / "com1.log"
        self.stderr_path = self.workdir / "qemu-stderr.log"
        self.process = None
        self._qmp = None
        self._gdb = None
        self._sockdir = None
        self._dump_counter = 0
        self._events_taken = set()

    # -- life --
    def command_line(self):
        args = self.command_prefix + [QEMU, "-name", f"kovex-{os.getpid()}-{id(self):x}",
                "-cdrom", str(kernel_image()[0]), "-boot", "d", "-m", str(self.memory_mb),
                "-display", "none", "-vga", "std", "-monitor", "none", "-parallel", "none",
                "-chardev", f"file,id=com1,path={self.serial_path}", "-serial", "chardev:com1",
                "-qmp", f"unix:{self._qmp_path},server=on,wait=off", "-S"]
        drive_indexes = (0, 1, 3)
        for index, disk in zip(drive_indexes, self.disks):
            args += ["-drive", f"file={disk},format=raw,if=ide,index={index},media=disk"]
        if self.rtc_base is not None:
            args += ["-rtc", f"base={self.rtc_base}"]
        if self.cpu is not None:
            args += ["-cpu", self.cpu]
        if self.use_gdb:
            args += ["-chardev", f"socket,path={self._gdb_path},server=on,wait=off,id=gdb0", "-gdb", "chardev:gdb0"]
        if self.use_com2:
            args += ["-chardev", f"socket,path={self._com2_path},server=on,wait=off,id=com2", "-serial", "chardev:com2"]
        args += self.network_args
        args += self.extra_args
        return args

    def start(self, timeout=30):
        kernel_image()
        # Unix socket paths are short (108 bytes), so sockets live in their own short directory.
        self._sockdir = Path(tempfile.mkdtemp(prefix="kvx"))
        _LIVE_MACHINES.add(self)
        self._qmp_path = self._sockdir / "qmp"
        self._gdb_path = self._sockdir / "gdb"
        self._com2_path = self._sockdir / "com2"
        self.serial_path.write_bytes(b"")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(self.command_line(), stdin=subprocess.DEVNULL, stdout=self._stderr,
                                        stderr=self._stderr, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + scaled(timeout)
        while not self._qmp_path.exists():
            self._check_alive()
            if time.monotonic() > deadline:
                raise AssertionError("QEMU did not open its QMP socket")
            time.sleep(0.01)
        self._qmp = QMP(self._qmp_path, max(1.0, deadline - time.monotonic()))
        if self.use_com2:
            # Connected before the CPU starts, so not a byte the guest sends is lost.
            self._com2 = connect_unix(self._com2_path, deadline)
            sock = self._com2
            self._com2_capture.follow(lambda: sock.recv(65536), self.com2_read_interval)
        if not self.paused:
            self._qmp.execute("cont")
        return self

    def stop(self, timeout=10):
        """Quit QEMU (kill it if it does not go within the timeout) and release sockets."""
        if self._gdb is not None:
            self._gdb.close()
            self._gdb = None
        if self.process is not None and self.process.poll() is None:
            try:
                self._qmp.execute("quit", timeout=timeout)
            except Exception:
                pass
            try:
                self.process.wait(scaled(timeout))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._qmp is not None:
            self._qmp.close()
        if self._com2 is not None:
            self._com2.close()
            self._com2 = None
        if getattr(self, "_stderr", None) is not None:
            self._stderr.close()
            self._stderr = None
        if self._sockdir is not None:
            shutil.rmtree(self._sockdir, ignore_errors=True)
            self._sockdir = None
        _LIVE_MACHINES.discard(self)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def _check_alive(self):
        if self.process.poll() is not None:
            raise AssertionError(f"QEMU exited with status {self.process.returncode}: "
                                 f"{self.stderr_path.read_text(errors='replace')[-2000:]}")

    # -- COM2: the terminal's serial line --
    @property
    def com2(self):
        """Everything the guest has sent on COM2 (bytes as latin-1)."""
        return self._com2_capture.text

    def com2_send(self, text):
        """Bytes to the guest's COM2, as a person types them on a serial terminal (str as latin-1). QEMU holds
        what the guest's receive FIFO has no room for, so nothing is lost however fast it goes."""
        self._com2.sendall(text.encode("latin-1") if isinstance(text, str) else bytes(text))

    def wait_for_com2(self, pattern, timeout=30, start=0):
        """Like wait_for_serial, on what came out of COM2."""
        return self._com2_capture.wait_for(pattern, timeout, start, alive=lambda: self.running)

    # -- COM1 --
    @property
    def serial_bytes(self):
        try:
            return self.serial_path.read_bytes()
        except FileNotFoundError:
            return b""

    @property
    def serial(self):
        """The whole COM1 log so far (bytes as latin-1, so CR, LF and every byte survive)."""
        return self.serial_bytes.decode("latin-1")

    def serial_tail(self, lines=40):
        return "\n".join(self.serial.splitlines()[-lines:])

    def wait_for_serial(self, pattern, timeout=30, start=0):
        """Wait until COM1 (from offset start) contains pattern: a str is a literal substring, a compiled
        regular expression is searched. Returns the re.Match (offsets into the whole log)."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + scaled(timeout)
        while True:
            text = self.serial
            match = regex.search(text, start)
            if match:
                return match
            if not self.running:
                raise AssertionError(f"QEMU exited before COM1 showed {regex.pattern!r}; serial tail:\n"
                                     f"{self.serial_tail()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"COM1 did not show {regex.pattern!r} within {timeout} s; serial tail:\n"
                                     f"{self.serial_tail()}")
            time.sleep(0.02)

    def wait_for_boot(self, timeout=60):
        """Waits for the main-loop line, then for the screen to have caught up with the log."""
        found = self.wait_for_serial(BOOT_DONE_LINE, timeout)
        self.wait_for_redraw()
        return found

    def wait_for_redraw(self, passes=2, timeout=30):
        """Waits until the main loop has run `passes` more times, so every compositor pass that was due when
        this was called has reached the screen. Used only to pace screendumps, never as evidence."""
        counter = self.symbol("main_loop_passes")
        deadline = time.monotonic() + timeout * TIMEOUT_SCALE
        start = self.read_u32(counter)
        while (self.read_u32(counter) - start) & 0xFFFFFFFF < passes:
            if time.monotonic() > deadline:
                raise AssertionError(f"the main loop did not run {passes} more passes in {timeout} s\n"
                                     + self.serial_tail())
            time.sleep(0.01)

    # -- monitor --
    def qmp(self, command, **arguments):
        """Run a QMP command; returns its "return" value. Argument names go to QEMU as given, so spell the
        ones with a dash through a dict: m.qmp("memsave", val=0, size=4, filename=f, **{"cpu-index": 0})."""
        return self._qmp.execute(command, arguments)

    def hmp(self, command_line):
        return self._qmp.execute("human-monitor-command", {"command-line": command_line})

    @property
    def events(self):
        """Every QMP event seen so far, oldest first."""
        with self._qmp.cond:
            return list(self._qmp.events)

    def wait_for_event(self, name, timeout=30):
        """The oldest event called name that no earlier wait_for_event returned (it may have arrived before
        this call); waits for it if there is none."""
        deadline = time.monotonic() + scaled(timeout)
        q = self._qmp
        with q.cond:
            while True:
                for i, event in enumerate(q.events):
                    if event["event"] == name and i not in self._events_taken:
                        self._events_taken.add(i)
                        return event
                if q.closed:
                    raise AssertionError(f"QMP closed before event {name}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {name} event within {timeout} s; events: "
                                         f"{[e['event'] for e in q.events]}")
                q.cond.wait(min(left, 0.5))

    def registers(self):
        """The current CPU's registers from HMP 'info registers' (see parse_info_registers)."""
        return parse_info_registers(self.hmp("info registers"))

    def resume(self):
        self._qmp.execute("cont")

    def pause(self):
        self._qmp.execute("stop")

    # -- memory --
    def _dump(self, command, addr, size, extra):
        self._dump_counter += 1
        path = self.workdir / f"dump-{self._dump_counter}.bin"
        try:
            self._qmp.execute(command, dict(val=addr, size=size, filename=str(path), **extra))
            data = path.read_bytes()
        finally:
            path.unlink(missing_ok=True)
        if len(data) != size:
            raise AssertionError(f"{command} returned {len(data)} bytes, not {size}")
        return data

    def read_virtual(self, addr, size):
        """size bytes at a virtual address, through the CPU's current paging (QMP memsave)."""
        return self._dump("memsave", addr, size, {"cpu-index": 0})

    def read_physical(self, addr, size):
        return self._dump("pmemsave", addr, size, {})

    def read_u32(self, addr):
        return struct.unpack("<I", self.read_virtual(addr, 4))[0]

    def read_u16(self, addr):
        return struct.unpack("<H", self.read_virtual(addr, 2))[0]

    def symbol(self, name):
        """The address of a symbol of build/kovex.elf."""
        symbols = elf_symbols()
        if name not in symbols:
            raise KeyError(f"{name} is not in the kernel's symbol table")
        return symbols[name][0]

    # -- input --
    def _key(self, qcode, down):
        self._qmp.execute("input-send-event", {"events": [
            {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}]})

    def send_key(self, qcode, down):
        """One key event at once, without the pacing of key_down and key_up: for holding keys down while the
        machine starts, where nothing reads the keyboard yet."""
        self._key(qcode, down)

    def key_down(self, qcode):
        self._key(qcode, True)
        time.sleep(KEY_EVENT_GAP)

    def key_up(self, qcode):
        self._key(qcode, False)
        time.sleep(KEY_EVENT_GAP)

    def press(self, *qcodes):
        """A key or a combination: every key down in the order given, then up in reverse order. Then, unless
        drain_keys is off, waits for the guest to take every byte the keyboard sent: QEMU's keyboard queue
        holds only 16 bytes, so typing faster than a busy or starved guest reads would lose keys."""
        for q in qcodes:
            self.key_down(q)
        for q in reversed(qcodes):
            self.key_up(q)
        if self.drain_keys:
            self.wait_for_keyboard_drained()

    def wait_until_halted(self, timeout=30):
        """Waits until the processor sits in HLT with interrupts off, as the fault screen leaves it; returns
        the registers then."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            regs = self.registers()
            if regs["HLT"] and not regs["EFL"] & (1 << 9):
                return regs
            if time.monotonic() > deadline:
                raise AssertionError(f"the processor did not halt in {timeout} s\n" + self.serial_tail())
            time.sleep(0.05)

    def wait_for_keyboard_drained(self, timeout=20):
        """Waits until the 8042's output buffer is empty (status port 0x64, bit 0), read through the monitor;
        a status read has no side effect on the controller."""
        deadline = time.monotonic() + scaled(timeout)
        polls = 0
        while int(self.hmp("i /b 0x64").split("=")[1], 16) & 1:
            polls += 1
            # A key can end the system (a fault screen halts inside the keyboard interrupt): a processor
            # halted with interrupts off reads nothing more, so there is nothing left to wait for.
            if polls % 20 == 0:
                regs = self.registers()
                if regs["HLT"] and not regs["EFL"] & (1 << 9):
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"the guest did not read the keyboard for {timeout} s\n" + self.serial_tail())
            time.sleep(0.005)

    def type_text(self, text):
        """Type text on a US keyboard, one key at a time, with Shift where needed ('\\n' is Enter)."""
        for ch in text:
            qcode, shifted = key_for_char(ch)
            if shifted:
                self.press("shift", qcode)
            else:
                self.press(qcode)

    def mouse_move(self, dx, dy):
        """Relative motion in screen directions (+y is down). QEMU turns one event into at most a few packets
        of up to 255 counts each and keeps the rest for the next event, so a long move goes as steps of at
        most MOUSE_STEP, each taken by the guest (unless drain_keys is off) before the next."""
        while True:
            step_x = max(-MOUSE_STEP, min(MOUSE_STEP, dx))
            step_y = max(-MOUSE_STEP, min(MOUSE_STEP, dy))
            self._qmp.execute("input-send-event", {"events": [
                {"type": "rel", "data": {"axis": "x", "value": step_x}},
                {"type": "rel", "data": {"axis": "y", "value": step_y}}]})
            time.sleep(KEY_EVENT_GAP)
            if self.drain_keys:
                self.wait_for_keyboard_drained()
            dx, dy = dx - step_x, dy - step_y
            if dx == 0 and dy == 0:
                return

    def mouse_button(self, button, down):
        """button: "left", "middle" or "right" (QEMU InputButton names)."""
        self._qmp.execute("input-send-event", {"events": [
            {"type": "btn", "data": {"down": down, "button": button}}]})
        time.sleep(KEY_EVENT_GAP)

    def mouse_click(self, button="left"):
        self.mouse_button(button, True)
        self.mouse_button(button, False)

    # -- screen --
    def screendump(self, path=None):
        """The screen as a PIL RGB image (QMP screendump, PNG); kept at path if one is given."""
        from PIL import Image
        self._dump_counter += 1
        target = Path(path) if path else self.workdir / f"screen-{self._dump_counter}.png"
        self._qmp.execute("screendump", {"filename": str(target), "format": "png"})
        with Image.open(target) as image:
            result = image.convert("RGB")
            result.load()
        if path is None:
            target.unlink(missing_ok=True)
        return result

    def screen_cells(self, glyphs):
        """The screen as 48 rows of 128 (char, fg_rgb565, bg_rgb565) cells; see decode_cells."""
        return decode_cells(self.screendump(), glyphs)

    # -- gdbstub --
    def gdb(self):
        """The gdbstub client (needs gdb=True). Connecting stops the machine if it runs (QEMU does that);
        detach() lets it run again, and a later gdb() connects anew."""
        if not self.use_gdb:
            raise ValueError("this machine was started without gdb=True")
        if self._gdb is None or self._gdb.closed:
            self._gdb = GdbStub(self._gdb_path)
        return self._gdb

    def break_at(self, addr, timeout=30):
        """Run to a hardware breakpoint at addr, a linear address (the physical one while paging is off, as at
        kernel_entry: symbol - KERNEL_OFFSET). The machine stays stopped there; returns the gdbstub registers."""
        g = self.gdb()
        g.hw_break(addr)
        g.cont()
        g.wait_stop(timeout)
        g.remove_hw_break(addr)
        return g.registers()

    def gdb_between_passes(self, timeout=30):
        """The gdbstub, with the machine stopped at the entry of redrawWindows in the main loop: a point where
        no tracer push or window update is half done, so a test that moves EIP from there leaves the kernel's
        records whole (stopping at an arbitrary instruction could cut a push in two)."""
        self.break_at(self.symbol("_Z13redrawWindowsv"), timeout)
        return self.gdb()

    # -- failure evidence --
    def save_artifacts(self, directory, prefix="machine"):
        """Keep a PNG of the screen, the COM1 log and its tail, and QEMU's stderr in directory."""
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.serial_path, directory / f"{prefix}-com1.log")
        (directory / f"{prefix}-com1-tail.txt").write_text(self.serial_tail(100) + "\n", encoding="latin-1")
        if self.stderr_path.exists():
            shutil.copyfile(self.stderr_path, directory / f"{prefix}-qemu-stderr.log")
        if self.running:
            try:
                self.screendump(directory / f"{prefix}-screen.png")
            except Exception as error:   # a wedged QEMU must not hide the test's own failure
                (directory / f"{prefix}-screen-error.txt").write_text(f"{error}\n")
