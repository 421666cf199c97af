# tests/system/screen_decode.py
# A screen image decoded into text cells of 8x16 pixels, in pure Python (no QEMU needed): each cell's lit pixels
# matched against a glyph table the test supplies (font.GLYPHS: Debian's Terminus file), and RGB565 colours.
import array

SCREEN_CELL_WIDTH = 8
SCREEN_CELL_HEIGHT = 16


def rgb888_to_rgb565(r, g, b):
    # QEMU widens RGB565 by copying the top bits into the new low bits (or by leaving them zero, depending on the
    # display path); either way the original value is the top 5/6/5 bits.
    return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)


def rgb565_to_rgb888(c):
    """The 8-bit RGB that QEMU's PNG screendump shows for an RGB565 pixel (bit replication)."""
    r, g, b = (c >> 11) & 0x1F, (c >> 5) & 0x3F, c & 0x1F
    return ((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2))


def _glyph_patterns(glyphs):
    """Pattern (16 row bytes) -> character code. Where several glyphs look the same, printable ASCII wins, then
    the lowest code."""
    if isinstance(glyphs, (bytes, bytearray, memoryview)):
        flat = bytes(glyphs)
        if len(flat) != 256 * SCREEN_CELL_HEIGHT:
            raise ValueError("a flat glyph table has 256 glyphs of 16 row bytes")
        table = [flat[i * 16:(i + 1) * 16] for i in range(256)]
    else:
        table = [bytes(g) for g in glyphs]
        if len(table) != 256 or any(len(g) != SCREEN_CELL_HEIGHT for g in table):
            raise ValueError("a glyph table has 256 glyphs of 16 row bytes")
    order = list(range(32, 127)) + [c for c in range(256) if not 32 <= c < 127]
    patterns = {}
    for code in order:
        patterns.setdefault(table[code], code)
    return patterns


def _image_rgb565(image):
    """The image as a flat array of RGB565 values, row by row."""
    rgb = image.convert("RGB").tobytes()
    out = array.array("H", bytes(2 * (len(rgb) // 3)))
    for i in range(len(out)):
        j = 3 * i
        out[i] = ((rgb[j] >> 3) << 11) | ((rgb[j + 1] >> 2) << 5) | (rgb[j + 2] >> 3)
    return out


def decode_cells(image, glyphs):
    """Decode a screen image into rows of (char, fg_rgb565, bg_rgb565) cells of 8x16 pixels.

    A cell's lit pixels (foreground) must match one glyph of the table exactly; char is that glyph's character
    (chr(code)) or None. A cell of one colour is a blank glyph (colour = background, fg None, as the foreground
    cannot be seen) or, failing that, a full glyph (colour = foreground, bg None). A cell of two colours is tried
    both ways, the rarer colour as foreground first. A cell that matches no glyph keeps char None, with the rarer
    colour as fg and the commoner as bg (more than two colours: the two commonest)."""
    patterns = _glyph_patterns(glyphs)
    width, height = image.size
    pixels = _image_rgb565(image)
    cols, rows = width // SCREEN_CELL_WIDTH, height // SCREEN_CELL_HEIGHT
    blank = bytes(SCREEN_CELL_HEIGHT)
    full = b"\xff" * SCREEN_CELL_HEIGHT
    result = []
    for row in range(rows):
        line = []
        for col in range(cols):
            base = row * SCREEN_CELL_HEIGHT * width + col * SCREEN_CELL_WIDTH
            cell_rows = [pixels[base + y * width: base + y * width + SCREEN_CELL_WIDTH]
                         for y in range(SCREEN_CELL_HEIGHT)]
            counts = {}
            for r in cell_rows:
                for p in r:
                    counts[p] = counts.get(p, 0) + 1
            if len(counts) == 1:
                (colour,) = counts
                if blank in patterns:
                    line.append((chr(patterns[blank]), None, colour))
                elif full in patterns:
                    line.append((chr(patterns[full]), colour, None))
                else:
                    line.append((None, None, colour))
                continue
            by_count = sorted(counts, key=lambda c: (counts[c], c))
            if len(counts) > 2:
                line.append((None, by_count[-2], by_count[-1]))
                continue
            rare, common = by_count
            cell = (None, rare, common)
            for fg, bg in ((rare, common), (common, rare)):
                pattern = bytes(sum(0x80 >> x for x in range(SCREEN_CELL_WIDTH) if r[x] == fg) for r in cell_rows)
                code = patterns.get(pattern)
                if code is not None:
                    cell = (chr(code), fg, bg)
                    break
            line.append(cell)
        result.append(line)
    return result
