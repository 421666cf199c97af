// drivers/driver_management_commands.h
// The DEV terminal command: the driver registry's three listings (loaded drivers, registered devices, every
// driver) and its usage text, written to the terminal window.
#pragma once
#include "lib/types.h"

namespace driver_management {

// Registers DEV ("Driver Management Interface."); the main sequence calls it right after
// driver_management::init.
void register_commands();

void list_drivers(u32 window);     // loaded drivers only, numbered among those listed
void list_devices(u32 window);     // every device, with its driver when one took it
void list_driverex(u32 window);    // every driver, with its loaded flag

}  // namespace driver_management
