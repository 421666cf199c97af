// memory/heap.h
// The kernel heap: all dynamic memory, in 8-byte blocks inside 4 MiB heap pages taken from the virtual memory
// manager (virtual pages 772 and up). Each page carries its own allocation map, one byte per block, marking a
// block as allocated and as the first or last of its allocation; an allocation is a first-fit run inside one
// page, and the chain of pages grows by one when the pages from the current one onward have no room. Memory
// handed out is not cleared. The heap never returns null: a request it cannot place, or a free of an address
// that is not a heap allocation, stops the machine.
//
// kalloc and kfree are called from the main flow and from the network card's interrupt, so both run under an
// InterruptGuard: the interrupt flag is saved, cleared, and restored on return.
//
// kpalloc maps device memory (a framebuffer, a card's registers) at its own physical address.
#pragma once
#include "lib/types.h"

constexpr u32 HEAP_BLOCK_SIZE = 8;
constexpr u32 HEAP_BLOCKS_PER_PAGE = 393216;        // 3 MiB of data per page
constexpr u32 HEAP_DATA_OFFSET = 0x100000;          // the data area starts 1 MiB into the page
constexpr u32 HEAP_MAX_REQUEST = HEAP_BLOCKS_PER_PAGE * HEAP_BLOCK_SIZE;
constexpr u16 HEAP_FIRST_VIRTUAL_PAGE = 772;        // 0xC1000000, right above the kernel window

// One allocation-map entry; bits 3 to 7 are unused.
using THeapEntry = u8;
constexpr THeapEntry HEAP_ALLOCATED = 1u << 0;
constexpr THeapEntry HEAP_FIRST = 1u << 1;           // lowest block of its allocation
constexpr THeapEntry HEAP_LAST = 1u << 2;            // highest block of its allocation
constexpr THeapEntry HEAP_ENTRY_BITS = HEAP_ALLOCATED | HEAP_FIRST | HEAP_LAST;

// The head of every heap page; block i of the data area is the 8 bytes at page + 0x100000 + 8 * i.
struct THeapPage {
    u32 next;       // address of the next heap page, 0 for none
    u32 previous;   // 0 for the first page
    THeapEntry map[HEAP_BLOCKS_PER_PAGE];
} __attribute__((packed));
using PHeapPage = THeapPage*;
static_assert(sizeof(THeapEntry) == 1);
static_assert(sizeof(THeapPage) == 393224);
static_assert(__builtin_offsetof(THeapPage, next) == 0);
static_assert(__builtin_offsetof(THeapPage, previous) == 4);
static_assert(__builtin_offsetof(THeapPage, map) == 8);
static_assert(sizeof(THeapPage) <= HEAP_DATA_OFFSET);
static_assert(HEAP_DATA_OFFSET + HEAP_MAX_REQUEST == 4u * 1024 * 1024, "the data area ends with the page");

extern PHeapPage heap_first;     // never changes after heap_init
extern PHeapPage heap_current;   // where the next search starts

void heap_init();
// ceil(size / 8) consecutive blocks. A request of 0 bytes gets one block of its own, so each such call still
// answers a distinct address that kfree takes back. A request above 3 MiB cannot be placed in any page and
// stops the machine.
void* kalloc(u32 size);
// The largest request kalloc places: HEAP_MAX_REQUEST in the kernel. Code that sizes buffers from what a disk
// says asks this first (the host tools' heap, the C library's, answers more).
u32 kalloc_limit();
// Frees the whole allocation containing the address, which may point anywhere inside it. Freeing a block
// that is not allocated (a double free) raises the general-protection trap; null, or an address outside
// every heap page's data area, stops the machine with a heap fault screen.
void kfree(void* pointer);
// Maps the 4 MiB block holding a physical address at the same virtual address and answers the block's base.
// Mapping the same block twice is harmless; device memory under a page already used for something else
// (the kernel window, a heap page) stops the machine rather than replacing that page.
u32 kpalloc(u32 physical);

// Where heap page `page`, a virtual page number that new_page has just backed, is reached from this address
// space: page * 4 MiB in the kernel (memory/heap_pages.cpp), an arena of their own in the host tests.
u32 heap_page_address(u16 page);
