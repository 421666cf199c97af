// programs/memview.h
// MEMVIEW: a window showing 176 bytes of memory (or 44 bytes of the stack) from a location, in hex or as
// characters. Bytes that changed since the location last changed show in red. Only bytes on a mapped page are
// read: the rest show as "??", so a look at an unmapped address never faults.
#pragma once
#include "lib/types.h"

namespace memview {

constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 63;
constexpr u32 WINDOW_HEIGHT = 14;

// Display modes: memory or stack, hex or characters.
enum TDisplayMode : u32 {
    dmMemoryHex = 0,
    dmMemoryText = 1,
    dmStackHex = 2,
    dmStackText = 3,
};

constexpr u32 MEMORY_BYTES = 176;   // 11 rows of 16
constexpr u32 MEMORY_ROW = 16;
constexpr u32 STACK_BYTES = 44;     // 11 rows of 4
constexpr u32 STACK_ROW = 4;

// Pushes "memview.init", sets the colours and mode 0 and registers MEMVIEW.
void init();
u32 window();          // 0 while closed
u32 location();
TDisplayMode mode();

// A numeric argument: "x" or "X" first means hexadecimal from the next character on, else decimal.
u32 parseNumber(const char* text);

}  // namespace memview
