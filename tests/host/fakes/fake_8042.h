// tests/host/fakes/fake_8042.h
// A scripted 8042 PS/2 controller behind the fake machine's ports 0x60 and 0x64: the configuration byte, the
// port enable commands, one output queue shared by keyboard and mouse bytes (status bit 0, bit 5 for a mouse
// byte at its head), and the answers a keyboard and a mouse give to reset, set-defaults and enable. Port
// writes are taken from the machine's write log when the controller is next read, which is when the driver
// looks for an answer. It also notes whether any read came with the interrupt flag set.
#pragma once
#include <algorithm>
#include <deque>
#include <vector>
#include "fakes/fake_x86.h"

namespace fake {

class Fake8042 {
public:
    enum class Source { Controller, Keyboard, Mouse };
    struct Byte {
        u8 value;
        Source source;
    };
    u8 configuration = 0x03;           // the power-on state: both interrupts, no translation
    std::deque<Byte> output;
    std::vector<u8> keyboardReceived;  // data bytes that reached the keyboard
    std::vector<u8> mouseReceived;     // data bytes that reached the mouse
    bool readWithInterruptsOn = false;

    // Installs itself on the current fake machine; the object must outlive the test's port traffic.
    void attach() {
        Machine& m = machine();
        processed = m.writes.size();
        m.responders[DATA] = [this](u16) { return readData(); };
        m.responders[STATUS] = [this](u16) { return readStatus(); };
    }

    // Acts on the port writes made since the controller was last read; a test calls it before looking.
    void takeWrites() { catchUp(); }

    // Takes the controller off the machine's ports again; the machine's other responders stay.
    static void detach() {
        machine().responders.erase(DATA);
        machine().responders.erase(STATUS);
    }

    void keyFromDevice(u8 v) { output.push_back({v, Source::Keyboard}); }
    void mouseFromDevice(u8 v) { output.push_back({v, Source::Mouse}); }

private:
    static constexpr u16 DATA = 0x60;
    static constexpr u16 STATUS = 0x64;
    size_t processed = 0;
    enum class Next { Keyboard, Configuration, Mouse } next = Next::Keyboard;
    u8 last = 0;

    void catchUp() {
        Machine& m = machine();
        for (; processed < m.writes.size(); processed++) {
            const PortWrite& w = m.writes[processed];
            if (w.port == STATUS) command(static_cast<u8>(w.value));
            if (w.port == DATA) data(static_cast<u8>(w.value));
        }
    }

    void command(u8 c) {
        switch (c) {
            case 0x20: output.push_front({configuration, Source::Controller}); break;
            case 0x60: next = Next::Configuration; break;
            case 0xA7: configuration |= 0x20; break;
            case 0xA8: configuration &= ~0x20; break;
            case 0xAD: configuration |= 0x10; break;
            case 0xAE: configuration &= ~0x10; break;
            case 0xD4: next = Next::Mouse; break;
            default: break;
        }
    }

    void data(u8 v) {
        const Next target = next;
        next = Next::Keyboard;
        if (target == Next::Configuration) {
            configuration = v;
        } else if (target == Next::Mouse) {
            mouseReceived.push_back(v);
            output.push_back({0xFA, Source::Mouse});
        } else {
            keyboardReceived.push_back(v);
            if (v == 0xFF) std::erase_if(output, [](const Byte& b) { return b.source == Source::Keyboard; });
            output.push_back({0xFA, Source::Keyboard});   // a reset empties the keyboard's own queue first
            if (v == 0xFF) output.push_back({0xAA, Source::Keyboard});
        }
    }

    // A disabled port's bytes wait in the device: the next byte shown is the first one whose port is on (the
    // controller's own answers always show).
    bool visible(const Byte& b) const {
        switch (b.source) {
            case Source::Controller: return true;
            case Source::Keyboard: return !(configuration & 0x10);
            case Source::Mouse: return !(configuration & 0x20);
        }
        return false;
    }
    std::deque<Byte>::iterator nextShown() {
        return std::find_if(output.begin(), output.end(), [this](const Byte& b) { return visible(b); });
    }

    u32 readStatus() {
        if (machine().interrupt_flag) readWithInterruptsOn = true;
        catchUp();
        auto b = nextShown();
        if (b == output.end()) return 0;
        return 0x01u | (b->source == Source::Mouse ? 0x20u : 0u);
    }

    u32 readData() {
        if (machine().interrupt_flag) readWithInterruptsOn = true;
        catchUp();
        auto b = nextShown();
        if (b != output.end()) {
            last = b->value;
            output.erase(b);
        }
        return last;
    }
};

}  // namespace fake
