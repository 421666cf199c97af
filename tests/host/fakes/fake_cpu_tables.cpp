// tests/host/fakes/fake_cpu_tables.cpp
// The descriptor-table primitives of the machine layer for host tests: LGDT and LIDT record the 6-byte
// record they were given, segment loads and LTR record the selector, CS and CR3 read back what was set.
// The entry-stub block that the kernel's assembly provides is a plain array here, so gate addresses can be
// checked against it.
#include <cstring>
#include "fakes/fake_x86.h"
#include "platform/isr.h"
#include "platform/x86.h"

extern "C" {
alignas(ISR_STUB_SIZE) u8 isr_stubs[ISR_VECTORS * ISR_STUB_SIZE];
}

namespace {
fake::DescriptorTableLoad readPointer(const void* pointer) {
    fake::DescriptorTableLoad load{};
    std::memcpy(&load.limit, pointer, sizeof(load.limit));
    std::memcpy(&load.base, static_cast<const u8*>(pointer) + sizeof(load.limit), sizeof(load.base));
    return load;
}
}  // namespace

namespace x86 {

void lgdt(const void* pointer) { fake::machine().cpu.gdt_loads.push_back(readPointer(pointer)); }
void lidt(const void* pointer) { fake::machine().cpu.idt_loads.push_back(readPointer(pointer)); }

void ltr(u16 selector) {
    fake::machine().cpu.tr = selector;
    fake::machine().cpu.tr_loads++;
}

void load_data_segments(u16 selector) { fake::machine().cpu.data_segments = selector; }
void load_code_segment(u16 selector) { fake::machine().cpu.cs = selector; }
u16 cs() { return fake::machine().cpu.cs; }
u32 cr3() { return fake::machine().cpu.cr3; }

}  // namespace x86
