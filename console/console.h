// console/console.h
// The console's text output: colours, the framebuffer description and the writer family. The plain writers
// write to the root console, which is also the system log: every character goes to COM1 before anything else,
// and every root newline sends CR LF there. Until the root window exists the plain writers reach COM1 only.
#pragma once
#include "lib/types.h"

using TRGB565 = u16;
using TRGB565Pair = u32;   // foreground << 16 | background

struct TConsoleProperties {
    TRGB565Pair defaultAttribute;   // 0 (black on black) until somebody sets it
    u32 widthPixels;
    u32 heightPixels;
    u8 bitsPerPixel;
    u32 maxColumn;                  // widthPixels / 8 - 1
    u32 maxRow;                     // heightPixels / 16 - 1
};
using PConsoleProperties = TConsoleProperties*;

constexpr TRGB565 COLOR_WHITE = 0xFFFF;
constexpr TRGB565 COLOR_BLACK = 0x0000;
constexpr TRGB565 COLOR_RED = 0xF800;
constexpr TRGB565 COLOR_GREEN = 0x17E0;

constexpr TRGB565Pair combineColors(TRGB565 foreground, TRGB565 background) {
    return (static_cast<u32>(foreground) << 16) | background;
}

PConsoleProperties getConsoleProperties();
void setDefaultAttribute(TRGB565Pair attribute);
void disableTextCursor();   // hides the VGA text-mode hardware cursor

void writeChar(u8 c);
void writeCharEx(u8 c, TRGB565Pair color);
void writeCharLn(u8 c);
void writeCharLnEx(u8 c, TRGB565Pair color);
void writeString(const char* text);
void writeStringEx(const char* text, TRGB565Pair color);
void writeStringLn(const char* text);
void writeStringLnEx(const char* text, TRGB565Pair color);
void writeInt(i32 value);
void writeIntEx(i32 value, TRGB565Pair color);
void writeIntLn(i32 value);
void writeIntLnEx(i32 value, TRGB565Pair color);
void writeHex(u32 value);
void writeHexEx(u32 value, TRGB565Pair color);
void writeHexLn(u32 value);
void writeHexLnEx(u32 value, TRGB565Pair color);
void writeHexByte(u8 value);
void writeBin8(u8 value);
void writeBin8Ex(u8 value, TRGB565Pair color);
void writeBin8Ln(u8 value);
void writeBin8LnEx(u8 value, TRGB565Pair color);
void writeBin16(u16 value);
void writeBin16Ex(u16 value, TRGB565Pair color);
void writeBin16Ln(u16 value);
void writeBin16LnEx(u16 value, TRGB565Pair color);
void writeBin32(u32 value);
void writeBin32Ex(u32 value, TRGB565Pair color);
void writeBin32Ln(u32 value);
void writeBin32LnEx(u32 value, TRGB565Pair color);
void writeTagged(const char* tag, const char* message);     // "[tag] message", then one compositor pass
void writeTaggedLn(const char* tag, const char* message);   // the same, ending in " " and a newline
void newLine();

// Text forms of the numbers the writers print; each returns the NUL-terminated text inside `buffer`.
constexpr u32 NUMBER_TEXT_SIZE = 36;   // room for 32 binary digits or "-2147483648", and the NUL
const char* formatInt(i32 value, char (&buffer)[NUMBER_TEXT_SIZE]);
const char* formatHex(u32 value, char (&buffer)[NUMBER_TEXT_SIZE]);        // "0x" and eight upper-case digits
const char* formatHexByte(u8 value, char (&buffer)[NUMBER_TEXT_SIZE]);     // two upper-case digits
const char* formatBin(u32 value, u8 digits, char (&buffer)[NUMBER_TEXT_SIZE]);
