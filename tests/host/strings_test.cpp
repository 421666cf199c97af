// Strings: lengths, heap copies that leave their arguments alone, equality and substring tests, and the
// number conversions terminal commands read their parameters with.
#include <gtest/gtest.h>
#include <string>
#include "fakes/fake_memory.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

class Strings : public ::testing::Test {
protected:
    void SetUp() override { fake::boot_memory(); }
    // Checks a returned string and gives its block back, which fails the test if it is not a heap block.
    static std::string take(char* s) {
        std::string copy(s);
        kfree(s);
        return copy;
    }
};

TEST_F(Strings, SizeCountsBytesBeforeTheTerminator) {
    EXPECT_EQ(stringSize(""), 0u);
    EXPECT_EQ(stringSize("a"), 1u);
    EXPECT_EQ(stringSize("hello world"), 11u);
}

TEST_F(Strings, NewIsAZeroFilledBlockWithRoomForTheTerminator) {
    char* a = stringNew(0);
    char* b = stringNew(0);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(b - a, static_cast<int>(HEAP_BLOCK_SIZE));   // one byte is one heap block
    kfree(a);
    kfree(b);

    // The heap hands memory out uncleared: dirty a block, free it, and ask for it again.
    char* dirty = static_cast<char*>(kalloc(32));
    for (int i = 0; i < 32; i++) dirty[i] = 'x';
    kfree(dirty);
    char* s = stringNew(31);
    ASSERT_EQ(s, dirty);
    for (int i = 0; i < 32; i++) EXPECT_EQ(s[i], 0) << i;
    kfree(s);
}

TEST_F(Strings, CopiesConcatenationsAndCaseChangesAreNewStrings) {
    const char original[] = "Hello, World 123!";
    char* copy = stringCopy(original);
    EXPECT_NE(copy, original);
    EXPECT_EQ(take(copy), original);
    EXPECT_EQ(take(stringCopy("")), "");
    EXPECT_EQ(take(stringConcat("foo", "bar")), "foobar");
    EXPECT_EQ(take(stringConcat("", "bar")), "bar");
    EXPECT_EQ(take(stringConcat("foo", "")), "foo");
    EXPECT_EQ(take(stringToUpper(original)), "HELLO, WORLD 123!");
    EXPECT_EQ(take(stringToLower(original)), "hello, world 123!");
    EXPECT_EQ(take(stringToUpper("@[`{az")), "@[`{AZ");   // the neighbours of the letter ranges stay
    EXPECT_EQ(take(stringToLower("@[`{AZ")), "@[`{az");
    EXPECT_STREQ(original, "Hello, World 123!");
}

TEST_F(Strings, EqualsComparesLengthAndEveryByte) {
    struct Case { const char* a; const char* b; bool equal; };
    const Case cases[] = {
        {"abc", "abc", true}, {"abc", "ABC", false}, {"", "", true}, {"abc", "ab", false},
        {"ab", "abc", false}, {"abc", "abd", false}, {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(stringEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST_F(Strings, ContainsFindsAPartAtAnyPosition) {
    struct Case { const char* text; const char* part; bool found; };
    const Case cases[] = {
        {"hello", "ll", true}, {"hello", "hello", true}, {"hello", "lo!", false}, {"hello", "", false},
        {"", "", true}, {"hello", "h", true}, {"hello", "o", true}, {"hello", "lo", true},
        {"hello", "hellos", false}, {"aab", "ab", true}, {"hello", "el", true}, {"hello", "oh", false},
        {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(stringContains(c.text, c.part), c.found) << c.text << " / " << c.part;
}

TEST_F(Strings, StringToIntReadsDigitsAndSkipsOthers) {
    struct Case { const char* text; u32 value; };
    const Case cases[] = {
        {"0", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"10x", 100}, {"-5", 5}, {"1a2", 102},
        {"12 ", 120}, {"", 0}, {"007", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(stringToInt(c.text), c.value) << c.text;
}

TEST_F(Strings, HexStringToIntOrsDigitsIntoPlace) {
    struct Case { const char* text; u32 value; };
    const Case cases[] = {
        {"FF", 255}, {"ff", 255}, {"FFFFFFFF", 4294967295u}, {"G1", 1}, {"0x1F", 0x1F}, {"", 0},
        {"DEADbeef", 0xDEADBEEFu},
        {"323456788", 0x2345678Bu},   // the ninth digit from the right wraps to the lowest place: 8 | 3
    };
    for (const Case& c : cases) EXPECT_EQ(hexStringToInt(c.text), c.value) << c.text;
}

TEST_F(Strings, BoolToStringInWordsOrDigits) {
    EXPECT_EQ(take(boolToString(true, true)), "true");
    EXPECT_EQ(take(boolToString(false, true)), "false");
    EXPECT_EQ(take(boolToString(true, false)), "1");
    EXPECT_EQ(take(boolToString(false, false)), "0");
}

}  // namespace
