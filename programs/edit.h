// programs/edit.h
// EDIT: a text editor window over a buffer of 1200 characters, with insertion, cursor moves and Backspace.
// EDIT NAME loads the file NAME from a disk volume mounted under /disk (relative to the working directory)
// and Ctrl+S saves the buffer back to it. Enter (13) and a line feed (10) are stored as they are and shown as
// line breaks; lines wrap at the window's 60 columns. Keys that are not text (Escape, Tab, the function and
// keypad keys) insert nothing.
//
// A file the editor could not hold whole (a read error, a zero byte, a byte it cannot show, more than the
// buffer holds) is not saved over by the first Ctrl+S: that one says why, and only a second Ctrl+S writes.
// The window's top row names the file, or holds the last message (so it is seen with the terminal closed);
// the text is on the rows below it. The save itself runs from the main loop (deferToMainLoop), not inside
// the key's interrupt.
#pragma once
#include "lib/types.h"

namespace edit {

constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 60;
constexpr u32 STATUS_ROW = 0;                      // the file's name, or the last message
constexpr u32 FIRST_TEXT_ROW = 1;
constexpr u32 TEXT_ROWS = 20;
constexpr u32 WINDOW_HEIGHT = FIRST_TEXT_ROW + TEXT_ROWS;
constexpr u32 BUFFER_SIZE = 1200;

// Pushes "edit.init", sets the colours and registers EDIT.
void init();
u32 window();          // 0 while closed
const u8* buffer();    // BUFFER_SIZE bytes; the text ends at the first zero
u32 cursor();
u32 textLength();      // up to the first zero, BUFFER_SIZE when full
bool loadedWhole();    // the buffer holds the whole file as it is on the disk (or a new file)
const char* statusText();   // what the window's top row says

// Where a buffer position is drawn: rows break after each Enter or line feed and wrap at WINDOW_WIDTH;
// positions past the text's end follow its last cell, as the spaces typing there fills in would.
struct TPlace {
    u32 row;
    u32 column;
};
TPlace placeOf(const u8* text, u32 length, u32 position);
// The position drawn at row and column, or the last position of that row when the row is shorter.
u32 positionAt(const u8* text, u32 length, u32 row, u32 column);
// The bytes the window shows as text: printable ASCII, Enter, line feed and Tab (drawn as a blank).
bool showable(u8 byte);

}  // namespace edit
