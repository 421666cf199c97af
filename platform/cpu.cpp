// platform/cpu.cpp
#include "platform/cpu.h"
#include "platform/lowlevel.h"
#include "platform/rtc.h"
#include "platform/x86.h"

// What cpu_init found, as named records: the CPU command, the bench probe and the storage probe read them, and
// the bench reads cpu_info from guest memory by its ELF symbol.
TCPUID cpu_info = {};
TCapabilities_Old cpu_features_edx = 0;
TCapabilities_New cpu_features_ecx = 0;

namespace {

struct TFeatureName {
    u8 bit;
    const char* name;
};

// CPUID leaf 1 EDX flags the kernel names, in print order (Intel SDM vol. 2A, CPUID, table "Feature
// Information Returned in the EDX Register"). Bits 10 and 20 are reserved and never printed.
constexpr TFeatureName EDX_FEATURES[] = {
    {0, "FPU"},    {1, "VME"},   {2, "DE"},    {3, "PSE"},   {4, "TSC"},   {5, "MSR"},   {6, "PAE"},
    {7, "MCE"},    {8, "CX8"},   {9, "APIC"},  {11, "SEP"},  {12, "MTRR"}, {13, "PGE"},  {14, "MCA"},
    {15, "CMOV"},  {16, "PAT"},  {17, "PSE36"}, {18, "PSN"}, {19, "CLF"},  {21, "DTES"}, {22, "ACPI"},
    {23, "MMX"},   {24, "FXSR"}, {25, "SSE"},  {26, "SSE2"}, {27, "SS"},   {28, "HTT"},  {29, "TM1"},
    {30, "IA64"},  {31, "PBE"},
};
// CPUID leaf 1 ECX flags, in print order (same table for ECX). Bits 11, 16, 24, 29 and 31 are not printed.
constexpr TFeatureName ECX_FEATURES[] = {
    {0, "SSE3"},    {1, "PCLMUL"}, {2, "DTES64"}, {3, "MONITOR"}, {4, "DS_CPL"}, {5, "VMX"},
    {6, "SMX"},     {7, "EST"},    {8, "TM2"},    {9, "SSSE3"},   {10, "CID"},   {12, "FMA"},
    {13, "CX16"},   {14, "ETPRD"}, {15, "PDCM"},  {17, "PCIDE"},  {18, "DCA"},   {19, "SSE4_1"},
    {20, "SSE4_2"}, {21, "x2APIC"}, {22, "MOVBE"}, {23, "POPCNT"}, {25, "AES"},  {26, "XSAVE"},
    {27, "OSXSAVE"}, {28, "AVX"},  {30, "RDRAND"},
};

constexpr u32 featureTextLength() {
    u32 n = 0;
    for (const TFeatureName& f : EDX_FEATURES) n += 2 + __builtin_strlen(f.name);
    for (const TFeatureName& f : ECX_FEATURES) n += 2 + __builtin_strlen(f.name);
    return n;
}
static_assert(featureTextLength() < CPU_FEATURE_TEXT_SIZE, "every name at once, with separators and the NUL");

u8 readClockSeconds() {
    TDateTime now;
    rtc_get_datetime(&now);
    return now.seconds;
}

// Channel 2 of the 8253/8254 interval timer, whose gate and output are bits of the system control port B
// (0x61), where bit 1 also connects it to the speaker (Intel 8254 data sheet; the PC/AT port 61h layout).
constexpr u16 PIT_COMMAND = 0x43;
constexpr u16 PIT_CHANNEL2 = 0x42;
constexpr u16 SYSTEM_CONTROL_B = 0x61;
constexpr u8 CONTROL_B_GATE2 = 1u << 0;       // channel 2 counts while set
constexpr u8 CONTROL_B_SPEAKER = 1u << 1;     // channel 2's output drives the speaker while set
constexpr u8 CONTROL_B_OUT2 = 1u << 5;        // channel 2's output, read only
constexpr u8 PIT_CHANNEL2_ONE_SHOT = 0xB0;    // channel 2, low then high byte, mode 0 (high at terminal count), binary
constexpr u8 PIT_CHANNEL2_LATCH = 0x80;       // channel 2, counter latch: the next two reads give the count then
constexpr u64 PIT_INPUT_HZ = 1193182;
constexpr u32 CLOCK_WINDOW_TICKS = 11932;     // 10 ms of the timer's input clock
constexpr u32 CLOCK_WINDOW_TRIES = 5;
constexpr u64 CLOCK_UNCERTAINTY_LIMIT = 200;   // a window whose ends are known to within 1/200 of it will do
constexpr u32 OPEN_WINDOW_COUNT = 0xFFFF;      // the boot's window: the longest count, 54.9 ms before the output rises

// One window: the time-stamp counter's cycles while channel 2 counts CLOCK_WINDOW_TICKS down. The count is
// loaded with the gate closed, the gate opens, and the output rises at terminal count. Each end is read
// between two counter readings; `uncertainty` is how far apart those lie, the most the window can be off
// (an emulator descheduled right there shows up in it). The speaker stays off throughout and port B is
// left as it was found.
struct TTimerWindow {
    u64 cycles;
    u64 uncertainty;
};

TTimerWindow timerWindow() {
    const u8 control = inb(SYSTEM_CONTROL_B);
    const u8 quiet = static_cast<u8>(control & ~(CONTROL_B_SPEAKER | CONTROL_B_GATE2));
    outb(SYSTEM_CONTROL_B, quiet);
    outb(PIT_COMMAND, PIT_CHANNEL2_ONE_SHOT);
    outb(PIT_CHANNEL2, static_cast<u8>(CLOCK_WINDOW_TICKS & 0xFF));
    outb(PIT_CHANNEL2, static_cast<u8>(CLOCK_WINDOW_TICKS >> 8));
    const u64 beforeOpen = read_tsc();
    outb(SYSTEM_CONTROL_B, quiet | CONTROL_B_GATE2);
    const u64 afterOpen = read_tsc();
    u64 beforeRise;
    do {
        beforeRise = read_tsc();
    } while (!(inb(SYSTEM_CONTROL_B) & CONTROL_B_OUT2));
    const u64 afterRise = read_tsc();
    outb(SYSTEM_CONTROL_B, control);
    // Both ends taken halfway between their readings.
    return {(beforeRise + afterRise) / 2 - (beforeOpen + afterOpen) / 2, (afterOpen - beforeOpen) + (afterRise - beforeRise)};
}

// The window the boot keeps open from cpu_init to cpu_clock_window_close: channel 2 counts down from
// OPEN_WINDOW_COUNT while the boot goes on, and the count latched at the end says how many timer ticks passed.
struct TOpenWindow {
    bool open;
    u8 control;          // port B as found, restored at the close
    u64 openedAt;        // halfway between the counter readings around the gate's opening
    u64 openUncertainty;
};
struct State {
    TOpenWindow openWindow;
};
State state = {};

void setClock(u64 hz) {
    TClockSpeed& c = cpu_info.clockSpeed;
    c.hz = static_cast<u32>(hz);   // only the low 32 bits are kept: 4.3 GHz and more wrap
    c.khz = c.hz / 1000;
    c.mhz = c.khz / 1000;
    c.ghz = c.mhz / 1000;
}

void append(char (&buffer)[CPU_FEATURE_TEXT_SIZE], u32& length, const char* text) {
    while (*text != 0 && length + 1 < CPU_FEATURE_TEXT_SIZE) buffer[length++] = *text++;
    buffer[length] = 0;
}

void appendFeatures(char (&buffer)[CPU_FEATURE_TEXT_SIZE], u32& length, u32 word, const TFeatureName* names,
                    u32 count, bool firstList) {
    for (u32 i = 0; i < count; i++) {
        if ((word & (1u << names[i].bit)) == 0) continue;
        if (!(firstList && i == 0)) append(buffer, length, ", ");   // FPU alone goes without a separator
        append(buffer, length, names[i].name);
    }
}

}  // namespace

void cpu_init() {
    cpu_info.capabilitiesOld = &cpu_features_edx;
    cpu_info.capabilitiesNew = &cpu_features_ecx;
    cpu_read_vendor();
    cpu_read_features();
    cpu_clock_window_open();
    cpu_enable_sse();
}

void cpu_read_vendor() {
    x86::TCpuidResult r = x86::cpuid(0);
    const u32 words[3] = {r.ebx, r.edx, r.ecx};
    for (u32 w = 0; w < 3; w++)
        for (u32 b = 0; b < 4; b++) cpu_info.vendor[w * 4 + b] = static_cast<char>(get_byte(words[w], b));
    cpu_info.vendor[12] = 0;
}

void cpu_read_features() {
    x86::TCpuidResult r = x86::cpuid(1);
    cpu_features_edx = r.edx;
    cpu_features_ecx = r.ecx;
}

u32 cpu_count_rtc_second() {
    // Start counting right after a change of second, then wait for the next change.
    u8 a = readClockSeconds();
    u8 b = readClockSeconds();
    u64 start = read_tsc();
    while (a == b) {
        b = readClockSeconds();
        start = read_tsc();
    }
    a = readClockSeconds();
    b = readClockSeconds();
    while (a == b) b = readClockSeconds();
    return static_cast<u32>(read_tsc() - start);   // only the low 32 bits: 4.3 GHz and more wrap
}

void cpu_measure_clock() {
    setClock(0);
    if ((cpu_features_edx & CPU_FEATURE_TSC) == 0) return;
    // One window is enough unless its ends were read loosely; then the tightest of a few.
    TTimerWindow best = timerWindow();
    for (u32 tries = 1; tries < CLOCK_WINDOW_TRIES && best.uncertainty * CLOCK_UNCERTAINTY_LIMIT > best.cycles; tries++) {
        const TTimerWindow next = timerWindow();
        if (next.uncertainty < best.uncertainty) best = next;
    }
    setClock(best.cycles * PIT_INPUT_HZ / CLOCK_WINDOW_TICKS);
}

void cpu_clock_window_open() {
    setClock(0);
    state.openWindow.open = false;
    if ((cpu_features_edx & CPU_FEATURE_TSC) == 0) return;
    const u8 control = inb(SYSTEM_CONTROL_B);
    const u8 quiet = static_cast<u8>(control & ~(CONTROL_B_SPEAKER | CONTROL_B_GATE2));
    outb(SYSTEM_CONTROL_B, quiet);
    outb(PIT_COMMAND, PIT_CHANNEL2_ONE_SHOT);
    outb(PIT_CHANNEL2, static_cast<u8>(OPEN_WINDOW_COUNT & 0xFF));
    // Counting starts with the count's high byte (where the gate is ignored) or with the gate: both lie
    // between these readings.
    const u64 before = read_tsc();
    outb(PIT_CHANNEL2, static_cast<u8>(OPEN_WINDOW_COUNT >> 8));
    outb(SYSTEM_CONTROL_B, quiet | CONTROL_B_GATE2);
    const u64 after = read_tsc();
    state.openWindow = {true, control, before / 2 + after / 2, after - before};
}

void cpu_clock_window_close() {
    if (!state.openWindow.open) return;
    state.openWindow.open = false;
    u64 before, after;
    u32 ticks;
    bool risen;
    do {   // a window closed early runs on to its 10 ms
        InterruptGuard guard;   // no handler between the readings around the latch
        before = read_tsc();
        outb(PIT_COMMAND, PIT_CHANNEL2_LATCH);
        after = read_tsc();
        const u8 low = inb(PIT_CHANNEL2);
        const u8 high = inb(PIT_CHANNEL2);
        // Read after the latch: an output that rose in between still counts as risen.
        risen = inb(SYSTEM_CONTROL_B) & CONTROL_B_OUT2;
        ticks = OPEN_WINDOW_COUNT - (static_cast<u32>(high) << 8 | low);
    } while (!risen && ticks < CLOCK_WINDOW_TICKS);
    outb(SYSTEM_CONTROL_B, state.openWindow.control);
    const u64 cycles = (before / 2 + after / 2) - state.openWindow.openedAt;
    const u64 uncertainty = state.openWindow.openUncertainty + (after - before);
    // Past the whole count the ticks are unknown; ends read loosely make the figure doubtful. Either way the
    // clock is measured afresh in windows of its own.
    if (risen || uncertainty * CLOCK_UNCERTAINTY_LIMIT > cycles) {
        cpu_measure_clock();
        return;
    }
    setClock(cycles * PIT_INPUT_HZ / ticks);
}

void cpu_enable_sse() {
    if ((cpu_features_edx & CPU_FEATURE_SSE) == 0) return;
    x86::write_cr0((x86::cr0() & ~CR0_EM) | CR0_MP);
    x86::write_cr4(x86::cr4() | CR4_OSFXSR | CR4_OSXMMEXCPT);
}

bool cpu_sse2_enabled() {
    return (cpu_features_edx & CPU_FEATURE_SSE2) != 0 && (x86::cr4() & CR4_OSFXSR) != 0;
}

const char* cpu_feature_text(u32 edx, u32 ecx, char (&buffer)[CPU_FEATURE_TEXT_SIZE]) {
    u32 length = 0;
    buffer[0] = 0;
    appendFeatures(buffer, length, edx, EDX_FEATURES, sizeof(EDX_FEATURES) / sizeof(EDX_FEATURES[0]), true);
    appendFeatures(buffer, length, ecx, ECX_FEATURES, sizeof(ECX_FEATURES) / sizeof(ECX_FEATURES[0]), false);
    return buffer;
}

void cpu_reset() {
    cpu_info = {};
    cpu_features_edx = 0;
    cpu_features_ecx = 0;
    state = {};
}
