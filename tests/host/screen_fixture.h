// tests/host/screen_fixture.h
// A booted console over a memory framebuffer: memory managers and heap as kmain brings them up, then
// initConsole with a multiboot record describing a 1024x768, 16-bit framebuffer that is a host buffer with
// guard zones on both sides. Cells are read back from the pixels with the glyphs of the Terminus PSF file
// (reference_font.h, made at build time), not the kernel's own table, so a test sees what a person would see on
// the screen and a wrong glyph shows as a wrong character. The framebuffer starts on a 16-byte boundary, or
// `baseOffset` pixels past one; a test that picks the pixel stores gets the default back at the end.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/font_data.h"
#include "console/framebuffer.h"
#include "console/windows.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "reference_font.h"
#include "terminal/terminal.h"

namespace screen {

constexpr u32 WIDTH = 1024;             // the default screen; a fixture may set another before SetUp
constexpr u32 HEIGHT = 768;
constexpr u32 GUARD = 4096;             // pixels of guard zone before and after the framebuffer
constexpr u16 GUARD_VALUE = 0x5A5A;
constexpr u16 UNTOUCHED = 0x0841;       // a colour nothing in these tests draws with
constexpr u32 ALIGN_SLACK = 8;          // pixels (16 bytes) of room to move the framebuffer's start in

struct Cell {
    int character;   // -1 when the pixels match no glyph in these colours
    u16 foreground;
    u16 background;
};

class ScreenTest : public ::testing::Test {
public:   // shared checks in the test files take the fixture by reference
    u32 width = WIDTH;
    u32 height = HEIGHT;
    u32 baseOffset = 0;   // pixels from a 16-byte boundary to the framebuffer's first pixel, below ALIGN_SLACK
    std::vector<u16> memory;
    multiboot_info_t info{};

    // Where the framebuffer starts in `memory`: past the first guard zone, on the next 16-byte boundary,
    // then baseOffset pixels on. Everything else of `memory` is guard.
    u32 frameStart() {
        const uintptr_t guardEnd = reinterpret_cast<uintptr_t>(memory.data() + GUARD);
        return GUARD + static_cast<u32>((-guardEnd & 15) / 2) + baseOffset;
    }
    u16* pixels() { return memory.data() + frameStart(); }

    void SetUp() override {
        memory.assign(GUARD + ALIGN_SLACK + width * height + GUARD, GUARD_VALUE);
        fake::boot_memory();
        setDefaultAttribute(0);
        for (u32 i = 0; i < width * height; i++) pixels()[i] = 0;
        fake::describe_rgb565_framebuffer(info, static_cast<u32>(reinterpret_cast<uintptr_t>(pixels())), width, height);
        initConsole(&info);
        initTerminal();   // as kmain does right after the console
        setMouseCursorVisible(true);
        setMousePosition(0, 0);
        endMouseDrag();
    }

    // The framebuffer dies with the test: the console must not draw into it, nor keep windows, afterwards.
    void TearDown() override {
        closeAllWindows();
        closeWindow(ROOT_WINDOW);
        detachFramebuffer();
        limitPixelStores(TPixelStores::Sse2);
    }

    u16 pixel(u32 x, u32 y) { return pixels()[y * width + x]; }

    bool guardsIntact() {
        const u32 start = frameStart(), end = start + width * height;
        for (u32 i = 0; i < memory.size(); i++)
            if ((i < start || i >= end) && memory[i] != GUARD_VALUE) return false;
        return true;
    }

    // The cell at (column, row) as drawn: the glyph whose lit pixels are exactly the foreground ones.
    Cell cellAt(u32 column, u32 row) {
        const u16 background = pixel(column * 8 + 7, row * 16 + 15);
        u16 foreground = background;
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 8; x++)
                if (pixel(column * 8 + x, row * 16 + y) != background) foreground = pixel(column * 8 + x, row * 16 + y);
        if (foreground == background) return {' ', foreground, background};
        for (int g = 0; g < 256; g++) {
            bool match = true;
            for (u32 y = 0; y < 16 && match; y++)
                for (u32 x = 0; x < 8 && match; x++) {
                    const bool lit = (reference_font::glyphs[g][y] >> (7 - x)) & 1;
                    match = pixel(column * 8 + x, row * 16 + y) == (lit ? foreground : background);
                }
            if (match) return {g, foreground, background};
        }
        return {-1, foreground, background};
    }

    char charAt(u32 column, u32 row) { return static_cast<char>(cellAt(column, row).character); }

    std::string textAt(u32 column, u32 row, u32 length) {
        std::string s;
        for (u32 i = 0; i < length; i++) s += charAt(column + i, row);
        return s;
    }

    // Fills the framebuffer with a colour nothing draws, so the next pass shows which cells it repainted.
    void markUntouched() {
        for (u32 i = 0; i < width * height; i++) pixels()[i] = UNTOUCHED;
    }

    u32 columns() const { return width / 8; }
    u32 rows() const { return height / 16; }

    bool cellTouched(u32 column, u32 row) {
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 8; x++)
                if (pixel(column * 8 + x, row * 16 + y) != UNTOUCHED) return true;
        return false;
    }
};

inline std::string serialText() {
    std::vector<u8> bytes = fake::machine().serial_bytes();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace screen
