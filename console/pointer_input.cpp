// console/pointer_input.cpp
// The pointer's input: the mailbox the mouse driver fills from its interrupt (the position, one pending click,
// the drag flag), and the compositor's step that acts on it, delivering the click to the window, title bar or
// close button under the pointer and moving the window whose title bar a press took. The arrow itself is
// drawn by console/pointer.cpp; the state lives in the record of console/window_state.h.
#include "console/windows.h"
#include "console/window_state.h"

using namespace window_system;

namespace {

void deliverClick(i32 column, i32 row, bool left) {
    if (!onScreen(column, row)) return;
    const u32 front = state.zorder[0];
    if (left) {
        if (state.closeOwner[row][column] != 0) {
            markWindowForClose(state.closeOwner[row][column]);
            return;
        }
        // The title bar and the rest of the frame: the window's own, never the one behind it.
        const u32 frame = state.frameOwner[row][column];
        if (frame != 0) {
            PWindow w = getWindow(frame);
            if (w != nullptr && w->listed) focusWindow(frame);
            return;
        }
    }
    if (state.frameOwner[row][column] != 0) return;   // a right click on a frame
    const u32 owner = state.clientOwner[row][column];
    PWindow w = getWindow(owner);
    if (owner == 0 || w == nullptr) return;
    const bool listed = w->listed;
    if (owner == front || !listed) {
        auto h = reinterpret_cast<TMouseClickHandler>(w->handlers[EVENT_MOUSE_CLICK]);
        if (h != nullptr) h(column - w->x, row - w->y, left);
    }
    if (left && owner != front && listed) focusWindow(owner);
}

}  // namespace

namespace window_system {

void handleMouse() {
    TPointerInput& pointer = state.pointer;
    const i32 column = pointer.drawnX / static_cast<i32>(GLYPH_WIDTH);
    const i32 row = pointer.drawnY / static_cast<i32>(GLYPH_HEIGHT);
    if (pointer.clickPending) {
        deliverClick(column, row, pointer.clickLeft);
        pointer.clickPending = false;
    }
    if (!pointer.dragActive) {
        pointer.dragWindow = 0;
        return;
    }
    if (pointer.dragWindow == 0) {
        // A press on the close button drags nothing: the window stays under the pointer, so the release
        // closes it wherever the drag would have moved it.
        const bool closeButton = onScreen(column, row) && state.closeOwner[row][column] != 0;
        const u32 bar = onScreen(column, row) && !closeButton ? state.titleOwner[row][column] : 0;
        if (bar != 0) {
            pointer.dragWindow = bar;
            pointer.anchorColumn = column;
            pointer.anchorRow = row;
        } else {
            pointer.dragWindow = NO_WINDOW;
        }
    }
    PWindow w = pointer.dragWindow != NO_WINDOW ? getWindow(pointer.dragWindow) : nullptr;
    if (w == nullptr) return;
    const i64 dC = static_cast<i64>(pointer.anchorColumn) - column;
    const i64 dR = static_cast<i64>(pointer.anchorRow) - row;
    pointer.anchorColumn = column;
    pointer.anchorRow = row;
    setWindowPosition(pointer.dragWindow, clampToI32(w->x - dC), clampToI32(w->y - dR));
    focusWindow(pointer.dragWindow);
}

// The pointer at the top-left corner, drawn there by the next run.
void resetPointer() {
    state.pointer = {};
    state.pointer.rectRight = state.pointer.rectBottom = POINTER_REACH;
}

}  // namespace window_system

void setMouseCursorVisible(bool visible) { state.pointer.hidden = !visible; }

void setMousePosition(i32 x, i32 y) {
    if (state.pointer.updateInProgress) return;
    state.pointer.mouseX = x;
    state.pointer.mouseY = y;
}

void beginMouseDrag() { state.pointer.dragActive = true; }
void endMouseDrag() { state.pointer.dragActive = false; }

void postMouseClick(bool left) {
    if (state.pointer.clickPending) return;
    state.pointer.clickLeft = left;
    state.pointer.clickPending = true;
}
