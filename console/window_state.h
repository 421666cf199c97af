// console/window_state.h
// The window system's state as one record, shared by the three modules that make up the window system: the
// window records and their API (console/windows.cpp), the compositor (console/compositor.cpp) and the
// pointer's input (console/pointer_input.cpp). Only those files include this header; every other module,
// and every test, goes through console/windows.h.
//
// The record is zero at load (it lies in .bss, so no field has an initializer); initWindows gives the fields
// that start otherwise their values. It holds the screen images and owner maps (some 300 KB), so resets go by
// parts, each with the fields its module owns.
#pragma once
#include "lib/types.h"
#include "console/console.h"
#include "console/windows.h"

namespace window_system {

constexpr u8 BLANK = ' ';
constexpr i32 POINTER_REACH = 2;   // the pointer's repaint rectangle reaches two cells each way

// A window's place and looks as one compositor run composed it: the next run compares the windows with it.
struct TWindowLayout {
    PWindow window;
    const char* title;
    i32 x, y;
    u32 w, h;
    bool visible, decorated;
};

// The pointer and the mouse mailbox: the mouse interrupt writes the position, the click and the drag flag;
// the compositor reads them once per run.
struct TPointerInput {
    volatile i32 mouseX, mouseY;
    i32 drawnX, drawnY;                          // the position the last run drew the pointer at
    u32 rectLeft, rectRight, rectTop, rectBottom;   // the cells the pointer drawn there may cover
    volatile bool updateInProgress;              // the compositor is copying the position: reports are dropped
    volatile bool clickPending;
    volatile bool clickLeft;
    volatile bool dragActive;
    u32 dragWindow;                              // 0 before the press took a title bar, NO_WINDOW for none
    i32 anchorColumn, anchorRow;
    bool hidden;                                 // false: the pointer is visible at load
    bool wasHidden;                              // as the last run drew it
};

struct State {
    // The window records and the order they stack in (console/windows.cpp).
    PWindow windows[WINDOW_SLOTS];
    u32 zorder[WINDOW_SLOTS];                    // entry 0 is the front; NO_WINDOW marks the empty tail
    TConsoleCell desktopCell;
    TRGB565Pair frameColor;                      // set by initWindows
    bool windowsReady;
    u32 windowAreaLastRow;                       // 0: windows open where asked (setWindowArea)
    u32 windowsOpened;                           // newWindow's count, for TWindow::openedAt
    volatile bool terminalRequestFlag;
    volatile u32 nextWindowRequests;             // Ctrl+Alt+N presses the next run has to act on
    TTerminalRequestHandler terminalRequestHandler;   // set by the program manager
    bool layoutChanged;                          // windows created or closed since the last run

    // The compositor (console/compositor.cpp).
    TConsoleCell composed[CELL_ROWS][CELL_COLUMNS];  // built from scratch by every compositor run
    TConsoleCell shown[CELL_ROWS][CELL_COLUMNS];     // what the framebuffer shows
    u32 titleOwner[CELL_ROWS][CELL_COLUMNS];
    u32 clientOwner[CELL_ROWS][CELL_COLUMNS];
    u32 closeOwner[CELL_ROWS][CELL_COLUMNS];
    u32 frameOwner[CELL_ROWS][CELL_COLUMNS];         // every frame cell, title bar and close button included
    bool compositorBusy;
    bool repaintAll;                             // the next run paints every cell: the screen is unknown
    // Damage. A run composes only the screen rows in `composeRow` and compares only those in `presentRow`.
    // Rows are taken from the windows' marked rows; anything that moves, stacks, shows, hides or frames
    // windows differently, seen by comparing the layout with the one the previous run composed, takes every
    // row.
    bool composeRow[CELL_ROWS];
    bool presentRow[CELL_ROWS];
    bool composeOwners;                          // the owner maps follow the layout alone: rebuilt when it changed
    bool composedAny;                            // the latest run composed rows
    TWindowLayout composedLayout[WINDOW_SLOTS];  // per z-order position, as the last run composed it
    u32 composedWindows;                         // occupied z-order entries then
    TRGB565Pair composedFrameColor;
    TConsoleCell composedDesktopCell;
    // Log lines' redraws (redrawForLogLine): a line that comes within LOG_REDRAW_TICKS of the latest line's
    // redraw leaves the redraw pending for the timer tick that ends the interval.
    volatile bool logRedrawPending;
    volatile u32 logRedrawAt;                    // tick_counters.ticks32 at the latest log line's redraw
    bool logRedrawsHeld;                         // holdLogRedraws: lines leave their redraw pending

    // The pointer's input (console/pointer_input.cpp).
    TPointerInput pointer;
};
extern State state;

inline u32 lastColumn() { return getConsoleProperties()->maxColumn; }
inline u32 lastRow() { return getConsoleProperties()->maxRow; }

// A screen cell that is also inside the cell grids.
inline bool onScreen(i64 column, i64 row) {
    return column >= 0 && row >= 0 && column <= lastColumn() && row <= lastRow() && column < CELL_COLUMNS &&
           row < CELL_ROWS;
}

inline i32 clampToI32(i64 v) {
    if (v < -2147483647 - 1) return -2147483647 - 1;
    if (v > 2147483647) return 2147483647;
    return static_cast<i32>(v);
}

// console/windows.cpp: calls the window's handler of that event, if the window and the handler exist.
void raise(u32 handle, TEventType type);

// console/compositor.cpp: the compositor's part of initWindows (owner maps empty, the next run paints every
// cell) and of resetWindows (no run in progress, nothing pending).
void initCompositor();
void resetCompositor();

// console/pointer_input.cpp: the pointer at the top-left corner, drawn there by the next run, with no click,
// drag or hiding pending; and the compositor's step that delivers the pending click and moves the dragged
// window, both at the cell under the position the last run drew the pointer at.
void resetPointer();
void handleMouse();

}  // namespace window_system
