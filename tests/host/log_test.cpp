// The root-console writers before the screen exists: everything they write reaches COM1 only, with CR LF
// ending each line, and numbers appear in the system's formats.
#include <gtest/gtest.h>
#include <string>
#include "platform/log.h"
#include "fakes/fake_x86.h"

namespace {

class RootWriters : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(RootWriters, ALineEndsInCarriageReturnAndLineFeed) {
    writeStringLn("x");
    EXPECT_EQ(fake::machine().serial_text(), "x\r\n");
}

TEST_F(RootWriters, ControlCharactersAreNotInterpreted) {
    writeString("a\nb");
    EXPECT_EQ(fake::machine().serial_text(), "a\nb");
}

TEST_F(RootWriters, TaggedLineEndsWithOneSpace) {
    writeTaggedLn("KERNEL", "HALTING.");
    EXPECT_EQ(fake::machine().serial_text(), "[KERNEL] HALTING. \r\n");
}

struct NumberCase {
    void (*write)();
    const char* text;
};
const NumberCase numberCases[] = {
    {[] { writeInt(0); }, "0"},
    {[] { writeInt(-45); }, "-45"},
    {[] { writeInt(-2147483647 - 1); }, "-2147483648"},
    {[] { writeInt(2147483647); }, "2147483647"},
    {[] { writeIntLn(7); }, "7\r\n"},
    {[] { writeHex(0); }, "0x00000000"},
    {[] { writeHex(0xABCDEF); }, "0x00ABCDEF"},
    {[] { writeHex(0xFFFFFFFFu); }, "0xFFFFFFFF"},
    {[] { writeHexLn(0x10); }, "0x00000010\r\n"},
    {[] { writeHexByte(15); }, "0F"},
    {[] { writeHexByte(0xA0); }, "A0"},
    {[] { writeBin8(5); }, "00000101"},
    {[] { writeBin16(1); }, "0000000000000001"},
    {[] { writeBin32(0x80000001u); }, "10000000000000000000000000000001"},
    {[] { writeBin8Ln(0xFF); }, "11111111\r\n"},
};

TEST_F(RootWriters, NumbersInTheSystemFormats) {
    for (const NumberCase& c : numberCases) {
        fake::reset();
        c.write();
        EXPECT_EQ(fake::machine().serial_text(), c.text);
    }
}

TEST_F(RootWriters, ABusyPortDropsTheCharacterAndGoesOn) {
    fake::machine().responders[0x3F8 + 5] = [](u16) { return 0u; };
    writeStringLn("lost");
    EXPECT_TRUE(fake::machine().serial_text().empty());
    // 10000 polls and one final look for each of the four characters and the CR LF.
    EXPECT_EQ(fake::machine().read_counts[0x3F8 + 5], 6u * 10001u);
}

}  // namespace
