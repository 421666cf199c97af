// net/arp_commands.cpp
// ARP: the cache listing, or a request for an address.
#include "console/console.h"
#include "kernel/lowlevel.h"
#include "memory/heap.h"
#include "net/arp.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace arp {

namespace {
void arpCommand(PParamList params) {
    const u32 window = getTerminalWindow();
    if (net::getMAC() == nullptr) {
        writeStringLnWND(net::NO_CARD_TEXT, window);
        return;
    }
    if (paramCount(params) > 0) {
        TIPv4Address* address = stringToIPv4(getParam(0, params));
        if (address == nullptr) {
            writeStringLnWND("Invalid IPv4 address.", window);
            return;
        }
        request(address);
        kfree(address);
        writeStringLnWND("ARP Request Sent.", window);
        return;
    }
    // The card's interrupt adds and updates entries; commands run with interrupts on, so the walk is guarded.
    InterruptGuard guard;
    if (arpCache == nullptr || LL_Size(arpCache) == 0) {
        writeStringLnWND("No entries in ARP table.", window);
        return;
    }
    writeStringLnWND("MAC                IPv4", window);
    for (PLinkedList node = arpCache->head; node != nullptr; node = node->next) {
        PARPCacheRecord record = static_cast<PARPCacheRecord>(node->data);
        writeMACWND(&record->MAC, window);
        writeStringWND("  ", window);
        writeIPv4WND(&record->IP, window);
        writeStringLnWND(" ", window);
    }
}
}  // namespace

void registerCommands() { registerCommand("ARP", arpCommand, "Get ARP Table."); }

}  // namespace arp
