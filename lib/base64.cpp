// lib/base64.cpp
#include "lib/base64.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PADDING = '=';
constexpr u8 NEWLINE = 10;
constexpr u32 GROUPS_PER_LINE = BASE64_LINE_LENGTH / 4;   // 18 groups of 3 bytes make one full line
static_assert(BASE64_LINE_LENGTH % 4 == 0);

// The decoder's table: the 64 alphabet characters map to their values, "=" to PAD (its value 0 once
// counted), every other byte to SKIP.
constexpr u8 SKIP = 0x80;
constexpr u8 PAD = 0x40;
struct TDecodeTable {
    u8 value[256];
};
constexpr TDecodeTable makeDecodeTable() {
    TDecodeTable table{};
    for (u32 i = 0; i < 256; i++) table.value[i] = SKIP;
    for (u32 i = 0; i < 64; i++) table.value[static_cast<u8>(ALPHABET[i])] = static_cast<u8>(i);
    table.value[static_cast<u8>(PADDING)] = PAD;
    return table;
}
constexpr TDecodeTable DECODE = makeDecodeTable();

// The same values already in place for each position of a group (the first character's six bits at 18 up
// to the fourth's at 0), so a group's 24 bits are four lookups ORed together. "=" and skipped bytes set a
// bit in the top byte instead, so one test finds any of them.
constexpr u32 NOT_ALPHABET = 0x80000000u;
struct TPlacedTable {
    u32 bits[4][256];
};
constexpr TPlacedTable makePlacedTable() {
    TPlacedTable table{};
    for (u32 position = 0; position < 4; position++)
        for (u32 i = 0; i < 256; i++) {
            const u8 value = DECODE.value[i];
            table.bits[position][i] = value < 64 ? static_cast<u32>(value) << (18 - 6 * position) : NOT_ALPHABET;
        }
    return table;
}
constexpr TPlacedTable PLACED = makePlacedTable();

// Both characters for every 12-bit half of a group, the first in the low byte: two lookups a group, and
// the group's four characters are one little-endian word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
struct TPairTable {
    u16 pair[4096];
};
constexpr TPairTable makePairTable() {
    TPairTable table{};
    for (u32 i = 0; i < 4096; i++)
        table.pair[i] = static_cast<u16>(static_cast<u8>(ALPHABET[i >> 6]) | static_cast<u8>(ALPHABET[i & 63]) << 8);
    return table;
}
constexpr TPairTable PAIRS = makePairTable();

// The four characters of a complete group of three bytes.
inline void encodeBits(u32 group, char* out) {
    const u32 chars = PAIRS.pair[group >> 12] | static_cast<u32>(PAIRS.pair[group & 0xFFF]) << 16;
    __builtin_memcpy(out, &chars, 4);   // one store; the first character is the low byte
}
inline void encodeGroup(const u8* in, char* out) {
    encodeBits(static_cast<u32>(in[0]) << 16 | static_cast<u32>(in[1]) << 8 | in[2], out);
}
// The same for a group that is not the input's last: its three bytes come in one load of four.
inline void encodeInnerGroup(const u8* in, char* out) {
    u32 word;
    __builtin_memcpy(&word, in, 4);
    encodeBits(__builtin_bswap32(word) >> 8, out);
}

// The last one or two bytes: their characters and "=" padding to four.
void encodeTail(const u8* in, u32 left, char* out) {
    const u32 group = static_cast<u32>(in[0]) << 16 | (left == 2 ? static_cast<u32>(in[1]) << 8 : 0);
    out[0] = ALPHABET[(group >> 18) & 63];
    out[1] = ALPHABET[(group >> 12) & 63];
    out[2] = left == 2 ? ALPHABET[(group >> 6) & 63] : PADDING;
    out[3] = PADDING;
}

}  // namespace

char* base64Encode(const void* data, u32 length, u32* outLength) {
    u32 size = 4 * length / 3 + 4;
    size = size + size / BASE64_LINE_LENGTH + 1;
    if (size < length) return nullptr;   // the arithmetic wrapped

    const u8* in = static_cast<const u8*>(data);
    char* const text = static_cast<char*>(kalloc(size));
    char* out = text;
    u32 groups = length / 3;
    // Full lines first, each 18 groups and a newline, as long as more groups follow (so every load of four
    // stays inside the input); then the groups of the last line, the tail group with its padding, and that
    // line's newline.
    for (; groups > GROUPS_PER_LINE; groups -= GROUPS_PER_LINE) {
        for (u32 g = 0; g < GROUPS_PER_LINE; g++, in += 3, out += 4) encodeInnerGroup(in, out);
        *out++ = static_cast<char>(NEWLINE);
    }
    for (u32 column = 1; column <= groups; column++, in += 3) {
        encodeGroup(in, out);
        out += 4;
        if (column == GROUPS_PER_LINE) *out++ = static_cast<char>(NEWLINE);   // the last line, exactly full
    }
    const u32 left = length % 3;
    if (left != 0) {
        encodeTail(in, left, out);
        out += 4;
    }
    if (out != text && out[-1] != static_cast<char>(NEWLINE)) *out++ = static_cast<char>(NEWLINE);
    *out = 0;
    if (outLength != nullptr) *outLength = static_cast<u32>(out - text);
    return text;
}

u8* base64Decode(const char* text, u32 length, u32* outLength) {
    const u8* in = reinterpret_cast<const u8*>(text);
    u32 room = length / 4 * 3;   // enough for every group the text can hold
    if (room > HEAP_MAX_REQUEST) {
        // Too long to allocate for on guesswork: count the alphabet characters (and "=") first.
        u32 skipped = 0;
        for (u32 i = 0; i < length; i++) skipped += DECODE.value[in[i]] >> 7;
        room = (length - skipped) / 4 * 3;
    }
    if (room == 0) {   // fewer than four characters to decode
        if (outLength != nullptr) *outLength = 0;
        return nullptr;
    }

    u8* out = static_cast<u8*>(kalloc(room));
    u32 produced = 0;
    u32 padding = 0;
    u32 seen = 0;   // alphabet characters and "=" read so far
    bool refused = false;
    u8 group[4];
    u32 collected = 0;
    u32 i = 0;
    while (i < length) {
        // Between groups, runs of four alphabet characters (no "=", nothing to skip) go three bytes at a time.
        if (collected == 0) {
            const u32 start = i;
            for (; i + 4 <= length; i += 4) {
                const u32 bits = PLACED.bits[0][in[i]] | PLACED.bits[1][in[i + 1]] | PLACED.bits[2][in[i + 2]] |
                                 PLACED.bits[3][in[i + 3]];
                if (bits & NOT_ALPHABET) break;
                out[produced] = static_cast<u8>(bits >> 16);
                out[produced + 1] = static_cast<u8>(bits >> 8);
                out[produced + 2] = static_cast<u8>(bits);
                produced += 3;
            }
            seen += i - start;
            if (i == length) break;
        }
        // Anything else one byte at a time: skipped, counted as padding, or collected into the group.
        u8 value = DECODE.value[in[i++]];
        if (value == SKIP) continue;
        seen++;
        if (value == PAD) {
            padding++;
            value = 0;
        }
        group[collected++] = value;
        if (collected < 4) continue;
        collected = 0;
        out[produced++] = static_cast<u8>(group[0] << 2 | group[1] >> 4);
        out[produced++] = static_cast<u8>(group[1] << 4 | group[2] >> 2);
        out[produced++] = static_cast<u8>(group[2] << 6 | group[3]);
        if (padding == 0) continue;
        refused = padding > 2;
        produced -= refused ? 0 : padding;
        break;
    }
    // Fewer than four characters in all, or more than two "=" by the end of a group: no result.
    if (seen < 4 || refused) {
        kfree(out);
        if (outLength != nullptr) *outLength = 0;
        return nullptr;
    }
    if (outLength != nullptr) *outLength = produced;
    return out;
}

char* base64EncodeString(const char* text) { return base64Encode(text, stringSize(text), nullptr); }

u8* base64DecodeString(const char* text) { return base64Decode(text, stringSize(text), nullptr); }
