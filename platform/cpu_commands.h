// platform/cpu_commands.h
// The CPU terminal command: the vendor, clock and feature flags that cpu_init found.
#pragma once
#include "lib/types.h"

// Registers CPU ("CPU Info."); the main sequence calls it right after cpu_init.
void cpu_register_commands();
// The feature list to a window: "FPU" for the first flag, ", NAME" for every other set one, in the fixed
// print order, then " " and a newline. Without an FPU the list starts with ", ".
void cpu_print_features(u32 window);
// The CPU command's output: vendor, clock in MHz and the feature list, to a window.
void cpu_print_info(u32 window);
