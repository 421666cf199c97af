// drivers/driver_listing.h
// The DEV terminal command: the driver registry's three listings (loaded drivers, registered devices, every
// driver) and its usage text, written to the terminal window.
#pragma once
#include "lib/types.h"
#include "terminal/terminal.h"

namespace driver_management {

// "dev" alone prints the usage text; "drivers", "devices" and "driverex" (case matters) print a listing;
// any other word prints nothing.
void dev_command(PParamList params);

void list_drivers(u32 window);     // loaded drivers only, numbered among those listed
void list_devices(u32 window);     // every device, with its driver when one took it
void list_driverex(u32 window);    // every driver, with its loaded flag

}  // namespace driver_management
