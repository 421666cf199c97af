// drawGlyphRow against the Terminus glyphs read from Debian's PSF file: every pixel of the painted cells is the
// foreground where the reference glyph lights it and the background elsewhere, and no other pixel changes.
// The rows of cells take every way the painter has: every glyph, every colour pair of a palette, blank
// stretches of every length up to whole rows (stored word by word or in one string store), backgrounds that
// change from cell to cell, long stretches of more colour pairs than the painter keeps rendered, cells on the
// screen's edges, on 1024x768 and on 800x600, with the 32-bit stores and with the SSE2 ones, from a framebuffer
// on a 16-byte boundary and from one off it (its start, or its rows of 2040 bytes).
#include <gtest/gtest.h>
#include <cpuid.h>
#include <string>
#include <tuple>
#include <vector>
#include "console/framebuffer.h"
#include "screen_fixture.h"

namespace {

struct PaintedCell {
    u8 glyph;
    u16 foreground;
    u16 background;
};

// A row of cells, painted from `column` of cell row `row` on (a negative place counts from the last column or
// row: -1 is the last).
struct GlyphRowCase {
    const char* name;
    int column;
    int row;
    std::vector<PaintedCell> cells;
};

constexpr u16 PALETTE[] = {0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x8410, 0x01C3, 0x07EE, 0xAAAA, 0x5555};
constexpr u16 BLACK = 0x0000, WHITE = 0xFFFF, TEAL = 0x0210;

std::vector<PaintedCell> text(const std::string& s, u16 foreground, u16 background) {
    std::vector<PaintedCell> cells;
    for (char c : s) cells.push_back({static_cast<u8>(c), foreground, background});
    return cells;
}

std::vector<PaintedCell> operator+(std::vector<PaintedCell> a, const std::vector<PaintedCell>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<PaintedCell> blanks(u32 count, u16 background) { return text(std::string(count, ' '), WHITE, background); }

std::vector<PaintedCell> glyphRange(u32 first, u32 count, u16 foreground, u16 background) {
    std::vector<PaintedCell> cells;
    for (u32 g = first; g < first + count; g++) cells.push_back({static_cast<u8>(g), foreground, background});
    return cells;
}

// Every ordered pair of the palette, foreground equal to background included, on one glyph.
std::vector<PaintedCell> everyColourPair(u8 glyph) {
    std::vector<PaintedCell> cells;
    for (u16 f : PALETTE)
        for (u16 b : PALETTE) cells.push_back({glyph, f, b});
    return cells;
}

// Text, then blank stretches of 1 to 8 cells, alternately on the text's background and on another one.
std::vector<PaintedCell> blankStretches() {
    std::vector<PaintedCell> cells;
    for (u32 length = 1; length <= 8; length++)
        cells = cells + text("ab", WHITE, BLACK) + blanks(length, length % 2 ? BLACK : TEAL) + text("g", BLACK, TEAL);
    return cells;
}

// Letters and blanks, each cell on the next colour of the palette.
std::vector<PaintedCell> backgroundEachCell(u32 count) {
    std::vector<PaintedCell> cells;
    for (u32 k = 0; k < count; k++)
        cells.push_back({static_cast<u8>(k % 3 == 0 ? ' ' : 'a' + k % 26), PALETTE[(k + 3) % 10], PALETTE[k % 10]});
    return cells;
}

// A line of the log, then the rest of the row blank: the layout of most of the screen.
std::vector<PaintedCell> logLine(u32 columns) {
    std::vector<PaintedCell> cells = text("[KERNEL] Memory: 127 MiB free, 3 tasks, pid 1 running.", 0x07EE, BLACK);
    return cells + blanks(columns - cells.size(), BLACK);
}

// A row through a framed window: background, frame, client text on the window's colours, frame, background.
std::vector<PaintedCell> windowRow(u32 columns) {
    std::vector<PaintedCell> cells = blanks(10, BLACK) + blanks(2, 0x07EE) + text("kovex> ls /disk/0", WHITE, TEAL) +
                                     blanks(40, TEAL) + blanks(2, 0x07EE);
    return cells + text("log", 0x07EE, BLACK) + blanks(columns - cells.size() - 3, BLACK);
}

// Stretches of 20 letters, each in the next pair of five colour pairs.
std::vector<PaintedCell> colourStretches(const u16 (&foregrounds)[5], u16 background) {
    std::vector<PaintedCell> cells;
    for (u16 f : foregrounds) cells = cells + text("The quick brown fox.", f, background);
    return cells;
}
constexpr u16 WARM[5] = {0xF800, 0xFBE0, 0xFFE0, 0xF81F, 0xFFFF};
constexpr u16 COLD[5] = {0x001F, 0x07FF, 0x07E0, 0x841F, 0x0000};

std::vector<GlyphRowCase> cases(u32 columns) {
    return {
        {"glyphs 0 to 127", 0, 0, glyphRange(0, 128 < columns ? 128 : columns, WHITE, BLACK)},
        {"glyphs 128 to 255 on the last row", 0, -1, glyphRange(128, 128 < columns ? 128 : columns, 0xF800, 0x001F)},
        {"every colour pair on a letter", 0, 3, everyColourPair('M')},
        {"every colour pair on a glyph with full rows", 0, 5, everyColourPair(1)},
        {"every colour pair on a blank glyph", 0, 7, everyColourPair(' ')},
        {"blank stretches of 1 to 8 cells", 3, 9, blankStretches()},
        {"a whole row blank", 0, 11, blanks(columns, TEAL)},
        {"a whole row blank, one lit cell in the middle", 0, 12,
         blanks(60, TEAL) + text("x", WHITE, TEAL) + blanks(columns - 61, TEAL)},
        {"a log line and the rest blank", 0, 13, logLine(columns)},
        {"a row through a window", 0, 14, windowRow(columns)},
        {"a background for each cell", 0, 15, backgroundEachCell(64)},
        {"foregrounds change, the background stays", 0, 16,
         text("abc", 0xF800, TEAL) + text("def", 0x07E0, TEAL) + text("   ", 0x001F, TEAL)},
        {"one cell in the first column", 0, 17, text("W", WHITE, BLACK)},
        {"one cell in the last column", -1, 18, text("W", WHITE, BLACK)},
        {"one blank cell in the last column of the last row", -1, -1, blanks(1, TEAL)},
        {"the last three cells of the last row", -3, -1, text("a", WHITE, BLACK) + blanks(2, TEAL)},
        {"a run in the middle of a row", 40, 20, text("   middle   ", BLACK, 0xFFFF)},
        // Ten pairs in long stretches, more than the painter keeps tables for, then the first five again.
        {"stretches in five warm colours", 0, 21, colourStretches(WARM, TEAL)},
        {"stretches in five cold colours", 0, 22, colourStretches(COLD, 0x8410)},
        {"the warm colours again", 0, 23, colourStretches(WARM, TEAL)},
    };
}

// The screens the cases are painted on.
struct Layout {
    const char* name;
    u32 width, height;
    u32 baseOffset;   // pixels past a 16-byte boundary
};
const Layout LAYOUTS[] = {
    {"at1024x768", 1024, 768, 0},
    {"at1024x768From2BytesPastA16ByteBoundary", 1024, 768, 1},
    {"at1024x768From8BytesPastA16ByteBoundary", 1024, 768, 4},
    {"at800x600", 800, 600, 0},
    {"at1020x600WhoseRowsOf2040BytesLeave16ByteBoundaries", 1020, 600, 0},
};

// The pixel stores a run paints with.
struct StoresPath {
    const char* name;
    TPixelStores stores;
};
const StoresPath PATHS[] = {{"With32BitStores", TPixelStores::Words32}, {"WithSse2Stores", TPixelStores::Sse2}};

class GlyphRow : public screen::ScreenTest, public ::testing::WithParamInterface<std::tuple<Layout, StoresPath>> {
protected:
    GlyphRow() {
        width = std::get<0>(GetParam()).width;
        height = std::get<0>(GetParam()).height;
        baseOffset = std::get<0>(GetParam()).baseOffset;
    }
    void SetUp() override {
        ScreenTest::SetUp();
        const TPixelStores stores = std::get<1>(GetParam()).stores;
        limitPixelStores(stores);
        if (pixelStores() != stores) GTEST_SKIP() << "this processor has no SSE2";
    }

    // Paints the case on a screen of UNTOUCHED pixels; the first pixel that differs from what the reference
    // glyphs make, inside the cells or outside them, fails it.
    ::testing::AssertionResult paints(const GlyphRowCase& c) {
        markUntouched();
        const u32 column = c.column < 0 ? columns() + c.column : c.column;
        const u32 row = c.row < 0 ? rows() + c.row : c.row;
        std::vector<u8> glyphs;
        std::vector<u32> colors;
        for (const PaintedCell& cell : c.cells) {
            glyphs.push_back(cell.glyph);
            colors.push_back(static_cast<u32>(cell.foreground) << 16 | cell.background);
        }
        drawGlyphRow(column, row, glyphs.size(), glyphs.data(), colors.data());
        if (!guardsIntact()) return ::testing::AssertionFailure() << "a guard zone was written";
        for (u32 y = 0; y < height; y++)
            for (u32 x = 0; x < width; x++) {
                u16 expected = screen::UNTOUCHED;
                const u32 cellColumn = x / 8, cellRow = y / 16;
                if (cellRow == row && cellColumn >= column && cellColumn < column + c.cells.size()) {
                    const PaintedCell& cell = c.cells[cellColumn - column];
                    const bool lit = (reference_font::glyphs[cell.glyph][y % 16] >> (7 - x % 8)) & 1;
                    expected = lit ? cell.foreground : cell.background;
                }
                if (pixel(x, y) != expected)
                    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is 0x" << std::hex
                                                         << pixel(x, y) << ", not 0x" << expected;
            }
        return ::testing::AssertionSuccess();
    }
};

TEST_P(GlyphRow, EveryPaintedPixelIsTheReferenceGlyphsInTheCellsColours) {
    ASSERT_EQ(columns(), width / 8);
    for (const GlyphRowCase& c : cases(columns())) {
        ASSERT_LE(c.cells.size() + (c.column < 0 ? columns() + c.column : c.column), columns()) << c.name;
        EXPECT_TRUE(paints(c)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, GlyphRow, ::testing::Combine(::testing::ValuesIn(LAYOUTS), ::testing::ValuesIn(PATHS)),
                         [](const ::testing::TestParamInfo<GlyphRow::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// The stores selectPixelStores takes on this host: SSE2 where the processor's CPUID (read here with the
// compiler's own helper) reports it, unless limited to 32-bit words.
TEST(PixelStores, TheHostTakesSse2WhereItsCpuidReportsItUnlessLimitedToWords) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    const bool sse2 = (edx & (1u << 26)) != 0;
    selectPixelStores();
    EXPECT_EQ(pixelStores(), sse2 ? TPixelStores::Sse2 : TPixelStores::Words32);
    limitPixelStores(TPixelStores::Words32);
    EXPECT_EQ(pixelStores(), TPixelStores::Words32);
    selectPixelStores();   // the limit holds for every later selection, attachFramebuffer's too
    EXPECT_EQ(pixelStores(), TPixelStores::Words32);
    limitPixelStores(TPixelStores::Sse2);
    EXPECT_EQ(pixelStores(), sse2 ? TPixelStores::Sse2 : TPixelStores::Words32);
}

// copyCellBytes on either store path: every length that exercises the 64-byte steps, the 16-byte steps and
// the bytes left over, from and to addresses off any alignment, and never a byte outside the range.
TEST(PixelStores, CellCopiesMoveExactlyTheirBytesOnEitherPath) {
    const TPixelStores paths[] = {TPixelStores::Words32, TPixelStores::Sse2};
    const u32 lengths[] = {0, 1, 3, 4, 15, 16, 17, 63, 64, 65, 127, 768, 771};
    const u32 offsets[] = {0, 1, 6};
    for (TPixelStores path : paths) {
        limitPixelStores(path);
        for (u32 length : lengths) {
            for (u32 offset : offsets) {
                std::vector<u8> from(length + 16), to(length + 16, 0xEE);
                for (u32 i = 0; i < from.size(); i++) from[i] = static_cast<u8>(i * 7 + 1);
                copyCellBytes(from.data() + offset, to.data() + 3, length);
                for (u32 i = 0; i < to.size(); i++) {
                    const u8 expected = i >= 3 && i < 3 + length ? from[offset + i - 3] : 0xEE;
                    ASSERT_EQ(to[i], expected) << "stores " << static_cast<int>(path) << ", " << length
                                               << " bytes from offset " << offset << ", byte " << i;
                }
            }
        }
    }
    limitPixelStores(TPixelStores::Sse2);
}

}  // namespace
