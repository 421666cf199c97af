// platform/gdt.h
// The global descriptor table: flat 4 GiB code and data segments for ring 0 and ring 3, loaded at boot in
// place of the loader's, and later the task state segment's descriptor (platform/tss). Nothing enters ring 3.
// The table lives in zero-initialised data and is never changed once the TSS descriptor is in.
#pragma once
#include "lib/types.h"

// One segment descriptor in the processor's format.
struct TGDT_Entry {
    u16 limit_low;     // limit bits 0 to 15
    u16 base_low;      // base bits 0 to 15
    u8 base_middle;    // base bits 16 to 23
    u8 access;
    u8 granularity;    // flags in bits 4 to 7, limit bits 16 to 19 in bits 0 to 3
    u8 base_high;      // base bits 24 to 31
} __attribute__((packed));
static_assert(sizeof(TGDT_Entry) == 8);
static_assert(__builtin_offsetof(TGDT_Entry, base_low) == 2);
static_assert(__builtin_offsetof(TGDT_Entry, base_middle) == 4);
static_assert(__builtin_offsetof(TGDT_Entry, access) == 5);
static_assert(__builtin_offsetof(TGDT_Entry, granularity) == 6);
static_assert(__builtin_offsetof(TGDT_Entry, base_high) == 7);

// The LGDT operand: the table's size in bytes minus 1, then its kernel virtual address.
struct TGDT_Pointer {
    u16 limit;
    u32 base;
} __attribute__((packed));
static_assert(sizeof(TGDT_Pointer) == 6);
static_assert(__builtin_offsetof(TGDT_Pointer, base) == 2);

constexpr u32 GDT_CAPACITY = 1024;   // room for this many descriptors; six are used

// Selectors of the kernel's segments (index × 8, ring 0 requested).
constexpr u16 GDT_KERNEL_CODE = 0x08;
constexpr u16 GDT_KERNEL_DATA = 0x10;
constexpr u16 GDT_USER_CODE = 0x18;
constexpr u16 GDT_USER_DATA = 0x20;
constexpr u16 GDT_TSS = 0x28;

// The module's whole state, kept as the two named records the processor loads (LGDT reads the pointer, the
// pointer names the table) rather than one State record: the system tests read gdt_entries from guest memory
// by its ELF symbol and compare it with what QEMU's monitor shows as GDTR.
extern TGDT_Entry gdt_entries[GDT_CAPACITY];
extern TGDT_Pointer gdt_pointer;   // its limit always covers the highest descriptor set so far

// Builds descriptors 0 to 4 and loads the table; CS reads GDT_KERNEL_CODE afterwards.
void gdt_init();
// Fills descriptor `index`. Only the high nibble of `granularity` is used; the low nibble is limit bits 16
// to 19. Raises the pointer's limit to cover the descriptor if it does not yet. An index beyond the table is
// ignored.
void gdt_set_gate(u32 index, u32 base, u32 limit, u8 access, u8 granularity);
// LGDT, then DS, ES, FS, GS and SS to the kernel data selector and CS to the kernel code selector.
void gdt_flush();
// LGDT again, leaving the segment registers alone.
void gdt_reload();
