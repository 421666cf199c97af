// Descriptor tables: the GDT's encoding and pointer limit, the TSS and its descriptor, the IDT and the 256
// gates the dispatcher installs, run against the fake machine layer that records LGDT, LIDT and LTR.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fake_x86.h"
#include "platform/gdt.h"
#include "platform/idt.h"
#include "platform/isr.h"
#include "platform/tss.h"

namespace {

std::vector<u8> entryBytes(const TGDT_Entry& e) {
    const u8* p = reinterpret_cast<const u8*>(&e);
    return std::vector<u8>(p, p + sizeof(e));
}

u32 address(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

class CpuTables : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        std::memset(gdt_entries, 0xEE, sizeof(gdt_entries));
        gdt_pointer = {};
    }
};

TEST_F(CpuTables, GdtInitBuildsTheFlatSegmentsAndSwitchesToThem) {
    gdt_init();
    const std::vector<std::vector<u8>> expected = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xCF, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFA, 0xCF, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF2, 0xCF, 0x00},
    };
    for (u32 i = 0; i < expected.size(); i++) EXPECT_EQ(entryBytes(gdt_entries[i]), expected[i]) << "entry " << i;

    EXPECT_EQ(gdt_pointer.limit, 39);
    EXPECT_EQ(gdt_pointer.base, address(gdt_entries));
    const fake::CpuState& cpu = fake::machine().cpu;
    ASSERT_EQ(cpu.gdt_loads.size(), 1u);
    EXPECT_EQ(cpu.gdt_loads[0], (fake::DescriptorTableLoad{39, address(gdt_entries)}));
    EXPECT_EQ(cpu.data_segments, GDT_KERNEL_DATA);
    EXPECT_EQ(cpu.cs, GDT_KERNEL_CODE);

    EXPECT_EQ(fake::machine().serial_text(),
              "[GDT] INIT START. \r\n"
              "[GDT] GATE 0 SET.\r\n[GDT] GATE 1 SET.\r\n[GDT] GATE 2 SET.\r\n[GDT] GATE 3 SET.\r\n"
              "[GDT] GATE 4 SET.\r\n"
              "[GDT] FLUSH. \r\n"
              "[GDT] INIT END. \r\n");
}

struct GateCase {
    u32 base;
    u32 limit;
    u8 access;
    u8 granularity;
    std::vector<u8> bytes;
};
const GateCase gateCases[] = {
    // The granularity argument gives only its high nibble; the low nibble is limit bits 16 to 19.
    {0x12345678, 0x000ABCDE, 0x92, 0x45, {0xDE, 0xBC, 0x78, 0x56, 0x34, 0x92, 0x4A, 0x12}},
    {0x00000000, 0x00030000, 0x9A, 0xCF, {0x00, 0x00, 0x00, 0x00, 0x00, 0x9A, 0xC3, 0x00}},
    {0xC0105000, 0x00000067, 0x89, 0x40, {0x67, 0x00, 0x00, 0x50, 0x10, 0x89, 0x40, 0xC0}},
    // Limit bits above 19 have nowhere to go.
    {0xFFFFFFFF, 0xFFF12345, 0xF2, 0x0F, {0x45, 0x23, 0xFF, 0xFF, 0xFF, 0xF2, 0x01, 0xFF}},
};

TEST_F(CpuTables, GdtSetGateEncodesTheDescriptor) {
    for (const GateCase& c : gateCases) {
        gdt_set_gate(3, c.base, c.limit, c.access, c.granularity);
        EXPECT_EQ(entryBytes(gdt_entries[3]), c.bytes) << std::hex << "base 0x" << c.base << " limit 0x" << c.limit;
    }
}

TEST_F(CpuTables, GdtPointerLimitOnlyGrows) {
    struct Step { u32 index; u16 limit; };
    const Step steps[] = {{0, 7}, {5, 47}, {2, 47}, {5, 47}, {7, 63}, {1023, 8191}, {1, 8191}};
    for (const Step& s : steps) {
        gdt_set_gate(s.index, 0, 0, 0, 0);
        EXPECT_EQ(gdt_pointer.limit, s.limit) << "after index " << s.index;
    }
}

TEST_F(CpuTables, GdtSetGateBeyondTheTableChangesNothing) {
    gdt_set_gate(GDT_CAPACITY, 0x11111111, 0xFFFFF, 0x9A, 0xC0);
    EXPECT_EQ(gdt_pointer.limit, 0);
    EXPECT_EQ(fake::machine().serial_text(), "");
}

TEST_F(CpuTables, TssInitFillsTheSegmentAndLoadsTheTaskRegister) {
    gdt_init();
    int stack_marker = 0;
    const u32 stack_here = address(&stack_marker);
    tss_init();

    EXPECT_EQ(gdt_pointer.limit, 47);
    const u32 base = address(tss);
    const std::vector<u8> entry5 = {0x67, 0x00, static_cast<u8>(base), static_cast<u8>(base >> 8),
                                    static_cast<u8>(base >> 16), 0x89, 0x40, static_cast<u8>(base >> 24)};
    EXPECT_EQ(entryBytes(gdt_entries[5]), entry5);

    const fake::CpuState& cpu = fake::machine().cpu;
    EXPECT_EQ(cpu.gdt_loads.back(), (fake::DescriptorTableLoad{47, address(gdt_entries)}));
    EXPECT_EQ(cpu.tr, GDT_TSS);
    EXPECT_EQ(cpu.tr_loads, 1u);

    EXPECT_EQ(tss->ss0, 0x10u);
    EXPECT_EQ(tss->iomap_base, 0x67);
    EXPECT_EQ(tss->cr3, cpu.cr3);
    // ESP0 is the stack pointer inside tss_init: a little below this frame.
    EXPECT_LT(tss->esp0, stack_here);
    EXPECT_GT(tss->esp0, stack_here - 4096);

    // Everything else stays zero.
    TTaskStateSegment rest = *tss;
    rest.ss0 = 0;
    rest.iomap_base = 0;
    rest.cr3 = 0;
    rest.esp0 = 0;
    const std::vector<u8> zero(sizeof(rest), 0);
    EXPECT_EQ(std::memcmp(&rest, zero.data(), sizeof(rest)), 0);

    EXPECT_NE(fake::machine().serial_text().find("[TSS] INIT BEGIN. \r\n[GDT] GATE 5 SET.\r\n[GDT] RELOAD. \r\n[TSS] INIT END. \r\n"),
              std::string::npos);
}

TEST_F(CpuTables, IdtInitClearsAndLoadsTheTable) {
    std::memset(idt_entries, 0xAB, sizeof(idt_entries));
    idt_init();
    for (u32 v = 0; v < IDT_ENTRIES; v++) {
        const u8* p = reinterpret_cast<const u8*>(&idt_entries[v]);
        for (u32 b = 0; b < sizeof(TIDT_Entry); b++) ASSERT_EQ(p[b], 0) << "gate " << v << " byte " << b;
    }
    EXPECT_EQ(idt_pointer.limit, 0x7FF);
    EXPECT_EQ(idt_pointer.base, address(idt_entries));
    const fake::CpuState& cpu = fake::machine().cpu;
    ASSERT_EQ(cpu.idt_loads.size(), 1u);
    EXPECT_EQ(cpu.idt_loads[0], (fake::DescriptorTableLoad{0x7FF, address(idt_entries)}));
    EXPECT_EQ(fake::machine().serial_text(), "[IDT] INIT START. \r\n[IDT] CLEAR. \r\n[IDT] LOAD. \r\n[IDT] INIT END. \r\n");
}

TEST_F(CpuTables, IdtSetGateSplitsTheHandlerAddress) {
    idt_init();
    idt_set_gate(200, 0xC0123456, 0x08, 0x8E);
    const u8* p = reinterpret_cast<const u8*>(&idt_entries[200]);
    EXPECT_EQ(std::vector<u8>(p, p + 8), (std::vector<u8>{0x56, 0x34, 0x08, 0x00, 0x00, 0x8E, 0x12, 0xC0}));
    EXPECT_EQ(fake::machine().cpu.idt_loads.size(), 2u);   // the table is loaded again after each gate
}

TEST_F(CpuTables, IsrInitPointsEveryGateAtItsStub) {
    idt_init();
    isr_init();
    for (u32 v = 0; v < IDT_ENTRIES; v++) {
        const TIDT_Entry& g = idt_entries[v];
        const u32 stub = address(isr_stubs) + v * 64;
        EXPECT_EQ(g.offset_low | (static_cast<u32>(g.offset_high) << 16), stub) << "gate " << v;
        EXPECT_EQ(g.selector, 0x08) << "gate " << v;
        EXPECT_EQ(g.zero, 0) << "gate " << v;
        EXPECT_EQ(g.type_attributes, 0x8E) << "gate " << v;
    }
    EXPECT_EQ(fake::machine().cpu.idt_loads.size(), 1u + 256u);

    std::string expected_log;
    for (u32 v = 0; v < IDT_ENTRIES; v++) expected_log += "[IDT] GATE " + std::to_string(v) + " SET.\r\n";
    const std::string log = fake::machine().serial_text();
    ASSERT_GE(log.size(), expected_log.size());
    EXPECT_EQ(log.substr(log.size() - expected_log.size()), expected_log);
}

}  // namespace
