// platform/keys.h
// The key record a keyboard hands on, and the one installed key handler that takes it. The console installs
// its key handler here at start-up; the keyboard driver's translator calls whatever is installed. Both meet
// on this header, below either of them, so the console includes no driver and the driver no console.
// Everything that reaches the installed handler runs inside the keyboard interrupt, with interrupts off.
#pragma once
#include "lib/types.h"

struct TKeyInfo {
    u8 keyCode;       // the translated key; never 0 in a delivered record
    bool pressed;     // every delivered record is a press
    bool shiftDown;   // the left Shift key was down
    bool ctrlDown;
    bool altDown;
} __attribute__((packed));
static_assert(sizeof(TKeyInfo) == 5);
static_assert(__builtin_offsetof(TKeyInfo, pressed) == 1);
static_assert(__builtin_offsetof(TKeyInfo, altDown) == 4);
using PKeyInfo = TKeyInfo*;

using TKeyCallback = void (*)(PKeyInfo key);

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

// Replaces the single key handler (initConsole installs the console's); null removes it.
void setKeyCallback(TKeyCallback callback);
// The installed handler, null while none is.
TKeyCallback installedKeyCallback();
