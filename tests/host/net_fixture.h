// tests/host/net_fixture.h
// The network stack over a fake card: every layer reset to its state at load, a send routine that keeps each
// frame handed to the card, and helpers that build frames the way a peer would put them on the wire.
#pragma once
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/tracer.h"
#include "net/E1000.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/eth2.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/net.h"
#include "net/udp.h"
#include "terminal/terminal.h"

namespace nettest {

using Bytes = std::vector<u8>;

inline std::vector<Bytes> sent;   // every frame the fake card was given, oldest first
inline bool fakeCardSend(u8* buffer, u16 length) {
    sent.emplace_back(buffer, buffer + length);
    return false;
}

constexpr TMACAddress OWN_MAC = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
constexpr TMACAddress PEER_MAC = {{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}};
constexpr TIPv4Address OWN_IP = {{10, 0, 2, 15}};
constexpr TIPv4Address PEER_IP = {{10, 0, 2, 2}};
constexpr TIPv4Address NETMASK = {{255, 255, 255, 0}};

inline Bytes mac(const TMACAddress& m) { return Bytes(m.bytes, m.bytes + 6); }
inline Bytes ip(const TIPv4Address& a) { return Bytes(a.bytes, a.bytes + 4); }
inline Bytes be16(u16 v) { return {static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The Internet checksum as a peer computes it: big-endian words, an odd byte padded, folded, inverted.
inline u16 peerChecksum(const Bytes& data) {
    u32 sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
    if (data.size() % 2) sum += data.back() << 8;
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<u16>(~sum);
}

inline Bytes ethernet(const TMACAddress& dst, const TMACAddress& src, u16 type, const Bytes& payload) {
    return cat({mac(dst), mac(src), be16(type), payload});
}

inline Bytes ipv4Datagram(const TIPv4Address& src, const TIPv4Address& dst, u8 protocol, const Bytes& payload,
                          u8 ttl = 64) {
    Bytes h = cat({{0x45, 0}, be16(static_cast<u16>(20 + payload.size())), be16(0x1234), {0x40, 0, ttl, protocol},
                   {0, 0}, ip(src), ip(dst)});
    const u16 sum = peerChecksum(h);
    h[10] = static_cast<u8>(sum >> 8);
    h[11] = static_cast<u8>(sum);
    return cat({h, payload});
}

inline Bytes udpDatagram(const TIPv4Address& src, const TIPv4Address& dst, u16 sport, u16 dport, const Bytes& data) {
    const u16 length = static_cast<u16>(8 + data.size());
    Bytes pseudo = cat({ip(src), ip(dst), {0, 17}, be16(length), be16(sport), be16(dport), be16(length), {0, 0}, data});
    u16 sum = peerChecksum(pseudo);
    if (sum == 0) sum = 0xFFFF;
    return cat({be16(sport), be16(dport), be16(length), be16(sum), data});
}

inline Bytes arpPacket(u16 op, const TMACAddress& sha, const TIPv4Address& spa, const TMACAddress& tha,
                       const TIPv4Address& tpa) {
    return cat({{0, 1, 8, 0, 6, 4}, be16(op), mac(sha), ip(spa), mac(tha), ip(tpa)});
}

// The fixed part of a BOOTP/DHCP message (RFC 2131, section 2) and the magic cookie (RFC 2131, section 3):
// op, hardware type 1 and address length 6, xid, yiaddr, siaddr and chaddr as given, every other field zero.
// The options follow it.
inline Bytes dhcpFixedPart(u8 op, u32 xid, const TIPv4Address& yiaddr, const TIPv4Address& siaddr,
                           const TMACAddress& chaddr = OWN_MAC) {
    Bytes m(240, 0);
    m[0] = op;
    m[1] = 1;
    m[2] = 6;
    for (u32 i = 0; i < 4; i++) m[4 + i] = static_cast<u8>(xid >> (24 - 8 * i));
    for (u32 i = 0; i < 4; i++) m[16 + i] = yiaddr.bytes[i];
    for (u32 i = 0; i < 4; i++) m[20 + i] = siaddr.bytes[i];
    for (u32 i = 0; i < 6; i++) m[28 + i] = chaddr.bytes[i];
    m[236] = 0x63;
    m[237] = 0x82;
    m[238] = 0x53;
    m[239] = 0x63;
    return m;
}

class NetStack : public ::testing::Test {
protected:
    TMACAddress cardMac = OWN_MAC;

    void SetUp() override {
        fake::boot_memory();
        initTerminal();
        startStack(&cardMac);
    }

    void TearDown() override { stopStack(); }

    // Every layer as at load, the fake card registered with `card` as its address, and nothing sent yet.
    static void startStack(TMACAddress* card) {
        sent.clear();
        resetStack();
        net::registerNetworkCard(fakeCardSend, card);
        net::init();
    }
    static void stopStack() {
        resetStack();
        sent.clear();
    }

    static void resetStack() {
        net::reset();
        eth2::reset();
        arp::reset();
        ipv4::reset();
        icmp::reset();
        udp::reset();
        dhcp::reset();
        E1000::reset();
    }

    // What a peer's frame does on arrival: the card hands it to the registry, inside its interrupt (the fake
    // machine starts each test with interrupts off, as an interrupt runs).
    static void receive(Bytes frame) { net::recv(frame.data(), static_cast<u16>(frame.size())); }

    static void configure(bool up = true) {
        PIPv4Configuration c = ipv4::getConfiguration();
        c->IP = OWN_IP;
        c->Gateway = PEER_IP;
        c->Netmask = NETMASK;
        c->NetUp = up;
    }

    // The peer in the ARP cache, as its answer to our request puts it there; the frames leave no trace in sent.
    static void learnPeer() {
        arp::request(&PEER_IP);
        receive(ethernet(OWN_MAC, PEER_MAC, 0x0806, arpPacket(2, PEER_MAC, PEER_IP, OWN_MAC, OWN_IP)));
        sent.clear();
    }
};

}  // namespace nettest
