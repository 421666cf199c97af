// tests/host/fakes/fake_disk.h
// An in-memory block device for the storage code: sectors in a host buffer behind a TStorage_Device's read
// and write hooks, with every transfer recorded and chosen sectors failing, so tests can check what the FAT32
// code read and wrote, what it does with a failing disk, and compare images byte for byte.
#pragma once
#include <cstring>
#include <set>
#include <vector>
#include "lib/types.h"
#include "storage/storagemanagement.h"

namespace fake {

struct Transfer {
    bool write;
    u32 sector;   // one entry per sector moved
};

struct HookCall {
    bool write;
    u32 first;
    u32 count;   // 0 in a write: a flush (flushWrites), `first` the sector it names
    bool operator==(const HookCall&) const = default;
};

class RamDisk {
public:
    explicit RamDisk(u32 sectors, u32 sectorSize = 512);
    ~RamDisk();
    RamDisk(const RamDisk&) = delete;
    RamDisk& operator=(const RamDisk&) = delete;

    // The device record whose hooks reach this disk (the storage manager may copy it).
    TStorage_Device device() const;

    u8* sector(u32 n) { return bytes.data() + static_cast<size_t>(n) * sector_size; }
    u32 u32At(u32 sectorNumber, u32 offset) const;
    void setU32(u32 sectorNumber, u32 offset, u32 value);

    std::vector<u8> bytes;
    std::vector<Transfer> transfers;
    std::vector<HookCall> calls;   // one entry per hook call
    u32 sector_size;
    u32 sector_count;
    u32 id;
    u32 out_of_range = 0;   // transfers that asked for a sector beyond the disk
    // Sectors whose transfer fails the way a drive error does: the hook records it in the device record
    // and moves nothing from that sector on. A failed transfer is still listed in `transfers`.
    std::set<u32> failing_reads;
    std::set<u32> failing_writes;
    bool fail_every_write = false;
    // A power cut: once this many sectors have been written, every later write fails (nothing reaches the disk).
    u32 writes_before_cut = 0xFFFFFFFF;
    // Flushes (write calls of no sectors) so far, and the ones, counted from 1, that fail as a drive's failed
    // FLUSH CACHE does (recorded with the sector the call names); with fail_every_write every flush fails.
    u32 flushes = 0;
    std::set<u32> failing_flushes;
    // With keep_written, the bytes of every hook call, in the order of `calls` (empty for reads and flushes),
    // so a test can rebuild what a drive that lost its unflushed writes would hold.
    bool keep_written = false;
    std::vector<std::vector<u8>> written;

    u32 writes() const;
};

}  // namespace fake
