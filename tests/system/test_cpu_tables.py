# tests/system/test_cpu_tables.py
# The processor tables of a booted machine, as QEMU's monitor and the guest's memory show them: segments, the
# GDT and its TSS descriptor, the TSS itself, the IDT's 256 gates, the interrupt controllers and paging; and
# the boot log's gate lines.
import re
import struct

# Intel SDM vol. 3, 3.4.5: a segment descriptor is limit 0-15, base 0-15, base 16-23, access, flags and
# limit 16-19, base 24-31.
DESCRIPTOR = struct.Struct("<HHBBBB")
# A flat 4 GiB segment: limit 0xFFFFF in 4 KiB units, 32-bit (flags 0xC).
FLAT = dict(base=0, limit=0xFFFFF, flags=0xC)
EXPECTED_SEGMENTS = [
    dict(base=0, limit=0, access=0x00, flags=0x0),   # null descriptor
    dict(FLAT, access=0x9A),                         # present, ring 0, code, readable
    dict(FLAT, access=0x92),                         # present, ring 0, data, writable
    dict(FLAT, access=0xFA),                         # ring-3 code
    dict(FLAT, access=0xF2),                         # ring-3 data
]
ACCESSED = 0x01
TSS_SIZE = 104                    # SDM 7.2.1: the 32-bit TSS
TSS_BUSY_ACCESS = 0x8B            # present, ring 0, type 1011b: busy 32-bit TSS (LTR sets the busy bit)
CR0_PG = 1 << 31
CR4_PSE = 1 << 4
INTERRUPT_GATE_ATTRIBUTES = 0x8E  # present, ring 0, 32-bit interrupt gate (SDM 6.11)
STUB_SPACING = 64


def decode_descriptor(raw):
    limit_low, base_low, base_mid, access, flags_limit, base_high = DESCRIPTOR.unpack(raw)
    return dict(base=base_low | base_mid << 16 | base_high << 24, limit=limit_low | (flags_limit & 0xF) << 16,
                access=access, flags=flags_limit >> 4)


def test_segments_and_descriptor_tables_are_the_kernels(kovex):
    regs = kovex.registers()
    assert regs["CS"] == 0x08
    for seg in ("DS", "ES", "FS", "GS", "SS"):
        assert regs[seg] == 0x10, seg

    assert regs["GDT_LIMIT"] == 47
    assert regs["GDT_BASE"] == kovex.symbol("gdt_entries")
    raw = kovex.read_virtual(regs["GDT_BASE"], 48)
    descriptors = [decode_descriptor(raw[i:i + 8]) for i in range(0, 48, 8)]
    # The processor sets a segment descriptor's accessed bit (access bit 0) when it loads the segment.
    assert [dict(d, access=d["access"] & ~ACCESSED) for d in descriptors[:5]] == EXPECTED_SEGMENTS

    # Entry 5 is the TSS: the base QEMU loaded into TR, byte-granular limit 103, marked busy by LTR.
    assert regs["TR"] == 0x28
    assert descriptors[5] == dict(base=regs["TR_BASE"], limit=TSS_SIZE - 1, access=TSS_BUSY_ACCESS, flags=0x4)

    assert regs["IDT_LIMIT"] == 0x7FF
    assert regs["IDT_BASE"] == kovex.symbol("idt_entries")


def test_every_gate_enters_its_own_stub(kovex):
    regs = kovex.registers()
    stubs = kovex.symbol("isr_stubs")
    raw = kovex.read_virtual(regs["IDT_BASE"], 256 * 8)
    for vector in range(256):
        offset_low, selector, zero, attributes, offset_high = struct.unpack_from("<HHBBH", raw, vector * 8)
        assert (offset_low | offset_high << 16, selector, zero, attributes) == \
            (stubs + vector * STUB_SPACING, 0x08, 0, INTERRUPT_GATE_ATTRIBUTES), f"gate {vector}"


def test_task_state_segment_holds_the_kernel_stack_and_address_space(kovex):
    regs = kovex.registers()
    tss = kovex.read_virtual(regs["TR_BASE"], TSS_SIZE)
    fields = list(struct.unpack("<25IHH", tss))
    esp0, ss0, cr3 = fields[1], fields[2], fields[7]
    iomap_base = fields[-1]
    assert ss0 == 0x10
    assert iomap_base == 0x67
    assert cr3 == regs["CR3"]
    # ESP0 is wherever the boot code's stack was: inside the kernel stack the image reserves.
    assert kovex.symbol("kernel_stack_bottom") < esp0 <= kovex.symbol("kernel_stack_top"), hex(esp0)
    # Every other field is zero.
    for index in (1, 2, 7, len(fields) - 1):
        fields[index] = 0
    assert fields == [0] * len(fields)


def test_interrupt_controllers_are_remapped_and_unmasked(kovex):
    pic = kovex.hmp("info pic")
    # QEMU prints pic0 (master) and pic1 (slave) with imr and irq_base in hexadecimal.
    state = {name: dict(re.findall(r"(\w+)=([0-9a-f]+)", line))
             for name, line in re.findall(r"^(pic[01]): (.*)$", pic, re.M)}
    assert set(state) == {"pic0", "pic1"}, pic
    assert int(state["pic0"]["imr"], 16) == 0x00
    assert int(state["pic1"]["imr"], 16) == 0x00
    assert int(state["pic0"]["irq_base"], 16) == 32
    assert int(state["pic1"]["irq_base"], 16) == 40


def test_boot_log_lists_every_gate_in_order(kovex):
    log = kovex.serial
    gdt = [int(n) for n in re.findall(r"\[GDT\] GATE (\d+) SET\.\r\n", log)]
    idt = [int(n) for n in re.findall(r"\[IDT\] GATE (\d+) SET\.\r\n", log)]
    assert gdt == list(range(6))
    assert idt == list(range(256))
    assert "[KERNEL] GDT: LOAD SUCCESS. \r\n" in log
    # GDT gates 0-4 come before the IDT's, gate 5 (the TSS) after the memory managers.
    assert log.index("[GDT] GATE 4 SET.") < log.index("[IDT] GATE 0 SET.") < log.index("[GDT] GATE 5 SET.")
