// memory/heap.cpp
#include "memory/heap.h"
#include "console/console.h"
#include "kernel/bsod.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "memory/pmemorymanager.h"
#include "memory/vmemorymanager.h"

PHeapPage heap_first = nullptr;
PHeapPage heap_current = nullptr;

namespace {
constexpr u32 PAGE_BASE_MASK = ~((1u << vmemorymanager::PAGE_SHIFT) - 1);   // 0xFFC00000
constexpr u32 NO_RUN = 0xFFFFFFFFu;

[[noreturn]] void heap_stop(const char* info) {
    bsod("HEAP", info);
    for (;;) halt();
}

u32 dataArea(PHeapPage page) { return reinterpret_cast<u32>(page) + HEAP_DATA_OFFSET; }

// Per heap page, indexed by the page's 4 MiB slot: every block below this index is allocated. No run can
// start there, so the search may begin at it and still give the answers of a search from block 0.
u32 allocated_below[vmemorymanager::PAGE_COUNT];
u32& allocatedBelow(PHeapPage page) {
    return allocated_below[reinterpret_cast<u32>(page) >> vmemorymanager::PAGE_SHIFT];
}

// First fit: the lowest i where blocks i to i + n - 1 are all free. A candidate that meets an allocated block
// cannot succeed anywhere up to that block's allocation, so the search resumes behind that allocation's last
// block instead of at the next i; the answers are those of trying every i in turn.
u32 findRun(PHeapPage page, u32 n) {
    const THeapEntry* map = page->map;
    u32 i = allocatedBelow(page);
    u32 first_free = NO_RUN;
    while (i + n <= HEAP_BLOCKS_PER_PAGE) {
        u32 j = i;
        while (j < i + n && !(map[j] & HEAP_ALLOCATED)) j++;
        if (j > i && first_free == NO_RUN) first_free = i;
        if (j == i + n) {
            allocatedBelow(page) = first_free == i ? i + n : first_free;
            return i;
        }
        while (j + 1 < HEAP_BLOCKS_PER_PAGE && !(map[j] & HEAP_LAST) && (map[j + 1] & HEAP_ALLOCATED)) j++;
        i = j + 1;
    }
    if (first_free != NO_RUN) allocatedBelow(page) = first_free;
    else if (i > allocatedBelow(page)) allocatedBelow(page) = i < HEAP_BLOCKS_PER_PAGE ? i : HEAP_BLOCKS_PER_PAGE;
    return NO_RUN;
}

// A fresh page from the lowest free virtual page at 772 or above; new_page refuses pages already mapped, so
// heap pages never land on the kernel window or on device memory. The tracer is held meanwhile: the labelled
// operations of the memory managers would otherwise allocate from the heap while it is growing, and a nested
// growth would take the same virtual page or the same block as this one.
PHeapPage createPage(PHeapPage previous) {
    bool was_held = tracer_hold();
    PHeapPage page = nullptr;
    for (u32 v = HEAP_FIRST_VIRTUAL_PAGE; page == nullptr; v++) {
        if (v >= vmemorymanager::PAGE_COUNT) heap_stop("The heap has no virtual page left to grow into.");
        if (vmemorymanager::new_page(static_cast<u16>(v))) page = reinterpret_cast<PHeapPage>(heap_page_address(static_cast<u16>(v)));
    }
    tracer_release(was_held);
    if (previous != nullptr) previous->next = reinterpret_cast<u32>(page);
    page->next = 0;
    page->previous = reinterpret_cast<u32>(previous);
    fill_bytes(page->map, 0, sizeof(page->map));   // clears bits 0 to 2 of every entry, and the unused ones
    allocatedBelow(page) = 0;
    return page;
}

// The heap page whose data area holds the address, or null.
PHeapPage pageHolding(u32 address) {
    u32 base = address & PAGE_BASE_MASK;
    for (PHeapPage page = heap_first; page != nullptr; page = reinterpret_cast<PHeapPage>(page->next))
        if (reinterpret_cast<u32>(page) == base) return address >= dataArea(page) ? page : nullptr;
    return nullptr;
}
}  // namespace

void heap_init() {
    writeTaggedLn("LMM", "INIT BEGIN.");
    heap_first = heap_current = createPage(nullptr);
    writeTaggedLn("LMM", "INIT END.");
}

u32 kalloc_limit() { return HEAP_MAX_REQUEST; }

void* kalloc(u32 size) {
    InterruptGuard guard;   // the network interrupt allocates too; the flag is restored on return
    if (heap_current == nullptr) heap_stop("kalloc was called before the heap was initialised.");
    if (size > HEAP_MAX_REQUEST) heap_stop("kalloc: a request above 3 MiB cannot be placed in a heap page.");
    u32 n = size == 0 ? 1 : (size + HEAP_BLOCK_SIZE - 1) / HEAP_BLOCK_SIZE;
    PHeapPage page = heap_current;
    for (;;) {
        u32 i = findRun(page, n);
        if (i != NO_RUN) {
            for (u32 k = i; k < i + n; k++) page->map[k] |= HEAP_ALLOCATED;
            page->map[i] |= HEAP_FIRST;
            page->map[i + n - 1] |= HEAP_LAST;
            return reinterpret_cast<void*>(dataArea(page) + HEAP_BLOCK_SIZE * i);
        }
        if (page->next == 0) createPage(page);
        page = reinterpret_cast<PHeapPage>(page->next);
        heap_current = page;
    }
}

void kfree(void* pointer) {
    InterruptGuard guard;   // the network interrupt frees too; the flag is restored on return
    u32 address = reinterpret_cast<u32>(pointer);
    PHeapPage page = pointer == nullptr ? nullptr : pageHolding(address);
    if (page == nullptr) heap_stop("kfree: the address is not inside any heap page.");
    u32 i = (address - dataArea(page)) / HEAP_BLOCK_SIZE;
    if (!(page->map[i] & HEAP_ALLOCATED)) {   // a double free, or a stray pointer into free memory
        trigger_gpf();
        return;
    }
    while (!(page->map[i] & HEAP_FIRST) && i > 0) i--;
    if (i < allocatedBelow(page)) allocatedBelow(page) = i;
    for (;;) {
        bool last = page->map[i] & HEAP_LAST;
        page->map[i] &= static_cast<THeapEntry>(~HEAP_ENTRY_BITS);
        if (last || ++i == HEAP_BLOCKS_PER_PAGE) break;
    }
    heap_current = page;
}

u32 kpalloc(u32 physical) {
    u16 block = static_cast<u16>(physical >> pmemorymanager::BLOCK_SHIFT);
    vmemorymanager::TPageDirEntry e = vmemorymanager::current_page_directory->entries[block];
    u32 base = static_cast<u32>(block) << pmemorymanager::BLOCK_SHIFT;
    if (e & vmemorymanager::PDE_PRESENT) {
        if ((e & vmemorymanager::PDE_FRAME) == base) return base;   // this device block is mapped already
        heap_stop("kpalloc: the device memory lies under a page that is already in use.");
    }
    pmemorymanager::force_alloc_block(block, 0);
    vmemorymanager::map_page(block, block);
    return base;
}
