#!/usr/bin/python3
"""Writes reference_font.h: the glyph table tools/convert_font.py makes from the Terminus PSF file.

The host tests decode the screen with this table and compare the committed console/font_data.cpp with it, so
neither depends on the table the kernel was built with.

    reference_font.py FONT.psf.gz OUTPUT.h
"""
import importlib.util
import pathlib
import sys

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"


def main():
    font, output = sys.argv[1], sys.argv[2]
    spec = importlib.util.spec_from_file_location("convert_font", TOOLS / "convert_font.py")
    convert_font = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(convert_font)
    table = convert_font.build_table(convert_font.read_psf1(font))
    lines = [
        "// Generated at build time by tests/host/reference_font.py from " + pathlib.Path(font).name + ".",
        "#pragma once",
        "",
        "namespace reference_font {",
        "inline constexpr unsigned char glyphs[256][16] = {",
    ]
    lines += ["    {" + ", ".join(f"0x{r:02X}" for r in rows) + "}," for rows in table]
    lines += ["};", "}  // namespace reference_font", ""]
    pathlib.Path(output).write_text("\n".join(lines))


if __name__ == "__main__":
    main()
