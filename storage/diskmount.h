// storage/diskmount.h
// Storage volumes in the virtual file system. Every volume a filesystem driver registers is attached as a
// drive object under "/disk", named by the order it came in ("/disk/0", "/disk/1", ...), beside the virtual
// entries already there. LS and CD work inside a volume through the filesystem's hooks; files are read and
// written by path. Volumes are attached for the life of the system, like every registration.
#pragma once
#include "lib/types.h"
#include "storage/storagemanagement.h"
#include "storage/vfs.h"

namespace diskmount {

constexpr const char* MOUNT_DIRECTORY = "/disk";
constexpr u32 MAX_VOLUMES = 16;

// Forgets every attachment and asks the storage manager to report each volume registered from now on. Runs
// after the VFS and the storage manager, before the first drive registers.
void init();
// Adds the volume as /disk/<n>. False when it is attached already, the table is full, or it has no
// filesystem to list it with.
bool attach(PStorage_Volume volume);
u32 attachedCount();
PStorage_Volume attachedVolume(u32 index);   // null beyond the attached ones
// The error of the last directory listing on a volume (None when it succeeded); for a disk read or write
// error, `sector` gets the sector the device could not transfer.
StorageError lastListingError(u32* sector);

// A file named by a path on an attached volume: the volume, the directory inside it ("/" for its root,
// "/docs" ...) and the file's name.
struct TFileLocation {
    PStorage_Volume volume;
    char* directory;   // heap strings owned by the location; freeLocation gives them back
    char* name;
};

// Resolves the path (relative paths from the working directory, ".." followed) to a file location. False
// when the path lies on no attached volume or names a volume's root; the location is then untouched.
bool locate(const char* path, TFileLocation* location);
void freeLocation(TFileLocation* location);

enum TDiskResult : u32 {
    drOK = 0,
    drNotFound = 1,      // no such file (the directory may exist)
    drIsDirectory = 2,   // the name is a directory's
    drTooLarge = 3,      // larger than one heap allocation can hold; *size tells how large
    drFailed = 4,        // the filesystem refused; *error says why
};

// Reads the whole file into a new heap buffer of *size bytes (the caller frees it; at least one byte is
// allocated, so an empty file has a buffer too).
TDiskResult readFile(const TFileLocation& location, u8** data, u32* size, StorageError* error);
// Creates or replaces the file with size bytes of data. drOK only when the filesystem reported no error;
// storageErrorText gives the sentence for any other.
TDiskResult writeFile(const TFileLocation& location, const void* data, u32 size, StorageError* error);

// ---- For the host tests ----
// Forgets every attachment without freeing anything, for a heap that has just been laid afresh; the
// listener stays registered with the storage manager.
void reset();

}  // namespace diskmount
