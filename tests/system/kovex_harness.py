# tests/system/kovex_harness.py
# One Kovex machine per object: a QEMU (TCG) booting build/kovex.iso, with COM1 captured to a file, the QMP
# monitor (and HMP through it), keyboard and mouse input, screendumps decoded into text cells, and an optional
# gdbstub with a small remote-serial-protocol client. Every wait has a timeout, so a hung guest fails one test.
#
# Only the Python standard library and PIL are used; QEMU is the only program run.

import array
import atexit
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KOVEX_BUILD_DIR", REPO_ROOT / "build"))
KERNEL_ISO = BUILD_DIR / "kovex.iso"
KERNEL_ELF = BUILD_DIR / "kovex.elf"
QEMU = os.environ.get("KOVEX_QEMU", "qemu-system-i386")

# Every timeout is multiplied by this, for slow or crowded hosts.
TIMEOUT_SCALE = float(os.environ.get("KOVEX_TIMEOUT_SCALE", "1"))

KERNEL_OFFSET = 0xC0000000           # kernel virtual = physical + KERNEL_OFFSET
BOOT_DONE_LINE = "MAIN: ENTERING REDRAW LOOP."
SCREEN_CELL_WIDTH = 8
SCREEN_CELL_HEIGHT = 16
KEY_EVENT_GAP = 0.025                # seconds between two keyboard events
MOUSE_STEP = 200                     # pixels per axis in one QEMU motion event: one packet's worth


def _scaled(timeout):
    return timeout * TIMEOUT_SCALE


_IMAGE = None


def kernel_image(timeout=120):
    """(iso, elf): this process's copy of build/kovex.iso and build/kovex.elf, taken once both exist and have
    settled (the ISO is packed after the ELF is linked), so a rebuild during a run cannot hand a test half an
    image or an ELF that does not match the booted one."""
    global _IMAGE
    if _IMAGE is not None:
        return _IMAGE
    deadline = time.monotonic() + _scaled(timeout)
    while True:
        try:
            before = (KERNEL_ISO.stat(), KERNEL_ELF.stat())
            settled = time.time() - max(st.st_mtime for st in before) > 1.0
            if before[0].st_mtime_ns >= before[1].st_mtime_ns and settled:
                copy_dir = Path(tempfile.mkdtemp(prefix="kovex-image-"))
                atexit.register(shutil.rmtree, copy_dir, True)
                iso, elf = copy_dir / "kovex.iso", copy_dir / "kovex.elf"
                shutil.copyfile(KERNEL_ISO, iso)
                shutil.copyfile(KERNEL_ELF, elf)
                after = (KERNEL_ISO.stat(), KERNEL_ELF.stat())
                if [(s.st_mtime_ns, s.st_size) for s in before] == [(s.st_mtime_ns, s.st_size) for s in after]:
                    _IMAGE = (iso, elf)
                    return _IMAGE
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise FileNotFoundError(f"no settled {KERNEL_ISO} and {KERNEL_ELF}: build first")
        time.sleep(0.5)


# ---------------------------------------------------------------------------------------------------------
# ELF32 reading, in pure Python.
# ---------------------------------------------------------------------------------------------------------

_ELF_CACHE = {}


def _elf_bytes(path):
    path = Path(path) if path is not None else kernel_image()[1]
    stat = path.stat()
    key = (str(path), stat.st_mtime_ns, stat.st_size)
    data = _ELF_CACHE.get(key)
    if data is None:
        data = path.read_bytes()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError(f"{path} is not a little-endian ELF32 file")
        _ELF_CACHE.clear()
        _ELF_CACHE[key] = data
    return data


def _elf_sections(data):
    (e_shoff,) = struct.unpack_from("<I", data, 0x20)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = []
    for i in range(e_shnum):
        sections.append(struct.unpack_from("<10I", data, e_shoff + i * e_shentsize))
    return sections   # (name, type, flags, addr, offset, size, link, info, addralign, entsize)


def elf_symbols(path=None):
    """Every named symbol of the ELF's symbol table: name -> (value, size, type)."""
    data = _elf_bytes(path)
    sections = _elf_sections(data)
    symbols = {}
    for sh in sections:
        if sh[1] != 2:   # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        str_off = strtab[4]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, st_value, st_size, st_info, _other, st_shndx = struct.unpack_from("<IIIBBH", data, off)
            if st_name == 0:
                continue
            end = data.index(b"\0", str_off + st_name)
            name = data[str_off + st_name:end].decode("latin-1")
            symbols[name] = (st_value, st_size, st_info & 0xF)
    return symbols


def elf_load_segments(path=None):
    """The PT_LOAD program headers as dicts: vaddr, paddr, filesz, memsz, flags (R=4 W=2 X=1), data (file bytes)."""
    data = _elf_bytes(path)
    e_phoff, = struct.unpack_from("<I", data, 0x1C)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 0x2A)
    segments = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align = struct.unpack_from(
            "<8I", data, e_phoff + i * e_phentsize)
        if p_type != 1:
            continue
        segments.append(dict(vaddr=p_vaddr, paddr=p_paddr, filesz=p_filesz, memsz=p_memsz, flags=p_flags,
                             align=p_align, data=data[p_offset:p_offset + p_filesz]))
    return segments


def elf_entry(path=None):
    return struct.unpack_from("<I", _elf_bytes(path), 0x18)[0]


# ---------------------------------------------------------------------------------------------------------
# Screen decoding, in pure Python (no QEMU needed).
# ---------------------------------------------------------------------------------------------------------

def rgb888_to_rgb565(r, g, b):
    # QEMU widens RGB565 by copying the top bits into the new low bits (or by leaving them zero, depending on the
    # display path); either way the original value is the top 5/6/5 bits.
    return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)


def rgb565_to_rgb888(c):
    """The 8-bit RGB that QEMU's PNG screendump shows for an RGB565 pixel (bit replication)."""
    r, g, b = (c >> 11) & 0x1F, (c >> 5) & 0x3F, c & 0x1F
    return ((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2))


def _glyph_patterns(glyphs):
    """Pattern (16 row bytes) -> character code. Where several glyphs look the same, printable ASCII wins, then
    the lowest code."""
    if isinstance(glyphs, (bytes, bytearray, memoryview)):
        flat = bytes(glyphs)
        if len(flat) != 256 * SCREEN_CELL_HEIGHT:
            raise ValueError("a flat glyph table has 256 glyphs of 16 row bytes")
        table = [flat[i * 16:(i + 1) * 16] for i in range(256)]
    else:
        table = [bytes(g) for g in glyphs]
        if len(table) != 256 or any(len(g) != SCREEN_CELL_HEIGHT for g in table):
            raise ValueError("a glyph table has 256 glyphs of 16 row bytes")
    order = list(range(32, 127)) + [c for c in range(256) if not 32 <= c < 127]
    patterns = {}
    for code in order:
        patterns.setdefault(table[code], code)
    return patterns


def _image_rgb565(image):
    """The image as a flat array of RGB565 values, row by row."""
    rgb = image.convert("RGB").tobytes()
    out = array.array("H", bytes(2 * (len(rgb) // 3)))
    for i in range(len(out)):
        j = 3 * i
        out[i] = ((rgb[j] >> 3) << 11) | ((rgb[j + 1] >> 2) << 5) | (rgb[j + 2] >> 3)
    return out


def decode_cells(image, glyphs):
    """Decode a screen image into rows of (char, fg_rgb565, bg_rgb565) cells of 8x16 pixels.

    A cell's lit pixels (foreground) must match one glyph of the table exactly; char is that glyph's character
    (chr(code)) or None. A cell of one colour is a blank glyph (colour = background, fg None, as the foreground
    cannot be seen) or, failing that, a full glyph (colour = foreground, bg None). A cell of two colours is tried
    both ways, the rarer colour as foreground first. A cell that matches no glyph keeps char None, with the rarer
    colour as fg and the commoner as bg (more than two colours: the two commonest)."""
    patterns = _glyph_patterns(glyphs)
    width, height = image.size
    pixels = _image_rgb565(image)
    cols, rows = width // SCREEN_CELL_WIDTH, height // SCREEN_CELL_HEIGHT
    blank = bytes(SCREEN_CELL_HEIGHT)
    full = b"\xff" * SCREEN_CELL_HEIGHT
    result = []
    for row in range(rows):
        line = []
        for col in range(cols):
            base = row * SCREEN_CELL_HEIGHT * width + col * SCREEN_CELL_WIDTH
            cell_rows = [pixels[base + y * width: base + y * width + SCREEN_CELL_WIDTH]
                         for y in range(SCREEN_CELL_HEIGHT)]
            counts = {}
            for r in cell_rows:
                for p in r:
                    counts[p] = counts.get(p, 0) + 1
            if len(counts) == 1:
                (colour,) = counts
                if blank in patterns:
                    line.append((chr(patterns[blank]), None, colour))
                elif full in patterns:
                    line.append((chr(patterns[full]), colour, None))
                else:
                    line.append((None, None, colour))
                continue
            by_count = sorted(counts, key=lambda c: (counts[c], c))
            if len(counts) > 2:
                line.append((None, by_count[-2], by_count[-1]))
                continue
            rare, common = by_count
            cell = (None, rare, common)
            for fg, bg in ((rare, common), (common, rare)):
                pattern = bytes(sum(0x80 >> x for x in range(SCREEN_CELL_WIDTH) if r[x] == fg) for r in cell_rows)
                code = patterns.get(pattern)
                if code is not None:
                    cell = (chr(code), fg, bg)
                    break
            line.append(cell)
        result.append(line)
    return result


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
# QMP.
# ---------------------------------------------------------------------------------------------------------

class QMPError(Exception):
    pass


def _connect_unix(path, deadline):
    """A stream socket connected to a unix socket that QEMU may not have opened yet."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            sock.connect(str(path))
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > deadline:
                sock.close()
                raise
            time.sleep(0.01)


class _QMP:
    """A QMP connection: commands are sent one at a time; a reader thread files replies and events."""

    def __init__(self, path, timeout):
        deadline = time.monotonic() + timeout
        self.sock = _connect_unix(path, deadline)
        self.sock.settimeout(max(1.0, deadline - time.monotonic()))   # for the greeting only
        self.file = self.sock.makefile("rb")
        self.lock = threading.Lock()        # one command at a time
        self.cond = threading.Condition()
        self.replies = {}
        self.events = []
        self.closed = False
        self.next_id = 0
        greeting = json.loads(self.file.readline())
        if "QMP" not in greeting:
            raise QMPError(f"unexpected QMP greeting {greeting}")
        self.sock.settimeout(None)
        self.thread = threading.Thread(target=self._reader, daemon=True)
        self.thread.start()
        self.execute("qmp_capabilities")

    def _reader(self):
        try:
            for line in self.file:
                message = json.loads(line)
                with self.cond:
                    if "event" in message:
                        self.events.append(message)
                    elif "id" in message:
                        self.replies[message["id"]] = message
                    self.cond.notify_all()
        except (OSError, ValueError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def execute(self, command, arguments=None, timeout=30):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            message = {"execute": command, "id": ident}
            if arguments:
                message["arguments"] = arguments
            self.sock.sendall(json.dumps(message).encode() + b"\n")
            deadline = time.monotonic() + _scaled(timeout)
            with self.cond:
                while ident not in self.replies:
                    if self.closed:
                        raise QMPError(f"QMP closed while waiting for {command}")
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise QMPError(f"no QMP reply to {command} within {timeout} s")
                    self.cond.wait(left)
                reply = self.replies.pop(ident)
        if "error" in reply:
            raise QMPError(f"{command}: {reply['error'].get('class')}: {reply['error'].get('desc')}")
        return reply.get("return")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---------------------------------------------------------------------------------------------------------
# GDB remote serial protocol.
# ---------------------------------------------------------------------------------------------------------

GDB_REGISTERS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags",
                 "cs", "ss", "ds", "es", "fs", "gs")


class GdbError(Exception):
    pass


class GdbStub:
    """A minimal client for QEMU's gdbstub (i386). Connecting stops a running machine (QEMU does that)."""

    def __init__(self, path, timeout=10):
        deadline = time.monotonic() + _scaled(timeout)
        self.sock = _connect_unix(path, deadline)
        self.buffer = b""
        self.closed = False
        self.target_running = False   # after cont() until its stop reply is read
        self.last_stop = self.request("?")

    # -- packets --
    def _recv_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise GdbError("gdbstub timeout")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise GdbError("gdbstub timeout") from None
        if not chunk:
            raise GdbError("gdbstub closed the connection")
        self.buffer += chunk

    def _send_packet(self, payload, timeout=10):
        body = payload.encode("latin-1")
        frame = b"$" + body + b"#%02x" % (sum(body) & 0xFF)
        deadline = time.monotonic() + _scaled(timeout)
        for _attempt in range(5):
            self.sock.sendall(frame)
            while True:
                while not self.buffer:
                    self._recv_some(deadline)
                ack, self.buffer = self.buffer[:1], self.buffer[1:]
                if ack == b"+":
                    return
                if ack == b"-":
                    break
                # anything else before the ack is noise; drop it
        raise GdbError(f"gdbstub refused packet {payload!r}")

    def _read_packet(self, timeout=10):
        deadline = time.monotonic() + _scaled(timeout)
        while True:
            start = self.buffer.find(b"$")
            if start >= 0:
                end = self.buffer.find(b"#", start)
                if end >= 0 and len(self.buffer) >= end + 3:
                    body = self.buffer[start + 1:end]
                    checksum = int(self.buffer[end + 1:end + 3], 16)
                    self.buffer = self.buffer[end + 3:]
                    if sum(body) & 0xFF != checksum:
                        self.sock.sendall(b"-")
                        continue
                    self.sock.sendall(b"+")
                    return body.decode("latin-1")
            self._recv_some(deadline)

    def request(self, payload, timeout=10):
        if self.target_running:
            # QEMU takes any byte sent to a running machine as a stop request and drops the packet.
            raise GdbError(f"{payload!r} sent while the machine runs: interrupt() or wait_stop() first")
        self._send_packet(payload, timeout)
        return self._read_packet(timeout)

    def _ok(self, payload):
        reply = self.request(payload)
        if reply != "OK":
            raise GdbError(f"{payload!r}: {reply!r}")

    # -- commands --
    def hw_break(self, addr):
        self._ok(f"Z1,{addr:x},1")

    def remove_hw_break(self, addr):
        self._ok(f"z1,{addr:x},1")

    def cont(self):
        """Resume; the stop reply is read by wait_stop (or interrupt)."""
        self._send_packet("c")
        self.target_running = True

    def wait_stop(self, timeout=30):
        """The next stop reply (e.g. 'T05thread:01;'); raises GdbError on timeout."""
        while True:
            reply = self._read_packet(timeout)
            if reply[:1] in ("T", "S", "W", "X"):
                self.last_stop = reply
                self.target_running = False
                return reply

    def interrupt(self, timeout=10):
        self.sock.sendall(b"\x03")
        return self.wait_stop(timeout)

    def step(self, timeout=10):
        if self.target_running:
            raise GdbError("step while the machine runs: interrupt() or wait_stop() first")
        self._send_packet("s")
        return self.wait_stop(timeout)

    def registers(self):
        reply = self.request("g")
        if len(reply) < 8 * len(GDB_REGISTERS):
            raise GdbError(f"short register reply {reply!r}")
        raw = bytes.fromhex(reply[:8 * len(GDB_REGISTERS)])
        return dict(zip(GDB_REGISTERS, struct.unpack("<16I", raw)))

    def set_register(self, name, value):
        # QEMU answers 'P' only to clients that read its target description, so write the whole block with 'G'.
        index = GDB_REGISTERS.index(name.lower())
        block = self.request("g")
        word = struct.pack("<I", value & 0xFFFFFFFF).hex()
        self._ok("G" + block[:8 * index] + word + block[8 * index + 8:])

    def read_memory(self, addr, size):
        out = b""
        while len(out) < size:
            n = min(1024, size - len(out))
            reply = self.request(f"m{addr + len(out):x},{n:x}")
            if reply.startswith("E") and len(reply) == 3:
                raise GdbError(f"cannot read {addr + len(out):#x}: {reply}")
            out += bytes.fromhex(reply)
        return out

    def write_memory(self, addr, data):
        for off in range(0, len(data), 1024):
            chunk = bytes(data[off:off + 1024])
            self._ok(f"M{addr + off:x},{len(chunk):x}:{chunk.hex()}")

    def detach(self):
        """Let go of the machine; QEMU lets it run."""
        try:
            if self.target_running:
                self.interrupt()
            self.request("D", timeout=5)
        finally:
            self.close()

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------------------
# The machine.
# ---------------------------------------------------------------------------------------------------------

_REGISTER_WORD = re.compile(r"\b([A-Z][A-Z0-9]*)\s*=\s*([0-9a-fA-F]+)\b")
_SEGMENT_LINE = re.compile(r"^(ES|CS|SS|DS|FS|GS|LDT|TR)\s*=([0-9a-fA-F]{4}) ([0-9a-fA-F]{8}) ([0-9a-fA-F]{8}) "
                           r"([0-9a-fA-F]{8})", re.M)
_TABLE_LINE = re.compile(r"^(GDT|IDT)\s*=\s+([0-9a-fA-F]{8}) ([0-9a-fA-F]{8})", re.M)


def parse_info_registers(text):
    """HMP 'info registers' (i386) -> name -> int. General registers, EFL, the selectors (CS ... TR) with their
    <SEG>_BASE/_LIMIT/_FLAGS, GDT_/IDT_BASE and _LIMIT, CR0-CR4, CPL, HLT and the other NAME=value words."""
    regs = {}
    for line in text.splitlines():
        if _SEGMENT_LINE.match(line) or _TABLE_LINE.match(line):
            continue
        if line.startswith(("FCW=", "FPR", "XMM", "YMM", "ZMM")):
            continue
        for name, value in _REGISTER_WORD.findall(line):
            regs.setdefault(name, int(value, 16))
    for name, sel, base, limit, flags in _SEGMENT_LINE.findall(text):
        regs[name] = int(sel, 16)
        regs[f"{name}_BASE"] = int(base, 16)
        regs[f"{name}_LIMIT"] = int(limit, 16)
        regs[f"{name}_FLAGS"] = int(flags, 16)
    for name, base, limit in _TABLE_LINE.findall(text):
        regs[f"{name}_BASE"] = int(base, 16)
        regs[f"{name}_LIMIT"] = int(limit, 16)
    return regs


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
        self._com2_bytes = bytearray()
        self._com2_cond = threading.Condition()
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
        deadline = time.monotonic() + _scaled(timeout)
        while not self._qmp_path.exists():
            self._check_alive()
            if time.monotonic() > deadline:
                raise AssertionError("QEMU did not open its QMP socket")
            time.sleep(0.01)
        self._qmp = _QMP(self._qmp_path, max(1.0, deadline - time.monotonic()))
        if self.use_com2:
            # Connected before the CPU starts, so not a byte the guest sends is lost.
            self._com2 = _connect_unix(self._com2_path, deadline)
            threading.Thread(target=self._com2_reader, daemon=True).start()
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
                self.process.wait(_scaled(timeout))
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
    def _com2_reader(self):
        sock = self._com2
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            with self._com2_cond:
                if not chunk:
                    self._com2_cond.notify_all()
                    return
                self._com2_bytes += chunk
                self._com2_cond.notify_all()
            if self.com2_read_interval:
                time.sleep(self.com2_read_interval)

    @property
    def com2(self):
        """Everything the guest has sent on COM2 (bytes as latin-1)."""
        with self._com2_cond:
            return bytes(self._com2_bytes).decode("latin-1")

    def com2_send(self, text):
        """Bytes to the guest's COM2, as a person types them on a serial terminal (str as latin-1). QEMU holds
        what the guest's receive FIFO has no room for, so nothing is lost however fast it goes."""
        self._com2.sendall(text.encode("latin-1") if isinstance(text, str) else bytes(text))

    def wait_for_com2(self, pattern, timeout=30, start=0):
        """Like wait_for_serial, on what came out of COM2."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + _scaled(timeout)
        with self._com2_cond:
            while True:
                match = regex.search(bytes(self._com2_bytes).decode("latin-1"), start)
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or not self.running:
                    tail = bytes(self._com2_bytes[-2000:]).decode("latin-1")
                    raise AssertionError(f"COM2 did not show {regex.pattern!r} within {timeout} s; COM2 tail:\n{tail}")
                self._com2_cond.wait(min(left, 0.2))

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
        deadline = time.monotonic() + _scaled(timeout)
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
        deadline = time.monotonic() + _scaled(timeout)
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
        deadline = time.monotonic() + _scaled(timeout)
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
        deadline = time.monotonic() + _scaled(timeout)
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
