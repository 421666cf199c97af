// drivers/testdriver.cpp
#include "drivers/testdriver.h"
#include "platform/log.h"
#include "drivers/driver_management.h"
#include "platform/tracer.h"

namespace testdriver {
namespace {
constexpr u32 CLASS_BRIDGE = 0x06;
constexpr u32 SUBCLASS_HOST_BRIDGE = 0x00;
constexpr u32 INTERFACE_HOST_BRIDGE = 0x00;
}  // namespace

void init() {
    TracerScope trace("testdriver.init");
    const TDeviceIdentifier hostBridge = {biPCI, ID_ANY, CLASS_BRIDGE, SUBCLASS_HOST_BRIDGE, INTERFACE_HOST_BRIDGE,
                                          ID_ANY, nullptr};
    driver_management::register_driver("DUMMY DRIVER", &hostBridge, load);
}

bool load(void*) {
    TracerScope trace("testdriver.load");
    writeTaggedLn("DUMMY DRIVER", "LOADED.");
    return true;   // the bridge is taken, so the listings show it with its driver
}

}  // namespace testdriver
