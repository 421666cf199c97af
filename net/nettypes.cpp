// net/nettypes.cpp
#include "net/nettypes.h"
#include "console/console.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"

const TMACAddress BroadcastMAC = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const TMACAddress NullMAC = {{0, 0, 0, 0, 0, 0}};
const TIPv4Address BroadcastIPv4 = {{255, 255, 255, 255}};
const TIPv4Address NullIPv4 = {{0, 0, 0, 0}};

void copyMAC(const TMACAddress* source, TMACAddress* destination) { copy_bytes(source, destination, 6); }
void copyIPv4(const TIPv4Address* source, TIPv4Address* destination) { copy_bytes(source, destination, 4); }

bool MACEquals(const TMACAddress* a, const TMACAddress* b) {
    for (u32 i = 0; i < 6; i++)
        if (a->bytes[i] != b->bytes[i]) return false;
    return true;
}

bool IPv4Equals(const TIPv4Address* a, const TIPv4Address* b) {
    for (u32 i = 0; i < 4; i++)
        if (a->bytes[i] != b->bytes[i]) return false;
    return true;
}

bool sameNetwork(const TIPv4Address* a, const TIPv4Address* b, const TIPv4Address* mask) {
    const u32 wa = read_le32(a->bytes), wb = read_le32(b->bytes), wm = read_le32(mask->bytes);
    return (wa & wm) == (wb & wm);
}

void swapMACPair(TMACPair* pair) {
    TMACAddress held = pair->Source;
    pair->Source = pair->Destination;
    pair->Destination = held;
}

void swapIPv4Pair(PPacketContext context) {
    TIPv4Address held = context->IPPair.Source;
    context->IPPair.Source = context->IPPair.Destination;
    context->IPPair.Destination = held;
}

namespace {
// The address as a number, the first octet in the top byte, so that prefixes are masks from the top.
u32 hostOrder(const TIPv4Address* a) { return readBE32(a->bytes); }

// The length of a contiguous mask from the top bits, or 33 for a mask with holes.
u32 prefixLength(u32 mask) {
    u32 bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) bits++;
    const u32 contiguous = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return contiguous == mask ? bits : 33;
}
}  // namespace

TIPv4Class classifyIPv4(const TIPv4Address* address, const TIPv4Address* network, const TIPv4Address* mask) {
    const u32 a = hostOrder(address);
    if (a == 0xFFFFFFFFu) return icLimitedBroadcast;
    if ((a >> 24) == 0) return icThisNetwork;
    if ((a >> 24) == 127) return icLoopback;
    if ((a >> 28) == 0xE) return icMulticast;
    if ((a >> 28) == 0xF) return icReserved;
    const u32 m = hostOrder(mask);
    const u32 bits = prefixLength(m);
    if (bits >= 1 && bits <= 30 && (a & m) == (hostOrder(network) & m)) {
        if ((a & ~m) == ~m) return icSubnetBroadcast;
        if ((a & ~m) == 0) return icSubnetNetwork;
    }
    return icUnicast;
}

bool isGroupMAC(const TMACAddress* address) { return (address->bytes[0] & 0x01) != 0; }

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

bool checksumValid(const void* data, u32 length) { return (calculateChecksum(data, length) & 0xFFFF) == 0; }

TIPv4Address* stringToIPv4(const char* text) {
    u8 octets[4];
    const char* p = text;
    for (u32 part = 0; part < 4; part++) {
        u32 value = 0;
        u32 digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return nullptr;
            value = value * 10 + static_cast<u32>(*p - '0');
            p++;
        }
        if (digits == 0 || value > 255) return nullptr;
        octets[part] = static_cast<u8>(value);
        if (part < 3) {
            if (*p != '.') return nullptr;
            p++;
        } else if (*p != '\0' && *p != '.') {
            return nullptr;   // "1.2.3.4x"; "1.2.3.4.5" keeps its first four parts
        }
    }
    TIPv4Address* address = static_cast<TIPv4Address*>(kalloc(sizeof(TIPv4Address)));
    copy_bytes(octets, address->bytes, 4);
    return address;
}

namespace {
// Window 0 is the root console, the system log: its text goes through the plain writers, which also send
// it to COM1.
void writeText(const char* text, u32 window) {
    if (window == 0)
        writeString(text);
    else
        writeStringWND(text, window);
}

void writeLineEnd(u32 window) {
    if (window == 0)
        writeStringLn(" ");
    else
        writeStringLnWND(" ", window);
}
}  // namespace

void writeIPv4WND(const TIPv4Address* address, u32 window) {
    char buffer[NUMBER_TEXT_SIZE];
    for (u32 i = 0; i < 4; i++) {
        if (i > 0) writeText(".", window);
        writeText(formatInt(address->bytes[i], buffer), window);
    }
}

void writeIPv4LnWND(const TIPv4Address* address, u32 window) {
    writeIPv4WND(address, window);
    writeLineEnd(window);
}

void writeMACWND(const TMACAddress* address, u32 window) {
    char buffer[NUMBER_TEXT_SIZE];
    for (u32 i = 0; i < 6; i++) {
        if (i > 0) writeText(":", window);
        writeText(formatHexByte(address->bytes[i], buffer), window);
    }
}

void writeMACLnWND(const TMACAddress* address, u32 window) {
    writeMACWND(address, window);
    writeLineEnd(window);
}

PPacketContext newPacketContext() {
    PPacketContext context = static_cast<PPacketContext>(kalloc(sizeof(TPacketContext)));
    fill_bytes(context, 0, sizeof(TPacketContext));
    return context;
}

void freePacketContext(PPacketContext context) { kfree(context); }
