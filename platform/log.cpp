// platform/log.cpp
// The writers and the number formats. Every writer ends in writeCharEx or newLine, the only two places that
// reach COM1 and the sink: COM1 always first, so the serial log holds a line even when the sink stops the
// machine before drawing it.
#include "platform/log.h"
#include "platform/lowlevel.h"

namespace {
constexpr u32 SERIAL_TIMEOUT = 10000;   // polls per byte; a stuck port costs each character this much at most
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

PLogSink sink = nullptr;

void sendSerial(u8 c) { serial_send_char(COM1, c, SERIAL_TIMEOUT); }

TRGB565Pair defaultColor() {
    PLogSink s = sink;
    return s != nullptr ? s->defaultColor() : 0;   // COM1 has no colours
}
}  // namespace

void setLogSink(PLogSink s) { sink = s; }
PLogSink getLogSink() { return sink; }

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
    sendSerial(c);
    PLogSink s = sink;
    if (s != nullptr && s->put(c, color)) newLine();
}

void newLine() {
    sendSerial('\r');
    sendSerial('\n');
    PLogSink s = sink;
    if (s != nullptr) s->newLine();
}

void writeChar(u8 c) { writeCharEx(c, defaultColor()); }
void writeCharLnEx(u8 c, TRGB565Pair color) { writeCharEx(c, color); newLine(); }
void writeCharLn(u8 c) { writeCharLnEx(c, defaultColor()); }

void writeStringEx(const char* text, TRGB565Pair color) {
    if (text == nullptr) return;
    while (*text) writeCharEx(static_cast<u8>(*text++), color);
}
void writeString(const char* text) { writeStringEx(text, defaultColor()); }
void writeStringLnEx(const char* text, TRGB565Pair color) { writeStringEx(text, color); newLine(); }
void writeStringLn(const char* text) { writeStringLnEx(text, defaultColor()); }

void writeIntEx(i32 value, TRGB565Pair color) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringEx(formatInt(value, buffer), color);
}
void writeInt(i32 value) { writeIntEx(value, defaultColor()); }
void writeIntLnEx(i32 value, TRGB565Pair color) { writeIntEx(value, color); newLine(); }
void writeIntLn(i32 value) { writeIntLnEx(value, defaultColor()); }

void writeHexEx(u32 value, TRGB565Pair color) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringEx(formatHex(value, buffer), color);
}
void writeHex(u32 value) { writeHexEx(value, defaultColor()); }
void writeHexLnEx(u32 value, TRGB565Pair color) { writeHexEx(value, color); newLine(); }
void writeHexLn(u32 value) { writeHexLnEx(value, defaultColor()); }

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
void writeBin8(u8 value) { writeBin8Ex(value, defaultColor()); }
void writeBin8LnEx(u8 value, TRGB565Pair color) { writeBin8Ex(value, color); newLine(); }
void writeBin8Ln(u8 value) { writeBin8LnEx(value, defaultColor()); }
void writeBin16Ex(u16 value, TRGB565Pair color) { writeBinEx(value, 16, color); }
void writeBin16(u16 value) { writeBin16Ex(value, defaultColor()); }
void writeBin16LnEx(u16 value, TRGB565Pair color) { writeBin16Ex(value, color); newLine(); }
void writeBin16Ln(u16 value) { writeBin16LnEx(value, defaultColor()); }
void writeBin32Ex(u32 value, TRGB565Pair color) { writeBinEx(value, 32, color); }
void writeBin32(u32 value) { writeBin32Ex(value, defaultColor()); }
void writeBin32LnEx(u32 value, TRGB565Pair color) { writeBin32Ex(value, color); newLine(); }
void writeBin32Ln(u32 value) { writeBin32LnEx(value, defaultColor()); }

void writeTagged(const char* tag, const char* message) {
    writeString("[");
    writeString(tag);
    writeString("] ");
    writeString(message);
    PLogSink s = sink;
    if (s != nullptr) s->lineShown();   // boot progress shows at once (the console paces a burst of lines)
}

void writeTaggedLn(const char* tag, const char* message) {
    writeTagged(tag, message);
    writeStringLn(" ");
}
