// programs/registers.h
// REGISTERS: a window showing the registers the most recent interrupt saved (usually a timer tick that
// stopped the main loop), redrawn on every compositor pass.
#pragma once
#include "lib/types.h"

namespace registers {

constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 63;
constexpr u32 WINDOW_HEIGHT = 9;

// Pushes "registers.init" and registers REGISTERS.
void init();
u32 window();   // 0 while closed

}  // namespace registers
