// net/E1000.h
// The driver for Intel 8254x-family gigabit Ethernet controllers (the 82540EM, "E1000", and the I217 and
// 82577LM, which share its registers). It registers three drivers with driver management; the first matching
// PCI device it is offered becomes the one card: registers mapped, MAC read, a 32-entry receive ring and an
// 8-entry transmit ring of legacy descriptors built, the card's interrupt hooked, and the card registered with
// the network registry. Frames go out one at a time, each waited for; received frames go up from the
// interrupt handler, every ready descriptor per interrupt.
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

constexpr u32 CTRL_SLU = 1u << 6;
constexpr u32 EERD_START = 1u << 0;
constexpr u32 EERD_DONE = 1u << 4;
constexpr u32 ICR_LSC = 1u << 2;       // link status change
constexpr u32 ICR_RXT0 = 1u << 7;      // receiver timer: frames received
constexpr u32 IMS_FIRST = 0x0001F6DC;
constexpr u32 IMS_SECOND = 0x000000FB;
constexpr u32 IMS_REARM = 0x00000001;
// EN, SBP, UPE, MPE, BAM, SECRC; buffer size bits 0 and BSEX 0: 2048-byte buffers.
constexpr u32 RCTL_VALUE = 0x0400801E;
// EN, PSP, collision threshold 0x0F, collision distance 0x40, RTLC.
constexpr u32 TCTL_VALUE = 0x010400FA;
constexpr u32 TCTL_VALUE_LATER_PARTS = 0x3003F0FA;   // I217 and 82577LM
constexpr u32 TIPG_VALUE = 0x0060200A;

constexpr u16 RX_DESCRIPTORS = 32;
constexpr u16 TX_DESCRIPTORS = 8;
constexpr u32 RX_BUFFER_SIZE = 8208;    // more than the 2048 bytes the card is told
constexpr u32 RING_ALIGNMENT = 16;
constexpr u32 TX_POLL_LIMIT = 1000000;
constexpr u32 EEPROM_DETECT_POLLS = 1001;
constexpr u32 EEPROM_READ_POLLS = 100000;

constexpr u8 DESC_DONE = 1u << 0;
constexpr u8 RX_END_OF_PACKET = 1u << 1;   // the last descriptor of a received frame
// EOP, IFCS, RS, RPS.
constexpr u8 TX_CMD_EOP = 0x01;
constexpr u8 TX_CMD_IFCS = 0x02;
constexpr u8 TX_CMD_RS = 0x08;
constexpr u8 TX_CMD_RPS = 0x10;
constexpr u8 TX_CMD = TX_CMD_EOP | TX_CMD_IFCS | TX_CMD_RS | TX_CMD_RPS;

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

// The one device's state.
extern TCardType cardType;
extern u8 pciBus, pciSlot, pciFunc;
extern bool ioMode;
extern u16 ioBase;
extern u32 memBase;      // the register block's physical address
extern u32 registers;    // where the kernel reaches it: memBase's place in the device window
extern bool eepromPresent;
extern TMACAddress mac;
extern volatile TE1000_rx_desc* rxDescs[RX_DESCRIPTORS];
extern u8* rxBuffers[RX_DESCRIPTORS];
extern u16 rxIndex;
extern volatile TE1000_tx_desc* txDescs[TX_DESCRIPTORS];
extern u16 txIndex;
extern bool loaded;   // a card has been brought up; further devices are refused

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

// The E1000 and MAC commands (net/E1000_commands.cpp); registered once, by the load or, without a card, by
// the network start-up.
void registerCommands();
extern bool commandsRegistered;

// The driver as it is at load, for the host tests.
void reset();

}  // namespace E1000
