// console/framebuffer.cpp
#include "console/framebuffer.h"
#include "console/font_data.h"
#include "kernel/lowlevel.h"

u16 font_masks[256][GLYPH_HEIGHT][GLYPH_WIDTH];
bool consoleReady = false;

namespace {
// Framebuffer words are read and written as 16, 32 and 64 bits; these types may alias the pixel array.
using u32_alias = u32 __attribute__((may_alias));
using u64_alias = u64 __attribute__((may_alias));

u16* framebuffer = nullptr;
u32 framebufferWidth = 0;
u32 framebufferHeight = 0;

constexpr u16 MASK_LIT = 0xFFFF;
constexpr u32 PIXEL_PAIRS = GLYPH_WIDTH / 2;

u16* pixelAddress(u32 x, u32 y) { return framebuffer + y * framebufferWidth + x; }

// The four 32-bit mask words of one glyph row: word k covers pixels 2k and 2k + 1.
const u32_alias* maskRow(u8 glyph, u32 row) { return reinterpret_cast<const u32_alias*>(font_masks[glyph][row]); }

// Cells per call of drawGlyphRow, and the blank run from which a pixel row is filled with a string store.
constexpr u32 GLYPH_ROW_CELLS = 160;
constexpr u32 LONG_BLANK_RUN = 8;
bool glyphBlank[256];   // no pixel of the glyph is lit

void expandFont() {
    for (u32 g = 0; g < FONT_GLYPHS; g++) {
        glyphBlank[g] = true;
        for (u32 r = 0; r < GLYPH_HEIGHT; r++) glyphBlank[g] = glyphBlank[g] && font_bitmap[g][r] == 0;
    }
    for (u32 g = 0; g < FONT_GLYPHS; g++)
        for (u32 r = 0; r < GLYPH_HEIGHT; r++)
            for (u32 p = 0; p < GLYPH_WIDTH; p++)
                font_masks[g][r][p] = (font_bitmap[g][r] >> (GLYPH_WIDTH - 1 - p)) & 1 ? MASK_LIT : 0;
}
}  // namespace

void attachFramebuffer(u16* pixels, u32 width, u32 height) {
    expandFont();
    framebuffer = pixels;
    framebufferWidth = width;
    framebufferHeight = height;
    consoleReady = true;
}

void detachFramebuffer() {
    consoleReady = false;
    framebuffer = nullptr;
    framebufferWidth = framebufferHeight = 0;
}

u16 readPixel16(u32 x, u32 y) { return consoleReady ? *pixelAddress(x, y) : 0; }
void writePixel16(u32 x, u32 y, u16 value) {
    if (consoleReady) *pixelAddress(x, y) = value;
}
u32 readPixel32(u32 x, u32 y) { return consoleReady ? *reinterpret_cast<u32_alias*>(pixelAddress(x, y)) : 0; }
void writePixel32(u32 x, u32 y, u32 value) {
    if (consoleReady) *reinterpret_cast<u32_alias*>(pixelAddress(x, y)) = value;
}
u64 readPixel64(u32 x, u32 y) { return consoleReady ? *reinterpret_cast<u64_alias*>(pixelAddress(x, y)) : 0; }
void writePixel64(u32 x, u32 y, u32 low, u32 high) {
    if (!consoleReady) return;
    u32_alias* p = reinterpret_cast<u32_alias*>(pixelAddress(x, y));
    p[0] = low;
    p[1] = high;
}

void drawGlyph(u8 glyph, u32 column, u32 row, TRGB565 foreground, TRGB565 background) {
    if (!consoleReady) return;
    const u32 f = foreground * 0x10001u;
    const u32 b = background * 0x10001u;
    for (u32 r = 0; r < GLYPH_HEIGHT; r++) {
        const u32_alias* mask = maskRow(glyph, r);
        u32_alias* out = reinterpret_cast<u32_alias*>(pixelAddress(column * GLYPH_WIDTH, row * GLYPH_HEIGHT + r));
        for (u32 k = 0; k < PIXEL_PAIRS; k++) out[k] = (mask[k] & f) | (~mask[k] & b);
    }
}

void drawGlyphRow(u32 column, u32 row, u32 count, const u8* glyphs, const u32* colors) {
    if (!consoleReady) return;
    // Per cell, once: its colours as pixel pairs, its glyph's masks, and how many cells from it on are
    // blank glyphs on the same background (a run that every pixel row fills in one go).
    u32 fore[GLYPH_ROW_CELLS], back[GLYPH_ROW_CELLS], blankRun[GLYPH_ROW_CELLS];
    const u16* masks[GLYPH_ROW_CELLS];
    if (count > GLYPH_ROW_CELLS) count = GLYPH_ROW_CELLS;
    for (u32 k = 0; k < count; k++) {
        fore[k] = (colors[k] >> 16) * 0x10001u;
        back[k] = (colors[k] & 0xFFFF) * 0x10001u;
        masks[k] = &font_masks[glyphs[k]][0][0];
    }
    for (u32 k = count; k-- > 0;)
        blankRun[k] = !glyphBlank[glyphs[k]] ? 0 : k + 1 < count && blankRun[k + 1] && back[k + 1] == back[k] ? blankRun[k + 1] + 1 : 1;

    for (u32 r = 0; r < GLYPH_HEIGHT; r++) {
        u32_alias* out = reinterpret_cast<u32_alias*>(pixelAddress(column * GLYPH_WIDTH, row * GLYPH_HEIGHT + r));
        for (u32 k = 0; k < count;) {
            if (blankRun[k] >= LONG_BLANK_RUN) {
                fill_words(out, back[k], blankRun[k] * PIXEL_PAIRS);
                out += blankRun[k] * PIXEL_PAIRS;
                k += blankRun[k];
                continue;
            }
            const u32_alias* mask = reinterpret_cast<const u32_alias*>(masks[k] + r * GLYPH_WIDTH);
            const u32 f = fore[k], b = back[k];
            out[0] = b ^ (mask[0] & (f ^ b));
            out[1] = b ^ (mask[1] & (f ^ b));
            out[2] = b ^ (mask[2] & (f ^ b));
            out[3] = b ^ (mask[3] & (f ^ b));
            out += PIXEL_PAIRS;
            k++;
        }
    }
}

void drawGlyphTransparent(u8 glyph, i32 x, i32 y, TRGB565 color) {
    if (!consoleReady) return;
    const i64 right = static_cast<i64>(x) + GLYPH_WIDTH;
    const i64 bottom = static_cast<i64>(y) + GLYPH_HEIGHT;
    const bool inside = x >= 0 && y >= 0 && right <= framebufferWidth && bottom <= framebufferHeight;
    // Two pixels a store only where the glyph starts on a pixel pair: the pointer lands on any pixel, and a
    // word store at an odd pixel would be a misaligned one.
    if (inside && (x & 1) == 0) {
        const u32 c = color * 0x10001u;
        for (u32 r = 0; r < GLYPH_HEIGHT; r++) {
            const u32_alias* mask = maskRow(glyph, r);
            u32_alias* out = reinterpret_cast<u32_alias*>(pixelAddress(x, y + r));
            for (u32 k = 0; k < PIXEL_PAIRS; k++) out[k] = (mask[k] & c) | (~mask[k] & out[k]);
        }
        return;
    }
    // Partly off the screen: pixel by pixel, leaving out those beyond the edges.
    for (u32 r = 0; r < GLYPH_HEIGHT; r++) {
        const i64 py = static_cast<i64>(y) + r;
        if (py < 0 || py >= framebufferHeight) continue;
        for (u32 p = 0; p < GLYPH_WIDTH; p++) {
            const i64 px = static_cast<i64>(x) + p;
            if (px < 0 || px >= framebufferWidth || font_masks[glyph][r][p] == 0) continue;
            *pixelAddress(static_cast<u32>(px), static_cast<u32>(py)) = color;
        }
    }
}

void drawGlyphTransparentCell(u8 glyph, u32 column, u32 row, TRGB565 color) {
    drawGlyphTransparent(glyph, static_cast<i32>(column * GLYPH_WIDTH), static_cast<i32>(row * GLYPH_HEIGHT), color);
}
