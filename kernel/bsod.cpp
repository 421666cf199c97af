// kernel/bsod.cpp
#include "kernel/bsod.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/fault.h"

namespace {

void clearForFault() {
    disableTextCursor();
    setMouseCursorVisible(false);
    closeAllWindows();
    setDefaultAttribute(FAULT_COLOR);
    clearScreen();   // the whole screen turns red
}

// This line and its newline stay on screen. Before the console exists nothing limits the text.
bool faultLineFits() {
    PWindow root = getWindow(ROOT_WINDOW);
    if (root == nullptr) return true;
    return static_cast<u32>(root->cursorRow) + 1 < root->h;
}

void showFault() { redrawWindows(); }   // the main loop never runs again

const TFaultPainter FAULT_SCREEN = {clearForFault, faultLineFits, showFault};

}  // namespace

void initFaultScreen() { setFaultPainter(&FAULT_SCREEN); }
