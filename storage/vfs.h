// storage/vfs.h
// The virtual file system: a tree of named objects rooted at "/", a working directory and the path operations;
// the LS and CD commands are in vfs_commands.cpp. Inner nodes are virtual directories held in memory, their
// children in a hash map keyed by name; leaves are virtual files, or drive, device and mount objects that take
// the rest of a path to hooks of their own. The tree holds virtual directories, one virtual file, and the
// storage volumes that storage/diskmount attaches under /disk as drive objects. Strings answered here are new
// heap strings the caller frees, except the working directory. The terminal's command prompt shows
// getWorkingDirectory().
#pragma once
#include "lib/hashmap.h"
#include "lib/lists.h"
#include "lib/types.h"

namespace vfs {

enum TObjectType : u32 {
    otVDIRECTORY = 0,
    otDRIVE = 1,
    otDEVICE = 2,
    otVFILE = 3,
    otMOUNT = 4,
    otDIRECTORY = 5,
    otFILE = 6,
};

enum TIsPathValid : u32 {
    pvInvalid = 0,
    pvFile = 1,
    pvDirectory = 2,
};

enum TError : u32 {
    eNone = 0,
    eUnknown = 1,
    eFileInUse = 2,
    eWriteOnly = 3,
    eReadOnly = 4,
    eFileDoesNotExist = 5,
    eDirectoryDoesNotExist = 6,
    eDirectoryAlreadyExists = 7,
    eNotADirectory = 8,
    eDiskFull = 9,
    eFilenameTooLong = 10,
    eDirectoryFull = 11,
};

struct TVFSObject {
    TVFSObject* parent;      // null for the root
    char* name;              // heap copy; "/" for the root
    TObjectType objectType;
    void* data;              // otVDIRECTORY: PHashMap of children; otDRIVE/otDEVICE/otMOUNT: their record
};
using PVFSObject = TVFSObject*;

// Hooks of drive and device objects; the handle comes first. The tree lists a drive's directories and asks
// whether a path inside it is valid; files on a drive are read and written whole through storage/diskmount
// (locate, readFile, writeFile), so a drive carries no file hooks.
using TGetDirectories = PHashMap (*)(u32 handle, const char* path);   // values: PVFSObject
using TPathValid = TIsPathValid (*)(u32 handle, const char* path);

struct TVFSDrive {
    u32 handle;
    TGetDirectories getDirectories;
    TPathValid pathValid;
};
using TVFSDevice = TVFSDrive;
using PVFSDrive = TVFSDrive*;

struct TVFSMount {
    char* path;              // the path the mount stands for
    TObjectType objectType;
    void* data;
};
using PVFSMount = TVFSMount*;

// Builds the tree (/dev, /home, /disk, /disk/test, /disk/test/myfolder, /disk/test/mytest, and the virtual
// file /virtualFile), sets the working directory to "/".
void init();

PVFSObject createVirtualDirectory();            // empty child map; parent and name left to the caller
PVFSObject createDummyObject(TObjectType type);
TError newVirtualDirectory(const char* path);
char* MakeAbsolutePath(const char* path);       // relative paths are taken from the working directory
char* evaluatePath(const char* path);           // ".." removes a component, empty components vanish
char* CombineToAbsolutePath(PLinkedListBase list, u32 count);   // null when count exceeds the list
char* getAbsolutePath(PVFSObject node);
// The rest of path after base, at a component boundary; "/" for equal paths; null when path is not under base.
char* makeRelative(const char* path, const char* base);
PVFSObject GetObjectFromPath(const char* path);
PHashMap GetDirectoryListing(const char* path);
TIsPathValid PathValid(const char* path);
TIsPathValid changeDirectory(const char* path);
void ChangeCurrentDirectoryValue(const char* path);
const char* getWorkingDirectory();

// ---- For the host tests and fuzz targets ----
// Forgets the tree and the working directory without freeing them, for a heap that has just been laid afresh
// (the host tests do that between tests); the working directory reads "/" again. The tree's root, to free
// it, is GetObjectFromPath("/").
void reset();

}  // namespace vfs
