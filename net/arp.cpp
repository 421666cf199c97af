// net/arp.cpp
#include "net/arp.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "net/eth2.h"
#include "net/ipv4.h"
#include "net/net.h"

namespace arp {

namespace {

// The cache: CACHE_CAPACITY entries filled from slot 0 upward, each on the chain of its address's bucket.
// Once every slot is taken, a new sender takes the slot the replacement hand picks. Both tables live on the
// heap from registration on (a third of a megabyte would crowd the kernel image).
constexpr u32 CACHE_BUCKETS = 16384;   // a power of two
constexpr u16 NO_ENTRY = 0xFFFF;
static_assert(CACHE_CAPACITY < NO_ENTRY && (CACHE_BUCKETS & (CACHE_BUCKETS - 1)) == 0);

struct TCacheEntry {
    TARPCacheRecord record;   // first: a record pointer handed out is also a pointer to its entry
    u16 next;                 // the next entry on the same bucket's chain
    bool used;                // a lookup has used it since the replacement hand last passed it
};
static_assert(__builtin_offsetof(TCacheEntry, record) == 0);

struct State {
    // First, at offset 0 of the record: the flood test (tests/system/test_net_hostile.py) reads it by the
    // record's symbol.
    u32 entryCount = 0;
    TCacheEntry* entries = nullptr;
    u16* buckets = nullptr;
    u32 hand = 0;      // where the replacement looks next
    u32 hashKey = 0;   // drawn at registration, so that a peer cannot choose addresses that share a chain
    // The addresses this host asked for, newest over oldest: only their replies may add a sender.
    TIPv4Address pending[PENDING_REQUESTS] = {};
    u32 pendingNext = 0;
    bool arpRegistered = false;
};
State state;
static_assert(__builtin_offsetof(State, entryCount) == 0);

u32 bucketOf(const TIPv4Address* ip) {
    u32 x = read_le32(ip->bytes) ^ state.hashKey;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x & (CACHE_BUCKETS - 1);
}

u16 findEntry(const TIPv4Address* ip) {
    if (state.entries == nullptr) return NO_ENTRY;
    for (u16 i = state.buckets[bucketOf(ip)]; i != NO_ENTRY; i = state.entries[i].next)
        if (IPv4Equals(&state.entries[i].record.IP, ip)) return i;
    return NO_ENTRY;
}

void unlink(u16 index) {
    u16* link = &state.buckets[bucketOf(&state.entries[index].record.IP)];
    while (*link != NO_ENTRY && *link != index) link = &state.entries[*link].next;
    if (*link == index) *link = state.entries[index].next;
}

// The slot a new sender takes when every slot is in use: the first one after the hand that no lookup used
// since the hand last passed (the hand clears the marks it passes) and that is not the gateway's. Two turns
// always find one, since only one entry is the gateway's.
u16 replacementSlot() {
    const TIPv4Address gateway = ipv4::getConfiguration()->Gateway;
    for (u32 step = 0; step < 2 * CACHE_CAPACITY + 1; step++) {
        const u32 i = state.hand;
        state.hand = (state.hand + 1) % CACHE_CAPACITY;
        TCacheEntry& e = state.entries[i];
        if (IPv4Equals(&e.record.IP, &gateway)) continue;
        if (e.used) {
            e.used = false;
            continue;
        }
        return static_cast<u16>(i);
    }
    return NO_ENTRY;
}

bool ownMAC(const TMACAddress* mac) {
    const TMACAddress* own = net::cardAddress();
    return own != nullptr && MACEquals(mac, own);
}

// Whether a sender may be held: a host's unicast address other than ours, with an individual MAC not ours.
bool learnable(const TIPv4Address* ip, const TMACAddress* mac) {
    PIPv4Configuration c = ipv4::getConfiguration();
    if (isGroupMAC(mac) || MACEquals(mac, &NullMAC) || ownMAC(mac)) return false;
    if (classifyIPv4(ip, &c->IP, &c->Netmask) != icUnicast) return false;
    return !IPv4Equals(ip, &c->IP);
}

bool askedFor(const TIPv4Address* ip) {
    for (const TIPv4Address& p : state.pending)
        if (IPv4Equals(&p, ip)) return true;
    return false;
}

// A fresh context from the own MAC and address towards the given ends; null without a card.
PPacketContext requestContext(const TMACAddress* destinationMAC, const TIPv4Address* destinationIP) {
    const TMACAddress* own = net::getMAC();
    if (own == nullptr) return nullptr;
    PPacketContext context = newPacketContext();
    context->MACPair.Source = *own;
    context->MACPair.Destination = *destinationMAC;
    context->IPPair.Source = ipv4::getConfiguration()->IP;
    context->IPPair.Destination = *destinationIP;
    return context;
}

void sendRequest(const TMACAddress* destinationMAC, const TIPv4Address* destinationIP) {
    PPacketContext context = requestContext(destinationMAC, destinationIP);
    if (context == nullptr) return;
    if (!IPv4Equals(destinationIP, &context->IPPair.Source)) {   // an announcement asks nobody anything
        InterruptGuard guard;
        state.pending[state.pendingNext] = *destinationIP;
        state.pendingNext = (state.pendingNext + 1) % PENDING_REQUESTS;
    }
    send(HARDWARE_ETHERNET, PROTOCOL_IPV4, OPERATION_REQUEST, context);
    freePacketContext(context);
}

// A lookup that means to use the record: it is kept when the cache has to make room.
PARPCacheRecord use(const TIPv4Address* ip) {
    const u16 i = findEntry(ip);
    if (i == NO_ENTRY) return nullptr;
    state.entries[i].used = true;
    return &state.entries[i].record;
}
}  // namespace

void registerLayer() {
    tracer_push("arp.register");
    if (state.arpRegistered) return;
    state.arpRegistered = true;
    state.entries = static_cast<TCacheEntry*>(kalloc(CACHE_CAPACITY * sizeof(TCacheEntry)));
    state.buckets = static_cast<u16*>(kalloc(CACHE_BUCKETS * sizeof(u16)));
    fill_bytes(state.buckets, 0xFF, CACHE_BUCKETS * sizeof(u16));   // every chain empty
    state.entryCount = 0;
    state.hand = 0;
    state.hashKey = static_cast<u32>(read_tsc());
    state.pendingNext = 0;
    for (TIPv4Address& p : state.pending) p = NullIPv4;
    eth2::registerEtherTypeAnyDestination(eth2::ETHERTYPE_ARP, recv);
    registerCommands();
}

PARPCacheRecord findCacheRecordByMAC(const TMACAddress* mac) {
    tracer_push("arp.findCacheRecordByMAC");
    for (u32 i = 0; i < state.entryCount; i++)
        if (MACEquals(&state.entries[i].record.MAC, mac)) return &state.entries[i].record;
    return nullptr;
}

PARPCacheRecord findCacheRecordByIP(const TIPv4Address* ip) {
    tracer_push("arp.findCacheRecordByIP");
    const u16 i = findEntry(ip);
    return i == NO_ENTRY ? nullptr : &state.entries[i].record;
}

bool insert(const TIPv4Address* ip, const TMACAddress* mac) {
    if (state.entries == nullptr || !learnable(ip, mac)) return false;
    const TIPv4Address address = *ip;   // the caller's block may be a record this call replaces
    const TMACAddress hardware = *mac;
    InterruptGuard guard;
    u16 i = findEntry(&address);
    if (i != NO_ENTRY) {
        state.entries[i].record.MAC = hardware;
        return true;
    }
    if (state.entryCount < CACHE_CAPACITY) {
        i = static_cast<u16>(state.entryCount++);
    } else {
        i = replacementSlot();
        if (i == NO_ENTRY) return false;
        unlink(i);
        net::drops().arpReplaced++;
    }
    const u32 bucket = bucketOf(&address);
    state.entries[i].record.MAC = hardware;
    state.entries[i].record.IP = address;
    state.entries[i].used = false;
    state.entries[i].next = state.buckets[bucket];
    state.buckets[bucket] = i;
    return true;
}

u32 cacheSize() { return state.entryCount; }

u32 copyCache(TARPCacheRecord* out, u32 room) {
    InterruptGuard guard;
    const u32 count = state.entryCount < room ? state.entryCount : room;
    for (u32 i = 0; i < count; i++) out[i] = state.entries[i].record;
    return count;
}

TMACAddress* IPv4ToMAC(const TIPv4Address* ip) {
    tracer_push("arp.IPv4ToMAC");
    registerLayer();
    PARPCacheRecord record = use(ip);
    return record != nullptr ? &record->MAC : nullptr;
}

TIPv4Address* MACToIPv4(const TMACAddress* mac) {
    tracer_push("arp.MACToIPv4");
    registerLayer();
    PARPCacheRecord record = findCacheRecordByMAC(mac);
    return record != nullptr ? &record->IP : nullptr;
}

void send(u16 hardwareType, u16 protocolType, u16 operation, PPacketContext context) {
    if (context == nullptr) return;
    const u8 hardwareLength = hardwareType == HARDWARE_ETHERNET ? ETHERNET_LENGTH : 0;
    const u8 protocolLength = protocolType == PROTOCOL_IPV4 ? IPV4_LENGTH : 0;
    if (hardwareLength == 0 || protocolLength == 0) return;
    TARPHeader packet;
    writeBE16(packet.hardwareType, hardwareType);
    writeBE16(packet.protocolType, protocolType);
    packet.hardwareLength = hardwareLength;
    packet.protocolLength = protocolLength;
    writeBE16(packet.operation, operation);
    packet.senderMAC = context->MACPair.Source;
    packet.senderIP = context->IPPair.Source;
    packet.targetMAC = context->MACPair.Destination;
    packet.targetIP = context->IPPair.Destination;
    // A request to nobody in particular keeps the zero target MAC in the packet and goes to everybody.
    if (MACEquals(&context->MACPair.Destination, &NullMAC)) context->MACPair.Destination = BroadcastMAC;
    eth2::send(reinterpret_cast<const u8*>(&packet), sizeof(packet), eth2::ETHERTYPE_ARP, &context->MACPair);
}

void announce() {
    const TIPv4Address own = ipv4::getConfiguration()->IP;
    sendRequest(&NullMAC, &own);
}

void request(const TIPv4Address* address) {
    const TIPv4Address target = *address;   // the caller's block may be our own cache record
    sendRequest(&NullMAC, &target);
    requestViaGateway(&target);
}

void requestViaGateway(const TIPv4Address* address) {
    PARPCacheRecord gateway = findCacheRecordByIP(&ipv4::getConfiguration()->Gateway);
    if (gateway == nullptr) return;
    const TMACAddress gatewayMAC = gateway->MAC;
    const TIPv4Address target = *address;
    sendRequest(&gatewayMAC, &target);
}

PARPCacheRecord resolve(const TIPv4Address* address) {
    PARPCacheRecord record = use(address);
    if (record != nullptr) return record;
    request(address);
    requestViaGateway(address);
    return nullptr;
}

void recv(u8* packet, u16 length, PPacketContext) {
    if (length < sizeof(TARPHeader) || state.entries == nullptr) return;   // shorter than an Ethernet/IPv4 packet
    const TARPHeader* wire = reinterpret_cast<const TARPHeader*>(packet);
    TARPAbstractHeader h;
    h.hardwareType = readBE16(wire->hardwareType);
    h.protocolType = readBE16(wire->protocolType);
    h.hardwareLength = wire->hardwareLength;
    h.protocolLength = wire->protocolLength;
    h.operation = readBE16(wire->operation);
    h.senderMAC = wire->senderMAC;
    h.senderIP = wire->senderIP;
    h.targetMAC = wire->targetMAC;
    h.targetIP = wire->targetIP;
    // Only Ethernet/IPv4 packets have their addresses where this layout puts them.
    if (h.hardwareType != HARDWARE_ETHERNET || h.protocolType != PROTOCOL_IPV4 ||
        h.hardwareLength != ETHERNET_LENGTH || h.protocolLength != IPV4_LENGTH)
        return;

    const TIPv4Address own = ipv4::getConfiguration()->IP;
    const bool forUs = !IPv4Equals(&own, &NullIPv4) && IPv4Equals(&h.targetIP, &own);
    const bool request = h.operation == OPERATION_REQUEST;
    // RFC 826: merge a sender already held, whoever the packet is for; add one only when it asks us, or
    // answers what we asked.
    if (findEntry(&h.senderIP) != NO_ENTRY || (forUs && request) ||
        (h.operation == OPERATION_REPLY && askedFor(&h.senderIP))) {
        if (!insert(&h.senderIP, &h.senderMAC)) net::drops().arpRefused++;
    }

    if (!request || !forUs) return;
    // The reply goes to the asker's MAC, so that MAC must be one host's. An asker without an address yet
    // (an RFC 5227 probe, sender 0.0.0.0) is answered so that it learns the address is taken; one that claims
    // a broadcast, multicast or our own address is not.
    const TIPv4Class sender = classifyIPv4(&h.senderIP, &own, &ipv4::getConfiguration()->Netmask);
    const bool probe = IPv4Equals(&h.senderIP, &NullIPv4);
    if (isGroupMAC(&h.senderMAC) || ownMAC(&h.senderMAC) || MACEquals(&h.senderMAC, &NullMAC) ||
        (!probe && sender != icUnicast) || IPv4Equals(&h.senderIP, &own)) {
        net::drops().badSource++;
        return;
    }
    PPacketContext reply = requestContext(&h.senderMAC, &h.senderIP);
    if (reply == nullptr) return;
    send(HARDWARE_ETHERNET, PROTOCOL_IPV4, OPERATION_REPLY, reply);
    freePacketContext(reply);
}

void reset() { state = {}; }

}  // namespace arp
