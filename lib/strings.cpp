// lib/strings.cpp
#include "lib/strings.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"

u32 stringSize(const char* text) {
    u32 n = 0;
    while (text[n] != 0) n++;
    return n;
}

char* stringNew(u32 length) {
    char* text = static_cast<char*>(kalloc(length + 1));
    fill_bytes(text, 0, length + 1);
    return text;
}

char* stringCopy(const char* text) {
    u32 length = stringSize(text);
    char* copy = stringNew(length);
    copy_bytes(text, copy, length);
    return copy;
}

char* stringConcat(const char* first, const char* second) {
    u32 a = stringSize(first);
    u32 b = stringSize(second);
    char* joined = stringNew(a + b);
    copy_bytes(first, joined, a);
    copy_bytes(second, joined + a, b);
    return joined;
}

char* stringToUpper(const char* text) {
    char* copy = stringCopy(text);
    for (char* c = copy; *c != 0; c++)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    return copy;
}

char* stringToLower(const char* text) {
    char* copy = stringCopy(text);
    for (char* c = copy; *c != 0; c++)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    return copy;
}

bool stringEquals(const char* a, const char* b) {
    u32 length = stringSize(a);
    if (length != stringSize(b)) return false;
    for (u32 i = 0; i < length; i++)
        if (a[i] != b[i]) return false;
    return true;
}

bool stringContains(const char* text, const char* part) {
    if (stringEquals(text, part)) return true;
    u32 text_length = stringSize(text);
    u32 part_length = stringSize(part);
    if (part_length > text_length) return false;
    for (u32 i = 0; i < text_length; i++) {
        if (text[i] != part[0]) continue;
        u32 j = 0;
        for (; j < part_length; j++) {
            if (i + j >= text_length) return false;   // part runs past the end; no later start fits either
            if (part[j] != text[i + j]) break;
        }
        if (j == part_length) return true;
    }
    return false;
}

u32 stringToInt(const char* text) {
    u32 sum = 0;
    u32 place = 1;
    for (u32 i = stringSize(text); i > 0; i--) {
        char c = text[i - 1];
        if (c >= '0' && c <= '9') sum += static_cast<u32>(c - '0') * place;
        place *= 10;
    }
    return sum;
}

u32 hexStringToInt(const char* text) {
    u32 n = stringSize(text);
    u32 value = 0;
    for (u32 i = 0; i < n; i++) value |= static_cast<u32>(hex_char_to_int(text[i])) << ((4 * (n - 1 - i)) & 31);
    return value;
}

char* boolToString(bool value, bool words) {
    if (words) return stringCopy(value ? "true" : "false");
    return stringCopy(value ? "1" : "0");
}
