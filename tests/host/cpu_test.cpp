// CPU identification on a scripted processor: the vendor string's byte order, the feature list in print
// order, SSE switched on only where the processor has it, and the clock measured on the time-stamp counter
// against a simulated real-time clock whose seconds follow that counter.
#include <gtest/gtest.h>
#include <string>
#include "fakes/fake_cpuid.h"
#include "fakes/fake_x86.h"
#include "kernel/cpu.h"

namespace {

constexpr u32 FPU = 1u << 0, TSC = 1u << 4, CX8 = 1u << 8, MMX = 1u << 23, SSE = 1u << 25, PBE = 1u << 31;
constexpr u32 SSE3 = 1u << 0, RDRAND = 1u << 30;

class Cpu : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::reset_processor();
        cpu_info = {};
        cpu_features_edx = 0;
        cpu_features_ecx = 0;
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

TEST_F(Cpu, ClockCountsTheCyclesOfOneClockSecond) {
    cpu_features_edx = FPU | TSC;
    installSimulatedClock(HZ * 7 + HZ / 3);   // a third into a second: the first change is waited for
    cpu_measure_clock();
    const TClockSpeed& c = cpu_info.clockSpeed;
    // Start and end are each taken within one clock read of their change of second.
    EXPECT_NEAR(static_cast<double>(c.hz), static_cast<double>(HZ), 100.0 * COST);
    EXPECT_EQ(c.khz, c.hz / 1000);
    EXPECT_EQ(c.mhz, c.khz / 1000);
    EXPECT_EQ(c.ghz, c.mhz / 1000);
}

TEST_F(Cpu, WithoutATimeStampCounterTheClockIsZeroAndTheClockIsNotRead) {
    cpu_info.clockSpeed = {1, 2, 3, 4};
    cpu_features_edx = FPU;
    cpu_measure_clock();
    const TClockSpeed& c = cpu_info.clockSpeed;
    EXPECT_EQ(std::vector<u32>({c.hz, c.khz, c.mhz, c.ghz}), std::vector<u32>({0, 0, 0, 0}));
    EXPECT_EQ(fake::machine().read_counts[0x71], 0u);
}

}  // namespace
