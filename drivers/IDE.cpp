// drivers/IDE.cpp
#include "drivers/IDE.h"
#include "platform/log.h"
#include "console/windows.h"
#include "drivers/IDE_timing.h"
#include "drivers/PCI.h"
#include "drivers/driver_management.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "platform/x86.h"
#include "memory/heap.h"
#include "memory/vmemorymanager.h"

namespace IDE {

namespace {

State state;

constexpr u8 LBA_TOP_NIBBLE = 0x0F;
constexpr u8 PROG_IF_BUS_MASTER = 0x80;      // PCI programming interface bit 7: a bus-master function
constexpr u32 BAR_IO_SPACE = 1u << 0;
constexpr u32 BAR_IO_ADDRESS = 0xFFFCu;
constexpr u16 PCI_COMMAND_IO_SPACE = 0x1;
constexpr u8 MULTIWORD_DMA_MODES = 0x07;     // identify word 63, low byte: modes 0-2
constexpr u8 ULTRA_DMA_SELECTED = 0x7F;      // identify word 88, high byte
constexpr u8 BM_STATUS_KEPT = 0x60;          // the drive-capable bits, kept when the status is cleared
constexpr u32 SELF_TEST_SECTOR = 0;
constexpr u32 SECTOR_COUNT_LIMIT = 256;       // the 8-bit count register, 0 meaning 256
static_assert(DMA_MAX_SECTORS <= SECTOR_COUNT_LIMIT, "one command moves at most 256 sectors");
static_assert(DMA_MAX_SECTORS * SECTOR_SIZE / REGION_BOUNDARY + 1 <= REGION_TABLE_ENTRIES,
              "a run from any 4-byte-aligned buffer fits the region table");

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
// drive that does not get there within COMMAND_WAIT_MS.
TTransferResult waitFor(bool wantData) {
    TDeadline deadline(COMMAND_WAIT_MS);
    do {
        const Status s = status();
        if (!s.busy()) {
            if (s.failed()) return trDriveError;
            if (!wantData || s.dataRequest()) return trDone;
        }
    } while (!deadline.passed());
    return trTimeout;
}

// Software reset of the channel: SRST pulsed, then the drive given RESET_WAIT_MS to leave BSY. The drive is
// left selected as master with its interrupts off, as every transfer sets it up again anyway.
void resetChannel() {
    outb(CONTROL_PORT, CONTROL_NIEN | CONTROL_SRST);
    pause(RESET_PULSE_MS);
    outb(CONTROL_PORT, CONTROL_NIEN);
    pause(RESET_SETTLE_MS);
    TDeadline deadline(RESET_WAIT_MS);
    while (!deadline.passed()) {
        const Status s = alternateStatus();
        if (!s.busy() || s.floatingBus()) return;
    }
}

// Runs one attempt of a command, and once more when it fails (after a reset when the drive timed out). The
// error line is written when the second attempt fails too; an address refused before anything was sent is
// neither tried again nor reported as a drive error.
template <typename TAttempt>
TTransferResult withRetry(TAttempt attempt) {
    TTransferResult result = trDone;
    for (u32 a = 0; a < ATTEMPTS; a++) {
        if (a != 0 && result == trTimeout) resetChannel();
        result = attempt();
        if (result == trDone || result == trBadAddress) return result;
    }
    reportDriveError();
    return result;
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
    const u8 select = state.ide_devices[drive].isMaster ? SELECT_LBA_MASTER : SELECT_LBA_SLAVE;
    selectDrive(static_cast<u8>(select | ((lba >> 24) & LBA_TOP_NIBBLE)));
    disableDriveInterrupts();
    writeRegister(Reg::Features, 0);
}

// The sector count (256 is sent as 0) and the address's low 24 bits.
void writeAddress(u32 lba, u32 count) {
    writeRegister(Reg::SectorCount, static_cast<u8>(count));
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

TTransferResult readAttempt(u8 drive, u32 lba, void* buffer) {
    setUpTransfer(drive, lba);
    writeAddress(lba, 1);
    issue(Command::ReadSectors);
    const TTransferResult result = waitFor(true);
    if (result != trDone) return result;
    readSectorData(buffer);
    return trDone;
}

TTransferResult writeAttempt(u8 drive, u32 lba, const void* buffer) {
    setUpTransfer(drive, lba);
    if (status().floatingBus()) return trBadAddress;   // nothing on the channel to take the sector
    writeAddress(lba, 1);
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

TTransferResult flushAttempt(u8 drive) {
    setUpTransfer(drive, 0);
    issue(Command::FlushCache);
    return waitFor(false);
}

// Bus-master registers: plain port accesses, as the data register's.
u8 bmRead(u16 offset) { return x86::port_read8(static_cast<u16>(state.bus_master.base + offset)); }
void bmWrite(u16 offset, u8 value) { x86::port_write8(static_cast<u16>(state.bus_master.base + offset), value); }
BusMasterStatus bmStatus() { return BusMasterStatus{bmRead(BM_STATUS)}; }
// Clears the error and interrupt bits (written as ones), keeping the drive-capable bits as they are.
void bmClearStatus() {
    bmWrite(BM_STATUS, static_cast<u8>((bmStatus().raw & BM_STATUS_KEPT) | BusMasterStatus::ERROR |
                                       BusMasterStatus::INTERRUPT));
}

u32 translate(u32 address) { return vmemorymanager::vtop(address); }

// The end of a DMA command: the drive out of BSY and DRQ, and the controller at the end of the table (or, where
// the drive's interrupt reaches it, interrupted). ERR or DF from the drive, or the controller's own error,
// fail it; so does a command that is not over within COMMAND_WAIT_MS.
TTransferResult waitForDma() {
    TDeadline deadline(COMMAND_WAIT_MS);
    do {
        const Status s = alternateStatus();
        if (!s.busy()) {
            if (s.failed()) return trDriveError;
            const BusMasterStatus bm = bmStatus();
            if (bm.error()) return trDriveError;
            if (!s.dataRequest() && (!bm.active() || bm.interrupt())) return trDone;
        }
    } while (!deadline.passed());
    return trTimeout;
}

// Sets the drive to its fastest multiword DMA mode unless it already works in a DMA mode; false when it
// offers none or refuses.
bool selectDmaMode(const TIdentResponse& info) {
    const u16 multiword = info.words[IDENT_WORD_MULTIWORD_DMA];
    const bool ultraValid = (info.words[IDENT_WORD_VALIDITY] & IDENT_VALID_WORD88) != 0;
    const bool ultraSelected = ultraValid && ((info.words[IDENT_WORD_ULTRA_DMA] >> 8) & ULTRA_DMA_SELECTED) != 0;
    if (((multiword >> 8) & MULTIWORD_DMA_MODES) != 0 || ultraSelected) return true;
    const u8 supported = static_cast<u8>(multiword & MULTIWORD_DMA_MODES);
    if (supported == 0) return false;
    u8 mode = 0;
    while ((supported >> (mode + 1)) != 0) mode++;
    InterruptGuard guard;
    return withRetry([mode] {
               setUpTransfer(0, 0);
               writeRegister(Reg::Features, FEATURE_TRANSFER_MODE);
               writeRegister(Reg::SectorCount, static_cast<u8>(TRANSFER_MODE_MULTIWORD_DMA | mode));
               issue(Command::SetFeatures);
               return waitFor(false);
           }) == trDone;
}

// Whether the controller's bus-master function works with drive 0: the PCI function offers one, its I/O
// space is on, and the drive can do DMA. Bus mastering is switched on, and one sector read both ways must
// come back the same before the hooks rely on it.
bool setUpBusMaster(const PCI::TPCI_Device* pci, const TIdentResponse& info) {
    if (pci == nullptr || (pci->prog_if & PROG_IF_BUS_MASTER) == 0) return false;
    if ((pci->BAR4 & BAR_IO_SPACE) == 0 || (pci->BAR4 & BAR_IO_ADDRESS) == 0) return false;
    if ((pci->command & PCI_COMMAND_IO_SPACE) == 0) return false;
    if ((info.words[IDENT_WORD_CAPABILITIES] & IDENT_CAPABILITY_DMA) == 0) return false;
    state.bus_master.base = static_cast<u16>(pci->BAR4 & BAR_IO_ADDRESS);
    if (bmStatus().raw == BusMasterStatus::ABSENT) {
        state.bus_master.base = 0;
        return false;
    }
    TBusMaster& bm = state.bus_master;
    if (bm.table == nullptr) {
        // Twice the table's size, so an aligned table fits; 32-byte alignment keeps it off 64 KiB boundaries.
        const u32 raw = reinterpret_cast<u32>(kalloc(2 * REGION_TABLE_BYTES));
        bm.table = reinterpret_cast<TPhysicalRegion*>((raw + REGION_TABLE_BYTES - 1) & ~(REGION_TABLE_BYTES - 1));
        bm.tablePhysical = translate(reinterpret_cast<u32>(bm.table));
    }
    PCI::setBusMaster(pci->bus, pci->slot, pci->func, true);
    bmWrite(BM_COMMAND, 0);
    bmClearStatus();

    bool works = false;
    state.ide_devices[0].dma = true;
    if (selectDmaMode(info)) {
        u8* byPio = static_cast<u8*>(kalloc(2 * SECTOR_SIZE));
        u8* byDma = byPio + SECTOR_SIZE;
        if (ReadPIO28(0, SELF_TEST_SECTOR, byPio) == trDone) {
            for (u32 i = 0; i < SECTOR_SIZE; i++) byDma[i] = static_cast<u8>(~byPio[i]);   // differs everywhere
            works = TransferDMA28(0, SELF_TEST_SECTOR, 1, byDma, false) == trDone;
            for (u32 i = 0; works && i < SECTOR_SIZE; i++) works = byDma[i] == byPio[i];
        }
        kfree(byPio);
    }
    state.ide_devices[0].dma = works;
    if (!works) state.bus_master.base = 0;
    return works;
}

// Records the first failed transfer of a hook call in the device record.
void recordFailure(PStorage_Device device, TIOError error, u32 sector) {
    device->ioError = error;
    device->ioErrorSector = sector;
}

// Sectors one at a time by programmed I/O; false, with the failure recorded, at the first that fails.
bool transferPIO(PStorage_Device device, u32 firstSector, u32 count, u8* bytes, bool write) {
    const u8 drive = static_cast<u8>(device->controllerId);
    for (u32 i = 0; i < count; i++) {
        u8* sector = bytes + SECTOR_SIZE * i;
        const TTransferResult result =
            write ? WritePIO28(drive, firstSector + i, sector) : ReadPIO28(drive, firstSector + i, sector);
        if (result != trDone) {
            recordFailure(device, write ? ioWriteFailed : ioReadFailed, firstSector + i);
            return false;
        }
    }
    return true;
}

// Runs of up to DMA_MAX_SECTORS by DMA; a run that fails is done again by programmed I/O, which finds and
// records the sector that fails. What DMA writes stays in the drive's cache until the caller flushes.
void transfer(PStorage_Device device, u32 firstSector, u32 count, void* buffer, bool write) {
    const u8 drive = static_cast<u8>(device->controllerId);
    u8* bytes = static_cast<u8*>(buffer);
    if (drive >= DRIVE_SLOTS || !state.ide_devices[drive].dma) {
        transferPIO(device, firstSector, count, bytes, write);
        return;
    }
    for (u32 done = 0; done < count;) {
        const u32 run = count - done < DMA_MAX_SECTORS ? count - done : DMA_MAX_SECTORS;
        u8* part = bytes + SECTOR_SIZE * done;
        const TTransferResult result = TransferDMA28(drive, firstSector + done, run, part, write);
        if (result != trDone) {
            if (result == trTimeout) {
                InterruptGuard guard;
                resetChannel();
            }
            if (!transferPIO(device, firstSector + done, run, part, write)) return;
        }
        done += run;
    }
}

// The drive's cache flushed, for flushWrites. Programmed I/O flushes every sector it writes, so a drive that
// does not use DMA has nothing left in its cache.
void flush(PStorage_Device device, u32 lastSector) {
    const u8 drive = static_cast<u8>(device->controllerId);
    if (drive >= DRIVE_SLOTS || !state.ide_devices[drive].dma) return;
    InterruptGuard guard;
    if (withRetry([drive] { return flushAttempt(drive); }) != trDone) recordFailure(device, ioWriteFailed, lastSector);
}

}  // namespace

u32 sectorCount(const TIdentResponse& info) {
    return static_cast<u32>(info.words[IDENT_WORD_LBA28_LOW]) |
           (static_cast<u32>(info.words[IDENT_WORD_LBA28_HIGH]) << 16);
}

TIdentifyResult Identify_Device(u8, u8 select, void* destination) {
    TracerScope trace("IDE.Identify_Device");
    InterruptGuard guard;
    TIdentifyResult outcome = irIdentified;
    const TTransferResult result = withRetry([select, &outcome] {
        selectDrive(select);
        disableDriveInterrupts();
        if (status().floatingBus()) {
            outcome = irFloatingBus;
            return trBadAddress;
        }
        writeRegister(Reg::SectorCount, 0);
        writeRegister(Reg::LbaLow, 0);
        writeRegister(Reg::LbaMid, 0);
        writeRegister(Reg::LbaHigh, 0);
        issue(Command::Identify);
        if (status().noDrive()) {
            outcome = irNoDrive;
            return trBadAddress;
        }
        return waitFor(true);
    });
    if (result == trBadAddress) return outcome;
    if (result != trDone) return irDriveError;
    readSectorData(destination);
    return irIdentified;
}

TTransferResult ReadPIO28(u8 drive, u32 lba, void* buffer) {
    if (drive >= DRIVE_SLOTS || !validLBA(lba)) return trBadAddress;   // reaches no sector at all
    InterruptGuard guard;
    return withRetry([drive, lba, buffer] { return readAttempt(drive, lba, buffer); });
}

TTransferResult WritePIO28(u8 drive, u32 lba, const void* buffer) {
    TracerScope trace("IDE.WritePIO28");
    if (drive >= DRIVE_SLOTS || !validLBA(lba)) return trBadAddress;
    InterruptGuard guard;
    writeIntLn(drive);
    writeIntLn(static_cast<i32>(lba));
    return withRetry([drive, lba, buffer] { return writeAttempt(drive, lba, buffer); });
}

TTransferResult TransferDMA28(u8 drive, u32 lba, u32 count, void* buffer, bool write) {
    if (drive >= DRIVE_SLOTS || !state.ide_devices[drive].dma || state.bus_master.base == 0) return trBadAddress;
    if (count == 0 || count > DMA_MAX_SECTORS || lba >= LBA28_LIMIT || count > LBA28_LIMIT - lba) return trBadAddress;
    InterruptGuard guard;
    if (describeRegions(buffer, count * SECTOR_SIZE, state.bus_master.table, REGION_TABLE_ENTRIES, translate) == 0)
        return trBadAddress;
    const u8 direction = write ? 0 : BM_COMMAND_TO_MEMORY;
    bmWrite(BM_COMMAND, direction);   // stopped, before the table and the status change
    x86::port_write32(static_cast<u16>(state.bus_master.base + BM_TABLE), state.bus_master.tablePhysical);
    bmClearStatus();
    setUpTransfer(drive, lba);
    writeAddress(lba, count);
    issue(write ? Command::WriteDma : Command::ReadDma);
    bmWrite(BM_COMMAND, direction | BM_COMMAND_START);
    const TTransferResult result = waitForDma();
    bmWrite(BM_COMMAND, direction);   // stopped: a command that failed leaves the controller active
    status();                         // acknowledges the drive
    bmClearStatus();
    return result;
}

void readHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer) {
    transfer(device, firstSector, count, buffer, false);
}

void writeHook(PStorage_Device device, u32 firstSector, u32 count, void* buffer) {
    if (count == FLUSH_COUNT) flush(device, firstSector);
    else transfer(device, firstSector, count, buffer, true);
}

bool load(void* pciDevice) {
    TracerScope trace("ide.load");
    writeStringLn("[IDE] (LOAD) BEGIN");
    writeStringLn("[IDE] (INIT) CHECK FLOATING BUS");
    TIDE_Device& drive = state.ide_devices[0];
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
                // Before the drive registers: its registration reads the disk for volumes.
                const bool dma = setUpBusMaster(static_cast<const PCI::TPCI_Device*>(pciDevice), drive.info);
                device.transferMode = dma ? tmDMA : tmPIO;
                drive.exists = true;
                StorageManagment::register_device(&device);
            }
        }
    }
    writeStringLn("[IDE] (LOAD) END");
    return drive.exists;
}

const State& currentState() { return state; }

void setDriveIsMaster(u8 drive, bool isMaster) { state.ide_devices[drive].isMaster = isMaster; }

void reset() { state = {}; }

void init() {
    TracerScope trace("ide.init");
    writeStringLn("[IDE] (INIT) BEGIN");
    TDeviceIdentifier controller = {biPCI, ID_ANY, 0x01, 0x01, ID_ANY, ID_ANY, nullptr};   // mass storage, IDE
    driver_management::register_driver("IDE ATA Driver", &controller, load);
    writeStringLn("[IDE] (INIT) END");
}

}  // namespace IDE
