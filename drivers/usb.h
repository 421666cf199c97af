// drivers/usb.h
// USB host-controller detection. One driver per host-controller interface (UHCI, OHCI, EHCI, xHCI) is
// registered for its PCI class 0x0C, subclass 0x03 and programming interface; when PCI offers it a controller,
// it lists every recorded controller of its kind on the system log, and the OHCI driver maps each
// controller's register block at its physical address. No transfers, hubs or USB devices are handled.
#pragma once
#include "lib/types.h"

namespace USB {

constexpr u8 CLASS_SERIAL_BUS = 0x0C;
constexpr u8 SUBCLASS_USB = 0x03;
// Programming interfaces of the USB subclass (PCI Code and ID Assignment Specification, class 0C03).
constexpr u8 INTERFACE_UHCI = 0x00;   // Universal Host Controller Interface (USB 1.x, Intel)
constexpr u8 INTERFACE_OHCI = 0x10;   // Open Host Controller Interface (USB 1.x)
constexpr u8 INTERFACE_EHCI = 0x20;   // Enhanced Host Controller Interface (USB 2.0)
constexpr u8 INTERFACE_XHCI = 0x30;   // eXtensible Host Controller Interface (USB 3.x)

void init();   // registers the four drivers, UHCI first
bool loadUHCI(void* device);
bool loadOHCI(void* device);
bool loadEHCI(void* device);
bool loadXHCI(void* device);

}  // namespace USB

// The controller routines: each lists every controller of its kind; always true.
namespace UHCI { bool load(); }
namespace OHCI { bool load(); }
namespace EHCI { bool load(); }
namespace XHCI { bool load(); }
