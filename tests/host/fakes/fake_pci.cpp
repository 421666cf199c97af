// tests/host/fakes/fake_pci.cpp
#include <memory>
#include "fakes/fake_pci.h"
#include "fakes/fake_x86.h"

namespace fake {
namespace {

constexpr u16 CONFIG_ADDRESS = 0xCF8;
constexpr u16 CONFIG_DATA = 0xCFC;
constexpr u32 ENABLE = 0x80000000u;

std::shared_ptr<ConfigSpace> current;

u32 key(u8 bus, u8 slot, u8 function) { return (u32{bus} << 8) | (u32{slot} << 3) | function; }

// The newest address the kernel put on 0xCF8.
bool selectedAddress(u32& address) {
    const std::vector<PortWrite>& writes = machine().writes;
    for (auto w = writes.rbegin(); w != writes.rend(); ++w)
        if (w->port == CONFIG_ADDRESS && w->width == 4) {
            address = w->value;
            return true;
        }
    return false;
}

u32 answer(ConfigSpace& space) {
    space.reads++;
    u32 address = 0;
    if (!selectedAddress(address) || (address & ENABLE) == 0) return 0xFFFFFFFF;
    u8 bus = static_cast<u8>(address >> 16);
    u8 slot = (address >> 11) & 0x1F;
    u8 function = (address >> 8) & 0x7;
    u8 row = (address >> 2) & 0x3F;
    auto it = space.functions.find(key(bus, slot, function));
    if (it == space.functions.end() || row >= 16) return 0xFFFFFFFF;
    return it->second[row];
}

}  // namespace

ConfigHeader& ConfigSpace::at(u8 bus, u8 slot, u8 function) { return functions[key(bus, slot, function)]; }

ConfigHeader& ConfigSpace::place(u8 bus, u8 slot, u8 function, u16 vendor, u16 device, u8 classCode,
                                 u8 subclass, u8 progIf, bool multiFunction) {
    ConfigHeader& h = at(bus, slot, function);
    h.fill(0);
    h[0] = (u32{device} << 16) | vendor;
    h[2] = (u32{classCode} << 24) | (u32{subclass} << 16) | (u32{progIf} << 8);
    h[3] = multiFunction ? 0x00800000u : 0;
    return h;
}

ConfigHeader& ConfigSpace::placeBridge(u8 bus, u8 slot, u8 function, u8 secondary, bool multiFunction) {
    ConfigHeader& h = place(bus, slot, function, 0x1B36, 0x0001, 0x06, 0x04, 0x00, multiFunction);
    h[3] |= 0x00010000u;   // header type 1
    h[6] = (u32{secondary} << 16) | (u32{secondary} << 8) | bus;
    return h;
}

ConfigSpace& install_config_space() {
    current = std::make_shared<ConfigSpace>();
    std::shared_ptr<ConfigSpace> space = current;
    machine().responders[CONFIG_DATA] = [space](u16) { return answer(*space); };
    return *space;
}

}  // namespace fake
