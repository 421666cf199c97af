// console/pointer.cpp
// Draws the pointer's arrow with its outline (console/pointer.h). Where it goes and what its clicks do is the
// pointer's input, console/pointer_input.cpp.
#include "console/pointer.h"
#include "console/console.h"
#include "console/framebuffer.h"

namespace {

constexpr u8 POINTER_GLYPH = 0;
constexpr TRGB565 ARROW_COLOR = COLOR_WHITE;
constexpr TRGB565 OUTLINE_COLOR = COLOR_BLACK;
constexpr i32 OUTLINE = 1;   // pixels of outline around the arrow

bool arrowAt(i32 dx, i32 dy) {
    if (dx < 0 || dy < 0 || dx >= static_cast<i32>(GLYPH_WIDTH) || dy >= static_cast<i32>(GLYPH_HEIGHT)) return false;
    return font_masks[POINTER_GLYPH][dy][dx] != 0;
}

constexpr i32 SHAPE_ROWS = GLYPH_HEIGHT + 2 * OUTLINE, SHAPE_COLUMNS = GLYPH_WIDTH + 2 * OUTLINE;

struct State {
    TPointerPixel shape[SHAPE_ROWS][SHAPE_COLUMNS];   // pointerPixel of every pixel, made at the first drawing
    bool shapeMade;
};
State state;

}  // namespace

TPointerPixel pointerPixel(i32 dx, i32 dy) {
    if (arrowAt(dx, dy)) return TPointerPixel::Arrow;
    for (i32 ny = dy - OUTLINE; ny <= dy + OUTLINE; ny++)
        for (i32 nx = dx - OUTLINE; nx <= dx + OUTLINE; nx++)
            if (arrowAt(nx, ny)) return TPointerPixel::Outline;
    return TPointerPixel::None;
}

void drawPointer(i32 x, i32 y) {
    if (!state.shapeMade) {
        // The font is expanded when a framebuffer is attached; a compositor run before that (a machine
        // without a screen) must not keep an empty shape for the screen that comes later.
        for (i32 r = 0; r < SHAPE_ROWS; r++)
            for (i32 c = 0; c < SHAPE_COLUMNS; c++) {
                state.shape[r][c] = pointerPixel(c - OUTLINE, r - OUTLINE);
                if (state.shape[r][c] == TPointerPixel::Arrow) state.shapeMade = true;
            }
        if (!state.shapeMade) return;
    }
    const PConsoleProperties screen = getConsoleProperties();
    for (i32 dy = -OUTLINE; dy < static_cast<i32>(GLYPH_HEIGHT) + OUTLINE; dy++) {
        const i64 py = static_cast<i64>(y) + dy;
        if (py < 0 || py >= screen->heightPixels) continue;
        for (i32 dx = -OUTLINE; dx < static_cast<i32>(GLYPH_WIDTH) + OUTLINE; dx++) {
            const i64 px = static_cast<i64>(x) + dx;
            if (px < 0 || px >= screen->widthPixels) continue;
            const TPointerPixel kind = state.shape[dy + OUTLINE][dx + OUTLINE];
            if (kind == TPointerPixel::None) continue;
            writePixel16(static_cast<u32>(px), static_cast<u32>(py), kind == TPointerPixel::Arrow ? ARROW_COLOR : OUTLINE_COLOR);
        }
    }
}
