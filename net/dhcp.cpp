// net/dhcp.cpp
#include "net/dhcp.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"
#include "net/arp.h"
#include "net/ipv4.h"
#include "net/net.h"

namespace dhcp {

namespace {
constexpr TRawOptions buildRawOptions() {
    TRawOptions t = {};
    constexpr u8 single[] = {0, 1, 28, 32, 33, 54, 55, 60, 61, 82, 100, 101, 119, 121, 255};
    for (u8 code : single) t.raw[code] = true;
    struct TRange {
        u8 first, last;
    };
    constexpr TRange ranges[] = {{3, 12}, {14, 18}, {40, 45}, {47, 50}, {64, 76}, {85, 87}};
    for (const TRange& r : ranges)
        for (u32 code = r.first; code <= r.last; code++) t.raw[code] = true;
    return t;
}

constexpr const char* TAG = "DHCP";
State state;
constexpr u32 OPTION_ELEMENT_SIZE = 16;
constexpr u32 FIXED_PART = sizeof(TDHCPHeader);
constexpr u8 PARAMETER_REQUESTS[4] = {SUBNET_MASK, ROUTER, DOMAIN_NAME, DNS_SERVER};

void log(const char* message) { writeTaggedLn(TAG, message); }

u8* copyOf(const void* value, u32 length) {
    if (length == 0) return nullptr;
    u8* copy = static_cast<u8*>(kalloc(length));
    copy_bytes(value, copy, length);
    return copy;
}

void setOptionValue(u32 code, const void* value, u32 length) {
    if (state.dhcpState->optionValues[code] != nullptr) kfree(state.dhcpState->optionValues[code]);
    state.dhcpState->optionValues[code] = copyOf(value, length);
    state.dhcpState->optionLengths[code] = length;
}

// Broadcasts a message from 0.0.0.0 port 68 to 255.255.255.255 port 67, and frees header and options.
void sendMessage(PDHCPHeader header, PDHCPOptions options) {
    u16 size = 0;
    u8* message = writeOptions(header, options, &size);
    PPacketContext context = newPacketContext();
    context->TTL = MESSAGE_TTL;
    context->MACPair.Destination = BroadcastMAC;
    context->MACPair.Source = *net::getMAC();
    context->IPPair.Source = NullIPv4;
    context->IPPair.Destination = BroadcastIPv4;
    udp::TUDPSendContext send = {SERVER_PORT, state.dhcpBinding, context};
    udp::send(message, size, &send);
    freePacketContext(context);
    kfree(message);
    kfree(header);
    freeOptions(options);
}

// The mask a message comes with (option 1), or zero when it has none.
TIPv4Address maskOf(PDHCPOptions options) {
    PDHCPOption mask = findOption(options, SUBNET_MASK);
    TIPv4Address m = NullIPv4;
    if (mask != nullptr && mask->length >= 4) copy_bytes(mask->data, m.bytes, 4);
    return m;
}

void refuseAddress(const char* what, const TIPv4Address* address) {
    net::drops().dhcpRefused++;
    writeTagged(TAG, what);
    writeIPv4LnWND(address, 0);
}

void processOffer(PDHCPHeader offer, PDHCPOptions options) {
    log("Process OFFER.");
    if (offer->xid != state.dhcpState->XID) {   // tested before parsing; kept for a caller that did not
        log("XID Mismatch");
        return;
    }
    log("XID Match");
    const TIPv4Address mask = maskOf(options);
    if (!acceptableAddress(&offer->yiaddr, &mask)) {
        refuseAddress("Offered address refused: ", &offer->yiaddr);
        return;
    }
    PDHCPHeader header = newHeader();
    header->ciaddr = offer->yiaddr;
    header->siaddr = offer->siaddr;
    toggleHeaderByteOrder(header);
    PDHCPOptions request = newOptions();
    const u8 type = REQUEST;
    newOption(request, DHCP_MESSAGE_TYPE, &type, false, 1);
    newOption(request, REQUESTED_IP_ADDRESS, offer->yiaddr.bytes, false, 4);
    PDHCPOption server = findOption(options, SERVER_IDENTIFIER);
    if (server != nullptr && server->length >= 4) newOption(request, SERVER_IDENTIFIER, server->data, false, 4);
    newOption(request, PARAMETER_REQUEST_LIST, PARAMETER_REQUESTS, false, sizeof(PARAMETER_REQUESTS));
    newOption(request, END_VENDOR_OPTIONS, nullptr, false, 0);
    state.dhcpState->Phase = dpRequesting;
    sendMessage(header, request);
}

// Copies a stored value of at least four bytes into an address; shorter values are not addresses.
void takeAddress(u32 code, TIPv4Address* target) {
    if (state.dhcpState->optionValues[code] != nullptr && state.dhcpState->optionLengths[code] >= 4)
        copy_bytes(state.dhcpState->optionValues[code], target->bytes, 4);
}

void processACK(PDHCPHeader ack, PDHCPOptions options) {
    log("Process ACK.");
    // The address the interface would take: the message's option 50 where it has one, else yiaddr.
    TIPv4Address leased = ack->yiaddr;
    PDHCPOption requested = findOption(options, REQUESTED_IP_ADDRESS);
    if (requested != nullptr && requested->length >= 4) copy_bytes(requested->data, leased.bytes, 4);
    const TIPv4Address mask = maskOf(options);
    if (!acceptableAddress(&leased, &mask)) {
        refuseAddress("Acknowledged address refused: ", &leased);
        return;
    }
    PIPv4Configuration c = ipv4::getConfiguration();
    c->NetUp = false;
    setOptionValue(REQUESTED_IP_ADDRESS, ack->yiaddr.bytes, 4);
    for (PLinkedList node = options->head; node != nullptr; node = node->next) {
        PDHCPOption option = static_cast<PDHCPOption>(node->data);
        if (option->code == PAD || option->code == END_VENDOR_OPTIONS) continue;
        setOptionValue(option->code, option->data, option->length);
    }
    takeAddress(REQUESTED_IP_ADDRESS, &c->IP);
    takeAddress(ROUTER, &c->Gateway);
    takeAddress(SUBNET_MASK, &c->Netmask);
    arp::announce();
    const TIPv4Address gateway = c->Gateway;
    arp::request(&gateway);
    c->NetUp = true;
    state.dhcpState->Phase = dpBound;
    ipv4::awaitAddress(0);
    if (state.outcomeCallback != nullptr) state.outcomeCallback(doLeased);
}

void processNAK() {
    log("Process NAK.");
    clearState();
    ipv4::awaitAddress(0);
    if (state.outcomeCallback != nullptr) state.outcomeCallback(doRefused);
}

// The tests a message passes before anything of it is parsed. `data` holds at least the fixed part.
bool forOurExchange(const u8* data, udp::PUDPPacketContext context) {
    const PDHCPHeader header = reinterpret_cast<PDHCPHeader>(const_cast<u8*>(data));
    for (u32 i = 0; i < 4; i++)
        if (header->cookie[i] != MAGIC_COOKIE[i]) return false;
    if (header->op != OP_REPLY) return false;
    if (state.dhcpState->Phase != dpSelecting && state.dhcpState->Phase != dpRequesting) return false;
    if (readBE32(data + __builtin_offsetof(TDHCPHeader, xid)) != state.dhcpState->XID) return false;
    // Ours: a frame to the own MAC, or a broadcast one carrying the own MAC as its client address (servers
    // may broadcast their replies, RFC 2131 section 4.1; QEMU's built-in server always does).
    const TMACAddress* own = net::getMAC();
    const TMACAddress* destination = &context->PacketContext->MACPair.Destination;
    const bool clientIsUs = own != nullptr && MACEquals(reinterpret_cast<const TMACAddress*>(header->chaddr), own);
    if (own == nullptr || !(MACEquals(destination, own) || (MACEquals(destination, &BroadcastMAC) && clientIsUs)))
        return false;
    // To an address of ours (which the IPv4 layer has tested), or to the one the message offers us.
    const TIPv4Address* to = &context->PacketContext->IPPair.Destination;
    PIPv4Configuration c = ipv4::getConfiguration();
    const bool ours = IPv4Equals(to, &BroadcastIPv4) ||
                      (!IPv4Equals(&c->IP, &NullIPv4) &&
                       (IPv4Equals(to, &c->IP) || classifyIPv4(to, &c->IP, &c->Netmask) == icSubnetBroadcast));
    return ours || IPv4Equals(to, &header->yiaddr);
}
}  // namespace

constinit const TRawOptions rawOptions = buildRawOptions();

PDHCPHeader newHeader() {
    tracer_push("dhcp.newHeader");
    PDHCPHeader header = static_cast<PDHCPHeader>(kalloc(sizeof(TDHCPHeader)));
    fill_bytes(header, 0, sizeof(TDHCPHeader));
    header->op = OP_REQUEST;
    header->htype = HTYPE_ETHERNET;
    header->hlen = HLEN_ETHERNET;
    header->xid = state.dhcpState != nullptr ? state.dhcpState->XID : 0;
    const TMACAddress* own = net::getMAC();
    if (own != nullptr) copy_bytes(own->bytes, header->chaddr, 6);
    copy_bytes(MAGIC_COOKIE, header->cookie, 4);
    return header;
}

void toggleHeaderByteOrder(PDHCPHeader header) {
    header->xid = switch_endian32(header->xid);
    header->secs = switch_endian16(header->secs);
    header->flags = switch_endian16(header->flags);
}

PDHCPOptions newOptions() {
    tracer_push("dhcp.newOptions");
    return LL_New(OPTION_ELEMENT_SIZE);
}

PDHCPOption newOption(PDHCPOptions list, u32 code, const void* value, bool swap, u32 length) {
    tracer_push("dhcp.newOption");
    PDHCPOption option = static_cast<PDHCPOption>(LL_Add(list));
    option->code = code;
    option->length = length;
    option->data = copyOf(value, length);
    option->swap = swap;
    return option;
}

PDHCPOption getOption(PDHCPOptions list, u32 index) {
    tracer_push("dhcp.getOption");
    return static_cast<PDHCPOption>(LL_Get(list, index));
}

u32 getOptionsCount(PDHCPOptions list) {
    tracer_push("dhcp.getOptionsCount");
    return LL_Size(list);
}

PDHCPOption findOption(PDHCPOptions list, u32 code) {
    for (PLinkedList node = list->head; node != nullptr; node = node->next) {
        PDHCPOption option = static_cast<PDHCPOption>(node->data);
        if (option->code == code) return option;
    }
    return nullptr;
}

void deleteOptions(PDHCPOptions list, u32 index) {
    tracer_push("dhcp.deleteOptions");
    PDHCPOption option = static_cast<PDHCPOption>(LL_Get(list, index));
    if (option == nullptr) return;
    if (option->data != nullptr) kfree(option->data);
    LL_Delete(list, index);
}

void freeOptions(PDHCPOptions list) {
    tracer_push("dhcp.freeOptions");
    if (list == nullptr) return;
    while (LL_Size(list) > 0) deleteOptions(list, 0);
    LL_Free(list);
}

u16 calculateOptionsSize(PDHCPOptions list) {
    tracer_push("dhcp.calculateOptionsSize");
    u32 size = 0;
    for (PLinkedList node = list->head; node != nullptr; node = node->next) {
        PDHCPOption option = static_cast<PDHCPOption>(node->data);
        size += (option->code == PAD || option->code == END_VENDOR_OPTIONS) ? 1 : option->length + 2;
    }
    return static_cast<u16>(size);
}

u16 getEndianCorrectValue16(PDHCPOption option) {
    tracer_push("dhcp.getEndianCorrectValue16");
    if (option->data == nullptr || option->length < 2) return 0;
    const u16 value = static_cast<u16>(option->data[0] | (option->data[1] << 8));
    return option->swap ? switch_endian16(value) : value;
}

u32 getEndianCorrectValue32(PDHCPOption option) {
    tracer_push("dhcp.getEndianCorrectValue32");
    if (option->data == nullptr || option->length < 4) return 0;
    const u32 value = read_le32(option->data);
    return option->swap ? switch_endian32(value) : value;
}

u8 getValue8(PDHCPOption option) { return option->data != nullptr && option->length > 0 ? option->data[0] : 0; }

u8* writeOptions(PDHCPHeader header, PDHCPOptions list, u16* outSize) {
    tracer_push("dhcp.writeOptions");
    const u16 size = static_cast<u16>(calculateOptionsSize(list) + FIXED_PART);
    u8* message = static_cast<u8*>(kalloc(size));
    copy_bytes(header, message, FIXED_PART);
    u32 at = FIXED_PART;
    for (PLinkedList node = list->head; node != nullptr; node = node->next) {
        PDHCPOption option = static_cast<PDHCPOption>(node->data);
        message[at++] = static_cast<u8>(option->code);
        if (option->code == PAD || option->code == END_VENDOR_OPTIONS) continue;
        message[at++] = static_cast<u8>(option->length);
        if (option->length == 2) {
            const u16 value = getEndianCorrectValue16(option);
            message[at] = static_cast<u8>(value);
            message[at + 1] = static_cast<u8>(value >> 8);
        } else if (option->length == 4) {
            const u32 value = getEndianCorrectValue32(option);
            for (u32 i = 0; i < 4; i++) message[at + i] = static_cast<u8>(value >> (8 * i));
        } else if (option->length > 0) {
            copy_bytes(option->data, message + at, option->length);
        }
        at += option->length;
    }
    *outSize = size;
    return message;
}

void readOptions(PDHCPOptions list, const u8* message, u16 length) {
    tracer_push("dhcp.register");
    u32 at = FIXED_PART;
    while (at < length) {
        const u8 code = message[at++];
        u32 valueLength = 0;
        if (code != PAD && code != END_VENDOR_OPTIONS) {
            if (at >= length) break;
            valueLength = message[at++];
        }
        if (at >= length) break;                    // nothing follows: no record, as for a last PAD or END
        if (valueLength > length - at) break;       // runs past the message: the rest is not options
        const bool swap = !rawOptions[code];
        PDHCPOption option = newOption(list, code, message + at, swap, valueLength);
        if (swap && valueLength == 2) {
            const u16 v = switch_endian16(static_cast<u16>(option->data[0] | (option->data[1] << 8)));
            option->data[0] = static_cast<u8>(v);
            option->data[1] = static_cast<u8>(v >> 8);
        } else if (swap && valueLength == 4) {
            const u32 v = switch_endian32(read_le32(option->data));
            for (u32 i = 0; i < 4; i++) option->data[i] = static_cast<u8>(v >> (8 * i));
        }
        at += valueLength;
    }
}

void clearState() {
    if (state.dhcpState == nullptr) return;
    state.dhcpState->XID = 0;
    state.dhcpState->Phase = dpIdle;
    for (u32 code = 0; code < OPTION_CODES; code++) {
        if (state.dhcpState->optionValues[code] != nullptr) kfree(state.dhcpState->optionValues[code]);
        state.dhcpState->optionValues[code] = nullptr;
        state.dhcpState->optionLengths[code] = 0;
    }
}

void registerLayer() {
    tracer_push("dhcp.register");
    log("Register begin.");
    state.dhcpState = static_cast<TDHCPState*>(kalloc(sizeof(TDHCPState)));
    fill_bytes(state.dhcpState, 0, sizeof(TDHCPState));
    clearState();
    state.dhcpBinding = static_cast<udp::PUDPBindContext>(kalloc(sizeof(udp::TUDPBindContext)));
    state.dhcpBinding->Port = CLIENT_PORT;
    state.dhcpBinding->Callback = processPacket;
    // The owner's identifier comes from the time-stamp counter: start-up draws nothing from the random
    // generator before kmain seeds it (and a draw before the seed would be the same on every boot).
    state.dhcpBinding->UID = static_cast<u32>(read_tsc());
    if (udp::bind(state.dhcpBinding) == tueOK) {
        log("Successfully bound port 68.");
    } else {
        kfree(state.dhcpBinding);
        state.dhcpBinding = nullptr;
        log("Failed to bind port 68.");
    }
    log("Register end.");
}

void DHCPDiscover() {
    tracer_push("dhcp.DHCPDiscover.begin");
    if (state.dhcpBinding == nullptr || state.dhcpState == nullptr || net::getMAC() == nullptr) return;
    clearState();
    do {
        state.dhcpState->XID = rand32();
    } while (state.dhcpState->XID == 0);   // 0 means no exchange
    state.dhcpState->Phase = dpSelecting;
    PDHCPHeader header = newHeader();
    toggleHeaderByteOrder(header);
    PDHCPOptions options = newOptions();
    const u8 type = DISCOVER;
    newOption(options, DHCP_MESSAGE_TYPE, &type, false, 1);
    newOption(options, END_VENDOR_OPTIONS, nullptr, false, 0);
    // The answers are addressed to the address being offered, which this interface does not have yet.
    ipv4::getConfiguration()->NetUp = true;
    ipv4::awaitAddress(CLIENT_PORT);
    sendMessage(header, options);
    tracer_push("dhcp.DHCPDiscover.exit");
}

void processPacket(u8* data, u16 length, udp::PUDPPacketContext context) {
    tracer_push("dhcp.processPacket.enter");
    // Only a message with the whole fixed part is a DHCP message; only one for our exchange is read further.
    if (length < FIXED_PART || state.dhcpState == nullptr || !forOurExchange(data, context)) {
        net::drops().dhcpRefused++;
        return;
    }
    log("processPacket");
    PDHCPHeader header = reinterpret_cast<PDHCPHeader>(data);
    toggleHeaderByteOrder(header);
    PDHCPOptions options = newOptions();
    readOptions(options, data, length);
    log("Frame is addressed to us.");
    log("Packet is a client packet.");
    log("Searching for message type in Options");
    PDHCPOption type = findOption(options, DHCP_MESSAGE_TYPE);
    log("Done searching for message type in Options");
    if (type == nullptr) {
        log("Could not find message type option.");
    } else {
        log("Found message type option.");
        const u8 kind = getValue8(type);
        const bool requested = state.dhcpState->Phase == dpRequesting;
        if (kind == OFFER)
            processOffer(header, options);
        else if (kind == PACK && requested)
            processACK(header, options);
        else if (kind == NAK && requested)
            processNAK();
        else if (kind == PACK || kind == NAK)
            net::drops().dhcpRefused++;   // no REQUEST of ours asked for it
    }
    freeOptions(options);
    tracer_push("dhcp.processPacket.exit");
}

void setOutcomeCallback(TDHCPOutcomeCallback callback) { state.outcomeCallback = callback; }

bool acceptableAddress(const TIPv4Address* address, const TIPv4Address* mask) {
    return classifyIPv4(address, address, mask) == icUnicast;
}

const State& currentState() { return state; }

void reset() { state = {}; }

}  // namespace dhcp
