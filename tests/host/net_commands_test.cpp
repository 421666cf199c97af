// The network commands that hold the terminal, on a console over a memory framebuffer with the stack over a
// fake card and the timer driven by hand: the ARP listing written a screenful at a time, PING waiting for the
// ARP answer it asked for, DHClient saying what it obtained or that nobody answered, and UDPCAT keeping quiet
// towards another UDPCAT's answer, port 0 and broadcast sources.
#include <gtest/gtest.h>
#include <string>
#include "console/windows.h"
#include "platform/timer.h"
#include "net/dhclient.h"
#include "net/udpcat.h"
#include "net_fixture.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"

namespace {

using namespace nettest;

class NetCommands : public terminaltest::TerminalTest<screen::ScreenTest, terminaltest::Keys::ToTerminal> {
protected:
    TMACAddress cardMac = OWN_MAC;

    void SetUp() override {
        screen::ScreenTest::SetUp();
        clearTimer();
        openTerminal();
        Access::startStack(&cardMac);
        Access::configure();
        udpcat::init();
        dhclient::init();
    }

    void TearDown() override {
        if (udpcat::udpcatWindow() != 0) closeWindow(udpcat::udpcatWindow());
        key('c', true);   // whatever still holds the terminal lets go
        Access::stopStack();
        clearTimer();
        screen::ScreenTest::TearDown();
    }

    struct Access : NetStack {
        using NetStack::configure;
        using NetStack::learnPeer;
        using NetStack::receive;
        using NetStack::startStack;
        using NetStack::stopStack;
    };

    static void clearTimer() {
        timer_reset();
    }

    static void type(const std::string& line) { TerminalTest::type(line + "\n"); }   // a whole command line

    // The timer running for `ms` milliseconds, one tick at a time.
    static void advance(u32 ms) {
        for (u32 i = 0; i < ms; i++) {
            tick_counters.ticks32 = tick_counters.ticks32 + 1;
            tick_counters.ticks64 = tick_counters.ticks64 + 1;
            timer_tick();
        }
    }

    static std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (u32 r = 0; r < window()->h; r++) out.push_back(row(r));
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
};

std::string recordText(u32 i) {   // as the listing writes 10.64.i.j at 02:10:00:i:j:01
    char text[64];
    std::snprintf(text, sizeof(text), "02:10:00:%02X:%02X:01  10.64.%u.%u", (i >> 8) & 0xFF, i & 0xFF, (i >> 8) & 0xFF,
                  i & 0xFF);
    return text;
}

TEST_F(NetCommands, TheArpListingIsWrittenAScreenfulAtATimeWithTheTerminalHeld) {
    const u32 count = 100;
    for (u32 i = 0; i < count; i++) {
        const TIPv4Address a = {{10, 64, static_cast<u8>(i >> 8), static_cast<u8>(i)}};
        const TMACAddress m = {{0x02, 0x10, 0, static_cast<u8>(i >> 8), static_cast<u8>(i), 1}};
        ASSERT_TRUE(arp::insert(&a, &m));
    }
    type("arp");
    std::vector<std::string> shown = rows();
    ASSERT_EQ(shown.size(), 2u + 24u) << "the command line, the header and one screenful";
    EXPECT_EQ(shown[1], "MAC                IPv4");
    EXPECT_EQ(shown[2], recordText(0));
    EXPECT_EQ(shown.back(), recordText(23));
    EXPECT_TRUE(terminalBusy());
    // Each 20 ms the timer writes the next screenful; the prompt follows the last record.
    u32 waited = 0;
    while (terminalBusy() && waited < 1000) {
        advance(1);
        waited++;
    }
    EXPECT_FALSE(terminalBusy());
    EXPECT_GE(waited, 4u * 20u - 1);   // 76 more records: four passes
    shown = rows();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], recordText(count - 1));
    EXPECT_EQ(shown.back(), "Kovex#/>");
}

TEST_F(NetCommands, ASmallCacheIsListedAtOnceAndCtrlCEndsALongListing) {
    Access::learnPeer();
    type("arp");
    EXPECT_FALSE(terminalBusy());
    EXPECT_EQ(rows()[2], "02:AA:BB:CC:DD:EE  10.0.2.2");
    for (u32 i = 0; i < 60; i++) {
        const TIPv4Address a = {{10, 64, 0, static_cast<u8>(i)}};
        const TMACAddress m = {{0x02, 0x10, 0, 0, static_cast<u8>(i), 1}};
        arp::insert(&a, &m);
    }
    type("arp");
    EXPECT_TRUE(terminalBusy());
    key('c', true);
    EXPECT_FALSE(terminalBusy());
    const std::vector<std::string> before = rows();
    advance(100);   // nothing more is written
    EXPECT_EQ(rows(), before);
}

// An echo reply from the peer to the request the card was given last.
Bytes replyTo(const Bytes& request) {
    Bytes icmp(request.begin() + 34, request.end());
    icmp.resize(40);
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    const u16 sum = peerChecksum(icmp);
    icmp[2] = static_cast<u8>(sum >> 8);
    icmp[3] = static_cast<u8>(sum);
    return ethernet(OWN_MAC, PEER_MAC, 0x0800, ipv4Datagram(PEER_IP, OWN_IP, 1, icmp));
}

TEST_F(NetCommands, PingWaitsForTheArpAnswerItAskedForBeforeItsFirstRequest) {
    type("ping 10.0.2.2");
    EXPECT_TRUE(terminalBusy());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].begin() + 14), be16(0x0806)) << "an ARP request first";
    EXPECT_EQ(rows().size(), 1u) << "no error before the answer had time to come";
    advance(5);
    sent.clear();
    Access::receive(ethernet(OWN_MAC, PEER_MAC, 0x0806, arpPacket(2, PEER_MAC, PEER_IP, OWN_MAC, OWN_IP)));
    advance(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].begin() + 14), be16(0x0800)) << "then the echo request";
    Access::receive(replyTo(sent[0]));
    ASSERT_GE(rows().size(), 2u);
    EXPECT_EQ(rows()[1].rfind("Ping Reply: ", 0), 0u) << rows()[1];
}

TEST_F(NetCommands, PingToAHostNobodyAnswersForFailsAfterOneWait) {
    type("ping 10.0.2.77");
    advance(999);
    EXPECT_EQ(rows().size(), 1u);
    advance(1);
    const std::vector<std::string> shown = rows();
    ASSERT_EQ(shown.size(), 12u);
    for (u32 i = 1; i <= 10; i++) EXPECT_EQ(shown[i], "Ping Error: Failed to resolve host.");
    EXPECT_EQ(shown[11], "Kovex#/>");
    EXPECT_FALSE(terminalBusy());
}

constexpr TIPv4Address LEASED = {{10, 0, 2, 53}};

Bytes serverReply(u8 type, u32 xid) {
    Bytes m = dhcpFixedPart(2, xid, LEASED, {{0, 0, 0, 0}});   // no server address in siaddr
    m = cat({m, {53, 1, type, 54, 4}, ip(PEER_IP), {1, 4, 255, 255, 255, 0, 3, 4}, ip(PEER_IP), {255}});
    return ethernet(OWN_MAC, PEER_MAC, 0x0800,
                    ipv4Datagram(PEER_IP, LEASED, 17, udpDatagram(PEER_IP, LEASED, 67, 68, m)));
}

TEST_F(NetCommands, DhclientSaysWhatItObtainedOrThatNobodyAnswered) {
    type("dhclient");
    EXPECT_TRUE(terminalBusy());
    const u32 xid = dhcp::currentState().dhcpState->XID;
    Access::receive(serverReply(dhcp::OFFER, xid));
    Access::receive(serverReply(dhcp::PACK, xid));
    EXPECT_FALSE(terminalBusy());
    std::vector<std::string> shown = rows();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], "Leased 10.0.2.53, gateway 10.0.2.2, netmask 255.255.255.0.");

    type("clear");
    type("dhclient");
    advance(9999);
    EXPECT_TRUE(terminalBusy());
    advance(1);
    EXPECT_FALSE(terminalBusy());
    shown = rows();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "No DHCP server answered.");

    type("dhclient");
    Access::receive(serverReply(dhcp::OFFER, dhcp::currentState().dhcpState->XID));
    Access::receive(serverReply(dhcp::NAK, dhcp::currentState().dhcpState->XID));
    shown = rows();
    EXPECT_EQ(shown[shown.size() - 2], "The DHCP server refused the address (NAK).");
}

TEST_F(NetCommands, UdpcatShowsButDoesNotAnswerAnswersPortZeroOrBroadcastSources) {
    type("udpcat 5000");
    ASSERT_NE(udpcat::udpcatWindow(), 0u);
    const TIPv4Address subnetBroadcast = {{10, 0, 2, 255}};
    struct Case {
        const char* what;
        TIPv4Address source;
        u16 port;
        Bytes data;
        size_t answers;
    };
    const Case cases[] = {
        {"a datagram", PEER_IP, 40000, {'h', 'i'}, 1},
        {"another UDPCAT's answer", PEER_IP, 5000, {'K', 'O', 'V', 'E', 'X', '!'}, 0},
        {"almost an answer", PEER_IP, 5000, {'K', 'O', 'V', 'E', 'X', '!', '!'}, 1},
        {"from port 0", PEER_IP, 0, {'z'}, 0},
        {"from the limited broadcast", BroadcastIPv4, 40000, {'b'}, 0},
        {"from the subnet broadcast", subnetBroadcast, 40000, {'b'}, 0},
    };
    for (const Case& c : cases) {
        sent.clear();
        const Bytes segment = udpDatagram(c.source, OWN_IP, c.port, 5000, c.data);
        Access::receive(ethernet(OWN_MAC, PEER_MAC, 0x0800, ipv4Datagram(c.source, OWN_IP, 17, segment)));
        EXPECT_EQ(sent.size(), c.answers) << c.what;
    }
    PWindow w = getWindow(udpcat::udpcatWindow());
    EXPECT_EQ(static_cast<char>(w->cells[1][0].character), 'K') << "an answer is still shown";
    EXPECT_EQ(net::drops().udpcatLoop, 2u);
    EXPECT_EQ(net::drops().badSource, 2u);
}

}  // namespace
