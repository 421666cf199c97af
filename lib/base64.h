// lib/base64.h
// Base64 with the alphabet and "=" padding of RFC 4648. The encoder breaks its output into lines of 72
// characters, each ended by a newline (the last line too); the decoder skips every byte outside the
// alphabet. Results are new heap blocks that the caller frees with kfree.
#pragma once
#include "lib/types.h"

constexpr u32 BASE64_LINE_LENGTH = 72;

// A NUL-terminated text, or null when the output size does not fit 32 bits. `outLength` (may be null)
// receives the number of characters, the NUL not counted. An empty input gives an empty text.
char* base64Encode(const void* data, u32 length, u32* outLength);
// The decoded bytes, without terminator, or null when fewer than four alphabet (or "=") characters are
// present or the padding is malformed. `outLength` (may be null) receives the number of bytes produced.
u8* base64Decode(const char* text, u32 length, u32* outLength);
char* base64EncodeString(const char* text);
u8* base64DecodeString(const char* text);
