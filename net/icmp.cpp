// net/icmp.cpp
#include "net/icmp.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "net/arp.h"
#include "net/ipv4.h"
#include "net/net.h"

namespace icmp {

namespace {
struct State {
    TARPHandler pingHandlers[HANDLER_SLOTS] = {};
};
State state;
}  // namespace

void registerLayer() {
    for (TARPHandler& h : state.pingHandlers) h = {};
    ipv4::registerProtocol(ipv4::PROTOCOL_ICMP, recv);
    registerCommands();
}

u8 findFreeHandler() {
    for (u32 slot = 1; slot < HANDLER_SLOTS; slot++)
        if (!state.pingHandlers[slot].active) return static_cast<u8>(slot);
    return 0;
}

TIPv4Address nextHop(const TIPv4Address* target) {
    PIPv4Configuration c = ipv4::getConfiguration();
    return sameNetwork(target, &c->IP, &c->Netmask) ? *target : c->Gateway;
}

const char* errorMessage(TARPErrorCode code) {
    switch (code) {
        case aecFailedToResolveHost: return "Failed to resolve host.";
        case aecNoRouteToHost: return "No route to host.";
        case aecTimeout: return "Timeout expired.";
        case aecTTLExpired: return "TTL Expired.";
    }
    return nullptr;
}

u8 ping(const TIPv4Address* target, u16 sequence, u8 ttl, TARPReplyCallback onReply, TARPErrorCallback onError) {
    const u8 slot = findFreeHandler();
    state.pingHandlers[slot] = {true, onReply, onError};
    PIPv4Configuration c = ipv4::getConfiguration();
    const TIPv4Address hop = nextHop(target);
    arp::PARPCacheRecord record = arp::resolve(&hop);
    const TMACAddress* own = net::getMAC();
    if (record == nullptr || own == nullptr) {
        state.pingHandlers[slot] = {};
        if (onError != nullptr) onError(nullptr, aecFailedToResolveHost);
        return slot;
    }
    PPacketContext context = newPacketContext();
    context->MACPair.Source = *own;
    context->MACPair.Destination = record->MAC;
    context->IPPair.Source = c->IP;
    context->IPPair.Destination = *target;
    context->TTL = ttl;
    context->Protocol.L4 = ipv4::PROTOCOL_ICMP;
    u8 message[ECHO_REQUEST_SIZE];
    TICMPHeader* header = reinterpret_cast<TICMPHeader*>(message);
    header->type = TYPE_ECHO_REQUEST;
    header->code = 0;
    writeBE16(header->checksum, 0);
    header->identifier[0] = slot;   // the slot number low byte first
    header->identifier[1] = 0;
    header->sequence[0] = static_cast<u8>(sequence);
    header->sequence[1] = static_cast<u8>(sequence >> 8);
    copy_bytes(ECHO_DATA, message + sizeof(TICMPHeader), ECHO_REQUEST_SIZE - sizeof(TICMPHeader));
    storeChecksum(header->checksum, calculateChecksum(message, ECHO_REQUEST_SIZE));
    ipv4::send(message, ECHO_REQUEST_SIZE, context);
    freePacketContext(context);
    return slot;
}

void recv(u8* message, u16 length, PPacketContext context) {
    if (length < sizeof(TICMPHeader)) {
        net::drops().malformed++;
        return;
    }
    if (!checksumValid(message, length)) {
        net::drops().icmpChecksum++;
        return;
    }
    TICMPHeader* header = reinterpret_cast<TICMPHeader*>(message);
    if (header->type == TYPE_ECHO_REPLY) {
        const u8 id = header->identifier[0];
        if (id == 0 || !state.pingHandlers[id].active) return;
        if (state.pingHandlers[id].onReply != nullptr) state.pingHandlers[id].onReply(message);
        state.pingHandlers[id] = {};
        return;
    }
    if (header->type != TYPE_ECHO_REQUEST) return;
    // No echo to a source that is no single host (RFC 1122 3.2.2.6): a broadcast or multicast one would be
    // answered to many, a forged own address to ourselves.
    if (!ipv4::answerable(context)) {
        net::drops().badSource++;
        return;
    }
    // The answer is the request itself, turned round; identifier, sequence and data go back unchanged.
    const TMACAddress* own = net::cardAddress();
    if (own == nullptr) return;
    swapMACPair(&context->MACPair);
    swapIPv4Pair(context);
    context->MACPair.Source = *own;   // also when the request came to the broadcast address
    header->type = TYPE_ECHO_REPLY;
    writeBE16(header->checksum, 0);
    storeChecksum(header->checksum, calculateChecksum(message, length));
    context->Protocol.L4 = ipv4::PROTOCOL_ICMP;
    context->TTL = REPLY_TTL;
    ipv4::send(message, length, context);
}

const TARPHandler& handler(u8 slot) { return state.pingHandlers[slot]; }

void releaseHandler(u8 slot) { state.pingHandlers[slot] = {}; }

void reset() { state = {}; }

}  // namespace icmp
