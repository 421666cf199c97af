// storage/fat32check.h
// The consistency check of a FAT32 volume of this system's layout: walks the FAT and every directory from
// the root and reports chains that loop or cross, chains that run into free, bad or outside clusters,
// entries pointing outside the volume or at free clusters, "." and ".." entries naming the wrong
// directories, files whose recorded size is longer than their chain, and clusters marked used that no entry
// reaches, names holding control bytes, and sectors the device could not read. The volume is only read: the
// FAT once, every directory cluster once. Before any of that the boot record's fields are held against the
// device, and a record that does not fit stops the check with one finding. kovexfs check, the mount at start
// (mountVerdict) and the host tests use it.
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
    cpControlName = 13,        // cluster: the directory; detail: the entry's slot. Its name holds a control byte
    cpReadError = 14,          // cluster: the sector the device could not read; the check stopped there
    cpMissingDotEntries = 15,  // cluster: the directory, which does not begin with "." and ".."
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
    bool complete;              // false when the sector budget ran out first: no finding means nothing then
    u32 sectorsRead;
};

// Reads at most `sectorBudget` sectors (0: no bound). A volume whose FAT or per-cluster table would not fit
// one heap block, or whose FAT alone is longer than the budget, is not read at all (complete false).
TCheckResult checkVolume(PStorage_Volume volume, u32 sectorBudget = 0);
void freeResult(TCheckResult* result);
const char* problemText(TCheckProblem problem);
// True for findings that no write can turn into a loss (clusters marked used by nobody, odd names, a
// directory without its "." and ".."): a volume with only these may still be written.
bool harmless(TCheckProblem problem);
// A byte that must not reach a terminal as it is: C0 controls, DEL and the C1 range.
bool isControlByte(u8 byte);

// What the mount at start makes of the volume: null when it may be written, else a new heap string saying
// why it may not ("chains cross at cluster 12 (and 3 more findings)"). `note` gets a new heap string (or
// null) for what the mount should say besides: harmless findings, or a check the budget cut short.
constexpr u32 MOUNT_SECTOR_BUDGET = 16384;   // 8 MiB of reads at 512 bytes a sector
char* mountVerdict(PStorage_Volume volume, char** note);

}  // namespace fat32check
