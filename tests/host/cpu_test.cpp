// CPU identification on a scripted processor: the vendor string's byte order, the feature list in print
// order, SSE switched on only where the processor has it, and the clock measured on the time-stamp counter
// against a simulated interval timer whose channel 2 follows that counter (and, for the check that the kernel
// keeps, against a simulated real-time clock).
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "fakes/fake_cpuid.h"
#include "fakes/fake_x86.h"
#include "platform/cpu.h"

namespace {

constexpr u32 FPU = 1u << 0, TSC = 1u << 4, CX8 = 1u << 8, MMX = 1u << 23, SSE = 1u << 25, SSE2 = 1u << 26,
              PBE = 1u << 31;
constexpr u32 SSE3 = 1u << 0, RDRAND = 1u << 30;

class Cpu : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::reset_processor();
        cpu_reset();
    }
};

TEST_F(Cpu, VendorIsEbxEdxEcxOfLeafZero) {
    const char vendors[3][13] = {"GenuineIntel", "AuthenticAMD", "CyrixInstead"};
    for (const auto& v : vendors) {
        fake::install_processor(v, 0, 0);
        cpu_read_vendor();
        EXPECT_EQ(std::string(cpu_info.vendor), v);
        EXPECT_EQ(cpu_info.vendor[12], 0);
    }
}

TEST_F(Cpu, FeatureListFollowsThePrintOrder) {
    struct Case {
        u32 edx, ecx;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, ""},
        {FPU, 0, "FPU"},
        {FPU | TSC | CX8, 0, "FPU, TSC, CX8"},
        {TSC | MMX, 0, ", TSC, MMX"},                          // no FPU: the list starts with ", "
        {0, SSE3 | RDRAND, ", SSE3, RDRAND"},
        {PBE | FPU, SSE3, "FPU, PBE, SSE3"},                   // EDX flags before ECX flags
        {(1u << 10) | (1u << 20), (1u << 11) | (1u << 16) | (1u << 24) | (1u << 29) | (1u << 31), ""},
        {0xFFFFFFFF, 0xFFFFFFFF,
         "FPU, VME, DE, PSE, TSC, MSR, PAE, MCE, CX8, APIC, SEP, MTRR, PGE, MCA, CMOV, PAT, PSE36, PSN, CLF, "
         "DTES, ACPI, MMX, FXSR, SSE, SSE2, SS, HTT, TM1, IA64, PBE, SSE3, PCLMUL, DTES64, MONITOR, DS_CPL, VMX, "
         "SMX, EST, TM2, SSSE3, CID, FMA, CX16, ETPRD, PDCM, PCIDE, DCA, SSE4_1, SSE4_2, x2APIC, MOVBE, POPCNT, "
         "AES, XSAVE, OSXSAVE, AVX, RDRAND"},
    };
    for (const Case& c : cases) {
        char buffer[CPU_FEATURE_TEXT_SIZE];
        EXPECT_EQ(std::string(cpu_feature_text(c.edx, c.ecx, buffer)), c.text) << std::hex << c.edx << " " << c.ecx;
    }
}

TEST_F(Cpu, SseIsSwitchedOnOnlyWhereTheProcessorHasIt) {
    fake::processor().cr0 = 0x80000015;   // PG, ET, EM, PE
    fake::processor().cr4 = 0x00000010;
    cpu_features_edx = FPU | TSC;          // a Pentium
    cpu_enable_sse();
    EXPECT_TRUE(fake::processor().cr0_writes.empty());
    EXPECT_TRUE(fake::processor().cr4_writes.empty());

    cpu_features_edx = FPU | TSC | SSE;
    cpu_enable_sse();
    EXPECT_EQ(fake::processor().cr0, 0x80000013u);   // EM cleared, MP set, the rest kept
    EXPECT_EQ(fake::processor().cr4, 0x00000610u);   // OSFXSR and OSXMMEXCPT added to PSE
}

// SSE2 code may run only on a processor with SSE2, once cpu_init has set CR4.OSFXSR.
TEST_F(Cpu, Sse2IsUsableOnlyWithTheFeatureAndOnceSseIsSwitchedOn) {
    enum Steps { NOTHING, FEATURES_READ, CPU_INIT };
    struct Case {
        const char* name;
        u32 edx;
        Steps steps;
        bool usable;
    };
    const Case cases[] = {
        {"a Pentium", FPU | TSC, CPU_INIT, false},
        {"SSE without SSE2", FPU | TSC | SSE, CPU_INIT, false},
        {"SSE2, nothing read yet", FPU | TSC | SSE | SSE2, NOTHING, false},
        {"SSE2 read, SSE not switched on yet", FPU | TSC | SSE | SSE2, FEATURES_READ, false},
        {"SSE2, after cpu_init", FPU | TSC | SSE | SSE2, CPU_INIT, true},
    };
    for (const Case& c : cases) {
        SetUp();
        fake::install_processor("GenuineIntel", c.edx, 0);
        if (c.steps == FEATURES_READ) cpu_read_features();
        if (c.steps == CPU_INIT) cpu_init();
        EXPECT_EQ(cpu_sse2_enabled(), c.usable) << c.name;
    }
}

// A CMOS clock whose seconds register shows the time-stamp counter divided by HZ; every data-port read
// costs COST cycles, so the kernel's polling moves the simulated time on.
constexpr u64 HZ = 2'400'000;
constexpr u64 COST = 97;

u8 selectedRegister() {
    const std::vector<fake::PortWrite>& writes = fake::machine().writes;
    for (auto w = writes.rbegin(); w != writes.rend(); ++w)
        if (w->port == 0x70) return static_cast<u8>(w->value & 0x7F);
    return 0xFF;
}

void installSimulatedClock(u64 startTsc) {
    fake::Machine& m = fake::machine();
    m.tsc = startTsc;
    m.responders[0x71] = [](u16) -> u32 {
        fake::Machine& machine = fake::machine();
        machine.tsc += COST;
        if (selectedRegister() != 0x00) return 0;   // no update in progress, other fields 0
        u32 seconds = static_cast<u32>((machine.tsc / HZ) % 60);
        return ((seconds / 10) << 4) | (seconds % 10);
    };
}

TEST_F(Cpu, TheRtcSecondCountsTheCyclesOfOneClockSecond) {
    installSimulatedClock(HZ * 7 + HZ / 3);   // a third into a second: the first change is waited for
    // Start and end are each taken within one clock read of their change of second.
    EXPECT_NEAR(static_cast<double>(cpu_count_rtc_second()), static_cast<double>(HZ), 100.0 * COST);
}

// Interval-timer channel 2 behind port 0x61 on a counter running at `hz`: the output bit rises once the
// count loaded through port 0x42 has run down since the gate opened. Every port 0x61 read costs a
// microsecond. `openDelays[k]` and `riseDelays[k]` are cycles lost in window k right after the gate opens
// and right after the output is first seen high: an emulator descheduled at either end of the window.
constexpr u64 PIT_HZ = 1193182;
struct SimulatedTimer {
    u64 hz;
    std::vector<u64> openDelays, riseDelays;
    u32 windowsOpened = 0;
    u64 openedAt = 0;
    u64 count = 0;
    bool counting = false;
    bool risen = false;
};

void installSimulatedTimer(SimulatedTimer& timer) {
    fake::Machine& machine = fake::machine();
    machine.on_write = [&timer](u16 port, u32 value) {
        fake::Machine& m = fake::machine();
        if (port == 0x42) timer.count = (timer.count >> 8) | (value & 0xFF) << 8;   // low byte, then high
        if (port != 0x61) return;
        const bool gate = value & 1;
        if (gate && !timer.counting) {
            timer.openedAt = m.tsc;
            timer.risen = false;
            if (timer.windowsOpened < timer.openDelays.size()) m.tsc += timer.openDelays[timer.windowsOpened];
            timer.windowsOpened++;
        }
        timer.counting = gate;
    };
    machine.responders[0x61] = [&timer](u16) -> u32 {
        fake::Machine& m = fake::machine();
        m.tsc += timer.hz / 1'000'000;   // a port read takes a microsecond
        const bool out = timer.counting && (m.tsc - timer.openedAt) * PIT_HZ >= timer.count * timer.hz;
        if (out && !timer.risen) {
            timer.risen = true;
            const u32 k = timer.windowsOpened - 1;
            if (k < timer.riseDelays.size()) m.tsc += timer.riseDelays[k];
        }
        return out ? 0x20 : 0x00;
    };
}

TEST_F(Cpu, ClockCountsCyclesAgainstTheIntervalTimersChannelTwo) {
    struct Case {
        const char* name;
        u64 hz;
        std::vector<u64> openDelays, riseDelays;
        u32 windows;   // timed until one had both ends read tightly
    };
    const Case cases[] = {
        {"2.4 GHz", 2'400'000'000, {}, {}, 1},
        {"133 MHz", 133'000'000, {}, {}, 1},
        {"descheduled as the window opened", 2'400'000'000, {9'000'000}, {}, 2},
        {"descheduled as it closed, twice", 3'000'000'000, {}, {7'000'000, 5'000'000}, 3},
        {"never read tightly", 2'000'000'000, {400'000, 300'000, 200'000, 500'000, 600'000}, {}, 5},
    };
    for (const Case& c : cases) {
        SetUp();
        cpu_features_edx = FPU | TSC;
        SimulatedTimer timer{c.hz, c.openDelays, c.riseDelays};
        installSimulatedTimer(timer);
        cpu_measure_clock();
        const TClockSpeed& k = cpu_info.clockSpeed;
        // The last case keeps its tightest window, whose ends are 200,000 cycles (1%) apart: off by half that.
        const double tolerance = c.windows == 5 ? 0.006 : 0.001;
        EXPECT_NEAR(static_cast<double>(k.hz), static_cast<double>(c.hz), c.hz * tolerance) << c.name;
        EXPECT_EQ(k.khz, k.hz / 1000) << c.name;
        EXPECT_EQ(k.mhz, k.khz / 1000) << c.name;
        EXPECT_EQ(k.ghz, k.mhz / 1000) << c.name;
        EXPECT_EQ(timer.windowsOpened, c.windows) << c.name;
        // Channel 2 in mode 0 with a 10 ms count, the speaker never on, port 0x61 left as found (0).
        EXPECT_EQ(fake::machine().writes_to(0x43), std::vector<u32>(c.windows, 0xB0)) << c.name;
        for (u32 v : fake::machine().writes_to(0x61)) EXPECT_EQ(v & 0x02, 0u) << c.name;
        EXPECT_EQ(fake::machine().writes_to(0x61).back(), 0u) << c.name;
        EXPECT_EQ(fake::machine().writes_to(0x42)[0] | fake::machine().writes_to(0x42)[1] << 8, 11932u) << c.name;
        fake::machine().on_write = nullptr;
    }
}

TEST_F(Cpu, WithoutATimeStampCounterTheClockIsZeroAndTheTimerIsNotTouched) {
    cpu_info.clockSpeed = {1, 2, 3, 4};
    cpu_features_edx = FPU;
    cpu_measure_clock();
    const TClockSpeed& c = cpu_info.clockSpeed;
    EXPECT_EQ(std::vector<u32>({c.hz, c.khz, c.mhz, c.ghz}), std::vector<u32>({0, 0, 0, 0}));
    EXPECT_EQ(fake::machine().read_counts[0x61], 0u);
    EXPECT_TRUE(fake::machine().writes_to(0x43).empty());
}


// Channel 2 as the 8254 runs it in mode 0, with the counter latch: the count loaded through port 0x42 runs
// down from the gate's opening, one tick per PIT_HZ, and the output (port 0x61 bit 5) rises at terminal
// count. A latch command (0x80 on port 0x43) freezes the count for the next two reads of port 0x42. Every
// port read costs a microsecond of the counter at `hz`.
struct LatchingTimer {
    u64 hz;
    u64 openDelay = 0;   // cycles lost right after the first gate opening: descheduled there
    u64 count = 0;
    u64 openedAt = 0;
    bool counting = false;
    u32 windowsOpened = 0;
    std::vector<u8> latched;   // bytes still to be read, low first

    u64 ticks(u64 tsc) const { return counting ? (tsc - openedAt) * PIT_HZ / hz : 0; }
};

void installLatchingTimer(LatchingTimer& timer) {
    fake::Machine& machine = fake::machine();
    machine.on_write = [&timer](u16 port, u32 value) {
        fake::Machine& m = fake::machine();
        if (port == 0x42) timer.count = (timer.count >> 8) | (value & 0xFF) << 8;
        if (port == 0x43 && value == 0x80) {
            const u64 t = timer.ticks(m.tsc);
            const u32 now = static_cast<u32>((timer.count - t) & 0xFFFF);
            timer.latched = {static_cast<u8>(now & 0xFF), static_cast<u8>(now >> 8)};
        }
        if (port != 0x61) return;
        const bool gate = value & 1;
        if (gate && !timer.counting) {
            timer.openedAt = m.tsc;
            if (timer.windowsOpened == 0) m.tsc += timer.openDelay;
            timer.windowsOpened++;
        }
        timer.counting = gate;
    };
    machine.responders[0x42] = [&timer](u16) -> u32 {
        fake::machine().tsc += timer.hz / 1'000'000;
        if (timer.latched.empty()) return 0;
        const u8 b = timer.latched.front();
        timer.latched.erase(timer.latched.begin());
        return b;
    };
    machine.responders[0x61] = [&timer](u16) -> u32 {
        fake::Machine& m = fake::machine();
        m.tsc += timer.hz / 1'000'000;
        return timer.counting && timer.ticks(m.tsc) >= timer.count ? 0x20 : 0x00;
    };
}

TEST_F(Cpu, TheBootsClockWindowCountsTheTicksThatPassedWhileTheBootWentOn) {
    struct Case {
        const char* name;
        u64 hz;
        u64 bootMicroseconds;   // what the steps between open and close took
        u64 openDelay;
        bool measuredAfresh;    // replaced by the 10 ms windows of cpu_measure_clock
    };
    const Case cases[] = {
        {"2.4 GHz, closed 20 ms on", 2'400'000'000, 20'000, 0, false},
        {"133 MHz, closed 50 ms on", 133'000'000, 50'000, 0, false},
        {"closed 3 ms on: runs on to 10 ms", 3'000'000'000, 3'000, 0, false},
        {"closed 60 ms on: past the count", 2'400'000'000, 60'000, 0, true},
        {"descheduled as it opened", 2'400'000'000, 20'000, 9'000'000, true},
    };
    for (const Case& c : cases) {
        SetUp();
        cpu_features_edx = FPU | TSC;
        LatchingTimer timer;
        timer.hz = c.hz;
        timer.openDelay = c.openDelay;
        installLatchingTimer(timer);
        fake::machine().tsc = 1'000'000;
        cpu_clock_window_open();
        EXPECT_EQ(cpu_info.clockSpeed.hz, 0u) << c.name;
        const u64 opened = fake::machine().tsc;
        fake::machine().tsc += c.bootMicroseconds * c.hz / 1'000'000;
        cpu_clock_window_close();
        const TClockSpeed& k = cpu_info.clockSpeed;
        EXPECT_NEAR(static_cast<double>(k.hz), static_cast<double>(c.hz), c.hz * 0.001) << c.name;
        EXPECT_EQ(k.mhz, k.hz / 1'000'000) << c.name;
        // At least 10 ms of the timer lie between the opening and the end of the close.
        EXPECT_GE((fake::machine().tsc - opened) * PIT_HZ, 11932 * c.hz) << c.name;
        const std::vector<u32> loads = fake::machine().writes_to(0x42);
        ASSERT_GE(loads.size(), 2u) << c.name;
        EXPECT_EQ(loads[0] | loads[1] << 8, 0xFFFFu) << c.name;   // the full count first
        const std::vector<u32> commands = fake::machine().writes_to(0x43);
        EXPECT_EQ(commands.front(), 0xB0u) << c.name;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xB0u), c.measuredAfresh ? 2 : 1) << c.name;
        if (c.measuredAfresh) {
            EXPECT_EQ(loads[loads.size() - 2] | loads.back() << 8, 11932u) << c.name;
        }
        for (u32 v : fake::machine().writes_to(0x61)) EXPECT_EQ(v & 0x02, 0u) << c.name;   // speaker off
        EXPECT_EQ(fake::machine().writes_to(0x61).back(), 0u) << c.name;   // port B left as found
        fake::machine().on_write = nullptr;
    }
}

TEST_F(Cpu, WithoutATimeStampCounterTheBootsWindowLeavesTheTimerAlone) {
    cpu_info.clockSpeed = {1, 2, 3, 4};
    cpu_features_edx = FPU;
    cpu_clock_window_open();
    cpu_clock_window_close();
    const TClockSpeed& c = cpu_info.clockSpeed;
    EXPECT_EQ(std::vector<u32>({c.hz, c.khz, c.mhz, c.ghz}), std::vector<u32>({0, 0, 0, 0}));
    EXPECT_EQ(fake::machine().read_counts[0x61], 0u);
    EXPECT_TRUE(fake::machine().writes_to(0x43).empty());
}

}  // namespace
