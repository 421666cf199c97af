// vm/vmlog.h
// VMLOG: the VM's event-log window. Nothing in the VM writes entries yet, so it opens empty.
#pragma once
#include "lib/types.h"

namespace vmlog {

extern u32 vmlogWindow;   // 0 while closed

// Registers the VMLOG command; the window opens when it is typed.
void init();

}  // namespace vmlog
