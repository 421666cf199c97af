"""The glyphs a screendump is decoded with, from a source the kernel does not build from at run time.

The text glyphs are read from Terminus Font as Debian ships it (Lat15-Terminus16.psf.gz, package
console-setup-linux) by the small PSF reader below; codes 32-126 are looked up as ASCII and the few console
symbols at their code page 437 places, through the font's Unicode table. Glyphs the kernel draws that no font
has (the pointer, box and line shapes) come from tools/convert_font.py's own drawings. A wrong or swapped glyph
in console/font_data.cpp therefore decodes as the wrong character; a host test checks that table against the
same font file.

GLYPHS[code] is a tuple of 16 row bytes, top row first, the leftmost pixel in the most significant bit.
"""
import gzip
import importlib.util
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parents[2]
PSF_FONT = pathlib.Path("/usr/share/consolefonts/Lat15-Terminus16.psf.gz")

PSF1_MAGIC = b"\x36\x04"
PSF1_MODE_512 = 0x01
PSF1_MODE_HAS_TABLE = 0x02
PSF1_SEPARATOR = 0xFFFF
PSF1_SEQUENCE_START = 0xFFFE
GLYPH_ROWS = 16

# Console codes outside ASCII and the Unicode characters they show (their code page 437 places).
CP437_SYMBOLS = {148: 0x00F6, 149: 0x00F2, 150: 0x00FB, 153: 0x00D6, 154: 0x00DC, 155: 0x00A2, 156: 0x00A3}


def read_psf1(path=PSF_FONT):
    """Unicode code point -> 16 row bytes, for the first glyph the font's table names for it."""
    raw = pathlib.Path(path).read_bytes()
    data = gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw
    if data[:2] != PSF1_MAGIC:
        raise ValueError(f"{path}: not a PSF1 font")
    mode, height = data[2], data[3]
    if height != GLYPH_ROWS or not mode & PSF1_MODE_HAS_TABLE:
        raise ValueError(f"{path}: need 16-row glyphs and a Unicode table")
    count = 512 if mode & PSF1_MODE_512 else 256
    header = 4
    table = header + count * height
    glyphs = {}
    offset = table
    for index in range(count):
        in_sequence = False
        while True:
            (value,) = struct.unpack_from("<H", data, offset)
            offset += 2
            if value == PSF1_SEPARATOR:
                break
            if value == PSF1_SEQUENCE_START:
                in_sequence = True
            elif not in_sequence and value not in glyphs:
                start = header + index * height
                glyphs[value] = tuple(data[start:start + height])
    return glyphs


def own_glyphs():
    """The kernel's own drawings, as tools/convert_font.py defines them."""
    spec = importlib.util.spec_from_file_location("convert_font", ROOT / "tools" / "convert_font.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return {code: tuple(rows) for code, rows in module.OWN_GLYPHS.items()}


def load_glyphs(path=PSF_FONT):
    by_codepoint = read_psf1(path)
    glyphs = [bytes(GLYPH_ROWS)] * 256
    glyphs = [tuple(g) for g in glyphs]
    for code in range(33, 127):
        glyphs[code] = by_codepoint[code]
    for code, codepoint in CP437_SYMBOLS.items():
        glyphs[code] = by_codepoint[codepoint]
    for code, rows in own_glyphs().items():
        glyphs[code] = rows
    return glyphs


GLYPHS = load_glyphs()
