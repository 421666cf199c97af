# tests/system/test_windows.py
# Program windows as a person handles them with QEMU's mouse and keys, read off decoded screendumps: each
# program's window closes on one click of its "x" right after it opens; every program opened in turn lies
# whole above the taskbar, a step from the one before; a click on the front window's frame leaves it in
# front; the keyboard alone brings the terminal forward (Ctrl+Alt+C) and goes through the windows
# (Ctrl+Alt+N) while UDPCAT, which takes no keys, is in front; the pointer's outline shows on EDIT's white
# page; and on 640x480, 800x600 and 1280x1024 screens the desktop, the taskbar and the terminal are laid out
# whole.
import shutil
import subprocess

import pytest

from font import GLYPHS
from kernel_build import BUILD_DIR
from qemu_machine import Kovex
from pointer_view import cell_point, find_pointers
from screen_view import wait_for_screen
import terminal_view as tv
from window_view import client_rows, find_window, whole_on_screen

TASKBAR_ROW = 47
# A card whose network is a hub with nothing else on it: UDPCAT has a card to listen on, and no frame leaves.
LONE_CARD = ["-netdev", "hubport,id=lone,hubid=0", "-device", "e1000,netdev=lone"]

# Every windowed program: the command that opens it and its window's title.
PROGRAMS = [
    ("registers", "REGISTERS"),
    ("memview x100000", "MEMVIEW"),
    ("themer", "THEMER"),
    ("edit note", "Edit"),
    ("netlog", "NETLOG"),
    ("udpcat 5000", "UDPCAT"),
    ("vmstate", "VMSTATE"),
    ("vmlog", "VMLOG"),
]


def taskbar(cells, row=TASKBAR_ROW):
    return "".join(c[0] or "?" for c in cells[row])


def booted(machine_factory, **options):
    kovex = machine_factory(network_args=LONE_CARD, **options)
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: rows[0] == tv.PROMPT, what="the prompt")
    return kovex


def front(kovex, title, what=None):
    """Waits until `title` is the front window, whole on the screen; answers the decoded screen and it."""
    found = {}

    def shown(cells):
        found["window"] = find_window(cells, title, front=True)
        return found["window"] is not None

    cells = wait_for_screen(kovex, shown, what or f"{title} in front")
    return cells, found["window"]


def move_to(kovex, current, target):
    """Moves the pointer and waits until it is drawn at target (EDIT's text end is drawn as the pointer's
    glyph too, so another may show elsewhere)."""
    kovex.mouse_move(target[0] - current[0], target[1] - current[1])
    wait_for_screen(kovex, lambda _cells: target in find_pointers(kovex.screendump()), f"the pointer at {target}")


def open_program(kovex, command, title):
    """Types the command into the terminal (in front) and waits for the program's window in front."""
    kovex.type_text(command + "\n")
    return front(kovex, title)


def test_each_program_closes_on_one_click_of_its_close_box_right_after_it_opens(machine_factory):
    kovex = booted(machine_factory)
    park = cell_point(120, 3)   # on the desktop, off every window, so that their title bars decode
    move_to(kovex, (0, 0), park)
    for command, title in PROGRAMS:
        _, window = open_program(kovex, command, title)
        target = cell_point(*window["close"])
        move_to(kovex, park, target)
        kovex.mouse_click()
        move_to(kovex, target, park)
        cells = wait_for_screen(kovex, lambda cells: title not in taskbar(cells), f"{title} to close")
        assert find_window(cells, title) is None, title
        # The terminal behind it is in front again and takes the next command.
        assert find_window(cells, "KOVEX TERMINAL", front=True) is not None, title


def test_every_program_opened_in_turn_lies_whole_above_the_taskbar_a_step_from_the_last(machine_factory):
    kovex = booted(machine_factory)
    places = []
    for command, title in PROGRAMS:
        cells, window = open_program(kovex, command, title)
        assert whole_on_screen(cells, window, TASKBAR_ROW), (title, window)
        assert taskbar(cells).startswith(" TERMINAL "), title
        assert title in taskbar(cells), title   # named in the taskbar, whatever its handle
        corner = (window["left"], window["top"])
        assert corner not in places, (title, corner, places)
        if places:
            # It leaves the frame corner of the window opened before it uncovered.
            column, row = places[-1]
            covers = window["left"] <= column <= window["right"] and window["top"] <= row <= window["bottom"]
            assert not covers, (title, window, places[-1])
        places.append(corner)
        kovex.press("ctrl", "alt", "c")   # the terminal to the front for the next command
        front(kovex, "KOVEX TERMINAL")


def test_a_click_on_the_front_windows_frame_leaves_it_in_front(machine_factory):
    kovex = booted(machine_factory)
    _, window = open_program(kovex, "registers", "REGISTERS")
    middle = (window["y"] + window["bottom"]) // 2
    pointer = (0, 0)
    # Its right and left sides (over the terminal's client area and frame) and its bottom row.
    for column, row in [(window["right"], middle), (window["right"] - 1, middle), (window["left"], middle),
                        ((window["left"] + window["right"]) // 2, window["bottom"])]:
        target = cell_point(column, row)
        move_to(kovex, pointer, target)
        pointer = target
        kovex.mouse_click()
        kovex.wait_for_redraw(passes=4)
        park = cell_point(120, 2)   # off every window, so the title bars decode
        move_to(kovex, pointer, park)
        pointer = park
        cells = kovex.screen_cells(GLYPHS)
        assert find_window(cells, "REGISTERS", front=True) is not None, (column, row)
        assert find_window(cells, "KOVEX TERMINAL", front=False) is not None, (column, row)


def test_the_keyboard_alone_brings_the_terminal_forward_and_goes_through_the_windows(machine_factory):
    kovex = booted(machine_factory)
    open_program(kovex, "udpcat 5000", "UDPCAT")   # a window without a key handler: keys typed there are lost
    kovex.press("ctrl", "alt", "c")
    front(kovex, "KOVEX TERMINAL", "Ctrl+Alt+C to bring the open terminal forward")
    assert tv.run(kovex, "echo back in the terminal") == ["back in the terminal"]
    open_program(kovex, "vmstate", "VMSTATE")
    # Back to front now: VMSTATE, the terminal, UDPCAT. Each Ctrl+Alt+N brings the hindmost forward.
    for title in ["UDPCAT", "KOVEX TERMINAL", "VMSTATE", "UDPCAT"]:
        kovex.press("ctrl", "alt", "n")
        front(kovex, title, f"Ctrl+Alt+N to bring {title} forward")
    kovex.press("ctrl", "alt", "c")
    front(kovex, "KOVEX TERMINAL")
    assert tv.run(kovex, "echo keys reach it") == ["keys reach it"]


def outline_of(shape):
    """The pixels next to the arrow (its eight neighbours) that are not the arrow, as (dx, dy) pairs."""
    return {(x + dx, y + dy) for x, y in shape for dx in (-1, 0, 1) for dy in (-1, 0, 1)} - shape


def test_the_pointer_shows_on_edits_white_page_with_a_dark_outline(machine_factory):
    kovex = booted(machine_factory)
    _, window = open_program(kovex, "edit note", "Edit")
    arrow = {(x, y) for y in range(16) for x in range(8) if GLYPHS[0][y] >> (7 - x) & 1}
    tip = cell_point(window["x"] + 20, window["y"] + window["h"] - 2)   # on the page, below any text
    kovex.mouse_move(*tip)
    white, black = (255, 255, 255), (0, 0, 0)

    def drawn():
        image = kovex.screendump()
        page = [image.getpixel((tip[0] + dx, tip[1] + 14)) for dx in range(12, 20)]
        arrow_ok = all(image.getpixel((tip[0] + x, tip[1] + y)) == white for x, y in arrow)
        outline_ok = all(image.getpixel((tip[0] + x, tip[1] + y)) == black for x, y in outline_of(arrow))
        return image if page == [white] * 8 and arrow_ok and outline_ok else None

    tv.wait_for(kovex, lambda _rows: drawn(), what="the outlined pointer on the page")


# --- other screen sizes -----------------------------------------------------------------------------------

def iso_for(tmp_path_factory, mode):
    """The built image with GRUB asking for another screen mode: build/isoroot with its grub.cfg changed."""
    root = tmp_path_factory.mktemp(f"iso-{mode}") / "root"
    shutil.copytree(BUILD_DIR / "isoroot", root)
    config = root / "boot" / "grub" / "grub.cfg"
    text = config.read_text()
    assert "gfxpayload=1024x768x16" in text
    config.write_text(text.replace("gfxpayload=1024x768x16", f"gfxpayload={mode}x16"))
    iso = root.parent / "kovex.iso"
    subprocess.run(["grub-mkrescue", "-o", str(iso), str(root)], check=True, capture_output=True)
    return iso


class OtherScreen(Kovex):
    def __init__(self, workdir, iso, **options):
        super().__init__(workdir, **options)
        self.iso = iso

    def command_line(self):
        args = super().command_line()
        args[args.index("-cdrom") + 1] = str(self.iso)
        return args


@pytest.mark.parametrize("mode,size", [("800x600", (800, 600)), ("640x480", (640, 480)), ("1280x1024", (1280, 1024))])
def test_the_desktop_the_taskbar_and_the_terminal_fit_other_screens(tmp_path_factory, tmp_path, mode, size):
    with OtherScreen(tmp_path / "machine", iso_for(tmp_path_factory, mode), network_args=LONE_CARD) as kovex:
        kovex.wait_for_boot(timeout=120)
        assert kovex.screendump().size == size   # QEMU shows the mode GRUB set
        columns, rows = size[0] // 8, size[1] // 16
        last = rows - 1

        def laid_out(cells):
            terminal = find_window(cells, "KOVEX TERMINAL", front=True)
            return (terminal is not None and whole_on_screen(cells, terminal, last)
                    and taskbar(cells, last).startswith(" TERMINAL \x06KOVEX TERMINAL ")
                    and client_rows(cells, terminal)[0] == tv.PROMPT)

        cells = wait_for_screen(kovex, laid_out, f"the terminal whole on {mode}")
        clock = taskbar(cells, last)[columns - 10:columns - 2]   # from 9 columns left of the last one
        assert clock[2] == clock[5] == ":" and clock.replace(":", "").isdigit(), clock
        terminal = find_window(cells, "KOVEX TERMINAL", front=True)

        kovex.type_text("echo fits\n")
        wait_for_screen(kovex, lambda cells: client_rows(cells, terminal)[1:3] == ["fits", tv.PROMPT],
                        f"the echo on {mode}")
        # With the terminal closed, the banner shows at the screen's bottom right, above the taskbar.
        target = cell_point(*terminal["close"])
        move_to(kovex, (0, 0), target)
        kovex.mouse_click()
        move_to(kovex, target, (0, 0))

        def banner_shown(cells):
            line = "".join(c[0] or "?" for c in cells[last - 4]).rstrip()
            return line.endswith("KOVEX v1.0.1-1442ia") and len(line) == columns - 3   # as 106-124 of 128

        wait_for_screen(kovex, lambda cells: "KOVEX TERMINAL" not in taskbar(cells, last) and banner_shown(cells),
                        f"the banner on {mode}")

        # A program asking for rows below this screen's end opens whole above the taskbar too.
        kovex.press("ctrl", "alt", "c")
        wait_for_screen(kovex, laid_out, f"the terminal again on {mode}")
        kovex.type_text("memview x100000\n")
        cells = wait_for_screen(kovex, lambda cells: find_window(cells, "MEMVIEW", front=True) is not None,
                                f"MEMVIEW on {mode}")
        assert whole_on_screen(cells, find_window(cells, "MEMVIEW", front=True), last)
