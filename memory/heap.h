// memory/heap.h
// The kernel heap: all dynamic memory, in 8-byte blocks inside 4 MiB heap pages taken from the virtual memory
// manager (virtual pages 772 and up). Each page carries its own allocation map, one byte per block, marking a
// block as allocated and as the first or last of its allocation (a long allocation, 64 blocks or more, marks
// only its first and last block there; see below); an allocation is a first-fit run inside one
// page, and the chain of pages grows by one when the pages from the current one onward have no room. Memory
// handed out is not cleared. The heap never returns null: a request it cannot place, or a free of an address
// that is not a heap allocation, stops the machine.
//
// Behind each page's map, in the part of the page below the data area that the map leaves unused, sits the
// page's run index: a tree over 32-block leaves holding, for every span of the map, its free blocks at the
// low end, at the high end and its longest free run. A search walks down it to the lowest run that holds
// the request, which is exactly the block plain first fit finds, without reading the map a byte at a time.
// Writers of a few blocks only note which leaves they changed; the tree catches up before the next search
// through it. A long allocation, or its free, sets its whole span in the tree at once: the nodes that lie
// wholly inside it take the new state and carry it as a mark for their subtree, handed down to their
// children only when something below them changes or is searched. The lowest free block is also kept, so
// the common case (the first free block starts a run long enough) needs no tree at all. A long allocation
// freed is set free in the tree only when the tree is next needed: when the next request of the page is of
// the same length and the freed run is the page's first free block, the request takes it back and the tree
// never changes (a ring of equal objects, oldest out and a new one in); nor does its start bit (below), which
// stays until the tree is told, its length cleared so that no reader counts its blocks. The last block of every allocation
// of five to 63 blocks, and the first block of every long one, are also kept as bits, each set of them
// summarised word by word over two levels, so that the nearest member above or below a block is found in a
// few reads. A long allocation's map entries between its two ends stay clear but for its length, which rides
// in the unused bits of its second to fifth entries: it costs the same whatever its size, and every reader of
// the map (the free, the leaves of the tree, the step over allocated blocks to the first free one) counts the
// blocks from a start bit to the end its length gives as in use. A new page is not
// cleared whole: its map entries and bits are cleared 4096 blocks at a time, ahead of the highest allocation
// by more than the search reads past it, and its tree starts as marks on the three nodes that span the map
// and the leaves past it; what lies beyond the cleared part counts as free. A table indexed by an
// address's top ten bits names the heap page that holds it, so a free finds its page without walking the
// chain: heap pages are 4 MiB aligned, so the page is the address's own 4 MiB, and the table only confirms it.
//
// kalloc and kfree are called from the main flow and from the network card's interrupt, so both run under an
// InterruptGuard: the interrupt flag is saved, cleared, and restored on return.
//
// kpalloc maps device memory (a framebuffer, a card's registers) into the device window (memory/vmemorymanager.h),
// wherever in the 4 GiB its physical address lies.
#pragma once
#include "lib/types.h"

constexpr u32 HEAP_BLOCK_SIZE = 8;
constexpr u32 HEAP_BLOCKS_PER_PAGE = 393216;        // 3 MiB of data per page
constexpr u32 HEAP_DATA_OFFSET = 0x100000;          // the data area starts 1 MiB into the page
constexpr u32 HEAP_MAX_REQUEST = HEAP_BLOCKS_PER_PAGE * HEAP_BLOCK_SIZE;
constexpr u16 HEAP_FIRST_VIRTUAL_PAGE = 772;        // 0xC1000000, right above the kernel window

// One allocation-map entry; bits 3 to 7 are unused, but in the second to fifth entries of a long allocation,
// which carry its length (memory/heap.cpp).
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

// The run index of one heap page (see above). Leaf k covers blocks 32k to 32k + 31; leaves past the end of the
// map count as allocated. Node 1 is the root, node j's children are 2j and 2j + 1.
constexpr u32 HEAP_RUN_LEAF_BLOCKS = 32;
constexpr u32 HEAP_RUN_MAP_LEAVES = HEAP_BLOCKS_PER_PAGE / HEAP_RUN_LEAF_BLOCKS;   // 12288
constexpr u32 HEAP_RUN_LEAVES = 16384;                                            // the next power of two
constexpr u32 HEAP_STALE_RANGES = 4;
// An allocation of this many blocks or more is long: only its first and last map entries are written.
constexpr u32 HEAP_LONG_RUN_BLOCKS = 64;

struct TRunNode {
    u32 lowFree;    // free blocks from the span's first block upward
    u32 highFree;   // free blocks from the span's last block downward
    u32 longest;    // the longest run of free blocks inside the span
};

struct TLeafRange {
    u32 first, last;   // leaves, inclusive
};

// A node's mark: its whole span was set free or allocated, and its children have not been told yet.
constexpr u8 HEAP_SPAN_UNMARKED = 0;
constexpr u8 HEAP_SPAN_FREE = 1;
constexpr u8 HEAP_SPAN_ALLOCATED = 2;

// Two sets of blocks of one page as bits (the last blocks of allocations of over four blocks, the first blocks
// of long ones), each with a summary bit per word of it and a top bit per summary word, so that the member
// next above or below any block is found by reading a few words. The summaries sit beside the index's other
// fields, and at every level the two sets' words side by side, so that an allocation's bookkeeping lies in
// few cache lines and pages.
constexpr u32 HEAP_BIT_WORDS = HEAP_BLOCKS_PER_PAGE / 32;         // 12288
constexpr u32 HEAP_BIT_SUMMARY_WORDS = HEAP_BIT_WORDS / 32;       // 384
constexpr u32 HEAP_BIT_TOP_WORDS = HEAP_BIT_SUMMARY_WORDS / 32;   // 12
constexpr u32 HEAP_END_BITS = 0, HEAP_START_BITS = 1;             // a set's column at every level
static_assert(HEAP_BIT_TOP_WORDS * 32 * 32 * 32 == HEAP_BLOCKS_PER_PAGE);

struct THeapRunIndex {
    // Map entries, and start and end bits, from this block on have not been written since the page was made
    // and count as clear: the page is cleared a chunk at a time, ahead of the highest allocation by at least
    // the few entries the search reads past it.
    u32 clearedBlocks;
    u32 firstFree;     // every block below it is allocated, and it never lies inside a long allocation
    // The latest long allocation freed, whose blocks the tree still counts as allocated (0 blocks: none):
    // set free there before the tree is next read or a search, or an allocation, touches it.
    u32 pendingFirst, pendingBlocks;
    u32 staleCount;    // leaves whose tree nodes lag behind the map: the ranges stale[0 .. staleCount - 1]
    u32 longRuns;      // long allocations in the page: while there are none, the tree's leaves read the map alone
    TLeafRange stale[HEAP_STALE_RANGES];
    // Bit b of topWords[w][set]: summaryWords[32w + b][set] is not 0; of summaryWords[w][set]:
    // bitWords[32w + b][set] is not 0.
    u32 topWords[HEAP_BIT_TOP_WORDS][2];
    u32 summaryWords[HEAP_BIT_SUMMARY_WORDS][2];
    // Bit b of bitWords[w][HEAP_END_BITS]: block 32w + b is the last of an allocation of five to
    // HEAP_LONG_RUN_BLOCKS - 1 blocks; of bitWords[w][HEAP_START_BITS]: the first of a long allocation
    // (HEAP_LONG_RUN_BLOCKS or more), whose last block its map entries give.
    u32 bitWords[HEAP_BIT_WORDS][2];
    TRunNode nodes[2 * HEAP_RUN_LEAVES];
    u8 marks[HEAP_RUN_LEAVES];   // of the inner nodes 1 to HEAP_RUN_LEAVES - 1
};
constexpr u32 HEAP_RUN_INDEX_OFFSET = sizeof(THeapPage);   // right behind the map, 8-byte aligned
static_assert(__builtin_offsetof(THeapRunIndex, clearedBlocks) == 0, "tests/system read it there");
static_assert(HEAP_RUN_INDEX_OFFSET % 8 == 0);
static_assert(HEAP_RUN_INDEX_OFFSET + sizeof(THeapRunIndex) <= HEAP_DATA_OFFSET, "the index fits below the data area");
static_assert(HEAP_RUN_MAP_LEAVES * HEAP_RUN_LEAF_BLOCKS == HEAP_BLOCKS_PER_PAGE);
static_assert(HEAP_RUN_LEAVES >= HEAP_RUN_MAP_LEAVES && (HEAP_RUN_LEAVES & (HEAP_RUN_LEAVES - 1)) == 0);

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
// Maps the 4 MiB block holding a physical address into the device window and answers the virtual address of
// the block's base there (the register at `physical` is then at that base + physical % 4 MiB). Mapping the
// same block again answers the same place. A full window stops the machine.
u32 kpalloc(u32 physical);
// The same for `bytes` of device memory from `physical`, which may span blocks: they are mapped on
// consecutive window pages, and the answer is the virtual address of `physical` itself.
u32 kpalloc_range(u32 physical, u32 bytes);

// Where heap page `page`, a virtual page number that new_page has just backed, is reached from this address
// space: page * 4 MiB in the kernel (memory/heap_pages.cpp), an arena of their own in the host tests.
u32 heap_page_address(u16 page);

// For the host tests
PHeapPage heap_first();     // never changes after heap_init
PHeapPage heap_current();   // where the next search starts
// Whether the page's run index and end bits agree with its map, node by node (it brings the tree up to date
// first, as the next search would). Reads the whole index: host builds only.
bool heap_index_consistent(PHeapPage page);
// Whether block `block` of the page belongs to an allocation. A long allocation's inner map entries are
// clear, so the map alone does not say.
bool heap_block_allocated(PHeapPage page, u32 block);
