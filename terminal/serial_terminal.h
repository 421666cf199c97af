// terminal/serial_terminal.h
// The terminal on the second serial line (COM2), for a machine without a screen or keyboard at hand: every
// byte that arrives is handed to the terminal as the keyboard would hand it a key, and the terminal window's
// text goes back out as plain lines (CR LF at each line's end, backspace as BS, space, BS). COM1 keeps the
// system log; nothing of it reaches COM2. What goes out waits in a transmit queue (platform/serial_queue.h), so a
// slow reader on the line loses none of it.
#pragma once
#include "lib/types.h"
#include "drivers/keyboard.h"

namespace serial_terminal {

// Takes the port and its interrupt (IRQ 3) and starts mirroring the terminal window. Needs the interrupt
// hooks and the terminal; quiet, so the system log is the same with or without a peer on the line.
void init();

// Turns the bytes of a serial line into the terminal's keys. Printable ASCII is itself; CR or LF is Enter
// (a CR LF pair is one Enter); DEL or BS is Backspace; Ctrl+C (ETX) is the key 'c' with Ctrl down. Escape
// sequences (ESC [ ... final byte; ESC O and one byte; ESC and one other byte) and every other control byte give nothing.
class TByteDecoder {
public:
    // Answers whether the byte completes a key, written to `key`.
    bool decode(u8 byte, TKeyInfo* key);

private:
    enum class State : u8 { Text, Escape, ControlSequence, SingleShift };
    State state = State::Text;
    bool afterCarriageReturn = false;
};

}  // namespace serial_terminal
