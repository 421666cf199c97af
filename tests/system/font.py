"""The kernel's own glyph table, read from the committed font source (console/font_data.cpp).

GLYPHS[code] is a tuple of 16 row bytes, top row first, the leftmost pixel in the most significant bit:
the table the kernel expands into its pixel masks, so a screendump decodes with the glyphs it was drawn with.
"""
import pathlib
import re

FONT_SOURCE = pathlib.Path(__file__).resolve().parents[2] / "console" / "font_data.cpp"


def load_glyphs(path=FONT_SOURCE):
    text = pathlib.Path(path).read_text()
    body = text[text.index("font_bitmap"):]
    glyphs = [tuple(int(v, 16) for v in re.findall(r"0x([0-9A-Fa-f]{2})", row))
              for row in re.findall(r"\{([^{}]*)\}", body)]
    if len(glyphs) != 256 or any(len(g) != 16 for g in glyphs):
        raise ValueError(f"{path}: expected 256 glyphs of 16 rows")
    return glyphs


GLYPHS = load_glyphs()
