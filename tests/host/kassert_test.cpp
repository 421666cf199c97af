// KASSERT and the kernel's own fault screens: a broken rule fails the test with its file, line and
// expression; a fault screen raised outside an exception shows no stale register frame; the call stack goes to
// COM1 in full when the screen runs out of rows; and a heap that runs out while growing names the operation
// that ran out.
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "kernel/bsod.h"
#include "platform/fault.h"
#include "platform/isr.h"
#include "platform/kassert.h"
#include "platform/timer.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "memory/pmemorymanager.h"
#include "screen_fixture.h"

namespace {

TEST(KassertDeathTest, AFailedCheckNamesItsFileLineAndExpression) {
    const int line = __LINE__ + 1;
    EXPECT_DEATH(KASSERT(1 + 1 == 3), "KASSERT failed: host/kassert_test.cpp:" + std::to_string(line) +
                                          ": 1 \\+ 1 == 3");
}

TEST(KassertDeathTest, TheTickCounterRefusesToRunWithInterruptsOn) {
    fake::reset();
    fake::machine().interrupt_flag = true;   // called from the main line, not from the timer interrupt
    EXPECT_DEATH(tick_counter_callback(0), "KASSERT failed: platform/timer.cpp:[0-9]+: !interrupts_enabled\\(\\)");
    fake::machine().interrupt_flag = false;
}

TEST(Kassert, AHoldingCheckCostsNothing) {
    fake::reset();
    const u32 before = tick_counters.ticks32;
    tick_counter_callback(0);   // interrupts off, as in the timer interrupt
    EXPECT_EQ(tick_counters.ticks32, before + 1);
}

class KernelFaultScreen : public ::testing::Test {
protected:
    void SetUp() override { fake::boot_memory(); }
    void TearDown() override {
        tracer_disable();
        isr_frame = nullptr;
        fake::machine().on_halt = nullptr;
        fake::machine().on_general_protection_fault = nullptr;
    }
};

std::jmp_buf halted;

TEST_F(KernelFaultScreen, AHeapFaultShowsNoStaleFrameAndTheNextExceptionShowsItsOwn) {
    // An interrupt taken long before: its registers have nothing to do with what the heap found.
    TInterruptRegisters stale{};
    stale.eax = 0x12345678;
    isr_frame = &stale;
    fake::machine().on_halt = [] { std::longjmp(halted, 1); };
    if (setjmp(halted) == 0) kfree(nullptr);
    std::string text = fake::machine().serial_text();
    EXPECT_NE(text.find("    Fault ID:   HEAP\r\n    Fault Info: kfree"), std::string::npos) << text;
    EXPECT_NE(text.find("    Processor Info: none (raised by the kernel, not by an exception)\r\n \r\n"
                        "    Call Stack: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("0x12345678"), std::string::npos);
    // The flag goes with the screen that set it: an exception's screen shows its frame.
    fake::machine().on_halt = nullptr;
    fake::reset();
    bsod("X", "Y");
    EXPECT_NE(fake::machine().serial_text().find("       EBP: 0x00000000      EAX: 0x12345678"), std::string::npos);
}

TEST_F(KernelFaultScreen, RunningOutWhileTheHeapGrowsNamesTheOperationThatRanOut) {
    while (pmemorymanager::new_block(0) != 0) {
    }
    tracer_init();
    tracer_push("kmain.RedrawWindows");
    tracer_push("probe.allocate");
    fake::machine().on_general_protection_fault = [] { bsod("GPF", "General Protection Fault."); };
    fake::machine().on_halt = [] { std::longjmp(halted, 1); };
    if (setjmp(halted) == 0) {
        kalloc(HEAP_MAX_REQUEST);   // fills the page
        kalloc(HEAP_MAX_REQUEST);   // must grow: no block left
        ADD_FAILURE() << "the heap grew without memory";
    }
    tracer_release(false);   // the jump left the growth's hold behind
    const std::string text = fake::machine().serial_text();
    EXPECT_NE(text.find("    Call Stack: [-0] pmemorymanager.new_block\r\n"
                        "                [-1] probe.allocate\r\n"
                        "                [-2] kmain.RedrawWindows\r\n"),
              std::string::npos)
        << text;
}

class FaultScreenOnTheScreen : public screen::ScreenTest {
protected:
    void SetUp() override {
        screen::ScreenTest::SetUp();
        initFaultScreen();   // as kmain does before the console starts
    }
    void TearDown() override {
        setFaultPainter(nullptr);
        tracer_disable();
        screen::ScreenTest::TearDown();
    }
};

TEST_F(FaultScreenOnTheScreen, TheCallStackStopsAtTheLastRowOnScreenButNotOnComOne) {
    tracer_init();
    char label[16];
    for (int i = 1; i <= 45; i++) {
        std::snprintf(label, sizeof label, "l.%d", i);
        tracer_push(label);
    }
    fake::machine().writes.clear();
    bsod("X", "Y");
    PWindow root = getWindow(0);
    auto rowText = [root](u32 row) {
        std::string s;
        for (u32 c = 0; c < root->w; c++) s += static_cast<char>(root->cells[row][c].character);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    };
    // The screen's list ends on the row above the cursor's, with the banner still at row 2.
    EXPECT_EQ(rowText(3), "                          KOVEX DID A WHOOPSIE!  :(");
    EXPECT_EQ(rowText(root->h - 1), "");
    int lastOnScreen = 0;
    ASSERT_EQ(std::sscanf(rowText(root->h - 2).c_str(), " [-%d]", &lastOnScreen), 1);
    ASSERT_LT(lastOnScreen, 33);
    // COM1 goes on from there to age 33, label l.(45 - age).
    const std::string text = fake::machine().serial_text();
    for (int age = lastOnScreen; age <= 33; age++) {
        const std::string line =
            "                [-" + std::to_string(age) + "] l." + std::to_string(45 - age) + "\r\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("[-34]"), std::string::npos);
}

}  // namespace
