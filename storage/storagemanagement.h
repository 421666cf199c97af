// storage/storagemanagement.h
// The storage manager: the kernel's list of block storage devices and of filesystem drivers. A controller
// driver registers each drive as a TStorage_Device with its sector hooks; a filesystem registers a
// TFilesystem hook table. Every new device is offered to the detect hook of every filesystem registered
// before it, and a filesystem that recognises a volume adds a TStorage_Volume to the device's volume list.
// The file contract that the filesystems' users speak (StorageError, TDirectory_Entry and the hooks of
// TFilesystem) is declared here too; only the filesystem drivers know their own codes and records.
// Registries copy the caller's record and keep their copies for the life of the system. The DISK command
// (list drives, format a drive) lives in storagemanagement_commands.cpp.
#pragma once
#include "platform/rtc.h"
#include "lib/lists.h"
#include "lib/types.h"

enum TControllerType : u32 {
    ControllerIDE = 0,
    ControllerUSB = 1,
    ControllerAHCI = 2,
    ControllerNET = 3,
    ControllerRAM = 4,
    rsvctr1 = 5,
    rsvctr2 = 6,
    rsvctr3 = 7,
};

struct TStorage_Device;
using PStorage_Device = TStorage_Device*;

// Moves `count` sectors, in order, into (or out of) consecutive sectorSize slices of the buffer. A hook that
// cannot move a sector records that in the device's ioError and ioErrorSector and moves nothing after it; it
// leaves ioError alone when every sector moved, so the caller clears it before the call.
// Sectors a write hook has taken may still wait in the drive's cache, where a power cut loses them, and in any
// order. A write hook called with a count of 0 (flushWrites) moves nothing: it returns once every sector
// written before it is on the medium, and when the drive cannot say so it records ioWriteFailed with
// firstSector (the caller's last written sector) as the sector that failed. Whoever needs one write to land
// before another flushes between them.
using PPHIOHook = void (*)(PStorage_Device device, u32 firstSector, u32 count, void* buffer);
constexpr u32 FLUSH_COUNT = 0;

enum TIOError : u32 {
    ioNone = 0,
    ioReadFailed = 1,    // the drive reported an error, or never answered
    ioWriteFailed = 2,
};

// How a drive's sectors move, as its controller driver says (DISK ls shows it); tmUnknown shows nothing.
enum TTransferMode : u32 {
    tmUnknown = 0,
    tmPIO = 1,   // programmed I/O: the processor moves every word
    tmDMA = 2,   // the controller moves the sectors itself (bus-master DMA)
};

// Element of the manager's device list (40 bytes).
struct TStorage_Device {
    TControllerType controller;
    u32 controllerId;          // the controller driver's own number for the drive
    u32 maxSectorCount;        // addressable sectors
    u32 sectorSize;            // bytes per sector
    PLinkedListBase volumes;   // TStorage_Volume elements, created by register_device
    PPHIOHook writeHook;
    PPHIOHook readHook;
    TIOError ioError;          // set by a hook whose transfer failed
    u32 ioErrorSector;         // the sector that failed
    TTransferMode transferMode;
};
static_assert(sizeof(TStorage_Device) == 40);
static_assert(__builtin_offsetof(TStorage_Device, controllerId) == 4);
static_assert(__builtin_offsetof(TStorage_Device, maxSectorCount) == 8);
static_assert(__builtin_offsetof(TStorage_Device, sectorSize) == 12);
static_assert(__builtin_offsetof(TStorage_Device, volumes) == 16);
static_assert(__builtin_offsetof(TStorage_Device, writeHook) == 20);
static_assert(__builtin_offsetof(TStorage_Device, readHook) == 24);
static_assert(__builtin_offsetof(TStorage_Device, ioError) == 28);
static_assert(__builtin_offsetof(TStorage_Device, ioErrorSector) == 32);
static_assert(__builtin_offsetof(TStorage_Device, transferMode) == 36);

// Every sector written to the device before this call on the medium (the write hook with a count of 0).
inline void flushWrites(PStorage_Device device, u32 lastSector) {
    device->writeHook(device, lastSector, FLUSH_COUNT, nullptr);
}

struct TFilesystem;
using PFilesystem = TFilesystem*;

// Element of a device's volume list (24 bytes).
struct TStorage_Volume {
    PStorage_Device device;    // the manager's copy of the device
    u32 sectorStart;           // base sector; the boot record is in the sector after it
    u32 sectorSize;            // from the boot record
    u32 sectorCount;
    PFilesystem filesystem;
    // Null while the volume may be written. A filesystem that finds the volume damaged when it mounts it sets
    // a line saying why ("chains cross at cluster 12"); its write hooks then refuse, writing nothing.
    const char* readOnly;
};
using PStorage_Volume = TStorage_Volume*;
static_assert(sizeof(TStorage_Volume) == 24);
static_assert(__builtin_offsetof(TStorage_Volume, sectorStart) == 4);
static_assert(__builtin_offsetof(TStorage_Volume, filesystem) == 16);
static_assert(__builtin_offsetof(TStorage_Volume, readOnly) == 20);

enum TDirectory_Entry_Type : u32 {
    directoryEntry = 0,
    fileEntry = 1,
    mountEntry = 2,
};

// The file contract: what a filesystem driver answers its users (the mounts, the programs, the commands) in
// words of no filesystem in particular. A driver maps its own codes to these at its boundary.
//
// Why a filesystem could not do what it was asked. The numbers are the ones the messages show ("error 5"),
// kept as they have always read.
enum class StorageError : u32 {
    None = 0,
    NotFound = 1,        // a directory of the path, or the file, is not there
    BadName = 2,         // empty, or holds "/": no path could name it
    BadVolume = 3,       // the volume's own record does not fit the device
    Exists = 4,          // the name is taken (for a file: by a directory)
    ReadError = 5,       // the device could not read a sector; nothing was written after it
    WriteError = 6,      // the device could not write a sector; nothing was written after it
    VolumeFull = 9,      // not enough free room; nothing was written
    DirectoryFull = 11,  // no free slot in the directory; nothing was written
    TooLarge = 12,       // more data than one heap block holds: nothing was read or written
    ReadOnly = 13,       // the volume was found damaged when it was mounted (volume->readOnly says why)
    Unknown = 0xFF,      // a code the filesystem has no storage word for
};
// The sentence a person reads for the error ("the disk is full."); null for None and Unknown, which the
// caller shows as a number.
const char* storageErrorText(StorageError error);

// The longest file name that every filesystem of the system keeps whole: FAT32 keeps eight characters and
// drops the rest, so a longer name would read back as another.
constexpr u32 MAX_FILE_NAME_LENGTH = 8;

// The filesystem-independent directory entry a readDirHook and a lookupHook answer with.
struct TDirectory_Entry {
    char* fileName;        // a new terminated heap string ("docs", "notes.txt"), owned by the entry
    TDirectory_Entry_Type entryType;
    TDateTime creationT;   // not filled by FAT32
    TDateTime modifiedT;
    u32 size;              // bytes a file holds, as the filesystem records it; 0 for a directory
};
using PDirectory_Entry = TDirectory_Entry*;
// Give back what a lookupHook filled in (its name), and a readDirHook's listing with every name in it.
void freeDirectoryEntry(PDirectory_Entry entry);
void freeDirectoryListing(PLinkedListBase entries);

// Filesystem hooks. Paths are relative to the volume's root, components separated by "/". Every hook
// stores StorageError::None in *error when it succeeds.
using PPWriteHook = void (*)(PStorage_Volume volume, const char* path, const char* name, u32 size,
                             const void* data, StorageError* error);
// 0 when read (*data a new heap buffer of *size bytes, the caller's), else 1 with *error saying why.
using PPReadHook = u32 (*)(PStorage_Volume volume, const char* path, const char* name, StorageError* error,
                           void** data, u32* size);
// Formats sectors first..first+count of the device; answers false, with nothing written, when it refuses.
using PPCreateHook = bool (*)(PStorage_Device device, u32 count, u32 first, u32* sectorsPerCluster);
using PPDetectHook = void (*)(PStorage_Device device);
using PPCreateDirHook = u32 (*)(PStorage_Volume volume, const char* path, const char* name, u32 attributes,
                                StorageError* error);
// A list of TDirectory_Entry records (freeDirectoryListing gives it back, also after an error).
using PPReadDirHook = PLinkedListBase (*)(PStorage_Volume volume, const char* path, StorageError* error);
// The entry that the name stands for in the directory at path, matched the way the read and write hooks match
// names. None fills *entry (its name is the caller's, freeDirectoryEntry); anything else leaves it untouched:
// NotFound when the directory or the name is not there.
using PPLookupHook = StorageError (*)(PStorage_Volume volume, const char* path, const char* name,
                                      PDirectory_Entry entry);

// Element of the manager's filesystem list (32 bytes).
struct TFilesystem {
    const char* name;
    PPWriteHook writeHook;
    PPReadHook readHook;
    PPCreateHook createHook;
    PPDetectHook detectHook;
    PPCreateDirHook createDirHook;
    PPReadDirHook readDirHook;
    PPLookupHook lookupHook;
};
static_assert(sizeof(TFilesystem) == 32);
static_assert(__builtin_offsetof(TFilesystem, readDirHook) == 24);
static_assert(__builtin_offsetof(TFilesystem, lookupHook) == 28);

namespace StorageManagment {

constexpr u32 DEVICE_ELEMENT_SIZE = 40;
constexpr u32 VOLUME_ELEMENT_SIZE = 24;
constexpr u32 FILESYSTEM_ELEMENT_SIZE = 32;
constexpr u32 FORMAT_SECTORS_PER_CLUSTER = 4;   // what DISK format asks for
constexpr u32 FORMAT_FIRST_SECTOR = 1;          // DISK format's base sector

// Creates both lists.
void init();
// Copies the record, gives the copy an empty volume list and offers it to every registered filesystem.
void register_device(const TStorage_Device* device);
void register_volume(PStorage_Device device, const TStorage_Volume* volume);
PFilesystem register_filesystem(const TFilesystem* filesystem);
// Told about each volume register_volume adds from now on, with the manager's copy (one listener).
using TVolumeListener = void (*)(PStorage_Volume volume);
void set_volume_listener(TVolumeListener listener);
PLinkedListBase get_device_list();   // TStorage_Device elements, registration order

// maxSectorCount * sectorSize / 1 MiB, truncated, computed in 64 bits.
u32 capacityMB(const TStorage_Device* device);
// "IDE", "USB", "ACHI (SATA)", "Net"; kinds without a name of their own show as "Other".
const char* controllerName(TControllerType controller);
// "PIO", "DMA"; null for tmUnknown.
const char* transferModeName(TTransferMode mode);

// The window the DISK command and the format write to: the terminal's, set by the command before it runs
// (the manager itself knows no terminal); 0, the root console, until then.
void setCommandWindow(u32 window);
u32 commandWindow();

// DISK format n: formats device `number` with the first registered filesystem, the way the command does.
// False, with nothing written, when there is no such device or no filesystem, or the filesystem refuses;
// false too when a write failed, with the device's ioError and ioErrorSector saying which. A device that had
// no volume before is offered to the filesystems again, so the new volume registers.
// A device one of whose volumes was mounted read-only (found damaged) is not formatted either: the damage may
// still be mended with every readable file kept.
bool formatDevice(u32 number);
// The first volume of the device that is mounted read-only, or null.
PStorage_Volume readOnlyVolume(const TStorage_Device* device);

// ---- For the host tests ----
// Forgets both lists, the listener and the command window without freeing them, for a heap that has just
// been laid afresh; init creates the lists again.
void reset();

}  // namespace StorageManagment
