// tests/host/fakes/fake_pit.h
// Channel 0 of the interval timer on the fake machine's ports, as far as a reader of its count sees it: the
// counter-latch and read-back commands on port 0x43 and the count (low byte, then high) or the status byte on
// port 0x40. Time is the fake's own: each count latch moves it on by `clocks_per_latch` input clocks, so a
// wait measured on the count runs for as many polls as its limit takes, whatever the host's speed.
#pragma once
#include "lib/types.h"

namespace fake {

struct Pit {
    u16 reload = 1193;           // what the kernel's timer programs
    u8 mode = 2;                 // 2 rate generator (the count falls by one a clock), 3 square wave (by two)
    u32 clocks_per_latch = 100;
    u64 clocks = 0;              // input clocks since install
    u32 latches = 0;

    u16 count() const;           // the count at `clocks`
};

// Installs a fresh channel on the fake machine (replacing its handler of port writes, which it chains to
// whatever was there before) and answers it; valid until the next install or fake::reset.
Pit& install_pit();

}  // namespace fake
