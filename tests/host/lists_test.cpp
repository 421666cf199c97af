// Linked lists: indexing, insertion and deletion with both links kept, string lists and their splitting,
// and which heap blocks the free operations give back.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "lib/lists.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

// Runs the list functions on a fake heap that SetUp resets and boots anew, so each test starts
// without blocks left by another. listOf builds a list through LL_Add, and contents then walks the
// raw nodes so that a broken prev link or a wrong count fails in whichever test calls it. The
// string tests read back through STRLL_Get instead. Questions of ownership go to allocated, which
// looks in the heap's own map and so can be asked about a block after its release.
class Lists : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
    }
};

// Whether the heap block holding the address is allocated, read from its page's allocation map.
bool allocated(const void* p) {
    // This cast compiles only where a pointer fits in 32 bits, so the test needs a 32-bit build.
    u32 address = reinterpret_cast<u32>(p);
    // Clears the low 22 bits, which takes heap pages as 4 MiB aligned: 0x00C12345 gives page
    // 0x00C00000.
    u32 page = address & 0xFFC00000u;
    // The division rounds down, so an address inside a block finds the same map entry as its
    // start. The address must lie in a page's data area, since a lower one would wrap around in
    // this unsigned subtraction.
    u32 block = (address - page - HEAP_DATA_OFFSET) / HEAP_BLOCK_SIZE;
    return (reinterpret_cast<PHeapPage>(page)->map[block] & HEAP_ALLOCATED) != 0;
}

// The u32 elements in order, checking both links of every node and the count on the way.
std::vector<u32> contents(PLinkedListBase list) {
    std::vector<u32> values;
    PLinkedList previous = nullptr;
    for (PLinkedList node = list->head; node != nullptr; node = node->next) {
        // previous starts as null, so this also requires the head to have no predecessor.
        EXPECT_EQ(node->prev, previous);
        values.push_back(*static_cast<u32*>(node->data));
        previous = node;
    }
    // Catches a count that no longer agrees with the chain after an insertion or deletion.
    EXPECT_EQ(values.size(), LL_Size(list));
    return values;
}

PLinkedListBase listOf(std::initializer_list<u32> values) {
    PLinkedListBase list = LL_New(sizeof(u32));
    // LL_Add returns the new element's storage, and the value is written straight into it. The
    // caller releases the list with LL_Free.
    for (u32 v : values) *static_cast<u32*>(LL_Add(list)) = v;
    return list;
}

TEST_F(Lists, NewListIsEmpty) {
    PLinkedListBase list = LL_New(16);
    EXPECT_EQ(LL_Size(list), 0u);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(LL_Get(list, 0), nullptr);
    EXPECT_FALSE(LL_Delete(list, 0));
    LL_Free(list);
}

TEST_F(Lists, AddAppendsZeroFilledElementsInOrder) {
    PLinkedListBase list = LL_New(24);
    std::vector<void*> blocks;
    for (int i = 0; i < 3; i++) {
        // Leave garbage in freed memory first, so that zero filling is what clears the new block.
        void* junk = kalloc(24);
        std::memset(junk, 0xAB, 24);
        kfree(junk);
        u8* block = static_cast<u8*>(LL_Add(list));
        for (int b = 0; b < 24; b++) ASSERT_EQ(block[b], 0) << "element " << i << " byte " << b;
        block[0] = static_cast<u8>(i + 1);
        blocks.push_back(block);
    }
    // Comparing addresses shows that later additions do not move earlier elements, so a pointer
    // from LL_Add stays usable while the list grows.
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(LL_Get(list, i), blocks[i]);
    EXPECT_EQ(LL_Get(list, 3), nullptr);
    LL_Free(list);
}

TEST_F(Lists, DeleteKeepsBothLinks) {
    PLinkedListBase list = listOf({10, 20, 30});
    EXPECT_TRUE(LL_Delete(list, 1));
    EXPECT_EQ(contents(list), (std::vector<u32>{10, 30}));
    // Two elements remain after the first deletion, so the valid indexes are 0 and 1 and index 2
    // is refused without changing the list.
    EXPECT_FALSE(LL_Delete(list, 2));
    EXPECT_TRUE(LL_Delete(list, 1));   // the last one
    EXPECT_EQ(contents(list), (std::vector<u32>{10}));
    EXPECT_TRUE(LL_Delete(list, 0));   // the only one
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(LL_Size(list), 0u);
    LL_Free(list);
}

TEST_F(Lists, InsertPlacesTheElementAtItsIndex) {
    PLinkedListBase list = listOf({10, 20});
    *static_cast<u32*>(LL_Insert(list, 0)) = 5;
    EXPECT_EQ(contents(list), (std::vector<u32>{5, 10, 20}));
    EXPECT_TRUE(LL_Delete(list, 1));
    EXPECT_EQ(contents(list), (std::vector<u32>{5, 20}));
    u32* middle = static_cast<u32*>(LL_Insert(list, 1));
    ASSERT_NE(middle, nullptr);
    // Inserted storage is zero filled, just as it is with LL_Add.
    EXPECT_EQ(*middle, 0u);
    *middle = 7;
    EXPECT_EQ(contents(list), (std::vector<u32>{5, 7, 20}));
    LL_Free(list);
}

TEST_F(Lists, InsertAtOrPastTheEndRefusesExceptOnAnEmptyList) {
    PLinkedListBase list = listOf({1, 2});
    // Index 2 equals the size. Insertion puts an element in front of an existing one, so it cannot
    // be used to append here.
    EXPECT_EQ(LL_Insert(list, 2), nullptr);
    EXPECT_EQ(LL_Insert(list, 3), nullptr);
    EXPECT_EQ(contents(list), (std::vector<u32>{1, 2}));
    LL_Free(list);

    PLinkedListBase empty = LL_New(sizeof(u32));
    EXPECT_EQ(LL_Insert(empty, 1), nullptr);
    ASSERT_NE(LL_Insert(empty, 0), nullptr);
    EXPECT_EQ(contents(empty), (std::vector<u32>{0}));
    LL_Free(empty);
}

std::vector<std::string> strings(PLinkedListBase list) {
    std::vector<std::string> result;
    // The index stays below the size, so STRLL_Get gives no null here, which std::string could not
    // take. The copies outlive the list.
    for (u32 i = 0; i < STRLL_Size(list); i++) result.push_back(STRLL_Get(list, i));
    return result;
}

TEST_F(Lists, FromStringSplitsAndDropsEmptyPieces) {
    struct Case { const char* text; char delimiter; std::vector<std::string> pieces; };
    const Case cases[] = {
        {"a//b/", '/', {"a", "b"}},
        {"", '/', {}},
        {"/", '/', {}},
        {"///", '/', {}},
        {"/usr/local/bin", '/', {"usr", "local", "bin"}},
        {"192.168.0.1", '.', {"192", "168", "0", "1"}},
        {"whole text", '/', {"whole text"}},
    };
    for (const Case& c : cases) {
        PLinkedListBase list = STRLL_FromString(c.text, c.delimiter);
        EXPECT_EQ(list->elementSize, 4u);
        EXPECT_EQ(strings(list), c.pieces) << '"' << c.text << '"';
        STRLL_Free(list);
    }
}

TEST_F(Lists, FromStringCopiesTheTextAndLeavesItAlone) {
    char* text = stringCopy("abc");
    PLinkedListBase list = LL_FromString(text, '/');
    ASSERT_EQ(STRLL_Size(list), 1u);
    EXPECT_NE(STRLL_Get(list, 0), text);
    EXPECT_STREQ(STRLL_Get(list, 0), "abc");
    EXPECT_TRUE(allocated(STRLL_Get(list, 0)));
    EXPECT_STREQ(text, "abc");
    STRLL_Free(list);
    kfree(text);
}

TEST_F(Lists, StringListTakesItsStringsOverAndFreesThem) {
    PLinkedListBase list = STRLL_New();
    char* a = stringCopy("a");
    char* b = stringCopy("b");
    char* c = stringCopy("c");
    STRLL_Add(list, a);
    STRLL_Add(list, b);
    STRLL_Add(list, c);
    EXPECT_EQ(STRLL_Get(list, 1), b);   // the pointer itself, no copy
    EXPECT_EQ(STRLL_Get(list, 3), nullptr);
    STRLL_Delete(list, 1);
    // b is used as an address only; its text may no longer be read.
    EXPECT_FALSE(allocated(b));
    EXPECT_EQ(strings(list), (std::vector<std::string>{"a", "c"}));
    // Both addresses are saved now because list->head cannot be read once the list is freed.
    void* head = list;
    void* node = list->head;
    STRLL_Free(list);
    EXPECT_FALSE(allocated(a));
    EXPECT_FALSE(allocated(c));
    EXPECT_FALSE(allocated(node));
    EXPECT_FALSE(allocated(head));
}

TEST_F(Lists, FreeReleasesStorageButNotWhatElementsPointTo) {
    PLinkedListBase list = LL_New(sizeof(char*));
    char* text = stringCopy("kept");
    char** element = static_cast<char**>(LL_Add(list));
    *element = text;
    PLinkedList node = list->head;
    LL_Free(list);
    EXPECT_FALSE(allocated(element));
    EXPECT_FALSE(allocated(node));
    EXPECT_FALSE(allocated(list));
    EXPECT_TRUE(allocated(text));
    EXPECT_STREQ(text, "kept");
    // LL_Free knows nothing of the pointer stored in the element, so the text is still the test's
    // to free.
    kfree(text);
}

}  // namespace
