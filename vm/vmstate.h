// vm/vmstate.h
// VMSTATE: a window that shows the registers of the VM's current task, or IDLE when no task is current,
// rebuilt on every compositor run.
#pragma once
#include "lib/types.h"

namespace vmstate {

extern u32 vmstateWindow;   // 0 while closed

// Registers the VMSTATE command; the window opens when it is typed.
void init();

}  // namespace vmstate
