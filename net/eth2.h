// net/eth2.h
// The Ethernet II layer: frames outgoing payloads (padded to the 60-byte minimum; the card adds the check
// sequence), and on the way in drops runts, filters by destination and dispatches by EtherType through a
// table with a slot for every type value (its groups of 256 slots made as types in them are registered).
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace eth2 {

struct TEthernetHeader {
    TMACAddress destination;
    TMACAddress source;
    u8 etherType[2];   // big-endian
} __attribute__((packed));
static_assert(sizeof(TEthernetHeader) == 14);
static_assert(__builtin_offsetof(TEthernetHeader, source) == 6);
static_assert(__builtin_offsetof(TEthernetHeader, etherType) == 12);

constexpr u16 ETHERTYPE_IPV4 = 0x0800;
constexpr u16 ETHERTYPE_ARP = 0x0806;
constexpr u32 ETHERTYPES = 65536;
constexpr u16 MIN_PAYLOAD = 46;     // 60 bytes with the header
constexpr u16 MAX_PAYLOAD = 1500;   // the Ethernet MTU; a larger payload is not sent

// Once only: registers eth2::recv with the network registry (the type table starts empty).
void registerLayer();
void registerEtherType(u16 type, TRecvCallback handler);                 // first registration wins
void registerEtherTypeAnyDestination(u16 type, TRecvCallback handler);   // and delivers whatever the destination
void send(const u8* payload, u16 length, u16 type, const TMACPair* pair);
void recv(u8* frame, u16 length, PPacketContext context);

// For the host tests: the layer as it is at load.
void reset();

}  // namespace eth2
