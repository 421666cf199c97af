// The compositor over a memory framebuffer: frame and title-bar geometry as drawn, frames partly off the
// screen, repainting only the cells that changed, the desktop where no window covers the screen, and the
// pacing of the redraws that tagged log lines ask for.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "platform/timer.h"
#include "windows_fixture.h"

using namespace window_tests;

namespace {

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

// Cells are six bytes, so a client row of an odd number of cells ends in half a word: the last column's
// colours, changed in every byte, reach the screen whatever the window's width, in the pass that follows the
// change and in a full repaint.
TEST_F(Windows, AClientRowsLastCellReachesTheScreenAtEveryWidth) {
    constexpr TRGB565Pair FIRST = combineColors(0x1234, 0x4321), SECOND = combineColors(0xEDCB, 0xBCDE);
    for (const u32 width : {0u, 1u, 2u, 3u, 4u, 5u, 90u, 91u}) {
        const u32 w = newWindow(10, 5, width, 3, "width");
        clearWindow(w);
        for (const TRGB565Pair color : {FIRST, SECOND}) {
            setCursorPosWND(width, 1, w);
            writeCharExWND('Q', color, w);
            redrawWindows();
            const screen::Cell shown = cellAt(10 + width, 6);
            EXPECT_EQ(shown.character, 'Q') << width;
            EXPECT_EQ(combineColors(shown.foreground, shown.background), color) << width;
        }
        repaintScreen();
        redrawWindows();
        const screen::Cell repainted = cellAt(10 + width, 6);
        EXPECT_EQ(combineColors(repainted.foreground, repainted.background), SECOND) << width;
        closeWindow(w);
    }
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

// Start-up's first screen: held lines reach COM1 at once and the screen together on the release.
TEST_F(Windows, HeldLogLinesReachTheScreenTogetherWhenReleased) {
    holdLogRedraws();
    writeTaggedLn("T", "one");
    writeTaggedLn("T", "two");
    EXPECT_EQ(textAt(1, 0, 6), "      ");
    EXPECT_EQ(textAt(1, 1, 6), "      ");
    EXPECT_NE(screen::serialText().find("[T] one \r\n[T] two \r\n"), std::string::npos);
    releaseLogRedraws();
    EXPECT_EQ(textAt(1, 0, 6), "T] one");
    EXPECT_EQ(textAt(1, 1, 6), "T] two");
    writeTaggedLn("T", "three");   // released: at once again
    EXPECT_EQ(textAt(1, 2, 8), "T] three");
    EXPECT_TRUE(redrawComposedRows());
    releaseLogRedraws();           // nothing pending: no run, so the latest is still the one that composed
    EXPECT_TRUE(redrawComposedRows());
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
