// tests/host/fakes/fake_memory.cpp
// CR3 loads for host tests (recorded, and read back by cr3()), the heap's page placement over a host arena,
// and the boot globals kmain defines in the kernel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/tracer.h"
#include "platform/x86.h"
#include "memory/heap.h"
#include "memory/pmemorymanager.h"
#include "memory/vmemorymanager.h"

multiboot_info_t* multiboot_info = nullptr;
u32 multiboot_magic = 0;

namespace x86 {
void write_cr3(u32 value) {
    fake::machine().cpu.cr3 = value;
    fake::machine().cr3_writes.push_back(value);
}
}  // namespace x86

namespace {
constexpr u32 PAGE_SIZE = 4u * 1024 * 1024;

multiboot_info_t boot_info;
std::vector<memory_map_t> boot_map;
alignas(4096) u32 host_directory[1024];

u32 arena_pages = fake::HEAP_ARENA_PAGES;

u8* arena() {
    static u8* base = static_cast<u8*>(std::aligned_alloc(PAGE_SIZE, arena_pages * PAGE_SIZE));
    return base;
}

u32 hostPhysical(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)) - KERNEL_OFFSET; }
}  // namespace

u32 heap_page_address(u16 page) {
    u32 k = static_cast<u32>(page) - HEAP_FIRST_VIRTUAL_PAGE;
    if (page < HEAP_FIRST_VIRTUAL_PAGE || k >= arena_pages) {
        std::fprintf(stderr, "heap page %u lies outside the host arena\n", page);
        std::abort();
    }
    return static_cast<u32>(reinterpret_cast<uintptr_t>(fake::heap_arena_page(k)));
}

namespace fake {

void install_memory_map(const std::vector<MemoryRegion>& regions) {
    boot_map.clear();
    for (const MemoryRegion& r : regions) {
        memory_map_t e{};
        e.size = sizeof(memory_map_t) - 4;
        e.base_addr_low = static_cast<u32>(r.base);
        e.base_addr_high = static_cast<u32>(r.base >> 32);
        e.length_low = static_cast<u32>(r.length);
        e.length_high = static_cast<u32>(r.length >> 32);
        e.type = r.type;
        boot_map.push_back(e);
    }
    std::memset(&boot_info, 0, sizeof(boot_info));
    boot_info.mmap_addr = hostPhysical(boot_map.data());
    boot_info.mmap_length = static_cast<u32>(boot_map.size() * sizeof(memory_map_t));
    multiboot_info = &boot_info;
}

void install_memory_map(std::initializer_list<MemoryRegion> regions) {
    install_memory_map(std::vector<MemoryRegion>(regions));
}

u32* load_host_page_directory() {
    std::memset(host_directory, 0, sizeof(host_directory));
    machine().cpu.cr3 = hostPhysical(host_directory);
    return host_directory;
}

const u32* loaded_host_page_directory() {
    return machine().cpu.cr3 == hostPhysical(host_directory) ? host_directory : nullptr;
}

void describe_rgb565_framebuffer(multiboot_info_t& info, u32 address, u32 width, u32 height) {
    info.flags |= MULTIBOOT_INFO_FRAMEBUFFER;
    info.framebuffer_addr = address;
    info.framebuffer_pitch = width * 2;
    info.framebuffer_width = width;
    info.framebuffer_height = height;
    info.framebuffer_bpp = 16;
    info.framebuffer_type = MULTIBOOT_FRAMEBUFFER_TYPE_RGB;
    info.framebuffer_red_field_position = 11;
    info.framebuffer_red_mask_size = 5;
    info.framebuffer_green_field_position = 5;
    info.framebuffer_green_mask_size = 6;
    info.framebuffer_blue_field_position = 0;
    info.framebuffer_blue_mask_size = 5;
}

u8* heap_arena_page(u32 k) { return arena() + k * PAGE_SIZE; }

void reserve_heap_arena(u32 pages) { arena_pages = pages; }

void boot_memory(std::initializer_list<MemoryRegion> regions) {
    reset();
    bool held = tracer_hold();   // an empty, disabled ring: tracer_init's own push is dropped
    tracer_init();
    tracer_release(held);
    tracer_disable();
    install_memory_map(regions);
    load_host_page_directory();
    pmemorymanager::init();
    vmemorymanager::init();
    heap_init();
    tracer_set_allocator(kalloc, kfree);   // as kmain does
}

u32 live_allocations() {
    u32 n = 0;
    for (u32 i = 0; i < HEAP_BLOCKS_PER_PAGE; i++)
        if ((heap_first()->map[i] & HEAP_FIRST) && heap_block_allocated(heap_first(), i)) n++;   // entries not yet cleared say nothing
    return n;
}

}  // namespace fake
