// net/arp_commands.cpp
// ARP: the cache listing, or a request for an address.
//
// A full cache is thousands of lines, and the card's interrupt changes it while they are written. So the
// listing is a copy of the cache taken at once with interrupts off, written a screenful at a time: the first
// with the command, the rest from the timer, one screenful per pass with the frames served in between, the
// terminal held until the last line (Ctrl+C ends it early).
#include "console/console.h"
#include "platform/timer.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"
#include "net/arp.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace arp {

namespace {
constexpr u32 ROWS_PER_PASS = 24;       // a screenful of the terminal window
constexpr u32 PASS_INTERVAL_MS = 20;

struct TListing {
    TARPCacheRecord* records;   // the copy, on the heap; null when no listing runs
    u32 count;
    u32 next;                   // the first record not written yet
    u32 token;                  // the terminal's halt identifier while the listing holds it
    u32 lastPass;               // tick of the last screenful
};
TListing listing = {};

void writeRecord(const TARPCacheRecord& record, u32 window) {
    writeMACWND(&record.MAC, window);
    writeStringWND("  ", window);
    writeIPv4WND(&record.IP, window);
    writeStringLnWND(" ", window);
}

// One screenful; answers whether records remain.
bool writePass() {
    const u32 window = getTerminalWindow();
    const u32 end = listing.count - listing.next < ROWS_PER_PASS ? listing.count : listing.next + ROWS_PER_PASS;
    for (; listing.next < end; listing.next++) writeRecord(listing.records[listing.next], window);
    return listing.next < listing.count;
}

void endListing() {
    if (listing.records != nullptr) kfree(listing.records);
    listing = {};
}

// The halt callback: the last screenful was written, or Ctrl+C.
void listingStopped() { endListing(); }

// Timer interrupt, once a millisecond.
void listingTick(u32) {
    if (listing.records == nullptr || listing.token == 0) return;
    const u32 now = tick_counters.ticks32;
    if (now - listing.lastPass < PASS_INTERVAL_MS) return;
    listing.lastPass = now;
    if (!writePass()) releaseHalt(listing.token);   // runs listingStopped and writes the prompt
}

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
    if (listing.records != nullptr || terminalBusy()) return;   // a listing is still being written
    // The card's interrupt adds and updates entries and the timer writes the later screenfuls: the copy and
    // the hold are taken with interrupts off.
    InterruptGuard guard;
    const u32 size = cacheSize();
    if (size == 0) {
        writeStringLnWND("No entries in ARP table.", window);
        return;
    }
    listing.records = static_cast<TARPCacheRecord*>(kalloc(size * sizeof(TARPCacheRecord)));
    listing.count = copyCache(listing.records, size);
    listing.next = 0;
    writeStringLnWND("MAC                IPv4", window);
    if (!writePass()) {
        endListing();
        return;
    }
    // Never 0: 0 is what Ctrl+C releases with.
    listing.token = tick_counters.ticks32 | 0x80000000u;
    listing.lastPass = tick_counters.ticks32;
    if (!registerHaltCallback(listing.token, listingStopped)) {
        endListing();
        return;
    }
    timer_add_callback(listingTick);
}
}  // namespace

void registerCommands() { registerCommand("ARP", arpCommand, "Get ARP Table."); }

}  // namespace arp
