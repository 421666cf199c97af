// The hash map: MD5-derived key hashes, the growth points in single precision, replacement, chain order
// after growth, removal from every position of a chain, and the dump lines on COM1.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/log.h"
#include "lib/hashmap.h"
#include "memory/heap.h"

namespace {

class HashMap : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
    }
};

void* value(u32 v) { return reinterpret_cast<void*>(v); }

const THashMapWriter rootConsole{writeString, writeInt, writeStringLn};

std::vector<std::string> chain(PHashMap map, u32 bucket) {
    std::vector<std::string> keys;
    for (PHashItem item = map->buckets[bucket]; item != nullptr; item = item->next) keys.push_back(item->key);
    return keys;
}

// Expected hashes: XOR of the four little-endian words of the MD5 digest, computed with Python's hashlib.
struct HashCase { const char* key; u32 hash; };
const HashCase hashCases[] = {
    {"", 0x3b75655eu}, {"a", 0x927c8494u}, {"abc", 0x275fa452u}, {"victor", 0x5521caf4u}, {"kovex", 0x9af5cde1u},
};

TEST_F(HashMap, KeyHashIsTheXorOfTheDigestWords) {
    for (const HashCase& c : hashCases) EXPECT_EQ(hashKey(c.key), c.hash) << '"' << c.key << '"';
}

// The puts after which the bucket count changed, for `count` distinct keys.
std::vector<u32> growthPuts(PHashMap map, u32 count) {
    std::vector<u32> puts;
    for (u32 i = 1; i <= count; i++) {
        u32 before = map->bucketCount;
        hashMapPut(map, ("key" + std::to_string(i)).c_str(), value(i));
        if (map->bucketCount != before) {
            EXPECT_EQ(map->bucketCount, 2 * before) << "put " << i;
            puts.push_back(i);
        }
    }
    return puts;
}

TEST_F(HashMap, LoadFactorOneTenthDoublesAtTheDesignedPuts) {
    PHashMap map = newHashMap(16, 0.1f);
    EXPECT_EQ(growthPuts(map, 35), (std::vector<u32>{2, 4, 7, 13, 26}));
    EXPECT_EQ(map->bucketCount, 512u);
    EXPECT_EQ(map->itemCount, 35u);
    for (u32 i = 1; i <= 35; i++) EXPECT_EQ(hashMapGet(map, ("key" + std::to_string(i)).c_str()), value(i)) << i;
    EXPECT_EQ(hashMapGet(map, "key36"), nullptr);
}

TEST_F(HashMap, DefaultMapFirstGrowsAtThe13thPut) {
    PHashMap map = newDefaultHashMap();
    EXPECT_EQ(map->bucketCount, 16u);
    std::vector<u32> puts = growthPuts(map, 13);
    EXPECT_EQ(puts, (std::vector<u32>{13}));
}

TEST_F(HashMap, SameKeyTwiceKeepsOneItemWithTheSecondValueAndCountsTwo) {
    PHashMap map = newHashMap(1, 100.0f);
    hashMapPut(map, "name", value(1));
    hashMapPut(map, "name", value(2));
    EXPECT_EQ(chain(map, 0), (std::vector<std::string>{"name"}));
    EXPECT_EQ(hashMapGet(map, "name"), value(2));
    EXPECT_EQ(map->itemCount, 2u);
}

TEST_F(HashMap, KeysAreCopied) {
    PHashMap map = newDefaultHashMap();
    char key[] = "mutable";
    hashMapPut(map, key, value(7));
    std::strcpy(key, "changed");
    EXPECT_EQ(hashMapGet(map, "mutable"), value(7));
    EXPECT_EQ(hashMapGet(map, "changed"), nullptr);
}

TEST_F(HashMap, GrowthKeepsTheOldOrderWithinEachNewBucket) {
    // One bucket holds every key in the order of putting; the 9th put exceeds 1 x 8 and splits it in two.
    PHashMap map = newHashMap(1, 8.0f);
    std::vector<std::string> keys;
    for (int i = 0; i < 9; i++) keys.push_back("item" + std::to_string(i));
    for (const std::string& k : keys) hashMapPut(map, k.c_str(), value(1));
    ASSERT_EQ(map->bucketCount, 2u);
    for (u32 b = 0; b < 2; b++) {
        std::vector<std::string> expected;
        for (const std::string& k : keys)
            if (hashKey(k.c_str()) % 2 == b) expected.push_back(k);
        EXPECT_EQ(chain(map, b), expected) << "bucket " << b;
    }
}

TEST_F(HashMap, RemoveFromHeadMiddleAndOnlyPosition) {
    PHashMap map = newHashMap(1, 100.0f);
    for (const char* k : {"a", "b", "c", "d"}) hashMapPut(map, k, value(1));
    hashMapRemove(map, "a", false);
    EXPECT_EQ(chain(map, 0), (std::vector<std::string>{"b", "c", "d"}));
    hashMapRemove(map, "c", false);
    EXPECT_EQ(chain(map, 0), (std::vector<std::string>{"b", "d"}));
    hashMapRemove(map, "absent", false);
    EXPECT_EQ(map->itemCount, 2u);
    hashMapRemove(map, "d", false);
    EXPECT_EQ(chain(map, 0), (std::vector<std::string>{"b"}));
    hashMapRemove(map, "b", false);
    EXPECT_EQ(map->buckets[0], nullptr);
    EXPECT_EQ(map->itemCount, 0u);
    EXPECT_EQ(hashMapGet(map, "b"), nullptr);
}

TEST_F(HashMap, RemoveFreesTheValueOnlyWhenAsked) {
    auto allocated = [](const void* p) {
        u32 address = reinterpret_cast<u32>(p);
        u32 page = address & 0xFFC00000u;
        u32 block = (address - page - HEAP_DATA_OFFSET) / HEAP_BLOCK_SIZE;
        return (reinterpret_cast<PHeapPage>(page)->map[block] & HEAP_ALLOCATED) != 0;
    };
    PHashMap map = newDefaultHashMap();
    void* kept = kalloc(8);
    void* freed = kalloc(8);
    hashMapPut(map, "kept", kept);
    hashMapPut(map, "freed", freed);
    hashMapRemove(map, "kept", false);
    hashMapRemove(map, "freed", true);
    EXPECT_TRUE(allocated(kept));
    EXPECT_FALSE(allocated(freed));
}

TEST_F(HashMap, NullMapOrKeyIsIgnored) {
    PHashMap map = newDefaultHashMap();
    hashMapPut(map, nullptr, value(1));
    hashMapPut(nullptr, "k", value(1));
    hashMapRemove(map, nullptr, true);
    hashMapRemove(nullptr, "k", true);
    EXPECT_EQ(map->itemCount, 0u);
    EXPECT_EQ(hashMapGet(map, nullptr), nullptr);
    EXPECT_EQ(hashMapGet(nullptr, "k"), nullptr);
}

TEST_F(HashMap, ZeroBucketsAreTakenAsOne) {
    PHashMap map = newHashMap(0, 0.75f);
    EXPECT_EQ(map->bucketCount, 1u);
    hashMapPut(map, "k", value(3));
    EXPECT_EQ(hashMapGet(map, "k"), value(3));
}

TEST_F(HashMap, DumpWritesOneLinePerNonEmptyBucket) {
    PHashMap single = newHashMap(1, 100.0f);
    for (const char* k : {"a", "b", "c"}) hashMapPut(single, k, value(1));
    fake::reset();   // only the dump's bytes
    hashMapDump(single, rootConsole);
    EXPECT_EQ(fake::machine().serial_text(), "Map[0]->(0)=\"a\"->(1)=\"b\"->(2)=\"c\" \r\n");

    // Buckets from the hashes above, mod 4: "a" 0, "victor" 0, "kovex" 1, "abc" 2; bucket 3 stays empty.
    PHashMap four = newHashMap(4, 100.0f);
    for (const char* k : {"a", "abc", "victor", "kovex"}) hashMapPut(four, k, value(1));
    fake::reset();
    hashMapDump(four, rootConsole);
    EXPECT_EQ(fake::machine().serial_text(),
              "Map[0]->(0)=\"a\"->(1)=\"victor\" \r\n"
              "Map[1]->(0)=\"kovex\" \r\n"
              "Map[2]->(0)=\"abc\" \r\n");
}

// The growth test against the host's own single-precision arithmetic. The volatile stores round x87
// intermediates to single precision; a product of two singles is exact before that one rounding.
bool hardwareOverLoad(u32 items, u32 buckets, float loadFactor) {
    volatile float left = static_cast<float>(items);
    volatile float right = static_cast<float>(buckets);
    volatile float limit = right * loadFactor;
    return left > limit;
}

float floatFromBits(u32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST_F(HashMap, OverLoadRoundsLikeSinglePrecision) {
    struct Case { u32 items; u32 buckets; float loadFactor; bool over; };
    const Case cases[] = {
        {1, 16, 0.1f, false}, {2, 16, 0.1f, true}, {12, 16, 0.75f, false}, {13, 16, 0.75f, true},
        {16777217, 16777216, 1.0f, false},   // 2^24 + 1 rounds down to 2^24 as a single
        {16777219, 16777216, 1.0f, true},
        {16777219, 16777218, 1.0f, true},    // a tie: 2^24 + 3 rounds to even, up to 2^24 + 4
        {1, 1, -1.0f, true}, {0, 1, -0.0f, false}, {1, 16, 0.0f, true}, {0, 16, 0.0f, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashMapOverLoad(c.items, c.buckets, c.loadFactor), c.over)
            << c.items << " > " << c.buckets << " x " << c.loadFactor;

    std::mt19937 random(754);
    const u32 specials[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu,
                            0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x3F800000u, 0x3DCCCCCDu, 0x3F400000u};
    for (int i = 0; i < 200000; i++) {
        u32 bits;
        switch (i % 4) {
        case 0: bits = specials[random() % std::size(specials)]; break;
        case 1: bits = random(); break;                                        // anything, NaNs included
        case 2: bits = 0x30000000u + random() % 0x10000000u; break;            // 2^-31 to 2^1
        default: bits = random() % 0x01000000u; break;                         // subnormals and tiny normals
        }
        u32 items = (i % 3 == 0) ? random() : random() % 4096;
        u32 buckets = (i % 5 == 0) ? random() : 1u << (random() % 32);
        if (i % 7 == 0) {   // counts just above 2^24, where conversions round and ties occur
            u32 base = 1u << (24 + random() % 4);
            items = base + random() % 16;
            buckets = base + random() % 16;
            bits = 0x3F7FFFFFu + random() % 3;   // 1 and its neighbours
        }
        float f = floatFromBits(bits);
        ASSERT_EQ(hashMapOverLoad(items, buckets, f), hardwareOverLoad(items, buckets, f))
            << items << " > " << buckets << " x bits 0x" << std::hex << bits;
    }
}

}  // namespace
