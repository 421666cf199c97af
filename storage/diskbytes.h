// storage/diskbytes.h
// Little-endian fields of disk records. Records keep multi-byte fields as byte arrays, so they are read and
// written here one byte at a time, never by casting a buffer to a wider integer.
#pragma once
#include "lib/types.h"

namespace diskbytes {

inline u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline void putLE16(u8* p, u16 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
}
inline void putLE32(u8* p, u32 value) {
    for (u32 i = 0; i < 4; i++) p[i] = static_cast<u8>(value >> (8 * i));
}

// Decimal text of an unsigned 32-bit value inside `buffer`.
inline const char* decimal(u32 value, char (&buffer)[12]) {
    char* p = buffer + sizeof(buffer) - 1;
    *p = 0;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return p;
}

}  // namespace diskbytes
