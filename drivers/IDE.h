// drivers/IDE.h
// The IDE ATA driver: the master drive of the legacy primary channel (ports 0x1F0-0x1F7, control 0x3F6),
// programmed I/O with 28-bit logical block addresses, polled, with the drive's interrupts switched off. It
// registers as "IDE ATA Driver" for any PCI IDE controller (class 0x01, subclass 0x01); the load routine
// ignores the PCI record, probes the legacy ports, identifies the drive and registers it with the storage
// manager with one-sector-at-a-time read and write hooks.
//
// A transfer runs with interrupts off from its first register write to its last data word, so a command
// typed at the terminal (which runs in the keyboard interrupt) cannot interleave its registers with a
// transfer of the main line. It waits on the drive's own status (BSY, DRQ), every wait bounded, and never
// on the timer, which cannot tick meanwhile.
#pragma once
#include "lib/types.h"
#include "storage/storagemanagement.h"

namespace IDE {

constexpr u16 PRIMARY_BASE = 0x1F0;      // register n is port PRIMARY_BASE + n
constexpr u16 CONTROL_PORT = 0x3F6;      // device control on write, alternate status on read

// Command block registers, as offsets from PRIMARY_BASE (ATA/ATAPI-6, "I/O register descriptions").
enum class Reg : u16 {
    Data = 0,          // 16-bit transfers
    Features = 1,      // written; the error register when read
    SectorCount = 2,
    LbaLow = 3,        // LBA bits 0-7
    LbaMid = 4,        // LBA bits 8-15
    LbaHigh = 5,       // LBA bits 16-23
    Drive = 6,         // drive select; low nibble: LBA bits 24-27
    Command = 7,       // written
    Status = 7,        // read (reading it also acknowledges the drive's interrupt)
};

// The status register (and its copy, the alternate status).
struct Status {
    u8 raw;
    static constexpr u8 ERR = 0x01;    // the last command failed; the error register says why
    static constexpr u8 DRQ = 0x08;    // the drive wants to move a data word
    static constexpr u8 DF = 0x20;     // device fault
    static constexpr u8 DRDY = 0x40;
    static constexpr u8 BSY = 0x80;    // no other bit means anything while this one is set
    static constexpr u8 FLOATING_BUS = 0xFF;   // nothing on the channel pulls the lines
    static constexpr u8 NO_DRIVE = 0x00;       // straight after IDENTIFY
    bool busy() const { return (raw & BSY) != 0; }
    bool dataRequest() const { return (raw & DRQ) != 0; }
    bool error() const { return (raw & ERR) != 0; }
    bool deviceFault() const { return (raw & DF) != 0; }
    bool failed() const { return error() || deviceFault(); }
    bool floatingBus() const { return raw == FLOATING_BUS; }
    bool noDrive() const { return raw == NO_DRIVE; }
};
static_assert(sizeof(Status) == 1);

enum class Command : u8 {
    Identify = 0xEC,
    ReadSectors = 0x20,
    WriteSectors = 0x30,
    FlushCache = 0xE7,
};

// Drive select values.
constexpr u8 SELECT_IDENTIFY_MASTER = 0xA0;
constexpr u8 SELECT_LBA_MASTER = 0xE0;
constexpr u8 SELECT_LBA_SLAVE = 0xF0;
constexpr u8 CONTROL_NIEN = 0x02;        // device control: no interrupts

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 WORDS_PER_SECTOR = SECTOR_SIZE / 2;
constexpr u32 LBA28_LIMIT = 1u << 28;
constexpr u32 DRIVE_SLOTS = 4;
// Status reads a wait makes before it gives up on a drive that stays busy or never asks for data.
constexpr u32 POLL_LIMIT = 1000000;
// Alternate-status reads after a command or a drive select before the status means anything: each read is
// at least 100 ns on the bus, and the drive may take 400 ns to raise BSY.
constexpr u32 SETTLE_READS = 4;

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
// What a transfer came to.
enum TTransferResult : u32 {
    trDone = 0,
    trDriveError = 1,   // the drive set ERR or DF
    trTimeout = 2,      // the drive stayed busy, or never asked for the data
    trBadAddress = 3,   // no such drive, or an address of 28 bits or more: nothing was sent
};

// One sector each. A read that does not come to trDone leaves the buffer as it was.
TTransferResult ReadPIO28(u8 drive, u32 lba, void* buffer);
TTransferResult WritePIO28(u8 drive, u32 lba, const void* buffer);
// The storage manager's hooks: count sectors from firstSector, one transfer each. The first transfer that
// fails is recorded in the device record (ioError, ioErrorSector) and ends the call: no sector after it moves.
void readHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer);
void writeHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer);

u32 sectorCount(const TIdentResponse& info);   // words 60 and 61

}  // namespace IDE
