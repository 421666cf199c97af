// drivers/driver_management.cpp
#include "drivers/driver_management.h"
#include "platform/log.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace driver_management {

namespace {
struct State {
    PDriverRegistration driver_list = nullptr;
    PDeviceRegistration device_list = nullptr;
};
State state;

constexpr char TAG[] = "Driver Management";

// One log line made of up to three parts, written as one tagged line.
void logLine(const char* a, const char* b = "", const char* c = "", const char* d = "") {
    char* ab = stringConcat(a, b);
    char* abc = stringConcat(ab, c);
    char* abcd = stringConcat(abc, d);
    writeTaggedLn(TAG, abcd);
    kfree(abcd);
    kfree(abc);
    kfree(ab);
}

bool wordsMatch(u32 a, u32 b) { return a == b || a == ID_ANY || b == ID_ANY; }
}  // namespace

void init() {
    TracerScope trace("driver_management.init");
    state = {};
}

PDriverRegistration driver_list() { return state.driver_list; }

PDeviceRegistration device_list() { return state.device_list; }

PDeviceIdentifier copy_identifier(const TDeviceIdentifier* identifier) {
    TracerScope trace("driver_management.copy_identifier");
    PDeviceIdentifier copy = static_cast<PDeviceIdentifier>(kalloc(sizeof(TDeviceIdentifier)));
    copy->bus = identifier->bus;
    copy->id0 = identifier->id0;
    copy->id1 = identifier->id1;
    copy->id2 = identifier->id2;
    copy->id3 = identifier->id3;
    copy->id4 = identifier->id4;
    copy->ex = nullptr;
    PDevEx* tail = &copy->ex;
    for (const TDevEx* e = identifier->ex; e != nullptr; e = e->next) {
        PDevEx element = static_cast<PDevEx>(kalloc(sizeof(TDevEx)));
        element->id = e->id;
        element->next = nullptr;
        *tail = element;
        tail = &element->next;
    }
    return copy;
}

bool identifiers_match(const TDeviceIdentifier* a, const TDeviceIdentifier* b) {
    TracerScope trace("driver_management.identifiers_match");
    if (!(a->bus == b->bus || a->bus == biANY || b->bus == biANY)) return false;
    if (!wordsMatch(a->id0, b->id0) || !wordsMatch(a->id1, b->id1) || !wordsMatch(a->id2, b->id2) ||
        !wordsMatch(a->id3, b->id3) || !wordsMatch(a->id4, b->id4))
        return false;
    const TDevEx* x = a->ex;
    const TDevEx* y = b->ex;
    while (x != nullptr || y != nullptr) {
        if (x == nullptr || y == nullptr) return false;   // chains of different lengths
        if (!wordsMatch(x->id, y->id)) return false;
        x = x->next;
        y = y->next;
    }
    return true;
}

void register_driver(const char* name, const TDeviceIdentifier* identifier, TDriverLoadCallback driverLoad) {
    TracerScope trace("driver_management.register_driver");
    register_driver_ex(name, identifier, driverLoad, false);
}

void register_driver_ex(const char* name, const TDeviceIdentifier* identifier, TDriverLoadCallback driverLoad,
                        bool force) {
    TracerScope trace("driver_management.register_driver_ex");
    if (identifier == nullptr) return;
    PDriverRegistration driver = static_cast<PDriverRegistration>(kalloc(sizeof(TDriverRegistration)));
    driver->name = stringCopy(name);
    driver->identifier = copy_identifier(identifier);
    driver->driverLoad = driverLoad;
    driver->loaded = false;
    driver->next = nullptr;
    PDriverRegistration* tail = &state.driver_list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = driver;

    logLine("New Driver Registered: ", driver->name);
    if (!force) return;
    logLine("Driver (", driver->name, ") forced to load.");
    driver->loaded = true;
    if (driverLoad != nullptr) driverLoad(nullptr);
}

PDriverRegistration register_device(const char* name, const TDeviceIdentifier* identifier, void* device) {
    TracerScope trace("driver_management.register_device");
    PDeviceRegistration registration = static_cast<PDeviceRegistration>(kalloc(sizeof(TDeviceRegistration)));
    registration->name = stringCopy(name);
    registration->identifier = copy_identifier(identifier);
    registration->loaded = false;
    registration->driver = nullptr;
    registration->next = nullptr;
    PDeviceRegistration* tail = &state.device_list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = registration;

    logLine("New Device Registered: ", registration->name);
    for (PDriverRegistration driver = state.driver_list; driver != nullptr; driver = driver->next) {
        if (!identifiers_match(driver->identifier, identifier)) continue;
        logLine("Device/Driver Match: ", registration->name, "->", driver->name);
        if (driver->driverLoad == nullptr || !driver->driverLoad(device)) continue;
        logLine("Driver (", driver->name, ") successfully loaded.");
        driver->loaded = true;
        registration->loaded = true;
        registration->driver = driver;
        return driver;
    }
    return nullptr;
}

const char* bus_name(TBusIdentifier bus) {
    static const char* const NAMES[] = {"Unknown", "PCI", "USB", "i2c", "PCIe", "ANY"};
    return static_cast<u32>(bus) <= biANY ? NAMES[bus] : NAMES[biUnknown];
}

}  // namespace driver_management
