// The DHCP client: the option parser (and what it refuses to read), option sizes and serialisation, the
// DISCOVER and REQUEST as they leave the card, and what an ACK, a NAK or a malformed message does.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/lowlevel.h"
#include "memory/heap.h"
#include "net_fixture.h"

namespace {

using namespace nettest;

class Dhcp : public NetStack {};

struct Parsed {
    u32 code;
    Bytes value;
    bool operator==(const Parsed&) const = default;
};

std::vector<Parsed> parse(const Bytes& options, size_t fixed = 240) {
    Bytes message = cat({Bytes(fixed, 0), options});
    dhcp::PDHCPOptions list = dhcp::newOptions();
    dhcp::readOptions(list, message.data(), static_cast<u16>(message.size()));
    std::vector<Parsed> out;
    for (u32 i = 0; i < dhcp::getOptionsCount(list); i++) {
        dhcp::PDHCPOption o = dhcp::getOption(list, i);
        out.push_back({o->code, o->data ? Bytes(o->data, o->data + o->length) : Bytes()});
        EXPECT_EQ(o->swap, !dhcp::rawOptions[o->code]);
    }
    dhcp::freeOptions(list);
    return out;
}

struct ParseCase {
    const char* what;
    Bytes options;
    std::vector<Parsed> parsed;
};
const ParseCase parseCases[] = {
    {"message type and end", {53, 1, 2, 255, 0}, {{53, {2}}, {255, {}}}},
    // 86400 seconds: a number, held in host order; the router's bytes stay as they are.
    {"lease time swapped", {51, 4, 0x00, 0x01, 0x51, 0x80, 0, 0}, {{51, {0x80, 0x51, 0x01, 0x00}}, {0, {}}}},
    {"router raw", {3, 4, 10, 0, 2, 2, 0}, {{3, {10, 0, 2, 2}}}},
    {"16-bit value swapped", {57, 2, 0x05, 0xDC, 0}, {{57, {0xDC, 0x05}}}},
    {"zeros after END are PADs", {255, 0, 0, 0}, {{255, {}}, {0, {}}, {0, {}}}},
    {"a last PAD makes no record", {0}, {}},
    {"a zero-length option", {12, 0, 53, 1, 5, 0}, {{12, {}}, {53, {5}}}},
    {"length past the message", {53, 1, 5, 6, 8, 10, 0, 2}, {{53, {5}}}},
    {"length byte missing", {53, 1, 5, 6}, {{53, {5}}}},
    {"length 255 at the end", {3, 255, 1, 2, 3}, {}},
};

TEST_F(Dhcp, ReadOptionsParsesWhatFitsAndStopsAtWhatDoesNot) {
    for (const ParseCase& c : parseCases) EXPECT_EQ(parse(c.options), c.parsed) << c.what;
}

TEST_F(Dhcp, ReadOptionsReadsNothingOfAMessageShorterThanItsFixedPart) {
    for (size_t fixed : {0u, 100u, 239u}) EXPECT_EQ(parse({}, fixed), std::vector<Parsed>()) << fixed;
    EXPECT_EQ(parse({53}, 239), std::vector<Parsed>());   // the 240th byte is still the fixed part
}

TEST_F(Dhcp, OptionsSizeAndSerialisationPutSwappedNumbersInNetworkOrder) {
    dhcp::PDHCPOptions list = dhcp::newOptions();
    const u8 discover = dhcp::DISCOVER;
    dhcp::newOption(list, dhcp::DHCP_MESSAGE_TYPE, &discover, false, 1);
    dhcp::newOption(list, dhcp::END_VENDOR_OPTIONS, nullptr, false, 0);
    EXPECT_EQ(dhcp::calculateOptionsSize(list), 4);
    const u32 lease = 86400;
    const u16 size16 = 1500;
    const u8 router[4] = {10, 0, 2, 2};
    dhcp::PDHCPOptions more = dhcp::newOptions();
    dhcp::newOption(more, dhcp::IP_ADDRESS_LEASE_TIME, &lease, true, 4);
    dhcp::newOption(more, dhcp::MAXIMUM_DHCP_MESSAGE_SIZE, &size16, true, 2);
    dhcp::newOption(more, dhcp::ROUTER, router, false, 4);
    dhcp::newOption(more, dhcp::PAD, nullptr, false, 0);
    EXPECT_EQ(dhcp::getEndianCorrectValue32(dhcp::getOption(more, 0)), 0x80510100u);
    dhcp::PDHCPHeader header = dhcp::newHeader();
    u16 size = 0;
    u8* message = dhcp::writeOptions(header, more, &size);
    ASSERT_EQ(size, 240 + 6 + 4 + 6 + 1);
    EXPECT_EQ(Bytes(message + 240, message + size),
              Bytes({51, 4, 0x00, 0x01, 0x51, 0x80, 57, 2, 0x05, 0xDC, 3, 4, 10, 0, 2, 2, 0}));
    kfree(message);
    kfree(header);
    dhcp::freeOptions(list);
    dhcp::freeOptions(more);
}

// The UDP data of the one DHCP message the card was given, after checking how it travelled.
Bytes sentMessage() {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    const Bytes& f = sent.back();
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 14), cat({mac(BroadcastMAC), mac(OWN_MAC), be16(0x0800)}));
    EXPECT_EQ(f[14 + 8], 128);   // time to live
    EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 34), cat({ip(NullIPv4), ip(BroadcastIPv4)}));
    const u16 length = static_cast<u16>((f[38] << 8) | f[39]);
    const Bytes udp(f.begin() + 34, f.begin() + 34 + length);
    EXPECT_EQ(Bytes(udp.begin(), udp.begin() + 4), cat({be16(68), be16(67)}));
    EXPECT_EQ(udp, udpDatagram(NullIPv4, BroadcastIPv4, 68, 67, Bytes(udp.begin() + 8, udp.end())));
    return Bytes(udp.begin() + 8, udp.end());
}

TEST_F(Dhcp, DiscoverIsTheFixedPartAndTheMessageType) {
    dhcp::DHCPDiscover();
    const Bytes m = sentMessage();
    ASSERT_EQ(m.size(), 244u);
    const u32 xid = dhcp::currentState().dhcpState->XID;
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 240), dhcpFixedPart(1, xid, NullIPv4, NullIPv4));
    EXPECT_EQ(Bytes(m.begin() + 240, m.end()), Bytes({53, 1, 1, 255}));
    EXPECT_TRUE(ipv4::getConfiguration()->NetUp);
}

Bytes offerFrom(u32 xid, bool serverIdentifier, const TMACAddress& frameTo = OWN_MAC,
                const TMACAddress& client = OWN_MAC) {
    const TIPv4Address offered = {{10, 0, 2, 15}};
    Bytes options = {53, 1, 2};
    if (serverIdentifier) options = cat({options, {54, 4}, ip(PEER_IP)});
    options = cat({options, {1, 4, 255, 255, 255, 0, 3, 4}, ip(PEER_IP), {255}});
    Bytes message = cat({dhcpFixedPart(2, xid, offered, PEER_IP), options});
    for (u32 i = 0; i < 6; i++) message[28 + i] = client.bytes[i];
    return ethernet(frameTo, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, offered, 17,
                                                             udpDatagram(PEER_IP, offered, 67, 68, message)));
}

TEST_F(Dhcp, AnOfferWithTheCurrentXidIsAnsweredWithARequest) {
    dhcp::DHCPDiscover();
    const u32 xid = dhcp::currentState().dhcpState->XID;
    for (bool withServer : {true, false}) {
        sent.clear();
        receive(offerFrom(xid, withServer));
        const Bytes m = sentMessage();
        const TIPv4Address offered = {{10, 0, 2, 15}};
        Bytes fixed = dhcpFixedPart(1, xid, NullIPv4, PEER_IP);
        for (u32 i = 0; i < 4; i++) fixed[12 + i] = offered.bytes[i];   // ciaddr: the offered address
        ASSERT_GE(m.size(), 240u);
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 240), fixed);
        Bytes options = {53, 1, 3, 50, 4, 10, 0, 2, 15};
        if (withServer) options = cat({options, {54, 4, 10, 0, 2, 2}});
        options = cat({options, {55, 4, 1, 3, 15, 6, 255}});
        EXPECT_EQ(Bytes(m.begin() + 240, m.end()), options);
        EXPECT_EQ(m.size(), withServer ? 262u : 256u);
    }
    sent.clear();
    receive(offerFrom(xid + 1, true));
    EXPECT_TRUE(sent.empty()) << "an offer for another transaction";
}

TEST_F(Dhcp, ABroadcastOfferIsOursOnlyWhenItCarriesTheOwnMacAsClient) {
    dhcp::DHCPDiscover();
    const u32 xid = dhcp::currentState().dhcpState->XID;
    const TMACAddress stranger = {{0x02, 7, 7, 7, 7, 7}};
    struct Case {
        const char* what;
        TMACAddress frameTo, client;
        size_t requests;
    };
    const Case cases[] = {{"broadcast, for us", BroadcastMAC, OWN_MAC, 1},
                          {"broadcast, for another client", BroadcastMAC, stranger, 0},
                          {"to another card", stranger, OWN_MAC, 0}};
    for (const Case& c : cases) {
        sent.clear();
        receive(offerFrom(xid, true, c.frameTo, c.client));
        EXPECT_EQ(sent.size(), c.requests) << c.what;
    }
}

// DISCOVER, then an OFFER answered with a REQUEST: the exchange waits for an ACK or a NAK. Answers the xid.
u32 requestSent() {
    dhcp::DHCPDiscover();
    const u32 xid = dhcp::currentState().dhcpState->XID;
    Bytes offer = offerFrom(xid, true);
    net::recv(offer.data(), static_cast<u16>(offer.size()));
    EXPECT_EQ(dhcp::currentState().dhcpState->Phase, dhcp::dpRequesting);
    sent.clear();
    return xid;
}

Bytes replyFrom(u8 type, u32 xid, bool cookie = true, size_t cut = 0) {
    const TIPv4Address leased = {{10, 0, 2, 42}};
    Bytes message = cat({dhcpFixedPart(2, xid, leased, PEER_IP), {53, 1, type, 1, 4, 255, 255, 255, 0, 3, 4}, ip(PEER_IP),
                         {51, 4, 0, 1, 0x51, 0x80, 255}});
    if (!cookie) message[236] = 0;
    if (cut) message.resize(cut);
    return ethernet(OWN_MAC, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, leased, 17,
                                                             udpDatagram(PEER_IP, leased, 67, 68, message)));
}

TEST_F(Dhcp, AnAckConfiguresTheInterfaceAndAnnouncesIt) {
    const u32 xid = requestSent();
    receive(replyFrom(dhcp::PACK, xid));
    PIPv4Configuration c = ipv4::getConfiguration();
    const TIPv4Address leased = {{10, 0, 2, 42}};
    EXPECT_EQ(ip(c->IP), ip(leased));
    EXPECT_EQ(ip(c->Gateway), ip(PEER_IP));
    EXPECT_EQ(ip(c->Netmask), ip(NETMASK));
    EXPECT_TRUE(c->NetUp);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 42),
              ethernet(BroadcastMAC, OWN_MAC, 0x0806, arpPacket(1, OWN_MAC, leased, NullMAC, leased)));
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 42),
              ethernet(BroadcastMAC, OWN_MAC, 0x0806, arpPacket(1, OWN_MAC, leased, NullMAC, PEER_IP)));
    // The lease time is kept in host order.
    const u8* lease = dhcp::currentState().dhcpState->optionValues[dhcp::IP_ADDRESS_LEASE_TIME];
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(read_le32(lease), 86400u);
}

TEST_F(Dhcp, MalformedRepliesAndNaksLeaveTheInterfaceAlone) {
    const u32 xid = requestSent();
    struct Case {
        const char* what;
        Bytes frame;
    };
    const Case cases[] = {{"no magic cookie", replyFrom(dhcp::PACK, xid, false)},
                          {"cut inside the fixed part", replyFrom(dhcp::PACK, xid, true, 200)},
                          {"a NAK", replyFrom(dhcp::NAK, xid)}};
    for (const Case& c : cases) {
        receive(c.frame);
        EXPECT_EQ(ip(ipv4::getConfiguration()->IP), ip(NullIPv4)) << c.what;
    }
    EXPECT_EQ(dhcp::currentState().dhcpState->XID, 0u);   // the NAK forgot the exchange
}

}  // namespace
