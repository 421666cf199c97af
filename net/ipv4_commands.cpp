// net/ipv4_commands.cpp
// IFCONFIG: the interface status, or setting the address, gateway and netmask and raising or lowering it.
#include "console/console.h"
#include "platform/lowlevel.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "net/arp.h"
#include "net/ipv4.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace ipv4 {

namespace {
void writeStatus(u32 window) {
    PIPv4Configuration c = getConfiguration();
    writeStringWND("   MAC:     ", window);
    writeMACLnWND(net::getMAC(), window);
    writeStringWND("   IPv4:    ", window);
    writeIPv4LnWND(&c->IP, window);
    writeStringWND("   Gateway: ", window);
    writeIPv4LnWND(&c->Gateway, window);
    writeStringWND("   Netmask: ", window);
    writeIPv4LnWND(&c->Netmask, window);
    writeStringLnWND(c->NetUp ? "   NetUP:   true" : "   NetUP:   false", window);
}

// Parameters 1 to 3 as address, gateway and netmask; all three must parse, or nothing changes.
void setAddresses(PParamList params, u32 window) {
    TIPv4Address* parsed[3];
    bool valid = true;
    for (u32 i = 0; i < 3; i++) {
        parsed[i] = stringToIPv4(getParam(i + 1, params));
        if (parsed[i] == nullptr) valid = false;
    }
    if (valid) {
        InterruptGuard guard;   // the card's interrupt reads the configuration (and DHCP writes it) meanwhile
        PIPv4Configuration c = getConfiguration();
        copyIPv4(parsed[0], &c->IP);
        copyIPv4(parsed[1], &c->Gateway);
        copyIPv4(parsed[2], &c->Netmask);
    } else {
        writeStringLnWND("Invalid IPv4 address.", window);
    }
    for (TIPv4Address* p : parsed)
        if (p != nullptr) kfree(p);
}

void ifconfigCommand(PParamList params) {
    const u32 window = getTerminalWindow();
    if (net::getMAC() == nullptr) {
        writeStringLnWND(net::NO_CARD_TEXT, window);
        return;
    }
    const u32 count = paramCount(params);
    if (count <= 1) {
        writeStatus(window);
        return;
    }
    const char* action = getParam(0, params);
    if (stringEquals(action, "set")) {
        if (count < 4)
            writeStringLnWND("Invalid number of params to call 'set'.", window);
        else
            setAddresses(params, window);
    }
    if (stringEquals(action, "net")) {
        const char* state = getParam(1, params);
        if (stringEquals(state, "up")) getConfiguration()->NetUp = true;
        if (stringEquals(state, "down")) getConfiguration()->NetUp = false;
    }
    arp::announce();
    const TIPv4Address gateway = getConfiguration()->Gateway;
    arp::request(&gateway);   // so that the gateway's MAC is cached for later sends
}
}  // namespace

void registerCommands() { registerCommand("IFCONFIG", ifconfigCommand, "Configure Network Settings."); }

}  // namespace ipv4
