// tests/fuzz/support/fuzz_machine.h
// The fake machine a fuzz target runs the kernel's modules on: memory managers booted once, the scripted
// machine reset before every input, and the two ways the kernel halts told apart. The fault screen (bsod,
// or any other halt) is a finding and aborts the run; the reset line pulsed by REBOOT is a normal end of
// the input, which the target leaves through `finishedByReboot`. A property of the target's own that does not
// hold (`require`) is a finding as well.
#pragma once
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"

namespace fuzz {

constexpr u16 KBC_COMMAND_PORT = 0x64;
constexpr u32 KBC_PULSE_RESET = 0xFE;

inline std::jmp_buf& rebootJump() {
    static std::jmp_buf jump;
    return jump;
}

inline bool lastWriteWasReset() {
    const std::vector<fake::PortWrite>& writes = fake::machine().writes;
    return !writes.empty() && writes.back().port == KBC_COMMAND_PORT && writes.back().value == KBC_PULSE_RESET;
}

// A property every input must keep; when it does not hold, the run stops with the sentence that says which.
inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Call at the start of every input.
inline void freshMachine() {
    static bool booted = false;
    if (!booted) {
        fake::boot_memory();
        booted = true;
    }
    fake::reset();
    fake::machine().on_halt = [] {
        if (lastWriteWasReset()) std::longjmp(rebootJump(), 1);
        std::fputs("the kernel halted: fault screen\n", stderr);
        std::abort();
    };
    fake::machine().on_general_protection_fault = [] {
        std::fputs("the kernel raised a general protection fault\n", stderr);
        std::abort();
    };
}

}  // namespace fuzz
