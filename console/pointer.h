// console/pointer.h
// The mouse pointer as the compositor draws it: the white arrow of glyph 0 inside a one-pixel black outline,
// so that it shows on white pages as well as on dark backgrounds.
#pragma once
#include "lib/types.h"

enum class TPointerPixel : u8 { None, Outline, Arrow };

// The pixel (dx, dy) from the pointer's hot spot (the arrow's tip, its top-left pixel): dx from -1 to 8 and
// dy from -1 to 16 may be part of it, every other pixel is None.
TPointerPixel pointerPixel(i32 dx, i32 dy);
// Draws the pointer with its tip at pixel (x, y); the pixels beyond the screen's edges are left out.
void drawPointer(i32 x, i32 y);
