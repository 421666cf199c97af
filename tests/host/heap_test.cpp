// Kernel heap over the host arena: block rounding, first-fit addresses, freeing by any interior address,
// growth into further pages, and the stops for requests and frees the heap cannot honour.
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "memory/pmemorymanager.h"
#include "memory/vmemorymanager.h"

namespace {

constexpr u32 PAGE = 4u * 1024 * 1024;

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
u32 arenaPage(u32 k) { return addr(fake::heap_arena_page(k)); }
u32 dataStart(u32 k) { return arenaPage(k) + HEAP_DATA_OFFSET; }
PHeapPage page(u32 k) { return reinterpret_cast<PHeapPage>(fake::heap_arena_page(k)); }

std::jmp_buf fault_screen;

// Runs f, which must stop the machine: answers whether it reached a halt (the fault screen's), leaving f there.
bool stopsTheMachine(const std::function<void()>& f) {
    fake::machine().on_halt = [] { std::longjmp(fault_screen, 1); };
    bool stopped = setjmp(fault_screen) != 0;
    if (!stopped) f();
    fake::machine().on_halt = nullptr;
    return stopped;
}

u32 heapPagesMapped() {
    u32 n = 0;
    for (u32 p = HEAP_FIRST_VIRTUAL_PAGE; p < 1024; p++)
        if (vmemorymanager::current_page_directory()->entries[p] & vmemorymanager::PDE_PRESENT) n++;
    return n;
}

std::vector<u32> chain() {
    std::vector<u32> pages;
    for (PHeapPage p = heap_first(); p != nullptr; p = reinterpret_cast<PHeapPage>(p->next)) pages.push_back(addr(p));
    return pages;
}

class Heap : public ::testing::Test {
protected:
    void SetUp() override { fake::boot_memory(); }
};

TEST_F(Heap, InitLogsAndTakesTheFirstPage) {
    EXPECT_NE(fake::machine().serial_text().find("[LMM] INIT BEGIN. \r\n[LMM] INIT END. \r\n"), std::string::npos);
    EXPECT_EQ(addr(heap_first()), arenaPage(0));
    EXPECT_EQ(heap_current(), heap_first());
    EXPECT_EQ(heap_first()->next, 0u);
    EXPECT_EQ(heap_first()->previous, 0u);
    EXPECT_EQ(vmemorymanager::current_page_directory()->entries[772] & vmemorymanager::PDE_PRESENT, 1u);
    EXPECT_EQ(heapPagesMapped(), 1u);
}

TEST_F(Heap, FirstTwoAllocationsSitAtTheStartOfTheDataArea) {
    void* a = kalloc(8);
    void* b = kalloc(8);
    EXPECT_EQ(addr(a), dataStart(0));
    EXPECT_EQ(addr(b), dataStart(0) + 8);
}

TEST_F(Heap, RequestsAreRoundedUpToWholeBlocks) {
    struct Case { u32 size; u32 blocks; };
    const Case cases[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {0, 1}, {4096, 512}};
    for (const Case& c : cases) {
        u8* p = static_cast<u8*>(kalloc(c.size));
        u8* next = static_cast<u8*>(kalloc(1));
        EXPECT_EQ(next - p, static_cast<int>(8 * c.blocks)) << c.size;
        u32 i = (addr(p) - dataStart(0)) / 8;
        EXPECT_EQ(heap_first()->map[i] & HEAP_FIRST, HEAP_FIRST) << c.size;
        EXPECT_EQ(heap_first()->map[i + c.blocks - 1] & HEAP_LAST, HEAP_LAST) << c.size;
        for (u32 k = i; k < i + c.blocks; k++) EXPECT_TRUE(heap_block_allocated(heap_first(), k)) << c.size << " " << k;
        kfree(next);
    }
}

TEST_F(Heap, ZeroByteRequestsGetDistinctFreeableBlocks) {
    void* a = kalloc(0);
    void* b = kalloc(0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(addr(b), addr(a) + 8);
    kfree(a);
    EXPECT_EQ(kalloc(0), a);
    EXPECT_EQ(fake::machine().general_protection_faults, 0u);
}

TEST_F(Heap, FreedBlockIsHandedOutAgain) {
    void* a = kalloc(8);
    void* b = kalloc(8);
    kfree(a);
    EXPECT_EQ(kalloc(8), a);
    EXPECT_EQ(addr(kalloc(8)), addr(b) + 8);
}

TEST_F(Heap, FreeingAnInteriorAddressFreesTheWholeAllocation) {
    u8* before = static_cast<u8*>(kalloc(8));
    u8* a = static_cast<u8*>(kalloc(40));   // 5 blocks
    u8* after = static_cast<u8*>(kalloc(8));
    kfree(a + 17);
    u32 i = (addr(a) - dataStart(0)) / 8;
    for (u32 k = i; k < i + 5; k++) EXPECT_EQ(heap_first()->map[k] & HEAP_ENTRY_BITS, 0) << k;
    EXPECT_TRUE(heap_first()->map[i - 1] & HEAP_ALLOCATED);   // the neighbours keep theirs
    EXPECT_TRUE(heap_first()->map[i + 5] & HEAP_ALLOCATED);
    EXPECT_EQ(kalloc(40), a);
    kfree(before);
    kfree(after + 7);
    EXPECT_EQ(fake::machine().general_protection_faults, 0u);
}

TEST_F(Heap, ThreeMebibytesFillAPageAndTheNextRequestGoesToANewOne) {
    void* whole = kalloc(HEAP_MAX_REQUEST);
    EXPECT_EQ(addr(whole), dataStart(0));
    EXPECT_EQ(heapPagesMapped(), 1u);
    void* next = kalloc(1);
    EXPECT_EQ(addr(next), dataStart(1));
    EXPECT_EQ(chain(), (std::vector<u32>{arenaPage(0), arenaPage(1)}));
    EXPECT_EQ(page(1)->previous, arenaPage(0));
    EXPECT_EQ(addr(heap_current()), arenaPage(1));
    EXPECT_EQ(heapPagesMapped(), 2u);

    // The next page comes from the lowest free virtual page; 773 is taken by a device here.
    void* third = kalloc(HEAP_MAX_REQUEST);
    EXPECT_EQ(addr(third), dataStart(2));
    kfree(whole);   // the search moves back to the page that got room
    EXPECT_EQ(addr(heap_current()), arenaPage(0));
    EXPECT_EQ(addr(kalloc(16)), dataStart(0));
}

// The last blocks of a page's data area: small allocations there are placed, freed by any address inside
// them (the page's very last byte too) and placed again, without reaching past the map's end.
TEST_F(Heap, SmallAllocationsAtTheEndOfAPageComeAndGo) {
    const u32 pageEnd = arenaPage(0) + PAGE;
    for (u32 blocks = 1; blocks <= 5; blocks++) {
        for (u32 offset : {0u, 8 * blocks - 1}) {
            void* rest = kalloc(HEAP_MAX_REQUEST - 8 * blocks);
            u8* tail = static_cast<u8*>(kalloc(8 * blocks));
            ASSERT_EQ(addr(tail), pageEnd - 8 * blocks) << blocks;
            EXPECT_TRUE(heap_first()->map[HEAP_BLOCKS_PER_PAGE - 1] & HEAP_LAST) << blocks;
            kfree(tail + offset);
            for (u32 k = HEAP_BLOCKS_PER_PAGE - blocks; k < HEAP_BLOCKS_PER_PAGE; k++)
                EXPECT_EQ(heap_first()->map[k] & HEAP_ENTRY_BITS, 0) << blocks << " " << k;
            EXPECT_EQ(kalloc(8 * blocks), tail) << blocks;
            kfree(tail + offset);
            kfree(tail);   // the second free of the same allocation
            EXPECT_EQ(fake::machine().general_protection_faults, 1u) << blocks;
            fake::machine().general_protection_faults = 0;
            kfree(rest);
            EXPECT_EQ(heapPagesMapped(), 1u) << blocks;
        }
    }
}

TEST_F(Heap, NewPagesSkipVirtualPagesInUse) {
    vmemorymanager::map_page(773, 900);   // something else lives at 0xC1400000
    kalloc(HEAP_MAX_REQUEST);
    void* p = kalloc(8);
    EXPECT_EQ(addr(p), dataStart(2));   // heap page 774
    EXPECT_EQ(vmemorymanager::current_page_directory()->entries[773] >> 22, 900u);
}

TEST_F(Heap, SecondFreeOfTheSamePointerStops) {
    void* a = kalloc(24);
    void* keep = kalloc(8);
    kfree(a);
    bool interrupts_off = false;
    fake::machine().on_general_protection_fault = [&] { interrupts_off = !fake::machine().interrupt_flag; };
    fake::machine().interrupt_flag = true;
    kfree(a);
    EXPECT_EQ(fake::machine().general_protection_faults, 1u);
    EXPECT_TRUE(interrupts_off);   // kfree runs with interrupts off
    EXPECT_TRUE(fake::machine().interrupt_flag);   // and gives them back
    EXPECT_TRUE(heap_first()->map[3] & HEAP_ALLOCATED);   // `keep` is untouched
    EXPECT_EQ(kalloc(24), a);
    (void)keep;
}

TEST_F(Heap, InterruptFlagIsRestoredAsFound) {
    for (bool flag : {false, true}) {
        fake::machine().interrupt_flag = flag;
        void* p = kalloc(10);
        EXPECT_EQ(fake::machine().interrupt_flag, flag);
        kfree(p);
        EXPECT_EQ(fake::machine().interrupt_flag, flag);
    }
}

TEST_F(Heap, RequestAboveThreeMebibytesStopsOnAHeapFaultScreen) {
    EXPECT_TRUE(stopsTheMachine([] { kalloc(HEAP_MAX_REQUEST + 1); }));
    EXPECT_NE(fake::machine().serial_text().find("    Fault ID:   HEAP\r\n"), std::string::npos);
    EXPECT_EQ(heapPagesMapped(), 1u);   // the heap did not grow chasing it
    EXPECT_TRUE(stopsTheMachine([] { kalloc(0xFFFFFFFFu); }));
}

TEST_F(Heap, FreeOfAnAddressOutsideTheHeapStopsOnAHeapFaultScreen) {
    void* live = kalloc(8);
    int on_stack = 0;
    struct Case { const char* name; u32 address; };
    const Case cases[] = {
        {"null", 0},
        {"the stack", addr(&on_stack)},
        {"a heap page's allocation map", arenaPage(0) + 0x100},
        {"a page the heap never took", dataStart(3)},
    };
    for (const Case& c : cases) {
        fake::reset();
        EXPECT_TRUE(stopsTheMachine([&] { kfree(reinterpret_cast<void*>(c.address)); })) << c.name;
        EXPECT_NE(fake::machine().serial_text().find("    Fault ID:   HEAP\r\n    Fault Info: kfree"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(heap_first()->map[0] & HEAP_ALLOCATED);
    kfree(live);
}

// First fit, exactly: the lowest run of free blocks that holds the request, tried at every start in turn.
struct ReferenceHeap {
    std::vector<u32> owner = std::vector<u32>(HEAP_BLOCKS_PER_PAGE, 0);   // 0 free, else allocation id
    u32 alloc(u32 blocks, u32 id) {
        for (u32 i = 0; i + blocks <= HEAP_BLOCKS_PER_PAGE; i++) {
            bool free = true;
            for (u32 k = i; k < i + blocks && free; k++) free = owner[k] == 0;
            if (!free) continue;
            for (u32 k = i; k < i + blocks; k++) owner[k] = id;
            return i;
        }
        return ~0u;
    }
    void release(u32 id) {
        for (u32& o : owner)
            if (o == id) o = 0;
    }
};

TEST_F(Heap, SearchGivesTheFirstFitAddressesOfATryEveryStartSearch) {
    ReferenceHeap reference;
    std::mt19937 random(12345);
    struct Live { void* p; u32 id; };
    std::vector<Live> live;
    u32 next_id = 1;
    for (int step = 0; step < 3000; step++) {
        if (!live.empty() && random() % 3 == 0) {
            size_t k = random() % live.size();
            kfree(static_cast<u8*>(live[k].p) + random() % 8);
            reference.release(live[k].id);
            live.erase(live.begin() + static_cast<long>(k));
            continue;
        }
        u32 size = 1 + random() % (random() % 8 == 0 ? 600 : 40);
        u32 id = next_id++;
        u32 expected = reference.alloc((size + 7) / 8, id);
        void* p = kalloc(size);
        ASSERT_EQ(addr(p), dataStart(0) + 8 * expected) << "step " << step << ", size " << size;
        live.push_back({p, id});
    }
}

// The heap as a whole, modelled plainly: pages of block owners, a search that tries every start in turn
// in the current page, moving on to the next page (a new one at the end) when it has no room, and a free
// that makes its page the current one again.
struct ReferenceHeapPages {
    struct Allocation { u32 page, start, blocks; };
    std::vector<std::vector<u32>> pages{std::vector<u32>(HEAP_BLOCKS_PER_PAGE, 0)};
    std::vector<Allocation> allocations{{0, 0, 0}};   // by id; id 0 is never handed out
    u32 current = 0;

    static u32 firstFit(const std::vector<u32>& owner, u32 blocks) {
        u32 run = 0;
        for (u32 i = 0; i < HEAP_BLOCKS_PER_PAGE; i++) {
            run = owner[i] == 0 ? run + 1 : 0;
            if (run == blocks) return i + 1 - blocks;
        }
        return ~0u;
    }
    // The address the allocation starts at, and its id.
    std::pair<u32, u32> alloc(u32 blocks) {
        for (;;) {
            u32 start = firstFit(pages[current], blocks);
            if (start != ~0u) {
                u32 id = static_cast<u32>(allocations.size());
                for (u32 k = start; k < start + blocks; k++) pages[current][k] = id;
                allocations.push_back({current, start, blocks});
                return {dataStart(current) + 8 * start, id};
            }
            if (current + 1 == pages.size()) pages.emplace_back(HEAP_BLOCKS_PER_PAGE, 0);
            current++;
        }
    }
    void release(u32 id) {
        const Allocation& a = allocations[id];
        for (u32 k = a.start; k < a.start + a.blocks; k++) pages[a.page][k] = 0;
        current = a.page;
    }
};

TEST_F(Heap, MixedSizesOverManyPagesGetTheAddressesOfPlainFirstFit) {
    ReferenceHeapPages reference;
    std::mt19937 random(2024);
    struct Live { void* p; u32 id; u32 size; };
    std::vector<Live> live;
    for (int step = 0; step < 2500; step++) {
        if (!live.empty() && random() % 100 < 45) {
            size_t k = random() % live.size();
            kfree(static_cast<u8*>(live[k].p) + random() % live[k].size);   // any address inside it
            reference.release(live[k].id);
            live.erase(live.begin() + static_cast<long>(k));
            continue;
        }
        const u32 kind = random() % 100;
        const u32 size = kind < 60 ? 1 + random() % 40
                       : kind < 88 ? 41 + random() % 2000
                       : kind < 98 ? 2048 + random() % 65536
                                   : 262144 + random() % 1048576;
        auto [expected, id] = reference.alloc((size + 7) / 8);
        void* p = kalloc(size);
        ASSERT_EQ(addr(p), expected) << "step " << step << ", size " << size;
        live.push_back({p, id, size});
    }
    EXPECT_GE(reference.pages.size(), 3u) << "the sequence should have spread over several pages";
    EXPECT_EQ(chain().size(), reference.pages.size());
}

// Long allocations (whole leaves of the run index and more) freed and placed among small ones in one page,
// freed by interior addresses, with the free space kept fragmented: every address is plain first fit's.
TEST_F(Heap, LongAndShortRunsTogetherGetTheAddressesOfPlainFirstFit) {
    ReferenceHeapPages reference;
    std::mt19937 random(77);
    struct Live { void* p; u32 id; u32 size; };
    std::vector<Live> live;
    u32 in_use = 0;
    for (int step = 0; step < 4000; step++) {
        if (!live.empty() && (random() % 100 < 40 || in_use > 2u * 1024 * 1024)) {
            size_t k = random() % live.size();
            kfree(static_cast<u8*>(live[k].p) + random() % live[k].size);
            reference.release(live[k].id);
            in_use -= live[k].size;
            live.erase(live.begin() + static_cast<long>(k));
            continue;
        }
        const u32 kind = random() % 100;
        const u32 size = kind < 45 ? 1 + random() % 40                // up to the four blocks freed from one word
                       : kind < 70 ? 33 + random() % 480               // a few leaves, short of a long run
                       : kind < 95 ? 505 + random() % 16384            // long: whole leaves set in the tree at once
                                   : 65536 + random() % 196608;        // spans of whole subtrees
        auto [expected, id] = reference.alloc((size + 7) / 8);
        void* p = kalloc(size);
        ASSERT_EQ(addr(p), expected) << "step " << step << ", size " << size;
        live.push_back({p, id, size});
        in_use += size;
        if (step % 250 == 0) {
            ASSERT_TRUE(heap_index_consistent(heap_first())) << "step " << step;
        }
    }
    EXPECT_TRUE(heap_index_consistent(heap_first()));
    EXPECT_EQ(chain().size(), 1u) << "the sequence should have stayed in one page";
    for (const Live& l : live) kfree(l.p);
    EXPECT_EQ(addr(kalloc(HEAP_MAX_REQUEST)), dataStart(0)) << "everything freed: the whole page is one run again";
}

// Long allocations (64 blocks and more) write only their first and last map entries; the index's start
// and end bits stand for the blocks between. Scripts of allocations and frees around the places where that
// bookkeeping can slip: runs side by side, a run ending at the page's last block, frees through an inner
// block or the last one, freed neighbours merging, runs starting or ending on a leaf's edge. After every step
// the addresses are plain first fit's, every block is in use exactly where the model says, and the index
// agrees with the map.
struct HeapStep {
    bool allocate;
    u32 arg;      // allocate: bytes; free: the index of the allocation, in the order the script made them
    u32 offset;   // free: the byte inside it that is passed to kfree (LAST_BYTE: its last byte)
};
constexpr u32 LAST_BYTE = ~0u;
HeapStep alloc(u32 bytes) { return {true, bytes, 0}; }
HeapStep release(u32 which, u32 offset = 0) { return {false, which, offset}; }

struct HeapScript {
    const char* name;
    std::vector<HeapStep> steps;
};

const HeapScript longRunScripts[] = {
    {"side by side, the lower freed through its middle",
     {alloc(512), alloc(800), alloc(8), release(0, 256), alloc(512), release(1, LAST_BYTE), alloc(1312), alloc(520)}},
    {"a run ending at the page's last block, freed through that block",
     {alloc(HEAP_MAX_REQUEST - 8 * 100), alloc(800), release(1, LAST_BYTE), alloc(800), release(0, 4096),
      release(2, 8), alloc(HEAP_MAX_REQUEST)}},
    {"three neighbours freed out of order merge into one run",
     {alloc(4096), alloc(4096), alloc(4096), alloc(8), release(1, 100), release(0, LAST_BYTE), release(2),
      alloc(3 * 4096), alloc(8)}},
    {"short allocations in the first and last leaf of a long one",
     {alloc(8 * 10), alloc(8 * 200), alloc(8 * 3), release(0), release(2), alloc(8 * 5), alloc(8 * 40),
      release(1, 8 * 150), alloc(8 * 190), alloc(8 * 12)}},
    {"runs starting and ending on leaf edges",
     {alloc(8 * 32), alloc(8 * 64), alloc(8 * 64), alloc(8 * 32), release(1, 8 * 63), release(2, 8 * 32),
      alloc(8 * 128), release(0), release(3), alloc(8 * 160)}},
};

TEST_F(Heap, LongRunsKeepTheirBlocksInUseBetweenTheirTwoMarkedEntries) {
    for (const HeapScript& script : longRunScripts) {
        fake::boot_memory();
        ReferenceHeapPages reference;
        struct Made { void* p; u32 id; u32 size; };
        std::vector<Made> made;
        for (size_t k = 0; k < script.steps.size(); k++) {
            const HeapStep& step = script.steps[k];
            if (step.allocate) {
                auto [expected, id] = reference.alloc((step.arg + 7) / 8);
                void* p = kalloc(step.arg);
                ASSERT_EQ(addr(p), expected) << script.name << ", step " << k;
                made.push_back({p, id, step.arg});
            } else {
                const Made& m = made.at(step.arg);
                kfree(static_cast<u8*>(m.p) + (step.offset == LAST_BYTE ? m.size - 1 : step.offset));
                reference.release(m.id);
            }
            ASSERT_TRUE(heap_index_consistent(heap_first())) << script.name << ", step " << k;
            const std::vector<u32>& owner = reference.pages[0];
            for (u32 b = 0; b < HEAP_BLOCKS_PER_PAGE; b++)
                ASSERT_EQ(heap_block_allocated(heap_first(), b), owner[b] != 0) << script.name << ", step " << k << ", block " << b;
        }
    }
}

// A long allocation's inner blocks have clear map entries, yet freeing one of them twice is still a double
// free, and the heap's neighbours survive it.
TEST_F(Heap, SecondFreeThroughALongRunsInnerBlockStops) {
    void* a = kalloc(8 * 200);
    void* keep = kalloc(8);
    kfree(static_cast<u8*>(a) + 8 * 100);
    kfree(static_cast<u8*>(a) + 8 * 100);
    EXPECT_EQ(fake::machine().general_protection_faults, 1u);
    EXPECT_TRUE(heap_block_allocated(heap_first(), 200));   // `keep`
    EXPECT_EQ(kalloc(8 * 200), a);
    kfree(keep);
}

// A heap page is not cleared when it is made (RAM after a reset still holds what it held): its map, bits and
// tree are cleared or written a piece at a time ahead of the allocations. Pages full of ones beforehand give
// every address plain first fit gives, the index stays in step, and a free far past the allocations is
// still a stray pointer.
TEST_F(Heap, PagesFullOfOldContentsBehaveAsClearOnes) {
    constexpr u32 OLD_PAGES = 4;
    for (u32 k = 0; k < OLD_PAGES; k++) std::memset(fake::heap_arena_page(k), 0xFF, PAGE);
    fake::boot_memory();
    ReferenceHeapPages reference;
    std::mt19937 random(99);
    struct Live { void* p; u32 id; u32 size; };
    std::vector<Live> live;
    for (int step = 0; step < 1500; step++) {
        if (!live.empty() && random() % 100 < 35) {
            size_t k = random() % live.size();
            kfree(static_cast<u8*>(live[k].p) + random() % live[k].size);
            reference.release(live[k].id);
            live.erase(live.begin() + static_cast<long>(k));
            continue;
        }
        const u32 kind = random() % 100;
        const u32 size = kind < 60 ? 1 + random() % 40 : kind < 95 ? 41 + random() % 8000 : 100000 + random() % 400000;
        auto [expected, id] = reference.alloc((size + 7) / 8);
        void* p = kalloc(size);
        ASSERT_EQ(addr(p), expected) << "step " << step << ", size " << size;
        live.push_back({p, id, size});
        if (step % 300 == 0) {
            for (PHeapPage pg = heap_first(); pg != nullptr; pg = reinterpret_cast<PHeapPage>(pg->next))
                ASSERT_TRUE(heap_index_consistent(pg)) << "step " << step;
        }
    }
    const u32 pages = static_cast<u32>(chain().size());
    ASSERT_TRUE(pages >= 2 && pages <= OLD_PAGES) << pages;
    for (PHeapPage pg = heap_first(); pg != nullptr; pg = reinterpret_cast<PHeapPage>(pg->next))
        EXPECT_TRUE(heap_index_consistent(pg));
    // The first block of the last page that nothing has reached yet.
    const u32 untouched = reinterpret_cast<const THeapRunIndex*>(arenaPage(pages - 1) + HEAP_RUN_INDEX_OFFSET)->clearedBlocks;
    ASSERT_LT(untouched, HEAP_BLOCKS_PER_PAGE);
    kfree(reinterpret_cast<void*>(dataStart(pages - 1) + 8 * untouched));
    EXPECT_EQ(fake::machine().general_protection_faults, 1u);
    for (u32 k = 0; k < OLD_PAGES; k++) std::memset(fake::heap_arena_page(k), 0, PAGE);
}

// A long run freed and taken again: by a request of its own length (the same address), by a shorter one
// at its start and then by a long one behind that, and by none when a lower hole fits first.
TEST_F(Heap, AFreedLongRunGoesBackToTheRequestsFirstFitGivesIt) {
    const u32 base = dataStart(0);
    void* a = kalloc(8 * 1000);   // blocks 0 to 999
    void* b = kalloc(8);          // block 1000, so that a's run ends there
    ASSERT_EQ(addr(a), base);
    ASSERT_EQ(addr(b), base + 8 * 1000);
    kfree(a);
    void* again = kalloc(8 * 1000);
    EXPECT_EQ(addr(again), base) << "the same length takes the freed run back";
    kfree(again);
    void* shorter = kalloc(8 * 10);     // blocks 0 to 9: inside the freed run
    EXPECT_EQ(addr(shorter), base);
    void* behind = kalloc(8 * 500);     // blocks 10 to 509: the rest of the freed run holds it
    EXPECT_EQ(addr(behind), base + 8 * 10);
    void* tail = kalloc(8 * 490);       // blocks 510 to 999, exactly what is left of it
    EXPECT_EQ(addr(tail), base + 8 * 510);
    void* after = kalloc(8 * 100);      // nothing free below block 1001 now
    EXPECT_EQ(addr(after), base + 8 * 1001);
    // A hole of 10 blocks at 0 and a freed run of 500 at 10 merge: a request of 505 starts at the hole.
    kfree(shorter);
    kfree(behind);
    void* merged = kalloc(8 * 505);
    EXPECT_EQ(addr(merged), base);
    for (void* p : {merged, tail, after, b}) kfree(p);
    EXPECT_EQ(addr(kalloc(HEAP_MAX_REQUEST)), base);
}

// The run index broken on purpose, each way in a process of its own: the next search through it (or the free
// of the allocation whose length is wrong) stops on the broken rule instead of handing out blocks that are in
// use, claiming room the page lacks, or freeing the wrong blocks.
// Without the break the first request gets the blocks right behind the first allocation.
THeapRunIndex* runIndexOf(PHeapPage p) { return reinterpret_cast<THeapRunIndex*>(addr(p) + HEAP_RUN_INDEX_OFFSET); }

struct BrokenIndexCase {
    const char* name;
    void (*breakIt)(PHeapPage page);
    u32 request;   // bytes; 0: free the first allocation instead
};
const BrokenIndexCase brokenIndexCases[] = {
    {"the root marked free over blocks in use", [](PHeapPage p) { runIndexOf(p)->marks[1] = HEAP_SPAN_FREE; }, 8 * 100},
    {"a map entry written behind the tree's back", [](PHeapPage p) { p->map[100] = HEAP_ENTRY_BITS; }, 8 * 100},
    // The first allocation's length (100 blocks, in its second entry's bits 3 to 7) one block short; the
    // request frees it instead of allocating.
    {"a long allocation's length gone wrong", [](PHeapPage p) { p->map[1] -= 1 << 3; }, 0},
    // One block more than the page has left after the first allocation.
    {"the root claiming a run its halves do not have",
     [](PHeapPage p) { runIndexOf(p)->nodes[1].longest = HEAP_BLOCKS_PER_PAGE; }, HEAP_MAX_REQUEST - 8 * 99},
};

TEST(HeapDeathTest, ASearchThroughABrokenIndexStopsOnTheBrokenRule) {
    for (const BrokenIndexCase& c : brokenIndexCases) {
        EXPECT_DEATH(
            {
                fake::boot_memory();
                kalloc(8 * 100);   // blocks 0 to 99, set in the tree at once
                c.breakIt(heap_first());
                if (c.request == 0) kfree(reinterpret_cast<void*>(dataStart(0)));
                else kalloc(c.request);
            },
            "KASSERT failed: memory/heap.cpp:[0-9]+: ")
            << c.name;
    }
    fake::boot_memory();
    kalloc(8 * 100);
    EXPECT_EQ(addr(kalloc(8 * 100)), dataStart(0) + 8 * 100);
    EXPECT_EQ(addr(kalloc(HEAP_MAX_REQUEST - 8 * 199)), dataStart(1)) << "no room left in the first page";
    EXPECT_TRUE(heap_index_consistent(heap_first()));
}

// A free finds its page by the address alone, however far down the chain the page lies and whichever page
// the search is in.
TEST_F(Heap, FreesInPagesAcrossTheChainFreeTheirOwnAllocation) {
    std::vector<void*> firsts;
    for (u32 k = 0; k < 5; k++) {
        firsts.push_back(kalloc(4000));
        kalloc(HEAP_MAX_REQUEST - 4000);   // the rest of page k
    }
    ASSERT_EQ(chain().size(), 5u);
    for (u32 k : {3u, 0u, 4u, 1u}) {
        kfree(static_cast<u8*>(firsts[k]) + 100);
        EXPECT_FALSE(page(k)->map[0] & HEAP_ALLOCATED) << "page " << k;
        EXPECT_EQ(addr(kalloc(4000)), dataStart(k)) << "page " << k << " is the current one, its hole the first fit";
    }
    EXPECT_TRUE(page(2)->map[0] & HEAP_ALLOCATED);
}

TEST_F(Heap, GrowingWhileTheTracerRecordsAddsExactlyOnePage) {
    tracer_init();   // "kmain" takes the first block of page 772
    kalloc(HEAP_MAX_REQUEST - HEAP_BLOCK_SIZE);   // the rest of it: no label fits any more
    const char* newest = tracer_newest();
    void* p = kalloc(8);
    EXPECT_EQ(addr(p), dataStart(1));
    EXPECT_EQ(heapPagesMapped(), 2u);
    EXPECT_EQ(chain(), (std::vector<u32>{arenaPage(0), arenaPage(1)}));
    EXPECT_EQ(tracer_newest(), newest);   // the growth's own labels were not recorded
    tracer_push("after");                 // and the tracer records again afterwards
    EXPECT_STREQ(tracer_newest(), "after");
    EXPECT_EQ(addr(tracer_newest()), dataStart(1) + 8);
    tracer_disable();
}

constexpr u32 WINDOW_BASE = 0xFC000000u;   // page 1008, the device window's first
constexpr vmemorymanager::TPageDirEntry DEVICE_ENTRY_BITS = vmemorymanager::PDE_PRESENT | vmemorymanager::PDE_WRITABLE |
                                                            vmemorymanager::PDE_4MIB | vmemorymanager::PDE_NO_NEW_PAGE;

u32 directoryEntry(u32 page) { return vmemorymanager::current_page_directory()->entries[page]; }

TEST_F(Heap, KpallocMapsDeviceMemoryIntoTheDeviceWindow) {
    EXPECT_EQ(kpalloc(0xFD012345u), WINDOW_BASE);
    EXPECT_EQ(directoryEntry(1008), DEVICE_ENTRY_BITS | 0xFD000000u);
    EXPECT_EQ(directoryEntry(1012), vmemorymanager::PDE_NO_NEW_PAGE);   // not at virtual = physical
    EXPECT_TRUE(pmemorymanager::physical_memory().blocks[1012].allocated);
    EXPECT_EQ(pmemorymanager::physical_memory().blocks[1012].owner, 0u);
    EXPECT_EQ(kpalloc(0xFD3FFFFFu), WINDOW_BASE);   // the same block again: the same place
    EXPECT_EQ(directoryEntry(1009) & vmemorymanager::PDE_PRESENT, 0u);
    EXPECT_EQ(kpalloc(0x80000000u), WINDOW_BASE + 0x400000u);   // the next block takes the next page
    EXPECT_EQ(directoryEntry(1009), DEVICE_ENTRY_BITS | 0x80000000u);
}

TEST_F(Heap, DeviceMemoryUnderTheKernelWindowOrAHeapPageIsMappedBesideThem) {
    const u32 kernelWindow = directoryEntry(768), heapPage = directoryEntry(772);
    // Where firmware puts registers on Bochs and on real PCs, and where the first heap page sits.
    const u32 atKernelWindow = kpalloc_range(0xC0000000u, 0x20000);
    const u32 atHeap = kpalloc_range(0xC1000010u, 0x1000);
    EXPECT_EQ(atKernelWindow, WINDOW_BASE);
    EXPECT_EQ(atHeap, WINDOW_BASE + 0x400000u + 0x10);
    EXPECT_EQ(vmemorymanager::vtop(atKernelWindow), 0xC0000000u);
    EXPECT_EQ(vmemorymanager::vtop(atHeap), 0xC1000010u);
    EXPECT_EQ(directoryEntry(768), kernelWindow);
    EXPECT_EQ(directoryEntry(772), heapPage);
    EXPECT_EQ(fake::machine().serial_text().find("Fault ID"), std::string::npos);
}

TEST_F(Heap, DeviceMemoryAcrossABlockBoundaryGetsConsecutivePages) {
    kpalloc(0xE0000000u);   // page 1008 taken: the run must start further up
    const u32 framebuffer = kpalloc_range(0xFD3FF000u, 0x2000);
    EXPECT_EQ(framebuffer, WINDOW_BASE + 0x400000u + 0x3FF000u);
    EXPECT_EQ(directoryEntry(1009), DEVICE_ENTRY_BITS | 0xFD000000u);
    EXPECT_EQ(directoryEntry(1010), DEVICE_ENTRY_BITS | 0xFD400000u);
    EXPECT_EQ(kpalloc_range(0xFD3FF800u, 0x1000), framebuffer + 0x800);   // inside the same run: mapped already
    EXPECT_EQ(kpalloc(0xFD400000u), WINDOW_BASE + 0x800000u);             // its second block on its own page
}

TEST_F(Heap, TheHeapNeverGrowsIntoTheDeviceWindow) {
    for (u16 page = vmemorymanager::DEVICE_WINDOW_PAGE; page < vmemorymanager::PAGE_COUNT; page++)
        EXPECT_FALSE(vmemorymanager::new_page(page)) << page;
}

TEST_F(Heap, AFullDeviceWindowStops) {
    for (u32 k = 0; k < vmemorymanager::DEVICE_WINDOW_PAGES; k++) kpalloc(0xD0000000u + (k << 22));
    EXPECT_TRUE(stopsTheMachine([] { kpalloc(0xF0000000u); }));
    EXPECT_NE(fake::machine().serial_text().find("Fault Info: kpalloc: the device window is full."), std::string::npos);
    EXPECT_EQ(kpalloc(0xD0000000u), WINDOW_BASE);   // what is mapped still answers
}

}  // namespace

// A long run freed and taken again at once, by a request of its length at the first free block, skips the
// search. A leaf at the run's end may have been read from the map while the run lay free (here: freeing the
// run flushed the long run freed before it, whose first leaf it shares), so that leaf must be read again when
// the run is taken; otherwise the tree offers the run's last blocks once more, and two allocations overlap.
TEST_F(Heap, ALongRunTakenAgainAtOnceIsNotHandedOutTwice) {
    std::vector<std::pair<u32, u32>> live;   // [start, end) of every allocation not yet freed
    auto take = [&](u32 size) {
        void* p = kalloc(size);
        const u32 start = addr(p), end = start + (size + 7) / 8 * 8;
        for (auto [s, e] : live) EXPECT_TRUE(end <= s || start >= e) << size << " B at " << start << " overlaps " << s << "-" << e;
        live.push_back({start, end});
        return p;
    };
    auto give = [&](void* p) {
        for (size_t k = 0; k < live.size(); k++)
            if (live[k].first == addr(p)) live.erase(live.begin() + static_cast<long>(k));
        kfree(p);
    };
    for (u32 size : {1024u, 2048u, 4096u}) {
        void* a = take(40);
        void* b = take(512);   // 64 blocks: a long run, ending four blocks into its second leaf
        for (int round = 0; round < 4; round++) {
            void* big = take(size);
            give(take(64));
            give(big);
        }
        give(b);   // flushes big's free to the tree, reading b's last leaf while b's entries are already clear
        give(a);
    }
    EXPECT_TRUE(heap_index_consistent(heap_first()));
}

// A long run freed and not yet told to the tree (the next request of its length may take it straight back)
// is free to every reader meanwhile: its blocks read as free, frees through it are double frees, and the
// long run behind it is found whole through any of its addresses.
TEST_F(Heap, AFreedLongRunAwaitingItsRequestIsFreeToEveryReader) {
    void* a = kalloc(8 * 200);   // blocks 0 to 199
    void* b = kalloc(8 * 300);   // blocks 200 to 499
    void* keep = kalloc(8);      // block 500
    kfree(static_cast<u8*>(a) + 8 * 120);
    for (u32 block : {0u, 1u, 5u, 100u, 199u}) EXPECT_FALSE(heap_block_allocated(heap_first(), block)) << block;
    for (u32 block : {200u, 201u, 205u, 350u, 499u, 500u}) EXPECT_TRUE(heap_block_allocated(heap_first(), block)) << block;
    for (u32 offset : {0u, 8u * 3, 8u * 199}) kfree(static_cast<u8*>(a) + offset);
    EXPECT_EQ(fake::machine().general_protection_faults, 3u);
    kfree(static_cast<u8*>(b) + 8 * 299);   // b's last block: the whole of b goes, and a reaches the tree
    for (u32 block : {0u, 199u, 200u, 499u}) EXPECT_FALSE(heap_block_allocated(heap_first(), block)) << block;
    EXPECT_TRUE(heap_block_allocated(heap_first(), 500));
    EXPECT_TRUE(heap_index_consistent(heap_first()));
    EXPECT_EQ(addr(kalloc(8 * 200)), dataStart(0));
    EXPECT_EQ(addr(kalloc(8 * 300)), dataStart(0) + 8 * 200);
    EXPECT_EQ(addr(kalloc(8 * 200)), dataStart(0) + 8 * 501) << "no room below `keep`";
    EXPECT_TRUE(heap_index_consistent(heap_first()));
    kfree(keep);
}

// Rings of equal long objects (oldest out through any of its addresses, a new one of the same length in),
// spread over several pages behind fillers and mixed with small allocations: most requests take back the
// run just freed without the tree, and every address is still plain first fit's; afterwards every page's
// index agrees with its map, and every block is in use exactly where the model says.
TEST_F(Heap, RingsOfEqualLongObjectsOverManyPagesGetTheAddressesOfPlainFirstFit) {
    ReferenceHeapPages reference;
    std::mt19937 random(4000);
    struct Live { void* p; u32 id; u32 size; };
    auto take = [&](u32 size) -> Live {
        auto [expected, id] = reference.alloc((size + 7) / 8);
        void* p = kalloc(size);
        EXPECT_EQ(addr(p), expected) << "size " << size;
        return {p, id, size};
    };
    auto give = [&](const Live& l) {
        kfree(static_cast<u8*>(l.p) + random() % l.size);
        reference.release(l.id);
    };
    struct Ring { u32 size; std::vector<Live> objects; size_t oldest = 0; };
    std::vector<Ring> rings = {{4000, {}}, {600, {}}, {520, {}}};
    std::vector<Live> others;
    for (int k = 0; k < 40; k++) {
        for (Ring& r : rings) r.objects.push_back(take(r.size));
        if (k % 10 == 9) others.push_back(take(HEAP_MAX_REQUEST / 2));   // fills pages, so the rings spread
    }
    for (int step = 0; step < 3000 && !HasFailure(); step++) {
        const u32 kind = random() % 100;
        if (kind < 85) {
            Ring& r = rings[kind % rings.size()];
            give(r.objects[r.oldest]);
            r.objects[r.oldest] = take(r.size);
            r.oldest = (r.oldest + 1) % r.objects.size();
        } else if (kind < 93 || others.empty()) {
            others.push_back(take(1 + random() % 40));
        } else {
            const size_t k = random() % others.size();
            give(others[k]);
            others.erase(others.begin() + static_cast<long>(k));
        }
    }
    ASSERT_GE(chain().size(), 3u) << "the rings should have spread over several pages";
    ASSERT_EQ(chain().size(), reference.pages.size());
    for (u32 k = 0; k < reference.pages.size(); k++) {
        EXPECT_TRUE(heap_index_consistent(page(k))) << "page " << k;
        for (u32 b = 0; b < HEAP_BLOCKS_PER_PAGE; b++)
            ASSERT_EQ(heap_block_allocated(page(k), b), reference.pages[k][b] != 0) << "page " << k << ", block " << b;
    }
}
