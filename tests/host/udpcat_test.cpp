// The UDPCAT program on a console over a memory framebuffer, with the stack over a fake card: the window shows
// what arrives and answers it, a port somebody else holds is refused without taking it from them, and closing
// the window gives the port back.
#include <gtest/gtest.h>
#include <string>
#include "console/windows.h"
#include "net/udpcat.h"
#include "net_fixture.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"

namespace {

using namespace nettest;

class Udpcat : public terminaltest::TerminalTest<screen::ScreenTest, terminaltest::Keys::ToTerminal> {
protected:
    TMACAddress cardMac = OWN_MAC;

    void SetUp() override {
        screen::ScreenTest::SetUp();
        openTerminal();
        NetStackAccess::startStack(&cardMac);
        NetStackAccess::configure();
        udpcat::init();
    }

    void TearDown() override {
        if (udpcat::udpcatWindow() != 0) closeWindow(udpcat::udpcatWindow());
        NetStackAccess::stopStack();
        screen::ScreenTest::TearDown();
    }

    struct NetStackAccess : NetStack {
        using NetStack::configure;
        using NetStack::receive;
        using NetStack::startStack;
        using NetStack::stopStack;
    };

    static void type(const std::string& line) { TerminalTest::type(line + "\n"); }   // a whole command line

    static void datagram(u16 port, const Bytes& data) {
        NetStackAccess::receive(ethernet(OWN_MAC, PEER_MAC, 0x0800,
                                   ipv4Datagram(PEER_IP, OWN_IP, 17, udpDatagram(PEER_IP, OWN_IP, 40000, port, data))));
    }
};

TEST_F(Udpcat, ShowsEachDatagramAndAnswersFromItsPort) {
    type("udpcat 5000");
    ASSERT_NE(udpcat::udpcatWindow(), 0u);
    EXPECT_TRUE(udp::bound(5000));
    datagram(5000, {'h', 'i'});
    datagram(5000, {});
    EXPECT_EQ(windowRow(udpcat::udpcatWindow(), 0), "hi");
    EXPECT_EQ(windowRow(udpcat::udpcatWindow(), 1), "");
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes& f : sent) {
        const Bytes answer(f.begin() + 34, f.begin() + 34 + 14);
        EXPECT_EQ(answer, udpDatagram(OWN_IP, PEER_IP, 5000, 40000, {'K', 'O', 'V', 'E', 'X', '!'}));
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), cat({mac(PEER_MAC), mac(OWN_MAC)}));
    }
}

TEST_F(Udpcat, ClosingTheWindowUnbindsThePort) {
    type("udpcat 5000");
    closeWindow(udpcat::udpcatWindow());
    EXPECT_EQ(udpcat::udpcatWindow(), 0u);
    EXPECT_FALSE(udp::bound(5000));
    datagram(5000, {'x'});
    EXPECT_TRUE(sent.empty());
    type("udpcat 5000");   // the port is free for the next listener
    EXPECT_TRUE(udp::bound(5000));
}

TEST_F(Udpcat, APortSomebodyHoldsIsRefusedAndStaysTheirs) {
    type("udpcat 68");
    EXPECT_EQ(terminalRow(1), "The requested port is already in use.");
    const u32 window = udpcat::udpcatWindow();
    ASSERT_NE(window, 0u);
    redrawWindows();   // the compositor closes the window it was asked to close
    EXPECT_EQ(getWindow(window), nullptr);
    EXPECT_EQ(udpcat::udpcatWindow(), 0u);
    udp::TUDPBindContext probe = {68, nullptr, 0};
    EXPECT_EQ(udp::bind(&probe), tuePortInUse);   // DHCP still holds it
}

TEST_F(Udpcat, WithoutAPortItSaysHowToCallIt) {
    type("udpcat");
    EXPECT_EQ(terminalRow(1), "Invalid number of params, please use:");
    EXPECT_EQ(terminalRow(2), "udpcat <port>");
    EXPECT_EQ(udpcat::udpcatWindow(), 0u);
}

}  // namespace
