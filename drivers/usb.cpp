// drivers/usb.cpp
#include "drivers/usb.h"
#include "platform/log.h"
#include "drivers/PCI.h"
#include "drivers/driver_management.h"
#include "platform/tracer.h"
#include "platform/x86.h"
#include "memory/heap.h"

namespace {

struct TControllerKind {
    const char* name;   // the driver's name, and the tag of its log lines
    u8 interface;
    const char* label;  // the controller routine's tracer label
};

constexpr TControllerKind UHCI_KIND = {"USB-UHCI Driver", USB::INTERFACE_UHCI, "UHCI.load"};
constexpr TControllerKind OHCI_KIND = {"USB-OHCI Driver", USB::INTERFACE_OHCI, "OHCI.load"};
constexpr TControllerKind EHCI_KIND = {"USB-EHCI Driver", USB::INTERFACE_EHCI, "EHCI.load"};
constexpr TControllerKind XHCI_KIND = {"USB-XHCI Driver", USB::INTERFACE_XHCI, "XHCI.load"};

constexpr u32 BAR_IO_SPACE = 0x1;          // BAR bit 0: an I/O-port range, not memory
constexpr u32 BAR_MEMORY_MASK = ~0xFu;     // a memory BAR's address bits
constexpr u32 OHCI_REGISTER_BYTES = 4096;
constexpr u32 OHCI_REVISION = 0x00;       // HcRevision
constexpr u32 NO_DEVICE_ANSWERS = 0xFFFFFFFFu;

struct State {
    // The query's results; the routines run one at a time, from the bus scan.
    PCI::TPCI_Device controllers[PCI::DEVICE_INFO_CAPACITY] = {};
};
State state;

// OHCI's operational registers are memory-mapped behind BAR0 (OHCI specification 1.0a, section 7): the heap
// maps them into the device window. A BAR that is unassigned or an I/O range has no register block to map.
// Answers false only when a mapped block does not answer: HcRevision reading all ones means nothing decodes
// the address, and the controller is taken as absent.
bool mapRegisterBlock(const PCI::TPCI_Device& controller) {
    u32 bar = controller.BAR0;
    if ((bar & BAR_IO_SPACE) != 0 || (bar & BAR_MEMORY_MASK) == 0) return true;
    const u32 registers = kpalloc_range(bar & BAR_MEMORY_MASK, OHCI_REGISTER_BYTES);
    return x86::mmio_read32(registers + OHCI_REVISION) != NO_DEVICE_ANSWERS;
}

bool listControllers(const TControllerKind& kind, bool mapRegisters) {
    TracerScope trace(kind.label);
    u32 count = 0;
    PCI::getDeviceInfo(USB::CLASS_SERIAL_BUS, USB::SUBCLASS_USB, kind.interface, count, state.controllers);
    writeTagged(kind.name, "Found ");
    writeInt(static_cast<i32>(count));
    writeStringLn(" USB Controller(s).");
    for (u32 i = 0; i < count; i++) {
        const PCI::TPCI_Device& c = state.controllers[i];
        writeTagged(kind.name, "Controller[");
        writeInt(static_cast<i32>(i));
        writeString("]: ");
        writeHex(c.vendor_id);
        writeString(" ");
        writeHex(c.device_id);
        writeString(" ");
        writeHexLn(c.prog_if);
        if (mapRegisters && !mapRegisterBlock(c)) {
            writeTagged(kind.name, "Controller[");
            writeInt(static_cast<i32>(i));
            writeStringLn("]: no register block answers; taken as absent.");
        }
    }
    return true;
}

void registerKind(const TControllerKind& kind, TDriverLoadCallback load) {
    const TDeviceIdentifier identifier = {biPCI, ID_ANY, USB::CLASS_SERIAL_BUS, USB::SUBCLASS_USB, kind.interface,
                                          ID_ANY, nullptr};
    driver_management::register_driver(kind.name, &identifier, load);
}

}  // namespace

namespace UHCI { bool load() { return listControllers(UHCI_KIND, false); } }
namespace OHCI { bool load() { return listControllers(OHCI_KIND, true); } }
namespace EHCI { bool load() { return listControllers(EHCI_KIND, false); } }
namespace XHCI { bool load() { return listControllers(XHCI_KIND, false); } }

namespace USB {

void init() {
    TracerScope trace("USB.init");
    writeTaggedLn("USB Driver", "INIT BEGIN.");
    registerKind(UHCI_KIND, loadUHCI);
    registerKind(OHCI_KIND, loadOHCI);
    registerKind(EHCI_KIND, loadEHCI);
    registerKind(XHCI_KIND, loadXHCI);
    writeTaggedLn("USB Driver", "INIT END.");
}

bool loadUHCI(void*) {
    TracerScope trace("USB.loadUHCI");
    return UHCI::load();
}
bool loadOHCI(void*) {
    TracerScope trace("USB.loadOHCI");
    return OHCI::load();
}
bool loadEHCI(void*) {
    TracerScope trace("USB.loadEHCI");
    return EHCI::load();
}
bool loadXHCI(void*) {
    TracerScope trace("USB.loadXHCI");
    return XHCI::load();
}

}  // namespace USB
