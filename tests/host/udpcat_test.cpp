// The UDPCAT program on a console over a memory framebuffer, with the stack over a fake card: the window shows
// what arrives and answers it, a port somebody else holds is refused without taking it from them, and closing
// the window gives the port back.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "console/console.h"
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

// The card hands a burst of datagrams up in one batch, and the window shows them when the batch ends: it must
// end exactly as writing each datagram's line in turn leaves a window of the same size (every cell of every
// row, and the cursor), and every datagram is answered. The bursts run one after another on the same two
// windows: into a fresh window, onto a foot row reached without scrolling, across the foot of a full window,
// at the wrap widths, past what waits at once.
TEST_F(Udpcat, ABurstEndsShownAsEveryLineWrittenInTurn) {
    type("udpcat 5000");
    const u32 window = udpcat::udpcatWindow();
    ASSERT_NE(window, 0u);
    PWindow shown = getWindow(window);
    const u32 reference = newWindow(0, 0, shown->w, shown->h, "REFERENCE");
    ASSERT_NE(reference, 0u);
    clearWindow(reference);
    PWindow expected = getWindow(reference);
    auto line = [](u32 length, u32 seed) {
        Bytes data(length);
        for (u32 i = 0; i < length; i++) data[i] = static_cast<u8>('!' + (seed * 7 + i) % 90);
        return data;
    };
    struct Burst {
        const char* what;
        std::vector<u32> lengths;
    };
    std::vector<Burst> bursts = {
        {"three lines into the fresh window", {5, 0, 12}},
        {"down to its foot, no scroll yet", std::vector<u32>(10, 20)},
        {"past the foot of the window", std::vector<u32>(30, 9)},
        {"lines one short of the wrap", std::vector<u32>(20, 61)},
        {"lines at the wrap widths", {61, 62, 63, 64, 125, 126, 127, 0, 200, 1, 62, 62, 62, 62, 62, 62, 62}},
        {"more lines than wait at once", {}},
        {"more bytes than wait at once", std::vector<u32>(16, 1400)},
        {"a few lines after all that", {3, 4}},
    };
    for (u32 n = 0; n < 150; n++) bursts[5].lengths.push_back(n % 70);
    u32 seed = 0;
    for (const Burst& burst : bursts) {
        sent.clear();
        net::beginReceiveBatch();
        for (u32 length : burst.lengths) {
            const Bytes data = line(length, seed++);
            datagram(5000, data);
            for (u8 c : data) writeCharWND(c, reference);
            writeStringLnWND(" ", reference);
        }
        net::endReceiveBatch();
        EXPECT_EQ(sent.size(), burst.lengths.size()) << burst.what;
        EXPECT_EQ(shown->cursorRow, expected->cursorRow) << burst.what;
        EXPECT_EQ(shown->cursorColumn, expected->cursorColumn) << burst.what;
        for (u32 r = 0; r <= shown->h && r < CELL_ROWS; r++)
            for (u32 c = 0; c <= shown->w && c < CELL_COLUMNS; c++) {
                const TConsoleCell a = shown->cells[r][c], b = expected->cells[r][c];
                ASSERT_TRUE(a.character == b.character && a.color == b.color && a.flags == b.flags)
                    << burst.what << ": row " << r << " column " << c;
            }
    }
    EXPECT_EQ(windowRow(window, shown->h - 2), std::string(reinterpret_cast<const char*>(line(4, seed - 1).data()), 4));
    closeWindow(reference);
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
