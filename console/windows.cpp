// console/windows.cpp
// The window records and their API: the 255 slots, the z-order and focus, creating, placing, moving and
// closing windows, their titles, flags and event handlers, and the console's key handler, which passes keys
// to the front window. The compositor (console/compositor.cpp) and the pointer's input
// (console/pointer_input.cpp) share the state record of console/window_state.h with this module.
#include "console/windows.h"
#include "console/window_state.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"

using namespace window_system;

namespace {

constexpr TRGB565Pair DEFAULT_FRAME_COLOR = combineColors(0x01C3, 0x07EE);   // dark teal on bright green
constexpr i32 FRAMED_MIN_X = 2;     // frame sides are two cells wide
constexpr i32 FRAMED_MIN_Y = 1;     // the title bar is one row
constexpr u32 NEXT_WINDOW_REQUESTS_MAX = 16;     // more Ctrl+Alt+N presses pending at once are dropped
const char ROOT_TITLE[] = "Kovex";

TEventHandler handlerOf(u32 handle, TEventType type) {
    PWindow w = getWindow(handle);
    return w != nullptr ? w->handlers[type] : nullptr;
}

// A new record: shown, not asked to close, cursor home, no handlers, framed and listed or neither. The
// caller sets the title; the cells are left as the heap gave them.
PWindow newRecord(i32 x, i32 y, u32 width, u32 height, bool framed) {
    PWindow w = static_cast<PWindow>(kalloc(sizeof(TWindow)));
    w->x = x;
    w->y = y;
    w->w = width;
    w->h = height;
    w->cursorColumn = w->cursorRow = 0;
    w->openedAt = 0;
    w->visible = true;
    w->closeRequested = false;
    w->decorated = w->listed = framed;
    for (u32 i = 0; i < EVENT_TYPES; i++) w->handlers[i] = nullptr;
    for (u32 r = 0; r < CELL_ROWS; r++) w->rowChanged[r] = w->rowBlank[r] = 0;
    return w;
}

void freeWindow(PWindow w) {
    if (w->title != ROOT_TITLE) kfree(w->title);
    kfree(w);
}

void removeFromZOrder(u32 handle) {
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        if (state.zorder[i] != handle) continue;
        for (u32 j = i; j + 1 < WINDOW_SLOTS; j++) state.zorder[j] = state.zorder[j + 1];
        state.zorder[WINDOW_SLOTS - 1] = NO_WINDOW;
        return;
    }
}

void appendToZOrder(u32 handle) {
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        if (state.zorder[i] == handle) return;
        if (state.zorder[i] == NO_WINDOW) {
            state.zorder[i] = handle;
            return;
        }
    }
}

}  // namespace

namespace window_system {

State state;

void raise(u32 handle, TEventType type) {
    TEventHandler h = handlerOf(handle, type);
    if (h != nullptr) h();
}

}  // namespace window_system

void initWindows() {
    resetPointer();
    state.terminalRequestFlag = false;
    state.terminalRequestHandler = nullptr;
    state.nextWindowRequests = 0;
    state.windowAreaLastRow = 0;
    state.windowsOpened = 0;
    state.desktopCell = {BLANK, getConsoleProperties()->defaultAttribute, CELL_FLAG_STYLE};
    state.frameColor = DEFAULT_FRAME_COLOR;
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        state.windows[i] = nullptr;
        state.zorder[i] = NO_WINDOW;
    }
    PWindow root = newRecord(0, 0, getConsoleProperties()->maxColumn, getConsoleProperties()->maxRow, false);
    root->title = const_cast<char*>(ROOT_TITLE);
    // Heap memory is not cleared, and nobody clears the root console before the boot log fills it.
    for (u32 r = 0; r < CELL_ROWS; r++) {
        for (u32 c = 0; c < CELL_COLUMNS; c++) root->cells[r][c] = {BLANK, state.desktopCell.color, 0};
        root->rowChanged[r] = 1;
    }
    state.windows[ROOT_WINDOW] = root;
    appendToZOrder(ROOT_WINDOW);
    focusWindow(ROOT_WINDOW);
    initCompositor();
    state.layoutChanged = true;
    state.windowsReady = true;
}

void resetWindows() {
    InterruptGuard guard;
    state.windowsReady = false;
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        state.windows[i] = nullptr;
        state.zorder[i] = NO_WINDOW;
    }
    resetPointer();
    state.nextWindowRequests = 0;
    state.windowAreaLastRow = 0;
    state.windowsOpened = 0;
    resetCompositor();
}

PWindow getWindow(u32 handle) { return handle < WINDOW_SLOTS ? state.windows[handle] : nullptr; }

namespace {

i64 clampBetween(i64 v, i64 low, i64 high) {
    if (v > high) v = high;
    return v < low ? low : v;
}

// From `low` on, `v` wrapped round into the `count` places low ... low + count - 1.
i64 wrapInto(i64 v, i64 low, i64 count) {
    const i64 m = (v - low) % count;
    return low + (m < 0 ? m + count : m);
}

struct TPlacementArea {
    u32 w, h;                   // the fitted size
    i64 xLow, xHigh, yLow, yHigh;
};

TPlacementArea areaFor(u32 w, u32 h, u32 maxColumn, u32 lastRow) {
    TPlacementArea a;
    // The frame takes two columns on each side and a row above and below.
    const u32 widest = maxColumn > 2 * FRAMED_MIN_X ? maxColumn - 2 * FRAMED_MIN_X : 0;
    const u32 tallest = lastRow > 2 * FRAMED_MIN_Y ? lastRow - 2 * FRAMED_MIN_Y : 0;
    a.w = w < widest ? w : widest;
    a.h = h < tallest ? h : tallest;
    a.xLow = FRAMED_MIN_X;
    a.yLow = FRAMED_MIN_Y;
    a.xHigh = static_cast<i64>(maxColumn) - FRAMED_MIN_X - a.w;
    a.yHigh = static_cast<i64>(lastRow) - FRAMED_MIN_Y - a.h;
    if (a.xHigh < a.xLow) a.xHigh = a.xLow;
    if (a.yHigh < a.yLow) a.yHigh = a.yLow;
    return a;
}

bool coversFrameCorner(const TWindowPlace& p, const TWindowPlace& other) {
    const i64 column = static_cast<i64>(other.x) - FRAMED_MIN_X;
    const i64 row = static_cast<i64>(other.y) - FRAMED_MIN_Y;
    return column >= static_cast<i64>(p.x) - FRAMED_MIN_X && column <= static_cast<i64>(p.x) + p.w + FRAMED_MIN_X &&
           row >= static_cast<i64>(p.y) - FRAMED_MIN_Y && row <= static_cast<i64>(p.y) + p.h + FRAMED_MIN_Y;
}

bool takenPlace(const TWindowPlace& p, const TWindowPlace* open, u32 openCount) {
    for (u32 i = 0; i < openCount; i++)
        if (open[i].x == p.x && open[i].y == p.y) return true;
    return false;
}

// The open framed, listed windows other than `except`, and the one of them opened last.
u32 openWindowPlaces(u32 except, TWindowPlace* places, TWindowPlace* latest, bool* anyLatest) {
    u32 count = 0, latestOpenedAt = 0;
    *anyLatest = false;
    for (u32 i = 1; i < WINDOW_SLOTS; i++) {
        const PWindow w = state.windows[i];
        if (i == except || w == nullptr || !w->decorated || !w->listed) continue;
        places[count++] = {w->x, w->y, w->w, w->h};
        if (!*anyLatest || w->openedAt > latestOpenedAt) {
            *latest = places[count - 1];
            latestOpenedAt = w->openedAt;
            *anyLatest = true;
        }
    }
    return count;
}

}  // namespace

TWindowPlace placeWindow(TWindowPlace asked, u32 maxColumn, u32 lastRow, const TWindowPlace* latest,
                         const TWindowPlace* open, u32 openCount) {
    const TPlacementArea a = areaFor(asked.w, asked.h, maxColumn, lastRow);
    const TWindowPlace fitted = {clampToI32(clampBetween(asked.x, a.xLow, a.xHigh)),
                                 clampToI32(clampBetween(asked.y, a.yLow, a.yHigh)), a.w, a.h};
    if (latest == nullptr) return fitted;
    // The steps go down to the area's bottom and stay there, and round its columns: after as many steps as it
    // has columns and rows every column has come round at the bottom row.
    const i64 columns = a.xHigh - a.xLow + 1, rows = a.yHigh - a.yLow + 1;
    const i64 steps = columns + rows;
    // Where every place covers the corner (a wide window at the bottom), the first free one will do.
    bool anyFree = false;
    TWindowPlace firstFree = fitted;
    for (i64 k = 0; k <= steps; k++) {
        const TWindowPlace p =
            k == 0 ? fitted
                   : TWindowPlace{clampToI32(wrapInto(static_cast<i64>(latest->x) + 2 * k, a.xLow, columns)),
                                  clampToI32(clampBetween(static_cast<i64>(latest->y) + k, a.yLow, a.yHigh)), a.w, a.h};
        if (takenPlace(p, open, openCount)) continue;
        if (!coversFrameCorner(p, *latest)) return p;
        if (!anyFree) firstFree = p;
        anyFree = true;
    }
    return firstFree;
}

void setWindowArea(u32 lastRow) { state.windowAreaLastRow = lastRow; }

u32 newWindow(i32 x, i32 y, u32 width, u32 height, const char* title) {
    TracerScope trace("console.newWindow");
    u32 handle = 0;
    {
        InterruptGuard guard;
        for (u32 i = 1; i < WINDOW_SLOTS && handle == 0; i++)
            if (state.windows[i] == nullptr) handle = i;
        if (handle == 0) return 0;
        if (state.windowAreaLastRow != 0) {
            static TWindowPlace open[WINDOW_SLOTS];   // with interrupts off: one caller at a time
            TWindowPlace latest;
            bool anyLatest;
            const u32 count = openWindowPlaces(handle, open, &latest, &anyLatest);
            const TWindowPlace p = placeWindow({x, y, width, height}, lastColumn(), state.windowAreaLastRow,
                                               anyLatest ? &latest : nullptr, open, count);
            x = p.x;
            y = p.y;
            width = p.w;
            height = p.h;
        }
        PWindow w = newRecord(x, y, width, height, true);
        w->openedAt = ++state.windowsOpened;
        w->title = stringCopy(title != nullptr ? title : "");
        state.windows[handle] = w;
        appendToZOrder(handle);
        state.layoutChanged = true;
    }
    focusWindow(handle);
    return handle;
}

bool registerEventHandler(u32 handle, TEventType type, TEventHandler procedure) {
    PWindow w = getWindow(handle);
    if (w == nullptr || static_cast<u32>(type) >= EVENT_TYPES) return false;
    w->handlers[type] = procedure;
    return true;
}

void closeWindow(u32 handle) {
    PWindow w;
    {
        InterruptGuard guard;
        w = getWindow(handle);
        if (w == nullptr) return;
        removeFromZOrder(handle);
        state.windows[handle] = nullptr;
        state.layoutChanged = true;
    }
    if (w->handlers[EVENT_CLOSE] != nullptr) w->handlers[EVENT_CLOSE]();
    InterruptGuard guard;
    freeWindow(w);
}

void markWindowForClose(u32 handle) {
    PWindow w = getWindow(handle);
    if (w != nullptr) w->closeRequested = true;
}

void closeAllWindows() {
    InterruptGuard guard;
    for (u32 i = 1; i < WINDOW_SLOTS; i++) {
        PWindow w = state.windows[i];
        if (w == nullptr) continue;
        state.windows[i] = nullptr;
        freeWindow(w);
    }
    state.layoutChanged = true;
    state.compositorBusy = false;
}

void focusWindow(u32 handle) {
    u32 former;
    {
        InterruptGuard guard;
        u32 position = WINDOW_SLOTS;
        for (u32 i = 0; i < WINDOW_SLOTS && position == WINDOW_SLOTS; i++)
            if (state.zorder[i] == handle) position = i;
        if (position == WINDOW_SLOTS) return;
        former = state.zorder[0];
        for (u32 i = position; i > 0; i--) state.zorder[i] = state.zorder[i - 1];
        state.zorder[0] = handle;
    }
    if (former == handle) return;
    raise(former, EVENT_LOSE_FOCUS);
    raise(handle, EVENT_FOCUS);
}

void setWindowPosition(u32 handle, i32 x, i32 y) {
    PWindow w = getWindow(handle);
    if (w == nullptr) return;
    i64 nx = x, ny = y;
    const i64 maxColumn = lastColumn(), maxRow = lastRow();
    if (w->decorated) {
        if (nx < FRAMED_MIN_X) nx = FRAMED_MIN_X;
        if (ny < FRAMED_MIN_Y) ny = FRAMED_MIN_Y;
        // Lowered one step at a time while the frame crosses the right or bottom edge: the same as this.
        if (static_cast<i64>(w->w) + nx + 2 > maxColumn) nx = maxColumn - 2 - w->w;
        if (static_cast<i64>(w->h) + ny + 1 > maxRow) ny = maxRow - 1 - w->h;
    } else {
        if (nx < 0) nx = 0;
        if (ny < 0) ny = 0;
        if (static_cast<i64>(w->w) + nx > maxColumn) nx = maxColumn - w->w;
        if (static_cast<i64>(w->h) + ny > maxRow) ny = maxRow - w->h;
    }
    InterruptGuard guard;
    w->x = clampToI32(nx);
    w->y = clampToI32(ny);
}

void setWindowVisible(u32 handle, bool visible) {
    PWindow w = getWindow(handle);
    if (w != nullptr) w->visible = visible;
}

void toggleWindowVisible(u32 handle) {
    PWindow w = getWindow(handle);
    if (w != nullptr) w->visible = !w->visible;
}

void hideAllWindows() {
    for (u32 i = 1; i < WINDOW_SLOTS; i++) setWindowVisible(i, false);
}

void setWindowDecorated(u32 handle, bool decorated) {
    PWindow w = getWindow(handle);
    if (w != nullptr) w->decorated = decorated;
}

void setWindowListed(u32 handle, bool listed) {
    PWindow w = getWindow(handle);
    if (w != nullptr) w->listed = listed;
}

const char* getWindowTitle(u32 handle) {
    PWindow w = getWindow(handle);
    return w != nullptr && w->listed ? w->title : nullptr;
}

TRGB565Pair* getFrameColor() { return &state.frameColor; }
void setFrameColor(TRGB565Pair color) { state.frameColor = color; }
u32 getFrontWindow() { return state.zorder[0]; }

// Runs inside the keyboard interrupt (the driver calls the installed key handler from there), so a key reaches
// the front window's handler between two main-loop passes, never in the middle of one.
void consoleKeyHandler(PKeyInfo key) {
    KASSERT(!interrupts_enabled());
    if (key->ctrlDown && key->altDown) {
        if (key->keyCode == 'c') state.terminalRequestFlag = true;
        if (key->keyCode == NEXT_WINDOW_KEY && state.nextWindowRequests < NEXT_WINDOW_REQUESTS_MAX)
            state.nextWindowRequests = state.nextWindowRequests + 1;   // in the keyboard interrupt: nothing else adds
        if (key->keyCode == 'r') reboot();
        return;
    }
    PWindow w = getWindow(state.zorder[0]);
    if (w == nullptr || w->handlers[EVENT_KEY_PRESSED] == nullptr) return;
    TKeyInfo copy = *key;
    reinterpret_cast<TKeyPressedHandler>(w->handlers[EVENT_KEY_PRESSED])(&copy);
}

bool terminalRequested() { return state.terminalRequestFlag; }

void focusNextWindow() {
    u32 hindmost = NO_WINDOW;
    for (u32 position = 0; position < WINDOW_SLOTS && state.zorder[position] != NO_WINDOW; position++) {
        const PWindow w = state.windows[state.zorder[position]];
        if (w != nullptr && w->listed && w->visible) hindmost = state.zorder[position];
    }
    if (hindmost != NO_WINDOW) focusWindow(hindmost);
}
void setTerminalRequestHandler(TTerminalRequestHandler handler) { state.terminalRequestHandler = handler; }
