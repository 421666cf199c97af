// platform/timer.h
// The kernel's clock: channel 0 of the interval timer, reprogrammed to about 1000 Hz on IRQ 0 when the first
// tick callback is added. Each tick runs up to 16 callbacks in slot order; the tick counter callback keeps
// tick_counters and the BIOS-data-area tick word that sleep measures against.
#pragma once
#include "lib/types.h"

using TTimerCallback = void (*)(u32);   // the timer always passes 0

// Ticks since the timer started; every field wraps silently at its width.
struct TCounters {
    u16 ticks16;
    u16 unused;
    u32 ticks32;
    u64 ticks64;
};
static_assert(sizeof(TCounters) == 16);
static_assert(__builtin_offsetof(TCounters, ticks16) == 0);
static_assert(__builtin_offsetof(TCounters, ticks32) == 4);
static_assert(__builtin_offsetof(TCounters, ticks64) == 8);

constexpr u32 TIMER_CALLBACK_SLOTS = 16;

// Written by the timer interrupt, read by the main flow: volatile, so every read fetches the current value.
// A read of ticks64 is two 32-bit reads and can see a torn value when the low half wraps. A named global
// rather than a getter: the ping, ARP, DHCP and TEST timings and the compositor read it on their hot paths,
// and the system tests read it from guest memory by its ELF symbol.
extern volatile TCounters tick_counters;
// Programmed and hooked; the compositor reads it to know whether ticks run.
extern bool timer_ready;

// Starts the timer on first use; then stores the callback in the lowest free slot unless it is already
// there. With all 16 slots taken the callback is silently not added.
void timer_add_callback(TTimerCallback callback);
// The hook on vector 32: runs every callback with 0.
void timer_tick();
// Advances the BIOS-data-area tick word and the three counters by one.
void tick_counter_callback(u32 unused);

// For the host tests
TTimerCallback timer_callback(u32 slot);   // null for a free slot or one beyond the last
// Back to the state at load: not started, no callback, every counter 0. The hook on vector 32 goes with the
// dispatcher's (isr_reset, isr_init).
void timer_reset();
