// drivers/IDE_timing.h
// Time for the IDE driver's waits, in milliseconds of channel 0 of the interval timer, read from the channel's
// own count rather than from its interrupts. A transfer runs with interrupts off (most run inside the keyboard
// interrupt, where a terminal command runs), so the tick counters stand still while it waits; the count keeps
// running whatever the interrupt flag says, before the timer's start-up step as after it. (The boot identifies
// the drive and reads its first sectors during the PCI scan, after kmain's timer step but inside the IDE
// load's interrupt guards; the firmware's 65536-step period before that step is counted the same way.)
//
// The count is latched and read (8254 counter-latch command), and the time is summed from one reading to the
// next: what the count fell by, or, where it was reloaded in between, what it fell by to the bottom plus from
// the highest count seen so far (never above the reload value) down to the new reading. Every step is counted
// at most once, so a wait never ends early: one that reads the count less often than once a period (the
// timer's 1 ms) misses whole periods and lasts longer; a slow or descheduled emulator stretches a limit, it
// cannot cut it. In the
// square-wave mode the firmware may leave the channel in, the count falls by two each input clock; the mode
// is read back from the channel (8254 read-back command) when the wait starts.
#pragma once
#include "lib/types.h"

namespace IDE {

constexpr u16 PIT_CHANNEL0_DATA = 0x40;
constexpr u16 PIT_MODE_COMMAND = 0x43;
constexpr u8 PIT_LATCH_CHANNEL0 = 0x00;          // counter latch, channel 0
constexpr u8 PIT_READ_BACK_STATUS0 = 0xE2;       // read-back: status only (count not latched), channel 0
constexpr u8 PIT_STATUS_MODE_SHIFT = 1;          // status bits 1-3: the operating mode
constexpr u8 PIT_STATUS_MODE_MASK = 0x07;
constexpr u8 PIT_MODE_SQUARE_WAVE = 3;           // also reads as 7
constexpr u32 PIT_INPUT_HZ = 1193182;

// Input clocks in `ms` milliseconds, computed in 64 bits.
u32 pitClocks(u32 ms);

class TDeadline {
public:
    // Starts the clock: reads the channel's mode and its count.
    explicit TDeadline(u32 ms);
    // Reads the count once more; true once `ms` milliseconds have passed since the start.
    bool passed();
    u32 elapsedClocks() const { return elapsed; }

private:
    u16 readCount();
    u32 limit;       // input clocks
    u32 elapsed;     // input clocks counted so far (in count steps while halfSteps)
    u16 last;        // the count at the previous reading
    u16 top;         // the highest count read: at most the reload value
    bool halfSteps;  // square-wave mode: two count steps per input clock
};

// Busy-waits `ms` milliseconds on the same clock (device resets, which want a few milliseconds).
void pause(u32 ms);

}  // namespace IDE
