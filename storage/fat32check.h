// storage/fat32check.h
// The consistency check of a FAT32 volume of this system's layout: walks the FAT and every directory from
// the root and reports chains that loop or cross, chains that run into free, bad or outside clusters,
// entries pointing outside the volume or at free clusters, "." and ".." entries naming the wrong
// directories, files whose recorded size is longer than their chain, and clusters marked used that no entry
// reaches. The volume is only read: the FAT once, every directory cluster once. Before any of that the boot
// record's fields are held against the device, and a record that does not fit stops the check with one
// finding. kovexfs check and the host tests use it.
#pragma once
#include "lib/lists.h"
#include "lib/types.h"
#include "storage/storagemanagement.h"

namespace fat32check {

enum TCheckProblem : u32 {
    cpUnreadable = 0,          // the boot record does not describe a volume on this device
    cpChainLoops = 1,          // cluster: where the chain comes back to itself
    cpChainsCross = 2,         // cluster: already held by another chain
    cpChainLeavesVolume = 3,   // cluster: its entry (detail) names no cluster of the volume
    cpChainHitsFree = 4,       // cluster: its entry continues into a free cluster (detail)
    cpChainHitsBad = 5,        // cluster: its entry marks the next cluster bad
    cpEntryOutsideVolume = 6,  // cluster: an entry's first cluster, outside the volume (or 0)
    cpEntryOnFreeCluster = 7,  // cluster: an entry's first cluster, free in the FAT
    cpOrphanCluster = 8,       // cluster: marked used, reached by no chain
    cpSizeBeyondChain = 9,     // cluster: the file's first cluster; detail: its recorded size
    cpBadDotEntry = 10,        // cluster: the directory; detail: what its "." or ".." names
    cpVolumePastDevice = 11,   // cluster: the record's total sectors; detail: the device's sector count
    cpFatTooLarge = 12,        // cluster: the record's FAT sectors; detail: the most the volume's clusters need
};

struct TCheckFinding {
    TCheckProblem problem;
    u32 cluster;
    u32 detail;
};

struct TCheckResult {
    PLinkedListBase findings;   // TCheckFinding, in the order found
    u32 directories;            // the root included
    u32 files;
    u32 usedClusters;           // reached by some chain
    u32 clusterCount;
};

TCheckResult checkVolume(PStorage_Volume volume);
void freeResult(TCheckResult* result);
const char* problemText(TCheckProblem problem);

}  // namespace fat32check
