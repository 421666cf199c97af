// net/nettypes.cpp
#include "net/nettypes.h"

u32 calculateChecksum(const void* data, u32 length) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 remaining = length & 0xFFFF;
    u32 sum = 0;
    while (remaining > 1) {
        sum += static_cast<u32>(bytes[0]) | (static_cast<u32>(bytes[1]) << 8);
        bytes += 2;
        remaining -= 2;
    }
    if (remaining == 1) sum += bytes[0];
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return ~sum;
}
