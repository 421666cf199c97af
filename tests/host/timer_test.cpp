// The timer: callback slots, the one-time start that writes the reload value, and the tick counters with
// the BIOS-data-area word that sleep reads.
#include <gtest/gtest.h>
#include <cstring>
#include <utility>
#include <vector>
#include "fakes/fake_x86.h"
#include "platform/idt.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "platform/timer.h"

namespace {

constexpr u16 PIT_CHANNEL0 = 0x40;
constexpr u16 PIT_COMMAND = 0x43;
constexpr u8 TIMER_VECTOR = 32;

std::vector<int> calls;
template <int N>
void recordingCallback(u32 argument) {
    EXPECT_EQ(argument, 0u);
    calls.push_back(N);
}
template <int... N>
std::vector<TTimerCallback> callbackList(std::integer_sequence<int, N...>) {
    return {&recordingCallback<N>...};
}

u16 bdaWord() {
    u16 v;
    std::memcpy(&v, fake::machine().bios_data_area + BDA_TICK_WORD_OFFSET, sizeof(v));
    return v;
}
void setBdaWord(u16 v) { std::memcpy(fake::machine().bios_data_area + BDA_TICK_WORD_OFFSET, &v, sizeof(v)); }

class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        idt_init();
        isr_init();
        timer_reset();
        // A stale slot from before the start, which starting must empty: marked ready for the one add.
        timer_ready = true;
        timer_add_callback(reinterpret_cast<TTimerCallback>(0x1234));
        timer_ready = false;
        calls.clear();
        fake::reset();
    }
};

TEST_F(Timer, FirstCallbackStartsTheTimerOnce) {
    timer_add_callback(&recordingCallback<1>);
    timer_add_callback(&recordingCallback<2>);
    EXPECT_TRUE(timer_ready);

    // The reload value 1193, low byte then high byte, as two plain writes with no bus delay between them,
    // and no mode command.
    const std::vector<fake::PortWrite>& writes = fake::machine().writes;
    std::vector<fake::PortWrite> pit;
    for (const fake::PortWrite& w : writes)
        if (w.port == PIT_CHANNEL0 || w.port == PIT_COMMAND) pit.push_back(w);
    EXPECT_EQ(pit, (std::vector<fake::PortWrite>{{PIT_CHANNEL0, 0xA9, 1}, {PIT_CHANNEL0, 0x04, 1}}));
    ASSERT_EQ(writes.size(), 2u);

    // Starting emptied the stale slots and hooked vector 32 once: a tick runs each callback once.
    isr_dispatch(TIMER_VECTOR);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(Timer, AddingACallbackTwiceKeepsOneSlot) {
    timer_add_callback(&recordingCallback<1>);
    timer_add_callback(&recordingCallback<1>);
    timer_add_callback(&recordingCallback<2>);
    EXPECT_EQ(timer_callback(0), &recordingCallback<1>);
    EXPECT_EQ(timer_callback(1), &recordingCallback<2>);
    EXPECT_EQ(timer_callback(2), nullptr);
    timer_tick();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(Timer, ASeventeenthCallbackIsDropped) {
    for (TTimerCallback c : callbackList(std::make_integer_sequence<int, 17>())) timer_add_callback(c);
    timer_tick();
    std::vector<int> first16;
    for (int i = 0; i < 16; i++) first16.push_back(i);
    EXPECT_EQ(calls, first16);
}

TEST_F(Timer, AddingLeavesTheInterruptFlagAsItWas) {
    fake::machine().interrupt_flag = true;
    timer_add_callback(&recordingCallback<1>);
    EXPECT_TRUE(fake::machine().interrupt_flag);
    fake::machine().interrupt_flag = false;
    timer_add_callback(&recordingCallback<2>);
    EXPECT_FALSE(fake::machine().interrupt_flag);
}

TEST_F(Timer, ATickThroughTheDispatcherAdvancesEveryCounter) {
    timer_add_callback(tick_counter_callback);
    setBdaWord(0x1234);
    for (int i = 0; i < 3; i++) isr_dispatch(TIMER_VECTOR);
    EXPECT_EQ(bdaWord(), 0x1237);
    EXPECT_EQ(tick_counters.ticks16, 3);
    EXPECT_EQ(tick_counters.ticks32, 3u);
    EXPECT_EQ(tick_counters.ticks64, 3u);
}

TEST_F(Timer, CountersWrapAtTheirWidths) {
    setBdaWord(0xFFF0);
    tick_counters.ticks16 = 0x8000;
    tick_counters.ticks32 = 0xFFFF8000u;
    tick_counters.ticks64 = 0x00000000FFFF8000ull;
    for (u32 i = 0; i < 65536; i++) tick_counter_callback(0);
    EXPECT_EQ(bdaWord(), 0xFFF0);                             // back where it started
    EXPECT_EQ(tick_counters.ticks16, 0x8000);
    EXPECT_EQ(tick_counters.ticks32, 0x00008000u);            // 65536 more, modulo 2^32
    EXPECT_EQ(tick_counters.ticks64, 0x0000000100008000ull);  // carried into the high half
}

}  // namespace
