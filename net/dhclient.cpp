// net/dhclient.cpp
#include "net/dhclient.h"
#include "console/console.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "net/dhcp.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace dhclient {

namespace {
void dhclientCommand(PParamList) {
    tracer_push("dhclient.run");
    if (net::getMAC() == nullptr) {
        writeStringLnWND(net::NO_CARD_TEXT, getTerminalWindow());
        return;
    }
    // The client's state is reset and the request sent before any answer may be taken: commands run with
    // interrupts on, and the answers arrive in the card's interrupt.
    InterruptGuard guard;
    dhcp::DHCPDiscover();
}
}  // namespace

void init() {
    tracer_push("dhclient.init");
    registerCommand("DHClient", dhclientCommand, "Run the DHCP configuration utility.");
}

}  // namespace dhclient
