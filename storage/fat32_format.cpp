// storage/fat32_format.cpp
// The format: a boot record, an empty FAT and a root directory holding "." and "..", written in an order that
// a power cut cannot turn into an old record over a half-written table.
#include "storage/fat32.h"
#include "console/console.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/fat32_internal.h"

using diskbytes::putLE16;
using diskbytes::putLE32;

namespace fat32 {

using namespace internal;

namespace {

const char OEM_NAME[8] = {'K', 'O', 'V', 'E', 'X', ' ', 'V', '1'};
const char FILESYSTEM_TYPE[8] = {'F', 'A', 'T', '3', '2', ' ', ' ', ' '};

}  // namespace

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

}  // namespace fat32
