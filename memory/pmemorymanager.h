// memory/pmemorymanager.h
// Physical memory as 1024 blocks of 4 MiB. Boot code and the virtual memory manager take whole blocks here;
// nothing smaller exists. The boot loader's memory map says which blocks are RAM: a block is present when an
// available region touches it and no reserved region touches it, even by one byte. Blocks 0-3 (the kernel's
// first 16 MiB) are never handed out. An impossible request (a block without RAM, a wrong owner) stops the
// machine through the general-protection trap. Called from the main flow and boot code only; no lock.
#pragma once
#include "lib/types.h"

namespace pmemorymanager {

constexpr u32 BLOCK_COUNT = 1024;
constexpr u32 BLOCK_SIZE = 4u * 1024 * 1024;
constexpr u32 BLOCK_SHIFT = 22;
constexpr u16 KERNEL_BLOCKS = 4;       // physical 0-16 MiB: the image, its tables and the kernel window
constexpr u16 HEAP_BLOCKS_NEEDED = 1;  // free blocks the kernel's boot needs for its heap
constexpr u16 FIRST_FREE_BLOCK = 2;    // new_block never answers 0 or 1

struct TPhysicalMemoryEntry {
    bool known;      // some memory-map region touched this block
    bool present;    // usable RAM, and no reserved region touches it
    bool allocated;
    u32 owner;       // 0 for the kernel and devices, else the owning page directory
} __attribute__((packed));
static_assert(sizeof(TPhysicalMemoryEntry) == 7);
static_assert(__builtin_offsetof(TPhysicalMemoryEntry, known) == 0);
static_assert(__builtin_offsetof(TPhysicalMemoryEntry, present) == 1);
static_assert(__builtin_offsetof(TPhysicalMemoryEntry, allocated) == 2);
static_assert(__builtin_offsetof(TPhysicalMemoryEntry, owner) == 3);

struct TPhysicalMemory {
    TPhysicalMemoryEntry blocks[BLOCK_COUNT];
};
static_assert(sizeof(TPhysicalMemory) == 7 * BLOCK_COUNT);

void init();
void walk_memory_map();   // rebuilds the table from multiboot_info's memory map
void set_memory_area_present(bool available, u64 base, u64 length);
void force_alloc_block(u16 block, u32 owner);
// Blocks with RAM that nobody holds: what the heap can still grow into.
u16 free_blocks();
// The RAM the boot loader's memory map reports as available, in whole MiB.
u32 available_mib();
bool alloc_block(u16 block, u32 owner);   // false when already allocated
u16 new_block(u32 owner);                 // the lowest free present block from 2 up; 0 when none is free
void free_block(u16 block, u32 owner);

// For the host tests
const TPhysicalMemory& physical_memory();
u32 available_blocks();   // present blocks as the memory-map walk counted them

}  // namespace pmemorymanager
