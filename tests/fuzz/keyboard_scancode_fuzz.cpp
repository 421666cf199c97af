// Scan code set 1 bytes through the keyboard interrupt and the translator: every input byte arrives on the
// data port and is dispatched on the keyboard vector. Each key record handed on must be a press with a key
// code, and the modifier flags must follow the make and break codes of Shift, Ctrl and Alt.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include "drivers/driver_management.h"
#include "drivers/keyboard.h"
#include "platform/isr.h"
#include "support/fuzz_machine.h"

namespace {

bool shift = false, ctrl = false, alt = false;

using fuzz::require;

void checkKey(PKeyInfo key) {
    require(key->keyCode != 0 && key->pressed, "a key record without a key code, or not a press");
    require(key->shiftDown == shift && key->ctrlDown == ctrl && key->altDown == alt, "modifier flags are wrong");
}

// What the modifiers are after this byte. The byte after the 0xE0 prefix counts as a plain code, so the
// keyboard's own 0xE0 0xAA around the cursor keys clears Shift too.
void follow(u8 byte) {
    switch (byte) {
        case 0x2A: shift = true; break;
        case 0xAA: shift = false; break;
        case 0x1D: ctrl = true; break;
        case 0x9D: ctrl = false; break;
        case 0x38: alt = true; break;
        case 0xB8: alt = false; break;
        default: break;
    }
}

const TKeyInfo NO_LAYOUT[2] = {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    fuzz::freshMachine();
    static bool loaded = false;
    if (!loaded) {   // the driver once; each input then starts with every modifier released
        resetKeyboard();
        isr_init();
        driver_management::init();
        initKeyboard(NO_LAYOUT);
        loaded = true;
    }
    setKeyCallback(nullptr);
    for (u8 release : {0xAA, 0x9D, 0xB8}) translateScancode(release);
    setKeyCallback(checkKey);
    shift = ctrl = alt = false;
    for (size_t i = 0; i < length; i++) {
        fake::machine().scripted_reads[KEYBOARD_DATA_PORT] = {input[i]};
        isr_dispatch(KEYBOARD_VECTOR);
        follow(input[i]);
        fake::machine().writes.clear();
    }
    return 0;
}
