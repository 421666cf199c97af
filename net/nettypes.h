// net/nettypes.h
// What every layer of the network stack shares: addresses as byte arrays in transmission order, the packet
// context that travels with a frame, the interface configuration record, the layer procedure shapes, the
// UDP binding results, and the small address and checksum helpers (the Internet checksum, RFC 1071).
#pragma once
#include "lib/types.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"

struct TMACAddress {
    u8 bytes[6];   // first transmitted byte first
} __attribute__((packed));
using PMACAddress = TMACAddress*;
static_assert(sizeof(TMACAddress) == 6);

struct TIPv4Address {
    u8 bytes[4];   // the leftmost octet of the dotted form first
} __attribute__((packed));
using PIPv4Address = TIPv4Address*;
static_assert(sizeof(TIPv4Address) == 4);

struct TMACPair {
    TMACAddress Source;
    TMACAddress Destination;
} __attribute__((packed));
using PMACPair = TMACPair*;
static_assert(sizeof(TMACPair) == 12);
static_assert(__builtin_offsetof(TMACPair, Destination) == 6);

struct TIPv4Pair {
    TIPv4Address Source;
    TIPv4Address Destination;
} __attribute__((packed));
static_assert(sizeof(TIPv4Pair) == 8);

// Per-layer protocol numbers; only L4 is used: the IPv4 protocol number of the payload.
struct TProtocol {
    u16 L1;
    u16 L2;
    u16 L3;
    u16 L4;
} __attribute__((packed));
static_assert(sizeof(TProtocol) == 8);

// Receiving, each layer fills in what it parsed; sending, the caller fills in what the lower layers put into
// their headers (they never look anything up themselves).
struct TPacketContext {
    TMACPair MACPair;   // first field: a context pointer is also a pointer to its MAC pair
    TIPv4Pair IPPair;
    TProtocol Protocol;
    u8 TTL;
} __attribute__((packed));
using PPacketContext = TPacketContext*;
static_assert(sizeof(TPacketContext) == 29);
static_assert(__builtin_offsetof(TPacketContext, MACPair) == 0);
static_assert(__builtin_offsetof(TPacketContext, IPPair) == 12);
static_assert(__builtin_offsetof(TPacketContext, Protocol) == 20);
static_assert(__builtin_offsetof(TPacketContext, TTL) == 28);

struct TIPv4Configuration {
    TIPv4Address IP;
    TIPv4Address Gateway;
    TIPv4Address Netmask;
    bool NetUp;
} __attribute__((packed));
using PIPv4Configuration = TIPv4Configuration*;
static_assert(sizeof(TIPv4Configuration) == 13);

// A card's send routine: a complete Ethernet frame without its check sequence. The card's answer is its own.
using TNetSendCallback = bool (*)(u8* buffer, u16 length);
// Every receive handler of the stack: the bytes from this layer's header on, and the bytes that arrived.
using TRecvCallback = void (*)(u8* buffer, u16 length, PPacketContext context);

enum TUDPError : u32 {
    tueOK = 0,
    tuePortInUse = 1,
    tuePortRestricted = 2,
    tuePortNotFound = 3,
    tueInvalidUID = 4,
    tueGenericError = 5,
};

extern const TMACAddress BroadcastMAC;   // FF:FF:FF:FF:FF:FF
extern const TMACAddress NullMAC;        // 00:00:00:00:00:00
extern const TIPv4Address BroadcastIPv4; // 255.255.255.255
extern const TIPv4Address NullIPv4;      // 0.0.0.0

void copyMAC(const TMACAddress* source, TMACAddress* destination);
void copyIPv4(const TIPv4Address* source, TIPv4Address* destination);
bool MACEquals(const TMACAddress* a, const TMACAddress* b);
bool IPv4Equals(const TIPv4Address* a, const TIPv4Address* b);
// (a AND mask) = (b AND mask)
bool sameNetwork(const TIPv4Address* a, const TIPv4Address* b, const TIPv4Address* mask);
void swapMACPair(TMACPair* pair);
void swapIPv4Pair(PPacketContext context);

// What an IPv4 address is, seen from an interface on the network of `network` under `mask`. Only the two
// subnet classes depend on the interface: they need a mask of at most 30 bits and an address on that
// network (a zero mask knows no subnet). Everything else follows from the address alone (RFC 1122 3.2.1.3,
// RFC 5771, RFC 1112).
enum TIPv4Class : u8 {
    icUnicast = 0,           // a host's address: the only kind that may send, be learnt or be answered
    icThisNetwork = 1,       // 0.0.0.0/8, 0.0.0.0 included: no address yet
    icLoopback = 2,          // 127.0.0.0/8: never on a wire
    icMulticast = 3,         // 224.0.0.0/4
    icReserved = 4,          // 240.0.0.0/4 but the limited broadcast
    icLimitedBroadcast = 5,  // 255.255.255.255
    icSubnetBroadcast = 6,   // the network's host part all ones
    icSubnetNetwork = 7,     // the network's host part all zeros
};
TIPv4Class classifyIPv4(const TIPv4Address* address, const TIPv4Address* network, const TIPv4Address* mask);
// A group address: broadcast or multicast (the first transmitted bit of the first byte, IEEE 802).
bool isGroupMAC(const TMACAddress* address);

// The ones'-complement sum of the data taken as little-endian 16-bit words (an odd last byte lands in the
// low half, as RFC 1071 pads it on a little-endian machine), folded to 16 bits and inverted. Only the low 16
// bits of length are used. Stored low byte first, the low 16 bits of the result put the checksum into a
// header field in network order; the field itself must be zero while the sum is taken.
u32 calculateChecksum(const void* data, u32 length);
// True when the data, its own checksum field included, sums to 0.
bool checksumValid(const void* data, u32 length);

// Dotted text to a new heap address (the caller frees it with kfree). The first four parts must be decimal
// numbers of one to three digits, each at most 255; further parts are ignored. Anything else (fewer than
// four parts, an empty part, a character that is not a digit, a value over 255) answers null.
TIPv4Address* stringToIPv4(const char* text);

// 192.168.0.1 / 08:00:27:E6:3F:81 into a window (0: the root console); the Ln forms end in " " and a newline.
void writeIPv4WND(const TIPv4Address* address, u32 window);
void writeIPv4LnWND(const TIPv4Address* address, u32 window);
void writeMACWND(const TMACAddress* address, u32 window);
void writeMACLnWND(const TMACAddress* address, u32 window);

PPacketContext newPacketContext();   // every byte zero
void freePacketContext(PPacketContext context);

// Network byte order at a byte pointer: no alignment is assumed.
inline u16 readBE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline void writeBE16(u8* p, u16 value) {
    p[0] = static_cast<u8>(value >> 8);
    p[1] = static_cast<u8>(value);
}
inline u32 readBE32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
inline void writeBE32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 24);
    p[1] = static_cast<u8>(value >> 16);
    p[2] = static_cast<u8>(value >> 8);
    p[3] = static_cast<u8>(value);
}
// A checksum from calculateChecksum into a header field: low byte first.
inline void storeChecksum(u8* field, u32 checksum) {
    field[0] = static_cast<u8>(checksum);
    field[1] = static_cast<u8>(checksum >> 8);
}

// A layer's one static send buffer (Ethernet II, IPv4) is taken for one send at a time. Every send runs with
// interrupts off (the card's interrupt answers from inside the receive path) and nothing below a layer sends
// through that layer again, so a use never nests inside another; one that did would overwrite the frame still
// being built. The scope, held for the whole use, checks both on the way in.
class SendBufferScope {
public:
    explicit SendBufferScope(bool& bufferInUse) : inUse(bufferInUse) {
        KASSERT(!interrupts_enabled());
        KASSERT(!bufferInUse);   // a send through this layer from inside one of its own sends
        inUse = true;
    }
    ~SendBufferScope() { inUse = false; }
    SendBufferScope(const SendBufferScope&) = delete;
    SendBufferScope& operator=(const SendBufferScope&) = delete;

private:
    bool& inUse;
};
