// drivers/PCI.h
// The PCI bus through configuration mechanism 1 (address port 0xCF8, data port 0xCFC; PCI Local Bus
// Specification 3.0, section 3.2.2.3.2). The scan records every function it finds in the device table, every
// PCI-to-PCI bridge in the bus table, and registers each ordinary function (header type 0) with driver
// management, which hands it to a matching driver. Buses behind bridges are numbered 1, 2, ... in the order
// the bridges are found. Drivers use the configuration writes, bus mastering and the query by class.
//
// The scan runs once, from the PCI driver's forced load in the main sequence. Each configuration row read or
// write follows its own selection on 0xCF8 directly; nothing else uses the two ports.
#pragma once
#include "lib/types.h"

namespace PCI {

// One function's configuration header (type 0), as drivers receive it. Within rows 2, 3 and 15 the fields
// run from the row's most significant byte to its least, the reverse of configuration space.
struct TPCI_Device {
    u8 bus;
    u8 slot;
    u8 func;
    u16 vendor_id;              // row 0, low half
    u16 device_id;              // row 0, high half
    u16 command;                // row 1, low half
    u16 status;                 // row 1, high half
    u8 class_code;              // row 2, byte 3
    u8 subclass;                // row 2, byte 2
    u8 prog_if;                 // row 2, byte 1
    u8 revision_id;             // row 2, byte 0
    u8 BIST;                    // row 3, byte 3
    u8 header_type;             // row 3, byte 2; bit 7: multi-function, low bits: layout
    u8 latency_timer;           // row 3, byte 1
    u8 cache_line_size;         // row 3, byte 0
    u32 BAR0;                   // rows 4 to 9
    u32 BAR1;
    u32 BAR2;
    u32 BAR3;
    u32 BAR4;
    u32 BAR5;
    u32 CIS_pointer;            // row 10
    u16 subsystem_vendor_id;    // row 11, low half
    u16 subsystem_id;           // row 11, high half
    u32 expansion_ROM_base;     // row 12
    u16 reserved0;              // row 13, never read
    u8 reserved1;               // row 13, never read
    u8 capabilities_pointer;    // row 13, byte 0
    u32 reserved2;              // row 14, never read
    u8 max_latency;             // row 15, byte 3
    u8 min_grant;               // row 15, byte 2
    u8 interrupt_pin;           // row 15, byte 1
    u8 interrupt_line;          // row 15, byte 0
} __attribute__((packed));
using PPCI_Device = TPCI_Device*;
static_assert(sizeof(TPCI_Device) == 67);
static_assert(__builtin_offsetof(TPCI_Device, vendor_id) == 3);
static_assert(__builtin_offsetof(TPCI_Device, command) == 7);
static_assert(__builtin_offsetof(TPCI_Device, class_code) == 11);
static_assert(__builtin_offsetof(TPCI_Device, revision_id) == 14);
static_assert(__builtin_offsetof(TPCI_Device, BIST) == 15);
static_assert(__builtin_offsetof(TPCI_Device, cache_line_size) == 18);
static_assert(__builtin_offsetof(TPCI_Device, BAR0) == 19);
static_assert(__builtin_offsetof(TPCI_Device, CIS_pointer) == 43);
static_assert(__builtin_offsetof(TPCI_Device, subsystem_vendor_id) == 47);
static_assert(__builtin_offsetof(TPCI_Device, expansion_ROM_base) == 51);
static_assert(__builtin_offsetof(TPCI_Device, reserved0) == 55);
static_assert(__builtin_offsetof(TPCI_Device, capabilities_pointer) == 58);
static_assert(__builtin_offsetof(TPCI_Device, reserved2) == 59);
static_assert(__builtin_offsetof(TPCI_Device, max_latency) == 63);
static_assert(__builtin_offsetof(TPCI_Device, interrupt_line) == 66);

// A PCI-to-PCI bridge (header type 1): the common fields copied from its TPCI_Device, then rows 4 to 15 in
// the bridge layout. Only the count of these records is used.
struct TPCI_Device_Bridge {
    u16 vendor_id;
    u16 device_id;
    u16 command;
    u16 status;
    u8 class_code;
    u8 subclass;
    u8 prog_if;
    u8 revision_id;
    u8 BIST;
    u8 header_type;
    u8 latency_timer;
    u8 cache_line_size;
    u32 BAR0;                       // row 4
    u32 BAR1;                       // row 5
    u8 primary_bus;                 // row 6, byte 0
    u8 secondary_bus;               // row 6, byte 1
    u8 subordinate_bus;             // row 6, byte 2
    u8 secondary_latency_timer;     // row 6, byte 3
    u8 io_base;                     // row 7, byte 0
    u8 io_limit;                    // row 7, byte 1
    u16 secondary_status;           // row 7, high half
    u16 memory_base;                // row 8
    u16 memory_limit;
    u16 prefetchable_base;          // row 9
    u16 prefetchable_limit;
    u32 prefetchable_base_upper;    // row 10
    u32 prefetchable_limit_upper;   // row 11
    u16 io_base_upper;              // row 12
    u16 io_limit_upper;
    u8 capability_pointer;          // row 13, byte 0
    u8 reserved[3];
    u32 expansion_ROM_base;         // row 14
    u8 interrupt_line;              // row 15, byte 0
    u8 interrupt_pin;               // row 15, byte 1
    u16 bridge_control;             // row 15, high half
} __attribute__((packed));
static_assert(sizeof(TPCI_Device_Bridge) == 64);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, BAR0) == 16);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, primary_bus) == 24);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, io_base) == 28);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, memory_base) == 32);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, prefetchable_base_upper) == 40);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, io_base_upper) == 48);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, capability_pointer) == 52);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, expansion_ROM_base) == 56);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, interrupt_line) == 60);
static_assert(__builtin_offsetof(TPCI_Device_Bridge, bridge_control) == 62);

constexpr u16 CONFIG_ADDRESS = 0xCF8;
constexpr u16 CONFIG_DATA = 0xCFC;
constexpr u32 CONFIG_ENABLE = 0x80000000u;   // bit 31 of the address: a configuration cycle
constexpr u16 NO_DEVICE = 0xFFFF;            // the vendor/device half of row 0 where nothing answers
constexpr u8 HEADER_MULTI_FUNCTION = 0x80;   // header_type bit 7
constexpr u8 HEADER_LAYOUT = 0x07;           // header_type low bits: 0 ordinary, else a bridge
constexpr u16 COMMAND_BUS_MASTER = 0x4;      // command register bit 2
constexpr u8 SLOTS_PER_BUS = 32;
constexpr u8 FUNCTIONS_PER_SLOT = 8;

constexpr u32 DEVICE_TABLE_SIZE = 1025;
constexpr u32 BUS_TABLE_SIZE = 257;
constexpr u32 DEVICE_INFO_CAPACITY = 32;     // getDeviceInfo's result array
constexpr u8 INTERFACE_ANY = 0xFF;           // getDeviceInfo: any programming interface

// Registers the "PCI Driver" with the force flag, which runs load, and so the scan, at once.
void init();
bool load(void* device);   // the PCI driver's load callback; scans bus 0, then every bus found; true
void scanBus(u8 bus);
bool loadDeviceConfig(u8 bus, u8 slot, u8 function);   // true when an ordinary function was recorded
void loadBusConfig(u8 bus, u8 slot, u8 function, const TPCI_Device& bridge);
void requestConfig(u8 bus, u8 slot, u8 function, u8 row);   // selects a row; the caller reads 0xCFC next
void writeConfig(u8 bus, u8 slot, u8 function, u8 row, u32 value);
void setBusMaster(u8 bus, u8 slot, u8 function, bool enable);
// Copies every recorded function of this class and subclass, and of this programming interface (or any, for
// INTERFACE_ANY), into results in table order. At most DEVICE_INFO_CAPACITY are returned; further matches
// are reported on the system log and left out.
void getDeviceInfo(u8 classCode, u8 subclass, u8 progIf, u32& count,
                   TPCI_Device (&results)[DEVICE_INFO_CAPACITY]);

// What the scan found.
struct State {
    // First, at offset 0 of the record: the bridge test (tests/system/test_pci.py) reads it by the record's
    // symbol.
    u8 bus_count = 1;   // starts at 1: bus 0 always exists
    u16 device_count = 0;   // entries of the device table in use
    // Each full table says so once on the log.
    bool device_table_full_reported = false;
    bool bus_table_full_reported = false;
};

// For the host tests: the counts and the tables as the scan left them, and forgetting every recorded function
// and bridge (the state before the scan).
const State& currentState();
const TPCI_Device& recordedDevice(u32 index);          // index below device_count
const TPCI_Device_Bridge& recordedBridge(u32 index);   // index 1 up to below bus_count; 0 stands for bus 0
void reset();

}  // namespace PCI
