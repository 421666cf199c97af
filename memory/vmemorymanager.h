// memory/vmemorymanager.h
// Virtual 4 MiB pages onto physical 4 MiB blocks, in the one page directory the kernel uses: the boot page
// directory the entry stub loaded. There are no page tables and no 4 KiB pages; every mapping is a present,
// writable 4 MiB directory entry. Pages 768-771 (0xC0000000-0xC0FFFFFF) are the kernel window onto physical
// 0-16 MiB, the heap takes pages from 772 up, and device memory (a framebuffer, a card's registers) is mapped
// into the device window, the top 64 MiB (pages 1008-1023), wherever its physical address lies: registers at
// 0xC0000000 or inside the heap's range are reached there without touching those pages. The window's pages
// carry the bit that makes new_page refuse them, so the heap never lands there. Mappings are only ever added. Called from the main flow and driver start-up only; no lock.
#pragma once
#include "lib/types.h"

namespace vmemorymanager {

using TPageDirEntry = u32;

constexpr u32 PAGE_COUNT = 1024;
constexpr u32 PAGE_SHIFT = 22;
constexpr u16 KERNEL_WINDOW_PAGE = 768;   // 0xC0000000
constexpr u16 KERNEL_WINDOW_PAGES = 4;
constexpr u16 DEVICE_WINDOW_PAGE = 1008;   // 0xFC000000
constexpr u16 DEVICE_WINDOW_PAGES = 16;    // up to 0xFFFFFFFF

// The directory-entry bits this module sets or reads; all others are left as they are.
constexpr TPageDirEntry PDE_PRESENT = 1u << 0;
constexpr TPageDirEntry PDE_WRITABLE = 1u << 1;
constexpr TPageDirEntry PDE_NO_NEW_PAGE = 1u << 6;   // new_page refuses a page with this bit
constexpr TPageDirEntry PDE_4MIB = 1u << 7;
constexpr TPageDirEntry PDE_FRAME = 0xFFFFF000u;     // frame number in 4 KiB units, bits 12-31

struct TPageDirectory {
    TPageDirEntry entries[PAGE_COUNT];
};
using PPageDirectory = TPageDirectory*;
static_assert(sizeof(TPageDirectory) == 4096);

// Not traced: kpalloc and the page viewers read them for every entry they look at.
PPageDirectory kernel_page_directory();
PPageDirectory current_page_directory();   // always the kernel's

void init();
PPageDirectory load_current_page_directory();   // CR3 as a kernel virtual address
bool map_page_ex(u16 page, u16 block, PPageDirectory directory);
bool map_page(u16 page, u16 block);   // on the current directory, then reloads CR3 to flush the old translation
u32 vtop(u32 address);                // through the kernel directory, present or not
bool new_page(u16 page);              // backs the page with a fresh block; false if mapped or refused
// Whether a read of the address would find a present page in the current directory (no fault). Not traced:
// viewers ask it for every byte they show.
bool is_mapped(u32 address);

}  // namespace vmemorymanager
