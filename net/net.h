// net/net.h
// The network registry: it joins the one network card below to the one protocol layer above (the Ethernet II
// layer), hands finished frames to the card and received frames up the chain, starts the protocol layers in
// their fixed order, and writes the network event log while its window (NETLOG) is open.
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace net {

// What every network command prints when no card has registered.
constexpr const char* NO_CARD_TEXT = "No network card.";

// What the stack refused, by reason, so that a user can see it refusing traffic (the E1000 command shows
// them). Counted in the card's interrupt; the commands only read them.
struct TDropCounters {
    u32 ipv4Checksum;    // IPv4 headers whose checksum is wrong
    u32 icmpChecksum;    // ICMP messages whose checksum is wrong
    u32 udpChecksum;     // UDP datagrams whose (non-zero) checksum is wrong
    u32 malformed;       // lengths that lie, fragments, headers cut short
    u32 notForUs;        // IPv4 datagrams to an address that is none of ours
    u32 badSource;       // no answer to a broadcast, multicast, loopback, zero or own source
    u32 udpcatLoop;      // UDPCAT answers held back: another UDPCAT's answer, or from port 0
    u32 arpRefused;      // ARP senders not learnt: a bad address, or nobody asked
    u32 arpReplaced;     // cache entries given up for a new sender while the cache was full
    u32 dhcpRefused;     // DHCP messages of no exchange of ours, or offering a bad address
};
// The counters every layer adds its refusals to.
TDropCounters& drops();

void registerNetworkCard(TNetSendCallback send, TMACAddress* mac);   // a later card changes nothing
void registerNextLayer(TRecvCallback layer);                        // a later layer changes nothing
TMACAddress* getMAC();                                              // null without a card
// The same address for the receive path, which asks for it on every frame: no tracer label.
const TMACAddress* cardAddress();

// Hands a frame to the card (dropped without one); the caller frees the buffer after the call returns.
void send(u8* buffer, u16 length);
// Called by the card for each received frame, inside its interrupt (a call with interrupts on stops the
// machine: the layers above take no lock against the card); the frame is valid only during the call.
void recv(u8* buffer, u16 length);

// The frames one interrupt of the card hands up form a batch: the card opens it before the first frame and
// closes it after the last, still inside the interrupt, and closing it runs the one registered batch-end
// handler (UDPCAT writes its window there, once per batch instead of once per datagram). A frame handed up
// outside a batch is a batch of its own: the handler runs after it.
using TBatchEndCallback = void (*)();
void registerBatchEnd(TBatchEndCallback handler);   // a later handler changes nothing
void beginReceiveBatch();
void endReceiveBatch();

// Brings the protocol layers up: Ethernet II, ARP, IPv4, ICMP, UDP, DHCP. Runs once, after the card drivers.
void init();

// "[hh:mm:ss] text" into the NETLOG window; nothing while it is closed.
void netlogWrite(const char* text);
void netlogWriteLn(const char* text);
u32 netlogWindow();   // 0 while the NETLOG window is closed
void setNetlogWindow(u32 window);

// The registry's state: set once by the first card and the first layer; nothing clears it.
struct State {
    TNetSendCallback cardSend = nullptr;
    TMACAddress* cardMAC = nullptr;
    TRecvCallback nextLayer = nullptr;
    u32 netlogWindow = 0;
    TDropCounters drops = {};
    TBatchEndCallback batchEnd = nullptr;
    bool batchOpen = false;   // between the card's beginReceiveBatch and endReceiveBatch
};

// For the host tests: the registry as it stands, and as it is at load (each case starts from there).
const State& currentState();
void reset();

}  // namespace net
