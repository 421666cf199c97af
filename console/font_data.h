// console/font_data.h
// The console font as bitmaps: one byte per glyph row, the leftmost pixel in the most significant bit.
// The console expands it into pixel masks at start-up. Tests decode the screen with glyphs read from the
// Terminus PSF file instead, and a host test holds this table to that file.
#pragma once
#include "lib/types.h"

constexpr u32 FONT_GLYPHS = 256;
constexpr u32 FONT_GLYPH_ROWS = 16;
constexpr u32 FONT_GLYPH_COLUMNS = 8;

extern const u8 font_bitmap[FONT_GLYPHS][FONT_GLYPH_ROWS];
