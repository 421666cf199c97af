// storage/fat32repair.h
// Mends what the consistency check (fat32check) finds on a volume of this system's FAT32 layout, keeping the
// bytes of every file a reader can read: clusters marked used by nobody are freed; a chain that loops, runs
// into a free, bad or outside cluster is ended where reading ends it; chains that cross are parted by copying
// the shared clusters for the second holder; entries whose first cluster is free, bad or outside the volume
// are cut from their directory; recorded sizes longer than the chain are fitted to it; "." and ".." are
// pointed at the right directories; control bytes in names become "_". The directories are walked from the
// root, in the order the check walks them, so the first holder of a cluster keeps it. kovexfs repair uses it
// (on the host, the volume not mounted anywhere).
#pragma once
#include "lib/types.h"
#include "storage/storagemanagement.h"

namespace fat32repair {

struct TRepairResult {
    bool repaired;          // false: the boot record does not fit the device, or a sector could not be moved
    u32 lostFreed;          // clusters marked used by nobody, freed
    u32 chainsEnded;        // chains ended where they looped or ran into what no chain may hold
    u32 clustersCopied;     // copies made to part crossing chains
    u32 entriesCut;
    u32 sizesFitted;
    u32 dotsMended;
    u32 namesMended;
    u32 notCopied;          // crossing chains left ended for want of free clusters (their tail is lost)
};

TRepairResult repairVolume(PStorage_Volume volume);

}  // namespace fat32repair
