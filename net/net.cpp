// net/net.cpp
#include "net/net.h"
#include "console/console.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/rtc.h"
#include "platform/tracer.h"
#include "net/E1000.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/eth2.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/udp.h"

namespace net {

namespace {
State state;
}  // namespace

void registerNetworkCard(TNetSendCallback sendRoutine, TMACAddress* mac) {
    tracer_push("net.registerNetworkCard");
    if (state.cardSend != nullptr) return;
    state.cardSend = sendRoutine;
    state.cardMAC = mac;
}

void registerNextLayer(TRecvCallback layer) {
    tracer_push("net.registerNextLayer");
    if (state.nextLayer != nullptr) return;
    state.nextLayer = layer;
}

TMACAddress* getMAC() {
    tracer_push("net.getMAC");
    return state.cardSend != nullptr ? state.cardMAC : nullptr;
}

const TMACAddress* cardAddress() { return state.cardMAC; }

TDropCounters& drops() { return state.drops; }

u32 netlogWindow() { return state.netlogWindow; }

void setNetlogWindow(u32 window) { state.netlogWindow = window; }

void send(u8* buffer, u16 length) {
    if (state.cardSend != nullptr) state.cardSend(buffer, length);
}

void recv(u8* buffer, u16 length) {
    KASSERT(!interrupts_enabled());   // only the card's interrupt hands frames up; the stack below takes no lock
    // A zeroed context of this call's own: it dies when the frame's journey up the stack ends, and the
    // receive path asks nothing of the heap for it.
    TPacketContext context = {};
    if (state.nextLayer != nullptr) state.nextLayer(buffer, length, &context);
    if (!state.batchOpen && state.batchEnd != nullptr) state.batchEnd();
}

void registerBatchEnd(TBatchEndCallback handler) {
    if (state.batchEnd == nullptr) state.batchEnd = handler;
}

void beginReceiveBatch() {
    KASSERT(!interrupts_enabled());   // the card's interrupt alone
    state.batchOpen = true;
}

void endReceiveBatch() {
    KASSERT(!interrupts_enabled());
    state.batchOpen = false;
    if (state.batchEnd != nullptr) state.batchEnd();
}

void init() {
    tracer_push("net.init");
    // Without a card the card's own commands still answer, saying so.
    if (state.cardSend == nullptr) E1000::registerCommands();
    eth2::registerLayer();
    arp::registerLayer();
    ipv4::registerLayer();
    icmp::registerLayer();
    udp::registerLayer();
    dhcp::registerLayer();
}

namespace {
void writeTwoDigits(u8 value, u32 window) {
    if (value < 10) writeStringWND("0", window);
    writeIntWND(value, window);
}
}  // namespace

void netlogWrite(const char* text) {
    const u32 window = state.netlogWindow;
    if (window == 0) return;
    TDateTime now;
    rtc_get_datetime(&now);
    writeStringWND("[", window);
    writeTwoDigits(now.hours, window);
    writeStringWND(":", window);
    writeTwoDigits(now.minutes, window);
    writeStringWND(":", window);
    writeTwoDigits(now.seconds, window);
    writeStringWND("] ", window);
    writeStringWND(text, window);
}

void netlogWriteLn(const char* text) {
    netlogWrite(text);
    if (state.netlogWindow != 0) writeStringLnWND(" ", state.netlogWindow);
}

const State& currentState() { return state; }

void reset() { state = {}; }

}  // namespace net
