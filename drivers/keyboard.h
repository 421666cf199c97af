// drivers/keyboard.h
// The PS/2 keyboard: IRQ 1 (vector 33) delivers IBM PC scan code set 1 bytes from port 0x60 to up to 16 raw
// listeners. The only listener the kernel attaches is the translator, which keeps the state of the left
// Shift, Ctrl and Alt keys, looks each byte up in the US layout tables and hands every resulting key press to
// the one installed key handler (platform/keys: the console's). Registers with driver management as a device-less
// driver that is loaded at once.
//
// The first load brings the 8042 controller up itself rather than trusting what the firmware left (keys held
// while the firmware starts can leave it in its power-on state, translation off): both ports off, the output
// buffer emptied, a configuration byte with scan-code translation and the keyboard interrupt, the keyboard
// port on, the keyboard reset and enabled. The mouse's load turns on its own port and interrupt afterwards.
#pragma once
#include "lib/types.h"
#include "drivers/ps2controller.h"
#include "platform/keys.h"

using TScancodeListener = void (*)(u8 scancode);

constexpr u8 KEYBOARD_VECTOR = 33;        // IRQ 1 after the controller remapping
constexpr u16 KEYBOARD_DATA_PORT = static_cast<u16>(ps2::Port::Data);
constexpr u32 KEYBOARD_LISTENERS = 16;
constexpr u32 LAYOUT_ENTRIES = 256;

// Installs the built-in US layout when the layout's second entry is empty (kmain passes two zero records),
// then registers and force-loads the driver.
void initKeyboard(const TKeyInfo* layout);
void addScancodeListener(TScancodeListener listener);   // once per procedure; a 17th is dropped

// The translator listener, inside the keyboard interrupt only: one scan code byte in, at most one key record
// out to the installed key handler.
void translateScancode(u8 scancode);

// For the host tests
// Back to the state at load: no listeners, no key handler, no modifier held, the layout tables empty. Whether
// the driver is installed goes with the dispatcher's hooks (isr_init).
void resetKeyboard();
