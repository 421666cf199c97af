// Virtual memory manager over a page directory in host memory: the kernel window, translation, fresh pages
// and remapping.
#include <gtest/gtest.h>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "memory/pmemorymanager.h"
#include "memory/vmemorymanager.h"

namespace {

using fake::MiB;
using namespace vmemorymanager;
constexpr u32 PDE_4MIB_RW = PDE_PRESENT | PDE_WRITABLE | PDE_4MIB;

class VirtualMemory : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::install_memory_map({{1 * MiB, 127 * MiB, fake::MMAP_AVAILABLE}});
        directory = fake::load_host_page_directory();
        directory_physical = fake::machine().cpu.cr3;
        pmemorymanager::init();
        vmemorymanager::init();
    }
    std::vector<bool> allocatedBlocks() {
        std::vector<bool> v;
        for (auto& b : pmemorymanager::physical_memory().blocks) v.push_back(b.allocated);
        return v;
    }
    u32* directory = nullptr;
    u32 directory_physical = 0;
};

TEST_F(VirtualMemory, InitAdoptsTheLoadedDirectoryAndMapsTheKernelWindow) {
    EXPECT_EQ(reinterpret_cast<u32*>(kernel_page_directory()), directory);
    EXPECT_EQ(current_page_directory(), kernel_page_directory());
    EXPECT_EQ(reinterpret_cast<u32*>(load_current_page_directory()), directory);
    for (u32 n = 0; n < 4; n++) EXPECT_EQ(directory[768 + n], PDE_4MIB_RW | (n << 22)) << n;
    EXPECT_EQ(directory[0], 0u);
    EXPECT_EQ(directory[772], 0u);
    // Each mapping reloads CR3 with the directory's physical address.
    EXPECT_EQ(fake::machine().cr3_writes, std::vector<u32>(4, directory_physical));
}

TEST_F(VirtualMemory, VtopTranslatesThroughTheKernelDirectory) {
    struct Case { u32 virt; u32 phys; };
    const Case cases[] = {
        {0xC0000000u, 0}, {0xC0400123u, 0x00400123u}, {0xC0FFFFFFu, 0x00FFFFFFu}, {0xC0123456u, 0x00123456u},
    };
    for (const Case& c : cases) EXPECT_EQ(vtop(c.virt), c.phys) << std::hex << c.virt;
    // vtop does not look at the present bit: a cleared entry still has its frame.
    directory[900] = 12u << 22;
    EXPECT_EQ(vtop(0xE1000010u), 12u * 4 * 1024 * 1024 + 0x10);
}

TEST_F(VirtualMemory, NewPageRefusesATakenPageWithoutClaimingABlock) {
    std::vector<bool> before = allocatedBlocks();
    EXPECT_FALSE(new_page(768));                 // the kernel window
    directory[900] = PDE_NO_NEW_PAGE;            // not present, but marked as refusing
    EXPECT_FALSE(new_page(900));
    EXPECT_EQ(allocatedBlocks(), before);
    EXPECT_EQ(directory[900], PDE_NO_NEW_PAGE);

    EXPECT_TRUE(new_page(772));
    EXPECT_EQ(directory[772], PDE_4MIB_RW | (4u << 22));   // the lowest free block
    EXPECT_TRUE(pmemorymanager::physical_memory().blocks[4].allocated);
    EXPECT_EQ(pmemorymanager::physical_memory().blocks[4].owner, reinterpret_cast<u32>(directory));
    EXPECT_FALSE(new_page(772));
    EXPECT_FALSE(pmemorymanager::physical_memory().blocks[5].allocated);
}

TEST_F(VirtualMemory, MapPageMovesAMappedPageAndFlushes) {
    directory[800] = 1u << 5;   // the accessed bit, set by the processor; it is left alone
    ASSERT_TRUE(map_page(800, 10));
    EXPECT_EQ(directory[800], PDE_4MIB_RW | (1u << 5) | (10u << 22));
    size_t writes = fake::machine().cr3_writes.size();
    ASSERT_TRUE(map_page(800, 11));
    EXPECT_EQ(directory[800], PDE_4MIB_RW | (1u << 5) | (11u << 22));
    EXPECT_EQ(fake::machine().cr3_writes.size(), writes + 1);
    EXPECT_EQ(fake::machine().cr3_writes.back(), directory_physical);
    EXPECT_EQ(vtop(800u << 22), 11u << 22);
    // Mapping claims nothing in the physical memory manager.
    EXPECT_FALSE(pmemorymanager::physical_memory().blocks[10].allocated);
    EXPECT_FALSE(pmemorymanager::physical_memory().blocks[11].allocated);
}

TEST_F(VirtualMemory, NewPageStopsWhenPhysicalMemoryRunsOut) {
    for (u16 page = 772; page < 772 + 28; page++) ASSERT_TRUE(new_page(page)) << page;   // blocks 4 to 31
    EXPECT_EQ(fake::machine().general_protection_faults, 0u);
    EXPECT_FALSE(new_page(900));
    EXPECT_EQ(fake::machine().general_protection_faults, 1u);
    EXPECT_EQ(directory[900], 0u);
}

TEST_F(VirtualMemory, PagesPastTheDirectoryStop) {
    EXPECT_FALSE(map_page(1024, 5));
    EXPECT_FALSE(new_page(2000));
    EXPECT_EQ(fake::machine().general_protection_faults, 2u);
}

}  // namespace
