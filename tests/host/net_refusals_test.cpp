// What the stack refuses from a hostile segment, frames in and frames out as bytes: the ARP cache's capacity,
// its replacement rule and what it learns from whom; echo requests whose answer would go to many hosts or to
// ourselves; wrong checksums at every layer; DHCP messages of no exchange of ours and offers of addresses no
// host may have; and the DHCP exchange of an interface that already has an address.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "memory/heap.h"
#include "net_fixture.h"

namespace {

using namespace nettest;

class Refusals : public NetStack {
protected:
    void SetUp() override {
        NetStack::SetUp();
        configure();
    }
};

TIPv4Address hostAddress(u32 i) {   // 10.64.0.0/10: never the own network, never the peer
    return {{10, static_cast<u8>(64 + ((i >> 16) & 0x3F)), static_cast<u8>(i >> 8), static_cast<u8>(i)}};
}
TMACAddress hostMAC(u32 i) {
    return {{0x02, 0x10, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i), 1}};
}

Bytes echoFrom(const TMACAddress& srcMac, const TIPv4Address& srcIp, const TMACAddress& dstMac,
               const TIPv4Address& dstIp, u8 ttl = 64) {
    Bytes icmp = cat({{8, 0, 0, 0}, be16(0x4242), be16(1), {'p', 'i', 'n', 'g'}});
    const u16 sum = peerChecksum(icmp);
    icmp[2] = static_cast<u8>(sum >> 8);
    icmp[3] = static_cast<u8>(sum);
    return ethernet(dstMac, srcMac, 0x0800, ipv4Datagram(srcIp, dstIp, 1, icmp, ttl));
}

// ---------------------------------------------------------------------------------------------------------
// ARP
// ---------------------------------------------------------------------------------------------------------

TEST_F(Refusals, TheCacheStaysAtItsCapacityAndKeepsTheGatewayAndEntriesInUse) {
    ASSERT_TRUE(arp::insert(&PEER_IP, &PEER_MAC));   // the gateway, first of all
    const u32 extra = 500;
    for (u32 i = 0; i < arp::CACHE_CAPACITY + extra; i++) {
        const TIPv4Address a = hostAddress(i);
        const TMACAddress m = hostMAC(i);
        ASSERT_TRUE(arp::insert(&a, &m)) << i;
        if (i == 10) {
            const TIPv4Address inUse = hostAddress(5);
            ASSERT_NE(arp::IPv4ToMAC(&inUse), nullptr);   // a lookup that means to use it
        }
    }
    EXPECT_EQ(arp::cacheSize(), arp::CACHE_CAPACITY);
    EXPECT_EQ(net::drops().arpReplaced, extra + 1);   // every sender past the capacity took a place
    ASSERT_NE(arp::IPv4ToMAC(&PEER_IP), nullptr) << "the gateway was given up";
    EXPECT_TRUE(MACEquals(arp::IPv4ToMAC(&PEER_IP), &PEER_MAC));
    const TIPv4Address inUse = hostAddress(5), unused = hostAddress(0);
    const TIPv4Address newest = hostAddress(arp::CACHE_CAPACITY + extra - 1);
    EXPECT_NE(arp::findCacheRecordByIP(&inUse), nullptr) << "an entry in use was given up";
    EXPECT_EQ(arp::findCacheRecordByIP(&unused), nullptr) << "the oldest unused entry is still there";
    ASSERT_NE(arp::findCacheRecordByIP(&newest), nullptr);
    const TMACAddress newestMac = hostMAC(arp::CACHE_CAPACITY + extra - 1);
    EXPECT_TRUE(MACEquals(&arp::findCacheRecordByIP(&newest)->MAC, &newestMac));
    // Every record still held answers by its own address (no chain lost one).
    std::vector<arp::TARPCacheRecord> records(arp::CACHE_CAPACITY);
    ASSERT_EQ(arp::copyCache(records.data(), arp::CACHE_CAPACITY), arp::CACHE_CAPACITY);
    for (const arp::TARPCacheRecord& r : records) {
        arp::PARPCacheRecord found = arp::findCacheRecordByIP(&r.IP);
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(MACEquals(&found->MAC, &r.MAC));
    }
}

TEST_F(Refusals, TheCacheLearnsOnlyWhatRfc826SaysAndAnswersOnlyOneHost) {
    const TIPv4Address requested = {{10, 0, 2, 44}};
    arp::request(&requested);   // a reply from 10.0.2.44 answers us
    const TMACAddress multicast = {{0x01, 0x00, 0x5E, 0, 0, 1}};
    const TIPv4Address other = {{10, 0, 2, 3}};
    struct Case {
        const char* what;
        u16 op;
        TMACAddress senderMac;
        TIPv4Address senderIp, targetIp;
        bool learnt;
        size_t replies;
    };
    const Case cases[] = {
        {"a request for us", 1, hostMAC(1), {{10, 0, 2, 41}}, OWN_IP, true, 1},
        {"a request for another host", 1, hostMAC(2), {{10, 0, 2, 42}}, other, false, 0},
        {"an unsolicited reply", 2, hostMAC(3), {{10, 0, 2, 43}}, OWN_IP, false, 0},
        {"the reply to our request", 2, hostMAC(4), requested, OWN_IP, true, 0},
        {"a gratuitous announcement", 1, hostMAC(5), {{10, 0, 2, 45}}, {{10, 0, 2, 45}}, false, 0},
        // RFC 5227: the owner answers a probe, so that the prober learns the address is taken.
        {"a probe from 0.0.0.0", 1, hostMAC(6), NullIPv4, OWN_IP, false, 1},
        {"from 255.255.255.255", 1, hostMAC(7), BroadcastIPv4, OWN_IP, false, 0},
        {"from the subnet broadcast", 1, hostMAC(8), {{10, 0, 2, 255}}, OWN_IP, false, 0},
        {"from a multicast address", 1, hostMAC(9), {{224, 0, 0, 1}}, OWN_IP, false, 0},
        {"from loopback", 1, hostMAC(10), {{127, 0, 0, 1}}, OWN_IP, false, 0},
        {"from our own address", 1, hostMAC(11), OWN_IP, OWN_IP, false, 0},
        {"from the broadcast MAC", 1, BroadcastMAC, {{10, 0, 2, 46}}, OWN_IP, false, 0},
        {"from a multicast MAC", 1, multicast, {{10, 0, 2, 47}}, OWN_IP, false, 0},
        {"from our own MAC", 1, OWN_MAC, {{10, 0, 2, 48}}, OWN_IP, false, 0},
    };
    for (const Case& c : cases) {
        sent.clear();
        const Bytes packet = arpPacket(c.op, c.senderMac, c.senderIp, NullMAC, c.targetIp);
        receive(ethernet(BroadcastMAC, c.senderMac, 0x0806, packet));
        EXPECT_EQ(arp::findCacheRecordByIP(&c.senderIp) != nullptr, c.learnt) << c.what;
        EXPECT_EQ(sent.size(), c.replies) << c.what;
        for (const Bytes& f : sent)   // a reply goes to the asker alone
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), mac(c.senderMac)) << c.what;
    }
    EXPECT_EQ(arp::cacheSize(), 2u);
}

TEST_F(Refusals, AProbeFromTheGatewaysMacLeavesTheGatewaysEntryAlone) {
    learnPeer();
    const TIPv4Address probed = {{10, 0, 2, 99}};
    receive(ethernet(BroadcastMAC, PEER_MAC, 0x0806, arpPacket(1, PEER_MAC, NullIPv4, NullMAC, probed)));
    EXPECT_EQ(arp::cacheSize(), 1u);
    ASSERT_NE(arp::findCacheRecordByIP(&PEER_IP), nullptr);
    EXPECT_TRUE(MACEquals(&arp::findCacheRecordByIP(&PEER_IP)->MAC, &PEER_MAC));
    EXPECT_EQ(arp::findCacheRecordByIP(&NullIPv4), nullptr);
    // A sender the cache holds is merged from any packet, also one for somebody else.
    const TMACAddress moved = {{0x02, 9, 9, 9, 9, 9}};
    receive(ethernet(BroadcastMAC, moved, 0x0806, arpPacket(1, moved, PEER_IP, NullMAC, probed)));
    EXPECT_TRUE(MACEquals(&arp::findCacheRecordByIP(&PEER_IP)->MAC, &moved));
}

// ---------------------------------------------------------------------------------------------------------
// ICMP and checksums
// ---------------------------------------------------------------------------------------------------------

TEST_F(Refusals, EchoRequestsAreAnsweredOnlyToOneHostAndOnlyForOurAddresses) {
    learnPeer();
    const TMACAddress multicast = {{0x01, 0x00, 0x5E, 0, 0, 1}};
    const TIPv4Address subnetBroadcast = {{10, 0, 2, 255}}, otherBroadcast = {{192, 0, 2, 255}};
    struct Case {
        const char* what;
        Bytes frame;
        size_t replies;
    };
    const Case cases[] = {
        {"from the peer", echoFrom(PEER_MAC, PEER_IP, OWN_MAC, OWN_IP), 1},
        {"from the peer with TTL 0", echoFrom(PEER_MAC, PEER_IP, OWN_MAC, OWN_IP, 0), 1},
        {"to the limited broadcast", echoFrom(PEER_MAC, PEER_IP, BroadcastMAC, BroadcastIPv4), 1},
        {"to our network's broadcast", echoFrom(PEER_MAC, PEER_IP, BroadcastMAC, subnetBroadcast), 1},
        {"to another network's broadcast", echoFrom(PEER_MAC, PEER_IP, BroadcastMAC, otherBroadcast), 0},
        {"from 255.255.255.255 and the broadcast MAC", echoFrom(BroadcastMAC, BroadcastIPv4, OWN_MAC, OWN_IP), 0},
        {"from 255.255.255.255", echoFrom(PEER_MAC, BroadcastIPv4, OWN_MAC, OWN_IP), 0},
        {"from our network's broadcast", echoFrom(PEER_MAC, subnetBroadcast, OWN_MAC, OWN_IP), 0},
        {"from 224.0.0.1", echoFrom(PEER_MAC, {{224, 0, 0, 1}}, OWN_MAC, OWN_IP), 0},
        {"from 127.0.0.1", echoFrom(PEER_MAC, {{127, 0, 0, 1}}, OWN_MAC, OWN_IP), 0},
        {"from 0.0.0.0", echoFrom(PEER_MAC, NullIPv4, OWN_MAC, OWN_IP), 0},
        {"from our own address", echoFrom(PEER_MAC, OWN_IP, OWN_MAC, OWN_IP), 0},
        {"from a multicast MAC", echoFrom(multicast, PEER_IP, OWN_MAC, OWN_IP), 0},
        {"from our own MAC", echoFrom(OWN_MAC, PEER_IP, OWN_MAC, OWN_IP), 0},
    };
    u32 refused = 0;
    for (const Case& c : cases) {
        sent.clear();
        receive(c.frame);
        EXPECT_EQ(sent.size(), c.replies) << c.what;
        for (const Bytes& f : sent) {
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), mac(PEER_MAC)) << c.what;
            EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 34), cat({ip(OWN_IP), ip(PEER_IP)})) << c.what;
        }
        if (c.replies == 0 && std::string(c.what) != "to another network's broadcast") refused++;
    }
    EXPECT_EQ(net::drops().badSource, refused);
    EXPECT_EQ(net::drops().notForUs, 1u);
}

struct Received {
    Bytes data;
};
std::vector<Received> delivered;
void keep(u8* data, u16 length, udp::PUDPPacketContext) { delivered.push_back({Bytes(data, data + length)}); }

TEST_F(Refusals, AWrongChecksumDropsTheDatagramAtItsLayerAndIsCounted) {
    learnPeer();
    udp::TUDPBindContext binding = {5000, keep, 1};
    ASSERT_EQ(udp::bind(&binding), tueOK);
    const Bytes echo = echoFrom(PEER_MAC, PEER_IP, OWN_MAC, OWN_IP);
    auto udpFrame = [](const Bytes& segment) {
        return ethernet(OWN_MAC, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, OWN_IP, 17, segment));
    };
    const Bytes good = udpDatagram(PEER_IP, OWN_IP, 40000, 5000, {'o', 'k'});
    Bytes badIpv4 = echo, badIcmp = echo, badUdp = good, noUdpSum = good, wrongAddressUdp = good;
    badIpv4[14 + 10] ^= 0x01;
    badIcmp[14 + 20 + 2] ^= 0x80;
    badUdp[6] ^= 0x10;
    noUdpSum[6] = noUdpSum[7] = 0;   // no checksum: taken
    wrongAddressUdp = udpDatagram(PEER_IP, {{10, 0, 2, 16}}, 40000, 5000, {'o', 'k'});   // summed for another address
    struct Case {
        const char* what;
        Bytes frame;
        size_t replies, delivered;
    };
    const Case cases[] = {
        {"a right echo request", echo, 1, 0},
        {"IPv4 header checksum", badIpv4, 0, 0},
        {"ICMP checksum", badIcmp, 0, 0},
        {"a right datagram", udpFrame(good), 0, 1},
        {"UDP checksum", udpFrame(badUdp), 0, 0},
        {"UDP checksum over another destination", udpFrame(wrongAddressUdp), 0, 0},
        {"UDP without a checksum", udpFrame(noUdpSum), 0, 1},
    };
    for (const Case& c : cases) {
        sent.clear();
        delivered.clear();
        receive(c.frame);
        EXPECT_EQ(sent.size(), c.replies) << c.what;
        EXPECT_EQ(delivered.size(), c.delivered) << c.what;
    }
    EXPECT_EQ(net::drops().ipv4Checksum, 1u);
    EXPECT_EQ(net::drops().icmpChecksum, 1u);
    EXPECT_EQ(net::drops().udpChecksum, 2u);
    udp::unbind(&binding);
}

// ---------------------------------------------------------------------------------------------------------
// DHCP
// ---------------------------------------------------------------------------------------------------------

constexpr TIPv4Address OFFERED = {{10, 0, 2, 53}};

// A server's reply (op 2) of the given type for the client MAC, sent to `to` in a frame for `frameTo`.
Bytes serverReply(u8 type, u32 xid, const TIPv4Address& yiaddr, const TIPv4Address& to,
                  const TMACAddress& frameTo = OWN_MAC, const Bytes& extra = {}, const TMACAddress& client = OWN_MAC) {
    Bytes m = dhcpFixedPart(2, xid, yiaddr, PEER_IP, client);
    m = cat({m, {53, 1, type, 54, 4}, ip(PEER_IP), {1, 4, 255, 255, 255, 0, 3, 4}, ip(PEER_IP), {255}, extra});
    return ethernet(frameTo, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, to, 17, udpDatagram(PEER_IP, to, 67, 68, m)));
}

// The DHCP messages the card was given, as (source address, message type).
std::vector<std::pair<Bytes, u8>> dhcpSent() {
    std::vector<std::pair<Bytes, u8>> out;
    for (const Bytes& f : sent) {
        if (f.size() < 34 + 8 + 243 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17) continue;
        if (f[36] != 0 || f[37] != 67) continue;
        out.push_back({Bytes(f.begin() + 26, f.begin() + 30), f[34 + 8 + 242]});
    }
    return out;
}

class DhcpRefusals : public Refusals {
protected:
    void SetUp() override {
        Refusals::SetUp();
        ipv4::getConfiguration()->IP = NullIPv4;   // a fresh machine
    }
    static u32 discover() {
        dhcp::DHCPDiscover();
        sent.clear();
        return dhcp::currentState().dhcpState->XID;
    }
    static std::string log() { return fake::machine().serial_text(); }
};

TEST_F(DhcpRefusals, RepliesOfNoExchangeOfOursAreNeitherTakenNorParsed) {
    const size_t logStart = log().size();
    // No exchange at all: an ACK to the broadcast address for our MAC.
    receive(serverReply(dhcp::PACK, 1234, OFFERED, BroadcastIPv4, BroadcastMAC));
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(NullIPv4)) << "an unsolicited ACK";
    const u32 xid = discover();
    struct Case {
        const char* what;
        Bytes frame;
    };
    const TMACAddress stranger = {{0x02, 7, 7, 7, 7, 7}};
    const Case unread[] = {
        {"an OFFER with a foreign xid", serverReply(dhcp::OFFER, xid + 1, OFFERED, OFFERED)},
        // Padding that would cost a record each, for another client on the segment.
        {"a padded broadcast for another client",
         serverReply(dhcp::OFFER, xid, OFFERED, BroadcastIPv4, BroadcastMAC, Bytes(1200, 0), stranger)},
    };
    const Case untaken[] = {
        {"an ACK before our REQUEST", serverReply(dhcp::PACK, xid, OFFERED, OFFERED)},
        {"a NAK before our REQUEST", serverReply(dhcp::NAK, xid, OFFERED, OFFERED)},
    };
    for (const Case& c : unread) receive(c.frame);
    EXPECT_EQ(log().find("[DHCP] processPacket", logStart), std::string::npos) << "a refused message was parsed";
    for (const Case& c : untaken) receive(c.frame);
    EXPECT_TRUE(dhcpSent().empty());
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(NullIPv4));
    EXPECT_EQ(dhcp::currentState().dhcpState->XID, xid) << "a NAK before our REQUEST ended the exchange";
    EXPECT_EQ(net::drops().dhcpRefused, 5u);
    // The exchange itself still works: OFFER, REQUEST, then an ACK with a foreign xid, then the right one.
    receive(serverReply(dhcp::OFFER, xid, OFFERED, OFFERED));
    ASSERT_EQ(dhcpSent().size(), 1u);
    EXPECT_EQ(dhcpSent()[0].second, dhcp::REQUEST);
    receive(serverReply(dhcp::PACK, xid ^ 0x100, OFFERED, OFFERED));
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(NullIPv4)) << "an ACK with a foreign xid";
    receive(serverReply(dhcp::PACK, xid, OFFERED, OFFERED));
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(OFFERED));
    // The exchange is over: a late ACK for another address changes nothing.
    const TIPv4Address late = {{10, 0, 2, 54}};
    receive(serverReply(dhcp::PACK, xid, late, late));
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(OFFERED));
}

TEST_F(DhcpRefusals, OffersOfAddressesNoHostMayHaveAreRefusedWithALogLine) {
    struct Case {
        const char* what;
        TIPv4Address offered;
        const char* line;
    };
    const Case cases[] = {
        {"limited broadcast", BroadcastIPv4, "[DHCP] Offered address refused: 255.255.255.255"},
        {"the offered mask's broadcast", {{10, 0, 2, 255}}, "[DHCP] Offered address refused: 10.0.2.255"},
        {"the offered mask's network", {{10, 0, 2, 0}}, "[DHCP] Offered address refused: 10.0.2.0"},
        {"multicast", {{224, 0, 0, 1}}, "[DHCP] Offered address refused: 224.0.0.1"},
        {"loopback", {{127, 0, 0, 1}}, "[DHCP] Offered address refused: 127.0.0.1"},
        {"zero", NullIPv4, "[DHCP] Offered address refused: 0.0.0.0"},
    };
    for (const Case& c : cases) {
        const u32 xid = discover();
        const size_t logStart = log().size();
        receive(serverReply(dhcp::OFFER, xid, c.offered, BroadcastIPv4, BroadcastMAC));
        EXPECT_TRUE(dhcpSent().empty()) << c.what;
        EXPECT_NE(log().find(c.line, logStart), std::string::npos) << c.what;
    }
    // An ACK naming such an address is refused the same way.
    const u32 xid = discover();
    receive(serverReply(dhcp::OFFER, xid, OFFERED, OFFERED));
    receive(serverReply(dhcp::PACK, xid, BroadcastIPv4, BroadcastIPv4, BroadcastMAC));
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(NullIPv4));
    EXPECT_NE(log().find("[DHCP] Acknowledged address refused: 255.255.255.255"), std::string::npos);
}

TEST_F(DhcpRefusals, AnInterfaceWithAnAddressAsksFromZeroAndTakesTheReplyToTheOfferedAddress) {
    configure();   // 10.0.2.15, as IFCONFIG set leaves it
    const u32 xid = discover();
    dhcp::DHCPDiscover();
    ASSERT_EQ(dhcpSent().size(), 1u);
    EXPECT_EQ(dhcpSent()[0].first, ip(NullIPv4)) << "the DISCOVER's source";
    const u32 current = dhcp::currentState().dhcpState->XID;
    EXPECT_NE(current, xid);
    sent.clear();
    // The server answers unicast, to the address it offers, in a frame for our MAC.
    receive(serverReply(dhcp::OFFER, current, OFFERED, OFFERED));
    ASSERT_EQ(dhcpSent().size(), 1u);
    EXPECT_EQ(dhcpSent()[0].first, ip(NullIPv4)) << "the REQUEST's source";
    EXPECT_EQ(dhcpSent()[0].second, dhcp::REQUEST);
    receive(serverReply(dhcp::PACK, current, OFFERED, OFFERED));
    EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(OFFERED));
    // With the exchange over, a datagram to port 68 at some other address is no longer ours.
    const u32 before = net::drops().notForUs;
    const TIPv4Address elsewhere = {{10, 0, 2, 77}};
    receive(serverReply(dhcp::OFFER, current, elsewhere, elsewhere));
    EXPECT_EQ(net::drops().notForUs, before + 1);
}

TEST_F(DhcpRefusals, ADatagramToAForeignAddressIsOursOnlyForTheWaitingClientsPort) {
    learnPeer();
    discover();
    udp::TUDPBindContext binding = {5000, keep, 1};
    ASSERT_EQ(udp::bind(&binding), tueOK);
    delivered.clear();
    receive(ethernet(OWN_MAC, PEER_MAC, 0x0800,
                     ipv4Datagram(PEER_IP, OFFERED, 17, udpDatagram(PEER_IP, OFFERED, 40000, 5000, {'x'}))));
    EXPECT_TRUE(delivered.empty()) << "port 5000 at a foreign address";
    sent.clear();
    receive(echoFrom(PEER_MAC, PEER_IP, OWN_MAC, OFFERED));
    EXPECT_TRUE(sent.empty()) << "an echo request to a foreign address";
    udp::unbind(&binding);
}

}  // namespace
