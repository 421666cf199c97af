// console/console.h
// The console's text output: the framebuffer description, the character cell, the start-up routine and the
// window writers. The root console (window 0) is the system log's sink: the plain writers (platform/log.h)
// send every character to COM1 and then here, and initConsole registers the root window for them. The WND
// writers write into a window's cell buffer and never touch the serial port. Text is never drawn straight
// onto the screen: the compositor (console/windows.h) copies window buffers to the framebuffer.
#pragma once
#include "lib/types.h"
#include "console/framebuffer.h"
#include "platform/log.h"
#include "platform/multiboot.h"

struct TConsoleProperties {
    TRGB565Pair defaultAttribute;   // 0 (black on black) until somebody sets it
    u32 widthPixels;
    u32 heightPixels;
    u8 bitsPerPixel;
    u32 maxColumn;                  // widthPixels / 8 - 1
    u32 maxRow;                     // heightPixels / 16 - 1
};
using PConsoleProperties = TConsoleProperties*;

// Every cell grid (window buffers, the screen images) is 64 rows of 160 columns, enough for 1280x1024.
constexpr u32 CELL_ROWS = 64;
constexpr u32 CELL_COLUMNS = 160;
constexpr u8 CELL_FLAG_STYLE = 1u << 0;   // set in desktop and frame cells; nothing reads it

struct TConsoleCell {
    u8 character;          // a glyph index
    TRGB565Pair color;
    u8 flags;
} __attribute__((packed));
static_assert(sizeof(TConsoleCell) == 6);
static_assert(__builtin_offsetof(TConsoleCell, color) == 1);
static_assert(__builtin_offsetof(TConsoleCell, flags) == 5);

// The one properties record; its address never changes (the fields do), so callers may keep it.
__attribute__((const)) PConsoleProperties getConsoleProperties();
void setDefaultAttribute(TRGB565Pair attribute);
void disableTextCursor();   // hides the VGA text-mode hardware cursor

// The root console's own cursor operations; the plain writers and newLine are the log's (platform/log.h).
void backspace();       // one column back, a space, one column back; nothing in column 0
void cursorRight();
void cursorDown();
void scrollUp();
void clearScreen();     // the root console in the default colour, cursor home

// The writer family of platform/log.h on a window buffer; the window handle comes last. A handle with no window
// is ignored.
void writeCharWND(u8 c, u32 window);
void writeCharExWND(u8 c, TRGB565Pair color, u32 window);
void writeCharLnWND(u8 c, u32 window);
void writeCharLnExWND(u8 c, TRGB565Pair color, u32 window);
void writeStringWND(const char* text, u32 window);
void writeStringExWND(const char* text, TRGB565Pair color, u32 window);
void writeStringLnWND(const char* text, u32 window);
void writeStringLnExWND(const char* text, TRGB565Pair color, u32 window);
void writeIntWND(i32 value, u32 window);
void writeIntExWND(i32 value, TRGB565Pair color, u32 window);
void writeIntLnWND(i32 value, u32 window);
void writeIntLnExWND(i32 value, TRGB565Pair color, u32 window);
void writeHexWND(u32 value, u32 window);
void writeHexExWND(u32 value, TRGB565Pair color, u32 window);
void writeHexLnWND(u32 value, u32 window);
void writeHexLnExWND(u32 value, TRGB565Pair color, u32 window);
void writeHexByteWND(u8 value, u32 window);
void writeHexByteExWND(u8 value, TRGB565Pair color, u32 window);
void writeBin8WND(u8 value, u32 window);
void writeBin8ExWND(u8 value, TRGB565Pair color, u32 window);
void writeBin8LnWND(u8 value, u32 window);
void writeBin8LnExWND(u8 value, TRGB565Pair color, u32 window);
void writeBin16WND(u16 value, u32 window);
void writeBin16ExWND(u16 value, TRGB565Pair color, u32 window);
void writeBin16LnWND(u16 value, u32 window);
void writeBin16LnExWND(u16 value, TRGB565Pair color, u32 window);
void writeBin32WND(u32 value, u32 window);
void writeBin32ExWND(u32 value, TRGB565Pair color, u32 window);
void writeBin32LnWND(u32 value, u32 window);
void writeBin32LnExWND(u32 value, TRGB565Pair color, u32 window);
void writeTaggedWND(const char* tag, const char* message, u32 window);     // no compositor pass
void writeTaggedLnWND(const char* tag, const char* message, u32 window);
void newLineWND(u32 window);
void backspaceWND(u32 window);
// Backspace across a wrapped row: at column 0 it blanks the last column of the row above and leaves the cursor
// there (nothing on the window's first row, whose row above has scrolled away). The text mirror sees one
// character taken back either way.
void backspaceWrappedWND(u32 window);
void cursorRightWND(u32 window);
void cursorDownWND(u32 window);
void scrollUpWND(u32 window);
void clearWindow(u32 window);
void clearWindowEx(u32 window, TRGB565Pair color);
// The column is lowered to at most maxColumn - 1 and the row to maxRow - 1: the screen's limits.
void setCursorPosWND(u32 column, u32 row, u32 window);
// One cell of a window's buffer in a colour, flags 0, for a program that lays out its window itself: the
// cursor stays where it is and the text mirror does not see it. A cell outside the 64 x 160 buffer, or of a
// handle with no window, is ignored; a cell that holds this already marks nothing, one that changes marks
// its row for the compositor.
void putCellWND(u32 column, u32 row, u8 character, TRGB565Pair color, u32 window);

// A text mirror follows one window's text on another output (the terminal's on the second serial line): it
// sees every character the WND writers put into that window, each newline they start and each character a
// backspace takes back, but not colours, cursor moves or clearing. The window is asked for on every write,
// so the mirror follows the window through a close and reopen. Null removes the mirror.
struct TTextMirror {
    u32 (*window)();       // the mirrored window's handle; 0 while there is none
    void (*put)(u8 c);
    void (*newLine)();
    void (*erase)();       // the character before the cursor was taken back
};
using PTextMirror = const TTextMirror*;
void setTextMirror(PTextMirror mirror);

// Console start-up: takes the framebuffer from the multiboot information, maps it, installs the key handler
// and creates the window system. A framebuffer the console cannot draw on safely (not direct RGB565 at 16
// bits per pixel, padded rows, larger than the cell grids, none at all) is refused with one COM1 line saying
// what the loader handed over: the windows then live in memory only, on a nominal 1024x768 grid, the root
// console's lines reach COM1 whole (no wrap breaks them), and a log line says the system runs without a screen.
void initConsole(const multiboot_info_t* info);
bool consoleHasScreen();   // false when initConsole refused the framebuffer
// For a stop before the heap (and so the window system) exists: the text as a line on COM1 and, where the
// framebuffer is one the console takes, drawn straight onto it from the top left, white on red. No heap use.
void showStopLine(const multiboot_info_t* info, const char* text);
