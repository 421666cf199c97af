// net/icmp_commands.cpp
// PING: ten echo requests one after another, each sent when the previous one was answered (or could not be
// sent), with the milliseconds since the previous event of the run. The terminal is held for the run;
// Ctrl+C ends it early. When the next hop is not in the ARP cache, the run asks for it and waits up to
// ARP_WAIT_MS for the answer before its attempt (once per run: a hop that did not answer then fails the
// remaining attempts at once).
#include "console/console.h"
#include "platform/lowlevel.h"
#include "platform/timer.h"
#include "memory/heap.h"
#include "net/arp.h"
#include "net/icmp.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace icmp {

namespace {
constexpr u16 PING_COUNT = 10;
constexpr u32 ARP_WAIT_MS = 1000;

// The run of PING under way.
struct State {
    TIPv4Address* pingTarget = nullptr;
    u16 pingCount = 0;
    u16 pingLimit = 0;
    u64 pingStart = 0;
    u32 pingToken = 0;
    u8 pingSlot = 0;   // the slot waiting for the run's reply
    // While the command itself runs, a run can end at once (every next hop unresolved): it then never holds
    // the terminal, and the command's own prompt is the only one.
    bool inCommand = false;
    // The wait for the next hop's ARP answer: the hop, since when, and whether this run has waited already.
    bool waitingForHop = false;
    bool waitedThisRun = false;
    TIPv4Address waitHop = {};
    u32 waitStart = 0;
};
State state;

u64 now64() {
    InterruptGuard guard;   // the timer interrupt writes both halves
    return tick_counters.ticks64;
}

void onReply(const u8*);
void onError(void*, TARPErrorCode code);

void sendAttempt() { state.pingSlot = ping(state.pingTarget, state.pingCount, REPLY_TTL, onReply, onError); }

// Timer interrupt, once a millisecond: the attempt goes when the hop is cached or the wait is over.
void hopTick(u32) {
    if (!state.waitingForHop) return;
    if (arp::findCacheRecordByIP(&state.waitHop) == nullptr && tick_counters.ticks32 - state.waitStart < ARP_WAIT_MS) return;
    state.waitingForHop = false;
    state.pingStart = now64();   // the round trip is timed from the request, not from the wait
    sendAttempt();
}

void attempt() {
    const TIPv4Address hop = nextHop(state.pingTarget);
    if (state.waitedThisRun || arp::findCacheRecordByIP(&hop) != nullptr) {
        sendAttempt();
        return;
    }
    state.waitedThisRun = true;
    state.waitingForHop = true;
    state.waitHop = hop;
    state.waitStart = tick_counters.ticks32;
    arp::request(&hop);
    timer_add_callback(hopTick);
}

void continueRun(u64 now) {
    state.pingStart = now;
    state.pingCount = static_cast<u16>(state.pingCount + 1);
    if (state.pingCount < state.pingLimit)
        attempt();
    else if (!state.inCommand)
        releaseHalt(state.pingToken);
}

void onReply(const u8*) {
    const u64 now = now64();
    const u32 window = getTerminalWindow();
    writeStringWND("Ping Reply: ", window);
    writeIntWND(static_cast<i32>(static_cast<u32>(now - state.pingStart)), window);
    writeStringLnWND("ms.", window);
    continueRun(now);
}

void onError(void*, TARPErrorCode code) {
    const u32 window = getTerminalWindow();
    writeStringWND("Ping Error: ", window);
    const char* message = errorMessage(code);
    if (message != nullptr) writeStringLnWND(message, window);
    continueRun(now64());
}

// Ctrl+C, or the run's end: a reply still in flight must not send another request, nor be taken for the
// reply of a later run.
void pingStopped() {
    state.pingLimit = 0;
    state.waitingForHop = false;
    if (handler(state.pingSlot).onReply == onReply) releaseHandler(state.pingSlot);
}

void pingCommand(PParamList params) {
    const u32 window = getTerminalWindow();
    if (net::getMAC() == nullptr) {
        writeStringLnWND(net::NO_CARD_TEXT, window);
        return;
    }
    if (paramCount(params) == 0) return;
    TIPv4Address* target = stringToIPv4(getParam(0, params));
    if (target == nullptr) {
        writeStringLnWND("Invalid IPv4 address.", window);
        return;
    }
    if (terminalBusy()) {
        kfree(target);
        return;
    }
    state.pingToken = tick_counters.ticks32;
    state.pingLimit = PING_COUNT;
    state.pingCount = 0;
    state.pingStart = now64();
    if (state.pingTarget != nullptr) kfree(state.pingTarget);
    state.pingTarget = target;
    // Commands run from the main loop with interrupts on: they stay off from the first request until the
    // halt is in place, so that no reply can arrive before it.
    InterruptGuard guard;
    state.inCommand = true;
    state.waitedThisRun = false;
    state.waitingForHop = false;
    attempt();
    state.inCommand = false;
    if (state.pingCount < state.pingLimit) registerHaltCallback(state.pingToken, pingStopped);
}
}  // namespace

void registerCommands() { registerCommand("PING", pingCommand, "Ping a host."); }

}  // namespace icmp
