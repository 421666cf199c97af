// memory/vmemorymanager.cpp
#include "memory/vmemorymanager.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "platform/x86.h"
#include "memory/pmemorymanager.h"

namespace vmemorymanager {

namespace {
struct State {
    PPageDirectory kernel_page_directory;
    PPageDirectory current_page_directory;   // always the kernel's
};
State state;

constexpr u32 PAGE_OFFSET_MASK = (1u << PAGE_SHIFT) - 1;

// A page number beyond the directory would write past it; that is no request the kernel can go on from.
bool pageInRange(u16 page) {
    if (page < PAGE_COUNT) return true;
    trigger_gpf();
    return false;
}
}  // namespace

void init() {
    TracerScope trace("vmemorymanager.init");
    writeTaggedLn("VMM", "INIT BEGIN.");
    state = {};
    state.current_page_directory = state.kernel_page_directory = load_current_page_directory();
    for (u16 n = 0; n < KERNEL_WINDOW_PAGES; n++) map_page(static_cast<u16>(KERNEL_WINDOW_PAGE + n), n);
    // The device window is kpalloc's alone (memory/heap.h).
    for (u16 n = 0; n < DEVICE_WINDOW_PAGES; n++) state.kernel_page_directory->entries[DEVICE_WINDOW_PAGE + n] |= PDE_NO_NEW_PAGE;
    writeTaggedLn("VMM", "INIT END.");
}

PPageDirectory load_current_page_directory() {
    TracerScope trace("vmemorymanager.load_current_page_directory");
    return reinterpret_cast<PPageDirectory>(x86::cr3() + KERNEL_OFFSET);
}

bool map_page_ex(u16 page, u16 block, PPageDirectory directory) {
    TracerScope trace("vmemorymanager.map_page_ex");
    if (!pageInRange(page) || !pageInRange(block)) return false;
    TPageDirEntry& e = directory->entries[page];
    e = (e & ~PDE_FRAME) | PDE_PRESENT | PDE_WRITABLE | PDE_4MIB | (static_cast<u32>(block) << PAGE_SHIFT);
    return true;
}

bool map_page(u16 page, u16 block) {
    TracerScope trace("vmemorymanager.map_page");
    if (!map_page_ex(page, block, state.current_page_directory)) return false;
    x86::write_cr3(reinterpret_cast<u32>(state.current_page_directory) - KERNEL_OFFSET);
    return true;
}

u32 vtop(u32 address) {
    TracerScope trace("vmemorymanager.vtop");
    TPageDirEntry e = state.kernel_page_directory->entries[address >> PAGE_SHIFT];
    return (e & PDE_FRAME) + (address & PAGE_OFFSET_MASK);
}

bool is_mapped(u32 address) {
    return (state.current_page_directory->entries[address >> PAGE_SHIFT] & PDE_PRESENT) != 0;
}

bool new_page(u16 page) {
    TracerScope trace("vmemorymanager.new_page");
    if (!pageInRange(page)) return false;
    TPageDirEntry e = state.current_page_directory->entries[page];
    if ((e & PDE_PRESENT) || (e & PDE_NO_NEW_PAGE)) return false;
    u16 block = pmemorymanager::new_block(reinterpret_cast<u32>(state.current_page_directory));
    if (block < pmemorymanager::FIRST_FREE_BLOCK) {   // physical memory is exhausted
        trigger_gpf();
        return false;
    }
    return map_page(page, block);
}

PPageDirectory kernel_page_directory() { return state.kernel_page_directory; }
PPageDirectory current_page_directory() { return state.current_page_directory; }

}  // namespace vmemorymanager
