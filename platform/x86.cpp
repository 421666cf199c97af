// platform/x86.cpp
// The raw machine layer for the kernel build: one instruction per operation.
#include "platform/x86.h"

namespace x86 {

void port_write8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void port_write16(u16 port, u16 value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void port_write32(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

u8 port_read8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u16 port_read16(u16 port) {
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u32 port_read32(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void hlt() { asm volatile("hlt" ::: "memory"); }
void raise_general_protection() {
    asm volatile("movw %w0, %%ss" : : "r"(0) : "memory");
}

void triple_fault() {
    static const u8 empty_idt[6] = {};   // limit 0, base 0
    lidt(empty_idt);
    asm volatile("int3" ::: "memory");
}

u32 esp() {
    u32 v;
    asm volatile("movl %%esp, %0" : "=r"(v));
    return v;
}

u64 rdtsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

void write_cr3(u32 value) { asm volatile("movl %0, %%cr3" : : "r"(value) : "memory"); }

u32 mmio_read32(u32 address) { return *reinterpret_cast<volatile u32*>(address); }
void mmio_write32(u32 address, u32 value) { *reinterpret_cast<volatile u32*>(address) = value; }

volatile u8* bios_data_area() { return reinterpret_cast<volatile u8*>(KERNEL_OFFSET + 0x400); }

void lgdt(const void* pointer) { asm volatile("lgdt (%0)" : : "r"(pointer) : "memory"); }
void lidt(const void* pointer) { asm volatile("lidt (%0)" : : "r"(pointer) : "memory"); }
void ltr(u16 selector) { asm volatile("ltr %0" : : "r"(selector) : "memory"); }

void load_data_segments(u16 selector) {
    asm volatile("movw %0, %%ds\n\t"
                 "movw %0, %%es\n\t"
                 "movw %0, %%fs\n\t"
                 "movw %0, %%gs\n\t"
                 "movw %0, %%ss"
                 : : "r"(selector) : "memory");
}

void load_code_segment(u16 selector) {
    // A far jump through a memory operand: the offset is the label right behind the jump.
    struct __attribute__((packed)) TFarPointer {
        u32 offset;
        u16 selector;
    };
    static_assert(sizeof(TFarPointer) == 6);
    TFarPointer target{0, selector};
    asm volatile("movl $1f, (%0)\n\t"
                 "ljmp *(%0)\n"
                 "1:"
                 : : "r"(&target) : "memory");
}

u16 cs() {
    u16 v;
    asm volatile("movw %%cs, %0" : "=r"(v));
    return v;
}

u32 cr3() {
    u32 v;
    asm volatile("movl %%cr3, %0" : "=r"(v));
    return v;
}

TCpuidResult cpuid(u32 leaf) {
    TCpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

u32 cr0() {
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
void write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }

u32 cr4() {
    u32 v;
    asm volatile("movl %%cr4, %0" : "=r"(v));
    return v;
}
void write_cr4(u32 value) { asm volatile("movl %0, %%cr4" : : "r"(value) : "memory"); }

}  // namespace x86
