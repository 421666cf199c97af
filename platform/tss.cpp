// platform/tss.cpp
#include "platform/tss.h"
#include "platform/log.h"
#include "platform/gdt.h"
#include "platform/lowlevel.h"
#include "platform/x86.h"

namespace {
TTaskStateSegment tss_storage;

constexpr u32 TSS_GDT_INDEX = GDT_TSS / sizeof(TGDT_Entry);
constexpr u32 TSS_LIMIT = sizeof(TTaskStateSegment) - 1;
constexpr u16 TSS_IOMAP_BASE = sizeof(TTaskStateSegment) - 1;   // no I/O permission map
constexpr u8 ACCESS_TSS_AVAILABLE = 0x89;                       // present, ring 0, 32-bit available TSS
constexpr u8 GRANULARITY_BYTES = 0x40;
}  // namespace

const PTaskStateSegment tss = &tss_storage;

void tss_init() {
    writeTaggedLn("TSS", "INIT BEGIN.");
    tss->ss0 = GDT_KERNEL_DATA;
    tss->iomap_base = TSS_IOMAP_BASE;
    tss->esp0 = get_esp();
    tss->cr3 = x86::cr3();
    gdt_set_gate(TSS_GDT_INDEX, static_cast<u32>(reinterpret_cast<usize>(tss)), TSS_LIMIT, ACCESS_TSS_AVAILABLE,
                 GRANULARITY_BYTES);
    gdt_reload();
    x86::ltr(GDT_TSS);
    writeTaggedLn("TSS", "INIT END.");
}
