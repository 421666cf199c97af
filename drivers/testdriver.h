// drivers/testdriver.h
// The test driver: "DUMMY DRIVER" claims every PCI host bridge (class 0x06, subclass 0x00, interface 0x00)
// and only logs that it was loaded, so a booted machine shows driver matching at work.
#pragma once
#include "lib/types.h"

namespace testdriver {

void init();               // registers "DUMMY DRIVER"
bool load(void* device);   // logs "DUMMY DRIVER" / "LOADED."; takes the bridge

}  // namespace testdriver
