// vm/vmlog.h
// VMLOG: the VM's event-log window. Nothing in the VM writes entries yet, so it opens empty.
#pragma once
#include "lib/types.h"

namespace vmlog {

u32 vmlogWindow();   // the window, 0 while closed

// Registers the VMLOG command; the window opens when it is typed.
void init();

// For the host tests: the module as it is at load (an earlier test's window is gone with its screen).
void reset();

}  // namespace vmlog
