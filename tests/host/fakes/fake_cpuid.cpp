// tests/host/fakes/fake_cpuid.cpp
#include <cstring>
#include "fakes/fake_cpuid.h"

namespace fake {
namespace {
Processor* current = nullptr;
}

Processor& processor() {
    if (current == nullptr) reset_processor();
    return *current;
}

void reset_processor() {
    delete current;
    current = new Processor();
}

void install_processor(const char (&vendor)[13], u32 edx, u32 ecx) {
    x86::TCpuidResult leaf0{1, 0, 0, 0};   // highest standard leaf: 1
    std::memcpy(&leaf0.ebx, vendor + 0, 4);
    std::memcpy(&leaf0.edx, vendor + 4, 4);
    std::memcpy(&leaf0.ecx, vendor + 8, 4);
    processor().leaves[0] = leaf0;
    processor().leaves[1] = x86::TCpuidResult{0x00000633, 0, ecx, edx};
}

}  // namespace fake

namespace x86 {

TCpuidResult cpuid(u32 leaf) {
    fake::Processor& p = fake::processor();
    p.cpuid_calls.push_back(leaf);
    auto it = p.leaves.find(leaf);
    return it == p.leaves.end() ? TCpuidResult{0, 0, 0, 0} : it->second;
}

u32 cr0() { return fake::processor().cr0; }
void write_cr0(u32 value) {
    fake::processor().cr0 = value;
    fake::processor().cr0_writes.push_back(value);
}
u32 cr4() { return fake::processor().cr4; }
void write_cr4(u32 value) {
    fake::processor().cr4 = value;
    fake::processor().cr4_writes.push_back(value);
}

}  // namespace x86
