// kernel/x86.h
// The machine itself: raw port access, the interrupt flag, halting, the time-stamp counter and the BIOS data
// area. This is the only layer that touches hardware. The kernel build implements it with inline assembly
// (kernel/x86.cpp); the host test build links a scripted fake instead (tests/host/fakes), so every module
// above it runs unchanged in host unit tests.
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

void cli();
void sti();
bool interrupts_enabled();       // EFLAGS.IF
void hlt();                      // one HLT; returns when something wakes the processor
void int13();                    // software interrupt 0x0D
u32 esp();
u64 rdtsc();

// The BIOS data area (physical 0x400), as the kernel reaches it.
volatile u8* bios_data_area();

}  // namespace x86
