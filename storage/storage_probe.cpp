// storage/storage_probe.cpp
#include "storage/storage_probe.h"
#include "platform/cpu.h"
#include "platform/lowlevel.h"
#include "lib/lists.h"
#include "memory/heap.h"
#include "storage/storagemanagement.h"

volatile u32 probe_disk_request = 0;
volatile u32 probe_disk_done = 0;
volatile u32 probe_disk_status = spsDone;
volatile u32 probe_disk_bytes = 0;
volatile u32 probe_disk_raw_first = 0;
volatile u64 probe_disk_file_cycles = 0;
volatile u64 probe_disk_raw_cycles = 0;

namespace {
constexpr u32 DEFAULT_BYTES = 1024 * 1024;
constexpr u32 MOST_BYTES = 2 * 1024 * 1024;
const char PROBE_FILE[] = "BENCH";

bool sameBytes(const u8* a, const u8* b, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The file written through the filesystem and read back: true when it came back as written.
bool fileRound(PStorage_Volume volume, const u8* data, u32 bytes) {
    void* back = nullptr;
    u32 size = 0;
    StorageError error = StorageError::None;
    const u64 start = read_tsc();
    volume->filesystem->writeHook(volume, "/", PROBE_FILE, bytes, data, &error);
    const u32 found = volume->filesystem->readHook(volume, "/", PROBE_FILE, &error, &back, &size);
    probe_disk_file_cycles = read_tsc() - start;
    const bool same = found == 0 && size == bytes && sameBytes(data, static_cast<const u8*>(back), bytes);
    if (found == 0) kfree(back);
    return same;
}

// The same number of sectors raw, in the device's last sectors.
bool rawRound(PStorage_Device device, u8* data, u32 bytes) {
    const u32 sectors = bytes / device->sectorSize;
    const u32 first = device->maxSectorCount - sectors;
    u8* raw = static_cast<u8*>(kalloc(bytes));
    const u64 start = read_tsc();
    device->writeHook(device, first, sectors, data);
    flushWrites(device, first + sectors - 1);
    device->readHook(device, first, sectors, raw);
    probe_disk_raw_cycles = read_tsc() - start;
    const bool same = sameBytes(data, raw, bytes);
    kfree(raw);
    return same;
}

TStorageProbeStatus measure() {
    if (!(cpu_features_edx & CPU_FEATURE_TSC)) return spsNoCounter;
    PLinkedListBase devices = StorageManagment::get_device_list();
    PStorage_Device device = devices != nullptr ? static_cast<PStorage_Device>(LL_Get(devices, 0)) : nullptr;
    PStorage_Volume volume = device != nullptr ? static_cast<PStorage_Volume>(LL_Get(device->volumes, 0)) : nullptr;
    if (volume == nullptr || volume->filesystem == nullptr || device->sectorSize == 0) return spsNoVolume;
    const u32 bytes = probe_disk_bytes == 0 ? DEFAULT_BYTES : probe_disk_bytes;
    if (bytes > MOST_BYTES || bytes % device->sectorSize != 0) return spsBadSize;

    u8* data = static_cast<u8*>(kalloc(bytes));
    for (u32 i = 0; i < bytes; i++) data[i] = static_cast<u8>(i * 7 + (i >> 11));
    bool same;
    if (probe_disk_raw_first == 0) {
        same = fileRound(volume, data, bytes);
        same = rawRound(device, data, bytes) && same;
    } else {
        same = rawRound(device, data, bytes);
        same = fileRound(volume, data, bytes) && same;
    }
    kfree(data);
    return same ? spsDone : spsReadBackDiffers;
}
}  // namespace

void storage_probe_serve() {
    const u32 request = probe_disk_request;
    if (request == probe_disk_done) return;
    probe_disk_status = measure();
    probe_disk_done = request;
}
