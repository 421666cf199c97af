// The whole receive path on arbitrary frames: net::recv through Ethernet II, ARP, IPv4, ICMP, UDP and the DHCP
// client, over a fake card. The interface is configured and up, port 5000 echoes every datagram back, and a
// DHCP exchange is under way, so every layer has somewhere to send. A frame is handed up as an exactly sized
// heap copy, so a layer that reads past what arrived is caught; every frame the stack sends in answer must be
// a frame the wire can carry, with a valid IPv4 header checksum.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "support/fuzz_machine.h"
#include "lib/lists.h"
#include "platform/lowlevel.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/eth2.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/net.h"
#include "net/nettypes.h"
#include "net/udp.h"
#include "terminal/terminal.h"

namespace {

constexpr u16 ECHO_PORT = 5000;
constexpr u16 MIN_FRAME = 60;
constexpr u16 MAX_FRAME = 1514;

using fuzz::require;

TMACAddress cardMac = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};

bool fakeCard(u8* frame, u16 length) {
    require(length >= MIN_FRAME && length <= MAX_FRAME, "a frame the wire cannot carry was sent");
    u32 sum = 0;
    for (u16 i = 0; i < length; i++) sum += frame[i];   // every byte must be readable
    const bool toGroup = (frame[0] & 0x01) != 0;
    const u16 type = readBE16(frame + 12);
    if (type == eth2::ETHERTYPE_IPV4) {
        const u32 header = (frame[14] & 0x0F) * 4u;
        require(checksumValid(frame + 14, header), "an IPv4 header with a wrong checksum was sent");
        // Only the DHCP client broadcasts; every answer goes to the one host that asked.
        const bool dhcpClient = frame[14 + 9] == ipv4::PROTOCOL_UDP && readBE16(frame + 14 + header) == 68;
        require(!toGroup || dhcpClient, "an answer went to a group MAC");
    } else if (type == eth2::ETHERTYPE_ARP) {
        require(!toGroup || readBE16(frame + 14 + 6) == arp::OPERATION_REQUEST, "an ARP reply went to a group MAC");
    }
    return sum == 0xFFFFFFFF;
}

udp::TUDPBindContext echoBinding;

// Answers as UDPCAT does: only a datagram from one host.
void echo(u8* data, u16 length, udp::PUDPPacketContext context) {
    PPacketContext packet = context->PacketContext;
    if (!ipv4::answerable(packet) || context->SourcePort == 0) return;
    packet->TTL = 64;
    swapMACPair(&packet->MACPair);
    swapIPv4Pair(packet);
    udp::TUDPSendContext answer = {context->SourcePort, &echoBinding, packet};
    udp::send(data, length, &answer);
}

void start() {
    fake::boot_memory();
    initTerminal();
    net::registerNetworkCard(fakeCard, &cardMac);
    net::init();
    PIPv4Configuration c = ipv4::getConfiguration();
    c->IP = {{10, 0, 2, 15}};
    c->Gateway = {{10, 0, 2, 2}};
    c->Netmask = {{255, 255, 255, 0}};
    echoBinding = {ECHO_PORT, echo, 1};
    udp::bind(&echoBinding);
    dhcp::DHCPDiscover();   // raises the interface and leaves a transaction to answer
}

// The Internet checksum of RFC 1071 over big-endian words, as a peer computes it.
u16 peerSum(const u8* data, size_t length, u32 sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<u16>(~sum);
}

void putSum(u8* field, u16 sum) {
    field[0] = static_cast<u8>(sum >> 8);
    field[1] = static_cast<u8>(sum);
}

void fixChecksums(std::vector<u8>& frame) {
    if (frame.size() < 14 + 20 || readBE16(frame.data() + 12) != eth2::ETHERTYPE_IPV4) return;
    u8* ip = frame.data() + 14;
    const size_t available = frame.size() - 14;
    const size_t header = (ip[0] & 0x0F) * 4u;
    if (header < 20 || header > available) return;
    ip[10] = ip[11] = 0;
    putSum(ip + 10, peerSum(ip, header));
    const size_t total = readBE16(ip + 2);
    if (total < header || total > available) return;
    u8* body = ip + header;
    const size_t length = total - header;
    if (ip[9] == ipv4::PROTOCOL_ICMP && length >= 4) {
        body[2] = body[3] = 0;
        putSum(body + 2, peerSum(body, length));
    } else if (ip[9] == ipv4::PROTOCOL_UDP && length >= 8) {
        const size_t udpLength = readBE16(body + 4);
        if (udpLength < 8 || udpLength > length) return;
        u32 pseudo = 0;
        for (u32 i = 0; i < 8; i += 2) pseudo += (ip[12 + i] << 8) | ip[13 + i];
        pseudo += ipv4::PROTOCOL_UDP + static_cast<u32>(udpLength);
        body[6] = body[7] = 0;
        u16 sum = peerSum(body, udpLength, pseudo);
        putSum(body + 6, sum == 0 ? 0xFFFF : sum);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    static const bool started = (start(), true);
    (void)started;
    if (length < 1 || length > 0x10000) return 0;
    std::vector<u8> frame(input + 1, input + length);
    if ((input[0] & 1) == 0) fixChecksums(frame);
    disable_interrupts();   // frames come up inside the card's interrupt
    net::recv(frame.data(), static_cast<u16>(frame.size()));
    fake::machine().writes.clear();   // the fake machine records every port write (the DHCP log's COM1 bytes)
    return 0;
}
