// kernel/kmain.h
// The kernel main sequence: kmain brings every subsystem up in one fixed order, each step free to use
// everything before it, then runs the main loop for ever.
#pragma once
#include "lib/types.h"
#include "platform/multiboot.h"

extern "C" [[noreturn]] void kmain(multiboot_info_t* info, u32 magic);

// Passes of the main loop so far; a debugger or the QEMU monitor can watch it advance.
extern volatile u32 main_loop_passes;
