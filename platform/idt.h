// platform/idt.h
// The interrupt descriptor table: 256 gates, cleared and loaded at boot, then filled by the dispatcher
// (platform/isr) with one entry stub per vector. Until a gate is filled it is not present.
#pragma once
#include "lib/types.h"

// One gate in the processor's format.
struct TIDT_Entry {
    u16 offset_low;       // handler address bits 0 to 15
    u16 selector;         // code segment selector
    u8 zero;
    u8 type_attributes;
    u16 offset_high;      // handler address bits 16 to 31
} __attribute__((packed));
static_assert(sizeof(TIDT_Entry) == 8);
static_assert(__builtin_offsetof(TIDT_Entry, selector) == 2);
static_assert(__builtin_offsetof(TIDT_Entry, zero) == 4);
static_assert(__builtin_offsetof(TIDT_Entry, type_attributes) == 5);
static_assert(__builtin_offsetof(TIDT_Entry, offset_high) == 6);

// The LIDT operand: the table's size in bytes minus 1, then its kernel virtual address.
struct TIDT_Pointer {
    u16 limit;
    u32 base;
} __attribute__((packed));
static_assert(sizeof(TIDT_Pointer) == 6);
static_assert(__builtin_offsetof(TIDT_Pointer, base) == 2);

constexpr u32 IDT_ENTRIES = 256;
constexpr u16 IDT_LIMIT = IDT_ENTRIES * sizeof(TIDT_Entry) - 1;   // 0x7FF
constexpr u8 IDT_INTERRUPT_GATE = 0x8E;                          // present, ring 0, 32-bit interrupt gate

// The module's whole state, kept as the two named records the processor loads (LIDT) rather than one State
// record: the system tests read idt_entries from guest memory by its ELF symbol.
extern TIDT_Entry idt_entries[IDT_ENTRIES];
extern TIDT_Pointer idt_pointer;

// Clears every gate and loads the table.
void idt_init();
// Fills one gate, logs it and loads the table again.
void idt_set_gate(u8 vector, u32 handler, u16 selector, u8 type_attributes);
