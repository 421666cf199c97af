// The committed console font (console/font_data.cpp) against what tools/convert_font.py makes from the
// Terminus PSF file Debian ships: a hand edit or a swapped glyph shows here by its code.
#include <gtest/gtest.h>
#include "console/font_data.h"
#include "reference_font.h"

TEST(FontData, CommittedTableIsTheConvertedTerminusFont) {
    for (int code = 0; code < 256; code++)
        for (int row = 0; row < 16; row++)
            ASSERT_EQ(font_bitmap[code][row], reference_font::glyphs[code][row]) << "glyph " << code << " row " << row;
}
