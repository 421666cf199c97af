// lib/base64.cpp
#include "lib/base64.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PADDING = '=';
constexpr u8 INVALID = 0xFF;
constexpr u8 NEWLINE = 10;

struct TDecodeTable {
    u8 value[256];
};

// Every byte invalid, the 64 alphabet characters their values, and "=" 0.
constexpr TDecodeTable makeDecodeTable() {
    TDecodeTable table{};
    for (u32 i = 0; i < 256; i++) table.value[i] = INVALID;
    for (u32 i = 0; i < 64; i++) table.value[static_cast<u8>(ALPHABET[i])] = static_cast<u8>(i);
    table.value[static_cast<u8>(PADDING)] = 0;
    return table;
}
constexpr TDecodeTable DECODE = makeDecodeTable();

// Writes characters and breaks the line after every 72 of them.
struct TLineWriter {
    char* out;
    u32 written;
    u32 column;
    void put(char c) {
        out[written++] = c;
        if (++column == BASE64_LINE_LENGTH) {
            out[written++] = static_cast<char>(NEWLINE);
            column = 0;
        }
    }
};

}  // namespace

char* base64Encode(const void* data, u32 length, u32* outLength) {
    u32 size = 4 * length / 3 + 4;
    size = size + size / BASE64_LINE_LENGTH + 1;
    if (size < length) return nullptr;   // the arithmetic wrapped

    const u8* in = static_cast<const u8*>(data);
    TLineWriter writer{static_cast<char*>(kalloc(size)), 0, 0};
    u32 i = 0;
    for (; i + 3 <= length; i += 3) {
        u32 group = static_cast<u32>(in[i]) << 16 | static_cast<u32>(in[i + 1]) << 8 | in[i + 2];
        writer.put(ALPHABET[(group >> 18) & 63]);
        writer.put(ALPHABET[(group >> 12) & 63]);
        writer.put(ALPHABET[(group >> 6) & 63]);
        writer.put(ALPHABET[group & 63]);
    }
    u32 left = length - i;
    if (left == 1) {
        u32 group = static_cast<u32>(in[i]) << 16;
        writer.put(ALPHABET[(group >> 18) & 63]);
        writer.put(ALPHABET[(group >> 12) & 63]);
        writer.put(PADDING);
        writer.put(PADDING);
    } else if (left == 2) {
        u32 group = static_cast<u32>(in[i]) << 16 | static_cast<u32>(in[i + 1]) << 8;
        writer.put(ALPHABET[(group >> 18) & 63]);
        writer.put(ALPHABET[(group >> 12) & 63]);
        writer.put(ALPHABET[(group >> 6) & 63]);
        writer.put(PADDING);
    }
    if (writer.column != 0) writer.out[writer.written++] = static_cast<char>(NEWLINE);
    writer.out[writer.written] = 0;
    if (outLength != nullptr) *outLength = writer.written;
    return writer.out;
}

u8* base64Decode(const char* text, u32 length, u32* outLength) {
    const u8* in = reinterpret_cast<const u8*>(text);
    u32 count = 0;
    for (u32 i = 0; i < length; i++) {
        if (DECODE.value[in[i]] != INVALID) count++;
    }
    if (count < 4) {
        if (outLength != nullptr) *outLength = 0;
        return nullptr;
    }

    u8* out = static_cast<u8*>(kalloc(count / 4 * 3));

    u32 produced = 0;
    u32 padding = 0;
    u8 group[4];
    u32 collected = 0;
    for (u32 i = 0; i < length; i++) {
        u8 value = DECODE.value[in[i]];
        if (value == INVALID) continue;
        if (in[i] == static_cast<u8>(PADDING)) padding++;
        group[collected++] = value;
        if (collected < 4) continue;
        collected = 0;
        out[produced++] = static_cast<u8>(group[0] << 2 | group[1] >> 4);
        out[produced++] = static_cast<u8>(group[1] << 4 | group[2] >> 2);
        out[produced++] = static_cast<u8>(group[2] << 6 | group[3]);
        if (padding == 0) continue;
        if (padding > 2) {
            kfree(out);
            if (outLength != nullptr) *outLength = 0;
            return nullptr;
        }
        produced -= padding;
        break;
    }
    if (outLength != nullptr) *outLength = produced;
    return out;
}

char* base64EncodeString(const char* text) { return base64Encode(text, stringSize(text), nullptr); }

u8* base64DecodeString(const char* text) { return base64Decode(text, stringSize(text), nullptr); }
