// platform/x86.h
// The machine itself: raw port access, the interrupt flag, halting, the time-stamp counter, the BIOS data
// area, descriptor-table and segment loads, the control registers and CPUID. This is the only layer that
// touches hardware. The kernel build implements it with inline assembly (platform/x86.cpp); the host test
// build links a scripted fake instead (tests/host/fakes), so every module above it runs unchanged in host
// unit tests.
#pragma once
#include "lib/types.h"

namespace x86 {

// Port access without any delay; the low-level services add io_wait where the hardware wants it.
void port_write8(u16 port, u8 value);
void port_write16(u16 port, u16 value);
void port_write32(u16 port, u32 value);
u8 port_read8(u16 port);
u16 port_read16(u16 port);
u32 port_read32(u16 port);

// Memory-mapped device registers: one aligned 32-bit access at a virtual address the caller has mapped.
u32 mmio_read32(u32 address);
void mmio_write32(u32 address, u32 value);

// The interrupt flag is taken and given back around every heap call and every shared structure, so its three
// operations are inline. In the kernel each is its instruction; the host builds model the flag as a plain
// variable their machine stand-in owns (tests/host/fakes, the kovexfs platform), behind the same compiler
// barrier, so the code around a guard is ordered the same in both.
constexpr u32 EFLAGS_IF = 1u << 9;
#if defined(KOVEX_KERNEL)
inline void cli() { asm volatile("cli" ::: "memory"); }
inline void sti() { asm volatile("sti" ::: "memory"); }
inline bool interrupts_enabled() {   // EFLAGS.IF
    u32 flags;
    asm volatile("pushfl; popl %0" : "=r"(flags) : : "memory");
    return flags & EFLAGS_IF;
}
#else
extern bool host_interrupt_flag;
inline void cli() {
    asm volatile("" ::: "memory");
    host_interrupt_flag = false;
    asm volatile("" ::: "memory");
}
inline void sti() {
    asm volatile("" ::: "memory");
    host_interrupt_flag = true;
    asm volatile("" ::: "memory");
}
inline bool interrupts_enabled() {
    asm volatile("" ::: "memory");
    return host_interrupt_flag;
}
#endif
void hlt();                      // one HLT; returns when something wakes the processor
// A real general-protection fault, #GP(0): loading the null selector into SS. Unlike INT 0x0D it pushes an
// error code, so the fault screen's register rows line up with what the processor saved.
void raise_general_protection();
// Resets the processor: an empty interrupt table, then an interrupt, which can be delivered nowhere.
void triple_fault();
u32 esp();
u64 rdtsc();

// Paging: CR3 (read with cr3() below) holds the physical address of the loaded page directory; writing it
// flushes the translations.
void write_cr3(u32 value);

// The BIOS data area (physical 0x400), as the kernel reaches it.
volatile u8* bios_data_area();

// Descriptor tables, segments and control registers.
void lgdt(const void* pointer);            // LGDT from a 6-byte limit and base record
void lidt(const void* pointer);            // LIDT from a 6-byte limit and base record
void ltr(u16 selector);
void load_data_segments(u16 selector);     // DS, ES, FS, GS and SS
void load_code_segment(u16 selector);      // far jump to the next instruction through the selector
u16 cs();
u32 cr3();

// Processor identification: the four registers CPUID leaves behind for a leaf (ECX is set to 0).
struct TCpuidResult {
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
};
TCpuidResult cpuid(u32 leaf);

// CR0 and CR4, which CPU start-up changes to switch SSE on.
u32 cr0();
void write_cr0(u32 value);
u32 cr4();
void write_cr4(u32 value);

}  // namespace x86
