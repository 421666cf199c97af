// drivers/keyboard.cpp
#include "drivers/keyboard.h"
#include "platform/log.h"
#include "drivers/driver_management.h"
#include "drivers/ps2controller.h"
#include "platform/isr.h"
#include "platform/kassert.h"
#include "platform/keys.h"
#include "platform/lowlevel.h"
#include "kernel/probe.h"

namespace {

// Scan code set 1 make and break codes of the modifiers the translator follows.
constexpr u8 SC_LEFT_SHIFT = 0x2A;
constexpr u8 SC_LEFT_SHIFT_RELEASE = 0xAA;
constexpr u8 SC_CTRL = 0x1D;
constexpr u8 SC_CTRL_RELEASE = 0x9D;
constexpr u8 SC_ALT = 0x38;
constexpr u8 SC_ALT_RELEASE = 0xB8;
constexpr u8 SC_LAST_PRESSED = 0x5C;   // the plain table marks 0x01-0x5C as presses

// The modifiers are written only inside the keyboard interrupt; the tables and listeners at start-up.
struct State {
    TKeyInfo plainTable[LAYOUT_ENTRIES];
    TKeyInfo shiftedTable[LAYOUT_ENTRIES];
    bool shiftDown;
    bool ctrlDown;
    bool altDown;
    TScancodeListener listeners[KEYBOARD_LISTENERS];
};
State state = {};

// The US layout: scan code set 1 to key codes, plain and with the left Shift held.
struct TLayoutRun {
    u8 first;
    const char* keys;   // key codes for first, first + 1, ...
};
const TLayoutRun PLAIN_RUNS[] = {
    {0x01, "\x1B" "1234567890-=\x08\x09qwertyuiop[]\x0D"},
    {0x1E, "asdfghjkl;'`"},
    {0x2B, "\\zxcvbnm,./"},
    {0x37, "*"},
    {0x39, " "},
};
const TLayoutRun SHIFTED_RUNS[] = {
    {0x02, "!@#$%^&*()_+"},
    {0x10, "QWERTYUIOP{}"},
    {0x1E, "ASDFGHJKL:\"~"},
    {0x2B, "|ZXCVBNM<>?"},
};

void applyRuns(TKeyInfo* table, const TLayoutRun* runs, u32 count) {
    for (u32 i = 0; i < count; i++)
        for (u32 k = 0; runs[i].keys[k] != 0; k++) table[runs[i].first + k].keyCode = static_cast<u8>(runs[i].keys[k]);
}

void installBuiltInLayout() {
    for (u32 s = 0; s < LAYOUT_ENTRIES; s++) {
        state.plainTable[s] = {0, s >= 0x01 && s <= SC_LAST_PRESSED, false, false, false};
        state.shiftedTable[s] = {0, false, false, false, false};
    }
    TKeyInfo* const plainTable = state.plainTable;
    applyRuns(plainTable, PLAIN_RUNS, sizeof(PLAIN_RUNS) / sizeof(PLAIN_RUNS[0]));
    applyRuns(state.shiftedTable, SHIFTED_RUNS, sizeof(SHIFTED_RUNS) / sizeof(SHIFTED_RUNS[0]));
    // F1-F10 (scan codes 0x3B-0x44) give codes of their own above the characters: as their scan codes they
    // read as ';' to 'D' and typed those.
    for (u8 s = 0x3B; s <= 0x44; s++) plainTable[s].keyCode = static_cast<u8>(KEY_F1 + (s - 0x3B));
    static const u8 KEYPAD_F10[] = {0x45, 0x46, 0x47, 0x49, 0x4A, 0x4C};   // these give F10's key code too
    for (u8 s : KEYPAD_F10) plainTable[s].keyCode = KEY_F10;
    plainTable[0x48].keyCode = KEY_UP;
    plainTable[0x4B].keyCode = KEY_LEFT;
    plainTable[0x4D].keyCode = KEY_RIGHT;
    plainTable[0x50].keyCode = KEY_DOWN;
    plainTable[0x4E].keyCode = 0x85;
    plainTable[0x4F].keyCode = 0x86;
    for (u32 s = 0x51; s <= SC_LAST_PRESSED; s++) plainTable[s].keyCode = 0x86;
    plainTable[SC_LEFT_SHIFT_RELEASE].pressed = false;
}

void keyboardInterrupt() {
    disable_interrupts();   // the return from the interrupt restores the flag
    const u8 scancode = inb(KEYBOARD_DATA_PORT);
    for (u32 i = 0; i < KEYBOARD_LISTENERS; i++)
        if (state.listeners[i] != nullptr) state.listeners[i](scancode);
}

bool keyboardLoad(void*) {
    // Installed once: the handler on the keyboard vector is what marks it, so a dispatcher reset (isr_init)
    // also undoes the installation.
    if (!isr_has_hook(KEYBOARD_VECTOR, keyboardInterrupt)) {
        ps2::bringUpController();
        for (u32 i = 0; i < KEYBOARD_LISTENERS; i++) state.listeners[i] = nullptr;
        state.shiftDown = state.ctrlDown = state.altDown = false;
        isr_add_hook(KEYBOARD_VECTOR, keyboardInterrupt);
        inb(KEYBOARD_DATA_PORT);   // whatever was waiting
    }
    addScancodeListener(translateScancode);
    writeTaggedLn("PS/2 KEYBOARD", "LOADED.");
    return true;
}

}  // namespace

void initKeyboard(const TKeyInfo* layout) {
    writeTaggedLn("PS/2 KEYBOARD", "INIT BEGIN.");
    if (layout[1].keyCode == 0) installBuiltInLayout();
    const TDeviceIdentifier identifier = {biUnknown, 0, 0, 0, 0, 0, nullptr};
    driver_management::register_driver_ex("PS/2 Keyboard", &identifier, keyboardLoad, true);
    writeTaggedLn("PS/2 KEYBOARD", "INIT END.");
}

void resetKeyboard() {
    state = {};
    setKeyCallback(nullptr);
}

void addScancodeListener(TScancodeListener listener) {
    TScancodeListener* const listeners = state.listeners;
    for (u32 i = 0; i < KEYBOARD_LISTENERS; i++)
        if (listeners[i] == listener) return;
    for (u32 i = 0; i < KEYBOARD_LISTENERS; i++) {
        if (listeners[i] == nullptr) {
            listeners[i] = listener;
            return;
        }
    }
}

void translateScancode(u8 scancode) {
    KASSERT(!interrupts_enabled());   // the modifiers and everything the key handler runs assume the interrupt
    const bool shift = state.shiftDown;
    TKeyInfo key = {shift ? state.shiftedTable[scancode].keyCode : state.plainTable[scancode].keyCode, true, shift,
                    state.ctrlDown, state.altDown};
    const TKeyCallback handler = installedKeyCallback();
    if (key.keyCode != 0 && handler != nullptr) {
        probe_note_key();
        handler(&key);
    }
    switch (scancode) {
        case SC_LEFT_SHIFT: state.shiftDown = true; break;
        case SC_LEFT_SHIFT_RELEASE: state.shiftDown = false; break;
        case SC_CTRL: state.ctrlDown = true; break;
        case SC_CTRL_RELEASE: state.ctrlDown = false; break;
        case SC_ALT: state.altDown = true; break;
        case SC_ALT_RELEASE: state.altDown = false; break;
        default: break;
    }
}
