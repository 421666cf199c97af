// The growable array that walks over a volume build: it keeps every value it took, and at the size of one
// heap block it refuses the next one instead of asking the heap for a block the heap would stop the machine
// over (a chain as long as a whole large volume, on a damaged or crafted disk).
#include <gtest/gtest.h>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "memory/heap.h"
#include "storage/growable.h"

namespace {

TEST(Growable, KeepsEveryValueAndRefusesPastOneHeapBlockWithoutStopping) {
    fake::boot_memory();
    const u32 most = kalloc_limit() / sizeof(u32);
    TGrowable<u32> list = {};
    u32 taken = 0;
    while (list.push(taken * 7 + 1)) taken++;   // bounded: push is false by `most` at the latest
    EXPECT_EQ(taken, most);
    EXPECT_EQ(list.count, most);
    EXPECT_FALSE(list.push(0));                 // still refused, and nothing changed
    EXPECT_EQ(list.count, most);
    for (u32 i = 0; i < list.count; i += 4099) ASSERT_EQ(list.items[i], i * 7 + 1) << i;
    EXPECT_EQ(list.items[most - 1], (most - 1) * 7 + 1);
    list.release();
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(list.push(5));                  // empty again, it grows again
    EXPECT_EQ(list.items[0], 5u);
    list.release();
}

}  // namespace
