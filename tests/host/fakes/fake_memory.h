// tests/host/fakes/fake_memory.h
// The memory side of the fake machine: a Multiboot memory map, a page directory and the heap's pages, all in
// host memory. The kernel reaches the map and the directory through physical addresses plus 0xC0000000;
// the fakes store host address - 0xC0000000 as the "physical" address, so the kernel's own arithmetic lands
// on the host buffers again (32-bit wrap-around). Heap page 772 + k lives at heap_arena_page(k), 4 MiB
// aligned like the kernel's pages, so the heap's address arithmetic holds unchanged.
#pragma once
#include <initializer_list>
#include <vector>
#include "platform/multiboot.h"
#include "lib/types.h"

namespace fake {

constexpr u64 MiB = 1024ull * 1024;
constexpr u32 MMAP_AVAILABLE = 1;
constexpr u32 MMAP_RESERVED = 2;

struct MemoryRegion {
    u64 base;
    u64 length;
    u32 type;
};

// Installs a Multiboot information record whose memory map holds the regions, in order, as multiboot_info.
void install_memory_map(std::initializer_list<MemoryRegion> regions);
void install_memory_map(const std::vector<MemoryRegion>& regions);

// Fills the framebuffer fields of a Multiboot record as GRUB hands over a 16-bit direct-RGB mode: RGB565,
// rows without padding, at `address`.
void describe_rgb565_framebuffer(multiboot_info_t& info, u32 address, u32 width, u32 height);

// A zeroed page directory in host memory, loaded into the fake CR3.
u32* load_host_page_directory();
// That directory while CR3 still holds it, else null.
const u32* loaded_host_page_directory();

constexpr u32 HEAP_ARENA_PAGES = 16;  // room for 254 console windows of about 60 KiB each, or a few 3 MiB blocks
// A larger arena than HEAP_ARENA_PAGES, for a program that grows the heap over many pages (a benchmark);
// only before the arena's first use.
void reserve_heap_arena(u32 pages);
u8* heap_arena_page(u32 k);

// A booted memory system over the given map (by default RAM from 1 MiB to 128 MiB): physical and virtual
// memory managers and the heap initialised as kmain does it, the tracer disabled and empty.
void boot_memory(std::initializer_list<MemoryRegion> regions = {{1 * MiB, 127 * MiB, MMAP_AVAILABLE}});

// Allocations alive in the heap's first page (what a test compares before and after, to see nothing leak).
u32 live_allocations();

}  // namespace fake
