// programs/edit.h
// EDIT: a text editor window over a buffer of 1200 characters (20 rows of 60), with insertion, cursor moves
// and Backspace. EDIT NAME loads the file NAME from a disk volume mounted under /disk (relative to the
// working directory) and Ctrl+S saves the buffer back to it. Every byte is a character, Enter too.
#pragma once
#include "lib/types.h"

namespace edit {

constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 60;
constexpr u32 WINDOW_HEIGHT = 20;
constexpr u32 BUFFER_SIZE = 1200;
constexpr u32 MAX_NAME_LENGTH = 8;   // what a FAT32 short name holds

// Pushes "edit.init", sets the colours and registers EDIT.
void init();
u32 window();          // 0 while closed
const u8* buffer();    // BUFFER_SIZE bytes; the text ends at the first zero
u32 cursor();
u32 textLength();      // up to the first zero, BUFFER_SIZE when full

}  // namespace edit
