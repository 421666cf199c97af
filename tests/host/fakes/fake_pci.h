// tests/host/fakes/fake_pci.h
// A scripted PCI configuration space behind configuration mechanism 1: functions are placed by bus, slot and
// function with their sixteen header rows; a read of 0xCFC answers the row that the last 0xCF8 write
// selected, all ones where no function is placed (as an empty slot answers). Writes are only recorded, by
// the fake machine.
#pragma once
#include <array>
#include <map>
#include "lib/types.h"

namespace fake {

using ConfigHeader = std::array<u32, 16>;

struct ConfigSpace {
    std::map<u32, ConfigHeader> functions;   // key: bus << 8 | slot << 3 | function
    u32 reads = 0;                           // rows read through 0xCFC

    // An ordinary function (header type 0, or 0x80 with multiFunction): vendor, device and class rows set,
    // the rest zero.
    ConfigHeader& place(u8 bus, u8 slot, u8 function, u16 vendor, u16 device, u8 classCode, u8 subclass,
                        u8 progIf, bool multiFunction = false);
    // A PCI-to-PCI bridge (header type 1, class 06/04); secondary is written to row 6 as firmware would.
    ConfigHeader& placeBridge(u8 bus, u8 slot, u8 function, u8 secondary, bool multiFunction = false);
    ConfigHeader& at(u8 bus, u8 slot, u8 function);
};

// Installs a fresh, empty configuration space on the fake machine's ports and answers it.
ConfigSpace& install_config_space();

}  // namespace fake
