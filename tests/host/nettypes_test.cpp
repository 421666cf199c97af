// The network helpers and the card registry: the Internet checksum against RFC 1071 and a peer's own sum,
// address parsing (and refusing what is no address), the address writers on the system log, and the
// registry's first-come rules.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "memory/heap.h"
#include "net/net.h"
#include "net/nettypes.h"
#include "net_fixture.h"

namespace {

using nettest::Bytes;

class NetTypes : public ::testing::Test {
protected:
    void SetUp() override {
        fake::boot_memory();
        net::reset();
    }
    void TearDown() override { net::reset(); }
};

// The field bytes a checksum lands in: the low 16 bits of the result, low byte first.
Bytes field(u32 checksum) { return {static_cast<u8>(checksum), static_cast<u8>(checksum >> 8)}; }

struct ChecksumCase {
    const char* what;
    Bytes data;
    Bytes field;
};
const ChecksumCase checksumCases[] = {
    // RFC 1071, section 3: the words 0001 F203 F4F5 F6F7 sum to DDF2, whose complement is 220D.
    {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, {0x22, 0x0D}},
    {"IPv4 header", {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01,
                     0xC0, 0xA8, 0x00, 0xC7}, {0xB8, 0x61}},
    // An odd last byte is the high half of a zero-padded word: 0102 + 0300 = 0402, complement FBFD.
    {"odd length", {0x01, 0x02, 0x03}, {0xFB, 0xFD}},
    {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00}},
    {"nothing", {}, {0xFF, 0xFF}},
};

TEST_F(NetTypes, ChecksumMatchesTheRfcAndLandsInNetworkOrder) {
    for (const ChecksumCase& c : checksumCases)
        EXPECT_EQ(field(calculateChecksum(c.data.data(), static_cast<u32>(c.data.size()))), c.field) << c.what;
}

TEST_F(NetTypes, ChecksumAgreesWithAPeerForEveryLengthAndValidatesItself) {
    for (u32 length = 1; length <= 64; length++) {
        Bytes data(length);
        for (u32 i = 0; i < length; i++) data[i] = static_cast<u8>(i * 37 + length);
        const u16 peer = nettest::peerChecksum(data);
        EXPECT_EQ(field(calculateChecksum(data.data(), length)), Bytes({static_cast<u8>(peer >> 8),
                                                                        static_cast<u8>(peer)}))
            << length;
        // With the checksum stored in a zeroed field at the front, the whole sums to zero.
        Bytes withField = nettest::cat({{0, 0}, data});
        if (length % 2) withField.push_back(0);
        const u32 sum = calculateChecksum(withField.data(), static_cast<u32>(withField.size()));
        withField[0] = static_cast<u8>(sum);
        withField[1] = static_cast<u8>(sum >> 8);
        EXPECT_TRUE(checksumValid(withField.data(), static_cast<u32>(withField.size()))) << length;
        withField[2] ^= 0x01;
        EXPECT_FALSE(checksumValid(withField.data(), static_cast<u32>(withField.size()))) << length;
    }
}

struct AddressCase {
    const char* text;
    bool valid;
    Bytes bytes;
};
const AddressCase addressCases[] = {
    {"10.0.2.15", true, {10, 0, 2, 15}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"1.2.3.4.5", true, {1, 2, 3, 4}},   // further parts are ignored
    {"010.000.002.015", true, {10, 0, 2, 15}},
    {"1.2.3", false, {}},
    {"10.0.2.", false, {}},
    {"", false, {}},
    {"256.1.1.1", false, {}},
    {"1.2.3.300", false, {}},
    {"1..2.3", false, {}},
    {".1.2.3.4", false, {}},
    {"a.b.c.d", false, {}},
    {"10.0.2.x", false, {}},
    {"1.2.3.4x", false, {}},
    {"1234.1.1.1", false, {}},
    {"-1.2.3.4", false, {}},
};

TEST_F(NetTypes, StringToIPv4ParsesAddressesAndRefusesTheRest) {
    for (const AddressCase& c : addressCases) {
        TIPv4Address* parsed = stringToIPv4(c.text);
        if (!c.valid) {
            EXPECT_EQ(parsed, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(parsed, nullptr) << c.text;
        EXPECT_EQ(nettest::ip(*parsed), c.bytes) << c.text;
        kfree(parsed);
    }
}

TEST_F(NetTypes, SameNetworkComparesUnderTheMask) {
    struct Case {
        TIPv4Address a, b, mask;
        bool same;
    };
    const Case cases[] = {
        {{{10, 0, 2, 15}}, {{10, 0, 2, 2}}, {{255, 255, 255, 0}}, true},
        {{{10, 0, 2, 15}}, {{192, 0, 2, 7}}, {{255, 255, 255, 0}}, false},
        {{{10, 0, 2, 15}}, {{10, 0, 3, 15}}, {{255, 255, 255, 0}}, false},
        {{{10, 0, 2, 15}}, {{10, 0, 3, 15}}, {{255, 255, 0, 0}}, true},
        {{{10, 0, 2, 15}}, {{1, 2, 3, 4}}, {{0, 0, 0, 0}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(sameNetwork(&c.a, &c.b, &c.mask), c.same);
}

struct ClassCase {
    TIPv4Address address;
    TIPv4Address mask;   // the interface is on 10.0.2.15 under this mask
    TIPv4Class kind;
};
const ClassCase classCases[] = {
    {{{10, 0, 2, 2}}, {{255, 255, 255, 0}}, icUnicast},
    {{{192, 0, 2, 255}}, {{255, 255, 255, 0}}, icUnicast},   // another network's broadcast looks like a host
    {{{10, 0, 2, 255}}, {{255, 255, 255, 0}}, icSubnetBroadcast},
    {{{10, 0, 2, 0}}, {{255, 255, 255, 0}}, icSubnetNetwork},
    {{{10, 0, 2, 255}}, {{255, 255, 0, 0}}, icUnicast},      // under a /16 .255 is a host
    {{{10, 0, 255, 255}}, {{255, 255, 0, 0}}, icSubnetBroadcast},
    {{{10, 0, 2, 255}}, {{0, 0, 0, 0}}, icUnicast},          // no mask: no subnet known
    {{{10, 0, 2, 15}}, {{255, 255, 255, 254}}, icUnicast},   // a /31 has no broadcast
    {{{10, 0, 2, 15}}, {{255, 0, 255, 0}}, icUnicast},       // a mask with holes is no mask
    {{{0, 0, 0, 0}}, {{255, 255, 255, 0}}, icThisNetwork},
    {{{0, 1, 2, 3}}, {{255, 255, 255, 0}}, icThisNetwork},
    {{{127, 0, 0, 1}}, {{255, 255, 255, 0}}, icLoopback},
    {{{224, 0, 0, 1}}, {{255, 255, 255, 0}}, icMulticast},
    {{{239, 255, 255, 255}}, {{255, 255, 255, 0}}, icMulticast},
    {{{240, 0, 0, 1}}, {{255, 255, 255, 0}}, icReserved},
    {{{255, 255, 255, 255}}, {{255, 255, 255, 0}}, icLimitedBroadcast},
    {{{223, 255, 255, 254}}, {{255, 255, 255, 0}}, icUnicast},
};

TEST_F(NetTypes, AddressesAreClassifiedByThemselvesAndByTheInterfacesNetwork) {
    const TIPv4Address own = {{10, 0, 2, 15}};
    for (const ClassCase& c : classCases)
        EXPECT_EQ(classifyIPv4(&c.address, &own, &c.mask), c.kind)
            << int(c.address.bytes[0]) << "." << int(c.address.bytes[1]) << "." << int(c.address.bytes[2]) << "."
            << int(c.address.bytes[3]) << " /" << int(c.mask.bytes[1]);
}

TEST_F(NetTypes, GroupMacsHaveTheirFirstBitSet) {
    const TMACAddress broadcast = BroadcastMAC, multicast = {{0x01, 0x00, 0x5E, 0, 0, 1}},
                      unicast = {{0x52, 0x54, 0, 0x12, 0x34, 0x56}}, local = {{0x02, 0, 0, 0, 0, 1}};
    EXPECT_TRUE(isGroupMAC(&broadcast));
    EXPECT_TRUE(isGroupMAC(&multicast));
    EXPECT_FALSE(isGroupMAC(&unicast));
    EXPECT_FALSE(isGroupMAC(&local));
}

TEST_F(NetTypes, SwappingAContextTurnsItIntoTheReplysContext) {
    PPacketContext context = newPacketContext();
    for (u32 i = 0; i < sizeof(TPacketContext); i++) EXPECT_EQ(reinterpret_cast<u8*>(context)[i], 0) << i;
    context->MACPair = {nettest::PEER_MAC, nettest::OWN_MAC};
    context->IPPair = {nettest::PEER_IP, nettest::OWN_IP};
    swapMACPair(&context->MACPair);
    swapIPv4Pair(context);
    EXPECT_TRUE(MACEquals(&context->MACPair.Source, &nettest::OWN_MAC));
    EXPECT_TRUE(MACEquals(&context->MACPair.Destination, &nettest::PEER_MAC));
    EXPECT_TRUE(IPv4Equals(&context->IPPair.Source, &nettest::OWN_IP));
    EXPECT_TRUE(IPv4Equals(&context->IPPair.Destination, &nettest::PEER_IP));
    freePacketContext(context);
}

TEST_F(NetTypes, AddressWritersOnTheSystemLogReachComOne) {
    const TMACAddress mac = {{0x08, 0x00, 0x27, 0xE6, 0x3F, 0x81}};
    const TIPv4Address address = {{192, 168, 0, 1}};
    const size_t before = fake::machine().serial_text().size();
    writeMACLnWND(&mac, 0);
    writeIPv4LnWND(&address, 0);
    EXPECT_EQ(fake::machine().serial_text().substr(before), "08:00:27:E6:3F:81 \r\n192.168.0.1 \r\n");
}

bool firstSend(u8*, u16) { return false; }
bool secondSend(u8*, u16) { return true; }
void firstLayer(u8*, u16, PPacketContext) {}
void secondLayer(u8*, u16, PPacketContext) {}

TEST_F(NetTypes, TheFirstCardAndTheFirstLayerStay) {
    EXPECT_EQ(net::getMAC(), nullptr);
    TMACAddress first = nettest::OWN_MAC, second = nettest::PEER_MAC;
    net::registerNetworkCard(firstSend, &first);
    net::registerNetworkCard(secondSend, &second);
    EXPECT_EQ(net::currentState().cardSend, firstSend);
    EXPECT_EQ(net::getMAC(), &first);
    net::registerNextLayer(firstLayer);
    net::registerNextLayer(secondLayer);
    EXPECT_EQ(net::currentState().nextLayer, firstLayer);
}

}  // namespace
