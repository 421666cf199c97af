// storage/fat32.cpp
#include "storage/fat32.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32check.h"
#include "storage/growable.h"

using diskbytes::le16;
using diskbytes::le32;
using diskbytes::putLE16;
using diskbytes::putLE32;

namespace fat32 {

PFilesystem filesystem = nullptr;

namespace {

constexpr u32 DIRECTORY_ENTRY_SIZE = sizeof(TDirectory);
constexpr u32 NO_SECTOR = 0xFFFFFFFF;
constexpr u64 LARGEST_U32 = 0xFFFFFFFFu;   // sizes and counts wider than 32 bits are cut down to this
constexpr u32 MIN_SECTOR_SIZE = 2 * DIRECTORY_ENTRY_SIZE;   // "." and ".." share the first sector
constexpr u32 MAX_SECTORS_PER_CLUSTER = 255;                // one byte in the boot record
constexpr u32 DETECT_SECTOR = 2;                            // where a volume based at sector 1 keeps its record
constexpr u32 DETECT_BASE = 1;
constexpr u8 ENTRY_END = 0;
const char OEM_NAME[8] = {'K', 'O', 'V', 'E', 'X', ' ', 'V', '1'};
const char FILESYSTEM_TYPE[8] = {'F', 'A', 'T', '3', '2', ' ', ' ', ' '};

// Device access. The first failed transfer of an operation ends its disk traffic: every later read gives
// zeros and every later write is dropped, so an operation writes nothing after a failure, whatever it goes
// on to compute. Each operation starts with beginOperation and answers with ioResult once it is done.
void beginOperation(PStorage_Device device) { device->ioError = ioNone; }
bool ioFailed(PStorage_Device device) { return device->ioError != ioNone; }

void readSectors(PStorage_Device device, u32 sector, u32 count, void* buffer) {
    if (!ioFailed(device)) device->readHook(device, sector, count, buffer);
    if (ioFailed(device)) fill_bytes(buffer, 0, count * device->sectorSize);
}
void readSector(PStorage_Device device, u32 sector, void* buffer) { readSectors(device, sector, 1, buffer); }
void writeSectors(PStorage_Device device, u32 sector, u32 count, const void* buffer) {
    if (!ioFailed(device)) device->writeHook(device, sector, count, const_cast<void*>(buffer));
}
void writeSector(PStorage_Device device, u32 sector, const void* buffer) { writeSectors(device, sector, 1, buffer); }

// The operation's error, an I/O failure taking precedence over what was concluded from the zeros it read.
void ioResult(PStorage_Device device, u32* error) {
    if (device->ioError == ioReadFailed) *error = fatReadError;
    else if (device->ioError == ioWriteFailed) *error = fatWriteError;
}

// A zero-filled heap buffer: a sector, or any scratch area of the given size.
u8* newSector(u32 bytes) {
    u8* buffer = static_cast<u8*>(kalloc(bytes));
    fill_bytes(buffer, 0, bytes);
    return buffer;
}

// One FAT sector held in memory while an operation walks or changes several entries; changes go back to the
// disk when the cursor moves to another sector or is flushed.
struct TFatCursor {
    PStorage_Volume volume;
    const TGeometry* geometry;
    u8* sector;
    u32 loaded;
    bool dirty;
};

TFatCursor openCursor(PStorage_Volume volume, const TGeometry* geometry) {
    return {volume, geometry, newSector(geometry->bytesPerSector), NO_SECTOR, false};
}

void flushCursor(TFatCursor& cursor) {
    if (cursor.dirty) writeSector(cursor.volume->device, cursor.loaded, cursor.sector);
    cursor.dirty = false;
}

void closeCursor(TFatCursor& cursor) {
    flushCursor(cursor);
    kfree(cursor.sector);
}

// The byte offset of the entry inside the loaded sector; false for a cluster beyond the FAT's end.
bool loadEntry(TFatCursor& cursor, u32 cluster, u32* offset) {
    if (cluster >= cursor.geometry->fatEntries) return false;
    const u32 perSector = cursor.geometry->bytesPerSector / FAT_ENTRY_SIZE;
    const u32 sector = cursor.geometry->fatStart + cluster / perSector;
    if (sector != cursor.loaded) {
        flushCursor(cursor);
        readSector(cursor.volume->device, sector, cursor.sector);
        cursor.loaded = sector;
    }
    *offset = (cluster % perSector) * FAT_ENTRY_SIZE;
    return true;
}

u32 cursorRead(TFatCursor& cursor, u32 cluster) {
    u32 offset;
    if (!loadEntry(cursor, cluster, &offset)) return FAT_BAD;
    return le32(cursor.sector + offset);
}

void cursorWrite(TFatCursor& cursor, u32 cluster, u32 value) {
    u32 offset;
    if (!loadEntry(cursor, cluster, &offset)) return;
    putLE32(cursor.sector + offset, value);
    cursor.dirty = true;
}

// A growable array of cluster numbers; addCluster is false, adding nothing, once it would outgrow one heap
// block.
using TClusters = TGrowable<u32>;

TClusters newClusters() { return {}; }
bool addCluster(TClusters& list, u32 cluster) { return list.push(cluster); }
void freeClusters(TClusters& list) { list.release(); }

// Appends every cluster number to the list, each in the first word of an element, and frees the array.
void moveClustersInto(PLinkedListBase list, TClusters& clusters) {
    PLinkedList last = nullptr;   // the list is new and empty
    for (u32 i = 0; i < clusters.count; i++) *static_cast<u32*>(LL_Append(list, &last)) = clusters.items[i];
    freeClusters(clusters);
}

bool chainable(const TGeometry& g, u32 cluster) { return cluster >= ROOT_CLUSTER && cluster < g.clusterCount; }

constexpr u32 CHAIN_END = 0;   // never a cluster of a chain: cluster 0 is reserved

// The cluster after `cluster` in its chain, or CHAIN_END: after the end mark, and before a cluster outside the
// volume or one whose own entry is free or bad (such a cluster is no part of a chain).
u32 nextInChain(TFatCursor& cursor, u32 cluster) {
    const u32 entry = cursorRead(cursor, cluster);
    if (entry == FAT_END || !chainable(*cursor.geometry, entry)) return CHAIN_END;
    const u32 following = cursorRead(cursor, entry);
    return following == FAT_FREE || following == FAT_BAD ? CHAIN_END : entry;
}

// The chain from `first` in order. It stops before a free or bad entry, at the end mark, at a cluster outside
// the volume, and before a cluster it has already taken (a loop). Loops are found by Brent's cycle search,
// in memory that does not grow with the volume (a bitmap of 60 million clusters would not fit a heap block).
TClusters chainOf(TFatCursor& cursor, u32 first) {
    const TGeometry& g = *cursor.geometry;
    TClusters chain = newClusters();
    if (!chainable(g, first)) return chain;
    const u32 firstEntry = cursorRead(cursor, first);
    if (firstEntry == FAT_FREE || firstEntry == FAT_BAD) return chain;
    // Brent: the cycle's length, if the walk comes back to a cluster at all.
    u32 power = 1, length = 1;
    u32 tortoise = first, hare = nextInChain(cursor, first);
    while (hare != CHAIN_END && hare != tortoise) {
        if (power == length) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
        hare = nextInChain(cursor, hare);
        length++;
    }
    u32 taken = 0xFFFFFFFF;   // no loop: the walk itself ends
    if (hare != CHAIN_END) {
        // Where the loop starts: `length` clusters apart, two walkers meet at its first cluster.
        u32 ahead = first;
        for (u32 i = 0; i < length; i++) ahead = nextInChain(cursor, ahead);
        u32 behind = first, start = 0;
        while (behind != ahead) {
            behind = nextInChain(cursor, behind);
            ahead = nextInChain(cursor, ahead);
            start++;
        }
        taken = start + length;
    }
    for (u32 cluster = first; cluster != CHAIN_END && chain.count < taken; cluster = nextInChain(cursor, cluster))
        if (!addCluster(chain, cluster)) break;   // longer than any buffer could read: the rest is left out
    return chain;
}

// True when the sorted array holds the cluster.
bool holds(const TClusters& sorted, u32 cluster) {
    u32 low = 0, high = sorted.count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (sorted.items[middle] == cluster) return true;
        if (sorted.items[middle] < cluster) low = middle + 1;
        else high = middle;
    }
    return false;
}

// Up to `count` clusters that the FAT calls free and that `taken` (sorted) does not hold, in ascending order.
TClusters freeClustersOf(TFatCursor& cursor, u32 count, const TClusters& taken) {
    TClusters found = newClusters();
    for (u32 c = FIRST_FREE_CLUSTER; c < cursor.geometry->clusterCount && found.count < count; c++)
        if (cursorRead(cursor, c) == FAT_FREE && !holds(taken, c)) addCluster(found, c);
    return found;
}

u32 clusterSector(const TGeometry& g, u32 cluster) { return g.dataStart + cluster * g.sectorsPerCluster; }

// File sectors are numbered through the chain: sector i lies in cluster chain[i / C]. A device call moves a
// run of them that lies in consecutive sectors of the disk: from `first` on, while the next cluster of the
// chain follows the last one on the disk, and never at or past `end`. Answers where the run ends.
u32 runEnd(const TGeometry& g, const TClusters& chain, u32 first, u32 end) {
    u32 k = first / g.sectorsPerCluster;
    while (k + 1 < chain.count && (k + 1) * g.sectorsPerCluster < end && chain.items[k + 1] == chain.items[k] + 1) k++;
    const u32 clusterEnd = (k + 1) * g.sectorsPerCluster;
    return clusterEnd < end ? clusterEnd : end;
}
u32 chainSector(const TGeometry& g, const TClusters& chain, u32 i) {
    return clusterSector(g, chain.items[i / g.sectorsPerCluster]) + i % g.sectorsPerCluster;
}

// A directory as read from the disk: its chain, and its entries up to the first whose name starts with 0.
struct TDirectoryView {
    u32 cluster;
    TClusters chain;
    TDirectory* entries;
    u32 count;
    u32 capacity;   // entries allocated
    bool truncated; // the listing filled one heap block before the directory ended: nothing may be added
};

void freeView(TDirectoryView& view) {
    freeClusters(view.chain);
    if (view.entries != nullptr) kfree(view.entries);
    view.entries = nullptr;
    view.count = 0;
}

// Appends a copy of every listed entry to the list (TDirectory elements) and frees the view.
void moveEntriesInto(PLinkedListBase list, TDirectoryView& view) {
    PLinkedList last = nullptr;   // the list is new and empty
    for (u32 i = 0; i < view.count; i++) copy_bytes(&view.entries[i], LL_Append(list, &last), DIRECTORY_ENTRY_SIZE);
    freeView(view);
}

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

// Reads the directory whose first cluster is given, one device call per cluster, and stops at the end mark.
TDirectoryView listDirectory(TFatCursor& cursor, u32 cluster) {
    const TGeometry& g = *cursor.geometry;
    TDirectoryView view = {cluster, chainOf(cursor, cluster), nullptr, 0, 0, false};
    const u32 clusterBytes = g.sectorsPerCluster * g.bytesPerSector;
    u8* buffer = static_cast<u8*>(kalloc(clusterBytes));
    bool ended = false;
    for (u32 i = 0; i < view.chain.count && !ended; i++) {
        fill_bytes(buffer, 0, clusterBytes);
        readSectors(cursor.volume->device, clusterSector(g, view.chain.items[i]), g.sectorsPerCluster, buffer);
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
    kfree(buffer);
    return view;
}

bool isDirectory(const TDirectory& entry) { return entry.attributes == ATTR_DIRECTORY; }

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

// Where slot k of the directory lies: a sector inside one of the directory's own clusters, and the byte.
void slotPosition(const TGeometry& g, const TDirectoryView& view, u32 slot, u32* sector, u32* offset) {
    const u32 inCluster = (slot % g.entriesPerCluster) * DIRECTORY_ENTRY_SIZE;
    *sector = clusterSector(g, view.chain.items[slot / g.entriesPerCluster]) + inCluster / g.bytesPerSector;
    *offset = inCluster % g.bytesPerSector;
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
            readSector(volume->device, nextSector, buffer);
            fill_bytes(buffer + nextOffset, 0, DIRECTORY_ENTRY_SIZE);
            writeSector(volume->device, nextSector, buffer);
        }
    }
    readSector(volume->device, sector, buffer);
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

bool isDotEntry(const TDirectory& entry) {
    return compareArray(entry.name, DOT_NAME) || compareArray(entry.name, DOTDOT_NAME);
}

// Sorts in place (heapsort: no recursion, no extra memory).
void sortClusters(TClusters& list) {
    u32* a = list.items;
    const u32 n = list.count;
    auto siftDown = [a](u32 root, u32 end) {
        for (;;) {
            u32 child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && a[child + 1] > a[child]) child++;
            if (a[root] >= a[child]) return;
            const u32 t = a[root];
            a[root] = a[child];
            a[child] = t;
            root = child;
        }
    };
    for (u32 i = n / 2; i > 0; i--) siftDown(i - 1, n);
    for (u32 end = n; end > 1; end--) {
        const u32 t = a[0];
        a[0] = a[end - 1];
        a[end - 1] = t;
        siftDown(0, end - 1);
    }
}

// Adds the cluster to a sorted array, keeping it sorted. False, adding nothing, when the array is full.
bool insertSorted(TClusters& sorted, u32 cluster) {
    if (!addCluster(sorted, cluster)) return false;
    u32 i = sorted.count - 1;
    for (; i > 0 && sorted.items[i - 1] > cluster; i--) sorted.items[i] = sorted.items[i - 1];
    sorted.items[i] = cluster;
    return true;
}

// The clusters that entries of the volume hold, sorted: the root's chain, and for every entry below it (all
// but slot `skipSlot` of the directory at `skipDirectory`, the entry a save replaces) its first cluster and
// its chain as the reading code follows it. Directories are walked from the root once each, so a directory
// entry that leads back up ends the walk there. `complete` turns false when the set would outgrow one heap
// block; whoever frees clusters must then free none.
struct TOwned {
    TClusters clusters;
    bool complete;
};

TOwned ownedClusters(TFatCursor& cursor, u32 skipDirectory, i32 skipSlot) {
    const TGeometry& g = *cursor.geometry;
    TOwned owned = {newClusters(), true};
    TClusters pending = newClusters();   // directories still to list, in the order found
    TClusters visited = newClusters();   // sorted: every directory put on `pending`
    addCluster(pending, g.rootCluster);
    addCluster(visited, g.rootCluster);
    for (u32 next = 0; next < pending.count && owned.complete; next++) {
        const u32 directory = pending.items[next];
        TDirectoryView view = listDirectory(cursor, directory);
        for (u32 i = 0; i < view.chain.count && owned.complete; i++)
            owned.complete = addCluster(owned.clusters, view.chain.items[i]);
        for (u32 e = 0; e < view.count && owned.complete; e++) {
            const TDirectory& entry = view.entries[e];
            if (isDotEntry(entry) || (directory == skipDirectory && static_cast<i32>(e) == skipSlot)) continue;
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
        freeView(view);
    }
    freeClusters(pending);
    freeClusters(visited);
    sortClusters(owned.clusters);
    return owned;
}

// An operation's start: the boot record and a geometry that fits the device.
bool openVolume(PStorage_Volume volume, TGeometry* geometry) {
    if (volume == nullptr || volume->device == nullptr) return false;
    beginOperation(volume->device);
    u8* record = readBootRecord(volume);
    const bool ok = readGeometry(volume, record, geometry);
    kfree(record);
    return ok;
}

// Why openVolume failed: the boot record could not be read, or it does not describe a volume on the device.
u32 volumeError(PStorage_Volume volume) {
    if (volume != nullptr && volume->device != nullptr && ioFailed(volume->device)) return fatReadError;
    return fatBadVolume;
}

void appendText(char* destination, u32* length, const char* source, u32 count) {
    for (u32 i = 0; i < count && source[i] != 0; i++) destination[(*length)++] = source[i];
}

u32 trimmedLength(const char* text, u32 count) {
    u32 length = 0;
    while (length < count && text[length] != 0) length++;
    while (length > 0 && text[length - 1] == ' ') length--;
    return length;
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

u8* readBootRecord(PStorage_Volume volume) {
    const u32 bytes = volume->device->sectorSize < sizeof(TBootRecord) ? sizeof(TBootRecord)
                                                                        : volume->device->sectorSize;
    u8* buffer = newSector(bytes);
    if (volume->device->sectorSize >= sizeof(TBootRecord))
        readSector(volume->device, volume->sectorStart + BOOT_RECORD_SECTOR_OFFSET, buffer);
    return buffer;
}

bool readGeometry(PStorage_Volume volume, const u8* bootRecord, TGeometry* geometry) {
    const TBootRecord* record = reinterpret_cast<const TBootRecord*>(bootRecord);
    const PStorage_Device device = volume->device;
    TGeometry g;
    g.base = volume->sectorStart;
    g.bytesPerSector = le16(record->bytesPerSector);
    g.sectorsPerCluster = record->sectorsPerCluster;
    g.reservedSectors = le16(record->reservedSectors);
    g.fatSectors = le32(record->sectorsPerFat);
    g.rootCluster = le32(record->rootCluster);
    if (le32(record->signature) != BOOT_SIGNATURE || record->extendedSignature != EXTENDED_BOOT_SIGNATURE)
        return false;
    // Buffers are one device sector: the record must agree with the device.
    if (g.bytesPerSector != device->sectorSize || g.bytesPerSector < MIN_SECTOR_SIZE ||
        g.bytesPerSector % DIRECTORY_ENTRY_SIZE != 0)
        return false;
    if (g.sectorsPerCluster == 0 || g.reservedSectors == 0 || g.fatSectors == 0) return false;
    const u64 fatStart = static_cast<u64>(g.base) + BOOT_RECORD_SECTOR_OFFSET + g.reservedSectors;
    const u64 dataStart = fatStart + g.fatSectors;
    // The volume ends with its own sector count or with the device, whichever comes first.
    u64 end = static_cast<u64>(g.base) + BOOT_RECORD_SECTOR_OFFSET + le32(record->totalSectors);
    if (end > device->maxSectorCount) end = device->maxSectorCount;
    if (dataStart >= end) return false;
    g.fatStart = static_cast<u32>(fatStart);
    g.dataStart = static_cast<u32>(dataStart);
    const u64 fatEntries = static_cast<u64>(g.fatSectors) * g.bytesPerSector / FAT_ENTRY_SIZE;
    const u64 fitting = (end - dataStart) / g.sectorsPerCluster;
    g.fatEntries = fatEntries > LARGEST_U32 ? static_cast<u32>(LARGEST_U32) : static_cast<u32>(fatEntries);
    g.clusterCount = static_cast<u32>(fitting < g.fatEntries ? fitting : g.fatEntries);
    g.entriesPerCluster = g.sectorsPerCluster * g.bytesPerSector / DIRECTORY_ENTRY_SIZE;
    if (!chainable(g, g.rootCluster)) return false;
    *geometry = g;
    return true;
}

u32 readFat(PStorage_Volume volume, u32 cluster, const u8* bootRecord) {
    TracerScope trace("fat32.readFat");
    TGeometry g;
    if (!readGeometry(volume, bootRecord, &g)) return FAT_BAD;
    beginOperation(volume->device);
    TFatCursor cursor = openCursor(volume, &g);
    const u32 value = cursorRead(cursor, cluster);
    closeCursor(cursor);
    return ioFailed(volume->device) ? FAT_BAD : value;   // not the zero a failed read leaves
}

void WriteFat(PStorage_Volume volume, u32 cluster, u32 value, const u8* bootRecord) {
    TracerScope trace("fat32.WriteFat");
    TGeometry g;
    if (!readGeometry(volume, bootRecord, &g)) return;
    beginOperation(volume->device);
    TFatCursor cursor = openCursor(volume, &g);
    cursorWrite(cursor, cluster, value);
    closeCursor(cursor);
}

PLinkedListBase getFatChain(PStorage_Volume volume, u32 first, const u8* bootRecord) {
    TracerScope trace("fat32.getFatChain");
    PLinkedListBase list = LL_New(sizeof(u32));
    TGeometry g;
    if (!readGeometry(volume, bootRecord, &g)) return list;
    beginOperation(volume->device);
    TFatCursor cursor = openCursor(volume, &g);
    TClusters chain = chainOf(cursor, first);
    closeCursor(cursor);
    moveClustersInto(list, chain);
    return list;
}

PLinkedListBase findFreeClusters(PStorage_Volume volume, u32 count, const u8* bootRecord) {
    TracerScope trace("fat32.findFreeClusters");
    PLinkedListBase list = LL_New(2 * sizeof(u32));
    TGeometry g;
    if (!readGeometry(volume, bootRecord, &g)) return list;
    beginOperation(volume->device);
    TFatCursor cursor = openCursor(volume, &g);
    const TClusters none = newClusters();
    TClusters found = freeClustersOf(cursor, count, none);
    closeCursor(cursor);
    moveClustersInto(list, found);
    return list;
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
    for (PLinkedList node = rawListing->head; node != nullptr; node = node->next) {
        const TDirectory* raw = static_cast<const TDirectory*>(node->data);
        char* name = stringNew(SHORT_NAME_LENGTH + 1 + EXTENSION_LENGTH);
        u32 length = 0;
        appendText(name, &length, raw->name, trimmedLength(raw->name, SHORT_NAME_LENGTH));
        const u32 extension = trimmedLength(raw->extension, EXTENSION_LENGTH);
        if (extension > 0) {
            name[length++] = '.';
            appendText(name, &length, raw->extension, extension);
        }
        PDirectory_Entry entry = static_cast<PDirectory_Entry>(LL_Append(entries, &last));
        entry->fileName = name;
        entry->entryType = isDirectory(*raw) ? directoryEntry : fileEntry;
    }
    LL_Free(rawListing);
    return entries;
}

void freeGenericEntries(PLinkedListBase entries) {
    for (PLinkedList node = entries->head; node != nullptr; node = node->next)
        kfree(static_cast<PDirectory_Entry>(node->data)->fileName);
    LL_Free(entries);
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
        TOwned owned = ownedClusters(cursor, view.cluster, -1);   // never a cluster some entry holds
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

u32 readfile(PStorage_Volume volume, const char* path, const char* name, u32* error, void** data, u32* size) {
    TracerScope trace("fat32.readfile");
    *error = fatOK;
    TGeometry g;
    if (!openVolume(volume, &g)) {
        *error = volumeError(volume);
        return 1;
    }
    TFatCursor cursor = openCursor(volume, &g);
    TDirectoryView view;
    char shortName[SHORT_NAME_LENGTH];
    cleanstring(name, shortName);
    const i32 found = walkPath(cursor, path, &view) ? findLast(view, shortName) : -1;
    if (found < 0) *error = fatNotFound;
    ioResult(volume->device, error);
    if (*error != fatOK) {
        freeView(view);
        closeCursor(cursor);
        return 1;
    }
    const TDirectory entry = view.entries[found];
    freeView(view);
    TClusters chain = chainOf(cursor, entryCluster(&entry));
    closeCursor(cursor);
    ioResult(volume->device, error);
    if (*error != fatOK) {
        freeClusters(chain);
        return 1;
    }

    const u32 clusterBytes = g.sectorsPerCluster * g.bytesPerSector;
    const u64 chainBytes = static_cast<u64>(chain.count) * clusterBytes;
    u64 bytes = chainBytes;
    if (!isDirectory(entry) && entrySize(&entry) < bytes) bytes = entrySize(&entry);
    if (bytes > LARGEST_U32) bytes = LARGEST_U32 - LARGEST_U32 % clusterBytes;   // whole clusters only
    if (bytes > kalloc_limit()) {
        *error = fatTooLarge;
        freeClusters(chain);
        return 1;
    }
    const u32 sectors = static_cast<u32>((bytes + g.bytesPerSector - 1) / g.bytesPerSector);
    const u32 bufferBytes = sectors == 0 ? 1 : sectors * g.bytesPerSector;
    u8* buffer = static_cast<u8*>(kalloc(bufferBytes));
    if (buffer == nullptr) {
        tracer_push("UNABLE TO ALLOCATE MEMORY");
        freeClusters(chain);
        return 1;
    }
    fill_bytes(buffer, 0, bufferBytes);
    // Whole runs of consecutive clusters per device call.
    for (u32 i = 0; i < sectors;) {
        const u32 end = runEnd(g, chain, i, sectors);
        readSectors(volume->device, chainSector(g, chain, i), end - i, buffer + i * g.bytesPerSector);
        i = end;
    }
    freeClusters(chain);
    ioResult(volume->device, error);
    if (*error != fatOK) {
        kfree(buffer);
        return 1;
    }
    *data = buffer;
    *size = static_cast<u32>(bytes);
    return 0;
}

// The content, one sector per device call, into the clusters of `chain`; the last sector padded with zeros.
void writeContent(PStorage_Device device, const TGeometry& g, const TClusters& chain, const u8* bytes, u32 size,
                  u32 sectors) {
    // The whole sectors straight from the caller's bytes, a run of consecutive clusters per device call; then
    // the last, partly filled sector (and any after it) padded with zeros.
    u32 whole = size / g.bytesPerSector;
    if (whole > sectors) whole = sectors;
    for (u32 i = 0; i < whole;) {
        const u32 end = runEnd(g, chain, i, whole);
        writeSectors(device, chainSector(g, chain, i), end - i, bytes + i * g.bytesPerSector);
        i = end;
    }
    if (whole == sectors) return;
    u8* buffer = newSector(g.bytesPerSector);
    for (u32 i = whole; i < sectors; i++) {
        const u32 offset = i * g.bytesPerSector;
        const u32 left = offset < size ? size - offset : 0;
        fill_bytes(buffer, 0, g.bytesPerSector);
        copy_bytes(bytes + offset, buffer, left < g.bytesPerSector ? left : g.bytesPerSector);
        writeSector(device, chainSector(g, chain, i), buffer);
    }
    kfree(buffer);
}

void writefile(PStorage_Volume volume, const char* path, const char* name, u32 size, const void* data,
               u32* error) {
    TracerScope trace("fat32.writefile");
    *error = fatOK;
    TGeometry g;
    if (!validName(name)) *error = fatBadName;
    else if (volume != nullptr && volume->readOnly != nullptr) *error = fatReadOnly;
    else if (!openVolume(volume, &g)) *error = volumeError(volume);
    if (*error != fatOK) return;

    TFatCursor cursor = openCursor(volume, &g);
    TDirectoryView view = {0, newClusters(), nullptr, 0, 0, false};   // freed below even when no walk ran
    char shortName[SHORT_NAME_LENGTH];
    cleanstring(name, shortName);
    const u32 sectorsNeeded = size / g.bytesPerSector + 1;
    const u32 clustersNeeded = (sectorsNeeded + g.sectorsPerCluster - 1) / g.sectorsPerCluster;
    TOwned owned = {newClusters(), false};
    TClusters old = newClusters();
    TClusters chain = newClusters();
    i32 slot = -1;

    // Every check first: nothing is written unless the whole new file fits beside the old one.
    if (clustersNeeded > kalloc_limit() / sizeof(u32)) *error = fatTooLarge;   // its chain could not be held
    else if (!walkPath(cursor, path, &view)) *error = fatNotFound;
    else {
        slot = findLast(view, shortName);
        if (slot >= 0 && isDirectory(view.entries[slot])) *error = fatExists;
        else if (slot < 0 && view.count >= slotCapacity(g, view)) *error = fatDirectoryFull;
    }
    if (*error == fatOK) {
        owned = ownedClusters(cursor, view.cluster, slot);
        if (slot >= 0) old = chainOf(cursor, entryCluster(&view.entries[slot]));
        chain = freeClustersOf(cursor, clustersNeeded, owned.clusters);
        if (chain.count < clustersNeeded) *error = fatVolumeFull;
    }
    ioResult(volume->device, error);   // every check above stands on what could be read

    if (*error == fatOK) {
        // 1 and 2: the new content and its chain, in clusters nobody holds; until the entry moves to them
        // nobody reaches them either.
        writeContent(volume->device, g, chain, static_cast<const u8*>(data), size, sectorsNeeded);
        for (u32 i = 0; i + 1 < chain.count; i++) cursorWrite(cursor, chain.items[i], chain.items[i + 1]);
        cursorWrite(cursor, chain.items[chain.count - 1], FAT_END);
        flushCursor(cursor);

        // 3: the switch, one sector.
        if (slot >= 0) {
            TDirectory entry = view.entries[slot];
            setEntryContent(entry, chain.items[0], size);
            writeSlot(volume, g, view, static_cast<u32>(slot), entry, false);
        } else {
            TDirectory entry = makeEntry(shortName, ATTR_FILE, chain.items[0], size);
            fill_bytes(entry.extension, ' ', EXTENSION_LENGTH);
            writeSlot(volume, g, view, view.count, entry, true);
        }

        // 4: the old chain, up to the first cluster another entry holds (on a sound volume: all of it). When
        // the set of held clusters could not be built whole, nothing is freed: a leak, never a loss.
        for (u32 i = 0; i < old.count && owned.complete && !holds(owned.clusters, old.items[i]); i++)
            cursorWrite(cursor, old.items[i], FAT_FREE);
        flushCursor(cursor);
    }
    freeClusters(chain);
    freeClusters(owned.clusters);
    freeClusters(old);
    freeView(view);
    closeCursor(cursor);
    ioResult(volume->device, error);
}

bool create_volume(PStorage_Device device, u32 count, u32 first, u32* sectorsPerCluster) {
    TracerScope trace("fat32.create_volume()");
    const u32 B = device->sectorSize;
    const u32 C = *sectorsPerCluster;
    if (C == 0 || C > MAX_SECTORS_PER_CLUSTER || B < MIN_SECTOR_SIZE || B % DIRECTORY_ENTRY_SIZE != 0 ||
        B > 0xFFFF)
        return false;
    const u64 fatSectors = (static_cast<u64>(count / C) * FAT_ENTRY_SIZE) / B;
    const u64 fatStart = static_cast<u64>(first) + BOOT_RECORD_SECTOR_OFFSET + RESERVED_SECTORS;
    const u64 dataStart = fatStart + fatSectors;
    // The FAT must hold entries 0 to 2, and clusters 0 to 2 must lie on the device.
    if (fatSectors == 0 || fatSectors * B / FAT_ENTRY_SIZE <= FIRST_FREE_CLUSTER ||
        dataStart + (FIRST_FREE_CLUSTER + 1) * static_cast<u64>(C) > device->maxSectorCount)
        return false;
    const u32 F = static_cast<u32>(fatSectors);

    u8* sector = newSector(B);
    TBootRecord* record = reinterpret_cast<TBootRecord*>(sector);
    copy_bytes(OEM_NAME, record->oemName, sizeof(OEM_NAME));
    putLE16(record->bytesPerSector, static_cast<u16>(B));
    record->sectorsPerCluster = static_cast<u8>(C);
    putLE16(record->reservedSectors, RESERVED_SECTORS);
    record->fatCount = 1;
    record->mediaDescriptor = MEDIA_FIXED_DISK;
    putLE32(record->hiddenSectors, first);
    putLE32(record->totalSectors, count);
    putLE32(record->sectorsPerFat, F);
    putLE32(record->rootCluster, ROOT_CLUSTER);
    record->driveNumber = DRIVE_NUMBER;
    record->extendedSignature = EXTENDED_BOOT_SIGNATURE;
    putLE32(record->volumeId, VOLUME_ID);
    copy_bytes(FILESYSTEM_TYPE, record->filesystemType, sizeof(FILESYSTEM_TYPE));
    putLE32(record->signature, BOOT_SIGNATURE);

    char text[12];
    const u32 window = StorageManagment::commandWindow();
    writeStringWND("spc", window);
    writeStringLnWND(diskbytes::decimal(C, text), window);
    writeStringWND("sectors", window);
    writeStringLnWND(diskbytes::decimal(count, text), window);
    writeStringWND("sectorsize", window);
    writeStringLnWND(diskbytes::decimal(B, text), window);

    // An order a power cut cannot turn into a trap. Detection accepts a volume by its boot record, so the old
    // one goes first (a cut after that leaves no volume detection accepts, never an old record over a new,
    // half-written FAT), the new one last (it stands only in front of a whole FAT and root directory).
    beginOperation(device);
    u8* fat = newSector(B);
    writeSector(device, first + BOOT_RECORD_SECTOR_OFFSET, fat);
    putLE32(fat, FAT_END);
    putLE32(fat + FAT_ENTRY_SIZE, FAT_END);
    writeSector(device, static_cast<u32>(fatStart), fat);   // entries 0 and 1 taken, the rest free
    fill_bytes(fat, 0, 2 * FAT_ENTRY_SIZE);
    for (u32 i = 1; i < F; i++) writeSector(device, static_cast<u32>(fatStart) + i, fat);
    kfree(fat);

    TGeometry g;
    g.bytesPerSector = B;
    g.sectorsPerCluster = C;
    g.dataStart = static_cast<u32>(dataStart);
    writeDirectoryCluster(device, g, ROOT_CLUSTER, ROOT_CLUSTER);
    writeSector(device, first + BOOT_RECORD_SECTOR_OFFSET, sector);
    kfree(sector);
    return !ioFailed(device);   // the device record says which write failed
}

void detectVolumes(PStorage_Device device) {
    TracerScope trace("fat32.detectVolumes()");
    writeIntLn(2);
    redrawWindows();
    if (device->sectorSize < sizeof(TBootRecord) || device->maxSectorCount <= DETECT_SECTOR) return;
    u8* sector = newSector(device->sectorSize);
    beginOperation(device);
    readSector(device, DETECT_SECTOR, sector);
    writeIntLn(3);
    if (ioFailed(device)) {
        writeStringLn("FAT32: Disk read error at sector 2. No volume looked for.");
        kfree(sector);
        return;
    }
    const TBootRecord* record = reinterpret_cast<const TBootRecord*>(sector);
    if (le32(record->signature) == BOOT_SIGNATURE && record->extendedSignature == EXTENDED_BOOT_SIGNATURE) {
        writeStringLn("FAT32: volume found!");
        TStorage_Volume volume;
        fill_bytes(&volume, 0, sizeof(volume));
        volume.device = device;
        volume.sectorStart = DETECT_BASE;
        volume.sectorSize = le16(record->bytesPerSector);
        volume.sectorCount = le32(record->totalSectors);
        volume.filesystem = filesystem;
        // Damaged volumes are not written: the check decides before anyone can save (within a budget of
        // reads, so a vast volume does not hold the start up; one it cuts short stays writable, said so).
        char* note = nullptr;
        volume.readOnly = fat32check::mountVerdict(&volume, &note);
        if (volume.readOnly != nullptr) {
            char* line = stringConcat("FAT32: volume damaged, mounted read-only: ", volume.readOnly);
            writeStringLn(line);
            kfree(line);
            writeStringLn("FAT32: nothing is saved on it until it is repaired (./kovex disk repair).");
        } else if (note != nullptr) {
            char* line = stringConcat("FAT32: mounted; the check notes: ", note);
            writeStringLn(line);
            kfree(line);
        }
        if (note != nullptr) kfree(note);
        StorageManagment::register_volume(device, &volume);
    }
    kfree(sector);
}

void init() {
    TracerScope trace("fat32.init()");
    TFilesystem table;
    table.name = "FAT32";
    table.writeHook = writefile;
    table.readHook = readfile;
    table.createHook = create_volume;
    table.detectHook = detectVolumes;
    table.createDirHook = createDirHook;
    table.readDirHook = readDirHook;
    filesystem = StorageManagment::register_filesystem(&table);
}

}  // namespace fat32
