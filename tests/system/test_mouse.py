# tests/system/test_mouse.py
# The PS/2 mouse as a person uses it, through QEMU's relative motion and button events: the pointer follows
# the motion pixel for pixel and stops at the screen's edges, the cells it leaves are drawn again, the close
# box closes the terminal and the TERMINAL button and Ctrl+Alt+C bring it back, a press moved before its
# release is a drag and not a click, dragging the title bar moves the terminal and the screen's edge stops
# it, and a click on the desktop leaves the terminal in front.

from font import GLYPHS
from pointer_view import cell_point, find_pointers, move_to, wait_for_pointer
from screen_view import wait_for_screen
import terminal_view as tv

DESKTOP = 0x34DB
TASKBAR_ROW = 47
CLOSE_BOX = (111, 9)        # the terminal's "x": right edge of its title bar
TITLE_BAR = (60, 9)
BUTTON = (3, TASKBAR_ROW)


def prompt_at(cells, column, row):
    return "".join(c[0] or "?" for c in cells[row][column:column + 9]) == "Kovex#/> "


def terminal_listed(cells):
    return "KOVEX TERMINAL" in "".join(c[0] or "?" for c in cells[TASKBAR_ROW])


def test_the_pointer_follows_relative_motion_and_stops_at_the_edges(kovex):
    wait_for_pointer(kovex, (0, 0))
    # Every place lies on the bare desktop, so the cells left behind must be plain background again.
    moves = [
        ((100, 50), (100, 50)),
        ((820, 0), (920, 50)),
        ((-7, -3), (913, 47)),
        ((5000, 0), (1016, 47)),      # the right edge: width - 8
        ((-5000, 650), (0, 697)),     # the left edge
        ((0, -5000), (0, 0)),         # the top edge
    ]
    position = (0, 0)
    for (dx, dy), expected in moves:
        kovex.mouse_move(dx, dy)
        wait_for_pointer(kovex, expected)
        # The cells under the old position are drawn again: no white is left there.
        cells = kovex.screen_cells(GLYPHS)
        old_column, old_row = position[0] // 8, position[1] // 16
        for row in range(old_row, old_row + 2):
            for column in range(old_column, min(old_column + 2, 128)):
                if abs(column - expected[0] // 8) > 1 or abs(row - expected[1] // 16) > 1:
                    assert cells[row][column] == (" ", None, DESKTOP), (column, row, cells[row][column])
        position = expected
    # The bottom edge, height - 8, lies on the white taskbar, where the pointer shows by its black outline only
    # (find_pointers looks for it on darker ground): the edge shows by where it is after coming back up.
    kovex.mouse_move(300, 5000)
    kovex.wait_for_redraw()
    kovex.mouse_move(0, -200)
    wait_for_pointer(kovex, (300, 560))


def test_the_close_box_closes_the_terminal_and_the_button_and_ctrl_alt_c_open_it(kovex):
    wait_for_screen(kovex, lambda cells: prompt_at(cells, 20, 10), "the terminal")
    move_to(kovex, (0, 0), cell_point(*CLOSE_BOX))
    kovex.mouse_click()
    cells = wait_for_screen(kovex, lambda cells: not terminal_listed(cells), "the terminal to close")
    assert cells[10][20] == (" ", None, DESKTOP) and cells[9][60] == (" ", None, DESKTOP)

    move_to(kovex, cell_point(*CLOSE_BOX), cell_point(*BUTTON))
    kovex.mouse_click()
    wait_for_screen(kovex, lambda cells: prompt_at(cells, 20, 10) and terminal_listed(cells), "the button to open it")

    # A press on the button that moves before its release is a drag, not a click: nothing opens.
    move_to(kovex, cell_point(*BUTTON), cell_point(*CLOSE_BOX))
    kovex.mouse_click()
    wait_for_screen(kovex, lambda cells: not terminal_listed(cells), "the terminal to close again")
    move_to(kovex, cell_point(*CLOSE_BOX), cell_point(*BUTTON))
    kovex.mouse_button("left", True)
    kovex.wait_for_redraw()
    kovex.mouse_move(2, 0)
    kovex.wait_for_redraw()
    kovex.mouse_button("left", False)
    kovex.wait_for_redraw(passes=4)
    cells = kovex.screen_cells(GLYPHS)
    assert not terminal_listed(cells) and cells[10][20] == (" ", None, DESKTOP)

    kovex.press("ctrl", "alt", "c")
    wait_for_screen(kovex, lambda cells: prompt_at(cells, 20, 10) and terminal_listed(cells), "Ctrl+Alt+C to open it")


def test_dragging_the_title_bar_moves_the_terminal_within_the_screen(kovex):
    wait_for_screen(kovex, lambda cells: prompt_at(cells, 20, 10), "the terminal")
    position, window = (0, 0), (20, 10)
    drags = [
        ((-80, 32), (10, 12)),          # ten columns left, two rows down
        ((-2000, -2000), (2, 1)),       # its frame stops at the left and top edges
        ((2000, 2000), (35, 16)),       # and at the right edge and above the taskbar's row
    ]
    for (dx, dy), (column, row) in drags:
        grip = cell_point(window[0] + 30, window[1] - 1)   # on the title bar, left of the title
        move_to(kovex, position, grip)
        kovex.mouse_button("left", True)
        kovex.wait_for_redraw()
        kovex.mouse_move(dx, dy)
        kovex.wait_for_redraw(passes=3)
        kovex.mouse_button("left", False)
        wait_for_screen(kovex, lambda cells: prompt_at(cells, column, row), f"the terminal at {column}, {row}")
        found = find_pointers(kovex.screendump())
        assert len(found) == 1
        position, window = found[0], (column, row)
    # The window still takes the keys where it now stands.
    kovex.type_text("echo moved\n")
    wait_for_screen(kovex, lambda cells: "".join(c[0] or "?" for c in cells[17][35:40]) == "moved", "the echo")


def test_a_click_on_the_desktop_leaves_the_terminal_in_front(kovex):
    wait_for_screen(kovex, lambda cells: prompt_at(cells, 20, 10), "the terminal")
    move_to(kovex, (0, 0), cell_point(5, 5))
    kovex.mouse_click()
    kovex.mouse_click("right")
    kovex.wait_for_redraw(passes=4)
    cells = kovex.screen_cells(GLYPHS)
    assert "".join(c[0] for c in cells[9][57:72]) == "KOVEX TERMINAL*"   # still the front window
    assert tv.run(kovex, "echo keys still here") == ["keys still here"]
