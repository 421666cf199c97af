// net/E1000.h
// The driver for Intel 8254x-family gigabit Ethernet controllers (the 82540EM, "E1000", and the I217 and
// 82577LM, which share its registers). It registers three drivers with driver management; the first matching
// PCI device it is offered becomes the one card: registers mapped, MAC read, a 32-entry receive ring and an
// 8-entry transmit ring of legacy descriptors built, the card's interrupt hooked, and the card registered with
// the network registry. Frames go out one at a time, each waited for; received frames go up from the
// interrupt handler, every ready descriptor per interrupt, and the emptied descriptors go back to the card a
// pass over the ring at a time.
//
// Rings and buffers come from the kernel heap, whose allocations never cross one of its 4 MiB pages and each
// page is one physically contiguous 4 MiB block: every ring and buffer is physically contiguous. The rings are
// placed on a 16-byte boundary inside a block with 15 bytes to spare.
#pragma once
#include "lib/types.h"
#include "net/nettypes.h"

namespace E1000 {

enum TCardType : u32 { ctUnknown = 0, ctE1000 = 1, ctI217 = 2, ct82577LM = 3 };

// Register offsets from the register base.
constexpr u16 CTRL = 0x0000;     // device control; bit 6 sets link up
constexpr u16 STATUS = 0x0008;
constexpr u16 EERD = 0x0014;     // EEPROM read
constexpr u16 ICR = 0x00C0;      // interrupt cause; reading clears it
constexpr u16 IMS = 0x00D0;      // interrupt mask set
constexpr u16 RCTL = 0x0100;
constexpr u16 TCTL = 0x0400;
constexpr u16 TIPG = 0x0410;
constexpr u16 RDBAL = 0x2800;
constexpr u16 RDBAH = 0x2804;
constexpr u16 RDLEN = 0x2808;
constexpr u16 RDH = 0x2810;
constexpr u16 RDT = 0x2818;
constexpr u16 TDBAL = 0x3800;
constexpr u16 TDBAH = 0x3804;
constexpr u16 TDLEN = 0x3808;
constexpr u16 TDH = 0x3810;
constexpr u16 TDT = 0x3818;
constexpr u16 MTA = 0x5200;      // 128 words of multicast table
constexpr u16 RAL0 = 0x5400;     // receive address low, then high at 0x5404
constexpr u16 RAH0 = 0x5404;

// I/O mode: the register offset goes to IOADDR, the value through IODATA.
constexpr u16 IOADDR = 0x00;
constexpr u16 IODATA = 0x04;

constexpr u32 CTRL_SLU = 1u << 6;       // set link up
constexpr u32 EERD_START = 1u << 0;
constexpr u32 EERD_DONE = 1u << 4;

// Interrupt causes: the bits of ICR, and of IMS, which enables the same causes (names from Intel's 8254x manual).
constexpr u32 ICR_TXDW = 1u << 0;       // transmit descriptor written back
constexpr u32 ICR_TXQE = 1u << 1;       // transmit queue empty
constexpr u32 ICR_LSC = 1u << 2;        // link status change
constexpr u32 ICR_RXSEQ = 1u << 3;      // receive sequence error
constexpr u32 ICR_RXDMT0 = 1u << 4;     // receive descriptors below the minimum threshold
constexpr u32 ICR_RESERVED5 = 1u << 5;  // reserved in the manual; the second mask write sets it all the same
constexpr u32 ICR_RXO = 1u << 6;        // receiver overrun
constexpr u32 ICR_RXT0 = 1u << 7;       // receiver timer: frames received
constexpr u32 ICR_MDAC = 1u << 9;       // MDI/O access complete
constexpr u32 ICR_RXCFG = 1u << 10;     // receiving /C/ ordered sets
constexpr u32 ICR_PHYINT = 1u << 12;    // PHY interrupt
constexpr u32 ICR_GPI_SDP6 = 1u << 13;  // general-purpose interrupts on pins 6 and 7
constexpr u32 ICR_GPI_SDP7 = 1u << 14;
constexpr u32 ICR_TXD_LOW = 1u << 15;   // transmit descriptors below the low threshold
constexpr u32 ICR_SRPD = 1u << 16;      // small receive packet detected
// The load enables the causes in two writes, and the end of every interrupt enables TXDW again.
constexpr u32 IMS_FIRST = ICR_LSC | ICR_RXSEQ | ICR_RXDMT0 | ICR_RXO | ICR_RXT0 | ICR_MDAC | ICR_RXCFG | ICR_PHYINT |
                          ICR_GPI_SDP6 | ICR_GPI_SDP7 | ICR_TXD_LOW | ICR_SRPD;
constexpr u32 IMS_SECOND = ICR_TXDW | ICR_TXQE | ICR_RXSEQ | ICR_RXDMT0 | ICR_RESERVED5 | ICR_RXO | ICR_RXT0;
constexpr u32 IMS_REARM = ICR_TXDW;
static_assert(IMS_FIRST == 0x0001F6DC);
static_assert(IMS_SECOND == 0x000000FB);
static_assert(IMS_REARM == 0x00000001);

// Receive control.
constexpr u32 RCTL_EN = 1u << 1;        // receiver on
constexpr u32 RCTL_SBP = 1u << 2;       // store bad packets
constexpr u32 RCTL_UPE = 1u << 3;       // unicast promiscuous
constexpr u32 RCTL_MPE = 1u << 4;       // multicast promiscuous
constexpr u32 RCTL_RDMTS_HALF = 0u << 8;   // minimum threshold: half the ring
constexpr u32 RCTL_BAM = 1u << 15;      // accept broadcast
constexpr u32 RCTL_BSIZE_2048 = 0u << 16;  // with BSEX clear: 2048-byte buffers
constexpr u32 RCTL_BSEX = 1u << 25;     // buffer size times 16; left clear
constexpr u32 RCTL_SECRC = 1u << 26;    // strip the Ethernet CRC
constexpr u32 RCTL_VALUE =
    RCTL_EN | RCTL_SBP | RCTL_UPE | RCTL_MPE | RCTL_RDMTS_HALF | RCTL_BAM | RCTL_BSIZE_2048 | RCTL_SECRC;
static_assert(RCTL_VALUE == 0x0400801E);
static_assert((RCTL_VALUE & RCTL_BSEX) == 0);

// Transmit control: collision threshold in bits 4-11, collision distance in bits 12-21.
constexpr u32 TCTL_EN = 1u << 1;
constexpr u32 TCTL_PSP = 1u << 3;       // pad short packets
constexpr u32 TCTL_CT_SHIFT = 4;
constexpr u32 TCTL_COLD_SHIFT = 12;
constexpr u32 TCTL_RTLC = 1u << 24;     // retransmit on late collision
constexpr u32 TCTL_BIT28 = 1u << 28;    // two bits the later parts are given set (reserved on the 8254x)
constexpr u32 TCTL_BIT29 = 1u << 29;
constexpr u32 COLLISION_THRESHOLD = 0x0F;   // 16 attempts, as IEEE 802.3 asks
constexpr u32 COLLISION_DISTANCE = 0x40;    // 64 byte times: full duplex
constexpr u32 COLLISION_DISTANCE_LATER_PARTS = 0x3F;
constexpr u32 TCTL_VALUE = TCTL_EN | TCTL_PSP | (COLLISION_THRESHOLD << TCTL_CT_SHIFT) |
                           (COLLISION_DISTANCE << TCTL_COLD_SHIFT) | TCTL_RTLC;
constexpr u32 TCTL_VALUE_LATER_PARTS = TCTL_EN | TCTL_PSP | (COLLISION_THRESHOLD << TCTL_CT_SHIFT) |
                                       (COLLISION_DISTANCE_LATER_PARTS << TCTL_COLD_SHIFT) | TCTL_BIT28 |
                                       TCTL_BIT29;   // I217 and 82577LM
static_assert(TCTL_VALUE == 0x010400FA);
static_assert(TCTL_VALUE_LATER_PARTS == 0x3003F0FA);

// Transmit inter-packet gap, in byte times: IPGT in bits 0-9, IPGR1 in 10-19, IPGR2 in 20-29.
constexpr u32 TIPG_IPGR1_SHIFT = 10;
constexpr u32 TIPG_IPGR2_SHIFT = 20;
constexpr u32 TIPG_IPGT = 10;
constexpr u32 TIPG_IPGR1 = 8;
constexpr u32 TIPG_IPGR2 = 6;
constexpr u32 TIPG_VALUE = TIPG_IPGT | (TIPG_IPGR1 << TIPG_IPGR1_SHIFT) | (TIPG_IPGR2 << TIPG_IPGR2_SHIFT);
static_assert(TIPG_VALUE == 0x0060200A);

constexpr u16 RX_DESCRIPTORS = 32;
constexpr u16 TX_DESCRIPTORS = 8;
constexpr u32 RX_BUFFER_SIZE = 8208;    // more than the 2048 bytes the card is told
constexpr u32 RING_ALIGNMENT = 16;
constexpr u32 TX_POLL_LIMIT = 1000000;
constexpr u32 EEPROM_DETECT_POLLS = 1001;
constexpr u32 EEPROM_READ_POLLS = 100000;

constexpr u8 DESC_DONE = 1u << 0;
constexpr u8 RX_END_OF_PACKET = 1u << 1;   // the last descriptor of a received frame
// The command byte of every transmit descriptor.
constexpr u8 TX_CMD_EOP = 1u << 0;    // end of packet
constexpr u8 TX_CMD_IFCS = 1u << 1;   // insert the frame check sequence
constexpr u8 TX_CMD_RS = 1u << 3;     // report status
constexpr u8 TX_CMD_RPS = 1u << 4;    // report packet sent
constexpr u8 TX_CMD = TX_CMD_EOP | TX_CMD_IFCS | TX_CMD_RS | TX_CMD_RPS;
static_assert(TX_CMD == 0x1B);

constexpr u16 VENDOR_INTEL = 0x8086;
constexpr u16 DEVICE_E1000 = 0x100E;    // 82540EM
constexpr u16 DEVICE_I217 = 0x153A;
constexpr u16 DEVICE_82577LM = 0x10EA;

// Legacy descriptors, as the controller reads and writes them.
struct TE1000_rx_desc {
    u64 addr;
    u16 length;
    u16 checksum;
    u8 status;
    u8 errors;
    u16 special;
} __attribute__((packed));
static_assert(sizeof(TE1000_rx_desc) == 16);
static_assert(__builtin_offsetof(TE1000_rx_desc, length) == 8);
static_assert(__builtin_offsetof(TE1000_rx_desc, status) == 12);
static_assert(__builtin_offsetof(TE1000_rx_desc, special) == 14);

struct TE1000_tx_desc {
    u64 addr;
    u16 length;
    u8 cso;
    u8 cmd;
    u8 status;
    u8 css;
    u16 special;
} __attribute__((packed));
static_assert(sizeof(TE1000_tx_desc) == 16);
static_assert(__builtin_offsetof(TE1000_tx_desc, length) == 8);
static_assert(__builtin_offsetof(TE1000_tx_desc, cmd) == 11);
static_assert(__builtin_offsetof(TE1000_tx_desc, status) == 12);

void init();   // registers the three drivers
bool loadE1000(void* device);
bool loadI217(void* device);
bool load82577LM(void* device);
bool load(void* device);
u32 readRegister(u16 offset);
void writeRegister(u16 offset, u32 value);
bool readMACAddress();
// True when the card did not finish the descriptor within the poll limit.
bool sendPacket(u8* frame, u16 length);
void handleInterrupt();
TMACAddress* getMACPointer();
const char* cardName(TCardType type);   // the name the load log uses

// The E1000 and MAC commands; registered once, by the load or, without a card, by the network start-up.
void registerCommands();
void addCommands();   // net/E1000_commands.cpp: the two registrations themselves

// The one device's state, in one record: the driver and its commands read it, nothing else writes it.
struct State {
    TCardType cardType = ctUnknown;
    u8 pciBus = 0, pciSlot = 0, pciFunc = 0;
    bool ioMode = false;
    u16 ioBase = 0;
    u32 memBase = 0;      // the register block's physical address
    u32 registers = 0;    // where the kernel reaches it: memBase's place in the device window
    bool eepromPresent = false;
    TMACAddress mac = {};
    volatile TE1000_rx_desc* rxDescs[RX_DESCRIPTORS] = {};
    u8* rxBuffers[RX_DESCRIPTORS] = {};
    u16 rxIndex = 0;
    bool rxInsideLongFrame = false;   // the descriptors being taken belong to a frame longer than one buffer
    volatile TE1000_tx_desc* txDescs[TX_DESCRIPTORS] = {};
    u16 txIndex = 0;
    bool loaded = false;   // a card has been brought up; further devices are refused
    bool commandsRegistered = false;
    // The last 4 MiB page a sent frame lay in, and its physical base (see physicalOf).
    u32 cachedPage = 0xFFFFFFFFu;
    u32 cachedPhysicalBase = 0;
};
const State& currentState();

// For the host tests: the driver as it is at load.
void reset();

}  // namespace E1000
