// tests/host/windows_fixture.h
// The window system's host tests share this: windows over a memory framebuffer (screen::ScreenTest), a
// recorder of the events windows receive, and the pointer placed on a cell and clicked there.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "screen_fixture.h"

namespace window_tests {

inline constexpr TRGB565Pair FRAME = combineColors(0x01C3, 0x07EE);
inline constexpr TRGB565Pair CLIENT = combineColors(0xFFFF, 0x001F);

// What the handlers saw, in order: "<handle>:<event>" entries, clicks with their arguments.
inline std::vector<std::string> events;
inline u32 handleOf[3];   // the handles behind recorder 0, 1 and 2

template <int N>
void onFocus() { events.push_back(std::to_string(handleOf[N]) + ":focus"); }
template <int N>
void onLoseFocus() { events.push_back(std::to_string(handleOf[N]) + ":lose"); }
template <int N>
void onClose() { events.push_back(std::to_string(handleOf[N]) + ":close"); }
template <int N>
void onDraw() { events.push_back(std::to_string(handleOf[N]) + ":draw"); }
template <int N>
void onClick(i32 column, i32 row, bool left) {
    events.push_back(std::to_string(handleOf[N]) + ":click " + std::to_string(column) + "," + std::to_string(row) +
                     (left ? " left" : " right"));
}

template <int N>
u32 recordedWindow(i32 x, i32 y, u32 w, u32 h, const char* title) {
    const u32 handle = newWindow(x, y, w, h, title);
    handleOf[N] = handle;
    clearWindow(handle);
    registerEventHandler(handle, EVENT_FOCUS, onFocus<N>);
    registerEventHandler(handle, EVENT_LOSE_FOCUS, onLoseFocus<N>);
    registerEventHandler(handle, EVENT_CLOSE, onClose<N>);
    registerEventHandler(handle, EVENT_MOUSE_CLICK, onClick<N>);
    return handle;
}

class Windows : public screen::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        clearScreen();   // start-up may have logged on the root console
        events.clear();
    }
    // Puts the pointer on a cell and lets one pass draw it there, then clicks and lets the next pass act.
    void clickAt(u32 column, u32 row, bool left = true) {
        pointTo(column, row);
        postMouseClick(left);
        redrawWindows();
    }
    void pointTo(u32 column, u32 row) {
        setMousePosition(static_cast<i32>(column * 8 + 3), static_cast<i32>(row * 16 + 5));
        redrawWindows();
    }
};

}  // namespace window_tests
