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

// A burst of datagrams is shown at the end of the card's batch, still inside its interrupt, so the screen is
// never drawn between two of them, and a line written at the foot of a full window scrolls it by one row: of
// a burst that scrolls the window by its whole height, the lines before the last window's worth would be gone
// before anybody could see them. They wait here, the newest window's worth at least, and only what stays in
// view is written: the window ends as writing every line would leave it.
constexpr u32 PENDING_BYTES = 16384;   // more than a window's worth of the longest datagrams
constexpr u32 PENDING_LINES = 64;

struct TPendingLine {
    u16 start;    // in pendingBytes
    u16 length;
};

struct State {
    u32 udpcatWindow = 0;
    udp::PUDPBindContext udpcatBinding = nullptr;
    TPendingLine pendingLines[PENDING_LINES] = {};
    u32 pendingCount = 0;
    u32 pendingUsed = 0;   // bytes of pendingBytes the waiting lines take
};
State state;
u8 pendingBytes[PENDING_BYTES];

// One datagram's line as the window shows it: its bytes, a blank, the new line.
void writeLine(const u8* data, u16 length, u32 window) {
    for (u16 i = 0; i < length; i++) writeCharWND(data[i], window);
    writeStringLnWND(" ", window);
}

// The rows a line moves the cursor down: a window `columns` wide wraps its blank-ended bytes every `columns`
// characters, and the line ends with a new line.
u32 rowsAdvanced(u16 length, u32 columns) { return (static_cast<u32>(length) + 1) / columns + 1; }

// Drops the oldest waiting lines that would scroll out of view: with the cursor at the start of the bottom
// row, every row the cursor moves scrolls the window, so once the lines after them move it by the window's
// height, nothing they wrote is left in the window.
void dropHiddenLines() {
    PWindow w = getWindow(state.udpcatWindow);
    if (w == nullptr || w->w == 0 || w->h == 0 || w->cursorColumn != 0 || w->cursorRow != w->h - 1) return;
    u32 rows = 0, first = state.pendingCount;
    while (first > 0 && rows < w->h) {
        first--;
        rows += rowsAdvanced(state.pendingLines[first].length, w->w);
    }
    if (rows < w->h || first == 0) return;
    const u32 keptStart = state.pendingLines[first].start;
    // Down to the buffer's start: copy_bytes goes upward a byte at a time, so the overlap is read before
    // it is written.
    copy_bytes(pendingBytes + keptStart, pendingBytes, state.pendingUsed - keptStart);
    for (u32 i = first; i < state.pendingCount; i++) {
        state.pendingLines[i - first] = state.pendingLines[i];
        state.pendingLines[i - first].start = static_cast<u16>(state.pendingLines[i - first].start - keptStart);
    }
    state.pendingCount -= first;
    state.pendingUsed -= keptStart;
}

// Writes what waits into the window, oldest first.
void showPending() {
    dropHiddenLines();
    for (u32 i = 0; i < state.pendingCount; i++)
        writeLine(pendingBytes + state.pendingLines[i].start, state.pendingLines[i].length, state.udpcatWindow);
    state.pendingCount = 0;
    state.pendingUsed = 0;
}

void keepForShowing(const u8* data, u16 length) {
    if (length > PENDING_BYTES) {   // more than a frame holds: shown at once
        showPending();
        writeLine(data, length, state.udpcatWindow);
        return;
    }
    if (state.pendingCount == PENDING_LINES || state.pendingUsed + length > PENDING_BYTES) dropHiddenLines();
    if (state.pendingCount == PENDING_LINES || state.pendingUsed + length > PENDING_BYTES) showPending();
    copy_bytes(data, pendingBytes + state.pendingUsed, length);
    state.pendingLines[state.pendingCount++] = {static_cast<u16>(state.pendingUsed), length};
    state.pendingUsed += length;
}

// Another UDPCAT's answer: answering it would start two listeners answering each other for ever.
bool isAnswer(const u8* data, u16 length) {
    if (length != ANSWER_LENGTH) return false;
    for (u16 i = 0; i < ANSWER_LENGTH; i++)
        if (data[i] != static_cast<u8>(ANSWER[i])) return false;
    return true;
}

// Runs in the card's interrupt. Every datagram is shown (when the card's batch ends); the answer goes only to
// one host's port, and never to an answer.
void received(u8* data, u16 length, udp::PUDPPacketContext context) {
    keepForShowing(data, length);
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
    state.pendingCount = 0;   // nothing waits outside the card's interrupt; nothing may reach another window
    state.pendingUsed = 0;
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
    net::registerBatchEnd(showPending);
}

}  // namespace udpcat
