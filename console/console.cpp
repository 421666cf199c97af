// console/console.cpp
// Root-console writers. The serial port is the first stop of every root character, so the boot log is on
// the wire from the first line on, before any screen exists.
#include "console/console.h"
#include "kernel/lowlevel.h"

namespace {
TConsoleProperties properties = {};
constexpr u32 SERIAL_TIMEOUT = 10000;   // polls per byte; a stuck port costs each character this much at most
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr u16 VGA_CRTC_INDEX = 0x3D4;
constexpr u16 VGA_CRTC_DATA = 0x3D5;
constexpr u8 VGA_CURSOR_START = 0x0A;   // cursor start register; bit 5 switches the cursor off
constexpr u8 VGA_CURSOR_OFF = 0x20;
}  // namespace

PConsoleProperties getConsoleProperties() { return &properties; }
void setDefaultAttribute(TRGB565Pair attribute) { properties.defaultAttribute = attribute; }

void disableTextCursor() {
    outb(VGA_CRTC_INDEX, VGA_CURSOR_START);
    outb(VGA_CRTC_DATA, VGA_CURSOR_OFF);
}

const char* formatInt(i32 value, char (&buffer)[NUMBER_TEXT_SIZE]) {
    // The magnitude is taken as unsigned, so -2147483648 has one.
    u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
    char* p = buffer + NUMBER_TEXT_SIZE - 1;
    *p = 0;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return p;
}

const char* formatHex(u32 value, char (&buffer)[NUMBER_TEXT_SIZE]) {
    buffer[0] = '0';
    buffer[1] = 'x';
    for (u32 i = 0; i < 8; i++) buffer[2 + i] = HEX_DIGITS[(value >> (28 - 4 * i)) & 0xF];
    buffer[10] = 0;
    return buffer;
}

const char* formatHexByte(u8 value, char (&buffer)[NUMBER_TEXT_SIZE]) {
    buffer[0] = HEX_DIGITS[value >> 4];
    buffer[1] = HEX_DIGITS[value & 0xF];
    buffer[2] = 0;
    return buffer;
}

const char* formatBin(u32 value, u8 digits, char (&buffer)[NUMBER_TEXT_SIZE]) {
    if (digits > 32) digits = 32;
    for (u32 i = 0; i < digits; i++) buffer[i] = (value >> (digits - 1 - i)) & 1 ? '1' : '0';
    buffer[digits] = 0;
    return buffer;
}

void writeCharEx(u8 c, TRGB565Pair color) {
    serial_send_char(COM1, c, SERIAL_TIMEOUT);
    (void)color;   // the colour belongs to the root window's cell, which the window system keeps
}

void newLine() {
    serial_send_char(COM1, '\r', SERIAL_TIMEOUT);
    serial_send_char(COM1, '\n', SERIAL_TIMEOUT);
}

void writeChar(u8 c) { writeCharEx(c, properties.defaultAttribute); }
void writeCharLnEx(u8 c, TRGB565Pair color) { writeCharEx(c, color); newLine(); }
void writeCharLn(u8 c) { writeCharLnEx(c, properties.defaultAttribute); }

void writeStringEx(const char* text, TRGB565Pair color) {
    if (text == nullptr) return;
    while (*text) writeCharEx(static_cast<u8>(*text++), color);
}
void writeString(const char* text) { writeStringEx(text, properties.defaultAttribute); }
void writeStringLnEx(const char* text, TRGB565Pair color) { writeStringEx(text, color); newLine(); }
void writeStringLn(const char* text) { writeStringLnEx(text, properties.defaultAttribute); }

void writeIntEx(i32 value, TRGB565Pair color) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringEx(formatInt(value, buffer), color);
}
void writeInt(i32 value) { writeIntEx(value, properties.defaultAttribute); }
void writeIntLnEx(i32 value, TRGB565Pair color) { writeIntEx(value, color); newLine(); }
void writeIntLn(i32 value) { writeIntLnEx(value, properties.defaultAttribute); }

void writeHexEx(u32 value, TRGB565Pair color) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringEx(formatHex(value, buffer), color);
}
void writeHex(u32 value) { writeHexEx(value, properties.defaultAttribute); }
void writeHexLnEx(u32 value, TRGB565Pair color) { writeHexEx(value, color); newLine(); }
void writeHexLn(u32 value) { writeHexLnEx(value, properties.defaultAttribute); }

void writeHexByte(u8 value) {
    char buffer[NUMBER_TEXT_SIZE];
    writeString(formatHexByte(value, buffer));
}

namespace {
void writeBinEx(u32 value, u8 digits, TRGB565Pair color) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringEx(formatBin(value, digits, buffer), color);
}
}  // namespace

void writeBin8Ex(u8 value, TRGB565Pair color) { writeBinEx(value, 8, color); }
void writeBin8(u8 value) { writeBin8Ex(value, properties.defaultAttribute); }
void writeBin8LnEx(u8 value, TRGB565Pair color) { writeBin8Ex(value, color); newLine(); }
void writeBin8Ln(u8 value) { writeBin8LnEx(value, properties.defaultAttribute); }
void writeBin16Ex(u16 value, TRGB565Pair color) { writeBinEx(value, 16, color); }
void writeBin16(u16 value) { writeBin16Ex(value, properties.defaultAttribute); }
void writeBin16LnEx(u16 value, TRGB565Pair color) { writeBin16Ex(value, color); newLine(); }
void writeBin16Ln(u16 value) { writeBin16LnEx(value, properties.defaultAttribute); }
void writeBin32Ex(u32 value, TRGB565Pair color) { writeBinEx(value, 32, color); }
void writeBin32(u32 value) { writeBin32Ex(value, properties.defaultAttribute); }
void writeBin32LnEx(u32 value, TRGB565Pair color) { writeBin32Ex(value, color); newLine(); }
void writeBin32Ln(u32 value) { writeBin32LnEx(value, properties.defaultAttribute); }

void writeTagged(const char* tag, const char* message) {
    writeString("[");
    writeString(tag);
    writeString("] ");
    writeString(message);
    // The compositor pass that shows the line at once joins here when the window system exists.
}

void writeTaggedLn(const char* tag, const char* message) {
    writeTagged(tag, message);
    writeStringLn(" ");
}
