// tests/host/fakes/fake_x86.cpp
#include "fakes/fake_x86.h"
#include "fakes/fake_memory.h"
#include "platform/x86.h"

namespace fake {
namespace {
Machine* current = nullptr;
constexpr u16 POST_PORT = 0x80;
constexpr u16 COM1_LINE_STATUS = 0x3F8 + 5;
constexpr u32 UART_READY = 0x60;   // transmitter holding register and shift register empty

u32 read_port(u16 port) {
    Machine& m = machine();
    m.read_counts[port]++;
    auto script = m.scripted_reads.find(port);
    if (script != m.scripted_reads.end() && !script->second.empty()) {
        u32 v = script->second.front();
        script->second.pop_front();
        return v;
    }
    auto responder = m.responders.find(port);
    if (responder != m.responders.end()) return responder->second(port);
    return m.default_read;
}
}  // namespace

Machine& machine() {
    if (current == nullptr) reset();
    return *current;
}

void reset() {
    delete current;
    current = new Machine();
    x86::host_interrupt_flag = false;
    current->responders[COM1_LINE_STATUS] = [](u16) { return UART_READY; };
}

std::vector<u32> Machine::writes_to(u16 port) const {
    std::vector<u32> values;
    for (const PortWrite& w : writes)
        if (w.port == port) values.push_back(w.value);
    return values;
}

std::vector<u8> Machine::serial_bytes(u16 base) const {
    std::vector<u8> bytes;
    for (u32 v : writes_to(base)) bytes.push_back(static_cast<u8>(v));
    return bytes;
}

}  // namespace fake

namespace x86 {

namespace {
void recordWrite(u16 port, u32 value, u8 size) {
    fake::Machine& m = fake::machine();
    m.writes.push_back({port, value, size});
    if (m.on_write) m.on_write(port, value);
}
}  // namespace

void port_write8(u16 port, u8 value) { recordWrite(port, value, 1); }
void port_write16(u16 port, u16 value) { recordWrite(port, value, 2); }
void port_write32(u16 port, u32 value) { recordWrite(port, value, 4); }
u8 port_read8(u16 port) { return static_cast<u8>(fake::read_port(port)); }
u16 port_read16(u16 port) { return static_cast<u16>(fake::read_port(port)); }
u32 port_read32(u16 port) { return fake::read_port(port); }

namespace {
// The kernel reaches device registers through its page directory (the device window): the fake's handlers
// see the physical address that the loaded directory maps the access to, as a card on the bus would. Without
// a directory, or outside a present 4 MiB page, the address goes through unchanged.
u32 bus_address(u32 address) {
    const u32* directory = fake::loaded_host_page_directory();
    if (directory == nullptr) return address;
    const u32 entry = directory[address >> 22];
    constexpr u32 PRESENT_4MIB = 0x81;
    if ((entry & PRESENT_4MIB) != PRESENT_4MIB) return address;
    return (entry & 0xFFC00000u) | (address & 0x003FFFFFu);
}
}  // namespace

u32 mmio_read32(u32 address) {
    fake::Machine& m = fake::machine();
    return m.mmio_read ? m.mmio_read(bus_address(address)) : 0;
}

void mmio_write32(u32 address, u32 value) {
    fake::Machine& m = fake::machine();
    if (m.mmio_write) m.mmio_write(bus_address(address), value);
}

bool host_interrupt_flag = false;

void hlt() {
    fake::Machine& m = fake::machine();
    m.halts++;
    if (m.on_halt) m.on_halt();
}

void raise_general_protection() {
    fake::Machine& m = fake::machine();
    m.general_protection_faults++;
    if (m.on_general_protection_fault) m.on_general_protection_fault();
}

void triple_fault() {
    fake::Machine& m = fake::machine();
    m.triple_faults++;
    if (m.on_triple_fault) m.on_triple_fault();
}

u32 esp() {
    u32 marker = 0;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(&marker));
}

u64 rdtsc() { return fake::machine().tsc; }

volatile u8* bios_data_area() { return fake::machine().bios_data_area; }

}  // namespace x86
