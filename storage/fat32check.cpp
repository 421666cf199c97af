// storage/fat32check.cpp
#include "storage/fat32check.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32.h"
#include "storage/growable.h"
#include "lib/strings.h"

namespace fat32check {

namespace {

constexpr u8 UNCLAIMED = 0;
constexpr u8 CLAIMED = 1;
constexpr u8 IN_THIS_CHAIN = 2;
constexpr u64 LARGEST_BUFFER = 0x7FFFFFFF;   // the whole FAT is held in one heap buffer

struct TWalk {
    PStorage_Volume volume;
    fat32::TGeometry geometry;
    u8* fat;        // the whole FAT
    u8* state;      // per cluster
    u8* cluster;    // one cluster's bytes, for reading directories
    TCheckResult* result;
    PLinkedList lastFinding;
    u32 budget;     // sectors the check may still read; 0 once it is spent (or unbounded: see `bounded`)
    bool bounded;
    bool stopped;   // a read failed, or the budget ran out: nothing more is read
};

// Reads `count` sectors into the buffer, within the budget. False, reading nothing, when the budget does not
// allow it (the check is then incomplete), or after the device failed (one finding names the sector).
bool readSectors(TWalk& walk, u32 first, u32 count, void* buffer) {
    if (walk.stopped) return false;
    if (walk.bounded && count > walk.budget) {
        walk.stopped = true;
        walk.result->complete = false;
        return false;
    }
    if (walk.bounded) walk.budget -= count;
    PStorage_Device device = walk.volume->device;
    device->ioError = ioNone;
    device->readHook(device, first, count, buffer);
    walk.result->sectorsRead += count;
    if (device->ioError != ioNone) {
        walk.stopped = true;
        TCheckFinding* finding = static_cast<TCheckFinding*>(LL_Append(walk.result->findings, &walk.lastFinding));
        *finding = {cpReadError, device->ioErrorSector, 0};
        return false;
    }
    return true;
}

void report(TWalk& walk, TCheckProblem problem, u32 cluster, u32 detail) {
    TCheckFinding* finding = static_cast<TCheckFinding*>(LL_Append(walk.result->findings, &walk.lastFinding));
    *finding = {problem, cluster, detail};
}

u32 fatEntry(const TWalk& walk, u32 cluster) {
    if (cluster >= walk.geometry.fatEntries) return fat32::FAT_BAD;
    return diskbytes::le32(walk.fat + fat32::FAT_ENTRY_SIZE * cluster);
}

// A chain as claimed.
using TChain = TGrowable<u32>;

// Claims the chain from `first` (a cluster of the volume) into `chain`; reports where it goes wrong.
void claimChain(TWalk& walk, u32 first, TChain& chain) {
    const u32 count = walk.geometry.clusterCount;
    u32 cluster = first;
    for (;;) {
        if (walk.state[cluster] == IN_THIS_CHAIN) {
            report(walk, cpChainLoops, cluster, 0);
            break;
        }
        if (walk.state[cluster] == CLAIMED) {
            report(walk, cpChainsCross, cluster, 0);
            break;
        }
        if (!chain.push(cluster)) {   // longer than one heap block holds: the volume is too large to check
            walk.stopped = true;
            walk.result->complete = false;
            break;
        }
        walk.state[cluster] = IN_THIS_CHAIN;
        const u32 entry = fatEntry(walk, cluster);
        if (entry == fat32::FAT_END) break;
        if (entry == fat32::FAT_BAD) {
            report(walk, cpChainHitsBad, cluster, entry);
            break;
        }
        if (entry == fat32::FAT_FREE || entry < fat32::ROOT_CLUSTER || entry >= count) {
            report(walk, entry == fat32::FAT_FREE ? cpChainHitsFree : cpChainLeavesVolume, cluster, entry);
            break;
        }
        if (fatEntry(walk, entry) == fat32::FAT_FREE) {
            report(walk, cpChainHitsFree, cluster, entry);
            break;
        }
        cluster = entry;
    }
    for (u32 i = 0; i < chain.count; i++) walk.state[chain.items[i]] = CLAIMED;
    walk.result->usedClusters += chain.count;
}

bool hasControlByte(const fat32::TDirectory& entry) {
    for (u32 i = 0; i < fat32::SHORT_NAME_LENGTH; i++)
        if (isControlByte(static_cast<u8>(entry.name[i]))) return true;
    for (u32 i = 0; i < fat32::EXTENSION_LENGTH; i++)   // a zero-filled extension is allowed
        if (entry.extension[i] != 0 && isControlByte(static_cast<u8>(entry.extension[i]))) return true;
    return false;
}

struct TPending {
    u32 cluster;
    u32 parent;
    TChain chain;
};

// Every entry of the directory, cluster by cluster along its claimed chain, up to the first whose name
// starts with 0; directories found go on the pending list.
void checkDirectory(TWalk& walk, const TPending& directory, PLinkedListBase pending, PLinkedList* lastPending) {
    const fat32::TGeometry& g = walk.geometry;
    const u32 clusterBytes = g.sectorsPerCluster * g.bytesPerSector;
    bool missingDots = false;
    for (u32 c = 0; c < directory.chain.count; c++) {
        const u32 sector = g.dataStart + directory.chain.items[c] * g.sectorsPerCluster;
        if (!readSectors(walk, sector, g.sectorsPerCluster, walk.cluster)) return;
        for (u32 offset = 0; offset < clusterBytes; offset += sizeof(fat32::TDirectory)) {
            const fat32::TDirectory* entry = reinterpret_cast<const fat32::TDirectory*>(walk.cluster + offset);
            const u32 slot = c * (clusterBytes / sizeof(fat32::TDirectory)) + offset / sizeof(fat32::TDirectory);
            // "." in slot 0 and ".." in slot 1, one finding for a directory that lacks either.
            if (slot < 2 && !fat32::compareArray(entry->name, slot == 0 ? fat32::DOT_NAME : fat32::DOTDOT_NAME) &&
                !missingDots) {
                report(walk, cpMissingDotEntries, directory.cluster, 0);
                missingDots = true;
            }
            if (entry->name[0] == 0) return;
            if (hasControlByte(*entry)) report(walk, cpControlName, directory.cluster, slot);
            const u32 first = fat32::entryCluster(entry);
            const bool dot = fat32::compareArray(entry->name, fat32::DOT_NAME);
            if (dot || fat32::compareArray(entry->name, fat32::DOTDOT_NAME)) {
                const u32 expected = dot ? directory.cluster : directory.parent;
                if (first != expected) report(walk, cpBadDotEntry, directory.cluster, first);
                continue;
            }
            const bool isDirectory = entry->attributes == fat32::ATTR_DIRECTORY;
            if (!isDirectory) walk.result->files++;
            if (first < fat32::ROOT_CLUSTER || first >= g.clusterCount) {
                report(walk, cpEntryOutsideVolume, first, 0);
                continue;
            }
            if (fatEntry(walk, first) == fat32::FAT_FREE) {
                report(walk, cpEntryOnFreeCluster, first, 0);
                continue;
            }
            if (walk.state[first] != UNCLAIMED) {
                report(walk, cpChainsCross, first, 0);
                continue;
            }
            TChain chain = {};
            claimChain(walk, first, chain);
            const u64 chainBytes = static_cast<u64>(chain.count) * clusterBytes;
            if (isDirectory) {
                *static_cast<TPending*>(LL_Append(pending, lastPending)) = {first, directory.cluster, chain};
                continue;
            }
            if (fat32::entrySize(entry) > chainBytes) report(walk, cpSizeBeyondChain, first, fat32::entrySize(entry));
            chain.release();
        }
    }
}

void walkDirectories(TWalk& walk) {
    const fat32::TGeometry& g = walk.geometry;
    PLinkedListBase pending = LL_New(sizeof(TPending));
    PLinkedList lastPending = nullptr;
    TChain rootChain = {};
    claimChain(walk, g.rootCluster, rootChain);
    *static_cast<TPending*>(LL_Append(pending, &lastPending)) = {g.rootCluster, g.rootCluster, rootChain};
    while (LL_Size(pending) > 0 && !walk.stopped) {
        TPending directory = *static_cast<TPending*>(LL_Get(pending, 0));
        LL_Delete(pending, 0);
        if (LL_Size(pending) == 0) lastPending = nullptr;
        walk.result->directories++;
        checkDirectory(walk, directory, pending, &lastPending);
        directory.chain.release();
    }
    for (PLinkedList node = pending->head; node != nullptr; node = node->next)
        static_cast<TPending*>(node->data)->chain.release();
    LL_Free(pending);
}

// The boot record against the device before anything is read: a volume that ends past the device, or a
// FAT longer than the volume's clusters could need, stops the check (nothing after it could be trusted,
// and a vast FAT would be read for nothing).
bool recordFits(TWalk& walk, const u8* bootRecord) {
    const fat32::TBootRecord* record = reinterpret_cast<const fat32::TBootRecord*>(bootRecord);
    const fat32::TGeometry& g = walk.geometry;
    const u32 totalSectors = diskbytes::le32(record->totalSectors);
    const u32 deviceSectors = walk.volume->device->maxSectorCount;
    // The volume is sectors base .. base + total - 1 (the format's count starts at the base sector).
    if (static_cast<u64>(g.base) + totalSectors > deviceSectors) {
        report(walk, cpVolumePastDevice, totalSectors, deviceSectors);
        return false;
    }
    // The format gives the FAT one entry per cluster the volume's sectors could form, rounded down to
    // whole sectors; a sector more is allowed for tools that round up.
    const u64 neededEntries = totalSectors / g.sectorsPerCluster;
    const u64 entriesPerSector = g.bytesPerSector / fat32::FAT_ENTRY_SIZE;
    const u64 mostSectors = (neededEntries + entriesPerSector - 1) / entriesPerSector + 1;
    const u64 fatBytes = static_cast<u64>(g.fatSectors) * g.bytesPerSector;
    if (g.fatSectors > mostSectors || fatBytes > LARGEST_BUFFER) {
        report(walk, cpFatTooLarge, g.fatSectors, static_cast<u32>(mostSectors));
        return false;
    }
    return true;
}

}  // namespace

TCheckResult checkVolume(PStorage_Volume volume, u32 sectorBudget) {
    TCheckResult result = {LL_New(sizeof(TCheckFinding)), 0, 0, 0, 0, true, 0};
    TWalk walk;
    walk.volume = volume;
    walk.result = &result;
    walk.lastFinding = nullptr;
    walk.bounded = sectorBudget != 0;
    walk.budget = sectorBudget;
    walk.stopped = false;
    volume->device->ioError = ioNone;
    u8* bootRecord = fat32::readBootRecord(volume);
    if (volume->device->ioError != ioNone) {
        report(walk, cpReadError, volume->device->ioErrorSector, 0);
        kfree(bootRecord);
        return result;
    }
    if (!fat32::readGeometry(volume, bootRecord, &walk.geometry)) {
        report(walk, cpUnreadable, 0, 0);
        kfree(bootRecord);
        return result;
    }
    const fat32::TGeometry& g = walk.geometry;
    result.clusterCount = g.clusterCount;
    if (!recordFits(walk, bootRecord)) {
        kfree(bootRecord);
        return result;
    }
    kfree(bootRecord);
    const u64 fatBytes = static_cast<u64>(g.fatSectors) * g.bytesPerSector;   // below LARGEST_BUFFER
    const u64 clusterBytes = static_cast<u64>(g.sectorsPerCluster) * g.bytesPerSector;
    if (fatBytes > kalloc_limit() || g.clusterCount > kalloc_limit() || clusterBytes > kalloc_limit() ||
        (walk.bounded && g.fatSectors > walk.budget)) {
        result.complete = false;   // too large to hold, or to read within the budget: not checked
        return result;
    }
    walk.fat = static_cast<u8*>(kalloc(static_cast<u32>(fatBytes)));
    // The FAT in runs of sectors, one device call each.
    constexpr u32 FAT_RUN = 64;
    for (u32 i = 0; i < g.fatSectors; i += FAT_RUN) {
        const u32 count = g.fatSectors - i < FAT_RUN ? g.fatSectors - i : FAT_RUN;
        if (!readSectors(walk, g.fatStart + i, count, walk.fat + i * g.bytesPerSector)) break;
    }
    walk.state = static_cast<u8*>(kalloc(g.clusterCount));
    fill_bytes(walk.state, UNCLAIMED, g.clusterCount);
    walk.state[0] = CLAIMED;   // cluster 0 is reserved by the format
    walk.cluster = static_cast<u8*>(kalloc(static_cast<u32>(clusterBytes)));

    if (!walk.stopped) walkDirectories(walk);
    // Orphans only after a whole walk: a walk cut short leaves clusters unclaimed that are not orphans.
    for (u32 c = fat32::ROOT_CLUSTER; c < g.fatEntries && !walk.stopped; c++) {
        const bool marked = fatEntry(walk, c) != fat32::FAT_FREE;
        if (marked && (c >= g.clusterCount || walk.state[c] == UNCLAIMED)) report(walk, cpOrphanCluster, c, 0);
    }
    kfree(walk.cluster);
    kfree(walk.state);
    kfree(walk.fat);
    return result;
}

void freeResult(TCheckResult* result) {
    LL_Free(result->findings);
    result->findings = nullptr;
}

const char* problemText(TCheckProblem problem) {
    switch (problem) {
    case cpUnreadable: return "no volume of this layout on the device";
    case cpChainLoops: return "chain loops back at cluster";
    case cpChainsCross: return "chains cross at cluster";
    case cpChainLeavesVolume: return "chain leaves the volume after cluster";
    case cpChainHitsFree: return "chain runs into a free cluster after cluster";
    case cpChainHitsBad: return "chain runs into a bad cluster after cluster";
    case cpEntryOutsideVolume: return "entry points outside the volume, cluster";
    case cpEntryOnFreeCluster: return "entry points at free cluster";
    case cpOrphanCluster: return "marked used by nobody: cluster";
    case cpSizeBeyondChain: return "recorded size is longer than the chain of cluster";
    case cpBadDotEntry: return "\".\" or \"..\" names the wrong directory in cluster";
    case cpVolumePastDevice: return "the boot record's volume runs past the end of the device; its total sectors";
    case cpFatTooLarge: return "the boot record's FAT is larger than its volume needs; its FAT sectors";
    case cpControlName: return "a name holds control bytes in the directory at cluster";
    case cpReadError: return "the disk could not read sector";
    case cpMissingDotEntries: return "\".\" and \"..\" do not begin the directory at cluster";
    }
    return "unknown problem at cluster";
}

bool harmless(TCheckProblem problem) {
    return problem == cpOrphanCluster || problem == cpControlName || problem == cpMissingDotEntries;
}

bool isControlByte(u8 byte) { return byte < 0x20 || (byte >= 0x7F && byte < 0xA0); }

namespace {

// "text 12", or "text 12 (and 3 more findings)" when others follow.
char* describeFinding(const TCheckFinding& finding, u32 others) {
    char digits[12];
    char* line = stringConcat(problemText(finding.problem), " ");
    char* joined = stringConcat(line, diskbytes::decimal(finding.cluster, digits));
    kfree(line);
    if (others == 0) return joined;
    char* more = stringConcat(joined, " (and ");
    kfree(joined);
    joined = stringConcat(more, diskbytes::decimal(others, digits));
    kfree(more);
    more = stringConcat(joined, others == 1 ? " more finding)" : " more findings)");
    kfree(joined);
    return more;
}

}  // namespace

char* mountVerdict(PStorage_Volume volume, char** note) {
    *note = nullptr;
    TCheckResult result = checkVolume(volume, MOUNT_SECTOR_BUDGET);
    const TCheckFinding* firstHarmful = nullptr;
    const TCheckFinding* firstHarmless = nullptr;
    u32 harmful = 0, mild = 0;
    for (PLinkedList node = result.findings->head; node != nullptr; node = node->next) {
        const TCheckFinding* f = static_cast<const TCheckFinding*>(node->data);
        if (harmless(f->problem)) {
            if (mild++ == 0) firstHarmless = f;
        } else if (harmful++ == 0) {
            firstHarmful = f;
        }
    }
    char* reason = firstHarmful != nullptr ? describeFinding(*firstHarmful, harmful + mild - 1) : nullptr;
    if (reason == nullptr && firstHarmless != nullptr) *note = describeFinding(*firstHarmless, mild - 1);
    else if (reason == nullptr && !result.complete)
        *note = stringCopy("too large to check within the start's budget; not checked");
    freeResult(&result);
    return reason;
}

}  // namespace fat32check
