// The PS/2 mouse: packets decoded from their three bytes (flags, 9-bit deltas, overflow), the byte stream
// brought back in step on bit 3, the pointer moved and clamped to the screen, and presses turned into clicks
// or drags as the compositor then acts on them; the interrupt takes only the controller's mouse bytes.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "drivers/driver_management.h"
#include "drivers/keyboard.h"
#include "drivers/mouse.h"
#include "fakes/fake_8042.h"
#include "platform/isr.h"
#include "screen_fixture.h"

namespace {

struct DecodeCase {
    u8 bytes[3];
    TMousePacket expected;
};
// Fields in order: dx, dy, yOverflow, xOverflow, ySign, xSign, middle, right, left.
const DecodeCase decodeCases[] = {
    {{0x08, 0x00, 0x00}, {0, 0, false, false, false, false, false, false, false}},
    {{0x09, 0x00, 0x00}, {0, 0, false, false, false, false, false, false, true}},
    {{0x0E, 0x00, 0x00}, {0, 0, false, false, false, false, true, true, false}},
    {{0x18, 0xFF, 0x00}, {-1, 0, false, false, false, true, false, false, false}},
    {{0x08, 0xFF, 0x00}, {255, 0, false, false, false, false, false, false, false}},
    {{0x18, 0x00, 0x00}, {-256, 0, false, false, false, true, false, false, false}},
    {{0x08, 0x00, 0x01}, {0, 1, false, false, false, false, false, false, false}},
    {{0x28, 0x00, 0xFF}, {0, -1, false, false, true, false, false, false, false}},
    {{0x28, 0x00, 0x00}, {0, -256, false, false, true, false, false, false, false}},
    {{0x48, 0x10, 0x00}, {16, 0, false, true, false, false, false, false, false}},
    {{0xB9, 0x80, 0x80}, {-128, -128, true, false, true, true, false, false, true}},
};

TEST(MousePacket, DecodesFlagsAndNineBitDeltas) {
    for (const DecodeCase& c : decodeCases) {
        const TMousePacket p = decodeMousePacket(c.bytes);
        const TMousePacket& e = c.expected;
        const std::string name = std::to_string(c.bytes[0]) + "," + std::to_string(c.bytes[1]) + "," +
                                 std::to_string(c.bytes[2]);
        EXPECT_EQ(p.dx, e.dx) << name;
        EXPECT_EQ(p.dy, e.dy) << name;
        EXPECT_EQ(p.yOverflow, e.yOverflow) << name;
        EXPECT_EQ(p.xOverflow, e.xOverflow) << name;
        EXPECT_EQ(p.ySign, e.ySign) << name;
        EXPECT_EQ(p.xSign, e.xSign) << name;
        EXPECT_EQ(p.middleButton, e.middleButton) << name;
        EXPECT_EQ(p.rightButton, e.rightButton) << name;
        EXPECT_EQ(p.leftButton, e.leftButton) << name;
    }
}

std::vector<std::string> clicks;
void recordClick(i32 column, i32 row, bool left) {
    clicks.push_back(std::to_string(column) + "," + std::to_string(row) + (left ? " left" : " right"));
}

// A 1024x768 console with one unframed, unlisted window over the whole screen that records its clicks, as
// the desktop does; the pointer starts at (0, 0).
class Mouse : public screen::ScreenTest {
protected:
    u32 backdrop = 0;
    void SetUp() override {
        ScreenTest::SetUp();
        resetMouseState();
        clicks.clear();
        backdrop = newWindow(0, 0, 127, 47, "backdrop");
        clearWindow(backdrop);
        setWindowDecorated(backdrop, false);
        setWindowListed(backdrop, false);
        registerEventHandler(backdrop, EVENT_MOUSE_CLICK, recordClick);
        redrawWindows();
    }
    void TearDown() override {
        resetMouseState();
        ScreenTest::TearDown();
    }
    static void packet(u8 flags, u8 x, u8 y) {
        for (u8 b : {flags, x, y}) mouseReceiveByte(b);
    }
    // Moves by whole packets of at most 127 pixels each way (screen directions: +y is down).
    static void move(i32 dx, i32 dy, u8 buttons = 0) {
        while (dx != 0 || dy != 0) {
            const i32 sx = dx > 127 ? 127 : dx < -127 ? -127 : dx;
            const i32 sy = dy > 127 ? 127 : dy < -127 ? -127 : dy;
            const i32 up = -sy;
            packet(static_cast<u8>(0x08 | buttons | (sx < 0 ? 0x10 : 0) | (up < 0 ? 0x20 : 0)), static_cast<u8>(sx),
                   static_cast<u8>(up));
            dx -= sx;
            dy -= sy;
        }
    }
    static void at(i32 x, i32 y) {
        move(x - getMousePos().x, y - getMousePos().y);
        redrawWindows();   // the compositor takes clicks at the position it last drew
    }
};

TEST_F(Mouse, MovesOnePixelPerUnitAndClampsToTheScreen) {
    struct Case {
        const char* what;
        i32 dx, dy;
        TMousePos expected;
    };
    const Case cases[] = {
        {"one pixel left", -1, 0, {99, 100}},
        {"one pixel up", 0, -1, {100, 99}},
        {"right without end", 5000, 0, {1016, 100}},
        {"down without end", 0, 5000, {100, 760}},
        {"left past the edge", -5000, 0, {0, 100}},
        {"up past the edge", 0, -5000, {100, 0}},
    };
    for (const Case& c : cases) {
        resetMouseState();
        move(100, 100);
        move(c.dx, c.dy);
        EXPECT_EQ(getMousePos().x, c.expected.x) << c.what;
        EXPECT_EQ(getMousePos().y, c.expected.y) << c.what;
    }
    // The raw bytes of the edge cases: 0xFF with the x sign is one left, 0x01 without the y sign one up.
    resetMouseState();
    move(100, 100);
    packet(0x18, 0xFF, 0x00);
    packet(0x08, 0x00, 0x01);
    EXPECT_EQ(getMousePos().x, 99);
    EXPECT_EQ(getMousePos().y, 99);
}

TEST_F(Mouse, OverflowMovesNothingAndAStrayByteIsDroppedUntilBitThree) {
    move(200, 200);
    packet(0x48, 0x50, 0x00);   // x overflow
    packet(0x88, 0x00, 0x50);   // y overflow
    EXPECT_EQ(getMousePos().x, 200);
    EXPECT_EQ(getMousePos().y, 200);

    // Bytes lacking bit 3 where a packet should start are skipped; the next byte with it starts the packet.
    for (u8 b : {0x00, 0x05, 0xF7}) mouseReceiveByte(b);
    packet(0x08, 0x03, 0x00);
    EXPECT_EQ(getMousePos().x, 203);
    // A lost byte throws one packet out of step, then bit 3 brings the stream back.
    mouseReceiveByte(0x08);
    mouseReceiveByte(0x01);   // its third byte was lost
    packet(0x08, 0x02, 0x00); // 0x08 ends the broken packet (1 right, 8 up); 0x02 and 0x00 lack bit 3
    packet(0x08, 0x04, 0x00);
    EXPECT_EQ(getMousePos().x, 208);
    EXPECT_EQ(getMousePos().y, 192);
}

TEST_F(Mouse, APressAndReleaseInPlaceClicksAMoveBetweenThemDrags) {
    struct Case {
        const char* what;
        u8 button;        // 0x01 left, 0x02 right
        i32 moveBetween;  // pixels right between press and release
        bool overflowBetween;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"left in place", 0x01, 0, false, {"50,20 left"}},
        {"right in place", 0x02, 0, false, {"50,20 right"}},
        {"left, moved", 0x01, 3, false, {}},
        {"right, moved", 0x02, 3, false, {}},
        {"left, an overflowing packet between", 0x01, 0, true, {"50,20 left"}},
    };
    for (const Case& c : cases) {
        clicks.clear();
        at(50 * 8 + 3, 20 * 16 + 5);
        packet(0x08 | c.button, 0, 0);
        if (c.overflowBetween) packet(0x48 | c.button, 0x20, 0);
        move(c.moveBetween, 0, c.button);
        packet(0x08, 0, 0);
        redrawWindows();
        EXPECT_EQ(clicks, c.expected) << c.what;
    }
}

TEST_F(Mouse, DraggingATitleBarMovesTheWindowAndTheFrameStaysOnTheScreen) {
    const u32 w = newWindow(20, 10, 30, 5, "drag me");
    clearWindow(w);
    redrawWindows();
    at(30 * 8 + 3, 9 * 16 + 5);            // on the title bar
    packet(0x09, 0, 0);                    // left down: a drag begins
    redrawWindows();
    move(5 * 8, 2 * 16, 0x01);
    redrawWindows();
    redrawWindows();
    EXPECT_EQ(getWindow(w)->x, 25);
    EXPECT_EQ(getWindow(w)->y, 12);
    move(-2000, -2000, 0x01);              // far beyond the top-left corner
    redrawWindows();
    redrawWindows();
    packet(0x08, 0, 0);
    redrawWindows();
    EXPECT_EQ(getWindow(w)->x, 2);         // the frame sides are two cells wide
    EXPECT_EQ(getWindow(w)->y, 1);         // the title bar is one row
    EXPECT_TRUE(clicks.empty());
}

TEST_F(Mouse, AClickBringsTheWindowUnderThePointerToTheFront) {
    const u32 back = newWindow(10, 5, 20, 5, "back");
    clearWindow(back);
    const u32 front = newWindow(60, 5, 20, 5, "front");
    clearWindow(front);
    redrawWindows();
    ASSERT_EQ(getFrontWindow(), front);
    at(15 * 8 + 3, 7 * 16 + 5);   // inside the back window's client area
    packet(0x09, 0, 0);
    packet(0x08, 0, 0);
    redrawWindows();
    EXPECT_EQ(getFrontWindow(), back);
    EXPECT_TRUE(clicks.empty());   // the desktop-like window behind both got nothing
    closeWindow(front);
    closeWindow(back);
}

TEST_F(Mouse, TheInterruptTakesOnlyMouseBytesAndLeavesAKeyForTheKeyboard) {
    fake::Fake8042 controller;
    controller.configuration = 0x47;
    controller.attach();
    isr_init();
    driver_management::init();
    initMouse();
    controller.takeWrites();
    ASSERT_EQ(controller.mouseReceived, (std::vector<u8>{0xF6, 0xF4}));
    controller.mouseFromDevice(0x08);
    controller.mouseFromDevice(0x05);
    controller.mouseFromDevice(0x00);
    controller.keyFromDevice(0x1E);
    isr_dispatch(MOUSE_VECTOR);
    EXPECT_EQ(getMousePos().x, 5);
    ASSERT_EQ(controller.output.size(), 1u);
    EXPECT_EQ(controller.output.front().value, 0x1E);
    initMouse();   // a second load attaches no second handler
    u32 handlers = 0;
    for (u32 slot = 0; slot < ISR_HOOK_SLOTS; slot++)
        if (isr_hook(MOUSE_VECTOR, slot) != nullptr) handlers++;
    EXPECT_EQ(handlers, 1u);
    fake::Fake8042::detach();
}

}  // namespace
