// memory/pmemorymanager.cpp
#include "memory/pmemorymanager.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "platform/multiboot.h"
#include "platform/tracer.h"

namespace pmemorymanager {

namespace {
struct State {
    TPhysicalMemory physical_memory;
    u32 available_blocks;   // present blocks as the memory-map walk counted them
};
State state;


constexpr u32 MMAP_AVAILABLE = 1;
constexpr u32 MMAP_SIZE_FIELD = 4;   // an entry's size counts the bytes after its own size field

TPhysicalMemoryEntry& entry(u16 block) { return state.physical_memory.blocks[block]; }
bool inRange(u16 block) { return block < BLOCK_COUNT; }
}  // namespace

void init() {
    TracerScope trace("pmemorymanager.init");
    writeTaggedLn("PMM", "INIT BEGIN.");
    walk_memory_map();
    for (u16 block = 0; block < KERNEL_BLOCKS; block++) force_alloc_block(block, 0);
    writeTagged("PMM", " ");
    writeInt(static_cast<i32>(state.available_blocks));
    writeStringLn("/1024 Block Available for Allocation.");
    writeTaggedLn("PMM", "INIT END.");
}

void walk_memory_map() {
    TracerScope trace("pmemorymanager.walk_memory_map");
    fill_bytes(&state.physical_memory, 0, sizeof(state.physical_memory));

    // The map lies in the first 4 MiB of physical memory, which the kernel window covers.
    u32 start = multiboot_info->mmap_addr + KERNEL_OFFSET;
    u32 end = start + multiboot_info->mmap_length;
    // Each entry must fit before the end as a whole: a truncated tail, or a size that points past the end,
    // is not followed.
    for (u32 at = start; at < end && end - at >= sizeof(memory_map_t);) {
        const memory_map_t* region = reinterpret_cast<const memory_map_t*>(at);
        u64 base = (static_cast<u64>(region->base_addr_high) << 32) | region->base_addr_low;
        u64 length = (static_cast<u64>(region->length_high) << 32) | region->length_low;
        set_memory_area_present(region->type == MMAP_AVAILABLE, base, length);
        if (region->size > end - at - MMAP_SIZE_FIELD) break;
        at += region->size + MMAP_SIZE_FIELD;
    }

    state.available_blocks = 0;
    for (const TPhysicalMemoryEntry& block : state.physical_memory.blocks)
        if (block.present) state.available_blocks++;
}

void set_memory_area_present(bool available, u64 base, u64 length) {
    TracerScope trace("pmemorymanager.set_memory_area_present");
    if (length == 0) return;   // touches no byte, so no block
    u64 first = base >> BLOCK_SHIFT;
    u64 last = (base + length - 1) >> BLOCK_SHIFT;
    if (base + length - 1 < base) last = BLOCK_COUNT - 1;   // runs past the top of the 64-bit space
    if (first > BLOCK_COUNT - 1) return;
    if (last > BLOCK_COUNT - 1) last = BLOCK_COUNT - 1;
    if (last < first) return;
    for (u32 block = static_cast<u32>(first); block <= last; block++) {
        TPhysicalMemoryEntry& e = state.physical_memory.blocks[block];
        if (!available) {
            e.known = true;
            e.present = false;
        } else if (!e.known) {
            e.known = true;
            e.present = true;
        }
    }
}

void force_alloc_block(u16 block, u32 owner) {
    TracerScope trace("pmemorymanager.force_alloc_block");
    if (!inRange(block)) {   // no such block: writing it would land past the table
        trigger_gpf();
        return;
    }
    entry(block).allocated = true;
    entry(block).owner = owner;
}

u16 free_blocks() {
    u16 count = 0;
    for (const TPhysicalMemoryEntry& block : state.physical_memory.blocks)
        if (block.present && !block.allocated) count++;
    return count;
}

u32 available_mib() {
    u64 bytes = 0;
    const u32 start = multiboot_info->mmap_addr + KERNEL_OFFSET;
    const u32 end = start + multiboot_info->mmap_length;
    for (u32 at = start; at < end && end - at >= sizeof(memory_map_t);) {
        const memory_map_t* region = reinterpret_cast<const memory_map_t*>(at);
        if (region->type == MMAP_AVAILABLE)
            bytes += (static_cast<u64>(region->length_high) << 32) | region->length_low;
        if (region->size > end - at - MMAP_SIZE_FIELD) break;
        at += region->size + MMAP_SIZE_FIELD;
    }
    return static_cast<u32>(bytes >> 20);
}

bool alloc_block(u16 block, u32 owner) {
    TracerScope trace("pmemorymanager.alloc_block");
    if (!inRange(block) || !entry(block).present) {
        trigger_gpf();
        return false;
    }
    if (entry(block).allocated) return false;
    entry(block).allocated = true;
    entry(block).owner = owner;
    return true;
}

u16 new_block(u32 owner) {
    TracerScope trace("pmemorymanager.new_block");
    for (u16 block = FIRST_FREE_BLOCK; block < BLOCK_COUNT; block++) {
        if (entry(block).present && !entry(block).allocated) {
            alloc_block(block, owner);
            return block;
        }
    }
    return 0;
}

void free_block(u16 block, u32 owner) {
    TracerScope trace("pmemorymanager.free_block");
    if (!inRange(block) || block < FIRST_FREE_BLOCK || !entry(block).present || entry(block).owner != owner) {
        trigger_gpf();
        return;   // the trap does not come back in the kernel; nothing is changed either way
    }
    entry(block).allocated = false;
}

const TPhysicalMemory& physical_memory() { return state.physical_memory; }
u32 available_blocks() { return state.available_blocks; }

}  // namespace pmemorymanager
