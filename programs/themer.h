// programs/themer.h
// THEMER: a window that edits the system's colour pairs field by field (red, green and blue of the
// foreground and the background): the window frames, the desktop background, the taskbar's button and the
// taskbar. A change goes straight into the pair, so the screen shows it at the next compositor pass.
#pragma once
#include "lib/types.h"
#include "platform/log.h"

namespace themer {

constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 65;
constexpr u32 WINDOW_HEIGHT = 14;
constexpr u32 ENTRY_COUNT = 4;
constexpr u32 FIELD_COUNT = 6;   // foreground red, green, blue; background red, green, blue

// Pushes "themer.init", sets the window colour and registers THEMER.
void init();
u32 window();   // 0 while closed
u32 selectedEntry();
u32 selectedField();
bool editing();

// A field of a colour pair: red and blue are 5 bits (0-31), green 6 bits (0-63).
u32 fieldValue(TRGB565Pair pair, u32 field);
// The pair with the field set to value, which is taken modulo the field's range.
TRGB565Pair withField(TRGB565Pair pair, u32 field, u32 value);
u32 fieldRange(u32 field);   // 32 or 64

}  // namespace themer
