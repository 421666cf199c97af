#!/usr/bin/python3
"""Boots the built image (build/kovex.iso) in QEMU and saves the desktop as a PNG, by default docs/desktop.png.

    /usr/bin/python3 tools/screenshot.py [OUTPUT.png]

The machine is the one the system tests boot (tests/system/qemu_machine.py: no network, no disk), its clock
started at a fixed moment, so the taskbar shows a time a few seconds after it. The picture is QEMU's own
screendump of the framebuffer once the boot log has ended and the compositor has caught up: the desktop with
its banner, the taskbar and the terminal window as a person first sees them.
"""
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from qemu_machine import Kovex  # noqa: E402

CLOCK = "2026-03-05T09:41:00"


def main():
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "desktop.png"
    output.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kovex-screenshot-") as workdir:
        machine = Kovex(workdir, rtc_base=CLOCK)
        machine.start()
        try:
            machine.wait_for_boot()
            machine.pause()   # the clock stands still for the picture
            machine.screendump(output)
        finally:
            machine.stop()
    print(output)


if __name__ == "__main__":
    main()
