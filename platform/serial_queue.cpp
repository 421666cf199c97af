// platform/serial_queue.cpp
#include "platform/serial_queue.h"
#include "platform/lowlevel.h"

namespace {
constexpr u16 UART_DATA = 0;
constexpr u16 UART_INTERRUPT_ENABLE = 1;
constexpr u16 UART_LINE_STATUS = 5;
constexpr u8 LSR_THR_EMPTY = 1u << 5;        // with the FIFOs on: the transmit FIFO is empty
constexpr u8 IER_TRANSMITTER_EMPTY = 1u << 1;
}  // namespace

void TSerialQueue::attach(u16 port) {
    InterruptGuard guard;
    base = port;
    head = count = lost = 0;
    interruptOn = false;
}

void TSerialQueue::setTransmitInterrupt(bool on) {
    if (on == interruptOn) return;
    interruptOn = on;
    const u16 ier = static_cast<u16>(base + UART_INTERRUPT_ENABLE);
    const u8 value = inb(ier);
    outb(ier, on ? static_cast<u8>(value | IER_TRANSMITTER_EMPTY) : static_cast<u8>(value & ~IER_TRANSMITTER_EMPTY));
}

bool TSerialQueue::refill() {
    if (count == 0 || !(inb(static_cast<u16>(base + UART_LINE_STATUS)) & LSR_THR_EMPTY)) return false;
    for (u32 n = 0; n < FIFO_BYTES && count > 0; n++) {
        outb(static_cast<u16>(base + UART_DATA), bytes[head]);
        head = (head + 1) % CAPACITY;
        count--;
    }
    return true;
}

void TSerialQueue::put(u8 c) {
    InterruptGuard guard;
    if (base == 0) return;
    for (u32 polls = 0; count == CAPACITY; polls++) {
        if (polls == timeoutPolls) {   // the peer has stopped reading: this byte has nowhere to go
            lost++;
            return;
        }
        refill();
    }
    bytes[(head + count) % CAPACITY] = c;
    count++;
    refill();   // an idle line takes the byte at once
    setTransmitInterrupt(count > 0);
}

void TSerialQueue::transmitInterrupt() {
    InterruptGuard guard;
    if (base == 0) return;
    refill();
    setTransmitInterrupt(count > 0);
}
