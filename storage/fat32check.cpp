// storage/fat32check.cpp
#include "storage/fat32check.h"
#include "kernel/lowlevel.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32.h"

namespace fat32check {

namespace {

constexpr u8 UNCLAIMED = 0;
constexpr u8 CLAIMED = 1;
constexpr u8 IN_THIS_CHAIN = 2;

struct TWalk {
    PStorage_Volume volume;
    const u8* bootRecord;
    fat32::TGeometry geometry;
    u8* fat;        // the whole FAT
    u8* state;      // per cluster
    TCheckResult* result;
};

void report(TWalk& walk, TCheckProblem problem, u32 cluster, u32 detail) {
    TCheckFinding* finding = static_cast<TCheckFinding*>(LL_Add(walk.result->findings));
    *finding = {problem, cluster, detail};
}

u32 fatEntry(const TWalk& walk, u32 cluster) {
    if (cluster >= walk.geometry.fatEntries) return fat32::FAT_BAD;
    return diskbytes::le32(walk.fat + fat32::FAT_ENTRY_SIZE * cluster);
}

// Claims the chain from `first` and answers its length in clusters; reports where it goes wrong.
u32 claimChain(TWalk& walk, u32 first) {
    const u32 count = walk.geometry.clusterCount;
    u32 length = 0;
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
        walk.state[cluster] = IN_THIS_CHAIN;
        length++;
        const u32 entry = fatEntry(walk, cluster);
        if (entry == fat32::FAT_END) break;
        if (entry == fat32::FAT_BAD) {
            report(walk, cpChainHitsBad, cluster, entry);
            break;
        }
        if (entry == fat32::FAT_FREE || entry >= count) {
            report(walk, entry == fat32::FAT_FREE ? cpChainHitsFree : cpChainLeavesVolume, cluster, entry);
            break;
        }
        if (fatEntry(walk, entry) == fat32::FAT_FREE) {
            report(walk, cpChainHitsFree, cluster, entry);
            break;
        }
        cluster = entry;
    }
    // Walk the same clusters again to turn "this chain" into "claimed".
    cluster = first;
    for (u32 i = 0; i < length && cluster < count && walk.state[cluster] == IN_THIS_CHAIN; i++) {
        walk.state[cluster] = CLAIMED;
        walk.result->usedClusters++;
        cluster = fatEntry(walk, cluster);
    }
    return length;
}

struct TPending {
    u32 cluster;
    u32 parent;
};

void walkDirectories(TWalk& walk) {
    const fat32::TGeometry& g = walk.geometry;
    PLinkedListBase pending = LL_New(sizeof(TPending));
    claimChain(walk, g.rootCluster);
    *static_cast<TPending*>(LL_Add(pending)) = {g.rootCluster, g.rootCluster};
    while (LL_Size(pending) > 0) {
        const TPending directory = *static_cast<TPending*>(LL_Get(pending, 0));
        LL_Delete(pending, 0);
        walk.result->directories++;
        PLinkedListBase entries = fat32::getDirEntries(walk.volume, directory.cluster, walk.bootRecord);
        for (u32 i = 0; i < LL_Size(entries); i++) {
            const fat32::TDirectory* entry = static_cast<const fat32::TDirectory*>(LL_Get(entries, i));
            const u32 first = fat32::entryCluster(entry);
            if (fat32::compareArray(entry->name, fat32::DOT_NAME) || fat32::compareArray(entry->name, fat32::DOTDOT_NAME)) {
                const u32 expected =
                    fat32::compareArray(entry->name, fat32::DOT_NAME) ? directory.cluster : directory.parent;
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
            const u32 length = claimChain(walk, first);
            const u64 chainBytes = static_cast<u64>(length) * g.sectorsPerCluster * g.bytesPerSector;
            if (isDirectory) *static_cast<TPending*>(LL_Add(pending)) = {first, directory.cluster};
            else if (fat32::entrySize(entry) > chainBytes) report(walk, cpSizeBeyondChain, first, fat32::entrySize(entry));
        }
        LL_Free(entries);
    }
    LL_Free(pending);
}

}  // namespace

TCheckResult checkVolume(PStorage_Volume volume) {
    TCheckResult result = {LL_New(sizeof(TCheckFinding)), 0, 0, 0, 0};
    TWalk walk;
    walk.volume = volume;
    walk.result = &result;
    u8* bootRecord = fat32::readBootRecord(volume);
    walk.bootRecord = bootRecord;
    if (!fat32::readGeometry(volume, bootRecord, &walk.geometry)) {
        report(walk, cpUnreadable, 0, 0);
        kfree(bootRecord);
        return result;
    }
    const fat32::TGeometry& g = walk.geometry;
    result.clusterCount = g.clusterCount;
    walk.fat = static_cast<u8*>(kalloc(g.fatSectors * g.bytesPerSector));
    for (u32 i = 0; i < g.fatSectors; i++)
        volume->device->readHook(volume->device, g.fatStart + i, 1, walk.fat + i * g.bytesPerSector);
    walk.state = static_cast<u8*>(kalloc(g.clusterCount));
    fill_bytes(walk.state, UNCLAIMED, g.clusterCount);
    walk.state[0] = CLAIMED;   // cluster 0 is reserved by the format

    walkDirectories(walk);
    for (u32 c = fat32::ROOT_CLUSTER; c < g.fatEntries; c++) {
        const bool marked = fatEntry(walk, c) != fat32::FAT_FREE;
        if (marked && (c >= g.clusterCount || walk.state[c] == UNCLAIMED)) report(walk, cpOrphanCluster, c, 0);
    }
    kfree(walk.state);
    kfree(walk.fat);
    kfree(bootRecord);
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
    }
    return "unknown problem at cluster";
}

}  // namespace fat32check
