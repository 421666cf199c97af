// tests/host/fakes/fake_x86.h
// A scripted stand-in for the machine layer (platform/x86.h): port reads are answered by a script or a
// per-port responder, port writes are recorded, and the interrupt flag, halts and software interrupts are
// counted, so host tests can run the kernel's own modules and check what they did to the hardware.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "platform/x86.h"
#include "lib/types.h"

namespace fake {

struct PortWrite {
    u16 port;
    u32 value;
    u8 width;   // 1, 2 or 4 bytes
    bool operator==(const PortWrite&) const = default;
};

// What the descriptor-table and control-register primitives did (tests/host/fakes/fake_cpu_tables.cpp).
struct DescriptorTableLoad {
    u16 limit;
    u32 base;
    bool operator==(const DescriptorTableLoad&) const = default;
};
struct CpuState {
    std::vector<DescriptorTableLoad> gdt_loads;   // every LGDT, the record as it was read
    std::vector<DescriptorTableLoad> idt_loads;   // every LIDT
    u16 cs = 0x10;                                // what a Multiboot loader typically leaves
    u16 data_segments = 0x18;
    u16 tr = 0;
    u32 tr_loads = 0;
    u32 cr3 = 0x00123000;
};

struct Machine {
    std::vector<PortWrite> writes;                     // every port write, in order
    std::map<u16, std::deque<u32>> scripted_reads;     // answered first, in order, per port
    std::map<u16, std::function<u32(u16)>> responders; // answer when no script is left
    std::map<u16, u32> read_counts;
    u32 default_read = 0xFF;                           // what an absent device answers
    bool& interrupt_flag = x86::host_interrupt_flag;   // what cli, sti and pushf act on (platform/x86.h)
    u32 halts = 0;
    u32 general_protection_faults = 0;
    std::function<void()> on_general_protection_fault;                    // runs inside trigger_gpf, may longjmp out
    std::function<void()> on_halt;
    u32 triple_faults = 0;
    std::function<void()> on_triple_fault;                                // runs inside triple_fault, may longjmp out
    u64 tsc = 0;
    std::function<void(u16 port, u32 value)> on_write;                  // runs after a port write is recorded
    std::vector<u32> cr3_writes;                       // every CR3 load, in order (fake_memory.cpp)
    u8 bios_data_area[256] = {};
    std::function<u32(u32)> mmio_read;                 // memory-mapped registers; absent: reads 0
    std::function<void(u32, u32)> mmio_write;          // absent: writes are dropped
    CpuState cpu;

    // Writes to one port, values only, with the bus-delay writes to port 0x80 left out.
    std::vector<u32> writes_to(u16 port) const;
    // The bytes written to a UART's transmit register.
    std::vector<u8> serial_bytes(u16 base = 0x3F8) const;
    // The same bytes as text (COM1 unless told otherwise).
    std::string serial_text(u16 base = 0x3F8) const {
        const std::vector<u8> bytes = serial_bytes(base);
        return std::string(bytes.begin(), bytes.end());
    }
};

// The one machine the fakes act on. reset() gives a fresh one: nothing written, IF clear, ports read 0xFF,
// and COM1's line status reading "transmitter empty" so console output flows.
Machine& machine();
void reset();

}  // namespace fake
