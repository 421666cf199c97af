# tests/system/qmp.py
# QEMU's monitor: a QMP connection over a unix socket (commands one at a time, a reader thread filing replies and
# events), and the parse of HMP 'info registers' (i386) into names and numbers.
import json
import re
import socket
import threading
import time

from timeouts import scaled


class QMPError(Exception):
    pass


def connect_unix(path, deadline):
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


class QMP:
    """A QMP connection: commands are sent one at a time; a reader thread files replies and events."""

    def __init__(self, path, timeout):
        deadline = time.monotonic() + timeout
        self.sock = connect_unix(path, deadline)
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
            deadline = time.monotonic() + scaled(timeout)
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
