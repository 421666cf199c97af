"""The terminal window as a person sees it: its client area read off the decoded screen, and commands typed
into it. The window's place (column 20, row 10, 90 x 30 cells) is what the screen must show; the tests check
the frame around it separately."""
import time

from font import GLYPHS
from timeouts import scaled

COLUMN, ROW, WIDTH, HEIGHT = 20, 10, 90, 30
PROMPT = "Kovex#/>"   # "Kovex#/> " with its trailing blank, as a stripped line


def lines(kovex, cells=None):
    """The terminal's 30 text rows, trailing blanks dropped; an undecodable cell reads "?"."""
    cells = cells if cells is not None else kovex.screen_cells(GLYPHS)
    return ["".join(c[0] if c[0] is not None else "?" for c in cells[r][COLUMN:COLUMN + WIDTH]).rstrip()
            for r in range(ROW, ROW + HEIGHT)]


def used(rows):
    """The rows up to the last one with text."""
    end = len(rows)
    while end > 0 and rows[end - 1] == "":
        end -= 1
    return rows[:end]


def wait_for(kovex, condition, timeout=20, what="the terminal"):
    """Polls the screen until condition(rows) answers something true; returns that answer."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        rows = lines(kovex)
        answer = condition(rows)
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}; the terminal shows:\n" + "\n".join(used(rows)))
        time.sleep(0.2)


def clear(kovex):
    kovex.type_text("clear\n")
    wait_for(kovex, lambda rows: used(rows) == [PROMPT], what="a cleared terminal")


def run(kovex, command, timeout=20):
    """Clears the terminal, types the command and Enter, and answers the rows written between the echoed
    command line and the next prompt."""
    clear(kovex)
    kovex.type_text(command + "\n")

    def finished(rows):
        rows = used(rows)
        echoed = f"{PROMPT} {command}".rstrip()
        if len(rows) >= 2 and rows[0] == echoed and rows[-1] == PROMPT:
            return rows[1:-1] or [None]
        return None

    result = wait_for(kovex, finished, timeout, what=f"{command!r} to finish")
    return [] if result == [None] else result


def run_at(kovex, command, prompt, timeout=20):
    """Like run, in any working directory: types the command below a cleared terminal and answers its rows, up
    to `prompt`, the prompt that follows them (the working directory may change on the way)."""
    kovex.type_text("clear\n")
    wait_for(kovex, lambda rows: len(used(rows)) == 1 and used(rows)[0].startswith("Kovex#"),
             what="a cleared terminal")
    before = used(lines(kovex))[0]
    kovex.type_text(command + "\n")

    def finished(rows):
        rows = used(rows)
        if len(rows) >= 2 and rows[0] == f"{before} {command}".rstrip() and rows[-1] == prompt:
            return rows[1:-1] or [None]
        return None

    result = wait_for(kovex, finished, timeout, what=f"{command!r} to finish at {prompt!r}")
    return [] if result == [None] else result


def change_directory(kovex, path, timeout=20):
    """Types CD path and waits for the prompt that shows it."""
    kovex.type_text(f"cd {path}\n")
    wait_for(kovex, lambda rows: any(r == f"Kovex#{path}>" for r in rows), timeout, what=f"the prompt of {path}")


def start_edit(kovex, name, timeout=20):
    """Types EDIT name and waits for the terminal to say the editor started; its window then takes the keys."""
    kovex.type_text(f"edit {name}\n")
    wait_for(kovex, lambda rows: "Edit Started." in rows, timeout, what="the editor")
