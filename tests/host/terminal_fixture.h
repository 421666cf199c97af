// tests/host/terminal_fixture.h
// Typing into the terminal and reading back what it shows, for tests over a console. `Base` is the fixture
// that brings the console up (screen::ScreenTest over a memory framebuffer, or ::testing::Test where the test
// starts a console without a screen itself). Every key is pressed, handed on, and then the main loop's pass
// runs, so a line's command has run when Enter returns. `keys` says which handler takes a key:
// - Keys::ThroughConsole: the console's key handler, which gives it to the front window, as the keyboard's
//   interrupt does (a test that types a command puts the terminal in front first);
// - Keys::ToTerminal: the terminal's own handler, whatever window is in front, as the serial line does.
// Rows are read from the window's cells (what the writers put there), trailing blanks dropped.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "terminal/terminal.h"

namespace terminaltest {

enum class Keys { ThroughConsole, ToTerminal };

template <class Base, Keys keys = Keys::ThroughConsole>
class TerminalTest : public Base {
protected:
    static void key(u8 code, bool ctrl = false) {
        TKeyInfo k{code, true, false, ctrl, false};
        if (keys == Keys::ThroughConsole) consoleKeyHandler(&k);
        else terminalKeyHandler(&k);
        terminalServe();   // the main loop's pass after each key runs what Enter queued
    }
    static void ctrl(char c) { key(static_cast<u8>(c), true); }
    // Each character as its key: "\n" is Enter, "\b" Backspace.
    static void type(const std::string& text) {
        for (char c : text) key(c == '\n' ? KEY_ENTER : c == '\b' ? KEY_BACKSPACE : static_cast<u8>(c));
    }

    static PWindow window() { return getWindow(getTerminalWindow()); }
    // The first `width` cells of a window's row as text, trailing blanks dropped.
    static std::string windowRow(u32 handle, u32 row, u32 width) {
        std::string text;
        for (u32 c = 0; c < width; c++) text += static_cast<char>(getWindow(handle)->cells[row][c].character);
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    }
    static std::string windowRow(u32 handle, u32 row) { return windowRow(handle, row, getWindow(handle)->w); }
    static std::string terminalRow(u32 row) { return windowRow(getTerminalWindow(), row, TERMINAL_WIDTH); }
    static std::string row(u32 r) { return terminalRow(r); }   // the short name the disk and network tests use

    // The terminal's rows from the top to the cursor's.
    static std::vector<std::string> lines() {
        std::vector<std::string> rows;
        for (u32 r = 0; r <= window()->cursorRow; r++) rows.push_back(terminalRow(r));
        return rows;
    }
    // Types a command and Enter; answers the rows it wrote under the line it was typed on, the prompt's row
    // after them left out (a command that scrolls the window loses its first rows: clear the window first).
    static std::vector<std::string> commandRows(const std::string& command) {
        const u32 start = window()->cursorRow;
        type(command + "\n");
        std::vector<std::string> rows;
        for (u32 r = start + 1; r < window()->cursorRow; r++) rows.push_back(terminalRow(r));
        return rows;
    }
};

}  // namespace terminaltest
