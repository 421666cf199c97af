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
#include "lib/lists.h"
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

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

TMACAddress cardMac = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};

bool fakeCard(u8* frame, u16 length) {
    require(length >= MIN_FRAME && length <= MAX_FRAME, "a frame the wire cannot carry was sent");
    u32 sum = 0;
    for (u16 i = 0; i < length; i++) sum += frame[i];   // every byte must be readable
    if (readBE16(frame + 12) == eth2::ETHERTYPE_IPV4)
        require(checksumValid(frame + 14, (frame[14] & 0x0F) * 4u), "an IPv4 header with a wrong checksum was sent");
    return sum == 0xFFFFFFFF;
}

udp::TUDPBindContext echoBinding;

void echo(u8* data, u16 length, udp::PUDPPacketContext context) {
    PPacketContext packet = context->PacketContext;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    static const bool started = (start(), true);
    (void)started;
    if (length > 0xFFFF) return 0;
    std::vector<u8> frame(input, input + length);
    net::recv(frame.data(), static_cast<u16>(length));
    fake::machine().writes.clear();   // the fake machine records every port write (the DHCP log's COM1 bytes)
    return 0;
}
