// The system log's writers. Before a sink is registered everything they write reaches COM1 only, with CR LF
// ending each line, and numbers appear in the system's formats. With a sink every character reaches COM1
// first and then the sink, a sink's full line breaks the serial line at the same place, and a tagged message
// asks the sink to show it before its line ends.
#include <gtest/gtest.h>
#include <string>
#include <vector>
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

// A sink that records what reaches it, with the number of COM1 bytes already sent at each call: "c" for a
// character (with its colour), "N" for a newline, "S" for the request to show a tagged message.
struct SinkEvent {
    char kind;
    char c;
    TRGB565Pair color;
    size_t serialBytes;
    bool operator==(const SinkEvent&) const = default;
};
std::vector<SinkEvent> events;
u32 lineWidth = 0;   // 0: lines never fill; else put answers true after this many characters on a line
u32 column = 0;
constexpr TRGB565Pair SINK_DEFAULT = 0x12345678;

size_t serialBytes() { return fake::machine().serial_bytes().size(); }

const TLogSink RECORDING_SINK = {
    [](u8 c, TRGB565Pair color) {
        events.push_back({'c', static_cast<char>(c), color, serialBytes()});
        return lineWidth != 0 && ++column == lineWidth;
    },
    [] {
        column = 0;
        events.push_back({'N', 0, 0, serialBytes()});
    },
    [] { events.push_back({'S', 0, 0, serialBytes()}); },
    [] { return SINK_DEFAULT; },
};

class LogSink : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        events.clear();
        lineWidth = 0;
        column = 0;
        setLogSink(&RECORDING_SINK);
    }
    void TearDown() override { setLogSink(nullptr); }
};

// What a sink sees, written as text: characters as themselves, "|" for a newline, "*" for a show request.
std::string sinkText() {
    std::string s;
    for (const SinkEvent& e : events) s += e.kind == 'c' ? e.c : e.kind == 'N' ? '|' : '*';
    return s;
}

struct SinkCase {
    const char* name;
    void (*write)();
    const char* serial;
    const char* sink;
};
const SinkCase sinkCases[] = {
    {"a line", [] { writeStringLn("ab"); }, "ab\r\n", "ab|"},
    {"a tagged line shows before its closing space", [] { writeTaggedLn("T", "m"); }, "[T] m \r\n", "[T] m* |"},
    {"a tagged message without its line", [] { writeTagged("T", "m"); }, "[T] m", "[T] m*"},
    {"a number line", [] { writeHexLn(0xAB); }, "0x000000AB\r\n", "0x000000AB|"},
    {"a bare newline", [] { newLine(); }, "\r\n", "|"},
    {"control bytes stay characters", [] { writeString("a\r\n"); }, "a\r\n", "a\r\n"},
};

TEST_F(LogSink, EveryCharacterGoesToComOneFirstThenToTheSink) {
    for (const SinkCase& c : sinkCases) {
        fake::reset();
        events.clear();
        c.write();
        EXPECT_EQ(fake::machine().serial_text(), c.serial) << c.name;
        EXPECT_EQ(sinkText(), c.sink) << c.name;
        // At each call the sink finds COM1 already holding everything up to and including that character.
        const std::string serial = fake::machine().serial_text();
        size_t sent = 0;
        for (const SinkEvent& e : events) {
            if (e.kind == 'c') sent = serial.find(e.c, sent) + 1;
            if (e.kind == 'N') sent = serial.find("\r\n", sent) + 2;
            EXPECT_EQ(e.serialBytes, sent) << c.name;
        }
    }
}

TEST_F(LogSink, DefaultColourComesFromTheSinkAndExplicitColoursPassThrough) {
    writeString("d");
    writeStringEx("e", 0xF800FFFF);
    writeCharLnEx('f', 0x07E00000);
    const std::vector<SinkEvent> expected = {
        {'c', 'd', SINK_DEFAULT, 1}, {'c', 'e', 0xF800FFFF, 2}, {'c', 'f', 0x07E00000, 3}, {'N', 0, 0, 5}};
    EXPECT_EQ(events, expected);
}

TEST_F(LogSink, AFullSinkLineBreaksTheSerialLineThere) {
    lineWidth = 3;
    writeStringLn("abcde");
    EXPECT_EQ(fake::machine().serial_text(), "abc\r\nde\r\n");
    EXPECT_EQ(sinkText(), "abc|de|");
}

TEST_F(LogSink, WithoutASinkTheLogIsComOneAloneAgain) {
    setLogSink(nullptr);
    writeTaggedLn("T", "m");
    EXPECT_EQ(fake::machine().serial_text(), "[T] m \r\n");
    EXPECT_TRUE(events.empty());
    setLogSink(&RECORDING_SINK);
    writeString("x");
    EXPECT_EQ(sinkText(), "x");
}

}  // namespace
