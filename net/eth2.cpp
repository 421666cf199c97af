// net/eth2.cpp
#include "net/eth2.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/grouped_table.h"
#include "net/net.h"

namespace eth2 {

namespace {
// The handlers by EtherType, in groups of ETHERTYPE_GROUP_SIZE by the type's high byte, each made when the
// first type in it is registered: the stack registers two types (IPv4 and ARP, both in group 0x08), and one
// slot for each of the 65536 type values would put a third of a megabyte on the heap at every boot that
// nothing ever reads.
constexpr u32 ETHERTYPE_GROUP_SIZE = 256;
struct TTypeSlot {
    TRecvCallback handler;
    bool anyDestination;
};
struct State {
    TGroupedTable<TTypeSlot, ETHERTYPES, ETHERTYPE_GROUP_SIZE> types = {};   // changed under InterruptGuard: the
                                                                            // card's interrupt reads it
    bool eth2Registered = false;
    bool frameBufferInUse = false;   // a send is building its frame in frameBuffer
};
State state;

// The frame being sent. Every send runs with interrupts off (commands from the main loop under the guard,
// answers in the card's interrupt), and no layer below sends again, so one buffer serves them all; a heap
// block the size of a frame would cost a first-fit search through every large allocation below it, twice per
// frame. Its bytes need no reset: each send writes what it sends.
u8 frameBuffer[sizeof(TEthernetHeader) + MAX_PAYLOAD];

void registerType(u16 type, TRecvCallback handler, bool anyDestination) {
    registerLayer();
    InterruptGuard guard;
    TTypeSlot& slot = state.types.make(type);
    if (slot.handler == nullptr) slot.handler = handler;
    if (anyDestination) slot.anyDestination = true;
}
}  // namespace

void registerLayer() {
    tracer_push("eth2.register");
    if (state.eth2Registered) return;
    state.eth2Registered = true;
    net::registerNextLayer(recv);
}

void registerEtherType(u16 type, TRecvCallback handler) { registerType(type, handler, false); }

void registerEtherTypeAnyDestination(u16 type, TRecvCallback handler) { registerType(type, handler, true); }

void send(const u8* payload, u16 length, u16 type, const TMACPair* pair) {
    tracer_push("eth2.send");
    net::netlogWriteLn("    L2: eth2.send");
    if (pair == nullptr || length > MAX_PAYLOAD) return;
    const u16 pad = length < MIN_PAYLOAD ? static_cast<u16>(MIN_PAYLOAD - length) : 0;
    const u16 size = static_cast<u16>(sizeof(TEthernetHeader) + length + pad);
    InterruptGuard guard;
    SendBufferScope scope(state.frameBufferInUse);
    u8* frame = frameBuffer;
    TEthernetHeader* header = reinterpret_cast<TEthernetHeader*>(frame);
    header->destination = pair->Destination;
    header->source = pair->Source;
    writeBE16(header->etherType, type);
    copy_bytes(payload, frame + sizeof(TEthernetHeader), length);
    fill_bytes(frame + sizeof(TEthernetHeader) + length, 0, pad);   // no stale heap bytes on the wire
    net::send(frame, size);   // the card has finished with the frame when this returns
}

void recv(u8* frame, u16 length, PPacketContext context) {
    if (length < sizeof(TEthernetHeader) || !state.eth2Registered) return;   // runt: drop
    const TEthernetHeader* header = reinterpret_cast<const TEthernetHeader*>(frame);
    const u16 type = readBE16(header->etherType);
    context->MACPair.Source = header->source;
    context->MACPair.Destination = header->destination;
    const TTypeSlot* slot = state.types.find(type);
    const TRecvCallback handler = slot != nullptr ? slot->handler : nullptr;
    const TMACAddress* own = net::cardAddress();   // no tracer push per received frame
    const bool anyDestination = slot != nullptr && slot->anyDestination;
    const bool forUs = (own != nullptr && MACEquals(&header->destination, own)) ||
                       MACEquals(&header->destination, &BroadcastMAC) || anyDestination;
    if (!forUs || handler == nullptr) return;
    handler(frame + sizeof(TEthernetHeader), static_cast<u16>(length - sizeof(TEthernetHeader)), context);
}

void reset() { state = {}; }

}  // namespace eth2
