// vm/monitor_window.h
// Where the VM's monitor windows ask to open: column 20, row 40, 63 x 14 cells; the window system moves them
// up above the taskbar as it does every program's window.
#pragma once
#include "lib/types.h"

namespace vm_monitor {

constexpr i32 MONITOR_X = 20;
constexpr i32 MONITOR_Y = 40;
constexpr u32 MONITOR_WIDTH = 63;
constexpr u32 MONITOR_HEIGHT = 14;

// A new, cleared monitor window with that title; 0 when no window slot is free.
u32 openMonitorWindow(const char* title);

}  // namespace vm_monitor
