// platform/cpu.h
// CPU identification: the vendor string and feature flags from CPUID leaves 0 and 1, the core clock measured
// on the time-stamp counter against the interval timer's channel 2, and SSE switched on where the processor
// has it. cpu_init runs once, in the main sequence, with interrupts still off; it opens the clock's timer
// window, which the main sequence closes a few steps later (cpu_clock_window_close), so the boot goes on
// while the window runs. The CPU command (platform/cpu_commands) prints the result in the terminal window.
#pragma once
#include "lib/types.h"

struct TClockSpeed {
    u32 hz;
    u32 khz;   // hz / 1000, truncated
    u32 mhz;   // khz / 1000
    u32 ghz;   // mhz / 1000
};
static_assert(sizeof(TClockSpeed) == 16);

// Flag n is bit n of CPUID leaf 1's EDX (old) or ECX (new), as the processor vendors publish them.
using TCapabilities_Old = u32;
using TCapabilities_New = u32;

struct TCPUID {
    TClockSpeed clockSpeed;
    char vendor[13];                       // EBX, EDX, ECX of leaf 0, then a zero; 3 bytes of padding follow
    TCapabilities_Old* capabilitiesOld;    // cpu_features_edx
    TCapabilities_New* capabilitiesNew;    // cpu_features_ecx
};
static_assert(sizeof(TCPUID) == 40);
static_assert(__builtin_offsetof(TCPUID, clockSpeed) == 0);
static_assert(__builtin_offsetof(TCPUID, vendor) == 16);
static_assert(__builtin_offsetof(TCPUID, capabilitiesOld) == 32);
static_assert(__builtin_offsetof(TCPUID, capabilitiesNew) == 36);

extern TCPUID cpu_info;
extern TCapabilities_Old cpu_features_edx;
extern TCapabilities_New cpu_features_ecx;

constexpr u32 CPU_FEATURE_TSC = 1u << 4;    // EDX: time-stamp counter
constexpr u32 CPU_FEATURE_SSE = 1u << 25;   // EDX
constexpr u32 CPU_FEATURE_SSE2 = 1u << 26;  // EDX
constexpr u32 CR0_MP = 1u << 1;             // monitor coprocessor
constexpr u32 CR0_EM = 1u << 2;             // x87 emulation: SSE instructions fault while it is set
constexpr u32 CR4_OSFXSR = 1u << 9;         // FXSAVE/FXRSTOR and SSE enabled by the system
constexpr u32 CR4_OSXMMEXCPT = 1u << 10;    // SIMD floating-point exceptions delivered as #XM

void cpu_init();
void cpu_read_vendor();
void cpu_read_features();
// Fills cpu_info.clockSpeed: the time-stamp counter's cycles per second, timed against channel 2 of the
// interval timer (the speaker's channel, polled, never sounding) over a window of 10 ms, measured again
// (up to five windows) while the window's ends were read less tightly than 0.5% of it. About 10 ms of boot
// time; interrupts may be on or off.
void cpu_measure_clock();
// The same figure from one longer window that the boot does not wait for. Open starts channel 2 on its full
// count (54.9 ms) and leaves the clock 0; close latches the count and fills cpu_info.clockSpeed from the ticks
// that passed. A close less than 10 ms after the open waits for the rest; a window that ran past its count,
// or whose ends were read less tightly than 0.5% of it, is replaced by cpu_measure_clock. Nothing else may
// use channel 2 or port 0x61 between the two; close does nothing unless a window is open.
void cpu_clock_window_open();
void cpu_clock_window_close();
// The time-stamp counter's cycles in one second of the real-time clock, from one change of its seconds to
// the next: one to two seconds. The kernel does not call it; it is kept to check the measurement above.
u32 cpu_count_rtc_second();
void cpu_enable_sse();
// Whether SSE2 instructions may run: the processor reports SSE2 (cpu_read_features) and SSE is switched on
// (CR4.OSFXSR, set by cpu_enable_sse). False before cpu_init.
bool cpu_sse2_enabled();

// The feature list's text for two leaf-1 words, without the closing " ", into `buffer`; answers the
// buffer. Every name printed at once fits in CPU_FEATURE_TEXT_SIZE.
constexpr u32 CPU_FEATURE_TEXT_SIZE = 512;
const char* cpu_feature_text(u32 edx, u32 ecx, char (&buffer)[CPU_FEATURE_TEXT_SIZE]);

// For the host tests
// Back to the state at load: nothing identified, no clock window open.
void cpu_reset();
