// net/arp.h
// ARP for Ethernet and IPv4 (RFC 826): a cache of address pairs of fixed capacity, hashed by address, answers
// to requests for the own address, and the lookups and requests the senders use to find a next hop's MAC.
// Nothing waits for an answer: a lookup that misses sends requests and fails at once; the answer fills the
// cache for next time.
//
// The cache learns as RFC 826 says: a sender it already holds is merged (its MAC updated) by any packet; a new
// sender is added only from a request for the own address or from a reply to a request this host sent. No
// sender with a group or own MAC, or with an address that is no host's (0.0.0.0, broadcast, multicast,
// loopback, the own address), is learnt. When the cache is full a new sender takes the place of an entry that
// no lookup has used since the replacement last passed it, never the gateway's.
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace arp {

struct TARPHeader {
    u8 hardwareType[2];   // all multi-byte numbers big-endian
    u8 protocolType[2];
    u8 hardwareLength;
    u8 protocolLength;
    u8 operation[2];
    TMACAddress senderMAC;
    TIPv4Address senderIP;
    TMACAddress targetMAC;
    TIPv4Address targetIP;
} __attribute__((packed));
static_assert(sizeof(TARPHeader) == 28);
static_assert(__builtin_offsetof(TARPHeader, operation) == 6);
static_assert(__builtin_offsetof(TARPHeader, senderMAC) == 8);
static_assert(__builtin_offsetof(TARPHeader, senderIP) == 14);
static_assert(__builtin_offsetof(TARPHeader, targetMAC) == 18);
static_assert(__builtin_offsetof(TARPHeader, targetIP) == 24);

// The same fields parsed, numbers in host order.
struct TARPAbstractHeader {
    u16 hardwareType;
    u16 protocolType;
    u8 hardwareLength;
    u8 protocolLength;
    u16 operation;
    TMACAddress senderMAC;
    TIPv4Address senderIP;
    TMACAddress targetMAC;
    TIPv4Address targetIP;
};

struct TARPCacheRecord {
    TMACAddress MAC;   // first: a record pointer is also a pointer to its MAC
    TIPv4Address IP;
} __attribute__((packed));
using PARPCacheRecord = TARPCacheRecord*;
static_assert(sizeof(TARPCacheRecord) == 10);
static_assert(__builtin_offsetof(TARPCacheRecord, IP) == 6);

constexpr u16 HARDWARE_ETHERNET = 1;
constexpr u16 PROTOCOL_IPV4 = 0x0800;
constexpr u8 ETHERNET_LENGTH = 6;
constexpr u8 IPV4_LENGTH = 4;
constexpr u16 OPERATION_REQUEST = 1;
constexpr u16 OPERATION_REPLY = 2;

constexpr u32 CACHE_CAPACITY = 16384;   // entries; the table is allocated once, at registration
constexpr u32 PENDING_REQUESTS = 16;    // the last addresses asked for, whose replies may add an entry

// Once only: the cache, the EtherType 0x0806 handler (for any destination) and the ARP command.
void registerLayer();
// Lookups. By address in constant time; by MAC a walk of the cache (no path of the stack needs it). A record
// stays valid until the next sender is learnt, which takes interrupts: use it with them off.
PARPCacheRecord findCacheRecordByMAC(const TMACAddress* mac);
PARPCacheRecord findCacheRecordByIP(const TIPv4Address* ip);
// Puts the pair into the cache: merged into the record for the address, or a new record (replacing one when
// the cache is full). False, with nothing changed, for a pair the cache never holds (a group or the own MAC, an
// address that is no host's, the own address). The receive path learns through it; tests and benchmarks fill
// the cache with it.
bool insert(const TIPv4Address* ip, const TMACAddress* mac);
u32 cacheSize();   // records held, at most CACHE_CAPACITY
// Copies up to `room` records, in the order they were added (a replaced record's place is its successor's), into
// `out`, with interrupts off for the copy alone; answers how many were copied.
u32 copyCache(TARPCacheRecord* out, u32 room);
TMACAddress* IPv4ToMAC(const TIPv4Address* ip);
TIPv4Address* MACToIPv4(const TMACAddress* mac);
void send(u16 hardwareType, u16 protocolType, u16 operation, PPacketContext context);
void announce();                                   // a broadcast request for the own address
void request(const TIPv4Address* address);         // a broadcast request, then requestViaGateway
void requestViaGateway(const TIPv4Address* address);
PARPCacheRecord resolve(const TIPv4Address* address);   // null after sending requests on a miss
void recv(u8* packet, u16 length, PPacketContext context);

void registerCommands();   // ARP (net/arp_commands.cpp)

// For the host tests: the layer as it is at load.
void reset();

}  // namespace arp
