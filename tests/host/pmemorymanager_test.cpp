// Physical memory manager: which 4 MiB blocks the boot loader's memory map makes present, the boot count
// line, and the allocation rules, over synthetic maps.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/tracer.h"
#include "memory/pmemorymanager.h"

namespace {

using fake::MiB;
using fake::MMAP_AVAILABLE;
using fake::MMAP_RESERVED;

// 4 GiB is one more than a u32 can hold, so the region arithmetic here needs 64 bits.
constexpr u64 GiB = 1024 * MiB;

std::set<u32> presentBlocks() {
    std::set<u32> present;
    for (u32 b = 0; b < pmemorymanager::BLOCK_COUNT; b++)
        if (pmemorymanager::physical_memory().blocks[b].present) present.insert(b);
    return present;
}

// Both ends are included: range(0, 31) holds 32 blocks.
std::set<u32> range(u32 first, u32 last) {
    std::set<u32> s;
    for (u32 b = first; b <= last; b++) s.insert(b);
    return s;
}

class PhysicalMemory : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        tracer_disable();
    }
    // Walks the map without the rest of init, so the kernel's blocks stay unreserved and a test
    // sees the map's effect alone.
    void walk(const std::vector<fake::MemoryRegion>& regions) {
        fake::install_memory_map(regions);
        pmemorymanager::walk_memory_map();
    }
};

struct MapCase {
    const char* name;
    std::vector<fake::MemoryRegion> regions;
    std::set<u32> present;
};

// A block's number is its address divided by 4 MiB, so RAM from 16 to 32 MiB is blocks 4 to 7.
// Some RAM is enough to make a block present, as block 0 in the first case shows, but a single
// reserved byte takes it away, whichever region comes first. In the PC layout that removes block 0
// (low memory) and block 31 (127 MiB), leaving 1 to 30. For the region reaching the top of the
// 64-bit space, start plus length wraps to 0, so the end can't be computed naively.
const std::vector<MapCase> mapCases = {
    {"RAM from 1 MiB to 128 MiB ends with block 31", {{1 * MiB, 127 * MiB, MMAP_AVAILABLE}}, range(0, 31)},
    {"one reserved byte inside block 5, after the RAM",
     {{16 * MiB, 16 * MiB, MMAP_AVAILABLE}, {20 * MiB + 100, 1, MMAP_RESERVED}},
     {4, 6, 7}},
    {"one reserved byte inside block 5, before the RAM",
     {{20 * MiB + 100, 1, MMAP_RESERVED}, {16 * MiB, 16 * MiB, MMAP_AVAILABLE}},
     {4, 6, 7}},
    {"reserved last byte of block 6", {{16 * MiB, 16 * MiB, MMAP_AVAILABLE}, {28 * MiB - 1, 1, MMAP_RESERVED}},
     {4, 5, 7}},
    {"reserved first byte of block 7", {{28 * MiB, 1, MMAP_RESERVED}, {16 * MiB, 16 * MiB, MMAP_AVAILABLE}},
     {4, 5, 6}},
    {"a region at 4 GiB is ignored", {{4 * GiB, 64 * MiB, MMAP_AVAILABLE}, {8 * MiB, 4 * MiB, MMAP_AVAILABLE}},
     {2}},
    {"a region above 4 GiB is ignored", {{5 * GiB, 1 * GiB, MMAP_AVAILABLE}}, {}},
    {"a region crossing 4 GiB is cut at block 1023", {{4 * GiB - 8 * MiB, 1 * GiB, MMAP_AVAILABLE}}, {1022, 1023}},
    {"a region reaching the top of the 64-bit space", {{4 * GiB - 4 * MiB, ~0ull - (4 * GiB - 4 * MiB) + 1, 1}},
     {1023}},
    {"an empty region touches nothing", {{8 * MiB, 0, MMAP_AVAILABLE}}, {}},
    {"an empty reserved region spoils nothing", {{8 * MiB, 4 * MiB, MMAP_AVAILABLE}, {8 * MiB, 0, MMAP_RESERVED}},
     {2}},
    // What QEMU's BIOS reports for 128 MiB: low memory, the EBDA, the BIOS ROM area, then RAM to the top.
    {"the PC layout", {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0xF0000, 0x10000, 2}, {1 * MiB, 126 * MiB, 1},
                       {127 * MiB, 1 * MiB, MMAP_RESERVED}, {0xFFFC0000, 0x40000, MMAP_RESERVED}},
     range(1, 30)},
};

TEST_F(PhysicalMemory, MemoryMapDecidesWhichBlocksArePresent) {
    for (const MapCase& c : mapCases) {
        walk(c.regions);
        EXPECT_EQ(presentBlocks(), c.present) << c.name;
        EXPECT_EQ(pmemorymanager::available_blocks(), c.present.size()) << c.name;
    }
}

TEST_F(PhysicalMemory, WalkStopsAtTheEndOfTheMap) {
    // A second entry is in the buffer, but the record's length covers only the first one.
    walk({{8 * MiB, 4 * MiB, MMAP_AVAILABLE}, {16 * MiB, 4 * MiB, MMAP_AVAILABLE}});
    // The first walk covered both entries, blocks 2 and 4. The map isn't installed again, so block
    // 4 can only disappear if the walk itself clears what an earlier one found.
    multiboot_info->mmap_length = sizeof(memory_map_t);
    pmemorymanager::walk_memory_map();
    EXPECT_EQ(presentBlocks(), std::set<u32>{2});

    // A length that ends inside the second entry does not make the walk read that entry's fields.
    multiboot_info->mmap_length = sizeof(memory_map_t) + 8;
    pmemorymanager::walk_memory_map();
    EXPECT_EQ(presentBlocks(), std::set<u32>{2});
}

TEST_F(PhysicalMemory, InitLogsTheCountTakenBeforeReservingTheKernel) {
    fake::install_memory_map({{1 * MiB, 127 * MiB, MMAP_AVAILABLE}});
    pmemorymanager::init();
    EXPECT_EQ(fake::machine().serial_text(),
              "[PMM] INIT BEGIN. \r\n"
              "[PMM]  32/1024 Block Available for Allocation.\r\n"
              "[PMM] INIT END. \r\n");
    for (u16 b = 0; b < pmemorymanager::KERNEL_BLOCKS; b++) {
        EXPECT_TRUE(pmemorymanager::physical_memory().blocks[b].allocated) << b;
        EXPECT_EQ(pmemorymanager::physical_memory().blocks[b].owner, 0u) << b;
    }
    EXPECT_FALSE(pmemorymanager::physical_memory().blocks[4].allocated);
}

TEST_F(PhysicalMemory, NewBlockTakesTheLowestFreePresentBlockAfterTheKernel) {
    fake::install_memory_map({{1 * MiB, 15 * MiB, MMAP_AVAILABLE}});
    pmemorymanager::init();
    EXPECT_EQ(pmemorymanager::new_block(0x1234), 0);   // RAM ends at 16 MiB: everything is the kernel's

    fake::install_memory_map({{1 * MiB, 31 * MiB, MMAP_AVAILABLE}, {21 * MiB, 1, MMAP_RESERVED}});
    pmemorymanager::init();
    std::vector<u16> taken;
    for (u16 b; (b = pmemorymanager::new_block(0x1234)) != 0;) taken.push_back(b);
    EXPECT_EQ(taken, (std::vector<u16>{4, 6, 7}));   // block 5 holds a reserved byte
    EXPECT_EQ(pmemorymanager::physical_memory().blocks[6].owner, 0x1234u);
    EXPECT_EQ(fake::machine().general_protection_faults, 0u);
}

// Since 0 means failure, block 0 could never be told apart from it; the search therefore begins at
// block 2 even when the lower two are free RAM.
TEST_F(PhysicalMemory, NewBlockNeverAnswersBlockZeroOrOne) {
    // Blocks 0 and 1 are RAM and not reserved by anyone (the kernel's reservation is skipped here).
    walk({{0, 32 * MiB, MMAP_AVAILABLE}});
    EXPECT_EQ(pmemorymanager::new_block(7), 2);
}

TEST_F(PhysicalMemory, AllocBlockRefusesTakenBlocksAndStopsOnBlocksWithoutRam) {
    walk({{16 * MiB, 8 * MiB, MMAP_AVAILABLE}});
    EXPECT_TRUE(pmemorymanager::alloc_block(4, 9));
    EXPECT_FALSE(pmemorymanager::alloc_block(4, 10));
    EXPECT_EQ(pmemorymanager::physical_memory().blocks[4].owner, 9u);
    EXPECT_EQ(fake::machine().general_protection_faults, 0u);

    for (u16 block : {u16{8}, u16{1024}, u16{65535}}) {
        u32 before = fake::machine().general_protection_faults;
        EXPECT_FALSE(pmemorymanager::alloc_block(block, 9)) << block;
        EXPECT_EQ(fake::machine().general_protection_faults, before + 1) << block;
    }
    EXPECT_FALSE(pmemorymanager::physical_memory().blocks[8].allocated);
}

TEST_F(PhysicalMemory, FreeBlockChecksStopTheMachineAndChangeNothing) {
    walk({{8 * MiB, 24 * MiB, MMAP_AVAILABLE}});
    pmemorymanager::force_alloc_block(1, 0);
    ASSERT_TRUE(pmemorymanager::alloc_block(5, 0xAAAA));
    pmemorymanager::force_alloc_block(10, 0xAAAA);   // allocated but not RAM

    struct Case { const char* name; u16 block; u32 owner; };
    const Case refused[] = {
        {"wrong owner", 5, 0xBBBB}, {"block 1", 1, 0}, {"past the table", 1024, 0xAAAA},
        {"not present", 10, 0xAAAA},
    };
    for (const Case& c : refused) {
        u32 before = fake::machine().general_protection_faults;
        pmemorymanager::free_block(c.block, c.owner);
        EXPECT_EQ(fake::machine().general_protection_faults, before + 1) << c.name;
    }
    EXPECT_TRUE(pmemorymanager::physical_memory().blocks[5].allocated);
    EXPECT_TRUE(pmemorymanager::physical_memory().blocks[1].allocated);
    EXPECT_TRUE(pmemorymanager::physical_memory().blocks[10].allocated);

    u32 before = fake::machine().general_protection_faults;
    pmemorymanager::free_block(5, 0xAAAA);
    EXPECT_EQ(fake::machine().general_protection_faults, before);
    EXPECT_FALSE(pmemorymanager::physical_memory().blocks[5].allocated);
    EXPECT_EQ(pmemorymanager::physical_memory().blocks[5].owner, 0xAAAAu);   // the owner field keeps its value
    EXPECT_EQ(pmemorymanager::new_block(0xCCCC), 2);
}

TEST_F(PhysicalMemory, TheFailingOperationIsTheNewestTracerLabelWhenTheTrapFires) {
    fake::boot_memory();
    tracer_init();
    std::string newest;
    // The label is read inside the trap hook, at the moment of the fault, because later tracer
    // calls could put a newer label in front.
    fake::machine().on_general_protection_fault = [&] { newest = tracer_newest(); };
    pmemorymanager::free_block(4, 0xDEAD);
    EXPECT_EQ(newest, "pmemorymanager.free_block");
}

}  // namespace

namespace {

// What the boot's memory check reads: RAM in whole MiB as the map reports it, and the blocks the heap can
// still take once the kernel's 16 MiB are reserved. QEMU's maps at 16, 20 and 24 MiB, with the firmware's
// reserved top (ACPI tables) in the last block.
struct MemoryCase {
    u64 ram;
    u32 mib;
    u16 free;
};
const MemoryCase memoryCases[] = {
    {16 * MiB, 15, 0},   // the kernel's own blocks and nothing else: the heap has nowhere to go
    {20 * MiB, 19, 0},   // block 4 has RAM, but the reserved top touches it
    {24 * MiB, 23, 1},   // block 4 whole
    {128 * MiB, 127, 27},
};

TEST(PhysicalMemoryCheck, RamAndFreeBlocksAreWhatTheMapLeavesAfterTheKernelsBlocks) {
    for (const MemoryCase& c : memoryCases) {
        fake::reset();
        tracer_disable();
        fake::install_memory_map({{0, 639 * 1024, MMAP_AVAILABLE},
                                  {639 * 1024, 1024, MMAP_RESERVED},
                                  {0xF0000, 0x10000, MMAP_RESERVED},
                                  {1 * MiB, c.ram - 1 * MiB - 128 * 1024, MMAP_AVAILABLE},
                                  {c.ram - 128 * 1024, 128 * 1024, MMAP_RESERVED},
                                  {0xFFFC0000, 0x40000, MMAP_RESERVED}});
        pmemorymanager::init();
        EXPECT_EQ(pmemorymanager::available_mib(), c.mib) << c.ram / MiB;
        EXPECT_EQ(pmemorymanager::free_blocks(), c.free) << c.ram / MiB;
        EXPECT_EQ(pmemorymanager::free_blocks() >= pmemorymanager::HEAP_BLOCKS_NEEDED, c.free > 0) << c.ram / MiB;
    }
}

}  // namespace
