// storage/storagemanagement_commands.cpp
#include "storage/storagemanagement_commands.h"
#include "console/console.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "storage/diskbytes.h"
#include "storage/storagemanagement.h"
#include "terminal/terminal.h"

namespace StorageManagment {

namespace {

// A drive number as typed: decimal digits only, so "x1", "1a" or an empty word name no drive.
bool parseDriveNumber(const char* text, u32* number) {
    if (text == nullptr || text[0] == 0) return false;
    u64 value = 0;
    for (const char* p = text; *p != 0; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<u32>(*p - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    *number = static_cast<u32>(value);
    return true;
}

void writeUsage(u32 window) {
    writeStringLnWND("Usage: disk ls               list the storage devices", window);
    writeStringLnWND("       disk format <number>  format the device with that number (its files are lost)", window);
}

void listDevices(u32 window) {
    const u32 count = LL_Size(get_device_list());
    if (count == 0) {
        writeStringLnWND("No storage devices found.", window);
        return;
    }
    char text[12];
    writeStringWND(diskbytes::decimal(count, text), window);
    writeStringLnWND(" devices found", window);
    u32 i = 0;
    for (PLinkedList node = get_device_list()->head; node != nullptr; node = node->next, i++) {
        const TStorage_Device* device = static_cast<const TStorage_Device*>(node->data);
        writeStringWND(diskbytes::decimal(i, text), window);
        writeStringWND(" - Device type: ", window);
        writeStringWND(controllerName(device->controller), window);
        writeStringWND(", ", window);
        writeStringWND(" Capacity: ", window);
        writeStringWND(diskbytes::decimal(capacityMB(device), text), window);
        writeStringWND("MB", window);
        const char* mode = transferModeName(device->transferMode);
        if (mode != nullptr) {
            writeStringWND(",  Transfer: ", window);
            writeStringWND(mode, window);
        }
        writeStringLnWND("", window);
    }
}

// "Disk write error at sector N." (or read): the transfer that stopped the last operation on the device.
void writeIOError(const TStorage_Device* device, u32 window) {
    char digits[12];
    writeStringWND(device->ioError == ioWriteFailed ? "Disk write error at sector " : "Disk read error at sector ",
                   window);
    writeStringWND(diskbytes::decimal(device->ioErrorSector, digits), window);
    writeStringLnWND(".", window);
}

void formatCommand(PParamList params, u32 window) {
    u32 number = 0;
    if (paramCount(params) < 2) {
        writeStringLnWND("Usage: disk format <drive number>. Nothing was formatted.", window);
        return;
    }
    const char* text = getParam(1, params);
    char digits[12];
    if (!parseDriveNumber(text, &number) || number >= LL_Size(get_device_list())) {
        writeStringWND("No storage device ", window);
        writeStringWND(text, window);
        writeStringLnWND(". Nothing was formatted.", window);
        return;
    }
    const PStorage_Volume damaged =
        readOnlyVolume(static_cast<const TStorage_Device*>(LL_Get(get_device_list(), number)));
    if (damaged != nullptr) {
        writeStringWND("Drive ", window);
        writeStringWND(diskbytes::decimal(number, digits), window);
        writeStringLnWND(" not formatted: its volume is mounted read-only, damaged:", window);
        writeStringLnWND(damaged->readOnly, window);
        writeStringLnWND("Repair it on the host with ./kovex disk repair.", window);
        return;
    }
    if (!formatDevice(number)) {
        const TStorage_Device* device = static_cast<const TStorage_Device*>(LL_Get(get_device_list(), number));
        if (device->ioError != ioNone) writeIOError(device, window);
        writeStringWND("Drive ", window);
        writeStringWND(diskbytes::decimal(number, digits), window);
        writeStringLnWND(device->ioError != ioNone ? " not formatted." : " not formatted: the layout does not fit it.",
                         window);
        return;
    }
    writeStringWND("Drive ", window);
    writeStringWND(diskbytes::decimal(number, digits), window);
    writeStringLnWND(" formatted.", window);
}

void disk_command(PParamList params) {
    TracerScope trace("StorageManagment.disk_command");
    const u32 window = getTerminalWindow();
    setCommandWindow(window);   // where the format writes its own lines
    if (paramCount(params) == 0) {
        writeStringLnWND("Incorrect number of params.", window);
        writeUsage(window);
        return;
    }
    const char* word = getParam(0, params);
    if (stringEquals(word, "ls")) {
        TracerScope lsTrace("storagemanagment.ls_command");
        listDevices(window);
    } else if (stringEquals(word, "format")) {
        formatCommand(params, window);
    } else if (!stringEquals(word, "lsfs")) {   // "lsfs" is accepted and does nothing
        writeUsage(window);
    }
}

}  // namespace

void register_commands() { registerCommand("DISK", disk_command, "Disk utility"); }

}  // namespace StorageManagment
