// Windows over a memory framebuffer: the window table and its limit, focus order and its events, frame and
// title-bar geometry as drawn, clicks and drags through the mouse mailbox, deferred closing, frames partly
// off the screen, and a compositor that repaints only the cells that changed.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "platform/timer.h"
#include "console/pointer.h"
#include "screen_fixture.h"

namespace {

constexpr TRGB565Pair FRAME = combineColors(0x01C3, 0x07EE);
constexpr TRGB565Pair CLIENT = combineColors(0xFFFF, 0x001F);

// What the handlers saw, in order: "<handle>:<event>" entries, clicks with their arguments.
std::vector<std::string> events;
u32 handleOf[3];   // the handles behind recorder 0, 1 and 2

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

TEST_F(Windows, AFramedWindowAt20_10Of90x30OccupiesColumns18To112AndRows9To41) {
    const u32 w = newWindow(20, 10, 90, 30, "Hi");
    clearWindow(w);
    redrawWindows();
    for (u32 row = 9; row <= 41; row++) {
        for (u32 column : {18u, 19u, 111u, 112u}) EXPECT_EQ(shownCell(column, row).color, FRAME) << column << "," << row;
        EXPECT_NE(shownCell(17, row).color, FRAME) << row;
        EXPECT_NE(shownCell(113, row).color, FRAME) << row;
    }
    for (u32 column = 18; column <= 112; column++) {
        EXPECT_EQ(shownCell(column, 9).color, FRAME) << column;
        EXPECT_EQ(shownCell(column, 41).color, FRAME) << column;
        EXPECT_NE(shownCell(column, 8).color, FRAME) << column;
        EXPECT_NE(shownCell(column, 42).color, FRAME) << column;
    }
    // As drawn on the framebuffer: the close button, the centred title and the focus mark.
    const screen::Cell close = cellAt(111, 9);
    EXPECT_EQ(close.character, 'x');
    EXPECT_EQ(close.foreground, 0x01C3);
    EXPECT_EQ(close.background, 0x07EE);
    EXPECT_EQ(textAt(62, 9, 5), " Hi* ");   // S = (19 + 111) / 2 - 2 / 2 - 1 = 63
    EXPECT_EQ(cellAt(20, 10).background, COLOR_BLACK);   // client area, white on black
}

TEST_F(Windows, TitlesAreCentredMarkedOnlyInFrontAndCutAtTheCloseButton) {
    struct Case { i32 x; u32 w; const char* title; bool front; u32 from; const char* row; };
    const Case cases[] = {
        {20, 90, "Hi", true, 62, " Hi* "},
        {20, 90, "Hi", false, 62, " Hi  "},
        {20, 3, "ABCDEFGHIJ", true, 18, " ABCDEx "},   // longer than the bar: from L = 19, cut at R = 24
        {2, 0, "ABCDEFGHIJ", true, 0, "   x "},         // S = 2 - 5 - 1 < 0: neither title nor mark
        {20, 90, "", true, 18, " * "},                  // an empty title: the mark goes into column L
    };
    for (const Case& c : cases) {
        const u32 w = newWindow(c.x, 5, c.w, 3, c.title);
        clearWindow(w);
        const u32 other = c.front ? 0 : newWindow(100, 30, 5, 5, "other");   // in front of it, elsewhere
        redrawWindows();
        EXPECT_EQ(textAt(c.from, 4, std::string(c.row).size()), c.row) << c.title << " at " << c.x;
        closeWindow(other);
        closeWindow(w);
    }
}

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

// Frames and client areas hanging over every edge: the screen shows the parts that are on it, and nothing
// beyond the framebuffer or outside the windows' own buffers is written.
// Windows over the screen's edges: each is drawn on a screen marked untouched, and every cell the pass paints
// must lie inside the window's frame (two columns left and right, a row above and below) as clipped to the
// screen, or be one of the pointer's cells (0, 0) and (1, 0), where its outline reaches. A cell painted one column past the right edge lands at the start of the
// next pixel row, in column 0, outside every frame that does not reach column 0. Inside, every client cell
// on the screen shows the window's own cell ("edge" in its first row), and the columns of a window wider
// than its cell buffer show the desktop beyond the buffer's last column, not the buffer's next row.
void expectClippedWindows(screen::ScreenTest& t, const std::vector<std::array<i64, 4>>& cases) {
    redrawWindows();   // the first pass paints the whole screen
    for (const auto& c : cases) {
        const i32 x = static_cast<i32>(c[0]), y = static_cast<i32>(c[1]);
        const u32 w = newWindow(x, y, static_cast<u32>(c[2]), static_cast<u32>(c[3]), "over the edge");
        clearWindowEx(w, CLIENT);   // a background the desktop does not have
        writeStringWND("edge", w);
        const std::vector<u16> before(t.pixels(), t.pixels() + t.width * t.height);
        t.markUntouched();
        redrawWindows();
        const i64 left = std::max<i64>(c[0] - 2, 0), right = std::min<i64>(c[0] + c[2] + 2, t.columns() - 1);
        const i64 top = std::max<i64>(c[1] - 1, 0), bottom = std::min<i64>(c[1] + c[3] + 1, t.rows() - 1);
        for (u32 row = 0; row < t.rows(); row++)
            for (u32 column = 0; column < t.columns(); column++) {
                const bool inside = column >= left && column <= right && row >= top && row <= bottom;
                if (!inside && !(row == 0 && column <= 1)) {
                    EXPECT_FALSE(t.cellTouched(column, row)) << "window at " << x << "," << y << " size " << c[2]
                                                             << "x" << c[3] << ": cell " << column << "," << row;
                }
            }
        // The pixels this pass left alone show what they showed before it.
        for (u32 i = 0; i < t.width * t.height; i++)
            if (t.pixels()[i] == screen::UNTOUCHED) t.pixels()[i] = before[i];
        const u16 desktopBackground = static_cast<u16>(getConsoleProperties()->defaultAttribute);
        const i64 clientRight = std::min<i64>(c[0] + c[2], t.columns() - 1);
        const i64 clientBottom = std::min<i64>(c[1] + c[3], t.rows() - 1);
        for (i64 row = std::max<i64>(c[1], 0); row <= clientBottom; row++)
            for (i64 column = std::max<i64>(c[0], 0); column <= clientRight; column++) {
                const i64 inColumn = column - c[0], inRow = row - c[1];
                if (inRow >= CELL_ROWS) continue;
                const screen::Cell cell = t.cellAt(static_cast<u32>(column), static_cast<u32>(row));
                if (row == 0 && column <= 1) continue;   // under the pointer
                if (inColumn >= CELL_COLUMNS) {
                    EXPECT_EQ(cell.background, desktopBackground) << "beyond the buffer: " << column << "," << row;
                    continue;
                }
                if (c[2] >= 4) {   // narrower windows wrap the text onto their next rows
                    const char expected = inRow == 0 && inColumn < 4 ? "edge"[inColumn] : ' ';
                    EXPECT_EQ(cell.character, expected) << "client cell " << column << "," << row;
                }
                const u16 background = static_cast<u16>(getWindow(w)->cells[inRow][inColumn].color);
                EXPECT_EQ(cell.background, background) << "client cell " << column << "," << row;
            }
        EXPECT_TRUE(t.guardsIntact()) << x << "," << y;
        closeWindow(w);
        redrawWindows();
    }
}

TEST_F(Windows, WindowsPartlyOffTheScreenAreClipped) {
    expectClippedWindows(*this, {{-5, -3, 20, 10}, {120, 40, 30, 30}, {-100, 20, 300, 5}, {2, 1, 2000, 2000},
                                 {-2147483647 - 1, -2147483647 - 1, 4000000000u, 4000000000u}, {126, 46, 0, 0},
                                 {124, 5, 4, 3}, {125, 20, 1, 2}});
    // The last of them: its client cell (126, 46) holds "e" and its frame reaches the corner cell.
    const u32 corner = newWindow(126, 46, 0, 0, "corner");
    clearWindow(corner);
    writeStringWND("edge", corner);
    redrawWindows();
    EXPECT_EQ(charAt(126, 46), 'e');
    EXPECT_EQ(cellAt(127, 47).background, 0x07EE);
    closeWindow(corner);
    // A window placed over the left edge shows the rest of its client row from column 0.
    const u32 w = newWindow(-2, 3, 10, 2, "left");
    clearWindow(w);
    writeStringWND("abcdef", w);
    redrawWindows();
    EXPECT_EQ(textAt(0, 3, 4), "cdef");
    EXPECT_TRUE(guardsIntact());
}

// The same edges on an 800x600 screen: 100 columns and 37 rows (the last 8 pixel rows hold no whole cell).
class WindowsOn800x600 : public screen::ScreenTest {
protected:
    WindowsOn800x600() {
        width = 800;
        height = 600;
    }
};

TEST_F(WindowsOn800x600, WindowsPartlyOffTheScreenAreClipped) {
    ASSERT_EQ(getConsoleProperties()->maxColumn, 99u);
    ASSERT_EQ(getConsoleProperties()->maxRow, 36u);
    expectClippedWindows(*this, {{-5, -3, 20, 10}, {90, 30, 30, 30}, {96, 5, 4, 3}, {97, 20, 1, 2},
                                 {2, 1, 2000, 2000}, {98, 35, 0, 0}});
    const u32 w = newWindow(94, 34, 10, 5, "right");
    clearWindow(w);
    writeStringWND("abcdefgh", w);
    redrawWindows();
    EXPECT_EQ(textAt(94, 34, 6), "abcdef");   // columns 94 to 99; the rest is off the screen
    EXPECT_TRUE(guardsIntact());
}

// Only what changed touches the framebuffer: after a full pass, an idle pass repaints nothing but draws the
// pointer, one changed character repaints that cell, and a moving pointer the cells around where it was.
TEST_F(Windows, TheCompositorRepaintsOnlyWhatChanged) {
    const u32 w = newWindow(20, 10, 90, 30, "Hi");
    clearWindow(w);
    redrawWindows();

    auto touched = [&] {
        std::set<std::pair<u32, u32>> cells;
        for (u32 row = 0; row < 48; row++)
            for (u32 column = 0; column < 128; column++)
                if (cellTouched(column, row)) cells.insert({column, row});
        return cells;
    };
    using Cells = std::set<std::pair<u32, u32>>;

    markUntouched();
    redrawWindows();
    // The pointer's arrow lies in cell (0, 0), its outline reaches into cell (1, 0).
    EXPECT_EQ(touched(), Cells({{0, 0}, {1, 0}}));

    writeCharWND('Q', w);   // client cell (0, 0) of the window is screen cell (20, 10)
    markUntouched();
    redrawWindows();
    EXPECT_EQ(touched(), Cells({{0, 0}, {1, 0}, {20, 10}}));
    EXPECT_EQ(charAt(20, 10), 'Q');

    setCursorPosWND(0, 0, w);
    writeCharWND('Q', w);   // the same character again: nothing to repaint
    clearWindow(w);
    clearWindow(w);         // cleared twice: the second clear writes nothing
    markUntouched();
    redrawWindows();
    EXPECT_EQ(touched(), Cells({{0, 0}, {1, 0}, {20, 10}}));
    EXPECT_EQ(charAt(20, 10), ' ');

    setMousePosition(8 * 60, 16 * 44);   // the old pointer rectangle, columns and rows 0 to 2, repaints
    markUntouched();
    redrawWindows();
    // The new pointer's tip is the top-left pixel of cell (60, 44): its outline reaches a pixel up and left,
    // into row 43 and column 59, and a pixel right of the arrow's tail, into column 61.
    EXPECT_EQ(touched(), Cells({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}, {59, 43},
                                {60, 43}, {59, 44}, {60, 44}, {61, 44}}));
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

// Where no shown window covers a cell, the desktop does (blank, in black): with the root console hidden,
// beside an unframed window that reaches the right and bottom edges but not the left one; and nowhere once
// the window covers the whole screen.
TEST_F(Windows, TheDesktopShowsWhereNoShownWindowCoversTheScreen) {
    setMouseCursorVisible(false);   // the pointer would sit on the first cell
    writeStringEx("ROOT TEXT", CLIENT);
    const u32 w = newWindow(5, 0, 200, 200, "wide");
    setWindowDecorated(w, false);
    clearWindowEx(w, CLIENT);
    writeStringWND("window", w);
    redrawWindows();
    EXPECT_EQ(textAt(0, 0, 11), "ROOT window");
    setWindowVisible(ROOT_WINDOW, false);
    redrawWindows();
    EXPECT_EQ(textAt(0, 0, 11), "     window");
    for (u32 row : {0u, 20u, 47u})
        for (u32 column = 0; column < 5; column++) EXPECT_EQ(cellAt(column, row).background, COLOR_BLACK) << column;
    EXPECT_EQ(cellAt(127, 47).background, 0x001F);
    getWindow(w)->x = 0;
    redrawWindows();
    EXPECT_EQ(textAt(0, 0, 7), "window ");
    EXPECT_EQ(cellAt(0, 47).background, 0x001F);
    EXPECT_TRUE(guardsIntact());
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

// Tagged log lines with the timer ticking (interrupts on, as from the timer step of the boot on): each tick
// is the timer interrupt, after which the flag is on again.
class LogRedraw : public Windows {
protected:
    void SetUp() override {
        Windows::SetUp();
        resetTimer();
        timer_add_callback(tick_counter_callback);
        fake::machine().interrupt_flag = true;
        for (u32 i = 0; i < 50; i++) tick();
    }
    void TearDown() override {
        fake::machine().interrupt_flag = false;
        resetTimer();
        Windows::TearDown();
    }
    static void resetTimer() {
        timer_reset();
    }
    static void tick() {
        timer_tick();
        fake::machine().interrupt_flag = true;
    }
};

TEST_F(LogRedraw, ALineInABurstReachesTheScreenTenTicksAfterTheLatestRedraw) {
    writeTaggedLn("T", "one");
    EXPECT_EQ(textAt(1, 0, 6), "T] one");   // column 0 lies under the pointer
    writeTaggedLn("T", "two");
    EXPECT_NE(screen::serialText().find("[T] one \r\n[T] two \r\n"), std::string::npos);   // COM1 has it at once
    for (u32 i = 1; i < 10; i++) {
        tick();
        EXPECT_EQ(textAt(1, 1, 6), "      ") << "tick " << i;
    }
    tick();
    EXPECT_EQ(textAt(1, 1, 6), "T] two");
    for (u32 i = 0; i < 10; i++) tick();
    writeTaggedLn("T", "three");   // after a quiet interval: at once again
    EXPECT_EQ(textAt(1, 2, 8), "T] three");
}

TEST_F(LogRedraw, LinesShowAtOnceWithInterruptsOffOrWithAProgramsWindowOpen) {
    const struct {
        const char* name;
        bool interrupts;
        bool programWindow;
    } cases[] = {{"interrupts off", false, false}, {"a program's window", true, true}};
    for (const auto& c : cases) {
        clearScreen();
        const u32 handle = c.programWindow ? newWindow(100, 40, 10, 3, "program") : 0;
        fake::machine().interrupt_flag = c.interrupts;
        writeTaggedLn("T", "one");
        writeTaggedLn("T", "two");
        EXPECT_EQ(textAt(1, 1, 6), "T] two") << c.name;
        fake::machine().interrupt_flag = true;
        if (handle != 0) closeWindow(handle);
        for (u32 i = 0; i < 10; i++) tick();
    }
}

u32 coverDraws = 0;
void countCoverDraw() { coverDraws++; }

TEST_F(Windows, ALogLineRunsNoCompositorWhileAWindowInFrontCoversTheWholeScreen) {
    // 128 x 48 cells: client columns 0 to 127 and rows 0 to 47 cover all of it. Each case is a window
    // in front of the root console; `runs` says whether a log line runs the compositor once a run has shown
    // the window.
    const struct {
        const char* name;
        i32 x, y;
        u32 w, h;
        bool visible;
        bool runs;
    } cases[] = {
        {"the whole screen", 0, 0, 127, 47, true, false},
        {"one column short", 0, 0, 126, 47, true, true},
        {"one row short", 0, 1, 127, 46, true, true},
        {"the whole screen, hidden", 0, 0, 127, 47, false, true},
    };
    for (const auto& c : cases) {
        const u32 handle = newWindow(0, 0, 1, 1, "cover");
        setWindowDecorated(handle, false);
        PWindow w = getWindow(handle);
        w->x = c.x;
        w->y = c.y;
        w->w = c.w;
        w->h = c.h;
        setWindowVisible(handle, c.visible);
        registerEventHandler(handle, EVENT_DRAW, countCoverDraw);
        coverDraws = 0;
        writeTaggedLn("T", "opened");   // a window new since the last run: this line's run shows it
        EXPECT_EQ(coverDraws, 1u) << c.name;
        coverDraws = 0;
        writeTaggedLn("T", "line");
        EXPECT_EQ(coverDraws, c.runs ? 1u : 0u) << c.name;
        redrawWindows();   // the main loop's next run still shows everything
        EXPECT_EQ(coverDraws, c.runs ? 2u : 1u) << c.name;
        closeWindow(handle);
    }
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
