// tests/host/fakes/fake_cpuid.h
// The processor-identification side of the fake machine: what CPUID answers per leaf, and CR0/CR4 with a
// log of every write, so host tests can give the kernel any processor model and see what it switched on.
#pragma once
#include <map>
#include <vector>
#include "platform/x86.h"

namespace fake {

struct Processor {
    std::map<u32, x86::TCpuidResult> leaves;   // a leaf not in the map answers all zeros
    std::vector<u32> cpuid_calls;              // the leaves asked for, in order
    u32 cr0 = 0x80000011;                      // PG, ET, PE: what the kernel runs with after boot
    u32 cr4 = 0x00000010;                      // PSE, set by the entry stub
    std::vector<u32> cr0_writes;
    std::vector<u32> cr4_writes;
};

Processor& processor();
void reset_processor();

// Leaf 0 and leaf 1 for a model: the vendor string's 12 characters and the leaf-1 EDX and ECX words.
void install_processor(const char (&vendor)[13], u32 edx, u32 ecx);

}  // namespace fake
