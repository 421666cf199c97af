// console/framebuffer.h
// The boot loader's linear framebuffer as 16-bit RGB565 pixels, rows following each other without gaps, and
// the font expanded into pixel masks: the pixel and glyph primitives the compositor and the mouse pointer draw
// with. Everything here does nothing until the console has accepted a framebuffer (consoleReady).
#pragma once
#include "lib/types.h"
#include "platform/log.h"   // the colour type

// The expanded font: glyph, row, pixel; each pixel 0xFFFF when lit and 0x0000 when not. A glyph is 256 bytes,
// addressed as glyph code * 256, so drawing combines two pixels at a time as one 32-bit word.
constexpr u32 GLYPH_WIDTH = 8;
constexpr u32 GLYPH_HEIGHT = 16;
extern u16 font_masks[256][GLYPH_HEIGHT][GLYPH_WIDTH];

extern bool consoleReady;

// Takes the framebuffer the console draws on (already reachable at `pixels`) and expands the font; drawing
// is possible from here on. `width` is also the row length in pixels.
void attachFramebuffer(u16* pixels, u32 width, u32 height);
void detachFramebuffer();   // drawing off again: every primitive is ignored

// How drawGlyphRow stores pixels: 32-bit words on every processor, or 16-byte SSE2 stores (one for a cell's
// pixel row) where SSE2 may run: in the kernel once cpu_init has switched SSE on (cpu_sse2_enabled), in a host
// build where the host processor's CPUID reports SSE2. Either paints the same pixels.
enum class TPixelStores : u8 { Words32, Sse2 };
// Takes the widest stores usable now, up to the limit below. attachFramebuffer selects; the kernel selects
// again once cpu_init has run.
void selectPixelStores();
TPixelStores pixelStores();
// The widest stores selectPixelStores may take, and a selection under it: host tests run each path this way.
// Sse2, the default, is no limit.
void limitPixelStores(TPixelStores widest);

// Copies `bytes` from `from` to `to` (the two never overlap) with the pixel stores' width: 16-byte SSE2 moves
// where they are selected, 32-bit words otherwise. The console moves its cells with it: an emulated
// processor takes a string move one word at a time, and a full root console moves 36 KiB for every line.
void copyCellBytes(const void* from, void* to, u32 bytes);

// Single pixels and runs of two and four pixels of row y starting at x. No bounds checks.
u16 readPixel16(u32 x, u32 y);
void writePixel16(u32 x, u32 y, u16 value);
u32 readPixel32(u32 x, u32 y);
void writePixel32(u32 x, u32 y, u32 value);
u64 readPixel64(u32 x, u32 y);
void writePixel64(u32 x, u32 y, u32 low, u32 high);

// Paints the whole 8x16 cell at (column * 8, row * 16). The cell must lie on the screen.
void drawGlyph(u8 glyph, u32 column, u32 row, TRGB565 foreground, TRGB565 background);
// Paints `count` whole cells of one cell row from `column` on: glyph glyphs[k] in the colour pair colors[k]
// (foreground << 16 | background). The same pixels as drawGlyph cell by cell: cells with a glyph lit in
// them all sixteen rows at once, from tables of rows already in a colour pair's colours; stretches of blank
// cells filled a pixel row at a time, one fill for all sixteen when the stretch covers whole rows. Left to
// right, every pixel stored once. The cells must lie on the screen.
void drawGlyphRow(u32 column, u32 row, u32 count, const u8* glyphs, const u32* colors);
// Paints only the lit pixels of a glyph at a pixel position; the unlit ones keep what was there. Pixels that
// fall outside the framebuffer are left out, so the pointer may sit on the last column or row.
void drawGlyphTransparent(u8 glyph, i32 x, i32 y, TRGB565 color);
void drawGlyphTransparentCell(u8 glyph, u32 column, u32 row, TRGB565 color);

// Makes the framebuffer's memory reachable and answers where it now is. The kernel maps every 4 MiB block
// the framebuffer touches at its own address (console/framebuffer_map.cpp); host tests pass their own buffer.
u16* mapFramebuffer(u32 physical, u32 bytes);
