// console/windows.cpp
#include "console/windows.h"
#include "console/pointer.h"
#include "platform/lowlevel.h"
#include "platform/timer.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

constexpr TRGB565Pair DEFAULT_FRAME_COLOR = combineColors(0x01C3, 0x07EE);   // dark teal on bright green
constexpr u8 BLANK = ' ';
constexpr u8 TITLE_FOCUS_MARK = '*';
constexpr u8 CLOSE_BUTTON = 'x';
constexpr u8 POINTER_REPAINT = 1;   // a shown-image character that makes the cells the pointer leaves repaint
constexpr i32 POINTER_REACH = 2;    // the pointer's repaint rectangle reaches two cells each way
constexpr i32 FRAMED_MIN_X = 2;     // frame sides are two cells wide
constexpr i32 FRAMED_MIN_Y = 1;     // the title bar is one row
const char ROOT_TITLE[] = "Kovex";

PWindow windows[WINDOW_SLOTS];
u32 zorder[WINDOW_SLOTS];                        // entry 0 is the front; NO_WINDOW marks the empty tail

TConsoleCell composed[CELL_ROWS][CELL_COLUMNS];  // built from scratch by every compositor run
TConsoleCell shown[CELL_ROWS][CELL_COLUMNS];     // what the framebuffer shows
u32 titleOwner[CELL_ROWS][CELL_COLUMNS];
u32 clientOwner[CELL_ROWS][CELL_COLUMNS];
u32 closeOwner[CELL_ROWS][CELL_COLUMNS];
u32 frameOwner[CELL_ROWS][CELL_COLUMNS];         // every frame cell, title bar and close button included

TConsoleCell desktopCell;
TRGB565Pair frameColor;                          // set by initWindows
bool windowsReady = false;
bool compositorBusy = false;
bool repaintAll = false;                         // the next run paints every cell: the screen is unknown

// Damage. A run composes only the screen rows in `composeRow` and compares only those in `presentRow`. Rows
// are taken from the windows' marked rows; anything that moves, stacks, shows, hides or frames windows
// differently, seen by comparing the layout with the one the previous run composed, takes every row.
bool composeRow[CELL_ROWS];
bool presentRow[CELL_ROWS];
bool composeOwners = true;                       // the owner maps follow the layout alone: rebuilt when it changed
bool layoutChanged = true;                       // windows created or closed since the last run
bool composedAny = false;                        // the latest run composed rows

struct TWindowLayout {
    PWindow window;
    const char* title;
    i32 x, y;
    u32 w, h;
    bool visible, decorated;
};
TWindowLayout composedLayout[WINDOW_SLOTS];      // per z-order position, as the last run composed it
u32 composedWindows = 0;                         // occupied z-order entries then
TRGB565Pair composedFrameColor = 0;
TConsoleCell composedDesktopCell = {0, 0, 0};

// Pointer and mouse mailbox; the mouse interrupt writes, the compositor reads once per run.
volatile i32 mouseX = 0, mouseY = 0;
i32 drawnX = 0, drawnY = 0;
u32 rectLeft = 0, rectRight = 0, rectTop = 0, rectBottom = 0;
volatile bool updateInProgress = false;
volatile bool clickPending = false;
volatile bool clickLeft = false;
volatile bool dragActive = false;
u32 dragWindow = 0;
i32 anchorColumn = 0, anchorRow = 0;
bool pointerHidden = false;                      // the pointer is visible at load
bool pointerWasHidden = false;                   // as the last run drew it
volatile bool terminalRequestFlag = false;
volatile u32 nextWindowRequests = 0;             // Ctrl+Alt+N presses the next run has to act on
constexpr u32 NEXT_WINDOW_REQUESTS_MAX = 16;     // more pending at once are dropped
u32 windowAreaLastRow = 0;                       // 0: windows open where asked (setWindowArea)
u32 windowsOpened = 0;                           // newWindow's count, for TWindow::openedAt
TTerminalRequestHandler terminalRequestHandler = nullptr;   // set by the program manager

// Log lines' redraws (redrawForLogLine). A line that comes within LOG_REDRAW_TICKS of the latest line's redraw
// leaves the redraw pending for the timer tick that ends the interval.
constexpr u32 LOG_REDRAW_TICKS = 10;             // timer ticks (milliseconds) a log line waits at most
volatile bool logRedrawPending = false;
volatile u32 logRedrawAt = 0;                    // tick_counters.ticks32 at the latest log line's redraw

u32 lastColumn() { return getConsoleProperties()->maxColumn; }
u32 lastRow() { return getConsoleProperties()->maxRow; }

bool onScreen(i64 column, i64 row) {
    return column >= 0 && row >= 0 && column <= lastColumn() && row <= lastRow() && column < CELL_COLUMNS &&
           row < CELL_ROWS;
}

// `count` cells from `from` to `to` (not overlapping), as 32-bit words and a last half word: cells are six
// bytes, so a word may start anywhere (the byte copies of four and two bytes are single moves).
void copyCells(const TConsoleCell* from, TConsoleCell* to, u32 count) {
    const u8* source = reinterpret_cast<const u8*>(from);
    u8* destination = reinterpret_cast<u8*>(to);
    const u32 bytes = count * sizeof(TConsoleCell);
    u32 k = 0;
    for (; k + 4 <= bytes; k += 4) {
        u32 word;
        __builtin_memcpy(&word, source + k, 4);
        __builtin_memcpy(destination + k, &word, 4);
    }
    if (k < bytes) {
        u16 half;
        __builtin_memcpy(&half, source + k, 2);
        __builtin_memcpy(destination + k, &half, 2);
    }
}

bool sameCell(const TConsoleCell& a, const TConsoleCell& b) {
    return a.character == b.character && a.color == b.color;
}

TEventHandler handlerOf(u32 handle, TEventType type) {
    PWindow w = getWindow(handle);
    return w != nullptr ? w->handlers[type] : nullptr;
}

void raise(u32 handle, TEventType type) {
    TEventHandler h = handlerOf(handle, type);
    if (h != nullptr) h();
}

i32 clampToI32(i64 v) {
    if (v < -2147483647 - 1) return -2147483647 - 1;
    if (v > 2147483647) return 2147483647;
    return static_cast<i32>(v);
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
        if (zorder[i] != handle) continue;
        for (u32 j = i; j + 1 < WINDOW_SLOTS; j++) zorder[j] = zorder[j + 1];
        zorder[WINDOW_SLOTS - 1] = NO_WINDOW;
        return;
    }
}

void appendToZOrder(u32 handle) {
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        if (zorder[i] == handle) return;
        if (zorder[i] == NO_WINDOW) {
            zorder[i] = handle;
            return;
        }
    }
}

// A frame or title cell, composed from the frame colour. Like every other cell it is repainted when it
// differs from what the screen shows.
void putFrameCell(i64 column, i64 row, u8 character) {
    if (!onScreen(column, row) || !composeRow[row]) return;
    composed[row][column] = {character, frameColor, CELL_FLAG_STYLE};
}

// The owner maps of a frame cell: a click on any frame cell is the window's, one on the title bar may drag
// it, and one on the close button closes it.
void ownFrameCell(i64 column, i64 row, u32 handle, bool titleBar, bool closeButton) {
    if (!composeOwners || !onScreen(column, row) || !composeRow[row]) return;
    frameOwner[row][column] = handle;
    titleOwner[row][column] = titleBar ? handle : 0;
    closeOwner[row][column] = closeButton ? handle : 0;
    clientOwner[row][column] = 0;
}

void drawFrame(u32 handle, PWindow w, bool front) {
    const i64 left = static_cast<i64>(w->x) - 1;
    const i64 top = static_cast<i64>(w->y) - 1;
    const i64 right = static_cast<i64>(w->x) + w->w + 1;
    const i64 bottom = static_cast<i64>(w->y) + w->h + 1;

    const i64 firstRow = top > 0 ? top : 0;
    const i64 endRow = bottom < static_cast<i64>(lastRow()) ? bottom : lastRow();
    for (i64 r = firstRow; r <= endRow; r++) {
        if (!composeRow[r]) continue;
        const i64 sides[] = {left - 1, left, right, right + 1};
        for (const i64 c : sides) {
            putFrameCell(c, r, BLANK);
            ownFrameCell(c, r, handle, false, false);
        }
    }

    // Title and bottom row in one pass. The title starts at S and is cut at the close button; S and the
    // columns are compared as unsigned numbers, so a negative S places nothing on the screen. Columns far
    // left of the screen are skipped: whatever they would take of the title stays off the screen anyway.
    auto rowComposed = [](i64 row) {
        return row >= 0 && row <= static_cast<i64>(lastRow()) && row < CELL_ROWS && composeRow[row];
    };
    if (!rowComposed(top) && !rowComposed(bottom)) return;
    const char* title = w->title != nullptr ? w->title : "";
    const u32 length = stringSize(title);
    const i64 start = (left + right) / 2 - length / 2 - 1;
    const i64 lowest = -static_cast<i64>(length) - 2;
    const i64 highest = static_cast<i64>(lastColumn()) + 1;
    u32 placed = 0;
    bool markPlaced = false;
    for (i64 c = left > lowest ? left : lowest; c <= right && c <= highest; c++) {
        putFrameCell(c, top, BLANK);
        ownFrameCell(c, top, handle, true, c == right);
        if (front && placed == length && !markPlaced) {
            putFrameCell(c, top, TITLE_FOCUS_MARK);
            markPlaced = true;
        }
        if (static_cast<u32>(c) >= static_cast<u32>(start) && placed < length) putFrameCell(c, top, title[placed++]);
        if (c == right) {
            putFrameCell(c, top, CLOSE_BUTTON);
        }
        putFrameCell(c, bottom, BLANK);
        ownFrameCell(c, bottom, handle, false, false);
    }
}

// The client area's cells (columns x to x + w, rows y to y + h) in the composed rows, clipped to the screen
// and to the window's buffer.
void copyClientArea(u32 handle, PWindow w) {
    auto lowest = [](i64 a, i64 b, i64 c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); };
    const i64 firstColumn = w->x > 0 ? w->x : 0;
    const i64 endColumn = lowest(static_cast<i64>(w->x) + w->w, lastColumn(), static_cast<i64>(w->x) + CELL_COLUMNS - 1);
    const i64 firstRow = w->y > 0 ? w->y : 0;
    const i64 endRow = lowest(static_cast<i64>(w->y) + w->h, lastRow(), static_cast<i64>(w->y) + CELL_ROWS - 1);
    if (firstColumn > endColumn) return;
    const u32 count = static_cast<u32>(endColumn - firstColumn + 1);
    const u32 column = static_cast<u32>(firstColumn);
    for (i64 r = firstRow; r <= endRow; r++) {
        if (!composeRow[r]) continue;
        copyCells(&w->cells[r - w->y][firstColumn - w->x], &composed[r][column], count);
        if (!composeOwners) continue;
        for (u32 k = 0; k < count; k++) {
            clientOwner[r][column + k] = handle;
            titleOwner[r][column + k] = 0;
            closeOwner[r][column + k] = 0;
            frameOwner[r][column + k] = 0;
        }
    }
}

bool sameLayout(const TWindowLayout& a, const TWindowLayout& b) {
    return a.window == b.window && a.title == b.title && a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h &&
           a.visible == b.visible && a.decorated == b.decorated;
}

// The screen rows a window's marked rows show on; the marks are taken (cleared) here, so a write that comes
// after this point is marked again for the next run.
void takeMarkedRows(PWindow w) {
    for (u32 r = 0; r < CELL_ROWS; r++) {
        if (!w->rowChanged[r]) continue;
        w->rowChanged[r] = 0;
        const i64 screenRow = static_cast<i64>(w->y) + r;
        if (w->visible && r <= w->h && screenRow >= 0 && screenRow <= lastRow() && screenRow < CELL_ROWS)
            composeRow[screenRow] = true;
    }
}

// Decides which rows this run composes: every row when the layout differs from the one last composed,
// else the rows under the windows' marked rows. False when there are none.
bool collectDamage() {
    InterruptGuard guard;   // key handlers write windows and move them; the layout is read in one piece
    bool all = layoutChanged || frameColor != composedFrameColor ||
               desktopCell.character != composedDesktopCell.character || desktopCell.color != composedDesktopCell.color;
    u32 count = 0;
    for (u32 position = 0; position < WINDOW_SLOTS; position++) {
        const u32 handle = zorder[position];
        if (handle >= WINDOW_SLOTS) break;
        PWindow w = windows[handle];
        const TWindowLayout now = w == nullptr ? TWindowLayout{}
                                               : TWindowLayout{w, w->title, w->x, w->y, w->w, w->h, w->visible, w->decorated};
        if (count >= composedWindows || !sameLayout(now, composedLayout[count])) all = true;
        composedLayout[count++] = now;
        if (w != nullptr) takeMarkedRows(w);
    }
    if (count != composedWindows) all = true;
    composedWindows = count;
    composedFrameColor = frameColor;
    composedDesktopCell = desktopCell;
    layoutChanged = false;
    composeOwners = all;   // a repaint of the same layout leaves the owner maps as they are
    all = all || repaintAll;
    bool any = false;
    for (u32 r = 0; r < CELL_ROWS; r++) {
        if (all) composeRow[r] = true;
        presentRow[r] = composeRow[r];
        any |= composeRow[r];
    }
    return any;
}

// The desktop cell in every cell of the composed rows.
void layDesktop() {
    const u32 rows = lastRow(), columns = lastColumn();
    for (u32 r = 0; r <= rows && r < CELL_ROWS; r++)
        if (composeRow[r])
            for (u32 c = 0; c <= columns; c++) composed[r][c] = desktopCell;
}

// Whether copyClientArea puts a cell of the window on every cell of the screen: unframed, its client area
// over the whole screen, and its buffer reaching the last column and row.
bool coversScreen(PWindow w) {
    const i64 x = w->x, y = w->y, columns = lastColumn(), rows = lastRow();
    return !w->decorated && x <= 0 && y <= 0 && x + w->w >= columns && y + w->h >= rows &&
           x + CELL_COLUMNS - 1 >= columns && y + CELL_ROWS - 1 >= rows;
}

void composeWindows() {
    // Every window's draw handler first, back to front: what they write is composed in this run.
    for (u32 position = WINDOW_SLOTS; position-- > 0;) {
        const u32 handle = zorder[position];
        if (handle < WINDOW_SLOTS && windows[handle] != nullptr) raise(handle, EVENT_DRAW);
    }
    composedAny = collectDamage();
    if (!composedAny) return;   // nothing to compose
    // The desktop goes under the windows, unless the hindmost shown one covers the whole screen by itself.
    bool desktopLaid = false;
    for (u32 position = WINDOW_SLOTS; position-- > 0;) {
        const u32 handle = zorder[position];
        if (handle >= WINDOW_SLOTS) continue;
        // What is copied is read with interrupts off: a key handler may write or close the window.
        InterruptGuard guard;
        PWindow w = windows[handle];
        if (w == nullptr || !w->visible) continue;
        if (!desktopLaid && !coversScreen(w)) layDesktop();
        desktopLaid = true;
        if (w->decorated) drawFrame(handle, w, position == 0);
        copyClientArea(handle, w);
    }
    if (!desktopLaid) layDesktop();
    for (bool& r : composeRow) r = false;
}

void deliverClick(i32 column, i32 row, bool left) {
    if (!onScreen(column, row)) return;
    const u32 front = zorder[0];
    if (left) {
        if (closeOwner[row][column] != 0) {
            markWindowForClose(closeOwner[row][column]);
            return;
        }
        // The title bar and the rest of the frame: the window's own, never the one behind it.
        const u32 frame = frameOwner[row][column];
        if (frame != 0) {
            PWindow w = getWindow(frame);
            if (w != nullptr && w->listed) focusWindow(frame);
            return;
        }
    }
    if (frameOwner[row][column] != 0) return;   // a right click on a frame
    const u32 owner = clientOwner[row][column];
    PWindow w = getWindow(owner);
    if (owner == 0 || w == nullptr) return;
    const bool listed = w->listed;
    if (owner == front || !listed) {
        auto h = reinterpret_cast<TMouseClickHandler>(w->handlers[EVENT_MOUSE_CLICK]);
        if (h != nullptr) h(column - w->x, row - w->y, left);
    }
    if (left && owner != front && listed) focusWindow(owner);
}

void handleMouse() {
    const i32 column = drawnX / static_cast<i32>(GLYPH_WIDTH);
    const i32 row = drawnY / static_cast<i32>(GLYPH_HEIGHT);
    if (clickPending) {
        deliverClick(column, row, clickLeft);
        clickPending = false;
    }
    if (!dragActive) {
        dragWindow = 0;
        return;
    }
    if (dragWindow == 0) {
        // A press on the close button drags nothing: the window stays under the pointer, so the release
        // closes it wherever the drag would have moved it.
        const bool closeButton = onScreen(column, row) && closeOwner[row][column] != 0;
        const u32 bar = onScreen(column, row) && !closeButton ? titleOwner[row][column] : 0;
        if (bar != 0) {
            dragWindow = bar;
            anchorColumn = column;
            anchorRow = row;
        } else {
            dragWindow = NO_WINDOW;
        }
    }
    PWindow w = dragWindow != NO_WINDOW ? getWindow(dragWindow) : nullptr;
    if (w == nullptr) return;
    const i64 dC = static_cast<i64>(anchorColumn) - column;
    const i64 dR = static_cast<i64>(anchorRow) - row;
    anchorColumn = column;
    anchorRow = row;
    setWindowPosition(dragWindow, clampToI32(w->x - dC), clampToI32(w->y - dR));
    focusWindow(dragWindow);
}

u32 clampCell(i64 v, u32 last) {
    if (v < 0) return 0;
    return v > last ? last : static_cast<u32>(v);
}

// The cells of the pointer's repaint rectangle are painted again by this run, whatever they hold.
void repaintPointerRectangle() {
    for (u32 r = rectTop; r <= rectBottom; r++) {
        for (u32 c = rectLeft; c <= rectRight; c++) shown[r][c].character = POINTER_REPAINT;
        presentRow[r] = true;
    }
}

void present() {
    if (pointerHidden != pointerWasHidden) {   // shown or hidden: the cells under it, as they are
        repaintPointerRectangle();
        pointerWasHidden = pointerHidden;
    }
    if (mouseX != drawnX || mouseY != drawnY) {
        repaintPointerRectangle();
        updateInProgress = true;
        drawnX = mouseX;
        drawnY = mouseY;
        const i64 column = drawnX / static_cast<i32>(GLYPH_WIDTH);
        const i64 row = drawnY / static_cast<i32>(GLYPH_HEIGHT);
        rectLeft = clampCell(column - POINTER_REACH, lastColumn());
        rectRight = clampCell(column + POINTER_REACH, lastColumn());
        rectTop = clampCell(row - POINTER_REACH, lastRow());
        rectBottom = clampCell(row + POINTER_REACH, lastRow());
        updateInProgress = false;
    }
    const u32 rows = lastRow(), columns = lastColumn();
    const bool all = repaintAll;
    for (u32 r = 0; r <= rows; r++) {
        if (!presentRow[r] && !all) continue;
        presentRow[r] = false;
        u8 glyphs[CELL_COLUMNS];
        u32 colors[CELL_COLUMNS];
        const TConsoleCell* from = composed[r];
        TConsoleCell* to = shown[r];
        if (all) {   // the whole row as one run
            for (u32 c = 0; c <= columns; c++) {
                glyphs[c] = from[c].character;
                colors[c] = from[c].color;
            }
            copyCells(from, to, columns + 1);
            drawGlyphRow(0, r, columns + 1, glyphs, colors);
            continue;
        }
        // Runs of changed cells, each painted a pixel row at a time.
        for (u32 c = 0; c <= columns;) {
            if (sameCell(from[c], to[c])) {
                c++;
                continue;
            }
            const u32 first = c;
            for (; c <= columns && !sameCell(from[c], to[c]); c++) {
                glyphs[c - first] = from[c].character;
                colors[c - first] = from[c].color;
                to[c] = from[c];
            }
            drawGlyphRow(first, r, c - first, glyphs, colors);
        }
    }
    repaintAll = false;
    if (!pointerHidden) drawPointer(drawnX, drawnY);
}

// The pointer at the top-left corner, drawn there by the next run.
void resetPointer() {
    mouseX = 0;
    mouseY = 0;
    drawnX = drawnY = 0;
    rectLeft = rectTop = 0;
    rectRight = rectBottom = POINTER_REACH;
    updateInProgress = false;
    clickPending = false;
    clickLeft = false;
    dragActive = false;
    dragWindow = 0;
    pointerHidden = false;
    pointerWasHidden = false;
}

}  // namespace

void initWindows() {
    resetPointer();
    terminalRequestFlag = false;
    terminalRequestHandler = nullptr;
    nextWindowRequests = 0;
    windowAreaLastRow = 0;
    windowsOpened = 0;
    desktopCell = {BLANK, getConsoleProperties()->defaultAttribute, CELL_FLAG_STYLE};
    frameColor = DEFAULT_FRAME_COLOR;
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        windows[i] = nullptr;
        zorder[i] = NO_WINDOW;
    }
    PWindow root = newRecord(0, 0, getConsoleProperties()->maxColumn, getConsoleProperties()->maxRow, false);
    root->title = const_cast<char*>(ROOT_TITLE);
    // Heap memory is not cleared, and nobody clears the root console before the boot log fills it.
    for (u32 r = 0; r < CELL_ROWS; r++) {
        for (u32 c = 0; c < CELL_COLUMNS; c++) root->cells[r][c] = {BLANK, desktopCell.color, 0};
        root->rowChanged[r] = 1;
    }
    windows[ROOT_WINDOW] = root;
    appendToZOrder(ROOT_WINDOW);
    focusWindow(ROOT_WINDOW);
    for (u32 r = 0; r < CELL_ROWS; r++)
        for (u32 c = 0; c < CELL_COLUMNS; c++)
            titleOwner[r][c] = clientOwner[r][c] = closeOwner[r][c] = frameOwner[r][c] = 0;
    compositorBusy = false;
    repaintAll = true;
    layoutChanged = true;
    windowsReady = true;
}

void resetWindows() {
    InterruptGuard guard;
    windowsReady = false;
    for (u32 i = 0; i < WINDOW_SLOTS; i++) {
        windows[i] = nullptr;
        zorder[i] = NO_WINDOW;
    }
    resetPointer();
    nextWindowRequests = 0;
    windowAreaLastRow = 0;
    windowsOpened = 0;
    compositorBusy = false;
    repaintAll = false;
    logRedrawPending = false;
    logRedrawAt = 0;
}

PWindow getWindow(u32 handle) { return handle < WINDOW_SLOTS ? windows[handle] : nullptr; }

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
        const PWindow w = windows[i];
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

void setWindowArea(u32 lastRow) { windowAreaLastRow = lastRow; }

u32 newWindow(i32 x, i32 y, u32 width, u32 height, const char* title) {
    TracerScope trace("console.newWindow");
    u32 handle = 0;
    {
        InterruptGuard guard;
        for (u32 i = 1; i < WINDOW_SLOTS && handle == 0; i++)
            if (windows[i] == nullptr) handle = i;
        if (handle == 0) return 0;
        if (windowAreaLastRow != 0) {
            static TWindowPlace open[WINDOW_SLOTS];   // with interrupts off: one caller at a time
            TWindowPlace latest;
            bool anyLatest;
            const u32 count = openWindowPlaces(handle, open, &latest, &anyLatest);
            const TWindowPlace p = placeWindow({x, y, width, height}, lastColumn(), windowAreaLastRow,
                                               anyLatest ? &latest : nullptr, open, count);
            x = p.x;
            y = p.y;
            width = p.w;
            height = p.h;
        }
        PWindow w = newRecord(x, y, width, height, true);
        w->openedAt = ++windowsOpened;
        w->title = stringCopy(title != nullptr ? title : "");
        windows[handle] = w;
        appendToZOrder(handle);
        layoutChanged = true;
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
        windows[handle] = nullptr;
        layoutChanged = true;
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
        PWindow w = windows[i];
        if (w == nullptr) continue;
        windows[i] = nullptr;
        freeWindow(w);
    }
    layoutChanged = true;
    compositorBusy = false;
}

void focusWindow(u32 handle) {
    u32 former;
    {
        InterruptGuard guard;
        u32 position = WINDOW_SLOTS;
        for (u32 i = 0; i < WINDOW_SLOTS && position == WINDOW_SLOTS; i++)
            if (zorder[i] == handle) position = i;
        if (position == WINDOW_SLOTS) return;
        former = zorder[0];
        for (u32 i = position; i > 0; i--) zorder[i] = zorder[i - 1];
        zorder[0] = handle;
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

TRGB565Pair* getFrameColor() { return &frameColor; }
void setFrameColor(TRGB565Pair color) { frameColor = color; }
u32 getFrontWindow() { return zorder[0]; }

void setMouseCursorVisible(bool visible) { pointerHidden = !visible; }

void setMousePosition(i32 x, i32 y) {
    if (updateInProgress) return;
    mouseX = x;
    mouseY = y;
}

void beginMouseDrag() { dragActive = true; }
void endMouseDrag() { dragActive = false; }

void postMouseClick(bool left) {
    if (clickPending) return;
    clickLeft = left;
    clickPending = true;
}

void consoleKeyHandler(PKeyInfo key) {
    if (key->ctrlDown && key->altDown) {
        if (key->keyCode == 'c') terminalRequestFlag = true;
        if (key->keyCode == NEXT_WINDOW_KEY && nextWindowRequests < NEXT_WINDOW_REQUESTS_MAX)
            nextWindowRequests = nextWindowRequests + 1;   // in the keyboard interrupt: nothing else adds
        if (key->keyCode == 'r') reboot();
        return;
    }
    PWindow w = getWindow(zorder[0]);
    if (w == nullptr || w->handlers[EVENT_KEY_PRESSED] == nullptr) return;
    TKeyInfo copy = *key;
    reinterpret_cast<TKeyPressedHandler>(w->handlers[EVENT_KEY_PRESSED])(&copy);
}

bool terminalRequested() { return terminalRequestFlag; }

void focusNextWindow() {
    u32 hindmost = NO_WINDOW;
    for (u32 position = 0; position < WINDOW_SLOTS && zorder[position] != NO_WINDOW; position++) {
        const PWindow w = windows[zorder[position]];
        if (w != nullptr && w->listed && w->visible) hindmost = zorder[position];
    }
    if (hindmost != NO_WINDOW) focusWindow(hindmost);
}
void setTerminalRequestHandler(TTerminalRequestHandler handler) { terminalRequestHandler = handler; }

namespace {
// The root console alone: a compositor run then calls no program's handler, and the timer may start one.
bool rootConsoleAlone() {
    const PWindow root = windows[ROOT_WINDOW];
    return zorder[0] == ROOT_WINDOW && zorder[1] == NO_WINDOW && root != nullptr &&
           root->handlers[EVENT_DRAW] == nullptr;
}

u32 ticksSinceLogRedraw() { return tick_counters.ticks32 - logRedrawAt; }

void runLogRedraw() {
    logRedrawAt = tick_counters.ticks32;
    redrawWindows();
}

// The timer's part of redrawForLogLine: the pending redraw, once its interval is over. A run in progress
// (one the main flow started) leaves it for the next tick; once programs have opened windows it is left to
// the next log line or the main loop, which never defer.
void logRedrawTick(u32) {
    if (!logRedrawPending || compositorBusy || ticksSinceLogRedraw() < LOG_REDRAW_TICKS) return;
    if (rootConsoleAlone()) runLogRedraw();
}

// A visible window in front of the root console covers the whole screen with its client area (the desktop's
// background, unless hidden): nothing the root console holds is on the screen.
bool rootConsoleHidden() {
    for (u32 position = 0; position < WINDOW_SLOTS; position++) {
        const u32 handle = zorder[position];
        if (handle == ROOT_WINDOW || handle >= WINDOW_SLOTS) return false;
        const PWindow w = windows[handle];
        if (w != nullptr && w->visible && w->x <= 0 && w->y <= 0 && static_cast<i64>(w->x) + w->w >= lastColumn() &&
            static_cast<i64>(w->y) + w->h >= lastRow())
            return true;
    }
    return false;
}
}  // namespace

void redrawForLogLine() {
    // A line the screen cannot show needs no run: the next one (the main loop's) shows whatever else changed.
    // Windows created or closed since the last run are shown by this one all the same.
    if (!layoutChanged && rootConsoleHidden()) return;
    // Deferred only where the timer can run the redraw later: it is ticking, interrupts are on, and the run
    // would touch nothing but the root console.
    if (!timer_ready || !interrupts_enabled() || !rootConsoleAlone()) {
        redrawWindows();
        return;
    }
    timer_add_callback(logRedrawTick);   // once: a callback already in its slot is not added again
    if (ticksSinceLogRedraw() >= LOG_REDRAW_TICKS) {
        runLogRedraw();
        return;
    }
    logRedrawPending = true;
}

void redrawWindows() {
    // A run that an interrupt handler starts (a tagged log line) while the main loop is inside one would
    // rebuild the images under it; it is left to the run in progress.
    if (!windowsReady || compositorBusy) return;
    compositorBusy = true;
    logRedrawPending = false;   // this run shows every line written so far
    if (terminalRequestFlag) {
        if (terminalRequestHandler != nullptr) terminalRequestHandler();   // nothing when it is open already
        terminalRequestFlag = false;
    }
    u32 nextWindows;
    {
        InterruptGuard guard;   // the key handler counts the presses
        nextWindows = nextWindowRequests;
        nextWindowRequests = 0;
    }
    for (; nextWindows > 0; nextWindows--) focusNextWindow();
    composeWindows();
    handleMouse();
    present();
    for (u32 handle = 0; handle < WINDOW_SLOTS; handle++) {
        PWindow w = windows[handle];
        if (w != nullptr && w->closeRequested) closeWindow(handle);
    }
    compositorBusy = false;
}

void repaintScreen() { repaintAll = true; }
bool redrawComposedRows() { return composedAny; }

const TConsoleCell& shownCell(u32 column, u32 row) {
    static const TConsoleCell none = {0, 0, 0};
    return column < CELL_COLUMNS && row < CELL_ROWS ? shown[row][column] : none;
}
