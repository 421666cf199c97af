// storage/fat32.cpp
// The volume and its files: the boot record and its geometry, the start of every operation, reading and
// writing whole files, detection at start (with the consistency check's verdict) and the filesystem table.
#include "storage/fat32.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32_internal.h"
#include "storage/fat32check.h"

using diskbytes::le16;
using diskbytes::le32;

namespace fat32 {

namespace {

struct State {
    PFilesystem filesystem;   // the table registered with the storage manager; null before init
};
State state;

}  // namespace

namespace internal {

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

}  // namespace internal

using namespace internal;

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
    // Whole runs of consecutive clusters per device call. They cover the buffer, and a read that fails leaves
    // zeros, so only an empty file's byte is cleared here.
    if (sectors == 0) buffer[0] = 0;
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

namespace {

// Copying costs time as a device command does: a run whose whole sectors are more than this goes in two calls,
// its whole sectors straight from the caller's bytes and the rest from a padded copy.
constexpr u32 COPIED_RUN_BYTES = 64 * 1024;

// Sectors first..end of the content from a copy: the caller's bytes from `first` on, then zeros.
void writePadded(PStorage_Device device, const TGeometry& g, const TClusters& chain, const u8* bytes, u32 size,
                 u32 first, u32 end) {
    const u32 offset = first * g.bytesPerSector, runBytes = (end - first) * g.bytesPerSector;
    const u32 left = offset < size ? size - offset : 0, words = left / 4;
    u8* buffer = static_cast<u8*>(kalloc(runBytes));
    copy_words(reinterpret_cast<const u32*>(bytes + offset), reinterpret_cast<u32*>(buffer), words);
    copy_bytes(bytes + offset + 4 * words, buffer + 4 * words, left - 4 * words);
    fill_bytes(buffer + left, 0, runBytes - left);
    writeCached(device, chainSector(g, chain, first), end - first, buffer);
    kfree(buffer);
}

// The content into the clusters of `chain`, a run of consecutive clusters per device call, left in the drive's
// cache (the chain's flush puts both on the medium). The run that holds the last, partly filled sector (and
// any after it) goes from a copy padded with zeros, in the same call when its whole sectors are few;
// everything else straight from the caller's bytes.
void writeContent(PStorage_Device device, const TGeometry& g, const TClusters& chain, const u8* bytes, u32 size,
                  u32 sectors) {
    u32 whole = size / g.bytesPerSector;
    if (whole > sectors) whole = sectors;
    for (u32 i = 0; i < sectors;) {
        const u32 end = runEnd(g, chain, i, sectors);
        if (end <= whole) {
            writeCached(device, chainSector(g, chain, i), end - i, bytes + i * g.bytesPerSector);
        } else if (i < whole && (whole - i) * g.bytesPerSector > COPIED_RUN_BYTES) {
            writeCached(device, chainSector(g, chain, i), whole - i, bytes + i * g.bytesPerSector);
            writePadded(device, g, chain, bytes, size, whole, end);
        } else {
            writePadded(device, g, chain, bytes, size, i, end);
        }
        i = end;
    }
}

}  // namespace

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
    TDirectoryView view = emptyView();   // freed below even when no walk ran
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
        owned = ownedClusters(cursor, view, slot);
        if (slot >= 0) old = chainOf(cursor, entryCluster(&view.entries[slot]));
        chain = freeClustersOf(cursor, clustersNeeded, owned.clusters);
        if (chain.count < clustersNeeded) *error = fatVolumeFull;
    }
    ioResult(volume->device, error);   // every check above stands on what could be read

    if (*error == fatOK) {
        // 1 and 2: the new content and its chain, in clusters nobody holds; until the entry moves to them
        // nobody reaches them either. The drive may keep them in its cache in any order: the flush at the
        // end of the chain puts both on the medium before the entry may point at them.
        writeContent(volume->device, g, chain, static_cast<const u8*>(data), size, sectorsNeeded);
        for (u32 i = 0; i + 1 < chain.count; i++) cursorWrite(cursor, chain.items[i], chain.items[i + 1]);
        cursorWrite(cursor, chain.items[chain.count - 1], FAT_END);
        flushCursor(cursor);

        // 3: the switch, one sector, on the medium before any cluster of the old chain is freed.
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
        // the set of held clusters could not be built whole, nothing is freed: a leak, never a loss. The
        // save is whole once the entry is on the medium, so these sectors are not flushed: a cut that loses
        // them leaves the old clusters marked used by nobody, as a cut just before them would.
        for (u32 i = 0; i < old.count && owned.complete && !holds(owned.clusters, old.items[i]); i++)
            cursorWrite(cursor, old.items[i], FAT_FREE);
        writeBackCursor(cursor);
    }
    freeClusters(chain);
    freeClusters(owned.clusters);
    freeClusters(old);
    freeView(view);
    closeCursor(cursor);
    ioResult(volume->device, error);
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
        volume.filesystem = state.filesystem;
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

PFilesystem filesystem() { return state.filesystem; }

void reset() { state = {}; }

StorageError storageError(u32 code) {
    switch (code) {
    case fatOK: return StorageError::None;
    case fatNotFound: return StorageError::NotFound;
    case fatBadName: return StorageError::BadName;
    case fatBadVolume: return StorageError::BadVolume;
    case fatExists: return StorageError::Exists;
    case fatReadError: return StorageError::ReadError;
    case fatWriteError: return StorageError::WriteError;
    case fatVolumeFull: return StorageError::VolumeFull;
    case fatDirectoryFull: return StorageError::DirectoryFull;
    case fatTooLarge: return StorageError::TooLarge;
    case fatReadOnly: return StorageError::ReadOnly;
    default: return StorageError::Unknown;
    }
}

namespace {

// The filesystem table's hooks: the operations above, their codes put into the storage vocabulary.
void tableWrite(PStorage_Volume volume, const char* path, const char* name, u32 size, const void* data,
                StorageError* error) {
    u32 code = fatOK;
    writefile(volume, path, name, size, data, &code);
    *error = storageError(code);
}

u32 tableRead(PStorage_Volume volume, const char* path, const char* name, StorageError* error, void** data,
              u32* size) {
    u32 code = fatOK;
    const u32 answer = readfile(volume, path, name, &code, data, size);
    *error = storageError(code);
    return answer;
}

u32 tableCreateDir(PStorage_Volume volume, const char* path, const char* name, u32 attributes,
                   StorageError* error) {
    u32 code = fatOK;
    const u32 cluster = createDirHook(volume, path, name, attributes, &code);
    *error = storageError(code);
    return cluster;
}

PLinkedListBase tableReadDir(PStorage_Volume volume, const char* path, StorageError* error) {
    u32 code = fatOK;
    PLinkedListBase entries = readDirHook(volume, path, &code);
    *error = storageError(code);
    return entries;
}

StorageError tableLookup(PStorage_Volume volume, const char* path, const char* name, PDirectory_Entry entry) {
    return storageError(lookupEntry(volume, path, name, entry));
}

}  // namespace

void init() {
    TracerScope trace("fat32.init()");
    TFilesystem table;
    table.name = "FAT32";
    table.writeHook = tableWrite;
    table.readHook = tableRead;
    table.createHook = create_volume;
    table.detectHook = detectVolumes;
    table.createDirHook = tableCreateDir;
    table.readDirHook = tableReadDir;
    table.lookupHook = tableLookup;
    state.filesystem = StorageManagment::register_filesystem(&table);
}

}  // namespace fat32
