// net/dhclient.cpp
// DHClient: starts a DHCP exchange and holds the terminal until it ends, then says what came of it: the
// address, gateway and netmask taken, the server's refusal, or that no server answered within WAIT_MS.
// Ctrl+C stops the wait (the exchange itself goes on and may still configure the interface).
#include "net/dhclient.h"
#include "console/console.h"
#include "platform/timer.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "net/dhcp.h"
#include "net/ipv4.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace dhclient {

namespace {
constexpr u32 WAIT_MS = 10000;

struct State {
    bool waiting = false;   // the exchange this command started has not ended yet
    u32 waitToken = 0;
    u32 waitStart = 0;
};
State state;

void finish() {
    state.waiting = false;
    releaseHalt(state.waitToken);   // writes the prompt
}

// In the card's interrupt, when the exchange ends.
void outcome(dhcp::TDHCPOutcome result) {
    if (!state.waiting) return;
    const u32 window = getTerminalWindow();
    if (result == dhcp::doLeased) {
        PIPv4Configuration c = ipv4::getConfiguration();
        writeStringWND("Leased ", window);
        writeIPv4WND(&c->IP, window);
        writeStringWND(", gateway ", window);
        writeIPv4WND(&c->Gateway, window);
        writeStringWND(", netmask ", window);
        writeIPv4WND(&c->Netmask, window);
        writeStringLnWND(".", window);
    } else {
        writeStringLnWND("The DHCP server refused the address (NAK).", window);
    }
    finish();
}

// Timer interrupt, once a millisecond.
void waitTick(u32) {
    if (!state.waiting || tick_counters.ticks32 - state.waitStart < WAIT_MS) return;
    writeStringLnWND("No DHCP server answered.", getTerminalWindow());
    finish();
}

void stopped() { state.waiting = false; }

void dhclientCommand(PParamList) {
    tracer_push("dhclient.run");
    if (net::getMAC() == nullptr) {
        writeStringLnWND(net::NO_CARD_TEXT, getTerminalWindow());
        return;
    }
    if (terminalBusy()) return;
    // Commands run from the main loop with interrupts on: they stay off until the request is out and the halt
    // in place, so no answer can arrive before it, and the client's state is reset before any is taken.
    InterruptGuard guard;
    state.waitToken = tick_counters.ticks32 | 0x40000000u;   // never 0, which Ctrl+C releases with
    state.waitStart = tick_counters.ticks32;
    if (registerHaltCallback(state.waitToken, stopped)) {
        state.waiting = true;
        dhcp::setOutcomeCallback(outcome);
        timer_add_callback(waitTick);
    }
    dhcp::DHCPDiscover();
}
}  // namespace

void init() {
    tracer_push("dhclient.init");
    registerCommand("DHClient", dhclientCommand, "Run the DHCP configuration utility.");
}

}  // namespace dhclient
