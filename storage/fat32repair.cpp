// storage/fat32repair.cpp
#include "storage/fat32repair.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32.h"
#include "storage/growable.h"
#include "storage/fat32check.h"

namespace fat32repair {

namespace {

constexpr u8 UNCLAIMED = 0;
constexpr u8 CLAIMED = 1;
constexpr u8 IN_THIS_CHAIN = 2;
constexpr u32 NONE = 0;   // cluster 0 is reserved: never part of a chain
constexpr u32 ENTRY_SIZE = sizeof(fat32::TDirectory);
constexpr u8 NAME_REPLACEMENT = '_';

struct TRepair {
    PStorage_Volume volume;
    fat32::TGeometry g;
    u8* fat;         // the whole FAT, changed in memory and written back at the end
    u8* state;       // per cluster
    u8* scratch;     // one cluster
    u32 clusterBytes;
    u32 nextFree;    // where the search for a free cluster goes on
    TRepairResult* result;
    bool failed;
};

bool moveSectors(TRepair& r, bool write, u32 first, u32 count, void* buffer) {
    if (r.failed) return false;
    PStorage_Device device = r.volume->device;
    device->ioError = ioNone;
    (write ? device->writeHook : device->readHook)(device, first, count, buffer);
    // Each mend is on the medium before the next one starts: the order of the writes is what keeps a cut
    // repair harmless.
    if (write && device->ioError == ioNone) flushWrites(device, first + count - 1);
    if (device->ioError != ioNone) r.failed = true;
    return !r.failed;
}

u32 clusterSector(const TRepair& r, u32 cluster) { return r.g.dataStart + cluster * r.g.sectorsPerCluster; }

u32 fatEntry(const TRepair& r, u32 cluster) {
    if (cluster >= r.g.fatEntries) return fat32::FAT_BAD;
    return diskbytes::le32(r.fat + fat32::FAT_ENTRY_SIZE * cluster);
}

void setFat(TRepair& r, u32 cluster, u32 value) {
    if (cluster < r.g.fatEntries) diskbytes::putLE32(r.fat + fat32::FAT_ENTRY_SIZE * cluster, value);
}

bool inVolume(const TRepair& r, u32 cluster) { return cluster >= fat32::ROOT_CLUSTER && cluster < r.g.clusterCount; }

// The cluster reading goes on to after `cluster`, or NONE: the way readfile follows a chain (it stops before a
// cluster outside the volume and before one whose own entry is free or bad).
u32 following(const TRepair& r, u32 cluster) {
    const u32 entry = fatEntry(r, cluster);
    if (entry == fat32::FAT_END || !inVolume(r, entry)) return NONE;
    const u32 after = fatEntry(r, entry);
    return after == fat32::FAT_FREE || after == fat32::FAT_BAD ? NONE : entry;
}

// A cluster free in the FAT and held by nobody, taken (marked the end of a chain and claimed); NONE when
// the volume has none left.
u32 takeFreeCluster(TRepair& r) {
    for (; r.nextFree < r.g.clusterCount; r.nextFree++) {
        const u32 c = r.nextFree;
        if (c >= fat32::FIRST_FREE_CLUSTER && fatEntry(r, c) == fat32::FAT_FREE && r.state[c] == UNCLAIMED) {
            setFat(r, c, fat32::FAT_END);
            r.state[c] = CLAIMED;
            return c;
        }
    }
    return NONE;
}

// Copies the chain that reading follows from `start` (clusters some other chain holds) into free clusters,
// linked in the same order; answers the copy's first cluster, or NONE when the volume had no room (what was
// copied so far is given back).
u32 copyChain(TRepair& r, u32 start) {
    u32 first = NONE, last = NONE, steps = 0;
    for (u32 c = start; c != NONE && steps < r.g.clusterCount; c = following(r, c), steps++) {
        const u32 copy = takeFreeCluster(r);
        if (copy == NONE) {
            for (u32 k = first; k != NONE;) {   // give the partial copy back
                const u32 next = fatEntry(r, k) == fat32::FAT_END ? NONE : fatEntry(r, k);
                setFat(r, k, fat32::FAT_FREE);
                r.state[k] = UNCLAIMED;
                r.result->clustersCopied--;
                k = next;
            }
            r.nextFree = fat32::FIRST_FREE_CLUSTER;
            return NONE;
        }
        if (!moveSectors(r, false, clusterSector(r, c), r.g.sectorsPerCluster, r.scratch) ||
            !moveSectors(r, true, clusterSector(r, copy), r.g.sectorsPerCluster, r.scratch))
            return NONE;
        r.result->clustersCopied++;
        if (last == NONE) first = copy;
        else setFat(r, last, copy);
        last = copy;
        if (fatEntry(r, c) == fat32::FAT_END) break;
    }
    return first;
}

// Claims the chain from `first` (in the volume, unclaimed, its own entry neither free nor bad), mending it on
// the way: a loop or a run into what no chain may hold ends it there, a run into another chain continues in a
// copy of the rest. Answers the number of clusters the chain holds afterwards.
u32 claimChain(TRepair& r, u32 first) {
    u32 count = 0;
    u32 c = first;
    r.state[c] = IN_THIS_CHAIN;
    u32* held = nullptr;   // the clusters marked IN_THIS_CHAIN, to mark them CLAIMED at the end
    u32 capacity = 0, heldCount = 0;
    auto remember = [&](u32 cluster) {
        if (heldCount == capacity) {
            const u32 grown = capacity == 0 ? 16 : capacity * 2;
            u32* items = static_cast<u32*>(kalloc(grown * sizeof(u32)));
            if (held != nullptr) {
                copy_bytes(held, items, heldCount * sizeof(u32));
                kfree(held);
            }
            held = items;
            capacity = grown;
        }
        held[heldCount++] = cluster;
        count++;
    };
    remember(c);
    for (;;) {
        const u32 entry = fatEntry(r, c);
        if (entry == fat32::FAT_END) break;
        const u32 next = following(r, c);
        if (next == NONE) {   // into a free, bad or outside cluster, or a reserved mark
            setFat(r, c, fat32::FAT_END);
            r.result->chainsEnded++;
            break;
        }
        if (r.state[next] == IN_THIS_CHAIN) {   // a loop: reading stops before the cluster it has read
            setFat(r, c, fat32::FAT_END);
            r.result->chainsEnded++;
            break;
        }
        if (r.state[next] == CLAIMED) {   // another chain's: this one goes on in a copy of the rest
            const u32 copy = copyChain(r, next);
            if (copy == NONE) {
                setFat(r, c, fat32::FAT_END);
                r.result->notCopied++;
            } else {
                setFat(r, c, copy);
                for (u32 k = copy; k != NONE; k = fatEntry(r, k) == fat32::FAT_END ? NONE : fatEntry(r, k))
                    count++;
            }
            break;
        }
        c = next;
        r.state[c] = IN_THIS_CHAIN;
        remember(c);
    }
    // Every cluster remembered is the chain's own now (the copy's clusters were claimed as they were taken).
    for (u32 i = 0; i < heldCount; i++) r.state[held[i]] = CLAIMED;
    if (held != nullptr) kfree(held);
    return count;
}

bool isDot(const fat32::TDirectory& e) { return fat32::compareArray(e.name, fat32::DOT_NAME); }
bool isDotDot(const fat32::TDirectory& e) { return fat32::compareArray(e.name, fat32::DOTDOT_NAME); }

void setCluster(fat32::TDirectory& e, u32 cluster) {
    diskbytes::putLE16(e.clusterHigh, static_cast<u16>(cluster >> 16));
    diskbytes::putLE16(e.clusterLow, static_cast<u16>(cluster));
}

bool mendName(fat32::TDirectory& e) {
    bool changed = false;
    for (u32 i = 0; i < fat32::SHORT_NAME_LENGTH; i++)
        if (fat32check::isControlByte(static_cast<u8>(e.name[i]))) {
            e.name[i] = NAME_REPLACEMENT;
            changed = true;
        }
    for (u32 i = 0; i < fat32::EXTENSION_LENGTH; i++)
        if (e.extension[i] != 0 && fat32check::isControlByte(static_cast<u8>(e.extension[i]))) {
            e.extension[i] = NAME_REPLACEMENT;
            changed = true;
        }
    return changed;
}

struct TPending {
    u32 cluster;
    u32 parent;
};

// The directories still to repair, taken first in first out.
using TQueue = TGrowable<TPending>;

// The clusters of a claimed directory's chain, in order (the FAT is mended by now: it ends).
u32 chainLength(const TRepair& r, u32 first) {
    u32 n = 0;
    for (u32 c = first; c != NONE && n < r.g.clusterCount; n++) c = fatEntry(r, c) == fat32::FAT_END ? NONE : fatEntry(r, c);
    return n;
}

// Mends the entries of one directory (already claimed) and writes it back when anything changed.
void repairDirectory(TRepair& r, const TPending& directory, TQueue& pending) {
    const u32 clusters = chainLength(r, directory.cluster);
    const u64 bytes64 = static_cast<u64>(clusters) * r.clusterBytes;
    if (clusters == 0 || bytes64 > kalloc_limit()) return;
    const u32 bytes = static_cast<u32>(bytes64);
    u8* buffer = static_cast<u8*>(kalloc(bytes));
    u32* where = static_cast<u32*>(kalloc(clusters * sizeof(u32)));
    u32 c = directory.cluster;
    for (u32 i = 0; i < clusters; i++) {
        where[i] = c;
        moveSectors(r, false, clusterSector(r, c), r.g.sectorsPerCluster, buffer + i * r.clusterBytes);
        c = fatEntry(r, c);
    }
    bool changed = false;
    u32 kept = 0, slot = 0;
    const u32 slots = bytes / ENTRY_SIZE;
    for (; slot < slots && !r.failed; slot++) {
        fat32::TDirectory entry;
        copy_bytes(buffer + slot * ENTRY_SIZE, &entry, ENTRY_SIZE);
        if (entry.name[0] == 0) break;
        bool keep = true;
        if (mendName(entry)) {
            r.result->namesMended++;
            changed = true;
        }
        const u32 first = fat32::entryCluster(&entry);
        if (isDot(entry) || isDotDot(entry)) {
            const u32 expected = isDot(entry) ? directory.cluster : directory.parent;
            if (first != expected) {
                setCluster(entry, expected);
                r.result->dotsMended++;
                changed = true;
            }
        } else if (!inVolume(r, first) || fatEntry(r, first) == fat32::FAT_FREE || fatEntry(r, first) == fat32::FAT_BAD) {
            keep = false;   // nothing of it can be read
        } else {
            u32 start = first;
            u32 length = 0;
            if (r.state[first] != UNCLAIMED && entry.attributes == fat32::ATTR_DIRECTORY) {
                keep = false;   // a directory reached twice (or its own ancestor): its first holder keeps it
            } else if (r.state[first] != UNCLAIMED) {   // another chain holds it: this file gets a copy
                start = copyChain(r, first);
                if (start == NONE) {
                    r.result->notCopied++;
                    keep = false;
                } else {
                    setCluster(entry, start);
                    changed = true;
                    length = chainLength(r, start);
                }
            } else {
                length = claimChain(r, first);
            }
            if (keep && entry.attributes == fat32::ATTR_DIRECTORY) {
                if (!pending.push({start, directory.cluster})) r.failed = true;   // more than one heap block holds
            } else if (keep) {
                const u64 chainBytes = static_cast<u64>(length) * r.clusterBytes;
                if (fat32::entrySize(&entry) > chainBytes) {
                    diskbytes::putLE32(entry.fileSize, static_cast<u32>(chainBytes));
                    r.result->sizesFitted++;
                    changed = true;
                }
            }
        }
        if (!keep) {
            r.result->entriesCut++;
            changed = true;
            continue;
        }
        copy_bytes(&entry, buffer + kept * ENTRY_SIZE, ENTRY_SIZE);
        kept++;
    }
    u32 end = slot;   // slots from `kept` to here held entries that are gone now
    const auto* listed = reinterpret_cast<const fat32::TDirectory*>(buffer);
    const bool dotsLead = kept >= 2 && isDot(listed[0]) && isDotDot(listed[1]);
    if (!dotsLead && !r.failed) {
        // "." and ".." first, the other entries after them in their order; dot entries elsewhere go.
        u32 others = 0;
        for (u32 i = 0; i < kept; i++) others += !(isDot(listed[i]) || isDotDot(listed[i]));
        if (others + 2 <= slots) {
            u8* rebuilt = static_cast<u8*>(kalloc(bytes));
            fill_bytes(rebuilt, 0, bytes);
            fat32::TDirectory dots[2];
            fill_bytes(dots, 0, sizeof(dots));
            copy_bytes(fat32::DOT_NAME, dots[0].name, fat32::SHORT_NAME_LENGTH);
            copy_bytes(fat32::DOTDOT_NAME, dots[1].name, fat32::SHORT_NAME_LENGTH);
            dots[0].attributes = dots[1].attributes = fat32::ATTR_DIRECTORY;
            setCluster(dots[0], directory.cluster);
            setCluster(dots[1], directory.parent);
            copy_bytes(dots, rebuilt, sizeof(dots));
            u32 placed = 2;
            for (u32 i = 0; i < kept; i++)
                if (!(isDot(listed[i]) || isDotDot(listed[i])))
                    copy_bytes(&listed[i], rebuilt + ENTRY_SIZE * placed++, ENTRY_SIZE);
            copy_bytes(rebuilt, buffer, bytes);
            kfree(rebuilt);
            if (placed > end) end = placed;
            kept = placed;
            r.result->dotsMended++;
            changed = true;
        }
    }
    if (changed && !r.failed) {
        fill_bytes(buffer + kept * ENTRY_SIZE, 0, (end - kept) * ENTRY_SIZE);   // the gone ones' old slots
        for (u32 i = 0; i < clusters; i++)
            moveSectors(r, true, clusterSector(r, where[i]), r.g.sectorsPerCluster, buffer + i * r.clusterBytes);
    }
    kfree(where);
    kfree(buffer);
}

bool readable(PStorage_Volume volume, fat32::TGeometry* g) {
    u8* record = fat32::readBootRecord(volume);
    const bool ok = volume->device->ioError == ioNone && fat32::readGeometry(volume, record, g);
    kfree(record);
    return ok;
}

}  // namespace

TRepairResult repairVolume(PStorage_Volume volume) {
    TRepairResult result = {false, 0, 0, 0, 0, 0, 0, 0, 0};
    // A boot record that does not fit the device is beyond mending here: the check's verdict on it decides.
    fat32check::TCheckResult before = fat32check::checkVolume(volume);
    bool recordBroken = false;
    for (PLinkedList node = before.findings->head; node != nullptr; node = node->next) {
        const auto problem = static_cast<const fat32check::TCheckFinding*>(node->data)->problem;
        recordBroken |= problem == fat32check::cpUnreadable || problem == fat32check::cpVolumePastDevice ||
                        problem == fat32check::cpFatTooLarge || problem == fat32check::cpReadError;
    }
    fat32check::freeResult(&before);
    TRepair r;
    volume->device->ioError = ioNone;
    if (recordBroken || !readable(volume, &r.g)) return result;
    const u64 fatBytes = static_cast<u64>(r.g.fatSectors) * r.g.bytesPerSector;
    r.clusterBytes = r.g.sectorsPerCluster * r.g.bytesPerSector;
    if (fatBytes > kalloc_limit() || r.g.clusterCount > kalloc_limit()) return result;
    r.volume = volume;
    r.result = &result;
    r.failed = false;
    r.nextFree = fat32::FIRST_FREE_CLUSTER;
    r.fat = static_cast<u8*>(kalloc(static_cast<u32>(fatBytes)));
    u8* original = static_cast<u8*>(kalloc(static_cast<u32>(fatBytes)));
    moveSectors(r, false, r.g.fatStart, r.g.fatSectors, r.fat);
    copy_bytes(r.fat, original, static_cast<u32>(fatBytes));
    r.state = static_cast<u8*>(kalloc(r.g.clusterCount));
    fill_bytes(r.state, UNCLAIMED, r.g.clusterCount);
    r.state[0] = CLAIMED;
    r.scratch = static_cast<u8*>(kalloc(r.clusterBytes));

    // The root keeps its first cluster whatever its FAT entry says.
    const u32 root = r.g.rootCluster;
    if (fatEntry(r, root) == fat32::FAT_FREE || fatEntry(r, root) == fat32::FAT_BAD) {
        setFat(r, root, fat32::FAT_END);
        result.chainsEnded++;
    }
    claimChain(r, root);
    TQueue pending = {};
    pending.push({root, root});
    for (u32 next = 0; next < pending.count && !r.failed; next++) {
        const TPending directory = pending.items[next];
        repairDirectory(r, directory, pending);
    }
    pending.release();

    // What nobody reached is free again.
    for (u32 c = fat32::ROOT_CLUSTER; c < r.g.fatEntries && !r.failed; c++)
        if (fatEntry(r, c) != fat32::FAT_FREE && (c >= r.g.clusterCount || r.state[c] == UNCLAIMED)) {
            setFat(r, c, fat32::FAT_FREE);
            result.lostFreed++;
        }
    // The FAT sectors that changed.
    for (u32 s = 0; s < r.g.fatSectors && !r.failed; s++) {
        const u32 offset = s * r.g.bytesPerSector;
        bool same = true;
        for (u32 b = 0; b < r.g.bytesPerSector && same; b++) same = r.fat[offset + b] == original[offset + b];
        if (!same) moveSectors(r, true, r.g.fatStart + s, 1, r.fat + offset);
    }
    result.repaired = !r.failed;
    kfree(r.scratch);
    kfree(r.state);
    kfree(original);
    kfree(r.fat);
    return result;
}

}  // namespace fat32repair
