// net/E1000_commands.cpp
// The card's terminal commands: E1000 (registers, ring positions, and what the stack above refused) and MAC.
#include "console/console.h"
#include "net/E1000.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace E1000 {

namespace {

const char* commandCardName(u32 type) {
    switch (type) {
        case ctUnknown: return "Unknown";
        case ctE1000: return "E1000 Generic";
        case ctI217: return "I217";
        case ct82577LM: return "82577LM";
    }
    return "UNIDENTIFIED!!!";
}

void writeIndex(const char* label, u16 index, u32 size, u32 window) {
    writeStringWND(label, window);
    writeIntWND(index, window);
    writeStringWND("/", window);
    writeIntLnWND(static_cast<i32>(size), window);
}

// What the stack refused since boot, a reason a line.
void writeDrops(u32 window) {
    const net::TDropCounters& d = net::drops();
    const struct {
        const char* label;
        u32 count;
    } rows[] = {
        {"Dropped IPv4 checksum: ", d.ipv4Checksum}, {"Dropped ICMP checksum: ", d.icmpChecksum},
        {"Dropped UDP checksum: ", d.udpChecksum},   {"Dropped malformed: ", d.malformed},
        {"Dropped not for us: ", d.notForUs},        {"Unanswered bad source: ", d.badSource},
        {"Unanswered UDPCAT loop: ", d.udpcatLoop},  {"ARP refused: ", d.arpRefused},
        {"ARP replaced: ", d.arpReplaced},           {"DHCP refused: ", d.dhcpRefused},
    };
    for (const auto& row : rows) {
        writeStringWND(row.label, window);
        writeIntLnWND(static_cast<i32>(row.count), window);
    }
}

void e1000Command(PParamList) {
    const State& state = currentState();
    const u32 window = getTerminalWindow();
    if (!state.loaded) {
        writeStringLnWND(net::NO_CARD_TEXT, window);
        return;
    }
    writeStringWND("Card: ", window);
    writeStringLnWND(commandCardName(state.cardType), window);
    writeStringWND("Status: ", window);
    writeHexLnWND(readRegister(STATUS), window);
    writeStringWND("CTRL: ", window);
    writeHexLnWND(readRegister(CTRL), window);
    writeIndex("TX Curr: ", state.txIndex, TX_DESCRIPTORS, window);
    writeIndex("RX Curr: ", state.rxIndex, RX_DESCRIPTORS, window);
    writeStringWND("RX MEM: ", window);
    writeHexLnWND(reinterpret_cast<u32>(state.rxDescs[0]), window);
    writeStringWND("TX MEM: ", window);
    writeHexLnWND(reinterpret_cast<u32>(state.txDescs[0]), window);
    writeDrops(window);
}

void macCommand(PParamList) {
    const State& state = currentState();
    const u32 window = getTerminalWindow();
    if (!state.loaded) {
        writeStringLnWND(net::NO_CARD_TEXT, window);
        return;
    }
    writeMACLnWND(&state.mac, window);
}

}  // namespace

void addCommands() {
    registerCommand("E1000", e1000Command, "E1000 Information.");
    registerCommand("MAC", macCommand, "Print MAC Address.");
}

}  // namespace E1000
