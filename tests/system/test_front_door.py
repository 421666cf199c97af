# tests/system/test_front_door.py
# The ./kovex commands a person starts with: run --headless puts the Kovex terminal on their terminal and gives
# it back as it was, shows nothing from the guest as a control byte, reports the fault screen and windows it
# cannot reach; debug stops in kmain under gdb, and a first run makes a disk that already holds files.
# Each test gives ./kovex its own disk and run directory (KOVEX_DISK, KOVEX_RUN_DIR), so nothing under build/
# is shared with a person's own runs.
import contextlib
import fcntl
import os
import re
import select
import subprocess
import termios
import time
from pathlib import Path

import pytest

from timeouts import scaled
from kovex_volume import Volume, entry

ROOT = Path(__file__).resolve().parents[2]
KOVEX = ROOT / "kovex"
DISK_FILES = ROOT / "tools" / "disk_files"


def kovex_env(tmp_path):
    env = dict(os.environ)
    env["KOVEX_DISK"] = str(tmp_path / "disk.img")
    env["KOVEX_RUN_DIR"] = str(tmp_path)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def read_until(fd, pattern, seen, start=0, timeout=60):
    """Reads the terminal's output into `seen` (a bytearray) until the regex matches at or after offset `start`;
    returns the match."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + scaled(timeout)
    while True:
        match = regex.search(seen, start)
        if match:
            return match
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"the terminal never showed {pattern!r}; it shows:\n{bytes(seen[-2000:])!r}")
        ready, _, _ = select.select([fd], [], [], min(left, 0.5))
        if ready:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                pass


@contextlib.contextmanager
def on_a_terminal(args, env, controlling=False):
    """Runs a ./kovex command on a pseudo-terminal of its own, in a session of its own, as a person's shell
    runs it; with `controlling` the pty is also the session's controlling terminal (Ctrl+C then raises SIGINT
    there). Answers (master, slave, process, the pty's mode before the start); the process group is killed
    and the pty closed at the end, also when the test fails."""
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    session = {"preexec_fn": controlling_terminal} if controlling else {"start_new_session": True}
    process = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env, **session)
    try:
        yield master, slave, process, before
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
        os.close(master)
        os.close(slave)


def test_headless_run_puts_the_kovex_terminal_on_this_terminal_and_gives_it_back(tmp_path):
    with on_a_terminal([KOVEX, "run", "--headless"], kovex_env(tmp_path)) as (master, slave, process, before):
        seen = bytearray()
        read_until(master, rb"Ctrl\+\] quits", seen, timeout=300)   # the first run may build
        read_until(master, rb"Kovex#/> ", seen)
        assert termios.tcgetattr(slave) != before   # raw while the session runs
        os.write(master, b"echo typed here\r")
        read_until(master, rb"typed here \r\nKovex#/> ", seen)
        # Ctrl+C goes to Kovex, not to the tools on this side: it ends LOLWUT's hold.
        os.write(master, b"lolwut\r")
        read_until(master, rb"0x00006854\r\n", seen)
        os.write(master, b"\x03")
        read_until(master, rb"Stopped\. \[CTRL\+C\]\r\nKovex#/> ", seen)
        # COM1 went to the file all along (the terminal answers while the boot log is still being written).
        log_file = tmp_path / "com1.log"
        deadline = time.monotonic() + scaled(60)
        while "MAIN: ENTERING REDRAW LOOP." not in log_file.read_text(errors="replace"):
            assert time.monotonic() < deadline, "the boot log never reached its end in com1.log"
            time.sleep(0.2)
        assert "typed here" not in log_file.read_text(errors="replace")   # the log stays the log
        os.write(master, b"\x1d")   # Ctrl+]
        assert process.wait(scaled(30)) == 0
        assert termios.tcgetattr(slave) == before


def test_headless_run_shows_hostile_names_escaped_windows_it_cannot_use_and_the_fault_screen(tmp_path):
    # A disk whose root holds a file named ESC [ 2 J X: listed raw, it would clear the user's terminal.
    volume = Volume(64)
    hostile = "\x1b[2JX"
    volume.write_cluster(1, entry(".", 1, directory=True) + entry("..", 1, directory=True) + entry(hostile, 0)
                         + entry("PLAIN", 0))
    env = kovex_env(tmp_path)
    Path(env["KOVEX_DISK"]).write_bytes(volume.bytes())
    with on_a_terminal([KOVEX, "run", "--headless"], env) as (master, slave, process, _):
        seen = bytearray()
        read_until(master, rb"Kovex#/> ", seen, timeout=300)
        os.write(master, b"cd /disk/0\r")
        read_until(master, rb"Kovex#/disk/0> ", seen)
        listed_from = len(seen)
        os.write(master, b"ls\r")
        read_until(master, rb"(?s)ls \r\n.*PLAIN.*\r\nKovex#/disk/0> ", seen)
        listing = bytes(seen[listed_from:])
        assert b"\x1b" not in listing   # nothing from the disk reaches this terminal as a control byte
        assert b" \\x1b[2JX\r\n" in listing   # the name is shown, escaped

        # A command that held the terminal gives back the prompt with the working directory.
        os.write(master, b"lolwut\r")
        read_until(master, rb"0x00006854\r\n", seen)
        os.write(master, b"\x03")
        read_until(master, rb"Stopped\. \[CTRL\+C\]\r\nKovex#/disk/0> ", seen)

        # A windowed program says it cannot be used from here.
        os.write(master, b"edit notes\r")
        read_until(master, rb'\(The window "Edit" is on the screen: it takes the keyboard and mouse there and '
                           rb'cannot be used from this line\.\)\r\nKovex#/disk/0> ', seen)

        # The fault screen goes to COM1 only; its lines come to this terminal too.
        os.write(master, b"div0\r")
        read_until(master, rb"kovex: Kovex stopped on its fault screen \(the whole log is in [^)]*com1\.log\):\r\n",
                   seen)
        read_until(master, rb"Fault ID: +[A-Z0-9_]+\r\n", seen)
        assert b"KOVEX DID A WHOOPSIE!" in seen
        os.write(master, b"\x1d")   # Ctrl+]
        assert process.wait(scaled(30)) == 0


def test_debug_stops_in_kmain_under_gdb_with_the_multiboot_magic(tmp_path):
    result = subprocess.run(
        [KOVEX, "debug", "--headless", "--", "-batch", "-ex", "continue", "-ex", "print/x magic",
         "-ex", "print $pc == &kmain"],
        env=kovex_env(tmp_path), capture_output=True, text=True, timeout=scaled(300))
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    assert re.search(r"Breakpoint 1, kmain \(", out), out
    # The value the Multiboot specification says a compliant loader hands over in EAX.
    assert "$1 = 0x2badb002" in out, out
    assert "$2 = true" in out, out
    assert not list(tmp_path.glob("*.sock"))   # QEMU stopped with gdb and its sockets are gone


def test_the_first_run_makes_a_disk_that_holds_the_sample_files(tmp_path, machine_factory):
    env = kovex_env(tmp_path)

    def disk(*args):
        return subprocess.run([KOVEX, "disk", *args], env=env, capture_output=True, timeout=scaled(300), check=True)

    listing = disk("ls").stdout.decode()
    on_disk = {line.split()[1] for line in listing.splitlines()} - {".", ".."}
    assert on_disk == {p.name for p in DISK_FILES.iterdir()}, listing
    for path in DISK_FILES.rglob("*"):
        if path.is_file():
            parent = "/" + str(path.parent.relative_to(DISK_FILES)).strip(".")
            assert disk("get", parent, path.name).stdout == path.read_bytes(), path
    assert disk("check").stdout.decode().rstrip().endswith("clean")
    # A file put from the host comes back; the disk is kept, not made again.
    (tmp_path / "mine.txt").write_bytes(b"mine\n")
    disk("put", "/", "mine", str(tmp_path / "mine.txt"))
    assert disk("get", "/", "mine").stdout == b"mine\n"
    # Kovex itself recognises the disk as its own.
    kovex = machine_factory(disks=[tmp_path / "disk.img"])
    kovex.wait_for_boot()
    assert "FAT32: volume found!" in kovex.serial.split("\r\n")


def _installed(package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True).stdout
    return "install ok installed" in status


def test_a_display_that_will_not_open_suggests_headless(tmp_path):
    if not _installed("qemu-system-gui"):
        pytest.skip("qemu-system-gui is not installed (./kovex run installs it; this test does not)")
    env = kovex_env(tmp_path)
    env["DISPLAY"] = ":4711"   # a stale DISPLAY: no X server answers there
    result = subprocess.run([KOVEX, "run"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=scaled(300))
    assert result.returncode != 0
    assert "gtk initialization failed" in result.stderr, result.stderr
    assert result.stderr.rstrip().endswith("./kovex run --headless"), result.stderr


def test_ctrl_c_in_debug_pauses_the_kernel_in_gdb_and_leaves_qemu_running(tmp_path):
    env = kovex_env(tmp_path)
    env["TERM"] = "dumb"   # gdb's answers without colour codes
    # The pty is ./kovex's controlling terminal, as a person's shell would give it.
    with on_a_terminal([KOVEX, "debug", "--headless"], env, controlling=True) as (master, slave, process, _):
        seen = bytearray()
        read_until(master, rb"\(gdb\) ", seen, timeout=300)
        os.write(master, b"continue\n")
        read_until(master, rb"Breakpoint 1, kmain", seen)
        qemu = [int(p.parent.name) for p in Path("/proc").glob("[0-9]*/cmdline")
                if str(tmp_path).encode() in _read(p) and b"qemu-system" in _read(p)]
        assert len(qemu) == 1, qemu
        os.write(master, b"continue\n")
        time.sleep(1)
        os.write(master, b"\x03")   # what Ctrl+C on the terminal sends to its foreground process group
        read_until(master, rb"received signal SIGINT", seen)
        os.write(master, b"print 6*7\n")
        read_until(master, rb"\$1 = 42", seen)
        assert Path(f"/proc/{qemu[0]}").exists()   # QEMU did not get the signal
        os.write(master, b"info registers eip\n")
        read_until(master, rb"eip\s+0x[0-9a-f]+", seen)   # and gdb still talks to it
        os.write(master, b"quit\n")
        read_until(master, rb"\(y or n\)", seen)
        os.write(master, b"y\n")
        process.wait(scaled(30))
        assert not Path(f"/proc/{qemu[0]}").exists() or b"qemu" not in _read(Path(f"/proc/{qemu[0]}/cmdline"))


def _read(path):
    try:
        return path.read_bytes()
    except OSError:
        return b""
