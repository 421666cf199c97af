// net/ipv4.cpp
#include "net/ipv4.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "net/eth2.h"
#include "net/net.h"

namespace ipv4 {

namespace {
struct State {
    u16 identification = 0;   // the last datagram's identification
    TIPv4Configuration configuration = {};
    TRecvCallback protocolHandlers[PROTOCOLS] = {};
    bool ipv4Registered = false;
    // A client still without its address (DHCP) waits on this UDP port for a server's answer, which is sent
    // to the address the server offers, not to one we have; 0 when nobody waits.
    u16 awaitingPort = 0;
    bool datagramBufferInUse = false;   // a send is building its datagram in datagramBuffer
};
State state;

// The datagram being sent: one buffer, as in the Ethernet layer (sends run with interrupts off and never
// nest at this layer).
u8 datagramBuffer[eth2::MAX_PAYLOAD];

constexpr u16 FLAG_RESERVED = 0x8000;
constexpr u16 FLAG_DONT_FRAGMENT = 0x4000;
constexpr u16 FLAG_MORE_FRAGMENTS = 0x2000;
constexpr u16 FRAGMENT_OFFSET_MASK = 0x1FFF;
constexpr u16 UDP_DESTINATION_PORT = 2;   // offset in the UDP header

// Ours: the own address, the limited broadcast, or the own network's broadcast (RFC 1122 3.3.6). An interface
// without an address has only the limited broadcast.
bool forOwnAddresses(const TIPv4Address* destination) {
    if (IPv4Equals(destination, &BroadcastIPv4)) return true;
    if (IPv4Equals(&state.configuration.IP, &NullIPv4)) return false;
    return IPv4Equals(destination, &state.configuration.IP) ||
           classifyIPv4(destination, &state.configuration.IP, &state.configuration.Netmask) == icSubnetBroadcast;
}

// The one exception: a UDP datagram to the waiting port, in a frame to our MAC (or to everybody), whatever
// unicast address it names. The waiting client checks the rest.
bool forWaitingClient(const TIPV4AbstractHeader& h, const u8* payload, u16 length, PPacketContext context) {
    if (state.awaitingPort == 0 || h.protocol != PROTOCOL_UDP || length < UDP_DESTINATION_PORT + 2) return false;
    const TMACAddress* own = net::cardAddress();
    const TMACAddress* to = &context->MACPair.Destination;
    if (!MACEquals(to, &BroadcastMAC) && (own == nullptr || !MACEquals(to, own))) return false;
    return readBE16(payload + UDP_DESTINATION_PORT) == state.awaitingPort &&
           classifyIPv4(&h.destination, &NullIPv4, &NullIPv4) == icUnicast;
}
}  // namespace

void registerLayer() {
    tracer_push("ipv4.register");
    if (state.ipv4Registered) return;
    state.ipv4Registered = true;
    for (TRecvCallback& handler : state.protocolHandlers) handler = nullptr;
    state.configuration = {};
    eth2::registerEtherType(eth2::ETHERTYPE_IPV4, recv);
    registerCommands();
}

PIPv4Configuration getConfiguration() { return &state.configuration; }

void registerProtocol(u8 protocol, TRecvCallback handler) {
    registerLayer();
    if (state.protocolHandlers[protocol] == nullptr) state.protocolHandlers[protocol] = handler;
}

void send(const u8* payload, u16 length, PPacketContext context) {
    // The card's interrupt sends too (answers from the receive path): the count moves under the guard, or a
    // command's send and an answer could take the same identification.
    InterruptGuard guard;
    state.identification = static_cast<u16>(state.identification + 1);
    const u32 total = sizeof(TIPV4Header) + static_cast<u32>(length);
    if (total > eth2::MAX_PAYLOAD) return;   // no fragmentation: a datagram must fit one frame
    SendBufferScope scope(state.datagramBufferInUse);
    u8* datagram = datagramBuffer;
    TIPV4Header* header = reinterpret_cast<TIPV4Header*>(datagram);
    header->versionAndLength = VERSION_4;
    header->typeOfService = 0;
    writeBE16(header->totalLength, static_cast<u16>(total));
    writeBE16(header->identification, state.identification);
    writeBE16(header->flagsAndFragment, 0);
    header->timeToLive = context->TTL;
    header->protocol = static_cast<u8>(context->Protocol.L4);
    writeBE16(header->checksum, 0);
    header->source = sourceFor(context);
    header->destination = context->IPPair.Destination;
    storeChecksum(header->checksum, calculateChecksum(header, sizeof(TIPV4Header)));
    copy_bytes(payload, datagram + sizeof(TIPV4Header), length);
    eth2::send(datagram, static_cast<u16>(total), eth2::ETHERTYPE_IPV4, &context->MACPair);
}

TIPV4AbstractHeader parseHeader(const u8* packet, u16 length) {
    const TIPV4Header* wire = reinterpret_cast<const TIPV4Header*>(packet);
    TIPV4AbstractHeader h;
    h.version = static_cast<u8>(wire->versionAndLength >> 4);
    h.headerLength = static_cast<u8>((wire->versionAndLength & 0x0F) * 4);
    h.typeOfService = wire->typeOfService;
    h.totalLength = readBE16(wire->totalLength);
    h.identification = readBE16(wire->identification);
    const u16 flags = readBE16(wire->flagsAndFragment);
    h.flags = {(flags & FLAG_RESERVED) != 0, (flags & FLAG_DONT_FRAGMENT) != 0, (flags & FLAG_MORE_FRAGMENTS) != 0};
    h.fragmentOffset = flags & FRAGMENT_OFFSET_MASK;
    h.timeToLive = wire->timeToLive;
    h.protocol = wire->protocol;
    h.checksum = readBE16(wire->checksum);
    h.source = wire->source;
    h.destination = wire->destination;
    for (u32 i = 0; i < 3; i++) h.options[i] = 0;
    // Option bytes only where the header says there are some and they arrived.
    for (u32 i = 0; i < 3 && MIN_HEADER_LENGTH + i < h.headerLength && MIN_HEADER_LENGTH + i < length; i++)
        h.options[i] = packet[MIN_HEADER_LENGTH + i];
    return h;
}

void recv(u8* packet, u16 length, PPacketContext context) {
    if (length < MIN_HEADER_LENGTH) {
        net::drops().malformed++;
        return;
    }
    const TIPV4AbstractHeader h = parseHeader(packet, length);
    // The header must be a version 4 header that fits inside the datagram, and the datagram inside what
    // arrived; what lies beyond the total length (Ethernet padding) is not the payload.
    if (h.version != 4 || h.headerLength < MIN_HEADER_LENGTH || h.totalLength < h.headerLength ||
        h.totalLength > length) {
        net::drops().malformed++;
        return;
    }
    if (!checksumValid(packet, h.headerLength)) {
        net::drops().ipv4Checksum++;
        return;
    }
    // Datagrams are not reassembled, so a fragment is dropped: taken alone it would be answered wrongly.
    if (h.flags.moreFragments || h.fragmentOffset != 0) {
        net::drops().malformed++;
        return;
    }
    context->IPPair.Source = h.source;
    context->IPPair.Destination = h.destination;
    if (!state.configuration.NetUp) return;
    const u8* payload = packet + h.headerLength;
    const u16 payloadLength = static_cast<u16>(h.totalLength - h.headerLength);
    if (!forOwnAddresses(&h.destination) && !forWaitingClient(h, payload, payloadLength, context)) {
        net::drops().notForUs++;
        return;
    }
    TRecvCallback handler = state.protocolHandlers[h.protocol];
    if (handler != nullptr) handler(packet + h.headerLength, payloadLength, context);
}

TIPv4Address sourceFor(const TPacketContext* context) {
    return IPv4Equals(&context->IPPair.Source, &NullIPv4) ? NullIPv4 : state.configuration.IP;
}

bool answerable(const TPacketContext* context) {
    if (IPv4Equals(&state.configuration.IP, &NullIPv4)) return false;   // no address to answer from
    const TIPv4Address* source = &context->IPPair.Source;
    const TMACAddress* sourceMAC = &context->MACPair.Source;
    const TMACAddress* own = net::cardAddress();
    if (isGroupMAC(sourceMAC) || MACEquals(sourceMAC, &NullMAC) || (own != nullptr && MACEquals(sourceMAC, own)))
        return false;
    if (classifyIPv4(source, &state.configuration.IP, &state.configuration.Netmask) != icUnicast) return false;
    return !IPv4Equals(source, &state.configuration.IP);
}

void awaitAddress(u16 udpPort) { state.awaitingPort = udpPort; }

u16 lastIdentification() { return state.identification; }

void reset() { state = {}; }

}  // namespace ipv4
