// drivers/keyboard.h
// The PS/2 keyboard: IRQ 1 (vector 33) delivers IBM PC scan code set 1 bytes from port 0x60 to up to 16 raw
// listeners. The only listener the kernel attaches is the translator, which keeps the state of the left
// Shift, Ctrl and Alt keys, looks each byte up in the US layout tables and hands every resulting key press to
// the single key callback (the console's key handler). Registers with driver management as a device-less
// driver that is loaded at once.
//
// The first load brings the 8042 controller up itself rather than trusting what the firmware left (keys held
// while the firmware starts can leave it in its power-on state, translation off): both ports off, the output
// buffer emptied, a configuration byte with scan-code translation and the keyboard interrupt, the keyboard
// port on, the keyboard reset and enabled. The mouse's load turns on its own port and interrupt afterwards.
#pragma once
#include "lib/types.h"
#include "drivers/ps2controller.h"

struct TKeyInfo {
    u8 keyCode;       // the translated key; never 0 in a delivered record
    bool pressed;     // every delivered record is a press
    bool shiftDown;   // the left Shift key was down
    bool ctrlDown;
    bool altDown;
} __attribute__((packed));
static_assert(sizeof(TKeyInfo) == 5);
using PKeyInfo = TKeyInfo*;

using TKeyCallback = void (*)(PKeyInfo key);
using TScancodeListener = void (*)(u8 scancode);

constexpr u8 KEYBOARD_VECTOR = 33;        // IRQ 1 after the controller remapping
constexpr u16 KEYBOARD_DATA_PORT = static_cast<u16>(ps2::Port::Data);
constexpr u32 KEYBOARD_LISTENERS = 16;
constexpr u32 LAYOUT_ENTRIES = 256;

// Key codes of the keys that are not characters.
constexpr u8 KEY_BACKSPACE = 8;
constexpr u8 KEY_TAB = 9;
constexpr u8 KEY_ENTER = 13;
constexpr u8 KEY_UP = 16;
constexpr u8 KEY_DOWN = 18;
constexpr u8 KEY_LEFT = 19;
constexpr u8 KEY_RIGHT = 20;
constexpr u8 KEY_ESCAPE = 27;
// F1-F10 give KEY_F1 to KEY_F1 + 9, outside the characters, so that no function key types one.
constexpr u8 KEY_F1 = 0xF1;
constexpr u8 KEY_F10 = KEY_F1 + 9;

// Installs the built-in US layout when the layout's second entry is empty (kmain passes two zero records),
// then registers and force-loads the driver.
void initKeyboard(const TKeyInfo* layout);
void setKeyCallback(TKeyCallback callback);
// Back to the state at load: not installed, no listeners, no callback, no modifier held (host tests).
void resetKeyboard();
void addScancodeListener(TScancodeListener listener);   // once per procedure; a 17th is dropped

// The translator listener: one scan code byte in, at most one key record out to the key callback.
void translateScancode(u8 scancode);
