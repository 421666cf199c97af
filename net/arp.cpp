// net/arp.cpp
#include "net/arp.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "memory/heap.h"
#include "net/eth2.h"
#include "net/ipv4.h"
#include "net/net.h"

namespace arp {

PLinkedListBase arpCache = nullptr;

namespace {
bool arpRegistered = false;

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
    send(HARDWARE_ETHERNET, PROTOCOL_IPV4, OPERATION_REQUEST, context);
    freePacketContext(context);
}
}  // namespace

void registerLayer() {
    tracer_push("arp.register");
    if (arpRegistered) return;
    arpRegistered = true;
    arpCache = LL_New(sizeof(TARPCacheRecord));
    eth2::registerEtherTypeAnyDestination(eth2::ETHERTYPE_ARP, recv);
    registerCommands();
}

PARPCacheRecord findCacheRecordByMAC(const TMACAddress* mac) {
    tracer_push("arp.findCacheRecordByMAC");
    if (arpCache == nullptr) return nullptr;
    for (PLinkedList node = arpCache->head; node != nullptr; node = node->next) {
        PARPCacheRecord record = static_cast<PARPCacheRecord>(node->data);
        if (MACEquals(&record->MAC, mac)) return record;
    }
    return nullptr;
}

PARPCacheRecord findCacheRecordByIP(const TIPv4Address* ip) {
    tracer_push("arp.findCacheRecordByIP");
    if (arpCache == nullptr) return nullptr;
    for (PLinkedList node = arpCache->head; node != nullptr; node = node->next) {
        PARPCacheRecord record = static_cast<PARPCacheRecord>(node->data);
        if (IPv4Equals(&record->IP, ip)) return record;
    }
    return nullptr;
}

TMACAddress* IPv4ToMAC(const TIPv4Address* ip) {
    tracer_push("arp.IPv4ToMAC");
    registerLayer();
    PARPCacheRecord record = findCacheRecordByIP(ip);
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
    sendRequest(&gatewayMAC, address);
}

PARPCacheRecord resolve(const TIPv4Address* address) {
    PARPCacheRecord record = findCacheRecordByIP(address);
    if (record != nullptr) return record;
    request(address);
    requestViaGateway(address);
    return nullptr;
}

void recv(u8* packet, u16 length, PPacketContext) {
    if (length < sizeof(TARPHeader) || arpCache == nullptr) return;   // shorter than an Ethernet/IPv4 packet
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

    PARPCacheRecord record = findCacheRecordByIP(&h.senderIP);
    if (record == nullptr) record = findCacheRecordByMAC(&h.senderMAC);
    if (record == nullptr) record = static_cast<PARPCacheRecord>(LL_Add(arpCache));
    record->MAC = h.senderMAC;
    record->IP = h.senderIP;

    if (h.operation != OPERATION_REQUEST || !IPv4Equals(&h.targetIP, &ipv4::getConfiguration()->IP)) return;
    PPacketContext reply = requestContext(&h.senderMAC, &h.senderIP);
    if (reply == nullptr) return;
    send(HARDWARE_ETHERNET, PROTOCOL_IPV4, OPERATION_REPLY, reply);
    freePacketContext(reply);
}

void reset() {
    arpCache = nullptr;
    arpRegistered = false;
}

}  // namespace arp
