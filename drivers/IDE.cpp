// drivers/IDE.cpp
#include "drivers/IDE.h"
#include "console/console.h"
#include "console/windows.h"
#include "drivers/driver_management.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"

namespace IDE {

TIDE_Device ide_devices[DRIVE_SLOTS] = {};

namespace {

constexpr u32 SETTLE_STATUS_READS = 5;   // after a command, before the drive's status means anything
constexpr u8 LBA_TOP_NIBBLE = 0x0F;

u8 readRegister(u8 reg) { return inb(static_cast<u16>(PRIMARY_BASE + reg)); }

void writeRegister(u8 reg, u8 value) {
    outb(static_cast<u16>(PRIMARY_BASE + reg), value);
    sleep(1);
    if (reg == REG_COMMAND)
        for (u32 i = 0; i < SETTLE_STATUS_READS; i++) readRegister(REG_COMMAND);
}

void selectDrive(u8 select) { outb(static_cast<u16>(PRIMARY_BASE + REG_DRIVE_SELECT), select); }

void disableDriveInterrupts() { outb(CONTROL_PORT, static_cast<u8>(inb(CONTROL_PORT) | CONTROL_NIEN)); }

// Waits while the drive is busy, then fails on ERR. A drive that never leaves BSY fails too.
bool poll() {
    for (u32 i = 0; i < POLL_LIMIT; i++) {
        const u8 status = readRegister(REG_COMMAND);
        if ((status & STATUS_BSY) != 0) continue;
        if ((status & STATUS_ERR) != 0) break;
        return true;
    }
    writeStringLn("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!");
    redrawWindows();
    return false;
}

bool validLBA(u32 lba) {
    if (lba < LBA28_LIMIT) return true;
    writeStringLn("IDE (writePIO28) ERROR: Invalid LBA!");
    return false;
}

// Selects the drive for an LBA transfer (with the address's top four bits), its interrupts off, no features.
void setUpTransfer(u8 drive, u32 lba) {
    const u8 select = ide_devices[drive].isMaster ? SELECT_LBA_MASTER : SELECT_LBA_SLAVE;
    selectDrive(static_cast<u8>(select | ((lba >> 24) & LBA_TOP_NIBBLE)));
    disableDriveInterrupts();
    writeRegister(REG_FEATURES, 0);
}

// One sector at the address: the count and the address's low 24 bits.
void writeAddress(u32 lba) {
    writeRegister(REG_SECTOR_COUNT, 1);
    writeRegister(REG_LBA_LOW, static_cast<u8>(lba));
    writeRegister(REG_LBA_MID, static_cast<u8>(lba >> 8));
    writeRegister(REG_LBA_HIGH, static_cast<u8>(lba >> 16));
}

// One sector from the data register, each word stored low byte first.
void readSectorData(void* destination) {
    u8* bytes = static_cast<u8*>(destination);
    for (u32 k = 0; k < WORDS_PER_SECTOR; k++) {
        const u16 word = inw(static_cast<u16>(PRIMARY_BASE + REG_DATA));
        bytes[2 * k] = static_cast<u8>(word);
        bytes[2 * k + 1] = static_cast<u8>(word >> 8);
    }
}

}  // namespace

u32 sectorCount(const TIdentResponse& info) {
    return static_cast<u32>(info.words[IDENT_WORD_LBA28_LOW]) |
           (static_cast<u32>(info.words[IDENT_WORD_LBA28_HIGH]) << 16);
}

TIdentifyResult Identify_Device(u8, u8 select, void* destination) {
    TracerScope trace("IDE.Identify_Device");
    InterruptGuard guard;
    selectDrive(select);
    disableDriveInterrupts();
    if (readRegister(REG_COMMAND) == STATUS_FLOATING_BUS) return irFloatingBus;
    writeRegister(REG_SECTOR_COUNT, 0);
    writeRegister(REG_LBA_LOW, 0);
    writeRegister(REG_LBA_MID, 0);
    writeRegister(REG_LBA_HIGH, 0);
    writeRegister(REG_COMMAND, CMD_IDENTIFY);
    if (readRegister(REG_COMMAND) == STATUS_NO_DRIVE) return irNoDrive;
    if (!poll()) return irDriveError;
    readSectorData(destination);
    return irIdentified;
}

void ReadPIO28(u8 drive, u32 lba, void* buffer) {
    if (drive >= DRIVE_SLOTS || !validLBA(lba)) return;   // an invalid address reaches no sector at all
    InterruptGuard guard;
    setUpTransfer(drive, lba);
    writeAddress(lba);
    writeRegister(REG_COMMAND, CMD_READ_SECTORS);
    if (!poll()) return;
    readSectorData(buffer);
}

void WritePIO28(u8 drive, u32 lba, const void* buffer) {
    TracerScope trace("IDE.WritePIO28");
    if (drive >= DRIVE_SLOTS || !validLBA(lba)) return;
    InterruptGuard guard;
    writeIntLn(drive);
    writeIntLn(static_cast<i32>(lba));
    setUpTransfer(drive, lba);
    if (readRegister(REG_COMMAND) == STATUS_FLOATING_BUS) return;
    writeAddress(lba);
    writeRegister(REG_COMMAND, CMD_WRITE_SECTORS);
    // The drive asks for the data once it leaves BSY; data sent earlier could be lost.
    if (!poll()) return;
    const u8* bytes = static_cast<const u8*>(buffer);
    for (u32 k = 0; k < WORDS_PER_SECTOR; k++)
        outw(static_cast<u16>(PRIMARY_BASE + REG_DATA), static_cast<u16>(bytes[2 * k] + 256 * bytes[2 * k + 1]));
    sleep(1);
    writeRegister(REG_COMMAND, CMD_FLUSH_CACHE);
    sleep(1);
    poll();
}

void readHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer) {
    u8* bytes = static_cast<u8*>(buffer);
    for (u32 i = 0; i < count; i++)
        ReadPIO28(static_cast<u8>(device->controllerId), firstSector + i, bytes + SECTOR_SIZE * i);
}

void writeHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer) {
    const u8* bytes = static_cast<const u8*>(buffer);
    for (u32 i = 0; i < count; i++)
        WritePIO28(static_cast<u8>(device->controllerId), firstSector + i, bytes + SECTOR_SIZE * i);
}

bool load(void*) {
    TracerScope trace("ide.load");
    writeStringLn("[IDE] (LOAD) BEGIN");
    writeStringLn("[IDE] (INIT) CHECK FLOATING BUS");
    TIDE_Device& drive = ide_devices[0];
    if (readRegister(REG_COMMAND) != STATUS_FLOATING_BUS) {
        drive.isMaster = true;
        u8 answer[SECTOR_SIZE] = {};
        const TIdentifyResult result = Identify_Device(0, SELECT_IDENTIFY_MASTER, answer);
        copy_bytes(answer, &drive.info, sizeof(drive.info));
        TStorage_Device device = {};
        device.controller = ControllerIDE;
        device.controllerId = 0;
        device.maxSectorCount = sectorCount(drive.info);
        device.sectorSize = SECTOR_SIZE;
        device.writeHook = writeHook;
        device.readHook = readHook;
        // An absent drive is not a failed identification: it ends quietly, like a floating bus.
        if (result != irFloatingBus && result != irNoDrive) {
            if (drive.info.words[IDENT_WORD_CONFIGURATION] == 0) {
                writeStringLn("[IDE] (INIT) ERROR: DEVICE IDENT FAILED!");
                return false;
            }
            if (device.maxSectorCount != 0 && !drive.exists) {
                drive.exists = true;
                StorageManagment::register_device(&device);
            }
        }
    }
    writeStringLn("[IDE] (LOAD) END");
    return drive.exists;
}

void init() {
    TracerScope trace("ide.init");
    writeStringLn("[IDE] (INIT) BEGIN");
    TDeviceIdentifier controller = {biPCI, ID_ANY, 0x01, 0x01, ID_ANY, ID_ANY, nullptr};   // mass storage, IDE
    driver_management::register_driver("IDE ATA Driver", &controller, load);
    writeStringLn("[IDE] (INIT) END");
}

}  // namespace IDE
