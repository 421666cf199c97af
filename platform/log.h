// platform/log.h
// The system log: the plain writer family every module logs with. Each character goes to COM1 first, and a
// newline sends CR LF there, so the serial port carries the whole log from the first boot message on. After
// COM1 the character goes to the one sink registered here (the console puts the root window there); until a
// sink exists the log is COM1 alone. The log draws nothing and owns no colours but their type: a colour pair
// travels with each character to the sink, and the default-colour writers take the sink's default.
#pragma once
#include "lib/types.h"

using TRGB565 = u16;       // red in bits 15-11, green in 10-5, blue in 4-0
using TRGB565Pair = u32;   // foreground << 16 | background

constexpr TRGB565 COLOR_WHITE = 0xFFFF;
constexpr TRGB565 COLOR_BLACK = 0x0000;
constexpr TRGB565 COLOR_RED = 0xF800;
constexpr TRGB565 COLOR_GREEN = 0x17E0;

constexpr TRGB565Pair combineColors(TRGB565 foreground, TRGB565 background) {
    return (static_cast<u32>(foreground) << 16) | background;
}

// Where the log goes after COM1. Registered once at start-up; the record is kept, not copied.
struct TLogSink {
    // Stores one character. True when that filled the line and the log starts a new one here: COM1 gets
    // CR LF and the sink its newLine, so the serial log breaks where the screen does.
    bool (*put)(u8 c, TRGB565Pair color);
    void (*newLine)();
    void (*lineShown)();              // a tagged message is complete: show it now
    TRGB565Pair (*defaultColor)();    // the colour of the default-colour writers
};
using PLogSink = const TLogSink*;
void setLogSink(PLogSink sink);   // null: COM1 alone again
PLogSink getLogSink();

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
void writeTagged(const char* tag, const char* message);     // "[tag] message", then the sink shows it
void writeTaggedLn(const char* tag, const char* message);   // the same, ending in " " and a newline
void newLine();

// Text forms of the numbers the writers print; each returns the NUL-terminated text inside `buffer`.
constexpr u32 NUMBER_TEXT_SIZE = 36;   // room for 32 binary digits or "-2147483648", and the NUL
const char* formatInt(i32 value, char (&buffer)[NUMBER_TEXT_SIZE]);
const char* formatHex(u32 value, char (&buffer)[NUMBER_TEXT_SIZE]);        // "0x" and eight upper-case digits
const char* formatHexByte(u8 value, char (&buffer)[NUMBER_TEXT_SIZE]);     // two upper-case digits
const char* formatBin(u32 value, u8 digits, char (&buffer)[NUMBER_TEXT_SIZE]);
