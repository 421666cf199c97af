// lib/strings.h
// The kernel's strings: NUL-terminated ASCII byte strings passed as pointers. Every operation that answers
// with a string returns a new block from the kernel heap, owned by the caller and freed with kfree; no
// operation keeps or changes its arguments. Null pointers are accepted nowhere. The number conversions here
// are how terminal commands read their numeric parameters.
#pragma once
#include "lib/types.h"

u32 stringSize(const char* text);                      // bytes before the terminating 0
char* stringNew(u32 length);                           // length + 1 zero bytes: an empty string with room
char* stringCopy(const char* text);
char* stringConcat(const char* first, const char* second);
char* stringToUpper(const char* text);                 // only "a"-"z" change
char* stringToLower(const char* text);                 // only "A"-"Z" change
bool stringEquals(const char* a, const char* b);       // same length and same bytes; case matters
bool stringContains(const char* text, const char* part);   // an empty part is found only in an empty text
// Decimal: every character takes a place, only digits add to the sum; no sign, wraps silently.
u32 stringToInt(const char* text);
// Hexadecimal: character i of n contributes its digit (non-digits count 0) shifted by 4 * (n - 1 - i),
// the shift taken modulo 32; no "0x" prefix handling.
u32 hexStringToInt(const char* text);
char* boolToString(bool value, bool words);            // "true"/"false", or "1"/"0"
