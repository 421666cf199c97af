// console/framebuffer.cpp
// SSE2 intrinsics, used only in functions compiled for SSE2 (target("sse2")). A compiler header, before the
// kernel's: in host builds it brings the C library's, whose names lib/types.h renames.
#include <emmintrin.h>
#include "console/framebuffer.h"
#include "console/font_data.h"
#include "platform/cpu.h"
#include "platform/lowlevel.h"

u16 font_masks[256][GLYPH_HEIGHT][GLYPH_WIDTH];
bool consoleReady = false;

namespace {
// Framebuffer words are read and written as 16, 32 and 64 bits; these types may alias the pixel array.
using u32_alias = u32 __attribute__((may_alias));
using u64_alias = u64 __attribute__((may_alias));

constexpr u16 MASK_LIT = 0xFFFF;
constexpr u32 PIXEL_PAIRS = GLYPH_WIDTH / 2;

// Glyph rows already in the colours of one colour pair: words[bits] are the four words of a row whose font
// byte is `bits`, so that painting a row is four loads and four stores. A few pairs are kept, the oldest
// making room; a pair gets its table when the cells of it to be painted one after the other without one
// (the stretch at hand included) reach BUILD_AFTER_CELLS, so that cells of ever-changing colours never pay
// for building tables they would not use again.
constexpr u32 COLOUR_TABLES = 8;
constexpr u32 BUILD_AFTER_CELLS = 16;
struct TColourTable {
    // The pair, written after the words: a compositor run that the fault screen breaks off in the middle of
    // building a table leaves it unused by the fault screen's own run.
    volatile bool ready;
    u32 colors;
    alignas(16) u32 words[256][PIXEL_PAIRS];   // a row's words are one SSE2 load
};

struct State {
    u16* framebuffer;
    u32 framebufferWidth;
    u32 framebufferHeight;
    // Pixel-pair masks of one glyph row: rowMasks[bits][k] covers pixels 2k (low half) and 2k + 1 of the row
    // whose font byte is `bits` (the leftmost pixel in the most significant bit).
    alignas(16) u32 rowMasks[256][PIXEL_PAIRS];   // a row's masks are one SSE2 load
    bool glyphBlank[256];      // the glyph lights no pixel
    TColourTable colourTables[COLOUR_TABLES];
    u32 nextColourTable;
    u32 candidateColors;       // the pair of the latest cells painted without a table, and how many in a row
    u32 candidateCells;
    bool wordStoresOnly;       // limitPixelStores(Words32): false, no limit, at load
    volatile bool sse2Painting;   // a paint is inside paintPixelRowsSse2, or a copy inside copyBytesSse2
};
State state;

// The stores selectPixelStores took. Kept under a name of its own: the system tests read it from the kernel
// image.
TPixelStores selectedStores = TPixelStores::Words32;

u16* pixelAddress(u32 x, u32 y) { return state.framebuffer + y * state.framebufferWidth + x; }

// The four 32-bit mask words of one glyph row: word k covers pixels 2k and 2k + 1.
const u32_alias* maskRow(u8 glyph, u32 row) { return reinterpret_cast<const u32_alias*>(font_masks[glyph][row]); }

// Cells per call of drawGlyphRow.
constexpr u32 GLYPH_ROW_CELLS = 160;
// Blank cells (no pixel lit) in a row of one background from which they are filled rather than painted.
constexpr u32 FILL_MIN_CELLS = 2;
// Words from which a fill is one string store: below this, starting the string store costs more than
// storing the words one by one.
constexpr u32 STRING_FILL_WORDS = 256;

void expandFont() {
    for (u32 bits = 0; bits < 256; bits++)
        for (u32 k = 0; k < PIXEL_PAIRS; k++)
            state.rowMasks[bits][k] = ((bits >> (GLYPH_WIDTH - 1 - 2 * k)) & 1 ? 0x0000FFFFu : 0) |
                                ((bits >> (GLYPH_WIDTH - 2 - 2 * k)) & 1 ? 0xFFFF0000u : 0);
    // A glyph row's pixel masks are its pattern's pixel-pair masks: MASK_LIT fills a half word, and pixel 2k
    // is the low half of pair k, as the masks lie in memory. Four words a row, not eight pixels.
    static_assert(MASK_LIT == 0xFFFF && sizeof(font_masks[0][0]) == PIXEL_PAIRS * sizeof(u32));
    for (u32 g = 0; g < FONT_GLYPHS; g++) {
        bool blank = true;
        for (u32 r = 0; r < GLYPH_HEIGHT; r++) {
            const u8 bits = font_bitmap[g][r];
            blank = blank && bits == 0;
            u32_alias* out = reinterpret_cast<u32_alias*>(font_masks[g][r]);
            for (u32 k = 0; k < PIXEL_PAIRS; k++) out[k] = state.rowMasks[bits][k];
        }
        state.glyphBlank[g] = blank;
    }
}

bool sameBackground(u32 a, u32 b) { return ((a ^ b) & 0xFFFF) == 0; }

// One pixel row of `cells` cells from `out` on, all `value`.
inline __attribute__((always_inline)) void fillCells(u32_alias* out, u32 value, u32 cells) {
    if (cells * PIXEL_PAIRS >= STRING_FILL_WORDS) {
        fill_words(out, value, cells * PIXEL_PAIRS);
        return;
    }
    u32_alias* const end = out + cells * PIXEL_PAIRS;
    if (cells & 1) {
        out[0] = out[1] = out[2] = out[3] = value;
        out += PIXEL_PAIRS;
    }
    for (; out != end; out += 2 * PIXEL_PAIRS) {
        out[0] = out[1] = out[2] = out[3] = value;
        out[4] = out[5] = out[6] = out[7] = value;
    }
}

// The two ways of storing pixel rows of cells: a cell's pixel row (four pixel pairs, 16 bytes) from its
// words in a colour table, from the masks of its font byte in a background b and b ^ d (the foreground),
// and runs of cells in one colour. Both store the same bytes.
struct TWordStores {
    static constexpr bool UNROLLED = false;
    static void cell(u32_alias* out, const u32* words) {
        out[0] = words[0];
        out[1] = words[1];
        out[2] = words[2];
        out[3] = words[3];
    }
    static void masked(u32_alias* out, const u32* mask, u32 b, u32 d) {
        out[0] = b ^ (mask[0] & d);
        out[1] = b ^ (mask[1] & d);
        out[2] = b ^ (mask[2] & d);
        out[3] = b ^ (mask[3] & d);
    }
    static void fill(u32_alias* out, u32 value, u32 cells) { fillCells(out, value, cells); }
};

// The tables and masks are 16-byte aligned; the framebuffer need not be (its base is the boot loader's), so
// the stores are the unaligned kind, which costs nothing extra where the address is aligned after all.
struct TSse2Stores {
    static constexpr bool UNROLLED = true;
    __attribute__((target("sse2"))) static void cell(u32_alias* out, const u32* words) {
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(out), _mm_load_si128(reinterpret_cast<const __m128i*>(words)));
    }
    __attribute__((target("sse2"))) static void masked(u32_alias* out, const u32* mask, u32 b, u32 d) {
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
        const __m128i pixels = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(b)),
                                             _mm_and_si128(m, _mm_set1_epi32(static_cast<int>(d))));
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(out), pixels);
    }
    __attribute__((target("sse2"))) static void fill(u32_alias* out, u32 value, u32 cells) {
        const __m128i v = _mm_set1_epi32(static_cast<int>(value));
        __m128i_u* p = reinterpret_cast<__m128i_u*>(out);
        __m128i_u* const end = p + cells;
        if (cells & 1) _mm_storeu_si128(p++, v);
        if (cells & 2) {
            _mm_storeu_si128(p, v);
            _mm_storeu_si128(p + 1, v);
            p += 2;
        }
        for (; p != end; p += 4) {
            _mm_storeu_si128(p, v);
            _mm_storeu_si128(p + 1, v);
            _mm_storeu_si128(p + 2, v);
            _mm_storeu_si128(p + 3, v);
        }
    }
};

// Background cells waiting to be filled: one run, grown while the next fill continues it in memory (the
// next cells of the pixel row, or the start of the next pixel row when a call covers whole rows) in the
// same colour, filled when one does not.
template <typename Stores>
struct TPendingFill {
    u32_alias* at = nullptr;
    u32 cells = 0;
    u32 value = 0;

    void add(u32_alias* out, u32 count, u32 colour) {
        if (cells != 0 && at + cells * PIXEL_PAIRS == out && value == colour) {
            cells += count;
            return;
        }
        flush();
        at = out;
        cells = count;
        value = colour;
    }
    void flush() {
        if (cells != 0) Stores::fill(at, value, cells);
        cells = 0;
    }
};

// Blank cells of one background, filled a pixel row at a time. Small fields: a call keeps one for every cell
// on the kernel's stack.
struct TFilledRun {
    u16 first, cells;
    u16 stretchesBefore;   // the painted stretches left of it
};

void forgetColourTables() {
    for (TColourTable& t : state.colourTables) t.ready = false;
    state.nextColourTable = 0;
    state.candidateCells = 0;
}

// The table of a colour pair for a stretch of `cells` cells of it, null when it has none (yet).
const TColourTable* colourTable(u32 colors, u32 cells) {
    for (const TColourTable& t : state.colourTables)
        if (t.ready && t.colors == colors) return &t;
    if (state.candidateCells == 0 || state.candidateColors != colors) {
        state.candidateColors = colors;
        state.candidateCells = 0;
    }
    state.candidateCells += cells;
    if (state.candidateCells < BUILD_AFTER_CELLS) return nullptr;
    state.candidateCells = 0;
    TColourTable& t = state.colourTables[state.nextColourTable];
    state.nextColourTable = (state.nextColourTable + 1) % COLOUR_TABLES;
    t.ready = false;
    const u32 b = (colors & 0xFFFF) * 0x10001u;
    const u32 d = (colors >> 16) * 0x10001u ^ b;
    for (u32 bits = 0; bits < 256; bits++)
        for (u32 k = 0; k < PIXEL_PAIRS; k++) t.words[bits][k] = b ^ (state.rowMasks[bits][k] & d);
    t.colors = colors;
    asm volatile("" ::: "memory");   // the words and the pair before the table counts as ready
    t.ready = true;
    return &t;
}

// Cells first to end - 1 of a painted run, all of one colour pair, and the pair's table (null: none).
struct TColourStretch {
    const TColourTable* table;
    u16 first, end;
};

// What drawGlyphRow has worked out before it paints: the runs of a cell row and their colour stretches.
struct TRowPlan {
    u32_alias* origin;   // the cell row's first pixel pair
    u32 pitch;           // words from one pixel row to the next
    const TFilledRun* fills;
    u32 fillCount;
    const TColourStretch* stretches;
    u32 stretchCount;
    const u8* glyphs;
    const u32* colors;
};

// Pixel rows go in groups of four: a glyph's rows of a group are one 32-bit load of its font bytes.
constexpr u32 ROW_GROUP = 4;
constexpr u32 ROW_GROUPS = GLYPH_HEIGHT / ROW_GROUP;

// The distance in words from one pixel row to the next: the 1024-pixel screen's as a constant, so that every
// pixel row of a cell is a fixed offset from its first pixel and the registers are left to the loop; any
// other width's as the framebuffer's.
constexpr u32 WIDE_SCREEN_PITCH = 1024 / 2;
struct TFixedPitch {
    static constexpr u32 words = WIDE_SCREEN_PITCH;
};
struct TFramebufferPitch {
    u32 words;
};

// The four row groups of a cell, `paint(group, out)` each: unrolled, so that the rows' offsets are constants,
// where the cells are the many painted from a colour table with SSE2 stores; a loop elsewhere, which keeps
// the image small.
template <bool UNROLLED, typename Pitch, typename Paint>
inline __attribute__((always_inline)) void forEachRowGroup(u32_alias* out, Pitch pitch, Paint paint) {
    if constexpr (UNROLLED) {
#pragma GCC unroll 4
        for (u32 group = 0; group < ROW_GROUPS; group++, out += ROW_GROUP * pitch.words) paint(group, out);
    } else {
        for (u32 group = 0; group < ROW_GROUPS; group++, out += ROW_GROUP * pitch.words) paint(group, out);
    }
}

// The sixteen pixel rows of one cell from the words of its colour pair's table, or from the masks in the
// background b and the foreground b ^ d: four rows to each 32-bit load of the glyph's font bytes.
template <typename Stores, typename Pitch>
inline __attribute__((always_inline)) void paintCellFromTable(u32_alias* out, const u8* font,
                                                              const u32 (*words)[PIXEL_PAIRS], Pitch pitch) {
    forEachRowGroup<Stores::UNROLLED>(out, pitch, [&](u32 group, u32_alias* at) __attribute__((always_inline)) {
        u32 rows;   // the font bytes of the group's rows, the first in the low byte
        __builtin_memcpy(&rows, font + group * ROW_GROUP, sizeof rows);
        Stores::cell(at, words[rows & 0xFF]);
        Stores::cell(at + pitch.words, words[(rows >> 8) & 0xFF]);
        Stores::cell(at + 2 * pitch.words, words[(rows >> 16) & 0xFF]);
        Stores::cell(at + 3 * pitch.words, words[rows >> 24]);
    });
}

template <typename Stores, typename Pitch>
inline __attribute__((always_inline)) void paintCellFromMasks(u32_alias* out, const u8* font, u32 b, u32 d,
                                                              Pitch pitch) {
    forEachRowGroup<false>(out, pitch, [&](u32 group, u32_alias* at) __attribute__((always_inline)) {
        u32 rows;
        __builtin_memcpy(&rows, font + group * ROW_GROUP, sizeof rows);
        Stores::masked(at, state.rowMasks[rows & 0xFF], b, d);
        Stores::masked(at + pitch.words, state.rowMasks[(rows >> 8) & 0xFF], b, d);
        Stores::masked(at + 2 * pitch.words, state.rowMasks[(rows >> 16) & 0xFF], b, d);
        Stores::masked(at + 3 * pitch.words, state.rowMasks[rows >> 24], b, d);
    });
}

// Painted stretches from..to - 1, cell by cell, each cell's sixteen rows at once; the rows a glyph leaves
// unlit come from the table as the background like any other.
template <typename Stores, typename Pitch>
inline __attribute__((always_inline)) void paintStretches(const TRowPlan& plan, u32 from, u32 to, Pitch pitch) {
    for (u32 j = from; j < to; j++) {
        const TColourStretch& stretch = plan.stretches[j];
        const u32 first = stretch.first, end = stretch.end;
        u32_alias* out = plan.origin + first * PIXEL_PAIRS;
        if (stretch.table != nullptr) {
            const u32 (*const words)[PIXEL_PAIRS] = stretch.table->words;
            for (u32 k = first; k < end; k++, out += PIXEL_PAIRS)
                paintCellFromTable<Stores>(out, font_bitmap[plan.glyphs[k]], words, pitch);
            continue;
        }
        const u32 b = (plan.colors[first] & 0xFFFF) * 0x10001u;
        const u32 d = (plan.colors[first] >> 16) * 0x10001u ^ b;
        for (u32 k = first; k < end; k++, out += PIXEL_PAIRS)
            paintCellFromMasks<Stores>(out, font_bitmap[plan.glyphs[k]], b, d, pitch);
    }
}

// Left to right, so that the pixel rows of a stretch of the screen are finished while they are at hand: the
// painted stretches before each filled run, then the run's sixteen pixel rows, joined into one fill where they
// follow each other in memory (a run over whole rows). Every pixel is stored once.
template <typename Stores, typename Pitch>
void paintPixelRows(const TRowPlan& plan, Pitch pitch) {
    TPendingFill<Stores> pending;
    u32 painted = 0;
    for (u32 i = 0; i < plan.fillCount; i++) {
        const TFilledRun& run = plan.fills[i];
        paintStretches<Stores>(plan, painted, run.stretchesBefore, pitch);
        painted = run.stretchesBefore;
        const u32 value = (plan.colors[run.first] & 0xFFFF) * 0x10001u;
        u32_alias* line = plan.origin + run.first * PIXEL_PAIRS;
        for (u32 r = 0; r < GLYPH_HEIGHT; r++, line += pitch.words) pending.add(line, run.cells, value);
    }
    pending.flush();
    paintStretches<Stores>(plan, painted, plan.stretchCount, pitch);
}

// The SSE2 instantiations, everything they call compiled into them. They are never inlined into their
// caller, whose target differs, so XMM registers are live only between entry and return.
__attribute__((target("sse2"), flatten)) void paintPixelRowsSse2(const TRowPlan& plan) {
    if (plan.pitch == WIDE_SCREEN_PITCH)
        paintPixelRows<TSse2Stores>(plan, TFixedPitch{});
    else
        paintPixelRows<TSse2Stores>(plan, TFramebufferPitch{plan.pitch});
}

// The 32-bit stores, for processors without SSE2 and for a paint that interrupts one inside the SSE2 path:
// one instantiation for every pitch, the image kept small.
__attribute__((noinline)) void paintPixelRowsWords(const TRowPlan& plan) {
    paintPixelRows<TWordStores>(plan, TFramebufferPitch{plan.pitch});
}

// 64 bytes a step, then 16, then what is left a byte at a time. Never inlined into its caller, whose target
// differs, so XMM registers are live only between entry and return.
__attribute__((target("sse2"), noinline)) void copyBytesSse2(const u8* from, u8* to, u32 bytes) {
    u32 i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(from + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(to + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(to + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(to + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(to + i + 48), d);
    }
    for (; i + 16 <= bytes; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(to + i), a);
    }
    for (; i < bytes; i++) to[i] = from[i];
}

bool sse2Usable() {
#if defined(KOVEX_HOST)
    return __builtin_cpu_supports("sse2");   // the host processor's own CPUID; its system has SSE on
#else
    return cpu_sse2_enabled();
#endif
}

}  // namespace

void selectPixelStores() {
    selectedStores = !state.wordStoresOnly && sse2Usable() ? TPixelStores::Sse2 : TPixelStores::Words32;
}

TPixelStores pixelStores() { return selectedStores; }

void limitPixelStores(TPixelStores widest) {
    state.wordStoresOnly = widest == TPixelStores::Words32;
    selectPixelStores();
}

void attachFramebuffer(u16* pixels, u32 width, u32 height) {
    expandFont();
    forgetColourTables();
    selectPixelStores();
    state.framebuffer = pixels;
    state.framebufferWidth = width;
    state.framebufferHeight = height;
    consoleReady = true;
}

void detachFramebuffer() {
    consoleReady = false;
    state.framebuffer = nullptr;
    state.framebufferWidth = state.framebufferHeight = 0;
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
    if (count > GLYPH_ROW_CELLS) count = GLYPH_ROW_CELLS;
    // Whether the FILL_MIN_CELLS cells from k on are blank and of k's background: a filled run starts there.
    auto fillStartsAt = [&](u32 k) {
        if (k + FILL_MIN_CELLS > count) return false;
        for (u32 j = k; j < k + FILL_MIN_CELLS; j++)
            if (!state.glyphBlank[glyphs[j]] || !sameBackground(colors[j], colors[k])) return false;
        return true;
    };

    // The runs, left to right: a run of one background ends where the background changes, and blank cells
    // of at least FILL_MIN_CELLS form a filled run of their own. A run with some glyph lit is painted, in
    // stretches of cells of one colour pair, each with its pair's table or, where the pair has none, its
    // colours for the masks; one without (a blank cell too few to fill on its own) is filled after all.
    TFilledRun fills[GLYPH_ROW_CELLS];
    TColourStretch stretches[GLYPH_ROW_CELLS];
    u32 fillCount = 0, stretchCount = 0;
    for (u32 k = 0; k < count;) {
        u32 end = k;
        if (fillStartsAt(k)) {
            end = k + FILL_MIN_CELLS;
            while (end < count && state.glyphBlank[glyphs[end]] && sameBackground(colors[end], colors[k])) end++;
            fills[fillCount++] = {static_cast<u16>(k), static_cast<u16>(end - k), static_cast<u16>(stretchCount)};
            k = end;
            continue;
        }
        // Painted: up to the next blank stretch long enough to fill, or the next background.
        bool lit = false;
        do lit |= !state.glyphBlank[glyphs[end++]];
        while (end < count && sameBackground(colors[end], colors[k]) && !fillStartsAt(end));
        if (!lit) {
            fills[fillCount++] = {static_cast<u16>(k), static_cast<u16>(end - k), static_cast<u16>(stretchCount)};
            k = end;
            continue;
        }
        for (u32 first = k; first < end;) {
            u32 stretchEnd = first + 1;
            while (stretchEnd < end && colors[stretchEnd] == colors[first]) stretchEnd++;
            stretches[stretchCount++] = {colourTable(colors[first], stretchEnd - first), static_cast<u16>(first),
                                         static_cast<u16>(stretchEnd)};
            first = stretchEnd;
        }
        k = end;
    }

    u32_alias* const origin = reinterpret_cast<u32_alias*>(pixelAddress(column * GLYPH_WIDTH, row * GLYPH_HEIGHT));
    const u32 pitch = state.framebufferWidth / 2;   // words from one pixel row to the next

    // Nothing saves the XMM registers: no other code of the kernel uses them, so an interrupt handler that
    // paints finds nothing of anyone's there, unless the flow it interrupted is inside paintPixelRowsSse2.
    // Who paints: the compositor (redrawWindows) from the main loop, from log lines (an interrupt handler's
    // tagged lines too) and from the timer's deferred log redraw; a run that finds another in progress
    // (compositorBusy) returns at once. The fault screen, though, paints from an exception handler after
    // clearing that flag (closeAllWindows), maybe in the middle of a paint, and it returns when a
    // non-maskable interrupt wakes it. sse2Painting closes that: a paint that finds another inside the SSE2
    // path takes the word path and leaves the XMM registers as they are. A paint that an interrupt starts
    // before the flag is set ends before the interrupted one goes on, so it spoils nothing either.
    const TRowPlan plan = {origin, pitch, fills, fillCount, stretches, stretchCount, glyphs, colors};
    if (selectedStores == TPixelStores::Sse2 && !state.sse2Painting) {
        state.sse2Painting = true;
        paintPixelRowsSse2(plan);
        state.sse2Painting = false;
        return;
    }
    paintPixelRowsWords(plan);
}

void copyCellBytes(const void* from, void* to, u32 bytes) {
    const u8* source = static_cast<const u8*>(from);
    u8* destination = static_cast<u8*>(to);
    // The XMM registers belong to a paint inside the SSE2 path, if one is (see drawGlyphRow); a copy that
    // finds one there takes the words.
    if (selectedStores == TPixelStores::Sse2 && !state.sse2Painting) {
        state.sse2Painting = true;
        copyBytesSse2(source, destination, bytes);
        state.sse2Painting = false;
        return;
    }
    const u32 words = bytes / 4;
    copy_words(reinterpret_cast<const u32*>(source), reinterpret_cast<u32*>(destination), words);
    for (u32 i = 4 * words; i < bytes; i++) destination[i] = source[i];
}

void drawGlyphTransparent(u8 glyph, i32 x, i32 y, TRGB565 color) {
    if (!consoleReady) return;
    const i64 right = static_cast<i64>(x) + GLYPH_WIDTH;
    const i64 bottom = static_cast<i64>(y) + GLYPH_HEIGHT;
    const bool inside = x >= 0 && y >= 0 && right <= state.framebufferWidth && bottom <= state.framebufferHeight;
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
        if (py < 0 || py >= state.framebufferHeight) continue;
        for (u32 p = 0; p < GLYPH_WIDTH; p++) {
            const i64 px = static_cast<i64>(x) + p;
            if (px < 0 || px >= state.framebufferWidth || font_masks[glyph][r][p] == 0) continue;
            *pixelAddress(static_cast<u32>(px), static_cast<u32>(py)) = color;
        }
    }
}

void drawGlyphTransparentCell(u8 glyph, u32 column, u32 row, TRGB565 color) {
    drawGlyphTransparent(glyph, static_cast<i32>(column * GLYPH_WIDTH), static_cast<i32>(row * GLYPH_HEIGHT), color);
}
