// programs/shell.h
// The desktop shell: the screen's permanent furniture, built from two ordinary console windows. The desktop is
// a full-screen window behind everything that paints the background colour and the version banner; the
// taskbar is a one-row window along the bottom with the TERMINAL button, the titles of the open windows and
// the clock. Neither has a frame, neither is listed, so every later window lies in front of them. The shell
// owns the taskbar, button and background colour pairs; the themer edits them through the getters, and the
// painters read them on every compositor pass, so a change shows at the next one.
#pragma once
#include "lib/types.h"
#include "platform/log.h"

// Creates the desktop and the taskbar (handles 1 and 2 when nothing else exists yet), registers BACKGROUND and
// COLORS, and keeps the taskbar's row clear of the windows opened from then on (setWindowArea).
void initShell();

// What the TERMINAL button and Ctrl+Alt+C do: open the terminal window, or bring it to the front when it is
// open already.
void bringTerminalForward();

TRGB565Pair* getTaskbarColor();
TRGB565Pair* getButtonColor();
TRGB565Pair* getBackgroundColor();

u32 getDesktopWindow();
u32 getTaskbarWindow();

// The taskbar's layout: the button takes columns 0 to 9; the clock starts 9 columns left of the last one.
// Between them every listed window's title, a space and a separator, in the order of their handles, as many
// as fit; a click on one brings that window to the front.
constexpr u32 TASKBAR_BUTTON_COLUMNS = 10;
constexpr u32 TASKBAR_CLOCK_FROM_RIGHT = 9;
constexpr u8 TASKBAR_SEPARATOR_GLYPH = 6;    // a vertical bar

// The release-stage line the banner shows under the version for a stage code; null for "r" (no banner at
// all) and for codes without a line.
const char* releaseStageLine(const char* stage);

namespace shell {
void init();   // the program manager's name for initShell
}
