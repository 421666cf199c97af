"""The mouse pointer as a person sees it: glyph 0 drawn in white over whatever lies beneath, found in a
screendump by its lit pixels (white) and its unlit ones (not white) in the glyph's top eight rows, where all
of its lit pixels are."""
import time

from font import GLYPHS
from timeouts import scaled

WHITE = b"\xff\xff\xff"
SHAPE_ROWS = 8   # glyph 0 has no lit pixel below its eighth row


def find_pointers(image):
    """Every pixel position (x, y) where the pointer's shape is drawn; over a blank it is found only once."""
    width, height = image.size
    data = image.tobytes()
    stride = width * 3
    found = []
    first_run = WHITE * bin(GLYPHS[0][0]).count("1")
    for y in range(height - SHAPE_ROWS + 1):
        row = data[y * stride:(y + 1) * stride]
        start = 0
        while (i := row.find(first_run, start)) >= 0:
            start = i + 1
            if i % 3 or i // 3 + 8 > width:
                continue
            x = i // 3
            if all((data[(y + gy) * stride + (x + gx) * 3:][:3] == WHITE) == bool(GLYPHS[0][gy] >> (7 - gx) & 1)
                   for gy in range(SHAPE_ROWS) for gx in range(8)):
                found.append((x, y))
    return found


def wait_for_pointer(kovex, position, timeout=20):
    """Polls the screen until the pointer is drawn at position (and nowhere else); returns that screen."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        image = kovex.screendump()
        found = find_pointers(image)
        if found == [position]:
            return image
        if time.monotonic() > deadline:
            raise AssertionError(f"the pointer is at {found}, not at {position}")
        time.sleep(0.1)


def move_to(kovex, current, target):
    """Moves the pointer from current to target (pixels) and waits until it is drawn there."""
    kovex.mouse_move(target[0] - current[0], target[1] - current[1])
    return wait_for_pointer(kovex, target)


def cell_point(column, row):
    """A pixel inside the cell, away from its edges."""
    return (column * 8 + 3, row * 16 + 5)
