// tests/host/fakes/fake_pit.cpp
#include <deque>
#include <functional>
#include "fakes/fake_x86.h"
#include "fakes/fake_pit.h"

namespace fake {
namespace {
constexpr u16 DATA = 0x40;
constexpr u16 COMMAND = 0x43;
constexpr u32 LATCH_CHANNEL0 = 0x00;
constexpr u32 READ_BACK_STATUS0 = 0xE2;

struct Installed {
    Pit pit;
    std::deque<u8> pending;   // bytes port 0x40 answers next
};
Installed installed;
}  // namespace

u16 Pit::count() const {
    if (mode == 3) {   // two sweeps of the count per period, two steps a clock
        const u32 half = reload / 2;
        return static_cast<u16>(reload - 2 * (clocks % half));
    }
    return static_cast<u16>(reload - clocks % reload);
}

Pit& install_pit() {
    installed = Installed{};
    Installed* state = &installed;
    Machine& m = machine();
    std::function<void(u16, u32)> before = m.on_write;
    m.on_write = [state, before](u16 port, u32 value) {
        if (port == COMMAND && value == LATCH_CHANNEL0) {
            state->pit.clocks += state->pit.clocks_per_latch;
            state->pit.latches++;
            const u16 c = state->pit.count();
            state->pending.push_back(static_cast<u8>(c));
            state->pending.push_back(static_cast<u8>(c >> 8));
        } else if (port == COMMAND && value == READ_BACK_STATUS0) {
            state->pending.push_back(static_cast<u8>(0x30 | (state->pit.mode << 1)));   // low then high, mode
        }
        if (before) before(port, value);
    };
    m.responders[DATA] = [state](u16) -> u32 {
        if (state->pending.empty()) return 0;
        const u8 b = state->pending.front();
        state->pending.pop_front();
        return b;
    };
    return state->pit;
}

}  // namespace fake
