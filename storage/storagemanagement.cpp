// storage/storagemanagement.cpp
#include "storage/storagemanagement.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"

const char* storageErrorText(StorageError error) {
    switch (error) {
    case StorageError::NotFound: return "the directory does not exist.";
    case StorageError::BadName: return "that is not a valid file name.";
    case StorageError::BadVolume: return "the volume cannot be read.";
    case StorageError::Exists: return "a directory has that name.";
    case StorageError::VolumeFull: return "the disk is full.";
    case StorageError::DirectoryFull: return "the directory is full.";
    case StorageError::ReadError: return "Disk read error; nothing was written.";
    case StorageError::WriteError: return "Disk write error.";
    case StorageError::TooLarge: return "the file is larger than memory holds in one piece.";
    case StorageError::ReadOnly: return "the volume is read-only, found damaged at start:";
    case StorageError::None:
    case StorageError::Unknown: return nullptr;
    }
    return nullptr;
}

void freeDirectoryEntry(PDirectory_Entry entry) {
    if (entry->fileName != nullptr) kfree(entry->fileName);
    entry->fileName = nullptr;
}

void freeDirectoryListing(PLinkedListBase entries) {
    if (entries == nullptr) return;
    for (PLinkedList node = entries->head; node != nullptr; node = node->next)
        freeDirectoryEntry(static_cast<PDirectory_Entry>(node->data));
    LL_Free(entries);
}

namespace StorageManagment {

namespace {

struct State {
    PLinkedListBase storageDevices;   // first: the system tests read the device list at the record's address
    PLinkedListBase filesystems;      // TFilesystem copies, registration order
    u32 commandWindow;                // the root console until the DISK command names its window
    TVolumeListener volumeListener;
};
State state;

constexpr u64 BYTES_PER_MB = 1024ull * 1024;

}  // namespace

void reset() { state = {}; }

void init() {
    TracerScope trace("StorageManagment.init");
    state.storageDevices = LL_New(DEVICE_ELEMENT_SIZE);
    state.filesystems = LL_New(FILESYSTEM_ELEMENT_SIZE);
    state.volumeListener = nullptr;
}

void register_device(const TStorage_Device* device) {
    TracerScope trace("StorageManagment.register_device");
    PStorage_Device copy = static_cast<PStorage_Device>(LL_Add(state.storageDevices));
    copy_bytes(device, copy, sizeof(TStorage_Device));
    copy->volumes = LL_New(VOLUME_ELEMENT_SIZE);
    for (u32 i = 0; i < LL_Size(state.filesystems); i++) {
        PFilesystem filesystem = static_cast<PFilesystem>(LL_Get(state.filesystems, i));
        if (filesystem->detectHook != nullptr) filesystem->detectHook(copy);
    }
}

void register_volume(PStorage_Device device, const TStorage_Volume* volume) {
    TracerScope trace("storagemanagement.register_volume");
    PStorage_Volume copy = static_cast<PStorage_Volume>(LL_Add(device->volumes));
    copy_bytes(volume, copy, sizeof(TStorage_Volume));
    if (state.volumeListener != nullptr) state.volumeListener(copy);
}

void set_volume_listener(TVolumeListener listener) { state.volumeListener = listener; }

PFilesystem register_filesystem(const TFilesystem* filesystem) {
    PFilesystem copy = static_cast<PFilesystem>(LL_Add(state.filesystems));
    copy_bytes(filesystem, copy, sizeof(TFilesystem));
    return copy;
}

PLinkedListBase get_device_list() { return state.storageDevices; }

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

const char* transferModeName(TTransferMode mode) {
    switch (mode) {
    case tmPIO: return "PIO";
    case tmDMA: return "DMA";
    default: return nullptr;
    }
}

void setCommandWindow(u32 window) { state.commandWindow = window; }
u32 commandWindow() { return state.commandWindow; }

bool formatDevice(u32 number) {
    if (state.storageDevices == nullptr || number >= LL_Size(state.storageDevices) || LL_Size(state.filesystems) == 0)
        return false;
    PStorage_Device device = static_cast<PStorage_Device>(LL_Get(state.storageDevices, number));
    PFilesystem filesystem = static_cast<PFilesystem>(LL_Get(state.filesystems, 0));
    if (device->maxSectorCount == 0 || filesystem->createHook == nullptr) return false;
    if (readOnlyVolume(device) != nullptr) return false;
    device->ioError = ioNone;   // a refusal must not show an earlier operation's failure
    u32 sectorsPerCluster = FORMAT_SECTORS_PER_CLUSTER;
    if (!filesystem->createHook(device, device->maxSectorCount - 1, FORMAT_FIRST_SECTOR, &sectorsPerCluster))
        return false;
    // A volume that was there before keeps its record (same base sector); a new one has to be detected.
    if (LL_Size(device->volumes) == 0) {
        for (u32 i = 0; i < LL_Size(state.filesystems); i++) {
            PFilesystem f = static_cast<PFilesystem>(LL_Get(state.filesystems, i));
            if (f->detectHook != nullptr) f->detectHook(device);
        }
    }
    return true;
}

PStorage_Volume readOnlyVolume(const TStorage_Device* device) {
    if (device->volumes == nullptr) return nullptr;
    for (PLinkedList node = device->volumes->head; node != nullptr; node = node->next) {
        PStorage_Volume volume = static_cast<PStorage_Volume>(node->data);
        if (volume->readOnly != nullptr) return volume;
    }
    return nullptr;
}

}  // namespace StorageManagment
