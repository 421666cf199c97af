// storage/fat32_directory.cpp
// Directories: listing a directory's chain, walking a path, short names, slots and new entries, the set of
// clusters that the entries hold, and the generic listing the storage manager's users read.
#include "storage/fat32.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32_internal.h"

using diskbytes::le16;
using diskbytes::le32;
using diskbytes::putLE16;
using diskbytes::putLE32;

namespace fat32 {
namespace internal {

namespace {

// False, adding nothing, once the listing would outgrow one heap block.
bool addEntry(TDirectoryView& view, const TDirectory& entry) {
    if (view.count == view.capacity) {
        const u32 most = kalloc_limit() / DIRECTORY_ENTRY_SIZE;
        if (view.capacity >= most) return false;
        const u32 capacity = view.capacity == 0 ? 64 : (view.capacity > most / 2 ? most : view.capacity * 2);
        TDirectory* entries = static_cast<TDirectory*>(kalloc(capacity * DIRECTORY_ENTRY_SIZE));
        if (view.entries != nullptr) {
            copy_bytes(view.entries, entries, view.count * DIRECTORY_ENTRY_SIZE);
            kfree(view.entries);
        }
        view.entries = entries;
        view.capacity = capacity;
    }
    view.entries[view.count++] = entry;
    return true;
}

// Where slot k of the directory lies: a sector inside one of the directory's own clusters, and the byte.
void slotPosition(const TGeometry& g, const TDirectoryView& view, u32 slot, u32* sector, u32* offset) {
    const u32 inCluster = (slot % g.entriesPerCluster) * DIRECTORY_ENTRY_SIZE;
    *sector = clusterSector(g, view.chain.items[slot / g.entriesPerCluster]) + inCluster / g.bytesPerSector;
    *offset = inCluster % g.bytesPerSector;
}

// The sector that holds slot k, as the disk has it: from the view's last cluster read when it is that one
// (nothing has written the directory since it was listed), else read.
void slotSector(PStorage_Device device, const TGeometry& g, const TDirectoryView& view, u32 slot, u32 sector,
                u8* buffer) {
    if (view.lastRead != nullptr && slot / g.entriesPerCluster == view.lastReadIndex) {
        const u32 inCluster = (slot % g.entriesPerCluster) * DIRECTORY_ENTRY_SIZE;
        copy_bytes(view.lastRead + inCluster / g.bytesPerSector * g.bytesPerSector, buffer, g.bytesPerSector);
    } else {
        readSector(device, sector, buffer);
    }
}

bool isDotEntry(const TDirectory& entry) {
    return compareArray(entry.name, DOT_NAME) || compareArray(entry.name, DOTDOT_NAME);
}

}  // namespace

void freeView(TDirectoryView& view) {
    freeClusters(view.chain);
    if (view.entries != nullptr) kfree(view.entries);
    if (view.lastRead != nullptr) kfree(view.lastRead);
    view.entries = nullptr;
    view.lastRead = nullptr;
    view.count = 0;
}

// Appends a copy of every listed entry to the list (TDirectory elements) and frees the view.
void moveEntriesInto(PLinkedListBase list, TDirectoryView& view) {
    PLinkedList last = nullptr;   // the list is new and empty
    for (u32 i = 0; i < view.count; i++) copy_bytes(&view.entries[i], LL_Append(list, &last), DIRECTORY_ENTRY_SIZE);
    freeView(view);
}

// Reads the directory whose first cluster is given, one device call per cluster, and stops at the end mark.
TDirectoryView listDirectory(TFatCursor& cursor, u32 cluster) {
    const TGeometry& g = *cursor.geometry;
    TDirectoryView view = emptyView();
    view.cluster = cluster;
    view.chain = chainOf(cursor, cluster);
    const u32 clusterBytes = g.sectorsPerCluster * g.bytesPerSector;
    u8* buffer = static_cast<u8*>(kalloc(clusterBytes));
    bool ended = false;
    for (u32 i = 0; i < view.chain.count && !ended; i++) {
        fill_bytes(buffer, 0, clusterBytes);
        readSectors(cursor.volume->device, clusterSector(g, view.chain.items[i]), g.sectorsPerCluster, buffer);
        view.lastReadIndex = i;
        for (u32 e = 0; e < g.entriesPerCluster; e++) {
            const TDirectory* entry = reinterpret_cast<const TDirectory*>(buffer + e * DIRECTORY_ENTRY_SIZE);
            if (static_cast<u8>(entry->name[0]) == ENTRY_END) {
                ended = true;
                break;
            }
            if (!addEntry(view, *entry)) {
                view.truncated = ended = true;
                break;
            }
        }
    }
    if (view.chain.count != 0) view.lastRead = buffer;
    else kfree(buffer);
    return view;
}

// Walks the path from the root. Each component must name a directory of the directory reached so far. On a
// missing component `view` holds the listing reached so far and the answer is false.
bool walkPath(TFatCursor& cursor, const char* path, TDirectoryView* view) {
    *view = listDirectory(cursor, cursor.geometry->rootCluster);
    PLinkedListBase components = STRLL_FromString(path, '/');
    bool found = true;
    for (u32 i = 0; i < STRLL_Size(components) && found; i++) {
        char shortName[SHORT_NAME_LENGTH];
        cleanstring(STRLL_Get(components, i), shortName);
        found = false;
        for (u32 e = 0; e < view->count; e++) {
            const TDirectory& entry = view->entries[e];
            if (isDirectory(entry) && compareArray(entry.name, shortName)) {
                const u32 next = entryCluster(&entry);
                freeView(*view);
                *view = listDirectory(cursor, next);
                found = true;
                break;
            }
        }
    }
    STRLL_Free(components);
    return found;
}

bool validName(const char* name) {
    if (name == nullptr || name[0] == 0) return false;
    for (const char* p = name; *p != 0; p++)
        if (*p == '/') return false;
    return true;
}

// The first cluster and the size, the fields writefile changes in an existing entry.
void setEntryContent(TDirectory& entry, u32 cluster, u32 size) {
    putLE16(entry.clusterHigh, static_cast<u16>(cluster >> 16));
    putLE16(entry.clusterLow, static_cast<u16>(cluster));
    putLE32(entry.fileSize, size);
}

TDirectory makeEntry(const char* shortName, u8 attributes, u32 cluster, u32 size) {
    TDirectory entry;
    fill_bytes(&entry, 0, sizeof(entry));
    copy_bytes(shortName, entry.name, SHORT_NAME_LENGTH);
    entry.attributes = attributes;
    setEntryContent(entry, cluster, size);
    return entry;
}

// A listing cut short counts as full: a slot past its end may hold an entry nobody has seen.
u32 slotCapacity(const TGeometry& g, const TDirectoryView& view) {
    return view.truncated ? view.count : view.chain.count * g.entriesPerCluster;
}

// Writes the entry into slot k (k below the capacity) with one sector write, the last one. For a new last
// entry the slot after it, if the directory has one, is cleared so the listing still ends right behind the
// new entry; when that slot lies in another sector it is cleared first, while it is still past the end of the
// listing, so a cut between the two writes leaves the directory as it was.
void writeSlot(PStorage_Volume volume, const TGeometry& g, const TDirectoryView& view, u32 slot,
               const TDirectory& entry, bool clearNext) {
    KASSERT(slot < slotCapacity(g, view));   // a slot past the directory's clusters is another cluster's data
    u8* buffer = newSector(g.bytesPerSector);
    u32 sector, offset;
    slotPosition(g, view, slot, &sector, &offset);
    bool clearHere = false;
    u32 nextOffset = 0;
    if (clearNext && slot + 1 < slotCapacity(g, view)) {
        u32 nextSector;
        slotPosition(g, view, slot + 1, &nextSector, &nextOffset);
        clearHere = nextSector == sector;
        if (!clearHere) {
            slotSector(volume->device, g, view, slot + 1, nextSector, buffer);
            fill_bytes(buffer + nextOffset, 0, DIRECTORY_ENTRY_SIZE);
            writeSector(volume->device, nextSector, buffer);
        }
    }
    slotSector(volume->device, g, view, slot, sector, buffer);
    copy_bytes(&entry, buffer + offset, DIRECTORY_ENTRY_SIZE);
    if (clearHere) fill_bytes(buffer + nextOffset, 0, DIRECTORY_ENTRY_SIZE);
    writeSector(volume->device, sector, buffer);
    kfree(buffer);
}

// The first cluster of a new directory: "." (itself) and ".." (its parent), and the rest of the cluster zero.
void writeDirectoryCluster(PStorage_Device device, const TGeometry& g, u32 cluster, u32 parent) {
    u8* buffer = newSector(g.bytesPerSector);
    const TDirectory dot = makeEntry(DOT_NAME, ATTR_DIRECTORY, cluster, 0);
    const TDirectory dotdot = makeEntry(DOTDOT_NAME, ATTR_DIRECTORY, parent, 0);
    copy_bytes(&dot, buffer, DIRECTORY_ENTRY_SIZE);
    copy_bytes(&dotdot, buffer + DIRECTORY_ENTRY_SIZE, DIRECTORY_ENTRY_SIZE);
    writeSector(device, clusterSector(g, cluster), buffer);
    fill_bytes(buffer, 0, g.bytesPerSector);
    for (u32 i = 1; i < g.sectorsPerCluster; i++) writeSector(device, clusterSector(g, cluster) + i, buffer);
    kfree(buffer);
}

// The last entry whose short name matches, or -1.
i32 findLast(const TDirectoryView& view, const char* shortName) {
    i32 found = -1;
    for (u32 e = 0; e < view.count; e++)
        if (compareArray(view.entries[e].name, shortName)) found = static_cast<i32>(e);
    return found;
}

TOwned ownedClusters(TFatCursor& cursor, const TDirectoryView& known, i32 skipSlot) {
    const TGeometry& g = *cursor.geometry;
    TOwned owned = {newClusters(), true};
    TClusters pending = newClusters();   // directories still to list, in the order found
    TClusters visited = newClusters();   // sorted: every directory put on `pending`
    addCluster(pending, g.rootCluster);
    addCluster(visited, g.rootCluster);
    for (u32 next = 0; next < pending.count && owned.complete; next++) {
        const u32 directory = pending.items[next];
        TDirectoryView listed = emptyView();
        if (directory != known.cluster) listed = listDirectory(cursor, directory);
        const TDirectoryView& view = directory == known.cluster ? known : listed;
        for (u32 i = 0; i < view.chain.count && owned.complete; i++)
            owned.complete = addCluster(owned.clusters, view.chain.items[i]);
        for (u32 e = 0; e < view.count && owned.complete; e++) {
            const TDirectory& entry = view.entries[e];
            if (isDotEntry(entry) || (directory == known.cluster && static_cast<i32>(e) == skipSlot)) continue;
            const u32 first = entryCluster(&entry);
            if (!chainable(g, first)) continue;
            owned.complete = addCluster(owned.clusters, first);   // even when the FAT calls it free
            TClusters chain = chainOf(cursor, first);
            for (u32 i = 0; i < chain.count && owned.complete; i++)
                owned.complete = addCluster(owned.clusters, chain.items[i]);
            freeClusters(chain);
            if (isDirectory(entry) && !holds(visited, first) && owned.complete)
                owned.complete = addCluster(pending, first) && insertSorted(visited, first);
        }
        freeView(listed);
    }
    freeClusters(pending);
    freeClusters(visited);
    sortClusters(owned.clusters);
    return owned;
}

}  // namespace internal

using namespace internal;

namespace {

void appendText(char* destination, u32* length, const char* source, u32 count) {
    for (u32 i = 0; i < count && source[i] != 0; i++) destination[(*length)++] = source[i];
}

u32 trimmedLength(const char* text, u32 count) {
    u32 length = 0;
    while (length < count && text[length] != 0) length++;
    while (length > 0 && text[length - 1] == ' ') length--;
    return length;
}

// The storage manager's entry for a raw one: "docs", "notes.txt"; a file's recorded size.
TDirectory_Entry genericEntry(const TDirectory& raw) {
    TDirectory_Entry entry;
    fill_bytes(&entry, 0, sizeof(entry));
    char* name = stringNew(SHORT_NAME_LENGTH + 1 + EXTENSION_LENGTH);
    u32 length = 0;
    appendText(name, &length, raw.name, trimmedLength(raw.name, SHORT_NAME_LENGTH));
    const u32 extension = trimmedLength(raw.extension, EXTENSION_LENGTH);
    if (extension > 0) {
        name[length++] = '.';
        appendText(name, &length, raw.extension, extension);
    }
    entry.fileName = name;
    entry.entryType = isDirectory(raw) ? directoryEntry : fileEntry;
    entry.size = isDirectory(raw) ? 0 : entrySize(&raw);
    return entry;
}

}  // namespace

u32 entryCluster(const TDirectory* entry) {
    return (static_cast<u32>(le16(entry->clusterHigh)) << 16) | le16(entry->clusterLow);
}

u32 entrySize(const TDirectory* entry) { return le32(entry->fileSize); }

void cleanstring(const char* text, char* destination) {
    TracerScope trace("cleanstring()");
    u32 i = 0;
    for (; i < SHORT_NAME_LENGTH && text[i] != 0; i++) destination[i] = text[i];
    for (; i < SHORT_NAME_LENGTH; i++) destination[i] = ' ';
}

bool compareArray(const char* a, const char* b) {
    TracerScope trace("fat32.compareArray");
    for (u32 i = 0; i < SHORT_NAME_LENGTH; i++)
        if (a[i] != b[i]) return false;
    return true;
}

PLinkedListBase getDirEntries(PStorage_Volume volume, u32 firstCluster, const u8* bootRecord) {
    TracerScope trace("fat32.getDirEntries");
    PLinkedListBase list = LL_New(DIRECTORY_ENTRY_SIZE);
    TGeometry g;
    if (!readGeometry(volume, bootRecord, &g)) return list;
    beginOperation(volume->device);
    TFatCursor cursor = openCursor(volume, &g);
    TDirectoryView view = listDirectory(cursor, firstCluster);
    closeCursor(cursor);
    moveEntriesInto(list, view);
    return list;
}

PLinkedListBase readDirectory(PStorage_Volume volume, const char* path, u32* error) {
    TracerScope trace("fat32.readDirectory");
    PLinkedListBase list = LL_New(DIRECTORY_ENTRY_SIZE);
    *error = fatOK;
    TGeometry g;
    if (!openVolume(volume, &g)) {
        *error = volumeError(volume);
        return list;
    }
    TFatCursor cursor = openCursor(volume, &g);
    TDirectoryView view;
    if (!walkPath(cursor, path, &view)) *error = fatNotFound;
    closeCursor(cursor);
    ioResult(volume->device, error);
    if (*error == fatReadError) freeView(view);   // a listing read from zeros is no listing
    moveEntriesInto(list, view);
    return list;
}

PLinkedListBase fat2GenericEntries(PLinkedListBase rawListing) {
    TracerScope trace("fat32.fat2GenericEntries");
    PLinkedListBase entries = LL_New(sizeof(TDirectory_Entry));
    PLinkedList last = nullptr;
    // Node by node: a directory may hold a hundred thousand entries, and indexing walks from the head.
    for (PLinkedList node = rawListing->head; node != nullptr; node = node->next)
        *static_cast<PDirectory_Entry>(LL_Append(entries, &last)) =
            genericEntry(*static_cast<const TDirectory*>(node->data));
    LL_Free(rawListing);
    return entries;
}

u32 lookupEntry(PStorage_Volume volume, const char* path, const char* name, PDirectory_Entry entry) {
    TracerScope trace("fat32.lookupEntry");
    u32 error = fatOK;
    PLinkedListBase raw = readDirectory(volume, path, &error);
    const TDirectory* found = nullptr;
    if (error == fatOK) {
        char shortName[SHORT_NAME_LENGTH];
        cleanstring(name, shortName);
        for (PLinkedList n = raw->head; n != nullptr; n = n->next) {
            const TDirectory* e = static_cast<const TDirectory*>(n->data);
            if (compareArray(e->name, shortName)) found = e;   // the last one counts, as for readfile
        }
        if (found == nullptr) error = fatNotFound;
    }
    if (found != nullptr) *entry = genericEntry(*found);
    LL_Free(raw);
    return error;
}

PLinkedListBase readDirHook(PStorage_Volume volume, const char* path, u32* error) {
    *error = fatOK;
    return fat2GenericEntries(readDirectory(volume, path, error));
}

u32 writeDirectory(PStorage_Volume volume, const char* path, const char* name, u32 attributes, u32* error,
                   const char* extension) {
    TracerScope trace("fat32.writeDirectory");
    *error = fatOK;
    TGeometry g;
    if (!validName(name)) *error = fatBadName;
    else if (volume != nullptr && volume->readOnly != nullptr) *error = fatReadOnly;
    else if (!openVolume(volume, &g)) *error = volumeError(volume);
    if (*error != fatOK) return 0;

    TFatCursor cursor = openCursor(volume, &g);
    TDirectoryView view;
    char shortName[SHORT_NAME_LENGTH];
    cleanstring(name, shortName);
    u32 q = 0;
    if (!walkPath(cursor, path, &view)) *error = fatNotFound;
    ioResult(volume->device, error);
    if (*error != fatOK) {
        // the path is not there, or could not be read
    } else if (findLast(view, shortName) >= 0) {
        *error = fatExists;
    } else if (view.count >= slotCapacity(g, view)) {
        *error = fatDirectoryFull;
    } else {
        TOwned owned = ownedClusters(cursor, view, -1);   // never a cluster some entry holds
        TClusters available = freeClustersOf(cursor, 1, owned.clusters);
        if (available.count == 0) *error = fatVolumeFull;
        else q = available.items[0];
        freeClusters(available);
        freeClusters(owned.clusters);
        ioResult(volume->device, error);   // a FAT sector that could not be read shows only zeros
    }
    if (*error == fatOK) {
        if (attributes == ATTR_DIRECTORY) writeDirectoryCluster(volume->device, g, q, view.cluster);
        cursorWrite(cursor, q, FAT_END);   // a file's cluster is taken too, so it is never handed out again
        flushCursor(cursor);
        TDirectory entry = makeEntry(shortName, static_cast<u8>(attributes), q, 0);
        if (attributes == ATTR_FILE) {
            u32 i = 0;
            for (; i < EXTENSION_LENGTH && extension != nullptr && extension[i] != 0; i++)
                entry.extension[i] = extension[i];
            for (; i < EXTENSION_LENGTH; i++) entry.extension[i] = ' ';
        }
        writeSlot(volume, g, view, view.count, entry, true);
    }
    freeView(view);
    closeCursor(cursor);
    ioResult(volume->device, error);
    tracer_push("writedirectory.end");
    return *error == fatOK ? q : 0;
}

u32 createDirHook(PStorage_Volume volume, const char* path, const char* name, u32 attributes, u32* error) {
    return writeDirectory(volume, path, name, attributes, error, "");
}

}  // namespace fat32
