// drivers/IDE.h
// The IDE ATA driver: the master drive of the legacy primary channel (ports 0x1F0-0x1F7, control 0x3F6),
// 28-bit logical block addresses, polled, with the drive's interrupts switched off. It registers as "IDE ATA
// Driver" for any PCI IDE controller (class 0x01, subclass 0x01); the load routine probes the legacy ports,
// identifies the drive and registers it with the storage manager.
//
// Two ways to move sectors. Programmed I/O (ReadPIO28, WritePIO28: one sector each, through the data
// register) always works. Where the PCI function handed to load has a bus-master function (programming
// interface bit 7, its registers at BAR4) and the drive can do DMA, the storage manager's hooks move up to
// 256 sectors per READ DMA or WRITE DMA command straight between the drive and the caller's buffer
// (IDE_busmaster.h), leaving what they write in the drive's cache until the caller flushes it (a write hook
// call of no sectors: FLUSH CACHE); the device record says which way a drive goes (transferMode). A DMA
// command that fails is done again sector by sector by programmed I/O, so a failure is found, reported and
// recorded exactly as without DMA.
//
// A transfer runs with interrupts off from its first register write to its last data word, so a command
// typed at the terminal (which runs in the keyboard interrupt) cannot interleave its registers with a
// transfer of the main line. Every wait is bounded in time, measured on the interval timer's count
// (IDE_timing.h), since the timer's ticks stand still meanwhile: a command gets COMMAND_WAIT_MS, and a
// command that fails or times out is tried once more (a drive that timed out is reset first) before the
// error line is written.
#pragma once
#include "drivers/IDE_busmaster.h"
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
    ReadDma = 0xC8,
    WriteDma = 0xCA,
    FlushCache = 0xE7,
    SetFeatures = 0xEF,
};
constexpr u8 FEATURE_TRANSFER_MODE = 0x03;     // SET FEATURES: the sector count names the mode
constexpr u8 TRANSFER_MODE_MULTIWORD_DMA = 0x20;   // ORed with the mode number

// Drive select values.
constexpr u8 SELECT_IDENTIFY_MASTER = 0xA0;
constexpr u8 SELECT_LBA_MASTER = 0xE0;
constexpr u8 SELECT_LBA_SLAVE = 0xF0;
constexpr u8 CONTROL_NIEN = 0x02;        // device control: no interrupts
constexpr u8 CONTROL_SRST = 0x04;        // device control: software reset of both drives

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 WORDS_PER_SECTOR = SECTOR_SIZE / 2;
constexpr u32 LBA28_LIMIT = 1u << 28;
constexpr u32 DRIVE_SLOTS = 4;
// How long a wait lasts before it gives up on a drive. A command's BSY (and DRQ) get ten seconds, longer than
// any command here takes on a working drive, an emulated one on a loaded host included; a software reset gets
// the 31 seconds ATA allows a drive to come back from it.
constexpr u32 COMMAND_WAIT_MS = 10000;
constexpr u32 RESET_WAIT_MS = 31000;
constexpr u32 RESET_PULSE_MS = 1;       // SRST held at least 5 us
constexpr u32 RESET_SETTLE_MS = 2;      // BSY means nothing for 2 ms after SRST falls
constexpr u32 ATTEMPTS = 2;             // a failed command is tried once more before it is reported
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
constexpr u32 IDENT_WORD_CAPABILITIES = 49;   // bit 8: DMA supported
constexpr u16 IDENT_CAPABILITY_DMA = 1u << 8;
constexpr u32 IDENT_WORD_MULTIWORD_DMA = 63;  // bits 0-2: modes 0-2 supported; bits 8-10: the mode selected
constexpr u32 IDENT_WORD_VALIDITY = 53;       // bit 2: word 88 is valid
constexpr u16 IDENT_VALID_WORD88 = 1u << 2;
constexpr u32 IDENT_WORD_ULTRA_DMA = 88;      // bits 8-14: the Ultra DMA mode selected

struct TIDE_Device {
    bool exists;       // registered as a storage device
    bool isMaster;     // 0xE0 rather than 0xF0 in transfers
    bool dma;          // the hooks move its sectors by bus-master DMA
    TIdentResponse info;
};

enum TIdentifyResult : u32 {
    irIdentified = 0,
    irFloatingBus = 1,   // status 0xFF: nothing attached
    irNoDrive = 2,       // status 0 after IDENTIFY
    irDriveError = 3,    // the poll saw ERR, or the drive stayed busy
};

void init();
// pciDevice is the controller's PCI record (PCI::TPCI_Device), or null: then the drive goes by programmed
// I/O alone. True once the drive is registered.
bool load(void* pciDevice);
// Identifies the drive the select byte names into 512 bytes at destination (left alone unless identified).
TIdentifyResult Identify_Device(u8 channel, u8 select, void* destination);
// What a transfer came to.
enum TTransferResult : u32 {
    trDone = 0,
    trDriveError = 1,   // the drive set ERR or DF
    trTimeout = 2,      // the drive stayed busy, or never asked for the data
    trBadAddress = 3,   // no such drive, or an address of 28 bits or more: nothing was sent
};

// One sector each, by programmed I/O, tried twice before a failure is reported. A read that does not come to
// trDone leaves the buffer as it was.
TTransferResult ReadPIO28(u8 drive, u32 lba, void* buffer);
TTransferResult WritePIO28(u8 drive, u32 lba, const void* buffer);
// Up to DMA_MAX_SECTORS sectors by one bus-master command, no retry and no error line (the hooks go on by
// programmed I/O when it fails): trBadAddress, with nothing sent, when the drive does not use DMA, the range
// leaves the 28-bit addresses or the buffer cannot be described to the controller. A write is not flushed.
TTransferResult TransferDMA28(u8 drive, u32 lba, u32 count, void* buffer, bool write);
// The storage manager's hooks: count sectors from firstSector. The first sector that fails is recorded in the
// device record (ioError, ioErrorSector) and ends the call: no sector after it moves. A DMA write is left in
// the drive's cache; the write hook with a count of 0 flushes it (flushWrites).
void readHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer);
void writeHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer);

// Where the bus-master registers are (0 until load finds them) and the region table the commands use.
struct TBusMaster {
    u16 base;
    TPhysicalRegion* table;   // REGION_TABLE_ENTRIES, on the heap, 32-byte aligned
    u32 tablePhysical;
};

// The driver's state.
struct State {
    TIDE_Device ide_devices[DRIVE_SLOTS] = {};   // by drive number; only entry 0, the primary master, is filled
    TBusMaster bus_master = {};
};

// For the host tests: the driver as it stands; a drive's select byte (master or slave) set without a load;
// and forgetting the bus-master function and every drive (the state before load).
const State& currentState();
void setDriveIsMaster(u8 drive, bool isMaster);
void reset();

u32 sectorCount(const TIdentResponse& info);   // words 60 and 61

}  // namespace IDE
