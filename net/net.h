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

// Registry state: set once by the first card and the first layer; nothing clears it.
extern TNetSendCallback cardSend;
extern TMACAddress* cardMAC;
extern TRecvCallback nextLayer;
extern u32 netlogWindow;   // 0 while the NETLOG window is closed

void registerNetworkCard(TNetSendCallback send, TMACAddress* mac);   // a later card changes nothing
void registerNextLayer(TRecvCallback layer);                        // a later layer changes nothing
TMACAddress* getMAC();                                              // null without a card

// Hands a frame to the card (dropped without one); the caller frees the buffer after the call returns.
void send(u8* buffer, u16 length);
// Called by the card for each received frame; the frame is valid only during the call.
void recv(u8* buffer, u16 length);

// Brings the protocol layers up: Ethernet II, ARP, IPv4, ICMP, UDP, DHCP. Runs once, after the card drivers.
void init();

// "[hh:mm:ss] text" into the NETLOG window; nothing while it is closed.
void netlogWrite(const char* text);
void netlogWriteLn(const char* text);

// The registry as it is at load: the host tests start each case from here.
void reset();

}  // namespace net
