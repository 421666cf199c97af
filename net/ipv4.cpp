// net/ipv4.cpp
#include "net/ipv4.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "net/eth2.h"

namespace ipv4 {

u16 identification = 0;

namespace {
TIPv4Configuration configuration = {};
TRecvCallback protocolHandlers[PROTOCOLS] = {};
bool ipv4Registered = false;
// The datagram being sent: one buffer, as in the Ethernet layer (sends run with interrupts off and never
// nest at this layer).
u8 datagramBuffer[eth2::MAX_PAYLOAD];

constexpr u8 LAST_OCTET_BROADCAST = 255;
constexpr u16 FLAG_RESERVED = 0x8000;
constexpr u16 FLAG_DONT_FRAGMENT = 0x4000;
constexpr u16 FLAG_MORE_FRAGMENTS = 0x2000;
constexpr u16 FRAGMENT_OFFSET_MASK = 0x1FFF;

bool deliverable(const TIPv4Address* destination) {
    if (!configuration.NetUp) return false;
    return IPv4Equals(destination, &configuration.IP) || destination->bytes[3] == LAST_OCTET_BROADCAST ||
           IPv4Equals(&configuration.IP, &NullIPv4);   // no address yet: everything (DHCP relies on it)
}
}  // namespace

void registerLayer() {
    tracer_push("ipv4.register");
    if (ipv4Registered) return;
    ipv4Registered = true;
    for (TRecvCallback& handler : protocolHandlers) handler = nullptr;
    configuration = {};
    eth2::registerEtherType(eth2::ETHERTYPE_IPV4, recv);
    registerCommands();
}

PIPv4Configuration getConfiguration() { return &configuration; }

void registerProtocol(u8 protocol, TRecvCallback handler) {
    registerLayer();
    if (protocolHandlers[protocol] == nullptr) protocolHandlers[protocol] = handler;
}

void send(const u8* payload, u16 length, PPacketContext context) {
    identification = static_cast<u16>(identification + 1);
    const u32 total = sizeof(TIPV4Header) + static_cast<u32>(length);
    if (total > eth2::MAX_PAYLOAD) return;   // no fragmentation: a datagram must fit one frame
    InterruptGuard guard;
    u8* datagram = datagramBuffer;
    TIPV4Header* header = reinterpret_cast<TIPV4Header*>(datagram);
    header->versionAndLength = VERSION_4;
    header->typeOfService = 0;
    writeBE16(header->totalLength, static_cast<u16>(total));
    writeBE16(header->identification, identification);
    writeBE16(header->flagsAndFragment, 0);
    header->timeToLive = context->TTL;
    header->protocol = static_cast<u8>(context->Protocol.L4);
    writeBE16(header->checksum, 0);
    header->source = configuration.IP;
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
    if (length < MIN_HEADER_LENGTH) return;
    const TIPV4AbstractHeader h = parseHeader(packet, length);
    // The header must be a version 4 header that fits inside the datagram, and the datagram inside what
    // arrived; what lies beyond the total length (Ethernet padding) is not the payload.
    if (h.version != 4 || h.headerLength < MIN_HEADER_LENGTH || h.totalLength < h.headerLength ||
        h.totalLength > length)
        return;
    // Datagrams are not reassembled, so a fragment is dropped: taken alone it would be answered wrongly.
    if (h.flags.moreFragments || h.fragmentOffset != 0) return;
    context->IPPair.Source = h.source;
    context->IPPair.Destination = h.destination;
    if (!deliverable(&h.destination)) return;
    TRecvCallback handler = protocolHandlers[h.protocol];
    if (handler != nullptr)
        handler(packet + h.headerLength, static_cast<u16>(h.totalLength - h.headerLength), context);
}

void reset() {
    identification = 0;
    configuration = {};
    for (TRecvCallback& handler : protocolHandlers) handler = nullptr;
    ipv4Registered = false;
}

}  // namespace ipv4
