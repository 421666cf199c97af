# tests/system/gdbstub.py
# A minimal client of the GDB remote serial protocol for QEMU's gdbstub (i386): breakpoints, continue and stop,
# single steps, registers and memory, over a unix socket.
import socket
import struct
import time

from qmp import connect_unix
from timeouts import scaled


GDB_REGISTERS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags",
                 "cs", "ss", "ds", "es", "fs", "gs")


class GdbError(Exception):
    pass


class GdbStub:
    """A minimal client for QEMU's gdbstub (i386). Connecting stops a running machine (QEMU does that)."""

    def __init__(self, path, timeout=10):
        deadline = time.monotonic() + scaled(timeout)
        self.sock = connect_unix(path, deadline)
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
        deadline = time.monotonic() + scaled(timeout)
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
        deadline = time.monotonic() + scaled(timeout)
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

    def step_off(self, attempts=100, timeout=10):
        """Single-steps until EIP leaves the instruction it stands on, as a stop at a breakpoint must before the
        breakpoint is set again (a continue would only report the same instruction once more). On a busy host
        QEMU's step can come back with a stop and not have run the instruction (EIP and ESP as they were), so
        one step is not enough; raises GdbError when `attempts` steps leave EIP where it is."""
        here = self.registers()["eip"]
        for _ in range(attempts):
            self.step(timeout)
            if self.registers()["eip"] != here:
                return
        raise GdbError(f"{attempts} single steps did not leave {here:#x}")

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
