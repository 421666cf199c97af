// net/arp.h
// ARP for Ethernet and IPv4 (RFC 826): a cache of address pairs that only grows, answers to requests for the
// own address, and the lookups and requests the senders use to find a next hop's MAC. Nothing waits for an
// answer: a lookup that misses sends requests and fails at once; the answer fills the cache for next time.
#pragma once
#include "lib/lists.h"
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

extern PLinkedListBase arpCache;   // records in order of first appearance; null before registration

// Once only: the cache, the EtherType 0x0806 handler (for any destination) and the ARP command.
void registerLayer();
PARPCacheRecord findCacheRecordByMAC(const TMACAddress* mac);
PARPCacheRecord findCacheRecordByIP(const TIPv4Address* ip);
TMACAddress* IPv4ToMAC(const TIPv4Address* ip);
TIPv4Address* MACToIPv4(const TMACAddress* mac);
void send(u16 hardwareType, u16 protocolType, u16 operation, PPacketContext context);
void announce();                                   // a broadcast request for the own address
void request(const TIPv4Address* address);         // a broadcast request, then requestViaGateway
void requestViaGateway(const TIPv4Address* address);
PARPCacheRecord resolve(const TIPv4Address* address);   // null after sending requests on a miss
void recv(u8* packet, u16 length, PPacketContext context);

void registerCommands();   // ARP (net/arp_commands.cpp)
void reset();              // the layer as it is at load, for the host tests

}  // namespace arp
