// console/compositor.cpp
// The compositor: each run lays the desktop, the windows back to front with their frames and title bars,
// takes the damage (the rows the writers marked, or every row when the windows' layout changed), has the
// pointer's input act on the pending click and drag, and presents only the screen cells that changed, then
// the pointer. Also the pacing of the redraws that tagged log lines ask for. Reads the window records and
// the pointer's position from the state record of console/window_state.h.
#include "console/framebuffer.h"
#include "console/windows.h"
#include "console/window_state.h"
#include "console/pointer.h"
#include "platform/lowlevel.h"
#include "platform/timer.h"
#include "lib/strings.h"

using namespace window_system;

namespace {

constexpr u8 TITLE_FOCUS_MARK = '*';
constexpr u8 CLOSE_BUTTON = 'x';
constexpr u8 POINTER_REPAINT = 1;   // a shown-image character that makes the cells the pointer leaves repaint
constexpr u32 LOG_REDRAW_TICKS = 10;             // timer ticks (milliseconds) a log line waits at most

// `count` cells from `from` to `to` (not overlapping), with the pixel stores' width.
void copyCells(const TConsoleCell* from, TConsoleCell* to, u32 count) {
    copyCellBytes(from, to, count * sizeof(TConsoleCell));
}

bool sameCell(const TConsoleCell& a, const TConsoleCell& b) {
    return a.character == b.character && a.color == b.color;
}

// A frame or title cell, composed from the frame colour. Like every other cell it is repainted when it
// differs from what the screen shows.
inline __attribute__((always_inline)) void putFrameCell(i64 column, i64 row, u8 character) {
    if (!onScreen(column, row) || !state.composeRow[row]) return;
    state.composed[row][column] = {character, state.frameColor, CELL_FLAG_STYLE};
}

// The owner maps of a frame cell: a click on any frame cell is the window's, one on the title bar may drag
// it, and one on the close button closes it.
inline __attribute__((always_inline)) void ownFrameCell(i64 column, i64 row, u32 handle, bool titleBar, bool closeButton) {
    if (!state.composeOwners || !onScreen(column, row) || !state.composeRow[row]) return;
    state.frameOwner[row][column] = handle;
    state.titleOwner[row][column] = titleBar ? handle : 0;
    state.closeOwner[row][column] = closeButton ? handle : 0;
    state.clientOwner[row][column] = 0;
}

void drawFrame(u32 handle, PWindow w, bool front) {
    const i64 left = static_cast<i64>(w->x) - 1;
    const i64 top = static_cast<i64>(w->y) - 1;
    const i64 right = static_cast<i64>(w->x) + w->w + 1;
    const i64 bottom = static_cast<i64>(w->y) + w->h + 1;

    const i64 firstRow = top > 0 ? top : 0;
    const i64 endRow = bottom < static_cast<i64>(lastRow()) ? bottom : lastRow();
    for (i64 r = firstRow; r <= endRow; r++) {
        if (!state.composeRow[r]) continue;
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
        return row >= 0 && row <= static_cast<i64>(lastRow()) && row < CELL_ROWS && state.composeRow[row];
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
        if (!state.composeRow[r]) continue;
        copyCells(&w->cells[r - w->y][firstColumn - w->x], &state.composed[r][column], count);
        if (!state.composeOwners) continue;
        for (u32 k = 0; k < count; k++) {
            state.clientOwner[r][column + k] = handle;
            state.titleOwner[r][column + k] = 0;
            state.closeOwner[r][column + k] = 0;
            state.frameOwner[r][column + k] = 0;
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
            state.composeRow[screenRow] = true;
    }
}

// Decides which rows this run composes: every row when the layout differs from the one last composed,
// else the rows under the windows' marked rows. False when there are none.
bool collectDamage() {
    InterruptGuard guard;   // key handlers write windows and move them; the layout is read in one piece
    bool all = state.layoutChanged || state.frameColor != state.composedFrameColor ||
               state.desktopCell.character != state.composedDesktopCell.character || state.desktopCell.color != state.composedDesktopCell.color;
    u32 count = 0;
    for (u32 position = 0; position < WINDOW_SLOTS; position++) {
        const u32 handle = state.zorder[position];
        if (handle >= WINDOW_SLOTS) break;
        PWindow w = state.windows[handle];
        const TWindowLayout now = w == nullptr ? TWindowLayout{}
                                               : TWindowLayout{w, w->title, w->x, w->y, w->w, w->h, w->visible, w->decorated};
        if (count >= state.composedWindows || !sameLayout(now, state.composedLayout[count])) all = true;
        state.composedLayout[count++] = now;
        if (w != nullptr) takeMarkedRows(w);
    }
    if (count != state.composedWindows) all = true;
    state.composedWindows = count;
    state.composedFrameColor = state.frameColor;
    state.composedDesktopCell = state.desktopCell;
    state.layoutChanged = false;
    state.composeOwners = all;   // a repaint of the same layout leaves the owner maps as they are
    all = all || state.repaintAll;
    bool any = false;
    for (u32 r = 0; r < CELL_ROWS; r++) {
        if (all) state.composeRow[r] = true;
        state.presentRow[r] = state.composeRow[r];
        any |= state.composeRow[r];
    }
    return any;
}

// The desktop cell in every cell of the composed rows.
void layDesktop() {
    const u32 rows = lastRow(), columns = lastColumn();
    for (u32 r = 0; r <= rows && r < CELL_ROWS; r++)
        if (state.composeRow[r])
            for (u32 c = 0; c <= columns; c++) state.composed[r][c] = state.desktopCell;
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
        const u32 handle = state.zorder[position];
        if (handle < WINDOW_SLOTS && state.windows[handle] != nullptr) raise(handle, EVENT_DRAW);
    }
    state.composedAny = collectDamage();
    if (!state.composedAny) return;   // nothing to compose
    // The desktop goes under the windows, unless the hindmost shown one covers the whole screen by itself.
    bool desktopLaid = false;
    for (u32 position = WINDOW_SLOTS; position-- > 0;) {
        const u32 handle = state.zorder[position];
        if (handle >= WINDOW_SLOTS) continue;
        // What is copied is read with interrupts off: a key handler may write or close the window.
        InterruptGuard guard;
        PWindow w = state.windows[handle];
        if (w == nullptr || !w->visible) continue;
        if (!desktopLaid && !coversScreen(w)) layDesktop();
        desktopLaid = true;
        if (w->decorated) drawFrame(handle, w, position == 0);
        copyClientArea(handle, w);
    }
    if (!desktopLaid) layDesktop();
    for (bool& r : state.composeRow) r = false;
}

u32 clampCell(i64 v, u32 last) {
    if (v < 0) return 0;
    return v > last ? last : static_cast<u32>(v);
}

// The cells of the pointer's repaint rectangle are painted again by this run, whatever they hold.
void repaintPointerRectangle() {
    const TPointerInput& pointer = state.pointer;
    for (u32 r = pointer.rectTop; r <= pointer.rectBottom; r++) {
        for (u32 c = pointer.rectLeft; c <= pointer.rectRight; c++) state.shown[r][c].character = POINTER_REPAINT;
        state.presentRow[r] = true;
    }
}

void present() {
    TPointerInput& pointer = state.pointer;
    if (pointer.hidden != pointer.wasHidden) {   // shown or hidden: the cells under it, as they are
        repaintPointerRectangle();
        pointer.wasHidden = pointer.hidden;
    }
    if (pointer.mouseX != pointer.drawnX || pointer.mouseY != pointer.drawnY) {
        repaintPointerRectangle();
        pointer.updateInProgress = true;
        pointer.drawnX = pointer.mouseX;
        pointer.drawnY = pointer.mouseY;
        const i64 column = pointer.drawnX / static_cast<i32>(GLYPH_WIDTH);
        const i64 row = pointer.drawnY / static_cast<i32>(GLYPH_HEIGHT);
        pointer.rectLeft = clampCell(column - POINTER_REACH, lastColumn());
        pointer.rectRight = clampCell(column + POINTER_REACH, lastColumn());
        pointer.rectTop = clampCell(row - POINTER_REACH, lastRow());
        pointer.rectBottom = clampCell(row + POINTER_REACH, lastRow());
        pointer.updateInProgress = false;
    }
    const u32 rows = lastRow(), columns = lastColumn();
    const bool all = state.repaintAll;
    for (u32 r = 0; r <= rows; r++) {
        if (!state.presentRow[r] && !all) continue;
        state.presentRow[r] = false;
        u8 glyphs[CELL_COLUMNS];
        u32 colors[CELL_COLUMNS];
        const TConsoleCell* from = state.composed[r];
        TConsoleCell* to = state.shown[r];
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
    state.repaintAll = false;
    if (!pointer.hidden) drawPointer(pointer.drawnX, pointer.drawnY);
}

}  // namespace

namespace window_system {

void initCompositor() {
    for (u32 r = 0; r < CELL_ROWS; r++)
        for (u32 c = 0; c < CELL_COLUMNS; c++)
            state.titleOwner[r][c] = state.clientOwner[r][c] = state.closeOwner[r][c] = state.frameOwner[r][c] = 0;
    state.compositorBusy = false;
    state.repaintAll = true;
}

void resetCompositor() {
    state.compositorBusy = false;
    state.repaintAll = false;
    state.logRedrawPending = false;
    state.logRedrawAt = 0;
    state.logRedrawsHeld = false;
}

}  // namespace window_system

namespace {
// The root console alone: a compositor run then calls no program's handler, and the timer may start one.
bool rootConsoleAlone() {
    const PWindow root = state.windows[ROOT_WINDOW];
    return state.zorder[0] == ROOT_WINDOW && state.zorder[1] == NO_WINDOW && root != nullptr &&
           root->handlers[EVENT_DRAW] == nullptr;
}

u32 ticksSinceLogRedraw() { return tick_counters.ticks32 - state.logRedrawAt; }

void runLogRedraw() {
    state.logRedrawAt = tick_counters.ticks32;
    redrawWindows();
}

// The timer's part of redrawForLogLine: the pending redraw, once its interval is over. A run in progress
// (one the main flow started) leaves it for the next tick; once programs have opened windows it is left to
// the next log line or the main loop, which never defer.
void logRedrawTick(u32) {
    if (!state.logRedrawPending || state.compositorBusy || ticksSinceLogRedraw() < LOG_REDRAW_TICKS) return;
    if (rootConsoleAlone()) runLogRedraw();
}

// A visible window in front of the root console covers the whole screen with its client area (the desktop's
// background, unless hidden): nothing the root console holds is on the screen.
bool rootConsoleHidden() {
    for (u32 position = 0; position < WINDOW_SLOTS; position++) {
        const u32 handle = state.zorder[position];
        if (handle == ROOT_WINDOW || handle >= WINDOW_SLOTS) return false;
        const PWindow w = state.windows[handle];
        if (w != nullptr && w->visible && w->x <= 0 && w->y <= 0 && static_cast<i64>(w->x) + w->w >= lastColumn() &&
            static_cast<i64>(w->y) + w->h >= lastRow())
            return true;
    }
    return false;
}
}  // namespace

void holdLogRedraws() { state.logRedrawsHeld = true; }

void releaseLogRedraws() {
    state.logRedrawsHeld = false;
    if (state.logRedrawPending) redrawWindows();
}

void redrawForLogLine() {
    if (state.logRedrawsHeld) {
        state.logRedrawPending = true;
        return;
    }
    // A line the screen cannot show needs no run: the next one (the main loop's) shows whatever else changed.
    // Windows created or closed since the last run are shown by this one all the same.
    if (!state.layoutChanged && rootConsoleHidden()) return;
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
    state.logRedrawPending = true;
}

void redrawWindows() {
    // A run that an interrupt handler starts (a tagged log line) while the main loop is inside one would
    // rebuild the images under it; it is left to the run in progress.
    if (!state.windowsReady || state.compositorBusy) return;
    state.compositorBusy = true;
    state.logRedrawPending = false;   // this run shows every line written so far
    if (state.terminalRequestFlag) {
        if (state.terminalRequestHandler != nullptr) state.terminalRequestHandler();   // nothing when it is open already
        state.terminalRequestFlag = false;
    }
    u32 nextWindows;
    {
        InterruptGuard guard;   // the key handler counts the presses
        nextWindows = state.nextWindowRequests;
        state.nextWindowRequests = 0;
    }
    for (; nextWindows > 0; nextWindows--) focusNextWindow();
    composeWindows();
    handleMouse();
    present();
    for (u32 handle = 0; handle < WINDOW_SLOTS; handle++) {
        PWindow w = state.windows[handle];
        if (w != nullptr && w->closeRequested) closeWindow(handle);
    }
    state.compositorBusy = false;
}

void repaintScreen() { state.repaintAll = true; }
bool redrawComposedRows() { return state.composedAny; }

const TConsoleCell& shownCell(u32 column, u32 row) {
    static const TConsoleCell none = {0, 0, 0};
    return column < CELL_COLUMNS && row < CELL_ROWS ? state.shown[row][column] : none;
}

