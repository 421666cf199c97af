# tests/system/bochs_machine.py
# Kovex on a second emulator: Bochs 2.7 (Debian's bochs, bochsbios, vgabios, bochs-x) with its own BIOS, in a
# private X server (Xvfb), since its "x" display is the one that offers GRUB the 1024x768x16 VBE mode. COM1 goes
# to a file, COM2 to a pseudo-terminal the test reads and writes, Bochs's own log to bochs.log (where its
# devices say which addresses the firmware gave them).
import os
import random
import shutil
import signal
import subprocess
import time
import tty
from pathlib import Path

from kernel_build import kernel_image
from serial_capture import SerialCapture
from timeouts import scaled

BOCHS = shutil.which("bochs")
XVFB = shutil.which("Xvfb")
BIOS = Path("/usr/share/bochs/BIOS-bochs-latest")
VGA_BIOS = Path("/usr/share/bochs/VGABIOS-lgpl-latest")
MAC = "52:54:00:12:34:56"


def missing():
    """Why Bochs cannot run here, or None."""
    for path, package in ((BOCHS, "bochs"), (XVFB, "xvfb"), (BIOS, "bochsbios"), (VGA_BIOS, "vgabios")):
        if path is None or not Path(path).exists():
            return f"{package} is not installed (./kovex test installs it)"
    if not list(Path("/usr/lib").glob("*/bochs/plugins/libbx_x_gui.so*")):   # the x display's plugin
        return "bochs-x is not installed (./kovex test installs it)"
    return None


class Bochs:
    """One Bochs running Kovex from the ISO, with `disk` as the IDE primary master (geometry given in
    cylinders/heads/sectors so that its size is exact)."""

    def __init__(self, workdir, disk, geometry, memory_mb=128):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.disk = Path(disk)
        self.geometry = geometry
        self.memory_mb = memory_mb
        self.serial_path = self.workdir / "com1.log"
        self.log_path = self.workdir / "bochs.log"
        self._com2 = SerialCapture("COM2")
        self._xvfb = self._bochs = None
        self._pty = None

    def config(self, com2_device):
        cylinders, heads, sectors = self.geometry
        iso = kernel_image()[0]
        return "\n".join([
            f"megs: {self.memory_mb}",
            f"romimage: file={BIOS}",
            f"vgaromimage: file={VGA_BIOS}",
            "vga: extension=vbe",
            "display_library: x",
            f"ata0-master: type=disk, path={self.disk}, mode=flat, cylinders={cylinders}, heads={heads}, spt={sectors}",
            f"ata1-master: type=cdrom, path={iso}, status=inserted",
            "boot: cdrom",
            "mouse: type=ps2, enabled=1",
            # The i440FX's own UHCI, and one controller of each other kind in the slots.
            "pci: enabled=1, chipset=i440fx, slot1=e1000, slot2=usb_ohci, slot3=usb_ehci, slot4=usb_xhci",
            f"e1000: enabled=1, mac={MAC}, ethmod=null",
            "usb_uhci: enabled=1",
            "usb_ohci: enabled=1",
            "usb_ehci: enabled=1",
            "usb_xhci: enabled=1",
            f"com1: enabled=1, mode=file, dev={self.serial_path}",
            f"com2: enabled=1, mode=term, dev={com2_device}",
            "speaker: enabled=0",
            "clock: sync=none, time0=local",
            f"log: {self.log_path}",
            "panic: action=fatal",
            "error: action=report",
            "info: action=report",
            "debug: action=ignore",
            "",
        ])

    def start(self):
        master, slave = os.openpty()
        tty.setraw(master)
        self._pty = (master, slave)
        (self.workdir / "bochsrc").write_text(self.config(os.ttyname(slave)))
        (self.workdir / "bochs.rc").write_text("c\n")   # the debugger's first command: run
        self.serial_path.write_bytes(b"")
        display = self._start_xvfb()
        env = dict(os.environ, DISPLAY=f":{display}")
        self._output = open(self.workdir / "bochs-output.log", "wb")
        self._bochs = subprocess.Popen([BOCHS, "-q", "-f", "bochsrc", "-rc", "bochs.rc"], cwd=self.workdir, env=env,
                                       stdin=subprocess.DEVNULL, stdout=self._output, stderr=subprocess.STDOUT)
        self._com2.follow(lambda: os.read(master, 4096))
        return self

    def _start_xvfb(self, attempts=5):
        """A private X server on a display nobody holds, waited for until it takes connections; answers
        its number. Machines booted side by side (and other users' X servers) each get their own."""
        for _ in range(attempts):
            display = random.randrange(200, 30000)
            if Path(f"/tmp/.X{display}-lock").exists() or Path(f"/tmp/.X11-unix/X{display}").exists():
                continue
            self._xvfb = subprocess.Popen([XVFB, f":{display}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + scaled(10)
            while self._xvfb.poll() is None and time.monotonic() < deadline:
                if Path(f"/tmp/.X11-unix/X{display}").exists():
                    return display
                time.sleep(0.05)
            if self._xvfb.poll() is None:
                self._xvfb.kill()
            self._xvfb.wait()
            self._xvfb = None
        raise AssertionError("no private X server (Xvfb) would start")

    def stop(self):
        for process in (self._bochs, self._xvfb):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._bochs = self._xvfb = None
        if self._pty is not None:
            for fd in self._pty:
                os.close(fd)
            self._pty = None
        if getattr(self, "_output", None) is not None:
            self._output.close()
            self._output = None
        for lock in self.workdir.glob("*.lock"):
            lock.unlink()

    @property
    def serial(self):
        return self.serial_path.read_bytes().decode("latin-1")

    @property
    def bochs_log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    @property
    def com2(self):
        return self._com2.text

    def _alive(self):
        if self._bochs.poll() is not None:
            raise AssertionError(f"Bochs exited with status {self._bochs.returncode}: "
                                 f"{(self.workdir / 'bochs-output.log').read_text(errors='replace')[-2000:]}")
        return True

    def wait_for_serial(self, text, timeout=120):
        deadline = time.monotonic() + scaled(timeout)
        while text not in self.serial:
            self._alive()
            if time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} on COM1; its tail:\n{self.serial[-3000:]}")
            time.sleep(0.2)

    def wait_for_com2(self, pattern, start=0, timeout=60):
        return self._com2.wait_for(pattern, timeout, start, alive=self._alive)

    def run(self, command, prompt):
        """Types a command on COM2 and answers its output lines (without the echo and the next prompt)."""
        start = len(self.com2)
        os.write(self._pty[0], command.encode("latin-1") + b"\r")
        end = self.wait_for_com2("\r\n" + prompt, start=start + len(command)).start()
        lines = self.com2[start:end].split("\r\n")
        return [line.rstrip() for line in lines[1:]]
