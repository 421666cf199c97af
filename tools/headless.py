#!/usr/bin/python3
"""Runs Kovex in QEMU with no window and puts its terminal on this terminal.

COM2 carries the Kovex terminal: what you type goes to it as keys, what it writes comes back here. COM1, the
system log, goes to a file. This terminal is switched to raw mode for the session (so Ctrl+C reaches Kovex)
and restored on exit. Ctrl+] quits, as does QEMU ending (REBOOT restarts the guest, it does not end QEMU).

Nothing from the guest can drive this terminal: any byte from COM2 other than printable ASCII, CR, LF and BS
is shown as \\xHH. When the kernel stops on its fault screen (which goes to COM1 alone), the screen's lines are
copied here from the log, so the stop does not look like silence.

    headless.py --com1 LOG --socket PATH [--gdb SOCKET] -- QEMU [ARGS...]
"""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

QUIT_KEY = 0x1D   # Ctrl+]
LINE_BYTES = {0x0D, 0x0A, 0x08}   # CR, LF and BS: how the Kovex terminal breaks lines and takes characters back
FAULT_BANNER = b"KOVEX DID A WHOOPSIE!"   # the fault screen's banner, as COM1 carries it
FAULT_LINES = 60   # the fault screen is about 45 lines; its call stack on COM1 runs on, and is in the log


def escaped(data, keep=LINE_BYTES):
    """The bytes with every one that is not printable ASCII (or in `keep`) written as \\xHH."""
    out = bytearray()
    for b in data:
        if 0x20 <= b <= 0x7E or b in keep:
            out.append(b)
        else:
            out += b"\\x%02x" % b
    return bytes(out)


class FaultWatch:
    """Follows the COM1 log; once the fault screen's banner appears, answers its lines for this terminal."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.pending = b""
        self.copied = None   # lines copied so far once the banner was seen

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read(1 << 20)
        except OSError:
            return b""
        self.offset += len(data)
        self.pending += data
        out = bytearray()
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            line = line.rstrip(b"\r")
            if self.copied is None:
                if FAULT_BANNER not in line:
                    continue
                self.copied = 0
                out += b"\r\nkovex: Kovex stopped on its fault screen (the whole log is in " + \
                    os.fsencode(self.path) + b"):\r\n"
            if self.copied < FAULT_LINES:
                out += escaped(line, keep=set()) + b"\r\n"
                self.copied += 1
        if self.copied is None and len(self.pending) > 4096:
            self.pending = self.pending[-4096:]   # a log line that long holds no banner worth waiting for
        return bytes(out)


def connect(path, qemu, timeout=30.0):
    """QEMU's COM2 socket, once QEMU has made it (it waits for us before it starts the guest)."""
    deadline = time.monotonic() + timeout
    while True:
        if qemu.poll() is not None:
            raise SystemExit(f"kovex: QEMU ended (status {qemu.returncode}) before COM2 was connected")
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise SystemExit(f"kovex: no COM2 socket at {path} after {timeout:.0f} s")
            time.sleep(0.05)


def bridge(line, qemu, faults):
    """Copies keys to COM2 and COM2 to the screen until Ctrl+], end of input with QEMU gone, or QEMU's end."""
    stdin = sys.stdin.fileno()
    stdout = sys.stdout.fileno()
    reading_stdin = True
    while qemu.poll() is None:
        sources = [line] + ([stdin] if reading_stdin else [])
        ready, _, _ = select.select(sources, [], [], 0.2)
        fault = faults.poll()
        if fault:
            os.write(stdout, fault)
        if line in ready:
            data = line.recv(4096)
            if not data:
                return
            os.write(stdout, escaped(data))
        if stdin in ready:
            data = os.read(stdin, 1024)
            if not data:
                reading_stdin = False   # piped input has ended; the session goes on until QEMU ends
                continue
            if QUIT_KEY in data:
                line.sendall(data[: data.index(QUIT_KEY)])
                return
            line.sendall(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--com1", required=True, help="file that receives COM1, the system log")
    parser.add_argument("--socket", required=True, help="unix socket QEMU makes for COM2")
    parser.add_argument("qemu", nargs=argparse.REMAINDER, help="-- and the QEMU command line")
    args = parser.parse_args()
    command = args.qemu[1:] if args.qemu[:1] == ["--"] else args.qemu
    if not command:
        parser.error("no QEMU command line")
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    command += [
        "-serial", f"file:{args.com1}",
        "-chardev", f"socket,id=com2,path={args.socket},server=on,wait=on",
        "-serial", "chardev:com2",
    ]
    print(f"kovex: the Kovex terminal is on this terminal (COM2); the system log (COM1) goes to {args.com1}.",
          file=sys.stderr)
    print("kovex: Ctrl+] quits.", file=sys.stderr)
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    saved = None
    try:
        line = connect(args.socket, qemu)
        if os.isatty(sys.stdin.fileno()):
            saved = termios.tcgetattr(sys.stdin.fileno())
            tty.setraw(sys.stdin.fileno())
        bridge(line, qemu, FaultWatch(args.com1))
    finally:
        if saved is not None:
            termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
        if qemu.poll() is None:
            qemu.send_signal(signal.SIGTERM)
            try:
                qemu.wait(timeout=10)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
        if os.path.exists(args.socket):
            os.unlink(args.socket)
    print("\r\nkovex: QEMU stopped.", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
