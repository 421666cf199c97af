// The compositor repaints only what changed: after every kind of change, the framebuffer an incremental pass
// leaves is the one a full repaint of the same state paints, pixel for pixel, over a sequence of changes that
// builds on itself (text, scrolling, clearing, windows created, closed, moved, raised, hidden and shown,
// frames recoloured, the pointer moved, draw handlers that rewrite their windows), with the 32-bit pixel stores
// and with the SSE2 ones, on a framebuffer that starts on a 16-byte boundary and on one that does not.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <tuple>
#include <vector>
#include "screen_fixture.h"

namespace {

u32 desktop = 0;
u32 drawCount = 0;
// Clears and rewrites its whole window on every pass, as the desktop shell does; the text changes only
// every fourth pass.
void drawDesktop() {
    clearWindowEx(desktop, combineColors(0xFFFF, 0x0210));
    setCursorPosWND(3, 2, desktop);
    writeStringWND(drawCount++ / 4 % 2 ? "desktop B" : "desktop A", desktop);
}

struct StoresPath {
    const char* name;
    TPixelStores stores;
};
const StoresPath PATHS[] = {{"With32BitStores", TPixelStores::Words32}, {"WithSse2Stores", TPixelStores::Sse2}};
struct Base {
    const char* name;
    u32 offset;   // pixels past a 16-byte boundary
};
const Base BASES[] = {{"OnA16ByteBoundary", 0}, {"From2BytesPastOne", 1}};

class CompositorDamage : public screen::ScreenTest, public ::testing::WithParamInterface<std::tuple<StoresPath, Base>> {
protected:
    std::vector<u16> fullRepaint = std::vector<u16>(screen::WIDTH * screen::HEIGHT, 0);

    CompositorDamage() { baseOffset = std::get<1>(GetParam()).offset; }
    void SetUp() override {
        ScreenTest::SetUp();
        desktop = 0;
        drawCount = 0;
        const TPixelStores stores = std::get<0>(GetParam()).stores;
        limitPixelStores(stores);
        if (pixelStores() != stores) GTEST_SKIP() << "this processor has no SSE2";
    }
    void TearDown() override {
        desktop = 0;
        ScreenTest::TearDown();
    }

    // One incremental pass on the real framebuffer; then the same state painted whole into a second
    // buffer, which the real framebuffer must equal.
    ::testing::AssertionResult incrementalEqualsFullRepaint() {
        redrawWindows();
        std::vector<u16> incremental(pixels(), pixels() + screen::WIDTH * screen::HEIGHT);
        attachFramebuffer(fullRepaint.data(), screen::WIDTH, screen::HEIGHT);
        repaintScreen();
        drawCount -= desktop != 0 ? 1 : 0;   // the repaint pass must not move the desktop's text on
        redrawWindows();
        attachFramebuffer(pixels(), screen::WIDTH, screen::HEIGHT);
        for (u32 i = 0; i < screen::WIDTH * screen::HEIGHT; i++)
            if (incremental[i] != fullRepaint[i])
                return ::testing::AssertionFailure() << "first difference at cell (" << i % screen::WIDTH / 8 << ", "
                                                     << i / screen::WIDTH / 16 << ")";
        return ::testing::AssertionSuccess();
    }
};

TEST_P(CompositorDamage, EveryKindOfChangeLeavesTheScreenAFullRepaintPaints) {
    u32 a = 0, b = 0, c = 0;
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"log lines on the root console", [] { for (int i = 0; i < 5; i++) writeStringLn("[TEST] a log line"); }},
        {"window created", [&] { a = newWindow(20, 10, 60, 20, "Alpha"); clearWindow(a); }},
        {"text written", [&] { writeStringLnWND("hello, world", a); writeCharWND('x', a); }},
        {"text in another colour", [&] { writeStringExWND("red", combineColors(0xF800, 0x0000), a); }},
        {"second window over the first", [&] { b = newWindow(50, 20, 40, 10, "Beta"); clearWindow(b); writeStringWND("b", b); }},
        {"the first raised", [&] { focusWindow(a); }},
        {"scrolled by many lines", [&] { for (int i = 0; i < 30; i++) writeStringLnWND("scrolling line", a); }},
        {"the root console scrolls", [] { for (int i = 0; i < 60; i++) writeStringLn("[TEST] a scrolling log line"); }},
        {"moved", [&] { setWindowPosition(a, 30, 12); }},
        {"moved partly off the right edge", [&] { setWindowPosition(b, 200, 40); }},
        {"moved by its fields", [&] { getWindow(b)->x = 10; }},
        {"hidden", [&] { setWindowVisible(a, false); }},
        {"shown", [&] { setWindowVisible(a, true); }},
        {"cleared", [&] { clearWindow(a); }},
        {"cleared again in another colour", [&] { clearWindowEx(a, combineColors(0x0000, 0xFFE0)); }},
        {"frame colour changed", [] { setFrameColor(combineColors(0xFFFF, 0x001F)); }},
        {"frame colour written through its pointer", [] { *getFrameColor() = combineColors(0x0000, 0xF81F); }},
        {"undecorated", [&] { setWindowDecorated(b, false); }},
        {"pointer moved", [] { setMousePosition(8 * 30 + 3, 16 * 12 + 5); }},
        {"pointer moved again", [] { setMousePosition(8 * 100, 16 * 40); }},
        {"pointer hidden", [] { setMouseCursorVisible(false); }},
        {"pointer shown", [] { setMouseCursorVisible(true); }},
        {"desktop behind everything, rewriting itself", [&] {
             desktop = newWindow(0, 0, 127, 46, "Desktop");
             setWindowDecorated(desktop, false);
             setWindowListed(desktop, false);
             registerEventHandler(desktop, EVENT_DRAW, drawDesktop);
             focusWindow(b);
             focusWindow(a);
         }},
        {"an idle pass with the desktop", [] {}},
        {"the desktop's text changes", [] { drawCount = (drawCount / 4 + 1) * 4; }},
        {"third window created and closed at once", [&] { c = newWindow(5, 5, 10, 5, "Gamma"); closeWindow(c); }},
        {"the first closed", [&] { closeWindow(a); }},
        {"every window hidden", [] { hideAllWindows(); }},
        {"the root console hidden: the desktop alone", [] { setWindowVisible(ROOT_WINDOW, false); }},
        {"a window over the bare desktop", [&] { setWindowVisible(b, true); }},
        {"the root console shown again", [] { setWindowVisible(ROOT_WINDOW, true); }},
        {"nothing", [] {}},
    };
    for (const Change& change : changes) {
        change.apply();
        EXPECT_TRUE(incrementalEqualsFullRepaint()) << change.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CompositorDamage, ::testing::Combine(::testing::ValuesIn(PATHS), ::testing::ValuesIn(BASES)),
                         [](const ::testing::TestParamInfo<CompositorDamage::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
