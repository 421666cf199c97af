// platform/cpu_commands.h
// The CPU terminal command: the vendor, clock and feature flags that cpu_init found.
#pragma once

// Registers CPU ("CPU Info."); the main sequence calls it right after cpu_init.
void cpu_register_commands();
