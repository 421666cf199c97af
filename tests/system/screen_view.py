"""The whole screen as a person sees it: the decoded cells polled until they show what a test waits for."""
import time

from font import GLYPHS
from timeouts import scaled


def wait_for_screen(kovex, condition, what, timeout=20, describe=None):
    """Polls the decoded screen until condition(cells) holds; returns those cells. On a timeout the error
    names `what` and, with `describe`, adds describe(cells): what the screen showed instead."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        cells = kovex.screen_cells(GLYPHS)
        if condition(cells):
            return cells
        if time.monotonic() > deadline:
            shown = f"; the screen shows:\n{describe(cells)}" if describe is not None else ""
            raise AssertionError(f"timed out waiting for {what}{shown}")
        time.sleep(0.1)
