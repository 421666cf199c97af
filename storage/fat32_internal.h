// storage/fat32_internal.h
// What the parts of the FAT32 driver share and nobody else sees: device access that stops at the first failed
// transfer, the FAT cursor, cluster arrays and chains (fat32_table.cpp), directory views, slots and the set of
// clusters the entries hold (fat32_directory.cpp), and the start of every operation (fat32.cpp). Only
// storage/fat32*.cpp include it.
#pragma once
#include "lib/types.h"
#include "storage/diskbytes.h"
#include "storage/fat32.h"
#include "storage/growable.h"

namespace fat32::internal {

constexpr u32 DIRECTORY_ENTRY_SIZE = sizeof(TDirectory);
constexpr u32 NO_SECTOR = 0xFFFFFFFF;
constexpr u64 LARGEST_U32 = 0xFFFFFFFFu;   // sizes and counts wider than 32 bits are cut down to this
constexpr u32 MIN_SECTOR_SIZE = 2 * DIRECTORY_ENTRY_SIZE;   // "." and ".." share the first sector
constexpr u32 MAX_SECTORS_PER_CLUSTER = 255;                // one byte in the boot record
constexpr u32 DETECT_SECTOR = 2;                            // where a volume based at sector 1 keeps its record
constexpr u32 DETECT_BASE = 1;
constexpr u8 ENTRY_END = 0;
constexpr u32 CHAIN_END = 0;   // never a cluster of a chain: cluster 0 is reserved

// Device access. The first failed transfer of an operation ends its disk traffic: every later read gives
// zeros and every later write is dropped, so an operation writes nothing after a failure, whatever it goes
// on to compute. Each operation starts with beginOperation and answers with ioResult once it is done.
inline void beginOperation(PStorage_Device device) { device->ioError = ioNone; }
inline bool ioFailed(PStorage_Device device) { return device->ioError != ioNone; }
void readSectors(PStorage_Device device, u32 sector, u32 count, void* buffer);
void readSector(PStorage_Device device, u32 sector, void* buffer);
// writeSectors and writeSector return with the sectors on the medium (the drive's cache flushed after them);
// writeCached leaves them in the cache, in no particular order with other cached ones, until flushDevice.
void writeSectors(PStorage_Device device, u32 sector, u32 count, const void* buffer);
void writeSector(PStorage_Device device, u32 sector, const void* buffer);
void writeCached(PStorage_Device device, u32 sector, u32 count, const void* buffer);
void flushDevice(PStorage_Device device, u32 lastSector);   // lastSector: named if the flush fails
// The operation's error, an I/O failure taking precedence over what was concluded from the zeros it read.
void ioResult(PStorage_Device device, u32* error);
// A zero-filled heap buffer: a sector, or any scratch area of the given size.
u8* newSector(u32 bytes);

// A window of consecutive FAT sectors held in memory while an operation walks or changes several entries: it is
// read with one device call, from the sector first needed onwards, and the sectors changed in it go back as one
// device call per run of changed sectors, in ascending order, when the window moves or the cursor is flushed;
// a flush of the cursor ends with the drive's cache flushed, so what it wrote (and every cached write before
// it) is on the medium.
// A window read that fails past its first sector only shortens the window (those sectors were never asked
// for); a failure of the sector asked for is the operation's failure, as with a single sector.
constexpr u32 FAT_WINDOW_SECTORS = 64;      // at most: a bit each in `dirty`
constexpr u32 FAT_WINDOW_BYTES = 64 * 1024;  // and no more bytes: a sector (16-bit size) always fits
inline u32 windowSectors(const TGeometry& g) {
    const u32 fitting = FAT_WINDOW_BYTES / g.bytesPerSector;
    return fitting < FAT_WINDOW_SECTORS ? fitting : FAT_WINDOW_SECTORS;
}
struct TFatCursor {
    PStorage_Volume volume;
    const TGeometry* geometry;
    u8* window;    // windowSectors sectors, the table's one window: one cursor is open at a time
    u32 first;     // the window's first sector, NO_SECTOR while nothing is loaded
    u32 count;     // sectors loaded
    u64 dirty;     // bit i: sector first + i was changed since it was read or written
    u32 firstEntry;   // the clusters whose entries the window holds: firstEntry .. endEntry - 1
    u32 endEntry;
};
TFatCursor openCursor(PStorage_Volume volume, const TGeometry* geometry);
void flushCursor(TFatCursor& cursor);
// The changed sectors written back as flushCursor writes them, left in the drive's cache.
u32 writeBackCursor(TFatCursor& cursor);
void closeCursor(TFatCursor& cursor);
// An entry the window holds is read or written in place, without a call: a chain walk or a free-cluster search
// asks for thousands of them. The window never reaches past the FAT's end, so such an entry is in the FAT.
u32 cursorReadLoading(TFatCursor& cursor, u32 cluster);
void cursorWriteLoading(TFatCursor& cursor, u32 cluster, u32 value);
inline bool inWindow(const TFatCursor& cursor, u32 cluster) {
    return cluster >= cursor.firstEntry && cluster < cursor.endEntry;
}
// FAT_BAD for a cluster beyond the FAT's end.
inline u32 cursorRead(TFatCursor& cursor, u32 cluster) {
    if (!inWindow(cursor, cluster)) return cursorReadLoading(cursor, cluster);
    return diskbytes::le32(cursor.window + (cluster - cursor.firstEntry) * FAT_ENTRY_SIZE);
}
// Nothing beyond the FAT's end.
inline void cursorWrite(TFatCursor& cursor, u32 cluster, u32 value) {
    if (!inWindow(cursor, cluster)) return cursorWriteLoading(cursor, cluster, value);
    const u32 offset = (cluster - cursor.firstEntry) * FAT_ENTRY_SIZE;
    diskbytes::putLE32(cursor.window + offset, value);
    cursor.dirty |= u64{1} << (offset / cursor.geometry->bytesPerSector);
}

// A growable array of cluster numbers; addCluster is false, adding nothing, once it would outgrow one heap
// block.
using TClusters = TGrowable<u32>;
inline TClusters newClusters() { return {}; }
inline bool addCluster(TClusters& list, u32 cluster) { return list.push(cluster); }
inline void freeClusters(TClusters& list) { list.release(); }

inline bool chainable(const TGeometry& g, u32 cluster) {
    return cluster >= ROOT_CLUSTER && cluster < g.clusterCount;
}
// The chain from `first` in order. It stops before a free or bad entry, at the end mark, at a cluster outside
// the volume, and before a cluster it has already taken (a loop).
TClusters chainOf(TFatCursor& cursor, u32 first);
bool holds(const TClusters& sorted, u32 cluster);   // true when the sorted array holds the cluster
// Up to `count` clusters that the FAT calls free and that `taken` (sorted) does not hold, in ascending order.
TClusters freeClustersOf(TFatCursor& cursor, u32 count, const TClusters& taken);
void sortClusters(TClusters& list);
// Adds the cluster to a sorted array, keeping it sorted. False, adding nothing, when the array is full.
bool insertSorted(TClusters& sorted, u32 cluster);

inline u32 clusterSector(const TGeometry& g, u32 cluster) { return g.dataStart + cluster * g.sectorsPerCluster; }
// File sectors are numbered through the chain: sector i lies in cluster chain[i / C]. A device call moves a
// run of them that lies in consecutive sectors of the disk: from `first` on, while the next cluster of the
// chain follows the last one on the disk, and never at or past `end`. Answers where the run ends.
u32 runEnd(const TGeometry& g, const TClusters& chain, u32 first, u32 end);
inline u32 chainSector(const TGeometry& g, const TClusters& chain, u32 i) {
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
    // The last cluster read, as it came from the disk (null before any): where a new entry goes, and in a
    // directory of one cluster every entry. Sectors of it are not read again to change an entry.
    u8* lastRead;
    u32 lastReadIndex;   // its place in `chain`
};
// A view of nothing yet: freeView may be called on it.
inline TDirectoryView emptyView() { return {0, newClusters(), nullptr, 0, 0, false, nullptr, 0}; }
void freeView(TDirectoryView& view);
// Appends a copy of every listed entry to the list (TDirectory elements) and frees the view.
void moveEntriesInto(PLinkedListBase list, TDirectoryView& view);
// Reads the directory whose first cluster is given, one device call per cluster, and stops at the end mark.
TDirectoryView listDirectory(TFatCursor& cursor, u32 cluster);
inline bool isDirectory(const TDirectory& entry) { return entry.attributes == ATTR_DIRECTORY; }
// Walks the path from the root. Each component must name a directory of the directory reached so far. On a
// missing component `view` holds the listing reached so far and the answer is false.
bool walkPath(TFatCursor& cursor, const char* path, TDirectoryView* view);
bool validName(const char* name);   // not empty, no "/"
// The first cluster and the size, the fields writefile changes in an existing entry.
void setEntryContent(TDirectory& entry, u32 cluster, u32 size);
TDirectory makeEntry(const char* shortName, u8 attributes, u32 cluster, u32 size);
// A listing cut short counts as full: a slot past its end may hold an entry nobody has seen.
u32 slotCapacity(const TGeometry& g, const TDirectoryView& view);
// Writes the entry into slot k (k below the capacity) with one sector write, the last one. For a new last
// entry the slot after it, if the directory has one, is cleared so the listing still ends right behind it.
void writeSlot(PStorage_Volume volume, const TGeometry& g, const TDirectoryView& view, u32 slot,
               const TDirectory& entry, bool clearNext);
// The first cluster of a new directory: "." (itself) and ".." (its parent), and the rest of the cluster zero.
void writeDirectoryCluster(PStorage_Device device, const TGeometry& g, u32 cluster, u32 parent);
i32 findLast(const TDirectoryView& view, const char* shortName);   // the last matching entry, or -1

// The clusters that entries of the volume hold, sorted: the root's chain, and for every entry below it (all
// but slot `skipSlot` of the directory `known` lists, the entry a save replaces) its first cluster and its
// chain as the reading code follows it. Directories are walked from the root once each, so a directory entry
// that leads back up ends the walk there; the one `known` lists (just read by the caller, nothing written
// since) is taken from it rather than read again. `complete` turns false when the set would outgrow one heap
// block; whoever frees clusters must then free none.
struct TOwned {
    TClusters clusters;
    bool complete;
};
TOwned ownedClusters(TFatCursor& cursor, const TDirectoryView& known, i32 skipSlot);

// An operation's start: the boot record and a geometry that fits the device.
bool openVolume(PStorage_Volume volume, TGeometry* geometry);
// Why openVolume failed: the boot record could not be read, or it does not describe a volume on the device.
u32 volumeError(PStorage_Volume volume);

}  // namespace fat32::internal
