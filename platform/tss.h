// platform/tss.h
// The one task state segment. It is filled and loaded once after the memory managers are up; nothing
// switches tasks or enters ring 3, so the processor never reads it at run time.
#pragma once
#include "lib/types.h"

// The processor's 32-bit TSS layout. Selector fields take the low 16 bits of their word.
struct TTaskStateSegment {
    u32 previous_task;
    u32 esp0;
    u32 ss0;
    u32 esp1;
    u32 ss1;
    u32 esp2;
    u32 ss2;
    u32 cr3;
    u32 eip;
    u32 eflags;
    u32 eax;
    u32 ecx;
    u32 edx;
    u32 ebx;
    u32 esp;
    u32 ebp;
    u32 esi;
    u32 edi;
    u32 es;
    u32 cs;
    u32 ss;
    u32 ds;
    u32 fs;
    u32 gs;
    u32 ldt;
    u16 trap;
    u16 iomap_base;
} __attribute__((packed));
static_assert(sizeof(TTaskStateSegment) == 104);
static_assert(__builtin_offsetof(TTaskStateSegment, esp0) == 4);
static_assert(__builtin_offsetof(TTaskStateSegment, ss0) == 8);
static_assert(__builtin_offsetof(TTaskStateSegment, cr3) == 28);
static_assert(__builtin_offsetof(TTaskStateSegment, ldt) == 96);
static_assert(__builtin_offsetof(TTaskStateSegment, iomap_base) == 102);
using PTaskStateSegment = TTaskStateSegment*;

// The one segment, the module's whole state: a processor record at a fixed address that the GDT descriptor
// names, so it stays a record of its own.
extern const PTaskStateSegment tss;

// Fills SS0, ESP0 (the stack pointer now), CR3 (its value now) and the I/O map base, adds the TSS descriptor
// as GDT entry 5, reloads the GDT and loads the task register.
void tss_init();
