// storage/fat32_table.cpp
// The allocation table: sector moves that stop at the first failure, the FAT cursor, cluster chains (loops
// found without memory that grows with the volume), free clusters, and the table's own operations.
#include "storage/fat32.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32_internal.h"

using diskbytes::le32;
using diskbytes::putLE32;

namespace fat32 {
namespace internal {

void readSectors(PStorage_Device device, u32 sector, u32 count, void* buffer) {
    if (!ioFailed(device)) device->readHook(device, sector, count, buffer);
    if (ioFailed(device)) fill_bytes(buffer, 0, count * device->sectorSize);
}
void readSector(PStorage_Device device, u32 sector, void* buffer) { readSectors(device, sector, 1, buffer); }
void writeCached(PStorage_Device device, u32 sector, u32 count, const void* buffer) {
    if (!ioFailed(device)) device->writeHook(device, sector, count, const_cast<void*>(buffer));
}
void flushDevice(PStorage_Device device, u32 lastSector) {
    if (!ioFailed(device)) flushWrites(device, lastSector);
}
void writeSectors(PStorage_Device device, u32 sector, u32 count, const void* buffer) {
    writeCached(device, sector, count, buffer);
    flushDevice(device, sector + count - 1);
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

namespace {

// The one FAT window: operations never nest, so one cursor at a time is open.
struct State {
    alignas(4) u8 window[FAT_WINDOW_BYTES];
    bool open;
};
State state;

}  // namespace

TFatCursor openCursor(PStorage_Volume volume, const TGeometry* geometry) {
    KASSERT(!state.open);   // a second cursor would share the window
    state.open = true;
    return {volume, geometry, state.window, NO_SECTOR, 0, 0, 0, 0};
}

// Each run of changed sectors in one device call, lowest first; answers the last sector written (NO_SECTOR
// when nothing had changed). The sectors may wait in the drive's cache.
u32 writeBackCursor(TFatCursor& cursor) {
    const u32 bytes = cursor.geometry->bytesPerSector;
    u32 last = NO_SECTOR;
    for (u32 i = 0; i < cursor.count && cursor.dirty != 0;) {
        if ((cursor.dirty & (u64{1} << i)) == 0) {
            i++;
            continue;
        }
        u32 end = i + 1;
        while (end < cursor.count && (cursor.dirty & (u64{1} << end)) != 0) end++;
        writeCached(cursor.volume->device, cursor.first + i, end - i, cursor.window + i * bytes);
        last = cursor.first + end - 1;
        i = end;
    }
    cursor.dirty = 0;
    return last;
}

// The changed sectors written back, then one flush for them all.
void flushCursor(TFatCursor& cursor) {
    const u32 last = writeBackCursor(cursor);
    if (last != NO_SECTOR) flushDevice(cursor.volume->device, last);
}

void closeCursor(TFatCursor& cursor) {
    flushCursor(cursor);
    state.open = false;
}

namespace {

// Loads the window from `sector` on (up to the FAT's end). The read asks the device for sectors nobody may
// need: when one of those fails, the window ends before it and the operation goes on, as it would have
// without asking for them. Only a failure of `sector` itself stands.
void loadWindow(TFatCursor& cursor, u32 sector) {
    flushCursor(cursor);
    const TGeometry& g = *cursor.geometry;
    const u32 fatEnd = g.fatStart + g.fatSectors;
    const u32 most = windowSectors(g);
    u32 count = fatEnd - sector < most ? fatEnd - sector : most;
    PStorage_Device device = cursor.volume->device;
    if (!ioFailed(device)) {
        device->readHook(device, sector, count, cursor.window);
        if (ioFailed(device) && device->ioErrorSector > sector && device->ioErrorSector < sector + count) {
            count = device->ioErrorSector - sector;
            device->ioError = ioNone;
        }
    }
    if (ioFailed(device)) fill_bytes(cursor.window, 0, count * g.bytesPerSector);
    cursor.first = sector;
    cursor.count = count;
    const u32 perSector = g.bytesPerSector / FAT_ENTRY_SIZE;
    cursor.firstEntry = (sector - g.fatStart) * perSector;
    cursor.endEntry = cursor.firstEntry + count * perSector;
}

// The byte offset of the entry inside the window, loaded there if it was not; false for a cluster beyond the
// FAT's end.
bool loadEntry(TFatCursor& cursor, u32 cluster, u32* offset) {
    if (cluster >= cursor.geometry->fatEntries) return false;
    if (cluster >= cursor.firstEntry && cluster < cursor.endEntry) {
        *offset = (cluster - cursor.firstEntry) * FAT_ENTRY_SIZE;
        return true;
    }
    const u32 perSector = cursor.geometry->bytesPerSector / FAT_ENTRY_SIZE;
    const u32 sector = cursor.geometry->fatStart + cluster / perSector;
    if (cursor.first == NO_SECTOR || sector < cursor.first || sector >= cursor.first + cursor.count)
        loadWindow(cursor, sector);
    *offset = (sector - cursor.first) * cursor.geometry->bytesPerSector + (cluster % perSector) * FAT_ENTRY_SIZE;
    return true;
}

// The cluster after `cluster` in its chain, or CHAIN_END: after the end mark, and before a cluster outside the
// volume or one whose own entry is free or bad (such a cluster is no part of a chain).
u32 nextInChain(TFatCursor& cursor, u32 cluster) {
    const u32 entry = cursorRead(cursor, cluster);
    if (entry == FAT_END || !chainable(*cursor.geometry, entry)) return CHAIN_END;
    const u32 following = cursorRead(cursor, entry);
    return following == FAT_FREE || following == FAT_BAD ? CHAIN_END : entry;
}

}  // namespace

u32 cursorReadLoading(TFatCursor& cursor, u32 cluster) {
    u32 offset;
    if (!loadEntry(cursor, cluster, &offset)) return FAT_BAD;
    return le32(cursor.window + offset);
}

void cursorWriteLoading(TFatCursor& cursor, u32 cluster, u32 value) {
    u32 offset;
    if (!loadEntry(cursor, cluster, &offset)) return;
    putLE32(cursor.window + offset, value);
    cursor.dirty |= u64{1} << (offset / cursor.geometry->bytesPerSector);
}

namespace {

// A walk along a chain that reads each FAT entry once: it keeps the entry of the cluster it stands on, which
// is all the next step needs besides the entry of the cluster it moves to (read to see that the cluster is
// in use: nextInChain's rule).
struct TChainWalk {
    TFatCursor& cursor;
    u32 cluster;   // CHAIN_END once the chain is over
    u32 entry;     // cluster's own FAT entry

    void step() {
        if (entry == FAT_END || !chainable(*cursor.geometry, entry)) {
            cluster = CHAIN_END;
            return;
        }
        const u32 following = cursorRead(cursor, entry);
        cluster = following == FAT_FREE || following == FAT_BAD ? CHAIN_END : entry;
        entry = following;
    }
};

}  // namespace

// The chain from `first` in order. It stops before a free or bad entry, at the end mark, at a cluster outside
// the volume, and before a cluster it has already taken (a loop). Loops are found by Brent's cycle search,
// in memory that does not grow with the volume (a bitmap of 60 million clusters would not fit a heap block).
// The search's own walk collects the chain: on a sound chain it is the only walk.
TClusters chainOf(TFatCursor& cursor, u32 first) {
    const TGeometry& g = *cursor.geometry;
    TClusters chain = newClusters();
    if (!chainable(g, first)) return chain;
    const u32 firstEntry = cursorRead(cursor, first);
    if (firstEntry == FAT_FREE || firstEntry == FAT_BAD) return chain;
    // Brent: the cycle's length, if the walk comes back to a cluster at all. Clusters are collected as the
    // walk passes them until the array is full (a chain longer than any buffer could read).
    bool collecting = addCluster(chain, first);
    u32 power = 1, length = 1;
    u32 tortoise = first;
    TChainWalk hare{cursor, first, firstEntry};
    hare.step();
    while (hare.cluster != CHAIN_END && hare.cluster != tortoise) {
        if (collecting) collecting = addCluster(chain, hare.cluster);
        if (power == length) {
            tortoise = hare.cluster;
            power *= 2;
            length = 0;
        }
        hare.step();
        length++;
    }
    if (hare.cluster != CHAIN_END) {
        // Where the loop starts: `length` clusters apart, two walkers meet at its first cluster. The chain is
        // the clusters before it and the loop once round; the walk above collected at least those.
        u32 ahead = first;
        for (u32 i = 0; i < length; i++) ahead = nextInChain(cursor, ahead);
        u32 behind = first, start = 0;
        while (behind != ahead) {
            behind = nextInChain(cursor, behind);
            ahead = nextInChain(cursor, ahead);
            start++;
        }
        if (chain.count > start + length) chain.count = start + length;
    }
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

// File sectors are numbered through the chain: sector i lies in cluster chain[i / C]. A device call moves a
// run of them that lies in consecutive sectors of the disk: from `first` on, while the next cluster of the
// chain follows the last one on the disk, and never at or past `end`. Answers where the run ends.
u32 runEnd(const TGeometry& g, const TClusters& chain, u32 first, u32 end) {
    u32 k = first / g.sectorsPerCluster;
    while (k + 1 < chain.count && (k + 1) * g.sectorsPerCluster < end && chain.items[k + 1] == chain.items[k] + 1) k++;
    const u32 clusterEnd = (k + 1) * g.sectorsPerCluster;
    return clusterEnd < end ? clusterEnd : end;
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

}  // namespace internal

using namespace internal;

namespace {

// Appends every cluster number to the list, each in the first word of an element, and frees the array.
void moveClustersInto(PLinkedListBase list, TClusters& clusters) {
    PLinkedList last = nullptr;   // the list is new and empty
    for (u32 i = 0; i < clusters.count; i++) *static_cast<u32*>(LL_Append(list, &last)) = clusters.items[i];
    freeClusters(clusters);
}

}  // namespace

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

}  // namespace fat32
