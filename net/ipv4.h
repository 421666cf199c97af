// net/ipv4.h
// IPv4: the interface configuration (address, gateway, netmask, up flag), the 20-byte header of every
// outgoing datagram, and on the way in the header checks (lengths, checksum, fragments), the destination
// filter and the dispatch by protocol number. No routing: the sender's context already holds the next hop's
// MAC. A datagram is ours when it names the own address, 255.255.255.255 or the own network's broadcast.
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace ipv4 {

struct TIPV4Header {
    u8 versionAndLength;   // version in the high 4 bits, header length in 32-bit words in the low 4
    u8 typeOfService;
    u8 totalLength[2];     // multi-byte fields big-endian
    u8 identification[2];
    u8 flagsAndFragment[2];
    u8 timeToLive;
    u8 protocol;
    u8 checksum[2];        // stored low byte first from calculateChecksum
    TIPv4Address source;
    TIPv4Address destination;
} __attribute__((packed));
static_assert(sizeof(TIPV4Header) == 20);
static_assert(__builtin_offsetof(TIPV4Header, totalLength) == 2);
static_assert(__builtin_offsetof(TIPV4Header, timeToLive) == 8);
static_assert(__builtin_offsetof(TIPV4Header, checksum) == 10);
static_assert(__builtin_offsetof(TIPV4Header, source) == 12);
static_assert(__builtin_offsetof(TIPV4Header, destination) == 16);

struct TTCPFlags {
    bool reserved;
    bool dontFragment;
    bool moreFragments;
};

// The parsed header; the receive path uses the header length, the fragment fields, the protocol and the addresses.
struct TIPV4AbstractHeader {
    u8 version;
    u8 headerLength;   // in bytes
    u8 typeOfService;
    u16 totalLength;
    u16 identification;
    TTCPFlags flags;
    u16 fragmentOffset;
    u8 timeToLive;
    u8 protocol;
    u16 checksum;
    TIPv4Address source;
    TIPv4Address destination;
    u8 options[3];
};

constexpr u8 VERSION_4 = 0x45;     // version 4, five words, as every datagram is sent
constexpr u8 MIN_HEADER_LENGTH = 20;
constexpr u8 PROTOCOL_ICMP = 1;
constexpr u8 PROTOCOL_UDP = 17;
constexpr u32 PROTOCOLS = 256;

// Once only: the handler table, a zero configuration (down), the EtherType 0x0800 handler, IFCONFIG.
void registerLayer();
PIPv4Configuration getConfiguration();
void registerProtocol(u8 protocol, TRecvCallback handler);   // first registration wins
void send(const u8* payload, u16 length, PPacketContext context);
void recv(u8* packet, u16 length, PPacketContext context);
// Parses a header of which `length` bytes arrived, at least 20; nothing beyond them is read.
TIPV4AbstractHeader parseHeader(const u8* packet, u16 length);

// The source address a datagram goes out with: 0.0.0.0 when the sender asks for it (a DHCP client that has no
// address for this exchange), the configured address otherwise. The UDP checksum takes the same.
TIPv4Address sourceFor(const TPacketContext* context);
// Whether a received datagram may be answered (RFC 1122 3.2.2, 4.1.3.6): this interface has an address, and
// the datagram's source is one host's unicast address other than ours, sent from an individual MAC not ours.
// A reply to anything else would go to many hosts, to nobody, or back to ourselves.
bool answerable(const TPacketContext* context);
// While a client waits for the address it is being offered (DHCP), UDP datagrams to this port are delivered
// whatever unicast address they name, when their frame is for our MAC or for everybody; 0 stops it.
void awaitAddress(u16 udpPort);

void registerCommands();   // IFCONFIG (net/ipv4_commands.cpp)

// For the host tests: the last datagram's identification (0 at load), and the layer as it is at load.
u16 lastIdentification();
void reset();

}  // namespace ipv4
