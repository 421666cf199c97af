// net/net.cpp
#include "net/net.h"
#include "console/console.h"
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

TNetSendCallback cardSend = nullptr;
TMACAddress* cardMAC = nullptr;
TRecvCallback nextLayer = nullptr;
u32 netlogWindow = 0;
TDropCounters drops = {};

void registerNetworkCard(TNetSendCallback sendRoutine, TMACAddress* mac) {
    tracer_push("net.registerNetworkCard");
    if (cardSend != nullptr) return;
    cardSend = sendRoutine;
    cardMAC = mac;
}

void registerNextLayer(TRecvCallback layer) {
    tracer_push("net.registerNextLayer");
    if (nextLayer != nullptr) return;
    nextLayer = layer;
}

TMACAddress* getMAC() {
    tracer_push("net.getMAC");
    return cardSend != nullptr ? cardMAC : nullptr;
}

void send(u8* buffer, u16 length) {
    if (cardSend != nullptr) cardSend(buffer, length);
}

void recv(u8* buffer, u16 length) {
    // A zeroed context of this call's own: it dies when the frame's journey up the stack ends, and the
    // receive path asks nothing of the heap for it.
    TPacketContext context = {};
    if (nextLayer != nullptr) nextLayer(buffer, length, &context);
}

void init() {
    tracer_push("net.init");
    // Without a card the card's own commands still answer, saying so.
    if (cardSend == nullptr) E1000::registerCommands();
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
    const u32 window = netlogWindow;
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
    if (netlogWindow != 0) writeStringLnWND(" ", netlogWindow);
}

void reset() {
    cardSend = nullptr;
    cardMAC = nullptr;
    nextLayer = nullptr;
    netlogWindow = 0;
    drops = {};
}

}  // namespace net
