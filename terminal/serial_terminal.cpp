// terminal/serial_terminal.cpp
#include "terminal/serial_terminal.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/irq.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "platform/serial_queue.h"
#include "terminal/terminal.h"

namespace serial_terminal {

namespace {
constexpr u8 ETX = 0x03;   // what a terminal sends for Ctrl+C
constexpr u8 BS = 0x08;
constexpr u8 LF = 0x0A;
constexpr u8 CR = 0x0D;
constexpr u8 ESC = 0x1B;
constexpr u8 CSI_OPEN = '[';
constexpr u8 SS3_OPEN = 'O';   // function keys: ESC O and one byte
constexpr u8 DEL = 0x7F;
constexpr u8 PRINTABLE_FIRST = 0x20;
constexpr u8 PRINTABLE_LAST = 0x7E;
constexpr u8 CSI_FINAL_FIRST = 0x40;   // a control sequence ends with a byte from 0x40 to 0x7E
constexpr u32 BYTES_PER_INTERRUPT = 64;   // the receive FIFO holds 16; a flood cannot keep us here for ever

struct State {
    TByteDecoder decoder;
    TSerialQueue transmit;   // everything the terminal sends, drained by the port's transmitter-empty interrupt
    u32 front_before_command = NO_WINDOW;   // see afterCommand
};
State state;

void send(u8 c) { state.transmit.put(c); }
void sendText(const char* text) {
    for (; *text != 0; text++) send(static_cast<u8>(*text));
}
// Printable ASCII goes out as itself; every other byte as the four characters \xHH. A file name or a word
// from the network may hold any byte, and the terminal at the other end obeys control bytes (ESC [ 2 J
// clears it): from here none of them reaches it.
void mirrorPut(u8 c) {
    if (c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST) {
        send(c);
        return;
    }
    static const char HEX[] = "0123456789abcdef";
    send('\\');
    send('x');
    send(static_cast<u8>(HEX[c >> 4]));
    send(static_cast<u8>(HEX[c & 0x0F]));
}
void mirrorNewLine() {
    send(CR);
    send(LF);
}
void mirrorErase() {
    send(BS);
    send(' ');
    send(BS);
}

const TTextMirror mirror = {getTerminalWindow, mirrorPut, mirrorNewLine, mirrorErase};

// Keys from this line always go to the terminal, so a window a command brings to the front (EDIT, MEMVIEW)
// is out of reach from here; without a screen it cannot be used at all. The line is told so.
void beforeCommand() { state.front_before_command = getFrontWindow(); }
void afterCommand() {
    const u32 front = getFrontWindow();
    if (front == state.front_before_command || front == NO_WINDOW || front == ROOT_WINDOW ||
        front == getTerminalWindow())
        return;
    const char* title = getWindowTitle(front);
    sendText("(The window \"");
    for (const char* t = title != nullptr ? title : "?"; *t != 0; t++) mirrorPut(static_cast<u8>(*t));
    sendText("\" is on the screen: it takes the keyboard and mouse there and cannot be used from this line.)");
    mirrorNewLine();
}
const TCommandWatch watch = {beforeCommand, afterCommand};

// IRQ 3, with interrupts off: every waiting byte becomes a key for the terminal, as if typed; then the
// transmitter gets the next bytes of what the terminal wrote.
void lineInterrupt() {
    for (u32 i = 0; i < BYTES_PER_INTERRUPT && serial_received(COM2); i++) {
        TKeyInfo key;
        if (!state.decoder.decode(serial_read_char(COM2), &key)) continue;
        if (getTerminalWindow() == 0) openTerminal();   // a person on the line gets the terminal back
        terminalKeyHandler(&key);
    }
    state.transmit.transmitInterrupt();
}
}  // namespace

bool TByteDecoder::decode(u8 byte, TKeyInfo* key) {
    const bool afterCR = afterCarriageReturn;
    afterCarriageReturn = false;
    switch (state) {
        case State::Escape:
            state = byte == CSI_OPEN ? State::ControlSequence : byte == SS3_OPEN ? State::SingleShift : State::Text;
            return false;
        case State::SingleShift:
            state = State::Text;
            return false;
        case State::ControlSequence:
            if (byte >= CSI_FINAL_FIRST && byte <= PRINTABLE_LAST) state = State::Text;
            return false;
        case State::Text:
            break;
    }
    *key = {0, true, false, false, false};
    if (byte >= PRINTABLE_FIRST && byte <= PRINTABLE_LAST) {
        key->keyCode = byte;
    } else if (byte == CR) {
        afterCarriageReturn = true;
        key->keyCode = KEY_ENTER;
    } else if (byte == LF) {
        if (afterCR) return false;   // the second half of CR LF
        key->keyCode = KEY_ENTER;
    } else if (byte == BS || byte == DEL) {
        key->keyCode = KEY_BACKSPACE;
    } else if (byte == ETX) {
        key->keyCode = 'c';
        key->ctrlDown = true;
    } else if (byte == ESC) {
        state = State::Escape;
        return false;
    } else {
        return false;
    }
    return true;
}

void init() {
    if (!serial_present(COM2)) return;   // no second port on this machine: nothing to take
    serial_init(COM2);
    for (u32 i = 0; i < BYTES_PER_INTERRUPT && serial_received(COM2); i++) serial_read_char(COM2);   // stale bytes
    state.transmit.attach(COM2);
    isr_add_hook(irq_vector(COM2_IRQ), lineInterrupt);
    setTextMirror(&mirror);
    setCommandWatch(&watch);
    serial_enable_receive_interrupt(COM2);
}

}  // namespace serial_terminal
