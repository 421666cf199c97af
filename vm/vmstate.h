// vm/vmstate.h
// VMSTATE: a window that shows the registers of the VM's current task, or IDLE when no task is current,
// rebuilt on every compositor run.
#pragma once
#include "lib/types.h"

namespace vmstate {

u32 vmstateWindow();   // the window, 0 while closed

// Registers the VMSTATE command; the window opens when it is typed.
void init();

// For the host tests: the module as it is at load (an earlier test's window is gone with its screen).
void reset();

}  // namespace vmstate
