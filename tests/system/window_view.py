"""Windows as a person sees them on the decoded screen: a framed window is found by its title bar (the frame
colour, its title, "*" behind the title of the front window, "x" at its right end) and measured by its frame:
the bottom row is the first frame row under the title bar in the client area's last column, the left side
the first frame cell left of the client area's first row."""
FRAME_BG = 0x07EE           # the frame colour pair's background at start-up
FRAME_FG = 0x01C3


def _text(cells, row, start, length):
    return "".join(c[0] if c[0] is not None else "?" for c in cells[row][start:start + length])


def is_frame(cell):
    return cell[2] == FRAME_BG or (cell[0] == " " and cell[2] is None and cell[1] == FRAME_BG)


def find_window(cells, title, front=None):
    """The window whose title bar shows `title` (with "*" behind it when front is True, without when False,
    either when None): a dict of its client area x, y, w, h, its title row, its close box (column, row) and
    its frame's bounds left, right, top, bottom. None when no title bar shows it whole."""
    rows, columns = len(cells), len(cells[0])
    for row in range(rows):
        line = _text(cells, row, 0, columns)
        start = 0
        while (at := line.find(title, start)) >= 0:
            start = at + 1
            after = at + len(title)
            starred = after < columns and line[after] == "*"
            if front is not None and starred != front:
                continue
            if not all(is_frame(cells[row][c]) for c in range(at, min(after + 1, columns))):
                continue
            close = next((c for c in range(after, columns) if line[c] == "x" and is_frame(cells[row][c])), None)
            if close is None or row + 1 >= rows:
                continue
            last = close - 1                     # the client area's last column, x + w
            bottom = next((r for r in range(row + 1, rows) if is_frame(cells[r][last])), None)
            if bottom is None:
                continue
            first = next((c for c in range(last, -1, -1) if is_frame(cells[row + 1][c])), None)
            if first is None:
                continue
            x, y = first + 1, row + 1
            return {"x": x, "y": y, "w": last - x, "h": bottom - row - 2, "title_row": row,
                    "close": (close, row), "left": x - 2, "right": close + 1, "top": row, "bottom": bottom}
    return None


def client_rows(cells, window, width=None):
    """The text of the window's client rows, trailing blanks dropped."""
    width = window["w"] if width is None else width
    return [_text(cells, r, window["x"], width).rstrip() for r in range(window["y"], window["y"] + window["h"] + 1)]


def whole_on_screen(cells, window, last_row):
    """Whether the window's whole frame lies on the screen above `last_row` (the taskbar's) and shows: every
    cell of its frame's four sides is a frame cell."""
    if window["left"] < 0 or window["top"] < 0 or window["right"] >= len(cells[0]) or window["bottom"] >= last_row:
        return False
    sides = [(c, window["bottom"]) for c in range(window["left"], window["right"] + 1)]
    sides += [(c, r) for r in range(window["top"], window["bottom"] + 1)
              for c in (window["left"], window["left"] + 1, window["right"] - 1, window["right"])]
    return all(is_frame(cells[r][c]) for c, r in sides)
