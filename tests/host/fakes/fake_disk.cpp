// tests/host/fakes/fake_disk.cpp
#include "fakes/fake_disk.h"
#include <map>

namespace fake {
namespace {

std::map<u32, RamDisk*>& disks() {
    static std::map<u32, RamDisk*> all;
    return all;
}
u32 next_id = 1000;

RamDisk* diskOf(PStorage_Device device) {
    auto it = disks().find(device->controllerId);
    return it == disks().end() ? nullptr : it->second;
}

void move(PStorage_Device device, u32 first, u32 count, void* buffer, bool write) {
    RamDisk* disk = diskOf(device);
    if (disk == nullptr) return;
    disk->calls.push_back({write, first, count});
    if (disk->keep_written) {
        const u8* from = static_cast<const u8*>(buffer);
        const size_t bytes = write ? static_cast<size_t>(count) * disk->sector_size : 0;
        disk->written.emplace_back(from, from + bytes);
    }
    if (write && count == FLUSH_COUNT) {
        disk->flushes++;
        if (disk->fail_every_write || disk->failing_flushes.count(disk->flushes) != 0) {
            device->ioError = ioWriteFailed;
            device->ioErrorSector = first;
        }
        return;
    }
    u8* b = static_cast<u8*>(buffer);
    for (u32 i = 0; i < count; i++) {
        const u32 s = first + i;
        disk->transfers.push_back({write, s});
        bool cut = false;
        if (write) {
            cut = disk->writes_before_cut == 0;
            if (!cut && disk->writes_before_cut != 0xFFFFFFFF) disk->writes_before_cut--;
        }
        const bool fails = write ? cut || disk->fail_every_write || disk->failing_writes.count(s) != 0
                                 : disk->failing_reads.count(s) != 0;
        if (fails) {
            device->ioError = write ? ioWriteFailed : ioReadFailed;
            device->ioErrorSector = s;
            return;
        }
        if (s >= disk->sector_count) {
            disk->out_of_range++;
            continue;
        }
        if (write) std::memcpy(disk->sector(s), b + i * disk->sector_size, disk->sector_size);
        else std::memcpy(b + i * disk->sector_size, disk->sector(s), disk->sector_size);
    }
}

void readHook(PStorage_Device device, u32 first, u32 count, void* buffer) { move(device, first, count, buffer, false); }
void writeHook(PStorage_Device device, u32 first, u32 count, void* buffer) { move(device, first, count, buffer, true); }

}  // namespace

RamDisk::RamDisk(u32 sectors, u32 sectorSize)
    : bytes(static_cast<size_t>(sectors) * sectorSize, 0), sector_size(sectorSize), sector_count(sectors),
      id(next_id++) {
    disks()[id] = this;
}

RamDisk::~RamDisk() { disks().erase(id); }

TStorage_Device RamDisk::device() const {
    TStorage_Device d{};
    d.controller = ControllerRAM;
    d.controllerId = id;
    d.maxSectorCount = sector_count;
    d.sectorSize = sector_size;
    d.readHook = readHook;
    d.writeHook = writeHook;
    return d;
}

u32 RamDisk::u32At(u32 sectorNumber, u32 offset) const {
    const u8* p = bytes.data() + static_cast<size_t>(sectorNumber) * sector_size + offset;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}

void RamDisk::setU32(u32 sectorNumber, u32 offset, u32 value) {
    u8* p = sector(sectorNumber) + offset;
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(value >> (8 * i));
}

u32 RamDisk::writes() const {
    u32 n = 0;
    for (const Transfer& t : transfers) n += t.write ? 1 : 0;
    return n;
}

}  // namespace fake
