// net/icmp.h
// ICMP echo: answers echo requests in place, sends echo requests for PING, and matches replies to the
// request that was sent through a table of 256 reply handlers indexed by the echo identifier. A message with a
// wrong checksum is dropped; an echo request from a source that is no single host is not answered.
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace icmp {

struct TICMPHeader {
    u8 type;
    u8 code;
    u8 checksum[2];     // the whole message's Internet checksum, stored low byte first
    u8 identifier[2];
    u8 sequence[2];
} __attribute__((packed));
static_assert(sizeof(TICMPHeader) == 8);
static_assert(__builtin_offsetof(TICMPHeader, checksum) == 2);
static_assert(__builtin_offsetof(TICMPHeader, identifier) == 4);
static_assert(__builtin_offsetof(TICMPHeader, sequence) == 6);

constexpr u8 TYPE_ECHO_REPLY = 0;
constexpr u8 TYPE_ECHO_REQUEST = 8;
constexpr u8 REPLY_TTL = 128;
constexpr u32 HANDLER_SLOTS = 256;
constexpr u16 ECHO_REQUEST_SIZE = 40;   // the header and 32 bytes of data
constexpr const char* ECHO_DATA = "abcdefghijklmnopqrstuvwabcdefghi";

enum TARPErrorCode : u32 {
    aecFailedToResolveHost = 0,
    aecNoRouteToHost = 1,
    aecTimeout = 2,
    aecTTLExpired = 3,
};

using TARPReplyCallback = void (*)(const u8* message);
using TARPErrorCallback = void (*)(void* unused, TARPErrorCode code);

struct TARPHandler {
    bool active;
    TARPReplyCallback onReply;
    TARPErrorCallback onError;
};

// Clears the handler table and registers protocol 1 and the PING command.
void registerLayer();
void recv(u8* message, u16 length, PPacketContext context);
u8 findFreeHandler();   // the lowest inactive slot from 1; 0 when all are taken
const TARPHandler& handler(u8 slot);   // the ping waiting in the slot, if it is active
void releaseHandler(u8 slot);          // the slot free again: a late reply finds nobody waiting
// Sends one echo request through the next hop (the target inside the own network, else the gateway) and
// answers the slot that waits for its reply. A next hop that is not cached calls onError at once.
u8 ping(const TIPv4Address* target, u16 sequence, u8 ttl, TARPReplyCallback onReply, TARPErrorCallback onError);
const char* errorMessage(TARPErrorCode code);
// Where a datagram to the target goes first: the target inside the own network, else the gateway.
TIPv4Address nextHop(const TIPv4Address* target);   // null for a code without a message

void registerCommands();   // PING (net/icmp_commands.cpp)

// For the host tests: the layer as it is at load.
void reset();

}  // namespace icmp
