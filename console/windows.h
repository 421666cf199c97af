// console/windows.h
// Console windows, their events and the compositor. Up to 255 overlapping text windows: handle 0 is the
// root console (the full-screen system log, unframed), handles 1-254 are framed windows that programs create.
// Writers fill a window's cell buffer (console/console.h); redrawWindows, run by the main loop and for the
// tagged log lines (redrawForLogLine), lays the desktop, the windows back to front with their frames and title bars, acts
// on the clicks and drags the mouse reported, and repaints only the screen cells that changed, then the
// pointer. The console's key handler passes each key to the front window. Once the desktop has declared the
// rows it keeps for its taskbar, newWindow opens every framed window whole inside the rest (placeWindow).
// Three modules implement this header: the window records and their API (console/windows.cpp), the
// compositor (console/compositor.cpp) and the pointer's input (console/pointer_input.cpp).
//
// Window records are touched by the main loop and by interrupt handlers (key handlers, the mouse driver,
// programs writing from a key handler). Creating, closing and copying a window run with interrupts off, so
// a window cannot vanish while the compositor reads it.
#pragma once
#include "lib/types.h"
#include "console/console.h"
#include "platform/keys.h"

constexpr u32 WINDOW_SLOTS = 255;          // handles 0-254
constexpr u32 ROOT_WINDOW = 0;
constexpr u32 NO_WINDOW = 255;             // an empty z-order entry; also "no drag window" during a press

enum TEventType : u32 {
    EVENT_DRAW = 0,
    EVENT_MOUSE_CLICK = 1,
    EVENT_MOUSE_MOVE = 2,
    EVENT_MOUSE_DOWN = 3,
    EVENT_MOUSE_UP = 4,
    EVENT_KEY_PRESSED = 5,
    EVENT_CLOSE = 6,
    EVENT_MINIMIZE = 7,
    EVENT_FOCUS = 8,
    EVENT_LOSE_FOCUS = 9,
};
constexpr u32 EVENT_TYPES = 10;

// Handlers are stored untyped and called with the signature of their event.
using TEventHandler = void (*)();
using TDrawHandler = void (*)();                                  // draw, close, focus, lose focus
using TMouseClickHandler = void (*)(i32 column, i32 row, bool left);
using TKeyPressedHandler = void (*)(PKeyInfo key);

// A window's cells change only through the console's writers, which mark each row whose cells they change
// (markWindowRow): the compositor repaints the screen rows under marked rows and nothing else, unless the
// windows' order, places, sizes, visibility or frames changed. A write that stores what a cell already holds
// marks nothing.
struct TWindow {
    bool visible;
    TConsoleCell cells[CELL_ROWS][CELL_COLUMNS];
    u8 rowChanged[CELL_ROWS];      // set by the writers, cleared by the compositor when it takes the row
    i32 x, y;                      // screen cell of the client area's top-left cell
    u32 w, h;                      // client size in cells as the writers use it
    u8 cursorColumn, cursorRow;
    char* title;                   // the window's own copy; the root console's is the constant "Kovex"
    TEventHandler handlers[EVENT_TYPES];
    bool closeRequested;
    bool decorated;
    bool listed;
    // Rows known to hold nothing but blanks of rowBlankColor[r] (flags 0) in the columns a clear covers, so
    // that clearing them again writes nothing; any marked change forgets it.
    u8 rowBlank[CELL_ROWS];
    TRGB565Pair rowBlankColor[CELL_ROWS];
    u32 openedAt;                  // newWindow's count when it made this window: the latest is the highest
};
using PWindow = TWindow*;

// Records that cells of the row changed: the compositor takes the row in its next run.
inline void markWindowRow(PWindow w, u32 row) {
    if (row >= CELL_ROWS) return;
    w->rowChanged[row] = 1;
    w->rowBlank[row] = 0;
}

// A framed window's client rectangle: the frame lies around it, from column x - 2 to x + w + 2 and from row
// y - 1 to y + h + 1.
struct TWindowPlace {
    i32 x, y;
    u32 w, h;
};

// Where a framed window opens once the desktop has declared its area (setWindowArea):
// - it is made small enough for its frame to fit between column 0 and maxColumn and row 0 and lastRow, and
//   moved just enough that it does (so a program's place for a 1024x768 screen works on any screen);
// - if there it would cover the top-left corner of the frame of `latest` (the window opened last that is
//   still open), or sit exactly where one of the `open` windows sits, it goes instead two columns right and
//   one row down from `latest`, then four and two, and so on (the rows stop at the area's bottom, the
//   columns wrap round to its left), at the first such place where neither is true; with none, at the
//   first of them (the fitted place first) where no open window sits.
// So windows that ask for the same place open as a staircase, each leaving the corner of the one before
// it to click on.
TWindowPlace placeWindow(TWindowPlace asked, u32 maxColumn, u32 lastRow, const TWindowPlace* latest,
                         const TWindowPlace* open, u32 openCount);

void initWindows();
// A new framed, listed window in front. Before setWindowArea it opens where asked, afterwards where
// placeWindow puts it among the open framed, listed windows. 0 when all 254 are taken.
u32 newWindow(i32 x, i32 y, u32 width, u32 height, const char* title);
// The last screen row that the frames of windows opened from now on may use: the desktop keeps the rows
// below it for its taskbar. 0, as at start, leaves new windows where their programs ask.
void setWindowArea(u32 lastRow);
PWindow getWindow(u32 handle);                                             // null for an empty slot
bool registerEventHandler(u32 handle, TEventType type, TEventHandler procedure);
inline bool registerEventHandler(u32 handle, TEventType type, TMouseClickHandler procedure) {
    return registerEventHandler(handle, type, reinterpret_cast<TEventHandler>(procedure));
}
inline bool registerEventHandler(u32 handle, TEventType type, TKeyPressedHandler procedure) {
    return registerEventHandler(handle, type, reinterpret_cast<TEventHandler>(procedure));
}
void closeWindow(u32 handle);
void markWindowForClose(u32 handle);
// Frees windows 1-254 without their close handlers and leaves the z-order alone: the fault screen's way of
// leaving the root console alone on the screen. It may strike in the middle of a compositor run that will
// never resume, so it also lets the next redrawWindows run.
void closeAllWindows();
void focusWindow(u32 handle);
void setWindowPosition(u32 handle, i32 x, i32 y);
void setWindowVisible(u32 handle, bool visible);
void toggleWindowVisible(u32 handle);
void hideAllWindows();
void setWindowDecorated(u32 handle, bool decorated);
void setWindowListed(u32 handle, bool listed);
const char* getWindowTitle(u32 handle);    // null unless the window is listed
TRGB565Pair* getFrameColor();
void setFrameColor(TRGB565Pair color);
u32 getFrontWindow();                      // z-order entry 0, NO_WINDOW when the list is empty

void setMouseCursorVisible(bool visible);
void setMousePosition(i32 x, i32 y);       // dropped while the compositor copies the position
void beginMouseDrag();
void endMouseDrag();
void postMouseClick(bool left);            // dropped while a click is pending

// The console's key callback: Ctrl+Alt+C asks for the terminal, Ctrl+Alt+N for the next window, Ctrl+Alt+R
// reboots, other Ctrl+Alt combinations are swallowed; every other key goes to the front window's key handler.
void consoleKeyHandler(PKeyInfo key);
bool terminalRequested();
constexpr u8 NEXT_WINDOW_KEY = 'n';
// Brings the hindmost shown, listed window to the front: done again and again, it goes through all of them,
// each in turn. Nothing when there is none. The next compositor run does this for each Ctrl+Alt+N.
void focusNextWindow();
// What the next compositor run calls for a Ctrl+Alt+C: the program manager installs the terminal's opener,
// which also brings an open terminal to the front (the console itself knows nothing of the terminal). With
// none installed the request is dropped.
using TTerminalRequestHandler = void (*)();
void setTerminalRequestHandler(TTerminalRequestHandler handler);

void redrawWindows();
// The redraw after a tagged log line: at once, except in a burst of lines while the root console is alone on
// the screen (the boot, before the programs) and the timer ticks with interrupts on. There a line that comes
// within 10 ms of the latest line's redraw leaves the redraw to the timer tick that ends those 10 ms, so a
// burst in which every line scrolls the whole console repaints it once per 10 ms, not once per line, and no
// line waits longer than that for the screen. Nothing at all while a window in front of the root console
// covers the whole screen (the desktop's background) and no window was created or closed since the last
// run: the line cannot show, and the main loop's next run shows whatever else changed.
void redrawForLogLine();
// Start-up's first screen: while held, tagged lines only leave their redraw pending; releasing runs the
// pending redraw at once. kmain holds them from the console's creation until the processor's pixel stores are
// chosen, so the boot paints its first lines once, and with the fastest stores, instead of once per line.
void holdLogRedraws();
void releaseLogRedraws();
// The next compositor run paints every cell, whatever it believes the screen shows.
void repaintScreen();

// What the compositor last presented, for the register viewer and for tests: the shown image.
const TConsoleCell& shownCell(u32 column, u32 row);

// Test and probe accessors, for the host tests and the benchmark's probe in kmain; nothing else calls them.
// resetWindows: back to the state at load, before initWindows (no windows, the root console's neither, none
// of them freed), for a heap that is laid afresh between host tests.
void resetWindows();
// Whether the latest compositor run composed any screen row.
bool redrawComposedRows();
