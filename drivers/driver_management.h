// drivers/driver_management.h
// The registry of drivers and devices. Drivers register an identifier that may hold wildcards; buses
// register each device they find with an exact identifier, and the registry offers it to every matching
// driver in registration order until one accepts. Drivers of devices no bus enumerates register with the
// force flag and are loaded at once. Registrations are deep copies, kept for the life of the system.
#pragma once
#include "lib/types.h"

enum TBusIdentifier : u32 {
    biUnknown = 0,
    biPCI = 1,
    biUSB = 2,
    bii2c = 3,
    biPCIe = 4,
    biANY = 5,   // matches any bus, on either side of a comparison
};

constexpr u32 ID_ANY = 0xFFFFFFFF;   // in id0-id4 or an extension element: matches any value

// One further identifier word; the chain lengthens an identifier by any number of them.
struct TDevEx {
    u32 id;
    TDevEx* next;
};
using PDevEx = TDevEx*;
static_assert(sizeof(TDevEx) == 8);

struct TDeviceIdentifier {
    TBusIdentifier bus;
    u32 id0;   // PCI: vendor ID
    u32 id1;   // PCI: class code
    u32 id2;   // PCI: subclass
    u32 id3;   // PCI: programming interface
    u32 id4;   // PCI: device ID
    PDevEx ex; // null when absent
};
using PDeviceIdentifier = TDeviceIdentifier*;
static_assert(sizeof(TDeviceIdentifier) == 28);

// Takes the bus-specific device record (null for a forced load) and answers whether the driver takes it.
using TDriverLoadCallback = bool (*)(void* device);

struct TDriverRegistration {
    char* name;
    PDeviceIdentifier identifier;
    TDriverLoadCallback driverLoad;
    bool loaded;   // force-loaded, or has accepted a device
    TDriverRegistration* next;
};
using PDriverRegistration = TDriverRegistration*;

struct TDeviceRegistration {
    char* name;
    PDeviceIdentifier identifier;
    bool loaded;
    PDriverRegistration driver;   // the driver that accepted it, null before
    TDeviceRegistration* next;
};
using PDeviceRegistration = TDeviceRegistration*;

namespace driver_management {

// The heads of the two lists, each in registration order (null while empty).
PDriverRegistration driver_list();
PDeviceRegistration device_list();

// Empties both lists.
void init();
void register_driver(const char* name, const TDeviceIdentifier* identifier, TDriverLoadCallback driverLoad);
void register_driver_ex(const char* name, const TDeviceIdentifier* identifier, TDriverLoadCallback driverLoad,
                        bool force);
PDriverRegistration register_device(const char* name, const TDeviceIdentifier* identifier, void* device);
PDeviceIdentifier copy_identifier(const TDeviceIdentifier* identifier);
bool identifiers_match(const TDeviceIdentifier* a, const TDeviceIdentifier* b);

// Display name of a bus kind for the listings: "Unknown", "PCI", "USB", "i2c", "PCIe", "ANY".
const char* bus_name(TBusIdentifier bus);

}  // namespace driver_management
