// tests/host/fakes/fake_cmos.h
// A CMOS real-time clock behind the scripted ports: port 0x70 selects a register, port 0x71 answers from a
// register file held in BCD. A test may step the clock after a given number of data reads, to land an update
// in the middle of a read, and may hold the update-in-progress flag up for a number of status reads.
#pragma once
#include <array>
#include "fakes/fake_x86.h"

namespace fake {

struct CmosDate {
    u8 seconds, minutes, hours, weekday, day, month, year, century;   // plain numbers
};

class Cmos {
public:
    std::array<u8, 128> registers{};
    u32 data_reads = 0;
    u32 step_after_reads = 0;   // 0: never; otherwise the clock moves to `next` once this many reads are done
    CmosDate next{};
    u32 uip_reads = 0;          // status register A reads that still show an update in progress

    explicit Cmos(const CmosDate& now) {
        set(now);
        machine().responders[0x71] = [this](u16) { return read(); };
    }

    void set(const CmosDate& d) {
        const u8 values[] = {d.seconds, d.minutes, d.hours, d.weekday, d.day, d.month, d.year, d.century};
        const u8 regs[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x32};
        for (int i = 0; i < 8; i++) registers[regs[i]] = static_cast<u8>((values[i] / 10) << 4 | values[i] % 10);
    }

private:
    u8 selected() const {
        std::vector<u32> selects = machine().writes_to(0x70);
        return selects.empty() ? 0 : static_cast<u8>(selects.back() & 0x7F);
    }

    u32 read() {
        const u8 reg = selected();
        if (reg == 0x0A) {
            if (uip_reads == 0) return 0x26;
            uip_reads--;
            return 0x80 | 0x26;
        }
        u8 value = registers[reg];
        if (step_after_reads != 0 && ++data_reads == step_after_reads) set(next);
        return value;
    }
};

}  // namespace fake
