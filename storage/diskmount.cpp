// storage/diskmount.cpp
#include "storage/diskmount.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/hashmap.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"

namespace diskmount {

namespace {

constexpr char SEPARATOR = '/';

struct TAttachment {
    PStorage_Volume volume;
    PHashMap listing;   // the last listing answered for this volume, freed by the next one
};
struct State {
    TAttachment attachments[MAX_VOLUMES];
    u32 attached;
    StorageError lastListingError;   // of the last listing on a volume
    u32 lastListingErrorSector;
};
State state;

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

PLinkedListBase listDirectory(PStorage_Volume volume, const char* path, StorageError* error) {
    *error = StorageError::None;
    return volume->filesystem->readDirHook(volume, path, error);
}

PHashMap getDirectories(u32 handle, const char* path) {
    TracerScope trace("diskmount.getDirectories");
    if (handle >= state.attached) return nullptr;
    TAttachment& a = state.attachments[handle];
    StorageError error = StorageError::None;
    PLinkedListBase entries = listDirectory(a.volume, path, &error);
    state.lastListingError = error;
    state.lastListingErrorSector = a.volume->device != nullptr ? a.volume->device->ioErrorSector : 0;
    PHashMap listing = nullptr;
    if (error == StorageError::None) {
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
    freeDirectoryListing(entries);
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
    if (handle >= state.attached) return vfs::pvInvalid;
    PStorage_Volume volume = state.attachments[handle].volume;
    StorageError error = StorageError::None;
    freeDirectoryListing(listDirectory(volume, path, &error));
    if (error == StorageError::None) return vfs::pvDirectory;
    char* directory = nullptr;
    char* name = nullptr;
    splitLast(path, &directory, &name);
    vfs::TIsPathValid answer = vfs::pvInvalid;
    PLinkedListBase entries = listDirectory(volume, directory, &error);
    if (error == StorageError::None && name[0] != 0) {
        for (PLinkedList n = entries->head; n != nullptr; n = n->next) {
            const TDirectory_Entry* entry = static_cast<const TDirectory_Entry*>(n->data);
            if (entry->entryType == fileEntry && stringEquals(entry->fileName, name)) answer = vfs::pvFile;
        }
    }
    freeDirectoryListing(entries);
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
    if (drive->getDirectories != getDirectories || drive->handle >= state.attached) return nullptr;
    return &state.attachments[drive->handle];
}

}  // namespace

void reset() { state = {}; }

void init() {
    TracerScope trace("diskmount.init");
    reset();
    StorageManagment::set_volume_listener(volumeRegistered);
}

bool attach(PStorage_Volume volume) {
    TracerScope trace("diskmount.attach");
    if (volume == nullptr || volume->filesystem == nullptr || volume->filesystem->readDirHook == nullptr)
        return false;
    if (state.attached >= MAX_VOLUMES) return false;
    for (u32 i = 0; i < state.attached; i++)
        if (state.attachments[i].volume == volume) return false;
    vfs::PVFSObject parent = mountDirectory();
    if (parent == nullptr) return false;

    char digits[12];
    const char* name = diskbytes::decimal(state.attached, digits);

    vfs::PVFSDrive drive = static_cast<vfs::PVFSDrive>(kalloc(sizeof(vfs::TVFSDrive)));
    fill_bytes(drive, 0, sizeof(vfs::TVFSDrive));
    drive->handle = state.attached;
    drive->getDirectories = getDirectories;
    drive->pathValid = pathValid;
    vfs::PVFSObject node = vfs::createDummyObject(vfs::otDRIVE);
    node->name = stringCopy(name);
    node->parent = parent;
    node->data = drive;
    hashMapPut(childrenOf(parent), name, node);
    state.attachments[state.attached++] = {volume, nullptr};
    return true;
}

u32 attachedCount() { return state.attached; }

PStorage_Volume attachedVolume(u32 index) {
    return index < state.attached ? state.attachments[index].volume : nullptr;
}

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

TDiskResult readFile(const TFileLocation& location, u8** data, u32* size, StorageError* error) {
    TracerScope trace("diskmount.readFile");
    *error = StorageError::None;
    PFilesystem filesystem = location.volume->filesystem;
    // Look at the entry first: its recorded size tells whether the heap can hold the file at all.
    TDirectory_Entry entry;
    const StorageError looked = filesystem->lookupHook(location.volume, location.directory, location.name, &entry);
    if (looked == StorageError::NotFound) return drNotFound;
    if (looked != StorageError::None) {
        *error = looked;
        return drFailed;
    }
    TDiskResult result = drOK;
    if (entry.entryType == directoryEntry) result = drIsDirectory;
    else if (entry.size > HEAP_MAX_REQUEST) {
        *size = entry.size;
        result = drTooLarge;
    }
    freeDirectoryEntry(&entry);
    if (result != drOK) return result;

    void* buffer = nullptr;
    u32 bytes = 0;
    if (filesystem->readHook(location.volume, location.directory, location.name, error, &buffer, &bytes) != 0)
        return *error == StorageError::None || *error == StorageError::NotFound ? drNotFound : drFailed;
    *data = static_cast<u8*>(buffer);
    *size = bytes;
    return drOK;
}

TDiskResult writeFile(const TFileLocation& location, const void* data, u32 size, StorageError* error) {
    TracerScope trace("diskmount.writeFile");
    *error = StorageError::None;
    location.volume->filesystem->writeHook(location.volume, location.directory, location.name, size, data, error);
    return *error == StorageError::None ? drOK : drFailed;
}

StorageError lastListingError(u32* sector) {
    if (sector != nullptr) *sector = state.lastListingErrorSector;
    return state.lastListingError;
}

}  // namespace diskmount
