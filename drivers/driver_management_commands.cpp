// drivers/driver_management_commands.cpp
#include "drivers/driver_management_commands.h"
#include "console/console.h"
#include "drivers/driver_management.h"
#include "lib/strings.h"
#include "terminal/terminal.h"

namespace driver_management {
namespace {

const char* const USAGE[] = {
    "Driver Management Interface",
    " ",
    "An interface to the drivermanagement portion of the kernel.",
    " ",
    "Usage: ",
    "      dev drivers  - Print a list of loaded drivers.",
    "      dev devices  - Print a list of registered devices.",
    "      dev driverex - Print a list of all available drivers.",
    " ",
};

// "   [id0-id1-id2-id3-id4-ex...]", each word in the console's hexadecimal form.
void writeIdentifier(const TDeviceIdentifier* identifier, u32 window) {
    writeStringWND("   [", window);
    const u32 words[] = {identifier->id0, identifier->id1, identifier->id2, identifier->id3, identifier->id4};
    for (u32 i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
        if (i != 0) writeStringWND("-", window);
        writeHexWND(words[i], window);
    }
    for (const TDevEx* e = identifier->ex; e != nullptr; e = e->next) {
        writeStringWND("-", window);
        writeHexWND(e->id, window);
    }
    writeStringLnWND("]", window);
}

// "N) name - Bus: BUS" and the tail on one line, then the identifier line.
void writeEntry(u32 number, const char* name, const TDeviceIdentifier* identifier, const char* tail,
                u32 window) {
    writeIntWND(static_cast<i32>(number), window);
    writeStringWND(") ", window);
    writeStringWND(name, window);
    writeStringWND(" - Bus: ", window);
    writeStringWND(bus_name(identifier->bus), window);
    writeStringLnWND(tail, window);
    writeIdentifier(identifier, window);
}

}  // namespace

void list_drivers(u32 window) {
    u32 number = 0;
    for (PDriverRegistration d = driver_list(); d != nullptr; d = d->next) {
        if (d->loaded) writeEntry(++number, d->name, d->identifier, " ", window);
    }
}

void list_driverex(u32 window) {
    u32 number = 0;
    for (PDriverRegistration d = driver_list(); d != nullptr; d = d->next) {
        writeEntry(++number, d->name, d->identifier, d->loaded ? " - Loaded: true" : " - Loaded: false", window);
    }
}

void list_devices(u32 window) {
    u32 number = 0;
    for (PDeviceRegistration d = device_list(); d != nullptr; d = d->next) {
        writeEntry(++number, d->name, d->identifier, " ", window);
        if (!d->loaded) continue;
        writeStringWND("   Driver Loaded: ", window);
        writeStringLnWND(d->driver != nullptr ? d->driver->name : "Unknown", window);
    }
}

namespace {

// "dev" alone prints the usage text; "drivers", "devices" and "driverex" (case matters) print a listing;
// any other word prints nothing.
void dev_command(PParamList params) {
    u32 window = getTerminalWindow();
    if (paramCount(params) == 0) {
        for (const char* line : USAGE) writeStringLnWND(line, window);
        return;
    }
    const char* what = getParam(0, params);
    if (stringEquals(what, "drivers"))
        list_drivers(window);
    else if (stringEquals(what, "devices"))
        list_devices(window);
    else if (stringEquals(what, "driverex"))
        list_driverex(window);
}

}  // namespace

void register_commands() { registerCommand("DEV", dev_command, "Driver Management Interface."); }

}  // namespace driver_management
