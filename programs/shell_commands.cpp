// programs/shell_commands.cpp
#include "programs/shell_commands.h"
#include "console/console.h"
#include "console/windows.h"
#include "lib/strings.h"
#include "programs/shell.h"
#include "terminal/terminal.h"

namespace {

constexpr char HEX_MARKER_LOWER = 'x';
constexpr char HEX_MARKER_UPPER = 'X';
constexpr u32 COLORS_ARGUMENTS = 3;   // component, foreground, background

void writeLine(const char* text) { writeStringLnWND(text, getTerminalWindow()); }
void write(const char* text) { writeStringWND(text, getTerminalWindow()); }

// The words are case-sensitive: only "show" and "hide".
void backgroundCommand(PParamList params) {
    if (paramCount(params) < 1) {
        writeLine("Invalid number of parameters.");
        return;
    }
    const char* option = getParam(0, params);
    if (stringEquals(option, "show")) {
        setWindowVisible(getDesktopWindow(), true);
        writeLine("Background enabled.");
    } else if (stringEquals(option, "hide")) {
        setWindowVisible(getDesktopWindow(), false);
        writeLine("Background disabled.");
    } else {
        writeLine("Invalid option.");
    }
}

// A value whose first character is "x" or "X" is hexadecimal from the next character on; any other is decimal.
u32 colorValue(const char* text) {
    if (text[0] == HEX_MARKER_LOWER || text[0] == HEX_MARKER_UPPER) return hexStringToInt(text + 1);
    return stringToInt(text);
}

TRGB565Pair pairOf(u32 foreground, u32 background) {
    return combineColors(static_cast<TRGB565>(foreground & 0xFFFF), static_cast<TRGB565>(background & 0xFFFF));
}

void colorsCommand(PParamList params) {
    if (paramCount(params) < COLORS_ARGUMENTS) {
        writeLine("Usage (Append \"x\" to a value to treat as Hex): ");
        writeLine("  colors background <foreground> <background>");
        writeLine("  colors taskbar <foreground> <background>");
        writeLine("  colors window <foreground> <background>");
        writeLine("  colors button  <foreground> <background>");
        return;
    }
    const char* component = getParam(0, params);
    const u32 foreground = colorValue(getParam(1, params));
    const u32 background = colorValue(getParam(2, params));
    const TRGB565Pair pair = pairOf(foreground, background);
    bool matched = true;
    if (stringEquals(component, "background")) {
        *getBackgroundColor() = pair;
    } else if (stringEquals(component, "taskbar")) {
        *getTaskbarColor() = pair;
    } else if (stringEquals(component, "window")) {
        setFrameColor(pair);
    } else if (stringEquals(component, "button")) {
        *getButtonColor() = pair;
    } else {
        matched = false;
    }
    if (!matched) {
        write("Component: ");
        write(component);
        writeLine(" not found.");
        return;
    }
    write("Component:");
    write(component);
    write(" set to FG:");
    writeHexWND(foreground, getTerminalWindow());
    write(" BG: ");
    writeHexLnWND(background, getTerminalWindow());
}

}  // namespace

void registerBackgroundCommand() {
    registerCommand("BACKGROUND", backgroundCommand, "Hide/Show background - usage: BACKGROUND <hide/show>");
}

void registerColorsCommand() { registerCommand("COLORS", colorsCommand, "Set the desktop colors"); }
