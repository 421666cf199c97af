// drivers/IDE.h
// The IDE ATA driver: the master drive of the legacy primary channel (ports 0x1F0-0x1F7, control 0x3F6),
// programmed I/O with 28-bit logical block addresses, polled, with the drive's interrupts switched off. It
// registers as "IDE ATA Driver" for any PCI IDE controller (class 0x01, subclass 0x01); the load routine
// ignores the PCI record, probes the legacy ports, identifies the drive and registers it with the storage
// manager with one-sector-at-a-time read and write hooks.
//
// A transfer runs with interrupts off from its first register write to its last data word, so a command
// typed at the terminal (which runs in the keyboard interrupt) cannot interleave its registers with a
// transfer of the main line.
#pragma once
#include "lib/types.h"
#include "storage/storagemanagement.h"

namespace IDE {

constexpr u16 PRIMARY_BASE = 0x1F0;      // register n is port PRIMARY_BASE + n
constexpr u16 CONTROL_PORT = 0x3F6;      // device control / alternate status

// Command block register numbers.
constexpr u8 REG_DATA = 0;               // 16-bit transfers
constexpr u8 REG_FEATURES = 1;
constexpr u8 REG_SECTOR_COUNT = 2;
constexpr u8 REG_LBA_LOW = 3;            // LBA bits 0-7
constexpr u8 REG_LBA_MID = 4;            // LBA bits 8-15
constexpr u8 REG_LBA_HIGH = 5;           // LBA bits 16-23
constexpr u8 REG_DRIVE_SELECT = 6;       // low nibble: LBA bits 24-27
constexpr u8 REG_COMMAND = 7;            // command on write, status on read

constexpr u8 STATUS_ERR = 0x01;
constexpr u8 STATUS_BSY = 0x80;
constexpr u8 STATUS_FLOATING_BUS = 0xFF; // nothing on the channel pulls the lines
constexpr u8 STATUS_NO_DRIVE = 0x00;     // straight after IDENTIFY

constexpr u8 CMD_IDENTIFY = 0xEC;
constexpr u8 CMD_READ_SECTORS = 0x20;
constexpr u8 CMD_WRITE_SECTORS = 0x30;
constexpr u8 CMD_FLUSH_CACHE = 0xE7;

constexpr u8 SELECT_IDENTIFY_MASTER = 0xA0;
constexpr u8 SELECT_LBA_MASTER = 0xE0;
constexpr u8 SELECT_LBA_SLAVE = 0xF0;
constexpr u8 CONTROL_NIEN = 0x02;        // device control: no interrupts

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 WORDS_PER_SECTOR = SECTOR_SIZE / 2;
constexpr u32 LBA28_LIMIT = 1u << 28;
constexpr u32 DRIVE_SLOTS = 4;
// Status reads a poll makes before it gives up on a drive that stays busy.
constexpr u32 POLL_LIMIT = 1000000;

// The IDENTIFY DEVICE answer, in the order the data register delivers it.
struct TIdentResponse {
    u16 words[WORDS_PER_SECTOR];
};
static_assert(sizeof(TIdentResponse) == 512);
constexpr u32 IDENT_WORD_CONFIGURATION = 1;   // zero: the identification failed
constexpr u32 IDENT_WORD_LBA28_LOW = 60;      // sectors addressable with 28-bit LBA, low half
constexpr u32 IDENT_WORD_LBA28_HIGH = 61;

struct TIDE_Device {
    bool exists;       // registered as a storage device
    bool isMaster;     // 0xE0 rather than 0xF0 in transfers
    TIdentResponse info;
};

// Indexed by drive number; only entry 0, the primary master, is ever filled.
extern TIDE_Device ide_devices[DRIVE_SLOTS];

enum TIdentifyResult : u32 {
    irIdentified = 0,
    irFloatingBus = 1,   // status 0xFF: nothing attached
    irNoDrive = 2,       // status 0 after IDENTIFY
    irDriveError = 3,    // the poll saw ERR, or the drive stayed busy
};

void init();
bool load(void* pciDevice);   // true once the drive is registered
// Identifies the drive the select byte names into 512 bytes at destination (left alone unless identified).
TIdentifyResult Identify_Device(u8 channel, u8 select, void* destination);
void ReadPIO28(u8 drive, u32 lba, void* buffer);
void WritePIO28(u8 drive, u32 lba, const void* buffer);
// The storage manager's hooks: count sectors from firstSector, one transfer each.
void readHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer);
void writeHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer);

u32 sectorCount(const TIdentResponse& info);   // words 60 and 61

}  // namespace IDE
