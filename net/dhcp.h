// net/dhcp.h
// A one-shot DHCP client (RFC 2131 messages, RFC 2132 options) for the interface of the IPv4 layer: DHClient
// broadcasts a DISCOVER, an OFFER with the current transaction identifier is answered with a REQUEST, an ACK
// sets address, gateway and netmask, announces the address and raises the interface, a NAK forgets the
// exchange. No timers: nothing is retransmitted or renewed. Every step logs a "DHCP" line on the system log.
//
// A message is tested before it is parsed: it must be a server's reply, in a frame for our MAC (or a broadcast
// one naming our MAC as the client), to an address of ours or the one it offers, while an exchange is in
// progress, with that exchange's transaction identifier; an OFFER is taken while the exchange waits for one,
// an ACK or a NAK only after our REQUEST. What fails is counted (net::drops().dhcpRefused), not logged. An
// offered or acknowledged address that no host may have (0.0.0.0, a broadcast, multicast or loopback
// address, or the network or broadcast address of the offered mask) is refused with a log line. The DISCOVER
// and REQUEST go out from 0.0.0.0, so an interface that already has an address can take a new one.
//
// Options are lists of records (lib/lists.h) that can be built, measured, written and parsed; numeric values
// are kept in host order and converted at the wire. A received message is checked before it is read: shorter
// than the fixed part, or without the magic cookie, it is dropped; an option whose length runs past the end
// ends the parse.
#pragma once
#include "lib/lists.h"
#include "lib/types.h"
#include "net/nettypes.h"
#include "net/udp.h"

namespace dhcp {

// The fixed part of every message. xid, secs and flags are in host order in memory and switched to network
// order by toggleHeaderByteOrder just before sending (and just after receiving).
struct TDHCPHeader {
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    u32 xid;
    u16 secs;
    u16 flags;
    TIPv4Address ciaddr;
    TIPv4Address yiaddr;
    TIPv4Address siaddr;
    TIPv4Address giaddr;
    u8 chaddr[16];
    u8 sname[64];
    u8 file[128];
    u8 cookie[4];
} __attribute__((packed));
using PDHCPHeader = TDHCPHeader*;
static_assert(sizeof(TDHCPHeader) == 240);
static_assert(__builtin_offsetof(TDHCPHeader, xid) == 4);
static_assert(__builtin_offsetof(TDHCPHeader, secs) == 8);
static_assert(__builtin_offsetof(TDHCPHeader, flags) == 10);
static_assert(__builtin_offsetof(TDHCPHeader, ciaddr) == 12);
static_assert(__builtin_offsetof(TDHCPHeader, yiaddr) == 16);
static_assert(__builtin_offsetof(TDHCPHeader, siaddr) == 20);
static_assert(__builtin_offsetof(TDHCPHeader, giaddr) == 24);
static_assert(__builtin_offsetof(TDHCPHeader, chaddr) == 28);
static_assert(__builtin_offsetof(TDHCPHeader, sname) == 44);
static_assert(__builtin_offsetof(TDHCPHeader, file) == 108);
static_assert(__builtin_offsetof(TDHCPHeader, cookie) == 236);

constexpr u8 MAGIC_COOKIE[4] = {0x63, 0x82, 0x53, 0x63};
constexpr u8 OP_REQUEST = 1;
constexpr u8 OP_REPLY = 2;
constexpr u8 HTYPE_ETHERNET = 1;
constexpr u8 HLEN_ETHERNET = 6;
constexpr u16 SERVER_PORT = 67;
constexpr u16 CLIENT_PORT = 68;
constexpr u8 MESSAGE_TTL = 128;

// The option codes of RFC 2132.
enum TDHCPOpCode : u32 {
    PAD = 0, SUBNET_MASK = 1, TIME_OFFSET = 2, ROUTER = 3, TIME_SERVER = 4, NAME_SERVER = 5, DNS_SERVER = 6,
    LOG_SERVER = 7, COOKIE_SERVER = 8, LPR_SERVER = 9, IMPRESS_SERVER = 10, RESOURCE_LOCATION_SERVER = 11,
    HOST_NAME = 12, BOOT_FILE_SIZE = 13, MERIT_DUMP_FILE = 14, DOMAIN_NAME = 15, SWAP_SERVER = 16, ROOT_PATH = 17,
    EXTENSIONS_PATH = 18, IP_FORWARDING = 19, NONLOCAL_SOURCE_ROUTING = 20, POLICY_FILTER = 21,
    MAXIMUM_DATAGRAM_REASSEMBLY_SIZE = 22, DEFAULT_IP_TTL = 23, PATH_MTU_AGING_TIMEOUT = 24,
    PATH_MTU_PLATEAU_TABLE = 25, INTERFACE_MTU = 26, ALL_SUBNETS_ARE_LOCAL = 27, BROADCAST_ADDRESS = 28,
    PERFORM_MASK_DISCOVERY = 29, MASK_SUPPLIER = 30, PERFORM_ROUTER_DISCOVERY = 31,
    ROUTER_SOLICITATION_ADDRESS = 32, STATIC_ROUTE = 33, TRAILER_ENCAPSULATION_OPTION = 34,
    ARP_CACHE_TIMEOUT = 35, ETHERNET_ENCAPSULATION = 36, TCP_DEFAULT_TTL = 37, TCP_KEEPALIVE_INTERVAL = 38,
    TCP_KEEPALIVE_GARBAGE = 39, NETWORK_INFORMATION_SERVICE_DOMAIN = 40, NETWORK_INFORMATION_SERVERS = 41,
    NTP_SERVERS = 42, VENDOR_SPECIFIC_INFORMATION = 43, NETBIOS_OVER_TCP_NAME_SERVER = 44,
    NETBIOS_OVER_TCP_DATAGRAM_DISTRIBUTION_SERVER = 45, NETBIOS_OVER_TCP_NODE_TYPE = 46,
    NETBIOS_OVER_TCP_SCOPE = 47, X_WINDOW_SYSTEM_FONT_SERVER = 48, X_WINDOW_SYSTEM_DISPLAY_MANAGER = 49,
    REQUESTED_IP_ADDRESS = 50, IP_ADDRESS_LEASE_TIME = 51, OPTION_OVERLOAD = 52, DHCP_MESSAGE_TYPE = 53,
    SERVER_IDENTIFIER = 54, PARAMETER_REQUEST_LIST = 55, MESSAGE = 56, MAXIMUM_DHCP_MESSAGE_SIZE = 57,
    RENEWAL_T1_TIME_VALUE = 58, REBINDING_T2_TIME_VALUE = 59, VENDOR_CLASS_IDENTIFIER = 60,
    CLIENT_IDENTIFIER = 61, NETWORK_INFORMATION_SERVICE_PLUS_DOMAIN = 64,
    NETWORK_INFORMATION_SERVICE_PLUS_SERVERS = 65, TFTP_SERVER_NAME = 66, BOOTFILE_NAME = 67,
    MOBILE_IP_HOME_AGENT = 68, SMTP_SERVER = 69, POP3_SERVER = 70, NNTP_SERVER = 71, DEFAULT_WWW_SERVER = 72,
    DEFAULT_FINGER_SERVER = 73, DEFAULT_IRC_SERVER = 74, STREETTALK_SERVER = 75, STDA_SERVER = 76,
    RELAY_AGENT_INFORMATION = 82, NDS_SERVERS = 85, NDS_TREE_NAME = 86, NDS_CONTEXT = 87, POSIX_TIMEZONE = 100,
    TZ_TIMEZONE = 101, DOMAIN_SEARCH = 119, CLASSLESS_STATIC_ROUTE = 121, END_VENDOR_OPTIONS = 255,
};

// The value of option 53.
enum TDHCPMessageType : u8 {
    DISCOVER = 1, OFFER = 2, REQUEST = 3, DECLINE = 4, PACK = 5, NAK = 6, RELEASE = 7, INFORM = 8,
};

struct TDHCPOption {
    u32 code;     // a TDHCPOpCode, or any other value 0 to 255
    u32 length;   // bytes of the value
    u8* data;     // the client's own heap copy, null when length is 0
    bool swap;    // a number kept in host order: byte-swapped at the wire when 2 or 4 bytes long
};
using PDHCPOption = TDHCPOption*;
static_assert(sizeof(TDHCPOption) == 16);
using PDHCPOptions = PLinkedListBase;   // TDHCPOption elements, in message order

constexpr u32 OPTION_CODES = 256;
// True for the codes whose values are addresses, names or byte strings, never byte-swapped.
struct TRawOptions {
    bool raw[OPTION_CODES];
    constexpr bool operator[](u32 code) const { return code < OPTION_CODES && raw[code]; }
};
extern const TRawOptions rawOptions;

// Where the exchange stands.
enum TDHCPPhase : u8 {
    dpIdle = 0,         // no exchange: nothing is taken
    dpSelecting = 1,    // DISCOVER sent: an OFFER is taken
    dpRequesting = 2,   // REQUEST sent: another OFFER, an ACK or a NAK is taken
    dpBound = 3,        // ACK taken: the exchange is over
};

struct TDHCPState {
    u32 XID;                            // the current transaction, host order; 0 when idle, never 0 in use
    u8* optionValues[OPTION_CODES];     // heap copies of the last ACK's values, by code
    u32 optionLengths[OPTION_CODES];    // how many bytes each copy holds
    TDHCPPhase Phase;
};

// How an exchange ended, for whoever started it (DHClient tells the user).
enum TDHCPOutcome : u8 {
    doLeased = 0,    // an ACK configured the interface
    doRefused = 1,   // the server answered with a NAK
};
using TDHCPOutcomeCallback = void (*)(TDHCPOutcome outcome);
void setOutcomeCallback(TDHCPOutcomeCallback callback);   // called in the card's interrupt; null for none
// Whether an address may be taken as this host's under the mask it comes with (a zero mask: no subnet test).
bool acceptableAddress(const TIPv4Address* address, const TIPv4Address* mask);

PDHCPHeader newHeader();
void toggleHeaderByteOrder(PDHCPHeader header);
PDHCPOptions newOptions();
PDHCPOption newOption(PDHCPOptions list, u32 code, const void* value, bool swap, u32 length);
PDHCPOption getOption(PDHCPOptions list, u32 index);
u32 getOptionsCount(PDHCPOptions list);
PDHCPOption findOption(PDHCPOptions list, u32 code);
void deleteOptions(PDHCPOptions list, u32 index);
void freeOptions(PDHCPOptions list);
u16 calculateOptionsSize(PDHCPOptions list);
u16 getEndianCorrectValue16(PDHCPOption option);   // 0 when the value is shorter
u32 getEndianCorrectValue32(PDHCPOption option);
u8 getValue8(PDHCPOption option);
u8* writeOptions(PDHCPHeader header, PDHCPOptions list, u16* outSize);
// Parses the options behind the 240-byte fixed part; stops at an option that runs past the message.
void readOptions(PDHCPOptions list, const u8* message, u16 length);
void clearState();

void registerLayer();   // state, and the binding of port 68
void DHCPDiscover();
void processPacket(u8* data, u16 length, udp::PUDPPacketContext context);

// The client's state: the exchange, the binding it answers on, and who hears how an exchange ended.
struct State {
    TDHCPState* dhcpState = nullptr;
    udp::PUDPBindContext dhcpBinding = nullptr;   // port 68; null when binding failed
    TDHCPOutcomeCallback outcomeCallback = nullptr;
};

// For the host tests: the client as it stands, and as it is at load.
const State& currentState();
void reset();

}  // namespace dhcp
