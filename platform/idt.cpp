// platform/idt.cpp
#include "platform/idt.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "platform/x86.h"

TIDT_Entry idt_entries[IDT_ENTRIES];
TIDT_Pointer idt_pointer;

void idt_init() {
    writeTaggedLn("IDT", "INIT START.");
    idt_pointer.limit = IDT_LIMIT;
    idt_pointer.base = static_cast<u32>(reinterpret_cast<usize>(idt_entries));
    writeTaggedLn("IDT", "CLEAR.");
    fill_bytes(idt_entries, 0, sizeof(idt_entries));
    writeTaggedLn("IDT", "LOAD.");
    x86::lidt(&idt_pointer);
    writeTaggedLn("IDT", "INIT END.");
}

void idt_set_gate(u8 vector, u32 handler, u16 selector, u8 type_attributes) {
    TIDT_Entry& e = idt_entries[vector];
    e.offset_low = static_cast<u16>(handler & 0xFFFF);
    e.selector = selector;
    e.zero = 0;
    e.type_attributes = type_attributes;
    e.offset_high = static_cast<u16>(handler >> 16);

    writeTagged("IDT", "GATE ");
    writeInt(vector);
    writeStringLn(" SET.");
    x86::lidt(&idt_pointer);
}
