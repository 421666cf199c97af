// The protocol layers over a fake card, frames in and frames out as bytes: Ethernet II framing and filtering,
// ARP answers and the cache, IPv4 headers and the destination filter, ICMP echo both ways, UDP checksums and
// bindings, and the frames from the wire that no layer may read past (runts, lying lengths).
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "memory/heap.h"
#include "net_fixture.h"

namespace {

using namespace nettest;

class Stack : public NetStack {};

// An echo request from the peer, as a full frame.
Bytes echoRequest(const TMACAddress& dstMac, const TIPv4Address& dstIp, const Bytes& data, u16 id = 0x1234,
                  u16 seq = 7) {
    Bytes icmp = cat({{8, 0, 0, 0}, be16(id), be16(seq), data});
    const u16 sum = peerChecksum(icmp);
    icmp[2] = static_cast<u8>(sum >> 8);
    icmp[3] = static_cast<u8>(sum);
    return ethernet(dstMac, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, dstIp, 1, icmp));
}

// The IPv4 payload of a frame Kovex sent, after checking the frame and the header as a peer would.
Bytes ipPayload(const Bytes& frame, u8 protocol) {
    EXPECT_GE(frame.size(), 60u);
    EXPECT_EQ(be16(0x0800), Bytes(frame.begin() + 12, frame.begin() + 14));
    const Bytes header(frame.begin() + 14, frame.begin() + 34);
    EXPECT_EQ(peerChecksum(header), 0) << "IPv4 header checksum";
    EXPECT_EQ(header[0], 0x45);
    EXPECT_EQ(header[9], protocol);
    const u16 total = static_cast<u16>((header[2] << 8) | header[3]);
    return Bytes(frame.begin() + 34, frame.begin() + 14 + total);
}

// Which handler a received frame reaches, by EtherType and destination: types in the same group of 256, in
// groups apart, at both ends of the type range, one that delivers whatever the destination, one registered
// twice (the first handler wins), and types nobody registered beside and far from the registered ones.
std::vector<std::string> delivered;
template <char NAME>
void recordDelivery(u8*, u16 length, PPacketContext) {
    delivered.push_back(std::string(1, NAME) + ":" + std::to_string(length));
}

TEST_F(Stack, ReceivedFramesReachTheHandlerOfTheirEtherTypeAlone) {
    eth2::registerEtherType(0x88B5, recordDelivery<'a'>);
    eth2::registerEtherType(0x88B6, recordDelivery<'b'>);
    eth2::registerEtherType(0x88B5, recordDelivery<'x'>);   // too late: 'a' keeps the type
    eth2::registerEtherType(0x0000, recordDelivery<'c'>);
    eth2::registerEtherType(0xFFFF, recordDelivery<'d'>);
    eth2::registerEtherTypeAnyDestination(0x88CC, recordDelivery<'e'>);
    constexpr TMACAddress OTHER_MAC = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    struct Case {
        u16 type;
        TMACAddress destination;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0x88B5, OWN_MAC, {"a:46"}},        {0x88B6, BroadcastMAC, {"b:46"}}, {0x88B6, OTHER_MAC, {}},
        {0x0000, OWN_MAC, {"c:46"}},        {0xFFFF, OWN_MAC, {"d:46"}},      {0x88CC, OTHER_MAC, {"e:46"}},
        {0x88B7, OWN_MAC, {}},              {0x89B5, OWN_MAC, {}},            {0x1234, BroadcastMAC, {}},
    };
    for (const Case& c : cases) {
        delivered.clear();
        Bytes frame = ethernet(c.destination, PEER_MAC, c.type, Bytes(46, 0x5A));
        TPacketContext context = {};
        eth2::recv(frame.data(), static_cast<u16>(frame.size()), &context);
        EXPECT_EQ(delivered, c.expected) << std::hex << c.type;
    }
}

TEST_F(Stack, FramesArePaddedToSixtyBytesAndNeverExceedTheMtu) {
    struct Case {
        u16 payload;
        size_t frame;   // 0: not sent
    };
    const Case cases[] = {{0, 60}, {28, 60}, {45, 60}, {46, 60}, {47, 61}, {1500, 1514}, {1501, 0}};
    const TMACPair pair = {OWN_MAC, PEER_MAC};
    for (const Case& c : cases) {
        sent.clear();
        Bytes payload(c.payload, 0xA5);
        eth2::send(payload.data(), c.payload, 0x88B5, &pair);
        if (c.frame == 0) {
            EXPECT_TRUE(sent.empty()) << c.payload;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.payload;
        const Bytes& f = sent[0];
        EXPECT_EQ(f.size(), c.frame) << c.payload;
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 14), cat({mac(PEER_MAC), mac(OWN_MAC), be16(0x88B5)}));
        for (size_t i = 14 + c.payload; i < f.size(); i++) EXPECT_EQ(f[i], 0) << "pad byte " << i;
    }
}

TEST_F(Stack, OnlyFramesForUsOrEverybodyReachIPv4ButArpIsHeardFromAll) {
    configure();
    const TMACAddress other = {{0x02, 0, 0, 0, 0, 0x99}};
    struct Case {
        const char* what;
        Bytes frame;
        size_t replies;
    };
    const Case cases[] = {
        {"unicast to us", echoRequest(OWN_MAC, OWN_IP, {1, 2, 3}), 1},
        {"broadcast", echoRequest(BroadcastMAC, OWN_IP, {1, 2, 3}), 1},
        {"unicast to another card", echoRequest(other, OWN_IP, {1, 2, 3}), 0},
        {"multicast", echoRequest({{0x01, 0x00, 0x5E, 0, 0, 1}}, OWN_IP, {1, 2, 3}), 0},
        {"unknown EtherType", ethernet(OWN_MAC, PEER_MAC, 0x86DD, Bytes(40, 0)), 0},
    };
    for (const Case& c : cases) {
        sent.clear();
        receive(c.frame);
        EXPECT_EQ(sent.size(), c.replies) << c.what;
    }
    // An ARP packet between two other hosts still reaches the layer: a sender it holds is merged from it.
    learnPeer();
    const TIPv4Address otherIp = {{10, 0, 2, 99}};
    const TMACAddress moved = {{0x02, 9, 9, 9, 9, 9}};
    receive(ethernet(other, moved, 0x0806, arpPacket(2, moved, PEER_IP, other, otherIp)));
    ASSERT_NE(arp::findCacheRecordByIP(&PEER_IP), nullptr);
    EXPECT_TRUE(MACEquals(arp::IPv4ToMAC(&PEER_IP), &moved));
}

TEST_F(Stack, RuntsAndTruncatedHeadersAreDroppedAtEveryLayer) {
    configure();
    learnPeer();
    const Bytes good = echoRequest(OWN_MAC, OWN_IP, Bytes(16, 0x61));
    // Every prefix of a good request shorter than its headers reaches no handler that could answer.
    for (size_t length = 0; length < 14 + 20 + 8; length++) {
        sent.clear();
        receive(Bytes(good.begin(), good.begin() + length));
        EXPECT_TRUE(sent.empty()) << length;
    }
    sent.clear();
    receive(good);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Stack, DatagramsWhoseHeaderLiesAreDropped) {
    configure();
    learnPeer();
    auto with = [](size_t index, u8 value) {
        Bytes frame = echoRequest(OWN_MAC, OWN_IP, Bytes(16, 0x61));
        frame[14 + index] = value;
        return frame;
    };
    struct Case {
        const char* what;
        Bytes frame;
    };
    const Case cases[] = {
        {"header length 16", with(0, 0x44)},
        {"header length 60, past the packet", with(0, 0x4F)},
        {"version 6", with(0, 0x65)},
        {"total length past the frame", with(2, 0x05)},
        {"total length shorter than the header", with(3, 10)},
    };
    for (const Case& c : cases) {
        sent.clear();
        receive(c.frame);
        EXPECT_TRUE(sent.empty()) << c.what;
    }
}

TEST_F(Stack, EchoRequestsComeBackWithTheirIdentifierSequenceAndDataOnly) {
    configure();
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {{"ping -s 0, padded by the wire", {}}, {"odd data", {1, 2, 3, 4, 5}},
                          {"56 bytes", Bytes(56, 0x4B)}, {"1472 bytes", Bytes(1472, 0x6F)}};
    for (const Case& c : cases) {
        sent.clear();
        Bytes frame = echoRequest(OWN_MAC, OWN_IP, c.data, 0xBEEF, 0x0102);
        if (frame.size() < 60) frame.resize(60, 0);   // what the card hands up for a short frame
        receive(frame);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        const Bytes& reply = sent[0];
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), cat({mac(PEER_MAC), mac(OWN_MAC)})) << c.what;
        EXPECT_EQ(reply[14 + 8], 128) << "TTL";
        EXPECT_EQ(Bytes(reply.begin() + 26, reply.begin() + 34), cat({ip(OWN_IP), ip(PEER_IP)})) << c.what;
        const Bytes icmp = ipPayload(reply, 1);
        EXPECT_EQ(icmp, cat({{0, 0}, Bytes(icmp.begin() + 2, icmp.begin() + 4), be16(0xBEEF), be16(0x0102), c.data}))
            << c.what;
        EXPECT_EQ(peerChecksum(icmp), 0) << c.what;
    }
}

TEST_F(Stack, ARequestToTheBroadcastAddressIsAnsweredFromTheOwnAddresses) {
    configure();
    const TIPv4Address broadcast = {{10, 0, 2, 255}};
    receive(echoRequest(BroadcastMAC, broadcast, {1, 2}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 12), cat({mac(PEER_MAC), mac(OWN_MAC)}));
    EXPECT_EQ(Bytes(sent[0].begin() + 26, sent[0].begin() + 34), cat({ip(OWN_IP), ip(PEER_IP)}));
}

TEST_F(Stack, TheFirstDatagramCarriesIdentificationOneAndEachNextOneMore) {
    configure();
    receive(echoRequest(OWN_MAC, OWN_IP, {1}));
    receive(echoRequest(OWN_MAC, OWN_IP, {2}));
    ASSERT_EQ(sent.size(), 2u);
    for (u16 i = 0; i < 2; i++) {
        EXPECT_EQ(Bytes(sent[i].begin() + 18, sent[i].begin() + 22), cat({be16(static_cast<u16>(i + 1)), {0, 0}}));
    }
}

TEST_F(Stack, TheDestinationFilterFollowsTheInterfaceState) {
    const TIPv4Address broadcast = {{10, 0, 2, 255}}, elsewhere = {{10, 0, 2, 77}};
    const TIPv4Address otherNetworkBroadcast = {{192, 0, 2, 255}}, network = {{10, 0, 2, 0}};
    struct Case {
        const char* what;
        TIPv4Address ownIp;
        bool up;
        TIPv4Address destination;
        bool delivered;
    };
    const Case cases[] = {
        {"own address", OWN_IP, true, OWN_IP, true},
        {"subnet broadcast", OWN_IP, true, broadcast, true},
        {"another address", OWN_IP, true, elsewhere, false},
        {"interface down", OWN_IP, false, OWN_IP, false},
        {"limited broadcast", OWN_IP, true, BroadcastIPv4, true},
        {"another network's broadcast", OWN_IP, true, otherNetworkBroadcast, false},
        {"the network's own address", OWN_IP, true, network, false},
        // Without an address nothing is answered: there is no address to answer from.
        {"no address yet, up", NullIPv4, true, elsewhere, false},
        {"no address yet, limited broadcast", NullIPv4, true, BroadcastIPv4, false},
        {"no address yet, down", NullIPv4, false, elsewhere, false},
    };
    for (const Case& c : cases) {
        configure(c.up);
        ipv4::getConfiguration()->IP = c.ownIp;
        sent.clear();
        receive(echoRequest(OWN_MAC, c.destination, {9}));
        EXPECT_EQ(sent.size(), c.delivered ? 1u : 0u) << c.what;
    }
}

TEST_F(Stack, ArpRequestsForTheOwnAddressAreAnsweredToTheAsker) {
    configure();
    receive(ethernet(BroadcastMAC, PEER_MAC, 0x0806, arpPacket(1, PEER_MAC, PEER_IP, NullMAC, OWN_IP)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 42),
              ethernet(PEER_MAC, OWN_MAC, 0x0806, arpPacket(2, OWN_MAC, OWN_IP, PEER_MAC, PEER_IP)));
    EXPECT_EQ(sent[0].size(), 60u);
    // The asker is learnt from its request for us; a request for somebody else is not answered, nor does it
    // teach the cache a sender it did not hold (RFC 826).
    EXPECT_NE(arp::findCacheRecordByIP(&PEER_IP), nullptr);
    sent.clear();
    const TIPv4Address other = {{10, 0, 2, 3}};
    const TMACAddress asker = {{0x02, 1, 1, 1, 1, 1}};
    receive(ethernet(BroadcastMAC, asker, 0x0806, arpPacket(1, asker, other, NullMAC, PEER_IP)));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(arp::findCacheRecordByIP(&other), nullptr);
}

TEST_F(Stack, MalformedArpPacketsTeachNothing) {
    configure();
    const Bytes good = arpPacket(1, PEER_MAC, PEER_IP, NullMAC, OWN_IP);
    struct Case {
        const char* what;
        Bytes packet;
    };
    Bytes shortPacket(good.begin(), good.begin() + 27), tokenRing = good, ipv6 = good, longHardware = good;
    tokenRing[1] = 6;
    ipv6[2] = 0x86;
    ipv6[3] = 0xDD;
    longHardware[4] = 8;
    const Case cases[] = {{"27 bytes", shortPacket}, {"hardware type 6", tokenRing}, {"protocol 0x86DD", ipv6},
                          {"hardware length 8", longHardware}};
    for (const Case& c : cases) {
        receive(ethernet(BroadcastMAC, PEER_MAC, 0x0806, c.packet));   // the frame itself is padded, not the packet
        EXPECT_EQ(arp::cacheSize(), 0u) << c.what;
        EXPECT_TRUE(sent.empty()) << c.what;
    }
}

TEST_F(Stack, ASenderWhoseMacChangesKeepsOneRecord) {
    configure();
    learnPeer();
    const TMACAddress moved = {{0x02, 9, 9, 9, 9, 9}};
    receive(ethernet(OWN_MAC, moved, 0x0806, arpPacket(2, moved, PEER_IP, OWN_MAC, OWN_IP)));
    EXPECT_EQ(arp::cacheSize(), 1u);
    EXPECT_TRUE(MACEquals(arp::IPv4ToMAC(&PEER_IP), &moved));
    EXPECT_TRUE(IPv4Equals(arp::MACToIPv4(&moved), &PEER_IP));
}

TEST_F(Stack, AResolveMissBroadcastsAndAsksTheCachedGatewayTwice) {
    configure();
    const TIPv4Address target = {{10, 0, 2, 77}};
    EXPECT_EQ(arp::resolve(&target), nullptr);
    ASSERT_EQ(sent.size(), 1u);   // the gateway is not cached: only the broadcast
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 42),
              ethernet(BroadcastMAC, OWN_MAC, 0x0806, arpPacket(1, OWN_MAC, OWN_IP, NullMAC, target)));
    learnPeer();
    sent.clear();
    EXPECT_EQ(arp::resolve(&target), nullptr);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 1; i < 3; i++)
        EXPECT_EQ(Bytes(sent[i].begin(), sent[i].begin() + 42),
                  ethernet(PEER_MAC, OWN_MAC, 0x0806, arpPacket(1, OWN_MAC, OWN_IP, PEER_MAC, target)));
    EXPECT_NE(arp::resolve(&PEER_IP), nullptr);
}

icmp::TARPErrorCode lastError = icmp::aecTimeout;
u32 errors = 0;
u32 replies = 0;
void countError(void*, icmp::TARPErrorCode code) {
    errors++;
    lastError = code;
}
void countReply(const u8*) { replies++; }

TEST_F(Stack, PingGoesToTheTargetInsideTheNetmaskAndToTheGatewayOutside) {
    configure();
    learnPeer();
    const TIPv4Address outside = {{192, 0, 2, 7}};
    for (const TIPv4Address* target : {&PEER_IP, &outside}) {
        sent.clear();
        const u8 slot = icmp::ping(target, 3, 128, countReply, countError);
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& f = sent[0];
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), mac(PEER_MAC));   // the peer is also the gateway
        EXPECT_EQ(Bytes(f.begin() + 30, f.begin() + 34), ip(*target));
        const Bytes icmp = ipPayload(f, 1);
        EXPECT_EQ(icmp.size(), 40u);
        EXPECT_EQ(peerChecksum(icmp), 0);
        EXPECT_EQ(Bytes(icmp.begin() + 4, icmp.begin() + 8), Bytes({slot, 0, 3, 0}));
        EXPECT_EQ(std::string(icmp.begin() + 8, icmp.end()), "abcdefghijklmnopqrstuvwabcdefghi");
        EXPECT_TRUE(icmp::handler(slot).active);
    }
}

TEST_F(Stack, PingRepliesReachTheirSlotOnceAndUnresolvedHopsFailAtOnce) {
    configure();
    learnPeer();
    replies = errors = 0;
    const u8 slot = icmp::ping(&PEER_IP, 0, 128, countReply, countError);
    Bytes reply = cat({{0, 0, 0, 0}, {slot, 0, 0, 0}, Bytes(32, 'a')});
    const u16 sum = peerChecksum(reply);
    reply[2] = static_cast<u8>(sum >> 8);
    reply[3] = static_cast<u8>(sum);
    const Bytes frame = ethernet(OWN_MAC, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, OWN_IP, 1, reply));
    receive(frame);
    receive(frame);   // a duplicate finds the slot free again
    EXPECT_EQ(replies, 1u);
    EXPECT_FALSE(icmp::handler(slot).active);

    const TIPv4Address unknown = {{10, 0, 2, 77}};
    sent.clear();
    const u8 failed = icmp::ping(&unknown, 0, 128, countReply, countError);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(lastError, icmp::aecFailedToResolveHost);
    EXPECT_FALSE(icmp::handler(failed).active);
    for (const Bytes& f : sent) EXPECT_EQ(be16(0x0806), Bytes(f.begin() + 12, f.begin() + 14));   // only ARP
}

TEST_F(Stack, FindFreeHandlerTakesTheLowestFreeSlotFromOne) {
    configure();
    learnPeer();
    EXPECT_EQ(icmp::findFreeHandler(), 1);
    // Each ping whose reply has not come holds its slot.
    EXPECT_EQ(icmp::ping(&PEER_IP, 0, 128, countReply, countError), 1);
    EXPECT_EQ(icmp::ping(&PEER_IP, 1, 128, countReply, countError), 2);
    EXPECT_EQ(icmp::findFreeHandler(), 3);
    for (u32 i = 3; i < icmp::HANDLER_SLOTS; i++) icmp::ping(&PEER_IP, static_cast<u16>(i), 128, countReply, countError);
    for (u32 i = 1; i < icmp::HANDLER_SLOTS; i++) EXPECT_TRUE(icmp::handler(static_cast<u8>(i)).active) << i;
    EXPECT_EQ(icmp::findFreeHandler(), 0);
}

TEST_F(Stack, UdpChecksumCoversThePseudoHeaderAndPadsOddData) {
    configure();
    learnPeer();
    udp::TUDPBindContext binding = {5000, nullptr, 1};
    PPacketContext context = newPacketContext();
    context->MACPair = {OWN_MAC, PEER_MAC};
    context->IPPair = {OWN_IP, PEER_IP};
    context->TTL = 128;
    const Bytes data = {'h', 'e', 'l', 'l', 'o'};
    udp::TUDPSendContext send = {40000, &binding, context};
    // Five bytes of data: a UDP length of 13 in the pseudo-header, and a zero byte after the data.
    const Bytes pseudo = cat({ip(OWN_IP), ip(PEER_IP), {0, 17}, be16(13), be16(5000), be16(40000), be16(13), {0, 0},
                              data, {0}});
    EXPECT_EQ(udp::checksum(data.data(), 5, &send), peerChecksum(pseudo));
    udp::send(data.data(), 5, &send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ipPayload(sent[0], 17), udpDatagram(OWN_IP, PEER_IP, 5000, 40000, data));
    freePacketContext(context);
}

struct Received {
    Bytes data;
    u16 sourcePort, destinationPort, length;
};
std::vector<Received> received;
void keep(u8* data, u16 length, udp::PUDPPacketContext context) {
    received.push_back({Bytes(data, data + length), context->SourcePort, context->DestinationPort, context->Length});
}

TEST_F(Stack, BindingsHaveOneOwnerAndOnlyTheOwnerUnbinds) {
    udp::TUDPBindContext mine = {5000, keep, 11}, theirs = {5000, keep, 22}, nobody = {5001, keep, 11};
    EXPECT_EQ(udp::bind(nullptr), tueGenericError);
    EXPECT_EQ(udp::bind(&mine), tueOK);
    EXPECT_EQ(udp::bind(&theirs), tuePortInUse);
    EXPECT_EQ(udp::unbind(&theirs), tueInvalidUID);
    EXPECT_EQ(udp::unbind(&nobody), tuePortNotFound);
    EXPECT_EQ(udp::unbind(nullptr), tueGenericError);
    EXPECT_EQ(udp::unbind(&mine), tueOK);
    EXPECT_EQ(udp::bind(&theirs), tueOK);
    EXPECT_EQ(udp::unbind(&theirs), tueOK);
    // DHCP bound its port at start-up.
    udp::TUDPBindContext dhcpPort = {68, keep, 1};
    EXPECT_EQ(udp::bind(&dhcpPort), tuePortInUse);
}

// The port table across its groups of 256: ports at both ends of a group and of the range are bound, their
// neighbours are not, and a port whose group no bind has made yet is simply free.
TEST_F(Stack, PortsAtTheEdgesOfTheTablesGroupsBindAndReceiveAlone) {
    configure();
    const u16 boundPorts[] = {0, 255, 256, 65535};
    std::vector<udp::TUDPBindContext> bindings;
    for (u16 port : boundPorts) bindings.push_back({port, keep, static_cast<u32>(port) + 100});
    for (udp::TUDPBindContext& b : bindings) ASSERT_EQ(udp::bind(&b), tueOK) << b.Port;
    const struct {
        u16 port;
        bool bound;
    } cases[] = {{0, true}, {1, false}, {255, true}, {256, true}, {257, false}, {511, false}, {65534, false},
                 {65535, true}, {40000, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(udp::bound(c.port), c.bound) << c.port;
        received.clear();
        receive(ethernet(OWN_MAC, PEER_MAC, 0x0800,
                         ipv4Datagram(PEER_IP, OWN_IP, 17, udpDatagram(PEER_IP, OWN_IP, 40000, c.port, {'p'}))));
        ASSERT_EQ(received.size(), c.bound ? 1u : 0u) << c.port;
        if (c.bound) {
            EXPECT_EQ(received[0].destinationPort, c.port);
        }
        udp::TUDPBindContext stranger = {c.port, keep, 7};
        EXPECT_EQ(udp::unbind(&stranger), c.bound ? tueInvalidUID : tuePortNotFound) << c.port;
    }
    for (udp::TUDPBindContext& b : bindings) EXPECT_EQ(udp::unbind(&b), tueOK) << b.Port;
    for (u16 port : boundPorts) EXPECT_FALSE(udp::bound(port)) << port;
}

TEST_F(Stack, DatagramsAreDeliveredByPortWithinTheirOwnLength) {
    configure();
    udp::TUDPBindContext binding = {5000, keep, 1};
    ASSERT_EQ(udp::bind(&binding), tueOK);
    received.clear();
    auto frameWith = [](const Bytes& udp) {
        return ethernet(OWN_MAC, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, OWN_IP, 17, udp));
    };
    const Bytes good = udpDatagram(PEER_IP, OWN_IP, 40000, 5000, {'h', 'i', '!'});
    receive(frameWith(good));
    receive(frameWith(udpDatagram(PEER_IP, OWN_IP, 40000, 5000, {})));
    receive(frameWith(udpDatagram(PEER_IP, OWN_IP, 40000, 5001, {'x'})));   // nobody there
    struct Lie {
        const char* what;
        u16 length;
    };
    for (const Lie& lie : {Lie{"length 7", 7}, Lie{"length 0", 0}, Lie{"length past the data", 12}}) {
        Bytes bad = good;
        bad[4] = static_cast<u8>(lie.length >> 8);
        bad[5] = static_cast<u8>(lie.length);
        receive(frameWith(bad));
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].data, Bytes({'h', 'i', '!'}));
    EXPECT_EQ(received[0].sourcePort, 40000);
    EXPECT_EQ(received[0].destinationPort, 5000);
    EXPECT_EQ(received[0].length, 11);
    EXPECT_TRUE(received[1].data.empty());
    udp::unbind(&binding);
}

}  // namespace

namespace {

// The rules the stack checks for itself. Each breaks one the way a careless change would, and the machine
// stops on the KASSERT that names it instead of sending a corrupted frame or racing the card's interrupt.
class StackDeathTest : public NetStack {};

// A card that sends again through a layer from inside its send: the layer's frame is still being sent.
void (*sendAgain)() = nullptr;
bool reentrantCard(u8* buffer, u16 length) {
    fakeCardSend(buffer, length);
    if (sendAgain != nullptr) sendAgain();
    return false;
}

TEST_F(StackDeathTest, ASendNestedInsideALayersSendStopsOnItsBuffer) {
    configure();
    struct Case {
        const char* layer;
        void (*send)();
    };
    const Case cases[] = {
        {"Ethernet II",
         [] {
             const TMACPair pair = {OWN_MAC, PEER_MAC};
             const u8 payload[4] = {1, 2, 3, 4};
             eth2::send(payload, sizeof(payload), eth2::ETHERTYPE_IPV4, &pair);
         }},
        {"IPv4",
         [] {
             TPacketContext context = {};
             context.MACPair = {OWN_MAC, PEER_MAC};
             context.IPPair = {OWN_IP, PEER_IP};
             context.TTL = 64;
             context.Protocol.L4 = ipv4::PROTOCOL_UDP;
             const u8 payload[8] = {};
             ipv4::send(payload, sizeof(payload), &context);
         }},
    };
    net::reset();
    net::registerNetworkCard(reentrantCard, &cardMac);
    for (const Case& c : cases) {
        sendAgain = nullptr;
        c.send();   // once alone: the layer sends, and its buffer is free again afterwards
        EXPECT_EQ(sent.size(), 1u) << c.layer;
        sent.clear();
        sendAgain = c.send;
        EXPECT_DEATH(c.send(), "KASSERT failed: net/nettypes.h:[0-9]+: !bufferInUse") << c.layer;
    }
    sendAgain = nullptr;
}

TEST_F(StackDeathTest, AFrameHandedUpWithInterruptsOnStops) {
    configure();
    const Bytes frame = ethernet(OWN_MAC, PEER_MAC, 0x0806, arpPacket(1, PEER_MAC, PEER_IP, NullMAC, OWN_IP));
    receive(frame);   // as the card's interrupt hands it up: answered
    EXPECT_EQ(sent.size(), 1u);
    fake::machine().interrupt_flag = true;   // from the main loop instead
    EXPECT_DEATH(receive(frame), "KASSERT failed: net/net.cpp:[0-9]+: !interrupts_enabled\\(\\)");
    fake::machine().interrupt_flag = false;
}

}  // namespace
