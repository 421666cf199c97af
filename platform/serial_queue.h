// platform/serial_queue.h
// A transmit queue in front of one 16550 UART, drained by the UART's transmitter-empty interrupt: a writer
// never waits on the line while the queue has room, and a slow peer (one that reads every 100 ms, so that the
// emulator holds the transmitter busy while its socket is full) loses nothing. Bytes leave in the order they
// were put.
//
// Whenever the transmitter reports its FIFO empty (line status bit 5), up to 16 bytes go into it at once.
// The interrupt is enabled only while bytes wait, so an idle line raises none. When the queue is full the
// writer drains it itself, polling the line (interrupts may be off: terminal commands run inside the keyboard
// interrupt); only a line that stays busy for TIMEOUT_POLLS status reads, a peer that has stopped reading
// altogether, loses the byte that found no room.
//
// put runs in the main flow and in interrupt handlers alike, transmitInterrupt in the port's interrupt; both
// run with interrupts off while they touch the queue.
#pragma once
#include "lib/types.h"

class TSerialQueue {
public:
    static constexpr u32 CAPACITY = 16384;
    static constexpr u32 FIFO_BYTES = 16;           // the 16550's transmit FIFO
    static constexpr u32 TIMEOUT_POLLS = 20000000;  // status reads a full queue waits for room before it drops

    explicit TSerialQueue(u32 timeoutPolls = TIMEOUT_POLLS) : timeoutPolls(timeoutPolls) {}

    // Output on the UART at `base` goes through the queue from now on; the queue starts empty.
    void attach(u16 base);
    void put(u8 c);
    // From the port's interrupt hook: refills the transmit FIFO if it is empty, and switches the
    // transmitter-empty interrupt off once nothing waits.
    void transmitInterrupt();
    u32 waiting() const { return count; }
    u32 dropped() const { return lost; }

private:
    // Moves up to one FIFO's worth into the UART if its FIFO is empty; answers whether it did.
    bool refill();
    void setTransmitInterrupt(bool on);

    u32 timeoutPolls;
    u16 base = 0;
    u32 head = 0, count = 0, lost = 0;
    bool interruptOn = false;
    u8 bytes[CAPACITY] = {};
};
