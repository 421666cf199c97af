#!/usr/bin/python3
"""./kovex bootchart: where the boot's time goes.

Boots the image on the machine ./kovex run boots (an IDE disk, an E1000 on QEMU's restricted user-mode
network), with COM1 into a file read as it grows, and stamps every COM1 line with the host's clock as it is read.
Each start-up step writes a line ending in "INIT BEGIN." (or "INIT START.", or the IDE driver's "(INIT)
BEGIN") and one ending in "INIT END." with the same text before it; the chart draws a bar from one to the
other for every step, the firmware and GRUB before the first line, and the total to "MAIN: ENTERING REDRAW
LOOP." beside the total of the floor kernel (tools/bench/floor, booted through the same GRUB ISO path on the
same machine), so the part of the boot that is Kovex's own shows.

Times are the host's, so a busy host stretches them; the floor kernel, booted in the same run, is the yard
stick. The output is plain SVG.
"""
import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from xml.sax.saxutils import escape

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "bench"))

QEMU = os.environ.get("KOVEX_QEMU", "qemu-system-i386")
BOOT_DONE = "MAIN: ENTERING REDRAW LOOP."
FLOOR_BYTE = b"F"

# "[PMM] INIT BEGIN.", "[GDT] INIT START.", "TERMINAL: INIT BEGIN.", "[KERNEL] BUS DRIVERS: INIT END.",
# "[IDE] (INIT) BEGIN": the text before the marker names the step.
STEP_LINE = re.compile(r"^(?P<name>.*?)[\s:]*(?:INIT (?P<a>BEGIN|START|END)\.|\(INIT\) (?P<b>BEGIN|END))\s*$")


def step_event(line):
    """(name, "begin" or "end") for a start-up step's line, else None."""
    match = STEP_LINE.match(line)
    if not match or not match.group("name"):
        return None
    word = match.group("a") or match.group("b")
    return match.group("name"), ("end" if word == "END" else "begin")


def steps_of(lines):
    """[(name, begin seconds, end seconds or None, depth)] in the order the steps begin, from (seconds, line)
    pairs. A step still open inside another is drawn one level deeper."""
    steps, open_steps = [], []
    for stamp, line in lines:
        event = step_event(line)
        if event is None:
            continue
        name, kind = event
        if kind == "begin":
            steps.append([name, stamp, None, len(open_steps)])
            open_steps.append(len(steps) - 1)
            continue
        for i in reversed(range(len(open_steps))):
            if steps[open_steps[i]][0] == name:
                steps[open_steps[i]][2] = stamp
                del open_steps[i]
                break
    return [tuple(s) for s in steps]


def machine_args(disk):
    return ["-machine", "pc", "-m", "128", "-boot", "d", "-display", "none", "-vga", "std", "-monitor", "none",
            "-drive", f"file={disk},format=raw,if=ide,index=0",
            "-netdev", "user,id=net0,restrict=on", "-device", "e1000,netdev=net0"]


def boot_and_stamp(iso, args, done, timeout):
    """Boots iso with COM1 into a file; returns ([(seconds since QEMU started, line)], seconds to `done`).
    `done` is bytes: a whole line's text, or for the floor kernel the one byte it sends.

    COM1 goes to a file that is read as it grows, not to a socket: a socket makes QEMU hold the UART busy
    until the reader takes each byte, and on a loaded host a reader that falls behind by more than the
    kernel's bounded wait per byte costs bytes of the log. Each line is stamped when the read finds it."""
    folder = Path(tempfile.mkdtemp(prefix="kvxbc"))
    path = folder / "com1"
    command = [QEMU, "-cdrom", str(iso), *args, "-chardev", f"file,id=com1,path={path}", "-serial", "chardev:com1"]
    start = time.monotonic()
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines, partial, total = [], b"", None
    try:
        while not path.exists():
            if qemu.poll() is not None:
                raise RuntimeError(f"QEMU ended: {qemu.stderr.read().decode(errors='replace')[-500:]}")
            if time.monotonic() - start > timeout:
                raise RuntimeError("QEMU made no COM1 file")
            time.sleep(0.001)
        with open(path, "rb") as com1:
            while total is None:
                chunk = com1.read(65536)
                now = time.monotonic() - start
                if not chunk:
                    if qemu.poll() is not None:
                        raise RuntimeError(f"QEMU ended before {done!r} on COM1")
                    if now > timeout:
                        raise RuntimeError(f"no {done!r} on COM1 within {timeout} s")
                    time.sleep(0.0005)
                    continue
                partial += chunk
                if done == FLOOR_BYTE and FLOOR_BYTE in partial:
                    total = now
                *whole, partial = partial.split(b"\n")
                for raw in whole:
                    text = raw.decode("latin-1").rstrip("\r")
                    lines.append((now, text))
                    if done != FLOOR_BYTE and done.decode() in text:
                        total = now
        return lines, total
    finally:
        qemu.kill()
        qemu.wait()
        shutil.rmtree(folder, ignore_errors=True)


# --- The picture ------------------------------------------------------------------------------------------

ROW = 18
LABEL_WIDTH = 250
PLOT_WIDTH = 620
FONT = 'font-family="monospace" font-size="11"'


def axis(out, y, left, span, scale, milliseconds=False):
    """A time axis along y, about five to thirty ticks, labelled in seconds or in milliseconds."""
    step = 10 ** math.floor(math.log10(span)) if span > 0 else 1.0
    if span / step < 5:
        step /= 5 if span / step < 2 else 2
    out.append(f'<line x1="{left}" y1="{y}" x2="{left + span * scale:.1f}" y2="{y}" stroke="black"/>')
    tick = 0.0
    while tick <= span + 1e-9:
        x = left + tick * scale
        out.append(f'<line x1="{x:.1f}" y1="{y}" x2="{x:.1f}" y2="{y + 4}" stroke="black"/>')
        label = f"{tick * 1000:g} ms" if milliseconds else f"{tick:g} s"
        out.append(f'<text x="{x - 8:.1f}" y="{y + 15}" {FONT}>{label}</text>')
        tick = round(tick + step, 9)


def bar(out, y, label, x, width, colour, note, indent=0, bold=False):
    weight = ' font-weight="bold"' if bold else ""
    out.append(f'<text x="{8 + 10 * indent}" y="{y + 12}" {FONT}{weight}>{escape(label)}</text>')
    out.append(f'<rect x="{x:.1f}" y="{y + 2}" width="{max(1.0, width):.1f}" height="{ROW - 5}" fill="{colour}"/>')
    out.append(f'<text x="{x + max(1.0, width) + 4:.1f}" y="{y + 12}" {FONT}>{escape(note)}</text>')


def svg_chart(steps, first_line, total, floor_total):
    """The chart as SVG text: a row per step on the scale of Kovex's own start-up (first COM1 line to the
    main loop), then the whole boot beside the floor kernel's on the scale of the longer of the two."""
    own = max(total - first_line, 1e-3)
    step_scale = PLOT_WIDTH / own
    height = ROW * (len(steps) + 8) + 90
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{LABEL_WIDTH + PLOT_WIDTH + 90}" height="{height}">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="8" y="18" {FONT} font-weight="bold">Kovex start-up: each step from its INIT BEGIN to its '
           f'INIT END (host clock, from the first COM1 line)</text>']
    y = 30
    for name, begin, end, depth in steps:
        colour = "#3a7bd5" if end is not None else "#d53a3a"
        finish = end if end is not None else total
        note = f"{(finish - begin) * 1000:.1f} ms" + ("" if end is not None else " (no INIT END)")
        bar(out, y, name, LABEL_WIDTH + (begin - first_line) * step_scale, (finish - begin) * step_scale,
            colour, note, depth)
        y += ROW
    axis(out, y + 4, LABEL_WIDTH, own, step_scale, milliseconds=True)
    y += 40
    out.append(f'<text x="8" y="{y + 12}" {FONT} font-weight="bold">The whole boot beside the floor kernel\'s '
               f'(the same GRUB ISO path, the same machine)</text>')
    y += ROW + 4
    span = max(total, floor_total or 0.0)
    scale = PLOT_WIDTH / span
    bar(out, y, "firmware and GRUB", LABEL_WIDTH, first_line * scale, "#999999", f"{first_line:.2f} s")
    y += ROW
    bar(out, y, "Kovex: to the main loop", LABEL_WIDTH, total * scale, "#2e8b57", f"{total:.2f} s",
        bold=True)
    y += ROW
    if floor_total is not None:
        bar(out, y, "floor kernel: to its first byte", LABEL_WIDTH, floor_total * scale, "#888888",
            f"{floor_total:.2f} s", bold=True)
        y += ROW
    axis(out, y + 4, LABEL_WIDTH, span, scale)
    y += 40
    summary = (f"Kovex's own start-up (first COM1 line to MAIN: ENTERING REDRAW LOOP.): {own * 1000:.1f} ms"
               f" of {total:.2f} s")
    if floor_total:
        summary += f"; whole boot / floor kernel: {total / floor_total:.2f}"
    out.append(f'<text x="8" y="{y}" {FONT}>{escape(summary)}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=ROOT / "build", help="the build directory")
    parser.add_argument("--out", type=Path, default=ROOT / "docs" / "bootchart.svg", help="the SVG to write")
    parser.add_argument("--log", type=Path, help="also write the COM1 lines, each after its host time")
    parser.add_argument("--no-floor", action="store_true", help="leave out the floor kernel's boot")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds each boot may take")
    args = parser.parse_args()

    work = args.build / "bootchart"
    work.mkdir(parents=True, exist_ok=True)
    disk = work / "disk.img"
    with open(disk, "wb") as f:   # an empty disk: the boot finds no volume, as on a new machine
        f.truncate(128 * 1024 * 1024)
    lines, total = boot_and_stamp(args.build / "kovex.iso", machine_args(disk), BOOT_DONE.encode(), args.timeout)
    floor_total = None
    if not args.no_floor:
        from bench import build_floor_iso
        floor_iso = build_floor_iso(work)
        _, floor_total = boot_and_stamp(floor_iso, machine_args(disk), FLOOR_BYTE, args.timeout)
    steps = steps_of(lines)
    if not steps:
        sys.exit("bootchart: COM1 showed no start-up step")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(svg_chart(steps, lines[0][0], total, floor_total))
    if args.log:
        args.log.write_text("".join(f"{stamp:9.4f} {text}\n" for stamp, text in lines))
    print(f"bootchart: {len(steps)} steps, {total:.2f} s to the main loop"
          + (f", floor kernel {floor_total:.2f} s" if floor_total else "") + f"; wrote {args.out}")


if __name__ == "__main__":
    main()
