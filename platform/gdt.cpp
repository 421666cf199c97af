// platform/gdt.cpp
#include "platform/gdt.h"
#include "platform/log.h"
#include "platform/x86.h"

TGDT_Entry gdt_entries[GDT_CAPACITY];
TGDT_Pointer gdt_pointer;

namespace {
constexpr u32 FLAT_LIMIT = 0xFFFFFFFFu;   // with 4 KiB granularity: the whole 4 GiB
constexpr u8 ACCESS_KERNEL_CODE = 0x9A;   // present, ring 0, code, readable
constexpr u8 ACCESS_KERNEL_DATA = 0x92;   // present, ring 0, data, writable
constexpr u8 ACCESS_USER_CODE = 0xFA;     // present, ring 3, code, readable
constexpr u8 ACCESS_USER_DATA = 0xF2;     // present, ring 3, data, writable
constexpr u8 GRANULARITY_4K_32BIT = 0xCF;
constexpr u8 GRANULARITY_FLAGS = 0xF0;
}  // namespace

void gdt_set_gate(u32 index, u32 base, u32 limit, u8 access, u8 granularity) {
    if (index >= GDT_CAPACITY) return;
    TGDT_Entry& e = gdt_entries[index];
    e.limit_low = static_cast<u16>(limit & 0xFFFF);
    e.base_low = static_cast<u16>(base & 0xFFFF);
    e.base_middle = static_cast<u8>((base >> 16) & 0xFF);
    e.access = access;
    e.granularity = static_cast<u8>((granularity & GRANULARITY_FLAGS) | ((limit >> 16) & 0x0F));
    e.base_high = static_cast<u8>((base >> 24) & 0xFF);

    const u32 covering_limit = index * sizeof(TGDT_Entry) + sizeof(TGDT_Entry) - 1;
    if (gdt_pointer.limit < covering_limit) gdt_pointer.limit = static_cast<u16>(covering_limit);

    writeTagged("GDT", "GATE ");
    writeInt(static_cast<i32>(index));
    writeStringLn(" SET.");
}

void gdt_flush() {
    writeTaggedLn("GDT", "FLUSH.");
    x86::lgdt(&gdt_pointer);
    x86::load_data_segments(GDT_KERNEL_DATA);
    x86::load_code_segment(GDT_KERNEL_CODE);
}

void gdt_reload() {
    writeTaggedLn("GDT", "RELOAD.");
    x86::lgdt(&gdt_pointer);
}

void gdt_init() {
    writeTaggedLn("GDT", "INIT START.");
    gdt_pointer.limit = 0;
    gdt_pointer.base = static_cast<u32>(reinterpret_cast<usize>(gdt_entries));

    gdt_set_gate(0, 0, 0, 0, 0);
    gdt_set_gate(1, 0, FLAT_LIMIT, ACCESS_KERNEL_CODE, GRANULARITY_4K_32BIT);
    gdt_set_gate(2, 0, FLAT_LIMIT, ACCESS_KERNEL_DATA, GRANULARITY_4K_32BIT);
    gdt_set_gate(3, 0, FLAT_LIMIT, ACCESS_USER_CODE, GRANULARITY_4K_32BIT);
    gdt_set_gate(4, 0, FLAT_LIMIT, ACCESS_USER_DATA, GRANULARITY_4K_32BIT);

    gdt_flush();
    writeTaggedLn("GDT", "INIT END.");
}
