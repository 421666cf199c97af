// net/udp.cpp
#include "net/udp.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "lib/grouped_table.h"
#include "memory/heap.h"
#include "net/eth2.h"
#include "net/ipv4.h"
#include "net/net.h"

namespace udp {

namespace {
// Indexed by port, null when free; each entry is the layer's own copy of the binder's record. The slots are
// in groups of PORT_GROUP_SIZE by the port's high byte, each taken from the heap, cleared, by the first bind
// in it: the system binds a port or two, and one slot for each of the 65536 ports would put a quarter of a
// megabyte on the heap at every boot. Bindings change from commands and window handlers while datagrams
// arrive in the card's interrupt, so every change runs with interrupts off.
constexpr u32 PORT_GROUP_SIZE = 256;
struct State {
    TGroupedTable<PUDPBindContext, PORTS, PORT_GROUP_SIZE> bindings = {};
    bool registered = false;
    bool datagramBufferInUse = false;   // a send is building its datagram in datagramBuffer
};
State state;

// The datagram being sent, as in the IPv4 and Ethernet layers: sends run with interrupts off and never nest
// at this layer, and a heap block per datagram would cost an allocation and a release on every answer. A
// datagram too long for it would not fit one frame; it takes the heap and goes no further than IPv4.
constexpr u32 DATAGRAM_BUFFER_SIZE = eth2::MAX_PAYLOAD - sizeof(ipv4::TIPV4Header);
u8 datagramBuffer[DATAGRAM_BUFFER_SIZE];

constexpr u16 PSEUDO_HEADER_SIZE = 12;

PUDPBindContext bindingAt(u16 port) {
    const PUDPBindContext* slot = state.bindings.find(port);
    return slot != nullptr ? *slot : nullptr;
}

u16 sourcePortOf(PUDPSendContext context) { return context->Binding != nullptr ? context->Binding->Port : 0; }

void writeHeader(TUDPHeader* header, u16 sourcePort, u16 destinationPort, u16 length, u16 sum) {
    writeBE16(header->sourcePort, sourcePort);
    writeBE16(header->destinationPort, destinationPort);
    writeBE16(header->length, length);
    writeBE16(header->checksum, sum);
}

// The ones'-complement sum of big-endian 16-bit words, an odd last byte padded with a zero byte.
u32 addWords(u32 sum, const u8* bytes, u32 length) {
    for (u32 i = 0; i + 1 < length; i += 2) sum += readBE16(bytes + i);
    if (length & 1) sum += static_cast<u32>(bytes[length - 1]) << 8;
    return sum;
}
}  // namespace

void registerLayer() {
    state.registered = true;
    ipv4::registerProtocol(PROTOCOL_UDP, recv);
}

TUDPError bind(PUDPBindContext binding) {
    if (binding == nullptr) return tueGenericError;
    if (!state.registered) registerLayer();
    InterruptGuard guard;
    PUDPBindContext& slot = state.bindings.make(binding->Port);
    if (slot != nullptr) return tuePortInUse;
    PUDPBindContext copy = static_cast<PUDPBindContext>(kalloc(sizeof(TUDPBindContext)));
    *copy = *binding;
    slot = copy;
    return tueOK;
}

TUDPError unbind(PUDPBindContext binding) {
    if (binding == nullptr) return tueGenericError;
    InterruptGuard guard;
    PUDPBindContext* slot = state.bindings.find(binding->Port);
    if (slot == nullptr || *slot == nullptr) return tuePortNotFound;
    if ((*slot)->UID != binding->UID) return tueInvalidUID;
    kfree(*slot);
    *slot = nullptr;
    return tueOK;
}

bool bound(u16 port) { return bindingAt(port) != nullptr; }

u16 checksum(const u8* data, u16 length, PUDPSendContext context) {
    const u16 udpLength = static_cast<u16>(length + sizeof(TUDPHeader));
    u8 pseudo[PSEUDO_HEADER_SIZE];
    // The source is what the IPv4 layer writes into the header (0.0.0.0 or the configured address).
    const TIPv4Address source = ipv4::sourceFor(context->PacketContext);
    copy_bytes(source.bytes, pseudo, 4);
    copy_bytes(context->PacketContext->IPPair.Destination.bytes, pseudo + 4, 4);
    pseudo[8] = 0;
    pseudo[9] = PROTOCOL_UDP;
    writeBE16(pseudo + 10, udpLength);
    TUDPHeader header;
    writeHeader(&header, sourcePortOf(context), context->DestinationPort, udpLength, 0);
    u32 sum = addWords(0, pseudo, sizeof(pseudo));
    sum = addWords(sum, reinterpret_cast<const u8*>(&header), sizeof(header));
    sum = addWords(sum, data, length);
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    const u16 result = static_cast<u16>(~sum);
    return result == 0 ? 0xFFFF : result;
}

void send(const u8* data, u16 length, PUDPSendContext context) {
    if (context == nullptr || context->PacketContext == nullptr) return;
    const u32 total = sizeof(TUDPHeader) + static_cast<u32>(length);
    if (total > 0xFFFF) return;
    const bool fits = total <= DATAGRAM_BUFFER_SIZE;
    InterruptGuard guard;
    u8* datagram = fits ? datagramBuffer : static_cast<u8*>(kalloc(total));
    if (fits) {
        KASSERT(!state.datagramBufferInUse);   // a send through this layer from inside one of its own sends
        state.datagramBufferInUse = true;
    }
    writeHeader(reinterpret_cast<TUDPHeader*>(datagram), sourcePortOf(context), context->DestinationPort,
                static_cast<u16>(total), checksum(data, length, context));
    copy_bytes(data, datagram + sizeof(TUDPHeader), length);
    context->PacketContext->Protocol.L4 = PROTOCOL_UDP;
    ipv4::send(datagram, static_cast<u16>(total), context->PacketContext);
    if (fits)
        state.datagramBufferInUse = false;
    else
        kfree(datagram);
}

bool checksumValid(const u8* datagram, u16 length, const TIPv4Address* source, const TIPv4Address* destination) {
    const TUDPHeader* header = reinterpret_cast<const TUDPHeader*>(datagram);
    if (readBE16(header->checksum) == 0) return true;   // the sender computed none (RFC 768)
    u8 pseudo[PSEUDO_HEADER_SIZE];
    copy_bytes(source->bytes, pseudo, 4);
    copy_bytes(destination->bytes, pseudo + 4, 4);
    pseudo[8] = 0;
    pseudo[9] = PROTOCOL_UDP;
    writeBE16(pseudo + 10, length);
    u32 sum = addWords(0, pseudo, sizeof(pseudo));
    sum = addWords(sum, datagram, length);   // its own checksum included: a right one folds to all ones
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return sum == 0xFFFF;
}

void recv(u8* datagram, u16 length, PPacketContext context) {
    if (length < sizeof(TUDPHeader) || !state.registered) {
        net::drops().malformed++;
        return;
    }
    const TUDPHeader* header = reinterpret_cast<const TUDPHeader*>(datagram);
    const u16 udpLength = readBE16(header->length);
    if (udpLength < sizeof(TUDPHeader) || udpLength > length) {   // a length that lies: drop
        net::drops().malformed++;
        return;
    }
    if (!checksumValid(datagram, udpLength, &context->IPPair.Source, &context->IPPair.Destination)) {
        net::drops().udpChecksum++;
        return;
    }
    PUDPBindContext binding = bindingAt(readBE16(header->destinationPort));
    if (binding == nullptr) return;
    TUDPPacketContext delivery = {readBE16(header->sourcePort), readBE16(header->destinationPort), false, udpLength,
                                  context};
    binding->Callback(datagram + sizeof(TUDPHeader), static_cast<u16>(udpLength - sizeof(TUDPHeader)), &delivery);
}

void reset() { state = {}; }

}  // namespace udp
