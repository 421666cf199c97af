// The window records and their API over a memory framebuffer: the window table and its limit, focus order
// and its events, keys to the front window, deferred closing, closing all windows, where new windows open
// (placeWindow), and Ctrl+Alt+N going through the windows.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "windows_fixture.h"

using namespace window_tests;

namespace {

TEST_F(Windows, TwoHundredFiftyFourWindowsFitAndThe255thIsRefused) {
    for (u32 i = 1; i <= 254; i++) ASSERT_EQ(newWindow(2, 1, 10, 5, "w"), i);
    EXPECT_EQ(newWindow(2, 1, 10, 5, "w"), 0u);
    closeWindow(77);
    EXPECT_EQ(newWindow(2, 1, 10, 5, "again"), 77u);   // the lowest free handle
}

TEST_F(Windows, FocusMovesToTheNewWindowAndClosingRestoresTheOneBehindWithoutAFocusEvent) {
    const u32 a = recordedWindow<0>(5, 5, 20, 5, "A");
    const u32 b = newWindow(30, 5, 20, 5, "B");   // no handlers yet: it cannot hear its own focus
    handleOf[1] = b;
    registerEventHandler(b, EVENT_CLOSE, onClose<1>);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(a) + ":lose"}));
    EXPECT_EQ(getFrontWindow(), b);
    events.clear();
    closeWindow(b);
    EXPECT_EQ(getFrontWindow(), a);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(b) + ":close"}));   // and no focus for A
    focusWindow(ROOT_WINDOW);
    focusWindow(a);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(b) + ":close", std::to_string(a) + ":lose",
                                                std::to_string(a) + ":focus"}));
}

u32 selfClosing = 0;
void closeMyself(PKeyInfo) { markWindowForClose(selfClosing); }

TEST_F(Windows, AWindowMarkedForCloseInItsKeyHandlerLivesUntilTheEndOfTheNextPass) {
    selfClosing = recordedWindow<0>(5, 5, 10, 3, "bye");
    registerEventHandler(selfClosing, EVENT_KEY_PRESSED, closeMyself);
    registerEventHandler(selfClosing, EVENT_DRAW, onDraw<0>);
    TKeyInfo key = {'q', true, false, false, false};
    consoleKeyHandler(&key);
    ASSERT_NE(getWindow(selfClosing), nullptr);
    events.clear();
    redrawWindows();
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(selfClosing) + ":draw",
                                                std::to_string(selfClosing) + ":close"}));
    EXPECT_EQ(getWindow(selfClosing), nullptr);
}

std::vector<TKeyInfo> keysSeen;
void recordKey(PKeyInfo key) { keysSeen.push_back(*key); }

TEST_F(Windows, KeysGoToTheFrontWindowOnlyAndCtrlAltCombinationsAreSwallowed) {
    const u32 back = newWindow(5, 5, 10, 3, "back");
    registerEventHandler(back, EVENT_KEY_PRESSED, recordKey);
    newWindow(30, 5, 10, 3, "front, deaf");
    keysSeen.clear();
    TKeyInfo a = {'a', true, false, false, false};
    consoleKeyHandler(&a);
    EXPECT_TRUE(keysSeen.empty());
    focusWindow(back);
    TKeyInfo combos[] = {{'x', true, false, true, true}, {'c', true, false, true, true}, {'b', true, true, true, false}};
    for (TKeyInfo& k : combos) consoleKeyHandler(&k);
    ASSERT_EQ(keysSeen.size(), 1u);
    EXPECT_EQ(keysSeen[0].keyCode, 'b');
    EXPECT_TRUE(keysSeen[0].ctrlDown && keysSeen[0].shiftDown && !keysSeen[0].altDown);
    EXPECT_TRUE(terminalRequested());   // Ctrl+Alt+C asked for the terminal
    redrawWindows();
    EXPECT_FALSE(terminalRequested());
}

TEST_F(Windows, ClosingAllWindowsLeavesTheRootConsoleAloneWithoutCloseEvents) {
    recordedWindow<0>(5, 5, 10, 3, "one");
    recordedWindow<1>(30, 5, 10, 3, "two");
    writeString("root text");
    events.clear();
    setMouseCursorVisible(false);   // as the fault screen does
    closeAllWindows();
    EXPECT_TRUE(events.empty());
    for (u32 h = 1; h < WINDOW_SLOTS; h++) ASSERT_EQ(getWindow(h), nullptr) << h;
    redrawWindows();
    EXPECT_EQ(textAt(0, 0, 9), "root text");
    EXPECT_EQ(cellAt(5, 4).background, COLOR_BLACK);   // no frame left where "one" was
}

}  // namespace

namespace {

// Where placeWindow puts a window, alone and among others, on screens from 640x480 to 1280x1024: the frame
// always lies between column 0 and the last column and between row 0 and the last row of the area.
struct PlacementCase {
    const char* what;
    u32 maxColumn, lastRow;                  // the screen's last column, the area's last row
    TWindowPlace asked;
    std::vector<TWindowPlace> open;          // the open windows, the one opened last at the back
    TWindowPlace expected;
};

const PlacementCase placementCases[] = {
    {"fits: as asked", 127, 46, {20, 10, 90, 30}, {}, {20, 10, 90, 30}},
    {"below the taskbar: moved up", 127, 46, {20, 40, 63, 14}, {}, {20, 31, 63, 14}},
    {"over the right edge: moved left", 127, 46, {100, 5, 40, 5}, {}, {85, 5, 40, 5}},
    {"over the top-left corner: moved in", 127, 46, {-5, -3, 10, 5}, {}, {2, 1, 10, 5}},
    {"larger than the screen: made to fit", 127, 46, {0, 0, 200, 100}, {}, {2, 1, 123, 44}},
    {"the terminal on 800x600", 99, 35, {20, 10, 90, 30}, {}, {7, 4, 90, 30}},
    {"the terminal on 640x480", 79, 28, {20, 10, 90, 30}, {}, {2, 1, 75, 26}},
    {"the terminal on 1280x1024", 159, 62, {20, 10, 90, 30}, {}, {20, 10, 90, 30}},
    {"clear of the last window's corner: as asked", 127, 46, {20, 31, 63, 14}, {{20, 10, 90, 30}}, {20, 31, 63, 14}},
    {"on the last window's corner: a step on", 127, 46, {20, 40, 63, 14}, {{20, 31, 63, 14}}, {22, 31, 63, 14}},
    {"a step down where there is room", 127, 46, {20, 10, 63, 14}, {{20, 10, 63, 14}}, {22, 11, 63, 14}},
    {"a step that lands on another open window: one more", 127, 46, {20, 40, 63, 14},
     {{22, 31, 63, 14}, {20, 31, 63, 14}}, {24, 31, 63, 14}},
    {"at the right edge the steps wrap round to the left", 127, 46, {62, 40, 63, 14}, {{62, 31, 63, 14}},
     {3, 31, 63, 14}},
    {"the corner of an older window may be covered", 127, 46, {20, 40, 63, 14},
     {{20, 30, 63, 14}, {60, 5, 20, 5}}, {20, 31, 63, 14}},
    {"at the bottom-right no step clears the corner: the first free place", 127, 46, {62, 40, 63, 14},
     {{3, 31, 63, 14}, {62, 31, 63, 14}}, {5, 31, 63, 14}},
};

}  // namespace

TEST(WindowPlacement, WindowsOpenInsideTheAreaAndStepAwayFromTheLastOne) {
    for (const PlacementCase& c : placementCases) {
        const TWindowPlace* latest = c.open.empty() ? nullptr : &c.open.back();
        const TWindowPlace p = placeWindow(c.asked, c.maxColumn, c.lastRow, latest, c.open.data(),
                                           static_cast<u32>(c.open.size()));
        EXPECT_EQ(p.x, c.expected.x) << c.what;
        EXPECT_EQ(p.y, c.expected.y) << c.what;
        EXPECT_EQ(p.w, c.expected.w) << c.what;
        EXPECT_EQ(p.h, c.expected.h) << c.what;
        EXPECT_GE(p.x - 2, 0) << c.what;
        EXPECT_LE(p.x + static_cast<i64>(p.w) + 2, c.maxColumn) << c.what;
        EXPECT_GE(p.y - 1, 0) << c.what;
        EXPECT_LE(p.y + static_cast<i64>(p.h) + 1, c.lastRow) << c.what;
    }
}

// Eight programs asking for the same place below the screen, as they do, open one after another: each lies in
// the area, none sits where another does, and each leaves the top-left corner of the one before it in view.
TEST_F(Windows, ProgramsAskingForOnePlaceOpenAsAStaircaseInTheArea) {
    setWindowArea(46);
    std::vector<u32> opened;
    for (int i = 0; i < 8; i++) {
        opened.push_back(newWindow(20, 40, i % 2 ? 60 : 63, i % 2 ? 20 : 14, "PROGRAM"));
        clearWindow(opened.back());
    }
    redrawWindows();
    std::set<std::pair<i32, i32>> places;
    for (size_t i = 0; i < opened.size(); i++) {
        const PWindow w = getWindow(opened[i]);
        EXPECT_LE(w->y + static_cast<i32>(w->h) + 1, 46) << i;
        EXPECT_TRUE(places.insert({w->x, w->y}).second) << i;
        if (i == 0) continue;
        const PWindow before = getWindow(opened[i - 1]);
        // The corner cell of the frame before it is a frame cell of that window on the screen.
        const screen::Cell corner = cellAt(static_cast<u32>(before->x - 2), static_cast<u32>(before->y - 1));
        EXPECT_EQ(corner.background, 0x07EE) << i;
        EXPECT_GT(w->x - 2, before->x - 2) << i;
    }
    // Without an area (as before the desktop exists) a window opens where it asks.
    setWindowArea(0);
    const u32 asked = newWindow(20, 40, 63, 14, "AS ASKED");
    EXPECT_EQ(getWindow(asked)->y, 40);
    closeWindow(asked);
    for (u32 handle : opened) closeWindow(handle);
}

TKeyInfo nextWindowKey() { return TKeyInfo{NEXT_WINDOW_KEY, true, false, true, true}; }
std::vector<u32> keysTo;
void keyToA(PKeyInfo) { keysTo.push_back(handleOf[0]); }

// Ctrl+Alt+N brings the hindmost shown, listed window to the front at the next pass: pressed again and again
// it goes through every such window in turn; unlisted and hidden windows are passed over, and the key
// reaches no window.
TEST_F(Windows, CtrlAltNGoesThroughTheListedWindowsInTurn) {
    const u32 a = recordedWindow<0>(5, 5, 10, 3, "A");
    registerEventHandler(a, EVENT_KEY_PRESSED, keyToA);
    const u32 unlisted = newWindow(40, 5, 10, 3, "unlisted");
    setWindowListed(unlisted, false);
    const u32 b = newWindow(60, 5, 10, 3, "B");
    const u32 hidden = newWindow(80, 5, 10, 3, "hidden");
    setWindowVisible(hidden, false);
    const u32 c = newWindow(100, 5, 10, 3, "C");
    redrawWindows();
    keysTo.clear();
    ASSERT_EQ(getFrontWindow(), c);
    struct Step { u32 presses; u32 front; };
    const Step steps[] = {{1, a}, {1, b}, {1, c}, {1, a}, {2, c}, {3, c}};
    for (const Step& s : steps) {
        for (u32 i = 0; i < s.presses; i++) {
            TKeyInfo key = nextWindowKey();
            consoleKeyHandler(&key);
        }
        redrawWindows();
        EXPECT_EQ(getFrontWindow(), s.front) << s.presses;
    }
    EXPECT_TRUE(keysTo.empty());
    EXPECT_TRUE(getWindow(hidden)->visible == false && getWindow(unlisted)->listed == false);
}
