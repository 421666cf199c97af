// storage/diskmount.cpp
#include "storage/diskmount.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/hashmap.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32.h"

namespace diskmount {

namespace {

constexpr char SEPARATOR = '/';

struct TAttachment {
    PStorage_Volume volume;
    PHashMap listing;   // the last listing answered for this volume, freed by the next one
};
TAttachment attachments[MAX_VOLUMES];
u32 attached = 0;

PHashMap childrenOf(vfs::PVFSObject node) { return static_cast<PHashMap>(node->data); }

// A listing's children are nodes of their own; the map, its items and keys, and the nodes all go back to the
// heap. One walk over the buckets and their chains: a listing may hold a hundred thousand names.
void freeListing(PHashMap listing) {
    if (listing == nullptr) return;
    for (u32 b = 0; b < listing->bucketCount; b++) {
        PHashItem item = listing->buckets[b];
        while (item != nullptr) {
            PHashItem next = item->next;
            vfs::PVFSObject node = static_cast<vfs::PVFSObject>(item->value);
            kfree(node->name);
            kfree(node);
            kfree(item->key);
            kfree(item);
            item = next;
        }
    }
    kfree(listing->buckets);
    kfree(listing);
}

PLinkedListBase listDirectory(PStorage_Volume volume, const char* path, u32* error) {
    *error = 0;
    return volume->filesystem->readDirHook(volume, path, error);
}

u32 last_listing_error = 0;
u32 last_listing_error_sector = 0;

PHashMap getDirectories(u32 handle, const char* path) {
    TracerScope trace("diskmount.getDirectories");
    if (handle >= attached) return nullptr;
    TAttachment& a = attachments[handle];
    u32 error = 0;
    PLinkedListBase entries = listDirectory(a.volume, path, &error);
    last_listing_error = error;
    last_listing_error_sector = a.volume->device != nullptr ? a.volume->device->ioErrorSector : 0;
    PHashMap listing = nullptr;
    if (error == 0) {
        listing = newDefaultHashMap();
        // Node by node: indexing a list walks it from its head each time.
        for (PLinkedList n = entries->head; n != nullptr; n = n->next) {
            const TDirectory_Entry* entry = static_cast<const TDirectory_Entry*>(n->data);
            vfs::PVFSObject node = vfs::createDummyObject(entry->entryType == directoryEntry ? vfs::otDIRECTORY
                                                                                            : vfs::otFILE);
            node->name = stringCopy(entry->fileName);
            // A name listed twice keeps the last entry, as the filesystem's own lookups do.
            vfs::PVFSObject replaced = static_cast<vfs::PVFSObject>(hashMapGet(listing, node->name));
            if (replaced != nullptr) {
                kfree(replaced->name);
                kfree(replaced);
            }
            hashMapPut(listing, node->name, node);
        }
    }
    fat32::freeGenericEntries(entries);
    freeListing(a.listing);
    a.listing = listing;
    return listing;
}

// "/docs/notes" splits into "/docs" and "notes"; "/notes" into "/" and "notes".
void splitLast(const char* path, char** directory, char** name) {
    const u32 length = stringSize(path);
    u32 end = length;
    while (end > 0 && path[end - 1] == SEPARATOR) end--;
    u32 start = end;
    while (start > 0 && path[start - 1] != SEPARATOR) start--;
    *name = stringNew(end - start);
    copy_bytes(path + start, *name, end - start);
    u32 directoryLength = start;
    while (directoryLength > 1 && path[directoryLength - 1] == SEPARATOR) directoryLength--;
    if (directoryLength == 0) {
        *directory = stringCopy("/");
    } else {
        *directory = stringNew(directoryLength);
        copy_bytes(path, *directory, directoryLength);
    }
}

vfs::TIsPathValid pathValid(u32 handle, const char* path) {
    TracerScope trace("diskmount.pathValid");
    if (handle >= attached) return vfs::pvInvalid;
    PStorage_Volume volume = attachments[handle].volume;
    u32 error = 0;
    fat32::freeGenericEntries(listDirectory(volume, path, &error));
    if (error == 0) return vfs::pvDirectory;
    char* directory = nullptr;
    char* name = nullptr;
    splitLast(path, &directory, &name);
    vfs::TIsPathValid answer = vfs::pvInvalid;
    PLinkedListBase entries = listDirectory(volume, directory, &error);
    if (error == 0 && name[0] != 0) {
        for (PLinkedList n = entries->head; n != nullptr; n = n->next) {
            const TDirectory_Entry* entry = static_cast<const TDirectory_Entry*>(n->data);
            if (entry->entryType == fileEntry && stringEquals(entry->fileName, name)) answer = vfs::pvFile;
        }
    }
    fat32::freeGenericEntries(entries);
    kfree(directory);
    kfree(name);
    return answer;
}

void volumeRegistered(PStorage_Volume volume) { attach(volume); }

vfs::PVFSObject mountDirectory() {
    vfs::PVFSObject node = vfs::GetObjectFromPath(MOUNT_DIRECTORY);
    if (node == nullptr) {
        vfs::newVirtualDirectory(MOUNT_DIRECTORY);
        node = vfs::GetObjectFromPath(MOUNT_DIRECTORY);
    }
    return node != nullptr && node->objectType == vfs::otVDIRECTORY ? node : nullptr;
}

// The attachment a drive node stands for, or null for any other node.
TAttachment* attachmentOf(vfs::PVFSObject node) {
    if (node == nullptr || node->objectType != vfs::otDRIVE || node->data == nullptr) return nullptr;
    const vfs::PVFSDrive drive = static_cast<vfs::PVFSDrive>(node->data);
    if (drive->getDirectories != getDirectories || drive->handle >= attached) return nullptr;
    return &attachments[drive->handle];
}

}  // namespace

void init() {
    TracerScope trace("diskmount.init");
    for (TAttachment& a : attachments) a = {nullptr, nullptr};
    attached = 0;
    StorageManagment::set_volume_listener(volumeRegistered);
}

bool attach(PStorage_Volume volume) {
    TracerScope trace("diskmount.attach");
    if (volume == nullptr || volume->filesystem == nullptr || volume->filesystem->readDirHook == nullptr)
        return false;
    if (attached >= MAX_VOLUMES) return false;
    for (u32 i = 0; i < attached; i++)
        if (attachments[i].volume == volume) return false;
    vfs::PVFSObject parent = mountDirectory();
    if (parent == nullptr) return false;

    char digits[12];
    const char* name = diskbytes::decimal(attached, digits);

    vfs::PVFSDrive drive = static_cast<vfs::PVFSDrive>(kalloc(sizeof(vfs::TVFSDrive)));
    fill_bytes(drive, 0, sizeof(vfs::TVFSDrive));
    drive->handle = attached;
    drive->getDirectories = getDirectories;
    drive->pathValid = pathValid;
    vfs::PVFSObject node = vfs::createDummyObject(vfs::otDRIVE);
    node->name = stringCopy(name);
    node->parent = parent;
    node->data = drive;
    hashMapPut(childrenOf(parent), name, node);
    attachments[attached++] = {volume, nullptr};
    return true;
}

u32 attachedCount() { return attached; }

PStorage_Volume attachedVolume(u32 index) { return index < attached ? attachments[index].volume : nullptr; }

bool locate(const char* path, TFileLocation* location) {
    TracerScope trace("diskmount.locate");
    char* absolute = vfs::MakeAbsolutePath(path);
    char* normalised = vfs::evaluatePath(absolute);
    kfree(absolute);
    vfs::PVFSObject node = vfs::GetObjectFromPath(normalised);
    TAttachment* a = attachmentOf(node);
    bool found = false;
    if (a != nullptr) {
        char* base = vfs::getAbsolutePath(node);
        char* relative = vfs::makeRelative(normalised, base);
        kfree(base);
        if (relative != nullptr) {
            char* directory = nullptr;
            char* name = nullptr;
            splitLast(relative, &directory, &name);
            if (name[0] != 0) {
                *location = {a->volume, directory, name};
                found = true;
            } else {
                kfree(directory);
                kfree(name);
            }
            kfree(relative);
        }
    }
    kfree(normalised);
    return found;
}

void freeLocation(TFileLocation* location) {
    if (location->directory != nullptr) kfree(location->directory);
    if (location->name != nullptr) kfree(location->name);
    *location = {nullptr, nullptr, nullptr};
}

TDiskResult readFile(const TFileLocation& location, u8** data, u32* size, u32* error) {
    TracerScope trace("diskmount.readFile");
    *error = 0;
    // Look at the entry first: its recorded size tells whether the heap can hold the file at all.
    PLinkedListBase raw = fat32::readDirectory(location.volume, location.directory, error);
    if (*error != 0) {
        LL_Free(raw);
        return *error == fat32::fatNotFound ? drNotFound : drFailed;
    }
    char shortName[fat32::SHORT_NAME_LENGTH];
    fat32::cleanstring(location.name, shortName);
    const fat32::TDirectory* entry = nullptr;
    for (PLinkedList n = raw->head; n != nullptr; n = n->next) {
        const fat32::TDirectory* e = static_cast<const fat32::TDirectory*>(n->data);
        if (fat32::compareArray(e->name, shortName)) entry = e;
    }
    TDiskResult result = drOK;
    if (entry == nullptr) result = drNotFound;
    else if (entry->attributes == fat32::ATTR_DIRECTORY) result = drIsDirectory;
    else if (fat32::entrySize(entry) > HEAP_MAX_REQUEST) {
        *size = fat32::entrySize(entry);
        result = drTooLarge;
    }
    LL_Free(raw);
    if (result != drOK) return result;

    void* buffer = nullptr;
    u32 bytes = 0;
    if (location.volume->filesystem->readHook(location.volume, location.directory, location.name, error, &buffer,
                                              &bytes) != 0)
        return *error == 0 || *error == fat32::fatNotFound ? drNotFound : drFailed;
    *data = static_cast<u8*>(buffer);
    *size = bytes;
    return drOK;
}

TDiskResult writeFile(const TFileLocation& location, const void* data, u32 size, u32* error) {
    TracerScope trace("diskmount.writeFile");
    *error = 0;
    location.volume->filesystem->writeHook(location.volume, location.directory, location.name, size, data, error);
    return *error == 0 ? drOK : drFailed;
}

const char* describeError(u32 error) {
    switch (error) {
    case fat32::fatNotFound: return "the directory does not exist.";
    case fat32::fatBadName: return "that is not a valid file name.";
    case fat32::fatBadVolume: return "the volume cannot be read.";
    case fat32::fatExists: return "a directory has that name.";
    case fat32::fatVolumeFull: return "the disk is full.";
    case fat32::fatDirectoryFull: return "the directory is full.";
    case fat32::fatReadError: return "Disk read error; nothing was written.";
    case fat32::fatWriteError: return "Disk write error.";
    case fat32::fatTooLarge: return "the file is larger than memory holds in one piece.";
    case fat32::fatReadOnly: return "the volume is read-only, found damaged at start:";
    default: return nullptr;
    }
}

bool isReadOnlyError(u32 error) { return error == fat32::fatReadOnly; }

u32 lastListingError(u32* sector) {
    if (sector != nullptr) *sector = last_listing_error_sector;
    return last_listing_error;
}

}  // namespace diskmount
