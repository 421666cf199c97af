// drivers/IDE.cpp
#include "drivers/IDE.h"
#include "console/console.h"
#include "console/windows.h"
#include "drivers/driver_management.h"
#include "kernel/kassert.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "kernel/x86.h"

namespace IDE {

TIDE_Device ide_devices[DRIVE_SLOTS] = {};

namespace {

constexpr u8 LBA_TOP_NIBBLE = 0x0F;

u16 port(Reg reg) { return static_cast<u16>(PRIMARY_BASE + static_cast<u16>(reg)); }
u8 readRegister(Reg reg) { return inb(port(reg)); }
void writeRegister(Reg reg, u8 value) { outb(port(reg), value); }
Status status() { return Status{readRegister(Reg::Status)}; }
Status alternateStatus() { return Status{inb(CONTROL_PORT)}; }

// After a command or a drive select the drive may take 400 ns to show BSY: four alternate-status reads.
void settle() {
    for (u32 i = 0; i < SETTLE_READS; i++) alternateStatus();
}

void issue(Command command) {
    writeRegister(Reg::Command, static_cast<u8>(command));
    settle();
}

void selectDrive(u8 select) {
    writeRegister(Reg::Drive, select);
    settle();
}

void disableDriveInterrupts() { outb(CONTROL_PORT, static_cast<u8>(inb(CONTROL_PORT) | CONTROL_NIEN)); }

void reportDriveError() {
    writeStringLn("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!");
    redrawWindows();
}

// Waits for the drive to leave BSY; with `wantData` also for DRQ. ERR or DF fail the wait, and so does a
// drive that does not get there within POLL_LIMIT status reads.
TTransferResult waitFor(bool wantData) {
    for (u32 i = 0; i < POLL_LIMIT; i++) {
        const Status s = status();
        if (s.busy()) continue;
        if (s.failed()) {
            reportDriveError();
            return trDriveError;
        }
        if (!wantData || s.dataRequest()) return trDone;
    }
    reportDriveError();
    return trTimeout;
}

bool validLBA(u32 lba) {
    if (lba < LBA28_LIMIT) return true;
    writeStringLn("IDE (writePIO28) ERROR: Invalid LBA!");
    return false;
}

// Selects the drive for an LBA transfer (with the address's top four bits), its interrupts off, no features.
// Called with interrupts off: a command run from the keyboard interrupt must not interleave its registers.
void setUpTransfer(u8 drive, u32 lba) {
    KASSERT(!interrupts_enabled());
    KASSERT(drive < DRIVE_SLOTS);
    const u8 select = ide_devices[drive].isMaster ? SELECT_LBA_MASTER : SELECT_LBA_SLAVE;
    selectDrive(static_cast<u8>(select | ((lba >> 24) & LBA_TOP_NIBBLE)));
    disableDriveInterrupts();
    writeRegister(Reg::Features, 0);
}

// One sector at the address: the count and the address's low 24 bits.
void writeAddress(u32 lba) {
    writeRegister(Reg::SectorCount, 1);
    writeRegister(Reg::LbaLow, static_cast<u8>(lba));
    writeRegister(Reg::LbaMid, static_cast<u8>(lba >> 8));
    writeRegister(Reg::LbaHigh, static_cast<u8>(lba >> 16));
}

// One sector from the data register, each word stored low byte first. The data register takes its 256 words
// back to back (as a string transfer would), so the words go without the bus delay of inw and outw: it would
// double the port accesses of every sector.
void readSectorData(void* destination) {
    u8* bytes = static_cast<u8*>(destination);
    for (u32 k = 0; k < WORDS_PER_SECTOR; k++) {
        const u16 word = x86::port_read16(port(Reg::Data));
        bytes[2 * k] = static_cast<u8>(word);
        bytes[2 * k + 1] = static_cast<u8>(word >> 8);
    }
}

// Records the first failed transfer of a hook call in the device record.
void recordFailure(PStorage_Device device, TIOError error, u32 sector) {
    device->ioError = error;
    device->ioErrorSector = sector;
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
    if (status().floatingBus()) return irFloatingBus;
    writeRegister(Reg::SectorCount, 0);
    writeRegister(Reg::LbaLow, 0);
    writeRegister(Reg::LbaMid, 0);
    writeRegister(Reg::LbaHigh, 0);
    issue(Command::Identify);
    if (status().noDrive()) return irNoDrive;
    if (waitFor(true) != trDone) return irDriveError;
    readSectorData(destination);
    return irIdentified;
}

TTransferResult ReadPIO28(u8 drive, u32 lba, void* buffer) {
    if (drive >= DRIVE_SLOTS || !validLBA(lba)) return trBadAddress;   // reaches no sector at all
    InterruptGuard guard;
    setUpTransfer(drive, lba);
    writeAddress(lba);
    issue(Command::ReadSectors);
    const TTransferResult result = waitFor(true);
    if (result != trDone) return result;
    readSectorData(buffer);
    return trDone;
}

TTransferResult WritePIO28(u8 drive, u32 lba, const void* buffer) {
    TracerScope trace("IDE.WritePIO28");
    if (drive >= DRIVE_SLOTS || !validLBA(lba)) return trBadAddress;
    InterruptGuard guard;
    writeIntLn(drive);
    writeIntLn(static_cast<i32>(lba));
    setUpTransfer(drive, lba);
    if (status().floatingBus()) return trTimeout;
    writeAddress(lba);
    issue(Command::WriteSectors);
    // The drive asks for the data once it leaves BSY; data sent earlier could be lost.
    TTransferResult result = waitFor(true);
    if (result != trDone) return result;
    const u8* bytes = static_cast<const u8*>(buffer);
    for (u32 k = 0; k < WORDS_PER_SECTOR; k++)
        x86::port_write16(port(Reg::Data), static_cast<u16>(bytes[2 * k] + 256 * bytes[2 * k + 1]));   // no bus delay, as above
    settle();
    // The drive writes the sector once it has the last word, and reports a medium error then.
    result = waitFor(false);
    if (result != trDone) return result;
    issue(Command::FlushCache);
    return waitFor(false);
}

void readHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer) {
    u8* bytes = static_cast<u8*>(buffer);
    for (u32 i = 0; i < count; i++) {
        if (ReadPIO28(static_cast<u8>(device->controllerId), firstSector + i, bytes + SECTOR_SIZE * i) != trDone) {
            recordFailure(device, ioReadFailed, firstSector + i);
            return;
        }
    }
}

void writeHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer) {
    const u8* bytes = static_cast<const u8*>(buffer);
    for (u32 i = 0; i < count; i++) {
        if (WritePIO28(static_cast<u8>(device->controllerId), firstSector + i, bytes + SECTOR_SIZE * i) != trDone) {
            recordFailure(device, ioWriteFailed, firstSector + i);
            return;
        }
    }
}

bool load(void*) {
    TracerScope trace("ide.load");
    writeStringLn("[IDE] (LOAD) BEGIN");
    writeStringLn("[IDE] (INIT) CHECK FLOATING BUS");
    TIDE_Device& drive = ide_devices[0];
    if (!status().floatingBus()) {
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
