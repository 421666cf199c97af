// The mouse pointer over a memory framebuffer: clicks and drags through the mouse mailbox
// (console/pointer_input.cpp), and the arrow as drawn, hidden for the fault screen, outlined and clipped at
// the screen's edges (console/pointer.cpp).
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "console/pointer.h"
#include "windows_fixture.h"

using namespace window_tests;

namespace {

TEST_F(Windows, TheFirstClickOnABackgroundWindowOnlyFocusesItTheSecondReachesIt) {
    const u32 back = recordedWindow<0>(5, 5, 20, 5, "back");
    const u32 front = recordedWindow<1>(40, 5, 20, 5, "front");
    redrawWindows();
    events.clear();
    clickAt(8, 7);
    EXPECT_EQ(getFrontWindow(), back);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(front) + ":lose", std::to_string(back) + ":focus"}));
    events.clear();
    clickAt(8, 7);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(back) + ":click 3,2 left"}));
    events.clear();
    clickAt(41, 6, false);   // a right click on a background window: nothing, and no focus
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(getFrontWindow(), back);
}

TEST_F(Windows, UnlistedWindowsGetClicksWithoutFocusAndTitleBarsOnlyFocusListedOnes) {
    const u32 desk = recordedWindow<0>(0, 0, 10, 3, "desk");
    setWindowDecorated(desk, false);
    setWindowListed(desk, false);
    const u32 app = recordedWindow<1>(40, 20, 20, 5, "app");
    redrawWindows();
    events.clear();
    clickAt(2, 1);
    clickAt(3, 2, false);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(desk) + ":click 2,1 left",
                                                std::to_string(desk) + ":click 3,2 right"}));
    EXPECT_EQ(getFrontWindow(), app);
    focusWindow(desk);
    redrawWindows();
    events.clear();
    clickAt(45, 19);   // app's title bar: focus, no click
    EXPECT_EQ(getFrontWindow(), app);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(desk) + ":lose", std::to_string(app) + ":focus"}));
    clickAt(61, 19);   // app's close button: closed at the end of that pass
    EXPECT_EQ(getWindow(app), nullptr);
}

TEST_F(Windows, ADraggedTitleBarMovesTheWindowButItsFrameStopsAtTheLeftEdge) {
    struct Case { i32 x; i32 expected; };
    for (const Case& c : {Case{10, 7}, Case{4, 2}}) {
        const u32 w = newWindow(c.x, 10, 20, 5, "drag");
        clearWindow(w);
        redrawWindows();
        pointTo(static_cast<u32>(c.x) + 5, 9);
        beginMouseDrag();
        redrawWindows();   // takes hold of the title bar
        pointTo(static_cast<u32>(c.x) + 2, 9);   // the pass after the pointer is drawn there moves the window
        redrawWindows();
        endMouseDrag();
        redrawWindows();
        EXPECT_EQ(getWindow(w)->x, c.expected) << c.x;
        EXPECT_EQ(getWindow(w)->y, 10);
        closeWindow(w);
    }
}

TEST_F(Windows, ThePointerIsGlyphZeroInWhiteAndTheFaultScreenCanHideIt) {
    redrawWindows();
    const screen::Cell pointer = cellAt(0, 0);
    EXPECT_EQ(pointer.character, 0);
    EXPECT_EQ(pointer.foreground, COLOR_WHITE);
    setMousePosition(1020, 760);   // hanging over the bottom-right corner: clipped, nothing written beyond
    redrawWindows();
    EXPECT_EQ(pixel(1020, 760), COLOR_WHITE);
    EXPECT_TRUE(guardsIntact());
    setMouseCursorVisible(false);
    setMousePosition(0, 0);
    redrawWindows();
    EXPECT_EQ(cellAt(0, 0).character, ' ');
    EXPECT_EQ(pixel(1020, 760), COLOR_BLACK);
}

}  // namespace

// A click on any frame cell of a window (sides two cells wide, bottom row) is that window's: the front window
// stays in front and the window behind gets neither focus nor a click; a click on a background window's
// frame brings that one forward, without a click event.
TEST_F(Windows, ClicksOnAFrameGoToItsWindowNotTheOneBehind) {
    const u32 back = recordedWindow<0>(10, 5, 40, 12, "back");
    const u32 front = recordedWindow<1>(20, 8, 40, 10, "front");
    redrawWindows();
    events.clear();
    // front's frame: left sides at columns 18 and 19, right sides at 61 and 62, bottom row 19; all over back.
    const std::pair<u32, u32> frontFrame[] = {{18, 12}, {19, 12}, {61, 12}, {62, 12}, {30, 19}, {18, 19}};
    for (const auto& [column, row] : frontFrame) {
        clickAt(column, row);
        EXPECT_EQ(getFrontWindow(), front) << column << "," << row;
        clickAt(column, row, false);
    }
    EXPECT_TRUE(events.empty()) << events.front();
    clickAt(8, 10);   // back's left side, in view: back comes forward, nothing is clicked
    EXPECT_EQ(getFrontWindow(), back);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(front) + ":lose", std::to_string(back) + ":focus"}));
}

// A press and release on the close button closes the window, also where a press on its title bar would drag
// it into the screen first: a window that hangs below the screen's edge.
TEST_F(Windows, APressAndReleaseOnTheCloseButtonClosesAWindowHangingOverTheEdge) {
    const u32 behind = recordedWindow<0>(20, 10, 90, 30, "behind");
    const u32 hanging = recordedWindow<1>(20, 40, 63, 14, "hanging");   // rows 39 to 55: below the last one
    redrawWindows();
    events.clear();
    ASSERT_EQ(charAt(84, 39), 'x');
    pointTo(20 + 63 + 1, 39);   // its "x"
    beginMouseDrag();
    redrawWindows();
    redrawWindows();
    EXPECT_EQ(getWindow(hanging)->y, 40);   // not dragged
    endMouseDrag();
    postMouseClick(true);
    redrawWindows();
    EXPECT_EQ(getWindow(hanging), nullptr);
    EXPECT_EQ(getFrontWindow(), behind);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(hanging) + ":close"}));
}

// The pointer: the white arrow of glyph 0 with a black outline one pixel wide, so on a white page its edge
// shows. Every arrow pixel's neighbours are arrow or outline, every outline pixel touches the arrow.
TEST_F(Windows, ThePointersArrowHasABlackOutlineAllRound) {   // the console has built the font's masks
    int arrow = 0, outline = 0;
    for (i32 dy = -3; dy < 20; dy++)
        for (i32 dx = -3; dx < 12; dx++) {
            const TPointerPixel p = pointerPixel(dx, dy);
            const bool inside = dx >= 0 && dx < 8 && dy >= 0 && dy < 16;
            EXPECT_EQ(p == TPointerPixel::Arrow, inside && font_masks[0][dy][dx] != 0) << dx << "," << dy;
            bool touchesArrow = false;
            for (i32 ny = dy - 1; ny <= dy + 1; ny++)
                for (i32 nx = dx - 1; nx <= dx + 1; nx++) {
                    const TPointerPixel n = pointerPixel(nx, ny);
                    touchesArrow |= n == TPointerPixel::Arrow;
                    if (p == TPointerPixel::Arrow) {
                        EXPECT_NE(n, TPointerPixel::None) << nx << "," << ny;
                    }
                }
            if (p == TPointerPixel::Outline) {
                EXPECT_TRUE(touchesArrow) << dx << "," << dy;
            }
            arrow += p == TPointerPixel::Arrow;
            outline += p == TPointerPixel::Outline;
        }
    EXPECT_EQ(arrow, 40);   // the lit pixels of the arrow's eight rows: 7+6+5+5+6+5+4+2
    EXPECT_GT(outline, 20);
}

TEST_F(Windows, ThePointerShowsOnAWhitePageAndIsClippedAtTheEdges) {
    const u32 page = newWindow(0, 0, 127, 47, "page");
    setWindowDecorated(page, false);
    clearWindowEx(page, combineColors(0x0000, 0xFFFF));
    setMousePosition(100, 200);
    redrawWindows();
    EXPECT_EQ(pixel(100, 200), COLOR_WHITE);   // the tip
    EXPECT_EQ(pixel(99, 199), COLOR_BLACK);    // outline above-left of the tip
    EXPECT_EQ(pixel(107, 200), COLOR_BLACK);   // right of the first row's seven pixels
    EXPECT_EQ(pixel(100, 207), COLOR_BLACK);   // below the arrow's left edge, which ends in its seventh row
    EXPECT_EQ(pixel(100, 209), COLOR_WHITE);
    EXPECT_EQ(pixel(110, 200), COLOR_WHITE);   // the page beyond
    EXPECT_EQ(pixel(101, 212), COLOR_WHITE);
    setMousePosition(1016, 760);   // the driver's limits: the outline's right pixels fall off the screen
    redrawWindows();
    EXPECT_EQ(pixel(1016, 760), COLOR_WHITE);
    EXPECT_EQ(pixel(1015, 759), COLOR_BLACK);
    EXPECT_TRUE(guardsIntact());
    setMousePosition(0, 0);
    redrawWindows();
    EXPECT_EQ(pixel(0, 0), COLOR_WHITE);
    EXPECT_TRUE(guardsIntact());
}
