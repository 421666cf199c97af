// The fault stop's hook: a registered painter clears the screen before the first byte of the fault's text
// and shows it after the last, and the machine halts only then; without a painter the same text reaches COM1
// alone, byte for byte, and leaves the screen and the windows as they were.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "console/windows.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "kernel/bsod.h"
#include "platform/fault.h"
#include "platform/isr.h"
#include "platform/log.h"
#include "platform/tracer.h"
#include "screen_fixture.h"

namespace {

// What a painter is asked to do, with the COM1 bytes sent by then: "C" clear, "F" a line-fits question,
// "S" show, "H" the halt.
struct Call {
    char kind;
    size_t serialBytes;
};
std::vector<Call> calls;
void record(char kind) { calls.push_back({kind, fake::machine().serial_bytes().size()}); }

const TFaultPainter RECORDING_PAINTER = {
    [] { record('C'); },
    [] {
        record('F');
        return true;
    },
    [] { record('S'); },
};

class FaultHook : public ::testing::Test {
protected:
    void SetUp() override {
        fake::boot_memory();   // the tracer's ring lives on the heap
        calls.clear();
        isr_frame = nullptr;
        tracer_init();
        tracer_push("a.one");
        tracer_push("a.two");
        fake::machine().writes.clear();   // the heap's start-up lines
        fake::machine().on_halt = [] { record('H'); };
    }
    void TearDown() override {
        setFaultPainter(nullptr);
        tracer_disable();
        fake::machine().on_halt = nullptr;
    }
};

TEST_F(FaultHook, ThePainterClearsBeforeTheTextAndShowsItBeforeTheHalt) {
    setFaultPainter(&RECORDING_PAINTER);
    bsod_without_frame("X", "Y");
    const size_t total = fake::machine().serial_bytes().size();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().kind, 'C');
    EXPECT_EQ(calls.front().serialBytes, 0u);
    // One question per call-stack line below the newest (ages 1 and 2 hold labels), then show, then halt.
    std::string kinds;
    for (const Call& c : calls) kinds += c.kind;
    EXPECT_EQ(kinds, "CFFSH");
    EXPECT_EQ(calls[3].serialBytes, total);
    EXPECT_EQ(calls[4].serialBytes, total);
    EXPECT_EQ(fake::machine().halts, 1u);
    EXPECT_NE(fake::machine().serial_text().find("    Fault ID:   X\r\n    Fault Info: Y\r\n"), std::string::npos);
}

TEST_F(FaultHook, WithoutAPainterTheTextStillEndsInAHalt) {
    bsod_without_frame("X", "Y");
    std::string kinds;
    for (const Call& c : calls) kinds += c.kind;
    EXPECT_EQ(kinds, "H");
    EXPECT_EQ(calls[0].serialBytes, fake::machine().serial_bytes().size());
    EXPECT_NE(fake::machine().serial_text().find("    Call Stack: [-0] a.two\r\n"
                                                 "                [-1] a.one\r\n"),
              std::string::npos);
}

class FaultScreenHook : public screen::ScreenTest {
protected:
    void TearDown() override {
        setFaultPainter(nullptr);
        tracer_disable();
        isr_frame = nullptr;
        screen::ScreenTest::TearDown();
    }
    std::string rootRow(u32 row) {
        PWindow root = getWindow(ROOT_WINDOW);
        std::string s;
        for (u32 c = 0; c < root->w; c++) s += static_cast<char>(root->cells[row][c].character);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
};

TEST_F(FaultScreenHook, BeforeThePainterComOneAloneCarriesWhatTheScreenLaterShows) {
    tracer_init();
    tracer_push("a.one");
    const u32 window = newWindow(10, 5, 30, 8, "OPEN");
    newLine();
    writeString("kept");
    const u32 row = getWindow(ROOT_WINDOW)->cursorRow;
    redrawWindows();
    const std::string screenBefore = textAt(0, row, 4);
    fake::machine().writes.clear();

    bsod("X", "Y");   // no painter yet
    const std::string alone = fake::machine().serial_text();
    EXPECT_NE(alone.find("KOVEX DID A WHOOPSIE!"), std::string::npos);
    EXPECT_EQ(rootRow(row), "kept");               // nothing reached the root console
    EXPECT_NE(getWindow(window), nullptr);         // nor closed a window
    redrawWindows();
    EXPECT_EQ(textAt(0, row, 4), screenBefore);
    writeString("!");                              // the log's sink is back after the fallback
    EXPECT_EQ(rootRow(row), "kept!");

    fake::machine().writes.clear();
    initFaultScreen();
    bsod("X", "Y");
    EXPECT_EQ(fake::machine().serial_text(), alone);   // the same bytes on COM1 either way
    EXPECT_EQ(getWindow(window), nullptr);
    EXPECT_EQ(textAt(26, 3, 21), "KOVEX DID A WHOOPSIE!");   // drawn: the painter ran the compositor
    EXPECT_EQ(cellAt(0, 0).background, COLOR_RED);
    EXPECT_EQ(fake::machine().halts, 2u);
}

}  // namespace
