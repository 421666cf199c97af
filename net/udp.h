// net/udp.h
// UDP (RFC 768): datagrams go to whoever bound their destination port, and go out with a correct checksum; a
// datagram that arrives with a wrong one is dropped (0 means the sender computed none).
// A binding is a port, a receive procedure and the owner's identifier, which must be shown again to unbind.
// The layer resolves nothing: the sender's packet context already holds both ends.
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace udp {

struct TUDPHeader {
    u8 sourcePort[2];   // all big-endian
    u8 destinationPort[2];
    u8 length[2];       // header and data
    u8 checksum[2];
} __attribute__((packed));
static_assert(sizeof(TUDPHeader) == 8);
static_assert(__builtin_offsetof(TUDPHeader, length) == 4);
static_assert(__builtin_offsetof(TUDPHeader, checksum) == 6);

struct TUDPPacketContext {
    u16 SourcePort;        // host order
    u16 DestinationPort;
    bool Reserved;         // always false
    u16 Length;            // the header's length field
    PPacketContext PacketContext;
};
using PUDPPacketContext = TUDPPacketContext*;

using TUDPRecieveCallback = void (*)(u8* data, u16 length, PUDPPacketContext context);

struct TUDPBindContext {
    u16 Port;
    TUDPRecieveCallback Callback;
    u32 UID;   // the owner's identifier
};
using PUDPBindContext = TUDPBindContext*;

struct TUDPSendContext {
    u16 DestinationPort;
    PUDPBindContext Binding;        // the sender's binding (the source port), or null for port 0
    PPacketContext PacketContext;   // filled by the sender
};
using PUDPSendContext = TUDPSendContext*;

// The working record of the checksum: the pseudo-header and the header, as numbers.
struct TUDPPseudoHeader {
    u32 Source;
    u32 Destination;
    u8 Protocol;
    u16 UDPLength;
    u16 SourcePort;
    u16 DestinationPort;
    u16 Length;
};

constexpr u32 PORTS = 65536;
constexpr u8 PROTOCOL_UDP = 17;

void registerLayer();   // no binding; protocol 17 registered with IPv4
TUDPError bind(PUDPBindContext binding);     // the layer keeps a copy of the record
TUDPError unbind(PUDPBindContext binding);   // needs the binder's UID
bool bound(u16 port);
void send(const u8* data, u16 length, PUDPSendContext context);
void recv(u8* datagram, u16 length, PPacketContext context);
// The RFC 768 checksum of the datagram that send builds, in host order (never 0: a computed 0 is sent as
// 0xFFFF, since 0 on the wire means "no checksum").
u16 checksum(const u8* data, u16 length, PUDPSendContext context);
// Whether a received datagram (header and data, `length` its UDP length) carries a right checksum for the two
// addresses, or none (0).
bool checksumValid(const u8* datagram, u16 length, const TIPv4Address* source, const TIPv4Address* destination);

// For the host tests: the layer as it is at load.
void reset();

}  // namespace udp
