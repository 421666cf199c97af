// storage/storagemanagement.cpp
#include "storage/storagemanagement.h"
#include "console/console.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "lib/strings.h"
#include "storage/diskbytes.h"
#include "terminal/terminal.h"

namespace StorageManagment {

namespace {

PLinkedListBase storageDevices = nullptr;
PLinkedListBase filesystems = nullptr;
TVolumeListener volumeListener = nullptr;

constexpr u64 BYTES_PER_MB = 1024ull * 1024;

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

void listDevices(u32 window) {
    const u32 count = LL_Size(storageDevices);
    if (count == 0) {
        writeStringLnWND("No storage devices found.", window);
        return;
    }
    char text[12];
    writeStringWND(diskbytes::decimal(count, text), window);
    writeStringLnWND(" devices found", window);
    for (u32 i = 0; i < count; i++) {
        const TStorage_Device* device = static_cast<const TStorage_Device*>(LL_Get(storageDevices, i));
        writeStringWND(diskbytes::decimal(i, text), window);
        writeStringWND(" - Device type: ", window);
        writeStringWND(controllerName(device->controller), window);
        writeStringWND(", ", window);
        writeStringWND(" Capacity: ", window);
        writeStringWND(diskbytes::decimal(capacityMB(device), text), window);
        writeStringLnWND("MB", window);
    }
}

void formatCommand(PParamList params, u32 window) {
    u32 number = 0;
    if (paramCount(params) < 2) {
        writeStringLnWND("Usage: disk format <drive number>. Nothing was formatted.", window);
        return;
    }
    const char* text = getParam(1, params);
    char digits[12];
    if (!parseDriveNumber(text, &number) || number >= LL_Size(storageDevices)) {
        writeStringWND("No storage device ", window);
        writeStringWND(text, window);
        writeStringLnWND(". Nothing was formatted.", window);
        return;
    }
    if (!formatDevice(number)) {
        writeStringWND("Drive ", window);
        writeStringWND(diskbytes::decimal(number, digits), window);
        writeStringLnWND(" not formatted: the layout does not fit it.", window);
        return;
    }
    writeStringWND("Drive ", window);
    writeStringWND(diskbytes::decimal(number, digits), window);
    writeStringLnWND(" formatted.", window);
}

void disk_command(PParamList params) {
    TracerScope trace("StorageManagment.disk_command");
    const u32 window = commandWindow();
    if (paramCount(params) == 0) {
        writeStringLnWND("Incorrect number of params.", window);
        return;
    }
    const char* word = getParam(0, params);
    if (stringEquals(word, "ls")) {
        TracerScope lsTrace("storagemanagment.ls_command");
        listDevices(window);
    } else if (stringEquals(word, "format")) {
        formatCommand(params, window);
    }
    // "lsfs" and any other word: nothing.
}

}  // namespace

void init() {
    TracerScope trace("StorageManagment.init");
    storageDevices = LL_New(DEVICE_ELEMENT_SIZE);
    filesystems = LL_New(FILESYSTEM_ELEMENT_SIZE);
    volumeListener = nullptr;
    registerCommand("DISK", disk_command, "Disk utility");
}

void register_device(const TStorage_Device* device) {
    TracerScope trace("StorageManagment.register_device");
    PStorage_Device copy = static_cast<PStorage_Device>(LL_Add(storageDevices));
    copy_bytes(device, copy, sizeof(TStorage_Device));
    copy->volumes = LL_New(VOLUME_ELEMENT_SIZE);
    for (u32 i = 0; i < LL_Size(filesystems); i++) {
        PFilesystem filesystem = static_cast<PFilesystem>(LL_Get(filesystems, i));
        if (filesystem->detectHook != nullptr) filesystem->detectHook(copy);
    }
}

void register_volume(PStorage_Device device, const TStorage_Volume* volume) {
    TracerScope trace("storagemanagement.register_volume");
    PStorage_Volume copy = static_cast<PStorage_Volume>(LL_Add(device->volumes));
    copy_bytes(volume, copy, sizeof(TStorage_Volume));
    if (volumeListener != nullptr) volumeListener(copy);
}

void set_volume_listener(TVolumeListener listener) { volumeListener = listener; }

PFilesystem register_filesystem(const TFilesystem* filesystem) {
    PFilesystem copy = static_cast<PFilesystem>(LL_Add(filesystems));
    copy_bytes(filesystem, copy, sizeof(TFilesystem));
    return copy;
}

PLinkedListBase get_device_list() { return storageDevices; }

u32 capacityMB(const TStorage_Device* device) {
    return static_cast<u32>(static_cast<u64>(device->maxSectorCount) * device->sectorSize / BYTES_PER_MB);
}

const char* controllerName(TControllerType controller) {
    switch (controller) {
    case ControllerIDE: return "IDE";
    case ControllerUSB: return "USB";
    case ControllerAHCI: return "ACHI (SATA)";
    case ControllerNET: return "Net";
    default: return "Other";
    }
}

u32 commandWindow() { return getTerminalWindow(); }

bool formatDevice(u32 number) {
    if (storageDevices == nullptr || number >= LL_Size(storageDevices) || LL_Size(filesystems) == 0) return false;
    PStorage_Device device = static_cast<PStorage_Device>(LL_Get(storageDevices, number));
    PFilesystem filesystem = static_cast<PFilesystem>(LL_Get(filesystems, 0));
    if (device->maxSectorCount == 0 || filesystem->createHook == nullptr) return false;
    u32 sectorsPerCluster = FORMAT_SECTORS_PER_CLUSTER;
    if (!filesystem->createHook(device, device->maxSectorCount - 1, FORMAT_FIRST_SECTOR, &sectorsPerCluster))
        return false;
    // A volume that was there before keeps its record (same base sector); a new one has to be detected.
    if (LL_Size(device->volumes) == 0) {
        for (u32 i = 0; i < LL_Size(filesystems); i++) {
            PFilesystem f = static_cast<PFilesystem>(LL_Get(filesystems, i));
            if (f->detectHook != nullptr) f->detectHook(device);
        }
    }
    return true;
}

}  // namespace StorageManagment
