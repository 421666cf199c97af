// The writers over window cell buffers: wrapping at the client width, scrolling at the client height with a
// blank white-on-black last row, clearing, cursor moves clamped to the screen, backspace, and the promise
// that no size or cursor makes a writer touch memory outside a window's buffer. The root console also mirrors
// every byte to COM1, with CR LF at every line break, wraps included.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <string>
#include "screen_fixture.h"

namespace {

using screen::serialText;

constexpr TRGB565Pair WHITE_ON_BLACK = combineColors(COLOR_WHITE, COLOR_BLACK);
constexpr TRGB565Pair GREEN_ON_BLACK = combineColors(COLOR_GREEN, COLOR_BLACK);
constexpr TRGB565Pair RED_ON_WHITE = combineColors(COLOR_RED, COLOR_WHITE);

class Writers : public screen::ScreenTest {
protected:
    u32 small = 0;   // a 5 x 3 window, cleared
    void SetUp() override {
        ScreenTest::SetUp();
        clearScreen();   // start-up may have logged on the root console
        small = newWindow(10, 10, 5, 3, "small");
        clearWindow(small);
    }
    PWindow win(u32 h) { return getWindow(h); }
    std::string rowText(u32 h, u32 row, u32 length) {
        std::string s;
        for (u32 c = 0; c < length; c++) s += static_cast<char>(win(h)->cells[row][c].character);
        return s;
    }
    std::pair<u32, u32> cursor(u32 h) { return {win(h)->cursorColumn, win(h)->cursorRow}; }
};

TEST_F(Writers, WritingWCharactersWrapsToColumnZeroOfTheNextRow) {
    writeStringWND("abcde", small);
    EXPECT_EQ(rowText(small, 0, 5), "abcde");
    EXPECT_EQ(cursor(small), std::make_pair(0u, 1u));
    writeStringExWND("fg", GREEN_ON_BLACK, small);
    EXPECT_EQ(rowText(small, 1, 2), "fg");
    EXPECT_EQ(win(small)->cells[1][0].color, GREEN_ON_BLACK);
    EXPECT_EQ(cursor(small), std::make_pair(2u, 1u));
}

TEST_F(Writers, ARootLineThatWrapsAlsoBreaksTheSerialLog) {
    const u32 w = getConsoleProperties()->maxColumn;   // 127 columns of text at 1024 pixels
    ASSERT_EQ(w, 127u);
    fake::reset();
    writeString(std::string(w, 'a').c_str());
    writeChar('b');
    EXPECT_EQ(serialText(), std::string(w, 'a') + "\r\nb");
    EXPECT_EQ(win(ROOT_WINDOW)->cells[1][0].character, 'b');
}

TEST_F(Writers, ANewlineOnTheLastRowScrollsInABlankWhiteOnBlackRow) {
    setDefaultAttribute(RED_ON_WHITE);   // the new row ignores the default colour
    writeStringLnWND("1", small);
    writeStringLnWND("2", small);
    writeStringWND("3", small);
    EXPECT_EQ(cursor(small), std::make_pair(1u, 2u));
    newLineWND(small);
    EXPECT_EQ(cursor(small), std::make_pair(0u, 2u));
    EXPECT_EQ(rowText(small, 0, 1), "2");
    EXPECT_EQ(rowText(small, 1, 1), "3");
    for (u32 c = 0; c <= 5; c++) {   // columns 0 to w: the compositor shows one more than the text uses
        EXPECT_EQ(win(small)->cells[2][c].character, ' ') << c;
        EXPECT_EQ(win(small)->cells[2][c].color, WHITE_ON_BLACK) << c;
    }
}

TEST_F(Writers, AScrollMovesEveryByteOfEachRowUpAndMarksOnlyTheRowsThatChanged) {
    // A 127 x 6 window: the scroll moves columns 0 to 127 of rows 1 to 5 up one row. Every row holds the
    // same cells, each byte distinct across the row; each case changes one byte of row 0, which the scroll
    // must then overwrite.
    struct Case {
        const char* name;
        u32 column;   // the cell that differs
        u32 byte;     // its byte: 0 the character, 1 to 4 the colours, 5 the flags
    };
    const Case cases[] = {
        {"the first character", 0, 0}, {"a colour byte in the middle", 64, 3}, {"the last cell's flags", 127, 5},
        {"nothing", 0, 6},
    };
    const u32 big = newWindow(0, 0, 127, 6, "big");
    PWindow w = win(big);
    for (const Case& c : cases) {
        for (u32 r = 0; r < 6; r++)
            for (u32 column = 0; column < 160; column++)
                w->cells[r][column] = {static_cast<u8>(column), combineColors(static_cast<u16>(column * 7),
                                                                              static_cast<u16>(column * 13)),
                                       static_cast<u8>(column % 3)};
        if (c.byte < 6) reinterpret_cast<u8*>(&w->cells[0][c.column])[c.byte] ^= 0x5A;
        std::vector<u8> expected(reinterpret_cast<u8*>(w->cells[1]), reinterpret_cast<u8*>(w->cells[1]) + 128 * 6);
        std::memset(w->rowChanged, 0, sizeof(w->rowChanged));
        scrollUpWND(big);
        EXPECT_EQ(std::memcmp(w->cells[0], expected.data(), expected.size()), 0) << c.name;
        EXPECT_EQ(w->rowChanged[0], c.byte < 6 ? 1 : 0) << c.name;
        EXPECT_EQ(w->rowChanged[1], 0) << c.name;   // rows 1 to 4 took identical rows
        EXPECT_EQ(w->rowChanged[5], 1) << c.name;   // the blank row scrolled in
        EXPECT_EQ(w->cells[0][128].character, 128) << c.name;   // column w + 1 on is not moved
        EXPECT_EQ(w->cells[1][128].character, 128) << c.name;
    }
}

TEST_F(Writers, ClearingCoversTheWholeScreenSizeAndSendsTheCursorHome) {
    writeStringWND("abcdefg", small);
    clearWindowEx(small, RED_ON_WHITE);
    EXPECT_EQ(cursor(small), std::make_pair(0u, 0u));
    // The screen's 128 x 48 cells, not the window's 5 x 3.
    for (u32 r = 0; r < 48; r++)
        for (u32 c = 0; c < 128; c++) {
            ASSERT_EQ(win(small)->cells[r][c].character, ' ') << c << "," << r;
            ASSERT_EQ(win(small)->cells[r][c].color, RED_ON_WHITE) << c << "," << r;
        }
}

TEST_F(Writers, CursorMovesWrapAndClampToTheScreen) {
    struct Case { u32 column, row; std::pair<u32, u32> expected; };
    const Case cases[] = {{500, 500, {126, 46}}, {126, 46, {126, 46}}, {3, 2, {3, 2}}, {0, 0, {0, 0}}};
    for (const Case& c : cases) {
        setCursorPosWND(c.column, c.row, small);
        EXPECT_EQ(cursor(small), c.expected) << c.column << "," << c.row;
    }
    setCursorPosWND(4, 0, small);
    cursorRightWND(small);   // past w - 1: column 0 of the same row
    EXPECT_EQ(cursor(small), std::make_pair(0u, 0u));
    setCursorPosWND(1, 2, small);
    writeCharWND('z', small);
    setCursorPosWND(1, 2, small);
    cursorDownWND(small);    // past h - 1: the window scrolls and the row stays
    EXPECT_EQ(cursor(small), std::make_pair(1u, 2u));
    EXPECT_EQ(win(small)->cells[1][1].character, 'z');
}

TEST_F(Writers, BackspaceBlanksTheCharacterBeforeTheCursorAndDoesNothingInColumnZero) {
    writeStringWND("ab", small);
    backspaceWND(small);
    EXPECT_EQ(rowText(small, 0, 2), "a ");
    EXPECT_EQ(cursor(small), std::make_pair(1u, 0u));

    newLineWND(small);
    writeStringWND("q", small);
    setCursorPosWND(0, 1, small);
    backspaceWND(small);
    EXPECT_EQ(cursor(small), std::make_pair(0u, 1u));
    EXPECT_EQ(rowText(small, 1, 1), "q");

    fake::reset();
    backspace();   // root console, column 0: not even COM1 hears of it
    EXPECT_EQ(serialText(), "");
    writeString("xy");
    backspace();
    EXPECT_EQ(serialText(), "xy ");
    EXPECT_EQ(win(ROOT_WINDOW)->cursorColumn, 1u);
    EXPECT_EQ(win(ROOT_WINDOW)->cells[0][1].character, ' ');
}

TEST_F(Writers, WindowWritersNeverTouchTheSerialPortAndIgnoreMissingWindows) {
    const u32 wide = newWindow(2, 1, 40, 3, "wide");
    clearWindow(wide);
    fake::reset();
    writeStringLnWND("quiet", wide);
    writeTaggedLnWND("TAG", "text", wide);
    writeStringLnWND("nobody", 200);
    clearWindow(200);
    setCursorPosWND(1, 1, 200);
    EXPECT_EQ(serialText(), "");
    EXPECT_EQ(rowText(wide, 0, 6), "quiet ");
    EXPECT_EQ(rowText(wide, 1, 12), "[TAG] text  ");
    EXPECT_EQ(cursor(wide), std::make_pair(0u, 2u));
}

struct NumberCase {
    void (*write)(u32 window);
    const char* text;
};
const NumberCase numberCases[] = {
    {[](u32 w) { writeIntWND(-2147483647 - 1, w); }, "-2147483648"},
    {[](u32 w) { writeIntWND(0, w); }, "0"},
    {[](u32 w) { writeHexWND(0xABCDEF, w); }, "0x00ABCDEF"},
    {[](u32 w) { writeHexByteWND(15, w); }, "0F"},
    {[](u32 w) { writeBin8WND(5, w); }, "00000101"},
    {[](u32 w) { writeBin16WND(1, w); }, "0000000000000001"},
};

TEST_F(Writers, NumbersInWindowsUseTheSystemFormats) {
    const u32 wide = newWindow(2, 1, 40, 3, "wide");
    for (const NumberCase& c : numberCases) {
        clearWindow(wide);
        c.write(wide);
        EXPECT_EQ(rowText(wide, 0, std::strlen(c.text)), c.text);
        EXPECT_EQ(cursor(wide), std::make_pair(static_cast<u32>(std::strlen(c.text)), 0u));
    }
}

// The cell writer for programs that lay out their own window (EDIT): each write that changes a cell marks
// its row, so the next compositor pass shows it on the screen (read back from the pixels); a write of what
// the cell holds marks nothing; the cursor stays where it was and COM1 hears nothing.
TEST_F(Writers, TheCellWriterShowsEachChangedCellAndMarksNothingForAnUnchangedOne) {
    struct Step { u32 column, row; u8 character; TRGB565Pair color; bool marks; };
    const Step steps[] = {
        {2, 1, 'Q', GREEN_ON_BLACK, true},
        {2, 1, 'Q', GREEN_ON_BLACK, false},   // the same again
        {2, 1, 'Q', RED_ON_WHITE, true},      // only the colour differs
        {2, 1, 'R', RED_ON_WHITE, true},      // only the character differs
        {4, 2, 'z', GREEN_ON_BLACK, true},    // the last column and row the writers use
        {3, 0, ' ', WHITE_ON_BLACK, false},   // a blank the clear left there already
    };
    writeStringWND("ab", small);
    redrawWindows();   // takes the marks the clear and the text made
    fake::reset();
    PWindow w = win(small);
    for (const Step& step : steps) {
        putCellWND(step.column, step.row, step.character, step.color, small);
        for (u32 r = 0; r < 3; r++)
            EXPECT_EQ(w->rowChanged[r] != 0, step.marks && r == step.row) << step.character << " row " << r;
        redrawWindows();
        const screen::Cell shown = cellAt(10 + step.column, 10 + step.row);
        EXPECT_EQ(shown.character, step.character);
        if (step.character != ' ') {   // a blank lights no pixel
            EXPECT_EQ(shown.foreground, step.color >> 16);
        }
        EXPECT_EQ(shown.background, step.color & 0xFFFF);
    }
    EXPECT_EQ(rowText(small, 0, 5), "ab   ");
    EXPECT_EQ(cursor(small), std::make_pair(2u, 0u));
    EXPECT_EQ(serialText(), "");
}

// The writer's bound is the 64 x 160 buffer, as for every writer: a cell beyond it, or of a handle with no
// window, changes no byte of the window record or of the window allocated right behind it.
TEST_F(Writers, TheCellWriterIgnoresCellsOutsideTheBufferAndHandlesWithoutAWindow) {
    const u32 next = newWindow(3, 3, 4, 4, "next");
    clearWindowEx(next, RED_ON_WHITE);
    struct Case { u32 column, row, window; };
    const Case cases[] = {{CELL_COLUMNS, 0, small},     {0, CELL_ROWS, small},          {CELL_COLUMNS - 1, CELL_ROWS, small},
                          {CELL_COLUMNS, CELL_ROWS - 1, small}, {0xFFFFFFFFu, 0, small}, {0, 0xFFFFFFFFu, small},
                          {1, 1, 200},                  {1, 1, NO_WINDOW},              {1, 1, 100000}};
    std::vector<u8> before(2 * sizeof(TWindow));
    std::memcpy(before.data(), win(small), sizeof(TWindow));
    std::memcpy(before.data() + sizeof(TWindow), win(next), sizeof(TWindow));
    for (const Case& c : cases) {
        putCellWND(c.column, c.row, '#', GREEN_ON_BLACK, c.window);
        EXPECT_EQ(std::memcmp(before.data(), win(small), sizeof(TWindow)), 0) << c.column << "," << c.row << " in " << c.window;
        EXPECT_EQ(std::memcmp(before.data() + sizeof(TWindow), win(next), sizeof(TWindow)), 0) << c.column << "," << c.row;
    }
    // The buffer's last cell is inside the bound, whatever the window's size.
    putCellWND(CELL_COLUMNS - 1, CELL_ROWS - 1, '#', GREEN_ON_BLACK, small);
    EXPECT_EQ(win(small)->cells[CELL_ROWS - 1][CELL_COLUMNS - 1].character, '#');
    EXPECT_EQ(win(small)->rowChanged[CELL_ROWS - 1], 1);
}

// Sizes and cursors the buffer cannot hold: every writer, scroll and clear stays inside the 64 x 160 cells,
// so the window allocated right behind keeps its content.
TEST_F(Writers, NoSizeOrCursorWritesOutsideTheBuffer) {
    struct Case { u32 w, h; };
    const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {1000, 1000}, {160, 64}, {5000, 3}, {3, 5000}};
    for (const Case& c : cases) {
        const u32 big = newWindow(3, 3, c.w, c.h, "big");
        const u32 next = newWindow(3, 3, 4, 4, "next");
        ASSERT_NE(next, 0u);
        clearWindowEx(next, RED_ON_WHITE);
        PWindow n = win(next);
        std::vector<u8> before(sizeof(TWindow));
        std::memcpy(before.data(), n, sizeof(TWindow));
        for (u32 i = 0; i < 40000; i++) writeCharWND(static_cast<u8>('a' + i % 26), big);
        for (u32 i = 0; i < 300; i++) {   // every row a byte-sized cursor can reach
            newLineWND(big);
            writeStringWND("yy", big);
        }
        setCursorPosWND(500, 500, big);
        for (u32 i = 0; i < 300; i++) writeCharWND('z', big);
        for (u32 i = 0; i < 300; i++) backspaceWND(big);
        for (u32 i = 0; i < 300; i++) cursorRightWND(big);
        for (u32 i = 0; i < 300; i++) cursorDownWND(big);
        scrollUpWND(big);
        clearWindow(big);
        EXPECT_EQ(std::memcmp(before.data(), n, sizeof(TWindow)), 0) << c.w << "x" << c.h;
        EXPECT_EQ(std::string(n->title), "next");
        closeWindow(next);
        closeWindow(big);
    }
}

}  // namespace
