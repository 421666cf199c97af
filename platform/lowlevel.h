// platform/lowlevel.h
// Low-level services: port input and output, the interrupt flag, halt and reboot, the general-protection trap
// the memory managers use as their stop, byte-order and digit helpers, byte fill and copy, a millisecond wait,
// the kernel's linear congruential random numbers and bounded-wait output to a serial port.
// None of these allocates, locks or prints.
#pragma once
#include "platform/x86.h"
#include "lib/types.h"

// Port I/O; every access is followed by io_wait.
void outb(u16 port, u8 value);
void outw(u16 port, u16 value);
void outl(u16 port, u32 value);
u8 inb(u16 port);
u16 inw(u16 port);
u32 inl(u16 port);
void io_wait();   // writes 0 to port 0x80: a short delay on the bus

inline void disable_interrupts() { x86::cli(); }
inline void enable_interrupts() { x86::sti(); }
inline bool interrupts_enabled() { return x86::interrupts_enabled(); }
// Clears the interrupt flag and halts. Only a non-maskable interrupt brings the processor back, and then
// halt returns to its caller.
void halt();
[[noreturn]] void reboot();
void trigger_gpf();   // a general-protection fault (#GP with error code 0): ends on the fault screen
u32 get_esp();
u64 read_tsc();

u16 switch_endian16(u16 x);
u32 switch_endian32(u32 x);
u32 read_le32(const u8* bytes);   // four bytes as a little-endian word: bytes[0] is the lowest
u8 bcd_to_binary(u8 b);
u8 hex_char_to_int(char c);   // anything that is not a hex digit gives 0
u16 get_word(u32 x, bool high);
u8 get_byte(u32 x, u8 index);
u32 rol32(u32 x, u8 n);

void fill_bytes(void* destination, u8 value, u32 count);
// Fills count 32-bit words with value, with the processor's string store (fast on long runs).
void fill_words(u32* destination, u32 value, u32 count);
// Copies count 32-bit words upward with the processor's string move; the source comes first.
void copy_words(const u32* source, u32* destination, u32 count);
// Copies upward one byte at a time; the source comes first. Overlap is not handled.
void copy_bytes(const void* source, void* destination, u32 count);

// The timer's 16-bit tick word at offset 0x37 of the BIOS data area: the timer advances it once a tick and
// sleep measures against it.
constexpr u32 BDA_TICK_WORD_OFFSET = 0x37;
volatile u16* bda_tick_word();

// Busy-waits about ms milliseconds on the timer's BIOS-data-area tick word. With interrupts off that word
// stands still, so the wait is then bounded by bus delays instead and still ends.
void sleep(u16 ms);

// The generator's whole state, 1 at load and never reset; a named word the host tests set to replay the
// sequence from its start.
extern u32 rand_seed;
u16 rand15();
u32 rand32();
u16 rand16();
u8 rand8();
void srand(u32 x);

constexpr u16 COM1 = 0x3F8;
constexpr u16 COM2 = 0x2F8;
constexpr u8 COM2_IRQ = 3;
// Sends one byte if the transmitter becomes ready within `timeout` polls of the line status register.
bool serial_send_char(u16 base, u8 c, u32 timeout);

// Saves the interrupt flag, disables interrupts, and restores the saved flag when it goes out of scope.
class InterruptGuard {
public:
    InterruptGuard() : was_enabled(interrupts_enabled()) { disable_interrupts(); }
    ~InterruptGuard() { if (was_enabled) enable_interrupts(); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
private:
    bool was_enabled;
};

// Programs a 16550 UART for 115200 baud, 8 data bits, no parity, one stop bit, FIFOs on. kmain calls it for
// COM1 before its first line, so the whole boot log reaches the wire whatever the firmware left behind.
void serial_init(u16 base);
// Whether a UART answers at the base: its scratch register keeps what is written to it.
bool serial_present(u16 base);
// Receiving: whether a byte waits in the port, and that byte (0 when none waits).
bool serial_received(u16 base);
u8 serial_read_char(u16 base);
// Makes the port raise its interrupt line whenever a byte arrives (the line reaches the interrupt controller
// through OUT2, which serial_init sets).
void serial_enable_receive_interrupt(u16 base);
