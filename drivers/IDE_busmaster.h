// drivers/IDE_busmaster.h
// The bus-master function of a PCI IDE controller (the PIIX's, as "Programming Interface for Bus Master IDE
// Controller", revision 1.0, describes it): a table of physical region descriptors in memory tells the
// controller where the sectors of one READ DMA or WRITE DMA command go, and three registers in the I/O space
// that the function's BAR4 names start it and report how it ended. Only the primary channel's registers
// (the first eight bytes) are used.
//
// This module knows the registers and the table; the IDE driver decides when to use them.
#pragma once
#include "lib/types.h"

namespace IDE {

// Offsets of the primary channel's registers from the BAR4 base.
constexpr u16 BM_COMMAND = 0;   // byte
constexpr u16 BM_STATUS = 2;    // byte
constexpr u16 BM_TABLE = 4;     // double word: the table's physical address, 4-byte aligned

constexpr u8 BM_COMMAND_START = 0x01;
constexpr u8 BM_COMMAND_TO_MEMORY = 0x08;   // the controller writes memory: a disk read

struct BusMasterStatus {
    u8 raw;
    static constexpr u8 ACTIVE = 0x01;      // the transfer has not reached the end of the table
    static constexpr u8 ERROR = 0x02;       // the controller failed to move data; written 1 to clear
    static constexpr u8 INTERRUPT = 0x04;   // the drive raised its interrupt line; written 1 to clear
    static constexpr u8 DRIVE0_DMA = 0x20;  // firmware's note that drive 0 can do DMA
    static constexpr u8 SIMPLEX = 0x80;
    static constexpr u8 ABSENT = 0xFF;      // nothing answers at the address
    bool active() const { return (raw & ACTIVE) != 0; }
    bool error() const { return (raw & ERROR) != 0; }
    bool interrupt() const { return (raw & INTERRUPT) != 0; }
};
static_assert(sizeof(BusMasterStatus) == 1);

// One entry of the table: a physically contiguous region of memory, inside one 64 KiB-aligned block.
struct TPhysicalRegion {
    u32 base;     // physical, even
    u16 bytes;    // even; 0 means 65536
    u16 flags;
};
static_assert(sizeof(TPhysicalRegion) == 8);
static_assert(__builtin_offsetof(TPhysicalRegion, bytes) == 4);
static_assert(__builtin_offsetof(TPhysicalRegion, flags) == 6);
constexpr u16 REGION_END_OF_TABLE = 0x8000;
constexpr u32 REGION_BOUNDARY = 0x10000;    // no region crosses a multiple of 64 KiB

// The most one command moves: 256 sectors (128 KiB, a sector count of 0 in the command), so a table never
// needs more than three regions (a 128 KiB run crosses at most two 64 KiB boundaries, and every 4 MiB page
// boundary is one of them).
constexpr u32 DMA_MAX_SECTORS = 256;
constexpr u32 REGION_TABLE_ENTRIES = 4;
constexpr u32 REGION_TABLE_BYTES = REGION_TABLE_ENTRIES * sizeof(TPhysicalRegion);   // 32: never crosses 64 KiB

// Physical address of a virtual one (the kernel's page directory in the kernel).
using TTranslate = u32 (*)(u32 address);

// Describes `bytes` of memory from `buffer` in the table: a region ends at every 64 KiB boundary and every
// 4 MiB page boundary (each page translated on its own), the last one marked. Answers the number of regions,
// or 0 when the buffer cannot be described: not 4-byte aligned, an odd or zero size, or more regions than
// `capacity`.
u32 describeRegions(const void* buffer, u32 bytes, TPhysicalRegion* table, u32 capacity, TTranslate translate);

}  // namespace IDE
