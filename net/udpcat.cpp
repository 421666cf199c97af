// net/udpcat.cpp
#include "net/udpcat.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "net/ipv4.h"
#include "net/net.h"
#include "net/udp.h"
#include "terminal/terminal.h"

namespace udpcat {

namespace {
constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 63;
constexpr u32 WINDOW_HEIGHT = 14;
constexpr u8 ANSWER_TTL = 128;
constexpr const char* ANSWER = "KOVEX!";
constexpr u16 ANSWER_LENGTH = 6;

struct State {
    u32 udpcatWindow = 0;
    udp::PUDPBindContext udpcatBinding = nullptr;
};
State state;

// Another UDPCAT's answer: answering it would start two listeners answering each other for ever.
bool isAnswer(const u8* data, u16 length) {
    if (length != ANSWER_LENGTH) return false;
    for (u16 i = 0; i < ANSWER_LENGTH; i++)
        if (data[i] != static_cast<u8>(ANSWER[i])) return false;
    return true;
}

// Runs in the card's interrupt. Every datagram is shown; the answer goes only to one host's port, and never
// to an answer.
void received(u8* data, u16 length, udp::PUDPPacketContext context) {
    for (u16 i = 0; i < length; i++) writeCharWND(data[i], state.udpcatWindow);
    writeStringLnWND(" ", state.udpcatWindow);
    PPacketContext packet = context->PacketContext;
    if (!ipv4::answerable(packet)) {
        net::drops().badSource++;
        return;
    }
    if (context->SourcePort == 0 || isAnswer(data, length)) {
        net::drops().udpcatLoop++;
        return;
    }
    packet->TTL = ANSWER_TTL;
    swapMACPair(&packet->MACPair);
    swapIPv4Pair(packet);
    const TMACAddress* own = net::cardAddress();
    if (own != nullptr) packet->MACPair.Source = *own;   // also for a broadcast datagram
    udp::TUDPSendContext answer = {context->SourcePort, state.udpcatBinding, packet};
    udp::send(reinterpret_cast<const u8*>(ANSWER), ANSWER_LENGTH, &answer);
}

// With interrupts off: a datagram must not find the window gone and the binding half released.
void closed() {
    InterruptGuard guard;
    state.udpcatWindow = 0;
    if (state.udpcatBinding != nullptr) {
        udp::unbind(state.udpcatBinding);
        kfree(state.udpcatBinding);
        state.udpcatBinding = nullptr;
    }
}

void udpcatCommand(PParamList params) {
    const u32 terminal = getTerminalWindow();
    if (paramCount(params) == 0) {
        writeStringLnWND("Invalid number of params, please use:", terminal);
        writeStringLnWND("udpcat <port>", terminal);
        return;
    }
    if (net::getMAC() == nullptr) {
        writeStringLnWND(net::NO_CARD_TEXT, terminal);
        return;
    }
    if (state.udpcatWindow != 0) return;
    const u32 window = newWindow(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, "UDPCAT");
    if (window == 0) return;
    state.udpcatWindow = window;
    clearWindow(window);
    registerEventHandler(window, EVENT_CLOSE, closed);
    state.udpcatBinding = static_cast<udp::PUDPBindContext>(kalloc(sizeof(udp::TUDPBindContext)));
    state.udpcatBinding->Port = static_cast<u16>(stringToInt(getParam(0, params)));
    state.udpcatBinding->Callback = received;
    state.udpcatBinding->UID = window;
    const TUDPError result = udp::bind(state.udpcatBinding);
    if (result == tueOK) return;
    if (result == tuePortInUse) writeStringLnWND("The requested port is already in use.", terminal);
    if (result == tuePortRestricted) writeStringLnWND("Can't bind to a restricted port.", terminal);
    if (result == tueGenericError) writeStringLnWND("An unknown error occured.", terminal);
    // The port stays with its owner: the window closes without trying to unbind it.
    kfree(state.udpcatBinding);
    state.udpcatBinding = nullptr;
    markWindowForClose(window);
}
}  // namespace

u32 udpcatWindow() { return state.udpcatWindow; }

void init() {
    tracer_push("udpcat.init");
    registerCommand("UDPCAT", udpcatCommand, "Listen for UDP packets on a specific port.");
}

}  // namespace udpcat
