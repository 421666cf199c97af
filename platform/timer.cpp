// platform/timer.cpp
#include "platform/timer.h"
#include "platform/irq.h"
#include "platform/isr.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/x86.h"

volatile TCounters tick_counters;
bool timer_ready = false;

namespace {
// Written by the main flow under an InterruptGuard, read by the timer interrupt.
struct State {
    TTimerCallback callbacks[TIMER_CALLBACK_SLOTS];   // null = free slot
};
State state = {};

constexpr u16 PIT_CHANNEL0 = 0x40;
constexpr u8 TIMER_IRQ = 0;
// 1193182 Hz / 1193 = about 1000.15 ticks a second. The channel keeps the periodic mode and the low-then-high
// access mode the firmware left it in, so only the reload value is written.
constexpr u16 PIT_RELOAD_1MS = 0x04A9;

void startTimer() {
    x86::port_write8(PIT_CHANNEL0, static_cast<u8>(PIT_RELOAD_1MS & 0xFF));
    x86::port_write8(PIT_CHANNEL0, static_cast<u8>(PIT_RELOAD_1MS >> 8));
    for (u32 s = 0; s < TIMER_CALLBACK_SLOTS; s++) state.callbacks[s] = nullptr;
    isr_add_hook(irq_vector(TIMER_IRQ), timer_tick);
    timer_ready = true;
}
}  // namespace

void timer_add_callback(TTimerCallback callback) {
    InterruptGuard guard;   // the lookup and the store are one step against a tick reading the slots
    if (!timer_ready) startTimer();
    for (u32 s = 0; s < TIMER_CALLBACK_SLOTS; s++)
        if (state.callbacks[s] == callback) return;
    for (u32 s = 0; s < TIMER_CALLBACK_SLOTS; s++) {
        if (state.callbacks[s] == nullptr) {
            state.callbacks[s] = callback;
            return;
        }
    }
}

void timer_tick() {
    disable_interrupts();
    for (u32 s = 0; s < TIMER_CALLBACK_SLOTS; s++) {
        TTimerCallback callback = state.callbacks[s];
        if (callback != nullptr) callback(0);
    }
}

// Runs in the timer interrupt only: the 64-bit counter takes two stores, and a second writer on the main
// line could be cut between them by a tick.
void tick_counter_callback(u32) {
    KASSERT(!interrupts_enabled());
    volatile u16* word = bda_tick_word();
    *word = static_cast<u16>(*word + 1);
    tick_counters.ticks16 = static_cast<u16>(tick_counters.ticks16 + 1);
    tick_counters.ticks32 = tick_counters.ticks32 + 1;
    tick_counters.ticks64 = tick_counters.ticks64 + 1;
}

TTimerCallback timer_callback(u32 slot) { return slot < TIMER_CALLBACK_SLOTS ? state.callbacks[slot] : nullptr; }

void timer_reset() {
    state = {};
    timer_ready = false;
    tick_counters.ticks16 = 0;
    tick_counters.ticks32 = 0;
    tick_counters.ticks64 = 0;
}
