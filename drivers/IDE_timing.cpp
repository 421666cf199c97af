// drivers/IDE_timing.cpp
#include "drivers/IDE_timing.h"
#include "platform/x86.h"

namespace IDE {

u32 pitClocks(u32 ms) { return static_cast<u32>(static_cast<u64>(ms) * PIT_INPUT_HZ / 1000); }

TDeadline::TDeadline(u32 ms) : limit(pitClocks(ms)), elapsed(0), last(0), top(0), halfSteps(false) {
    // The port's plain accesses, without bus delays: the timer takes them back to back.
    x86::port_write8(PIT_MODE_COMMAND, PIT_READ_BACK_STATUS0);
    const u8 status = x86::port_read8(PIT_CHANNEL0_DATA);
    halfSteps = ((status >> PIT_STATUS_MODE_SHIFT) & PIT_MODE_SQUARE_WAVE) == PIT_MODE_SQUARE_WAVE;
    if (halfSteps) limit = limit > 0x7FFFFFFFu ? 0xFFFFFFFFu : limit * 2;
    last = readCount();
    top = last;
}

u16 TDeadline::readCount() {
    x86::port_write8(PIT_MODE_COMMAND, PIT_LATCH_CHANNEL0);
    const u8 low = x86::port_read8(PIT_CHANNEL0_DATA);
    const u8 high = x86::port_read8(PIT_CHANNEL0_DATA);
    return static_cast<u16>(high << 8 | low);
}

bool TDeadline::passed() {
    const u16 now = readCount();
    if (now > top) top = now;
    // The count falls; a higher reading means it was reloaded in between: it fell to the bottom, then from the
    // reload value (at least the highest count seen) down to where it is now.
    const u32 fell = now <= last ? static_cast<u32>(last - now) : static_cast<u32>(last) + (top - now);
    last = now;
    elapsed = elapsed > 0xFFFFFFFFu - fell ? 0xFFFFFFFFu : elapsed + fell;
    return elapsed >= limit;
}

void pause(u32 ms) {
    TDeadline deadline(ms);
    while (!deadline.passed()) {
    }
}

}  // namespace IDE
