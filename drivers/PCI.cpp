// drivers/PCI.cpp
#include "drivers/PCI.h"
#include "platform/log.h"
#include "drivers/driver_management.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"

namespace PCI {

namespace {

State state;
static_assert(__builtin_offsetof(State, bus_count) == 0);
// The tables the counts fill, kept beside the record: 85 KB that no reset needs to clear, since only the
// entries below the counts hold anything (and zero-filled, they take no room in the kernel image).
TPCI_Device devices[DEVICE_TABLE_SIZE];
TPCI_Device_Bridge buses[BUS_TABLE_SIZE];   // index 0 stands for bus 0 and is never filled

constexpr char TAG[] = "PCI";
constexpr u8 BUS_COUNT_LIMIT = 0xFF;   // the highest count bus_count can hold
constexpr u8 COMMAND_ROW = 1;          // command register (low half) and status (high half)

// A selection holds only until the next one, so the selection and its data access go together, with no
// interrupt between them.
u32 readRow(u8 bus, u8 slot, u8 function, u8 row) {
    InterruptGuard guard;
    requestConfig(bus, slot, function, row);
    return inl(CONFIG_DATA);
}

u8 byteOf(u32 row, u8 index) { return get_byte(row, index); }
u16 lowHalf(u32 row) { return static_cast<u16>(row & 0xFFFF); }
u16 highHalf(u32 row) { return static_cast<u16>(row >> 16); }

// A log line's text, built in place; long enough for the longest line this module writes.
struct TLineText {
    char text[96];
    u32 length = 0;
    void add(const char* part) {
        while (*part != 0 && length + 1 < sizeof(text)) text[length++] = *part++;
        text[length] = 0;
    }
};

// "Found Device: " and five numbers in the console's hexadecimal form, two spaces apart.
void logFoundDevice(const TPCI_Device& d) {
    TLineText line;
    line.add("Found Device: ");
    const u32 values[] = {d.header_type, d.vendor_id, d.class_code, d.subclass, d.prog_if};
    char number[NUMBER_TEXT_SIZE];
    for (u32 i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
        if (i != 0) line.add("  ");
        line.add(formatHex(values[i], number));
    }
    writeTaggedLn(TAG, line.text);
}

void logScanningBus(u8 bus) {
    TLineText line;
    char number[NUMBER_TEXT_SIZE];
    line.add("Scanning Bus: ");
    line.add(formatInt(bus, number));
    writeTaggedLn(TAG, line.text);
}

}  // namespace

const State& currentState() { return state; }

const TPCI_Device& recordedDevice(u32 index) { return devices[index]; }

const TPCI_Device_Bridge& recordedBridge(u32 index) { return buses[index]; }

void reset() { state = {}; }

void init() {
    TracerScope trace("PCI.init");
    writeTaggedLn(TAG, "INIT BEGIN.");
    const TDeviceIdentifier everythingZero = {biUnknown, 0, 0, 0, 0, 0, nullptr};
    driver_management::register_driver_ex("PCI Driver", &everythingZero, load, true);
    writeTaggedLn(TAG, "INIT END.");
}

bool load(void*) {
    TracerScope trace("PCI.load");
    logScanningBus(0);
    scanBus(0);
    // Scanning may find further bridges, so the count is read afresh each time round.
    for (u32 b = 1; b < state.bus_count; b++) {
        logScanningBus(static_cast<u8>(b));
        scanBus(static_cast<u8>(b));
    }
    return true;
}

void scanBus(u8 bus) {
    TracerScope trace("PCI.scanBus");
    for (u8 slot = 0; slot < SLOTS_PER_BUS; slot++) {
        if (!loadDeviceConfig(bus, slot, 0)) continue;
        if ((devices[state.device_count - 1].header_type & HEADER_MULTI_FUNCTION) == 0) continue;
        for (u8 function = 1; function < FUNCTIONS_PER_SLOT; function++) loadDeviceConfig(bus, slot, function);
    }
}

bool loadDeviceConfig(u8 bus, u8 slot, u8 function) {
    TracerScope trace("PCI.loadDeviceConfig");
    TPCI_Device d = {};
    d.bus = bus;
    d.slot = slot;
    d.func = function;

    u32 row = readRow(bus, slot, function, 0);
    d.vendor_id = lowHalf(row);
    d.device_id = highHalf(row);
    if (d.device_id == NO_DEVICE) return false;

    row = readRow(bus, slot, function, COMMAND_ROW);
    d.command = lowHalf(row);
    d.status = highHalf(row);
    row = readRow(bus, slot, function, 2);
    d.class_code = byteOf(row, 3);
    d.subclass = byteOf(row, 2);
    d.prog_if = byteOf(row, 1);
    d.revision_id = byteOf(row, 0);
    row = readRow(bus, slot, function, 3);
    d.BIST = byteOf(row, 3);
    d.header_type = byteOf(row, 2);
    d.latency_timer = byteOf(row, 1);
    d.cache_line_size = byteOf(row, 0);

    if ((d.header_type & HEADER_LAYOUT) != 0) {
        loadBusConfig(bus, slot, function, d);
        return false;
    }

    if (state.device_count >= DEVICE_TABLE_SIZE) {
        if (!state.device_table_full_reported) {
            writeTaggedLn(TAG, "Device table full (1025 functions): further functions are not recorded.");
            state.device_table_full_reported = true;
        }
        return false;
    }

    d.BAR0 = readRow(bus, slot, function, 4);
    d.BAR1 = readRow(bus, slot, function, 5);
    d.BAR2 = readRow(bus, slot, function, 6);
    d.BAR3 = readRow(bus, slot, function, 7);
    d.BAR4 = readRow(bus, slot, function, 8);
    d.BAR5 = readRow(bus, slot, function, 9);
    d.CIS_pointer = readRow(bus, slot, function, 10);
    row = readRow(bus, slot, function, 11);
    d.subsystem_vendor_id = lowHalf(row);
    d.subsystem_id = highHalf(row);
    d.expansion_ROM_base = readRow(bus, slot, function, 12);
    row = readRow(bus, slot, function, 13);
    d.reserved0 = highHalf(row);
    d.reserved1 = byteOf(row, 1);
    d.capabilities_pointer = byteOf(row, 0);
    d.reserved2 = readRow(bus, slot, function, 14);
    row = readRow(bus, slot, function, 15);
    d.max_latency = byteOf(row, 3);
    d.min_grant = byteOf(row, 2);
    d.interrupt_pin = byteOf(row, 1);
    d.interrupt_line = byteOf(row, 0);

    PDeviceIdentifier identifier = static_cast<PDeviceIdentifier>(kalloc(sizeof(TDeviceIdentifier)));
    identifier->bus = biPCI;
    identifier->id0 = d.vendor_id;
    identifier->id1 = d.class_code;
    identifier->id2 = d.subclass;
    identifier->id3 = d.prog_if;
    identifier->id4 = d.device_id;
    identifier->ex = nullptr;

    logFoundDevice(d);
    devices[state.device_count] = d;
    state.device_count++;
    // The driver gets this function's own copy, valid only for the call.
    driver_management::register_device("PCI Device", identifier, &d);
    kfree(identifier);
    return true;
}

void loadBusConfig(u8 bus, u8 slot, u8 function, const TPCI_Device& bridge) {
    TracerScope trace("PCI.loadBusConfig");
    if (state.bus_count >= BUS_COUNT_LIMIT) {
        if (!state.bus_table_full_reported) {
            writeTaggedLn(TAG, "Bus table full (255 buses): further bridges are not followed.");
            state.bus_table_full_reported = true;
        }
        return;
    }
    TPCI_Device_Bridge b = {};
    b.vendor_id = bridge.vendor_id;
    b.device_id = bridge.device_id;
    b.command = bridge.command;
    b.status = bridge.status;
    b.class_code = bridge.class_code;
    b.subclass = bridge.subclass;
    b.prog_if = bridge.prog_if;
    b.revision_id = bridge.revision_id;
    b.BIST = bridge.BIST;
    b.header_type = bridge.header_type;
    b.latency_timer = bridge.latency_timer;
    b.cache_line_size = bridge.cache_line_size;

    b.BAR0 = readRow(bus, slot, function, 4);
    b.BAR1 = readRow(bus, slot, function, 5);
    u32 row = readRow(bus, slot, function, 6);
    b.primary_bus = byteOf(row, 0);
    b.secondary_bus = byteOf(row, 1);
    b.subordinate_bus = byteOf(row, 2);
    b.secondary_latency_timer = byteOf(row, 3);
    row = readRow(bus, slot, function, 7);
    b.io_base = byteOf(row, 0);
    b.io_limit = byteOf(row, 1);
    b.secondary_status = highHalf(row);
    row = readRow(bus, slot, function, 8);
    b.memory_base = lowHalf(row);
    b.memory_limit = highHalf(row);
    row = readRow(bus, slot, function, 9);
    b.prefetchable_base = lowHalf(row);
    b.prefetchable_limit = highHalf(row);
    b.prefetchable_base_upper = readRow(bus, slot, function, 10);
    b.prefetchable_limit_upper = readRow(bus, slot, function, 11);
    row = readRow(bus, slot, function, 12);
    b.io_base_upper = lowHalf(row);
    b.io_limit_upper = highHalf(row);
    row = readRow(bus, slot, function, 13);
    b.capability_pointer = byteOf(row, 0);
    b.reserved[0] = byteOf(row, 1);
    b.reserved[1] = byteOf(row, 2);
    b.reserved[2] = byteOf(row, 3);
    b.expansion_ROM_base = readRow(bus, slot, function, 14);
    row = readRow(bus, slot, function, 15);
    b.interrupt_line = byteOf(row, 0);
    b.interrupt_pin = byteOf(row, 1);
    b.bridge_control = highHalf(row);

    buses[state.bus_count] = b;
    state.bus_count++;
}

void requestConfig(u8 bus, u8 slot, u8 function, u8 row) {
    TracerScope trace("PCI.requestConfig");
    u32 address = CONFIG_ENABLE | (static_cast<u32>(bus) << 16) | (static_cast<u32>(slot) << 11) |
                  (static_cast<u32>(function) << 8) | (static_cast<u32>(row) << 2);
    outl(CONFIG_ADDRESS, address);
}

void writeConfig(u8 bus, u8 slot, u8 function, u8 row, u32 value) {
    TracerScope trace("PCI.writeConfig");
    InterruptGuard guard;
    requestConfig(bus, slot, function, row);
    outl(CONFIG_DATA, value);
}

void setBusMaster(u8 bus, u8 slot, u8 function, bool enable) {
    TracerScope trace("PCI.setBusMaster");
    InterruptGuard guard;   // the read and the write back of the command register form one change
    u32 row = readRow(bus, slot, function, COMMAND_ROW);
    if (enable)
        row |= COMMAND_BUS_MASTER;
    else
        row &= ~static_cast<u32>(COMMAND_BUS_MASTER);
    writeConfig(bus, slot, function, COMMAND_ROW, row);
}

void getDeviceInfo(u8 classCode, u8 subclass, u8 progIf, u32& count,
                   TPCI_Device (&results)[DEVICE_INFO_CAPACITY]) {
    TracerScope trace("PCI.getDeviceInfo");
    count = 0;
    bool reported = false;
    for (u32 i = 0; i < state.device_count; i++) {
        const TPCI_Device& d = devices[i];
        if (d.class_code != classCode || d.subclass != subclass) continue;
        if (progIf != INTERFACE_ANY && d.prog_if != progIf) continue;
        if (count == DEVICE_INFO_CAPACITY) {
            if (!reported) writeTaggedLn(TAG, "Device query: more than 32 matches, only the first 32 returned.");
            reported = true;
            continue;
        }
        results[count++] = d;
    }
}

}  // namespace PCI
