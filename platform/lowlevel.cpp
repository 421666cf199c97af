// platform/lowlevel.cpp
// The low-level services on top of the raw machine layer (platform/x86.h).
#include "platform/lowlevel.h"
#include "platform/x86.h"

namespace {
constexpr u16 POST_PORT = 0x80;            // unused diagnostic port: a write costs one bus cycle
constexpr u16 KBC_STATUS = 0x64;            // keyboard controller status and command port
constexpr u8 KBC_INPUT_FULL = 1u << 1;
constexpr u8 KBC_PULSE_RESET = 0xFE;
constexpr u32 KBC_WAIT_LIMIT = 100000;       // status reads before the controller counts as stuck
constexpr u16 UART_DATA = 0;                // transmit holding register, relative to the base
constexpr u16 UART_LINE_STATUS = 5;
constexpr u8 UART_THR_EMPTY = 1u << 5;
// With interrupts off the tick word stands still; sleep then spends this many bus delays per millisecond
// (a port 0x80 write takes about a microsecond on a PC bus).
constexpr u32 BUS_DELAYS_PER_MS = 1000;
}  // namespace

void io_wait() { x86::port_write8(POST_PORT, 0); }

void outb(u16 port, u8 value) { x86::port_write8(port, value); io_wait(); }
void outw(u16 port, u16 value) { x86::port_write16(port, value); io_wait(); }
void outl(u16 port, u32 value) { x86::port_write32(port, value); io_wait(); }
u8 inb(u16 port) { u8 v = x86::port_read8(port); io_wait(); return v; }
u16 inw(u16 port) { u16 v = x86::port_read16(port); io_wait(); return v; }
u32 inl(u16 port) { u32 v = x86::port_read32(port); io_wait(); return v; }

void halt() {
    x86::cli();
    x86::hlt();
}

// The 8042 pulses the reset line; a controller that never takes the command (its input buffer stays full),
// or a pulse that does not reset the machine, leaves it to a triple fault.
void reboot() {
    disable_interrupts();
    u32 reads = 1;
    while ((inb(KBC_STATUS) & KBC_INPUT_FULL) && reads < KBC_WAIT_LIMIT) reads++;
    if (reads < KBC_WAIT_LIMIT) {
        outb(KBC_STATUS, KBC_PULSE_RESET);
        for (u32 i = 0; i < KBC_WAIT_LIMIT; i++) io_wait();   // a pulse resets within microseconds
    }
    x86::triple_fault();
    for (;;) halt();
}

void trigger_gpf() { x86::raise_general_protection(); }
u32 get_esp() { return x86::esp(); }
u64 read_tsc() { return x86::rdtsc(); }

u16 switch_endian16(u16 x) { return static_cast<u16>((x << 8) | (x >> 8)); }
u32 switch_endian32(u32 x) {
    return (x << 24) | ((x << 8) & 0x00FF0000u) | ((x >> 8) & 0x0000FF00u) | (x >> 24);
}
u32 read_le32(const u8* bytes) {
    return static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
           static_cast<u32>(bytes[3]) << 24;
}
u8 bcd_to_binary(u8 b) { return static_cast<u8>((b >> 4) * 10 + (b & 0x0F)); }

u8 hex_char_to_int(char c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
    return 0;
}

u16 get_word(u32 x, bool high) { return static_cast<u16>(high ? x >> 16 : x & 0xFFFF); }
u8 get_byte(u32 x, u8 index) { return static_cast<u8>(x >> (8 * (index & 3))); }

u32 rol32(u32 x, u8 n) {
    for (u8 i = 0; i < n; i++) x = (x << 1) | (x >> 31);
    return x;
}

// Bytes up to a word boundary, whole words with the string store, the rest as bytes. The byte loops are
// volatile so that the compiler cannot turn them into a call to a memset the kernel does not have.
void fill_bytes(void* destination, u8 value, u32 count) {
    volatile u8* d = static_cast<u8*>(destination);
    while (count > 0 && (reinterpret_cast<u32>(d) & 3) != 0) {
        *d++ = value;
        count--;
    }
    fill_words(reinterpret_cast<u32*>(const_cast<u8*>(d)), value * 0x01010101u, count / 4);
    d += count & ~3u;
    for (u32 i = 0; i < (count & 3); i++) d[i] = value;
}

void fill_words(u32* destination, u32 value, u32 count) {
    asm volatile("rep stosl" : "+D"(destination), "+c"(count) : "a"(value) : "memory");
}

void copy_words(const u32* source, u32* destination, u32 count) {
    asm volatile("rep movsl" : "+S"(source), "+D"(destination), "+c"(count) : : "memory");
}

void copy_bytes(const void* source, void* destination, u32 count) {
    const volatile u8* s = static_cast<const u8*>(source);
    volatile u8* d = static_cast<u8*>(destination);
    for (u32 i = 0; i < count; i++) d[i] = s[i];
}

volatile u16* bda_tick_word() {
    return reinterpret_cast<volatile u16*>(x86::bios_data_area() + BDA_TICK_WORD_OFFSET);
}

void sleep(u16 ms) {
    volatile u16* tick = bda_tick_word();
    const u16 start = *tick;
    if (interrupts_enabled()) {
        while (static_cast<u16>(*tick - start) < ms) {
        }
        return;
    }
    // Interrupts off: the timer cannot advance the word, so bound the wait by bus delays.
    u32 budget = static_cast<u32>(ms) * BUS_DELAYS_PER_MS;
    while (static_cast<u16>(*tick - start) < ms && budget > 0) {
        io_wait();
        budget--;
    }
}

u32 rand_seed = 1;

u16 rand15() {
    rand_seed = rand_seed * 1103515245u + 12345u;
    return static_cast<u16>((rand_seed >> 16) & 0x7FFF);
}
u32 rand32() {
    u32 high = rand15();
    u32 low = rand15();
    return (high << 16) | low;
}
u16 rand16() { return static_cast<u16>(rand32() & 0xFFFF); }
u8 rand8() { return static_cast<u8>(rand32() & 0xFF); }
void srand(u32 x) { rand_seed += x; }

// Polls the line status up to timeout + 1 times and sends the byte as soon as one poll finds the transmitter
// ready, the last poll included. A timeout of 0 never sends.
// The UART is reached without the bus delay of inb and outb: it needs none between its accesses, and the
// system log sends every byte through here, so the delay would double the port accesses of every line.
bool serial_send_char(u16 base, u8 c, u32 timeout) {
    for (u32 poll = 0; poll <= timeout; poll++) {
        if ((x86::port_read8(static_cast<u16>(base + UART_LINE_STATUS)) & UART_THR_EMPTY) == 0) continue;
        if (timeout == 0) return false;
        x86::port_write8(static_cast<u16>(base + UART_DATA), c);
        return true;
    }
    return false;
}

namespace {
constexpr u16 UART_INTERRUPT_ENABLE = 1;
constexpr u16 UART_FIFO_CONTROL = 2;
constexpr u16 UART_LINE_CONTROL = 3;
constexpr u16 UART_MODEM_CONTROL = 4;
constexpr u8 LCR_DIVISOR_LATCH = 0x80;
constexpr u8 LCR_8N1 = 0x03;
constexpr u8 FCR_ENABLE_CLEAR_14 = 0xC7;   // FIFOs on, both cleared, 14-byte threshold
constexpr u8 MCR_DTR_RTS_OUT2 = 0x0B;
constexpr u8 DIVISOR_115200 = 1;
}  // namespace

void serial_init(u16 base) {
    outb(static_cast<u16>(base + UART_INTERRUPT_ENABLE), 0x00);
    outb(static_cast<u16>(base + UART_LINE_CONTROL), LCR_DIVISOR_LATCH);
    outb(static_cast<u16>(base + UART_DATA), DIVISOR_115200);
    outb(static_cast<u16>(base + UART_INTERRUPT_ENABLE), 0x00);   // divisor high byte
    outb(static_cast<u16>(base + UART_LINE_CONTROL), LCR_8N1);
    outb(static_cast<u16>(base + UART_FIFO_CONTROL), FCR_ENABLE_CLEAR_14);
    outb(static_cast<u16>(base + UART_MODEM_CONTROL), MCR_DTR_RTS_OUT2);
}

namespace {
constexpr u8 LSR_DATA_READY = 0x01;
constexpr u8 IER_RECEIVED_DATA = 0x01;
constexpr u16 UART_SCRATCH = 7;
constexpr u8 SCRATCH_PATTERNS[] = {0xA5, 0x5A};
}  // namespace

bool serial_present(u16 base) {
    for (u8 pattern : SCRATCH_PATTERNS) {
        outb(static_cast<u16>(base + UART_SCRATCH), pattern);
        if (inb(static_cast<u16>(base + UART_SCRATCH)) != pattern) return false;
    }
    return true;
}

bool serial_received(u16 base) { return inb(static_cast<u16>(base + UART_LINE_STATUS)) & LSR_DATA_READY; }

u8 serial_read_char(u16 base) { return serial_received(base) ? inb(static_cast<u16>(base + UART_DATA)) : 0; }

void serial_enable_receive_interrupt(u16 base) {
    outb(static_cast<u16>(base + UART_INTERRUPT_ENABLE), IER_RECEIVED_DATA);
}
