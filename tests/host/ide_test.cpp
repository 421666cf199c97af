// The IDE driver against a scripted primary channel: the register sequence of a transfer, multi-sector hooks,
// the refused address, the order of a write, retries and waits bounded by the timer's count, and what load
// registers for a floating bus, an absent drive and an identified one; then bus-master DMA against a fake
// drive and controller: the region table, runs of many sectors, and failures found again sector by sector.
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_pci.h"
#include "fakes/fake_pit.h"
#include "fakes/fake_x86.h"
#include "drivers/IDE.h"
#include "drivers/IDE_timing.h"
#include "drivers/PCI.h"
#include "memory/heap.h"
#include "memory/vmemorymanager.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u8 STATUS_READY = 0x58;   // DRDY | DSC | DRQ: not busy, data wanted

class Ide : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        StorageManagment::init();
        IDE::reset();
        IDE::setDriveIsMaster(0, true);
        pit = &fake::install_pit();
        pit->clocks_per_latch = 1000;   // about 0.84 ms a poll: a 10 s wait gives up after some 12,000 polls
        status(STATUS_READY);
        words_read = 0;
        fake::machine().responders[0x1F0] = [this](u16) { return data(words_read++); };
        fake::machine().writes.clear();   // the memory managers' start-up lines
    }

    void status(u8 value) {
        fake::machine().responders[0x1F7] = [value](u16) { return value; };
    }
    virtual u32 data(u32 n) { return n & 0xFFFF; }
    u32 words_read = 0;
    fake::Pit* pit = nullptr;

    // Writes to the command block, in order, as (register, value).
    static std::vector<std::pair<u32, u32>> commandBlockWrites() {
        std::vector<std::pair<u32, u32>> out;
        for (const fake::PortWrite& w : fake::machine().writes)
            if (w.port >= 0x1F1 && w.port <= 0x1F7) out.push_back({w.port - 0x1F0u, w.value});
        return out;
    }
    static std::string serial() {
        auto bytes = fake::machine().serial_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(Ide, ReadSendsTheAddressInLbaRegistersAndTheTopNibbleInTheSelect) {
    u8 buffer[512] = {};
    IDE::ReadPIO28(0, 0x0ABCDEF1, buffer);
    const std::vector<std::pair<u32, u32>> expected = {
        {6, 0xEA}, {1, 0}, {2, 1}, {3, 0xF1}, {4, 0xDE}, {5, 0xBC}, {7, 0x20},
    };
    EXPECT_EQ(commandBlockWrites(), expected);
    EXPECT_EQ(fake::machine().writes_to(0x3F6), std::vector<u32>{0xFF});   // nIEN set, the rest as read
    EXPECT_EQ(words_read, 256u);
    EXPECT_EQ(buffer[2], 1);   // word 1, low byte first
    EXPECT_EQ(buffer[511], 0);
    // The slave uses 0xF0.
    IDE::setDriveIsMaster(0, false);
    fake::machine().writes.clear();
    IDE::ReadPIO28(0, 0x0000007F, buffer);
    EXPECT_EQ(commandBlockWrites().front(), (std::pair<u32, u32>{6, 0xF0}));
}

TEST_F(Ide, ReadHookReadsConsecutiveSectorsIntoConsecutiveSlices) {
    TStorage_Device device{};
    device.controllerId = 0;
    std::vector<u8> buffer(4 * 512, 0xAA);
    IDE::readHook(&device, 100, 4, buffer.data());
    std::vector<u32> lbaLow;
    for (auto [reg, value] : commandBlockWrites())
        if (reg == 3) lbaLow.push_back(value);
    EXPECT_EQ(lbaLow, (std::vector<u32>{100, 101, 102, 103}));
    for (u32 i = 0; i < 4; i++) {
        const u32 firstWord = i * 256;
        EXPECT_EQ(buffer[512 * i], firstWord & 0xFF) << i;
        EXPECT_EQ(buffer[512 * i + 1], (firstWord >> 8) & 0xFF) << i;
    }
}

TEST_F(Ide, AnAddressOfTwentyEightBitsOrMoreReachesNoSector) {
    std::vector<u8> buffer(512, 0x5C);
    IDE::ReadPIO28(0, 1u << 28, buffer.data());
    IDE::WritePIO28(0, 0xFFFFFFFF, buffer.data());
    EXPECT_TRUE(commandBlockWrites().empty());
    EXPECT_EQ(buffer, std::vector<u8>(512, 0x5C));
    EXPECT_NE(serial().find("IDE (writePIO28) ERROR: Invalid LBA!"), std::string::npos);
}

TEST_F(Ide, AWritePrintsDriveAndAddressThenSendsTheSectorAndFlushes) {
    u8 buffer[512];
    for (u32 i = 0; i < 512; i++) buffer[i] = static_cast<u8>(i * 3);
    IDE::WritePIO28(0, 100, buffer);
    // The log lines come before the WRITE SECTORS command.
    std::string beforeCommand;
    std::vector<u32> data;
    bool commandSeen = false;
    for (const fake::PortWrite& w : fake::machine().writes) {
        if (w.port == 0x3F8 && !commandSeen) beforeCommand += static_cast<char>(w.value);
        if (w.port == 0x1F7 && w.value == 0x30) commandSeen = true;
        if (w.port == 0x1F0) {
            EXPECT_TRUE(commandSeen);
            EXPECT_EQ(w.width, 2);
            data.push_back(w.value);
        }
    }
    EXPECT_EQ(beforeCommand, "0\r\n100\r\n");
    ASSERT_EQ(data.size(), 256u);
    EXPECT_EQ(data[1], buffer[2] + 256u * buffer[3]);
    std::vector<u32> commands;
    for (auto [reg, value] : commandBlockWrites())
        if (reg == 7) commands.push_back(value);
    EXPECT_EQ(commands, (std::vector<u32>{0x30, 0xE7}));
}

TEST_F(Ide, AStuckOrFailingDriveEndsThePollWithTheDriveErrorLine) {
    struct Case { u8 status; const char* what; };
    for (const Case& c : {Case{0x80, "busy for ever"}, Case{0x51, "ready with ERR"}, Case{0x59, "DRQ with ERR"},
                          Case{0x01, "ERR alone"}}) {
        fake::machine().writes.clear();
        status(c.status);
        words_read = 0;
        std::vector<u8> buffer(512, 0x11);
        IDE::ReadPIO28(0, 5, buffer.data());
        EXPECT_EQ(buffer, std::vector<u8>(512, 0x11)) << c.what;   // no data is taken from a failed command
        EXPECT_EQ(words_read, 0u) << c.what;
        EXPECT_NE(serial().find("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!"), std::string::npos) << c.what;
        // A write whose drive reports ERR sends no data.
        fake::machine().writes.clear();
        std::vector<u8> data(512, 0x22);
        IDE::WritePIO28(0, 5, data.data());
        u32 dataWrites = 0;
        for (const fake::PortWrite& w : fake::machine().writes) dataWrites += w.port == 0x1F0 ? 1 : 0;
        EXPECT_EQ(dataWrites, 0u) << c.what;
    }
}

// Drive errors and drives that never answer: each transfer says which, moves nothing further, and the hooks
// record the sector that failed and stop there.
TEST_F(Ide, FailedTransfersSayWhyAndMoveNothingFurther) {
    // Counted as the writes come, so that a million status reads stay cheap.
    size_t scanned = 0;
    u32 words = 0;
    auto dataWords = [&scanned, &words] {
        const std::vector<fake::PortWrite>& writes = fake::machine().writes;
        if (scanned > writes.size()) scanned = words = 0;
        for (; scanned < writes.size(); scanned++) words += writes[scanned].port == 0x1F0;
        return words;
    };
    auto commands = [] {
        std::vector<u32> out;
        for (auto [reg, value] : commandBlockWrites())
            if (reg == 7) out.push_back(value);
        return out;
    };
    // Status as the drive shows it: before the data went out, and after.
    struct Case { bool write; u8 before; u8 after; IDE::TTransferResult result; std::vector<u32> commands;
                  u32 words; const char* what; };
    const Case cases[] = {
        // Each failure is tried once more before it counts (the medium error's second try is refused).
        {false, 0x51, 0x51, IDE::trDriveError, {0x20, 0x20}, 0, "read, ERR"},
        {false, 0x70, 0x70, IDE::trDriveError, {0x20, 0x20}, 0, "read, device fault"},
        {false, 0x80, 0x80, IDE::trTimeout, {0x20, 0x20}, 0, "read, busy for ever"},
        {false, 0x50, 0x50, IDE::trTimeout, {0x20, 0x20}, 0, "read, never asks for data"},
        {true, 0x51, 0x51, IDE::trDriveError, {0x30, 0x30}, 0, "write, refused"},
        {true, 0x58, 0x51, IDE::trDriveError, {0x30, 0x30}, 256, "write, the medium fails"},
        {true, 0x58, 0xD0, IDE::trTimeout, {0x30, 0x30}, 256, "write, busy after the data"},
        {true, 0x58, 0x50, IDE::trDone, {0x30, 0xE7}, 256, "write, done"},
    };
    for (const Case& c : cases) {
        fake::machine().writes.clear();
        scanned = words = 0;
        fake::machine().responders[0x1F7] = [&c, &dataWords](u16) -> u32 {
            return dataWords() == 0 ? c.before : c.after;
        };
        std::vector<u8> buffer(512, 0x11);
        const IDE::TTransferResult result =
            c.write ? IDE::WritePIO28(0, 7, buffer.data()) : IDE::ReadPIO28(0, 7, buffer.data());
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(commands(), c.commands) << c.what;
        EXPECT_EQ(dataWords(), c.words) << c.what;
        if (!c.write) {
            EXPECT_EQ(buffer, std::vector<u8>(512, 0x11)) << c.what;
        }
        const bool errorLine = serial().find("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!") != std::string::npos;
        EXPECT_EQ(errorLine, c.result != IDE::trDone) << c.what;
    }
}

TEST_F(Ide, HooksRecordTheFirstFailedSectorAndStopThere) {
    for (bool write : {false, true}) {
        fake::machine().writes.clear();
        u32 commandsIssued = 0;
        // The second sector's command fails: ERR from then on.
        fake::machine().responders[0x1F7] = [&commandsIssued](u16) -> u32 {
            commandsIssued = 0;
            for (const fake::PortWrite& w : fake::machine().writes)
                commandsIssued += w.port == 0x1F7 && (w.value == 0x20 || w.value == 0x30);
            return commandsIssued >= 2 ? 0x51 : 0x58;
        };
        TStorage_Device device{};
        std::vector<u8> buffer(4 * 512, 0);
        (write ? IDE::writeHook : IDE::readHook)(&device, 100, 4, buffer.data());
        EXPECT_EQ(device.ioError, write ? ioWriteFailed : ioReadFailed);
        EXPECT_EQ(device.ioErrorSector, 101u);
        std::vector<u32> lbaLow;
        for (auto [reg, value] : commandBlockWrites())
            if (reg == 3) lbaLow.push_back(value);
        EXPECT_EQ(lbaLow, (std::vector<u32>{100, 101, 101})) << (write ? "write" : "read");   // 101 tried twice
    }
}

// With interrupts off the tick never moves, so a transfer waits on the drive's status alone: no bus-delay
// loop per register write (a millisecond of them is a thousand port-0x80 writes).
TEST_F(Ide, ATransferWaitsOnTheStatusNotOnTheClock) {
    u8 buffer[512] = {};
    fake::machine().writes.clear();
    ASSERT_EQ(IDE::WritePIO28(0, 9, buffer), IDE::trDone);
    ASSERT_EQ(IDE::ReadPIO28(0, 9, buffer), IDE::trDone);
    // Each port access carries its one bus delay: 2 x 256 data words and a few dozen register accesses.
    EXPECT_LT(fake::machine().writes_to(0x80).size(), 700u);
}

class IdeLoad : public Ide {
protected:
    std::vector<u16> identify = std::vector<u16>(256, 0);
    u32 data(u32 n) override { return identify[n % 256]; }
    static u32 devices() { return LL_Size(StorageManagment::get_device_list()); }
};

TEST_F(IdeLoad, WithoutADriveLoadEndsQuietlyAndRegistersNothing) {
    struct Case { u8 status; const char* what; };
    for (const Case& c : {Case{0xFF, "floating bus"}, Case{0x00, "no drive"}}) {
        fake::machine().writes.clear();
        status(c.status);
        EXPECT_FALSE(IDE::load(nullptr)) << c.what;
        EXPECT_EQ(serial(), "[IDE] (LOAD) BEGIN\r\n[IDE] (INIT) CHECK FLOATING BUS\r\n[IDE] (LOAD) END\r\n") << c.what;
        EXPECT_EQ(devices(), 0u) << c.what;
    }
}

TEST_F(IdeLoad, AnIdentifiedDriveIsRegisteredWithItsSectorCount) {
    identify[1] = 0x3FFF;
    identify[60] = 0x0000;
    identify[61] = 0x0004;   // 262144 sectors
    EXPECT_TRUE(IDE::load(nullptr));
    ASSERT_EQ(devices(), 1u);
    auto* d = static_cast<PStorage_Device>(LL_Get(StorageManagment::get_device_list(), 0));
    EXPECT_EQ(d->controller, ControllerIDE);
    EXPECT_EQ(d->controllerId, 0u);
    EXPECT_EQ(d->maxSectorCount, 262144u);
    EXPECT_EQ(d->sectorSize, 512u);
    EXPECT_EQ(StorageManagment::capacityMB(d), 128u);
    EXPECT_TRUE(IDE::currentState().ide_devices[0].exists);
    // IDENTIFY went to the master with the address registers cleared.
    const std::vector<std::pair<u32, u32>> expected = {{6, 0xA0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {7, 0xEC}};
    EXPECT_EQ(commandBlockWrites(), expected);
}

TEST_F(IdeLoad, AFailedIdentificationSaysSo) {
    identify[61] = 4;   // word 1 stays zero
    EXPECT_FALSE(IDE::load(nullptr));
    EXPECT_EQ(devices(), 0u);
    EXPECT_NE(serial().find("[IDE] (INIT) ERROR: DEVICE IDENT FAILED!"), std::string::npos);
}

}  // namespace

// --- Waits measured on the timer's count -------------------------------------------------------------------

struct DeadlineCase { u8 mode; u32 clocksPerLatch; const char* what; };
const DeadlineCase deadlineCases[] = {
    {2, 100, "rate generator, read often"},
    {3, 100, "square wave: the count falls by two a clock"},
    {2, 3000, "read less often than once a period: whole periods go uncounted"},
};

TEST(IdeDeadline, AWaitLastsAtLeastItsLimitOnTheTimersClock) {
    for (const DeadlineCase& c : deadlineCases) {
        fake::reset();
        fake::Pit& pit = fake::install_pit();
        pit.mode = c.mode;
        pit.clocks_per_latch = c.clocksPerLatch;
        IDE::TDeadline deadline(50);
        const u64 start = pit.clocks;
        u32 polls = 0;
        while (!deadline.passed()) ASSERT_LT(++polls, 1000000u) << c.what;
        const u64 waited = pit.clocks - start;
        EXPECT_GE(waited, IDE::pitClocks(50)) << c.what;
        if (c.clocksPerLatch < pit.reload) {   // read often enough, it ends within 1% of its limit
            EXPECT_LE(waited, IDE::pitClocks(50) * 101 / 100) << c.what;
        }
    }
}

// The old limit was a million status reads; a drive that stays busy longer than that, but well within the
// time a command may take, is waited for.
TEST_F(Ide, ADriveBusyForMoreThanAMillionStatusReadsIsWaitedFor) {
    pit->clocks_per_latch = 1;   // a poll takes under a microsecond of the timer's time
    u32 reads = 0;
    fake::machine().responders[0x1F7] = [&reads](u16) -> u32 { return ++reads < 1200000 ? 0x80 : STATUS_READY; };
    u8 buffer[512] = {};
    EXPECT_EQ(IDE::ReadPIO28(0, 3, buffer), IDE::trDone);
    EXPECT_EQ(words_read, 256u);
    EXPECT_EQ(serial().find("DRIVE ERROR"), std::string::npos);
}

// A drive that stays busy: the first command is given up after ten seconds of the timer's time, the channel is
// reset (SRST pulsed), the command is sent once more, and only then is the error reported.
TEST_F(Ide, AStuckDriveIsGivenTenSecondsThenResetAndTriedOnceMore) {
    status(0x80);
    std::vector<u64> commandTimes;
    std::vector<u64> controlTimes;
    std::vector<u32> controls;
    auto before = fake::machine().on_write;
    fake::machine().on_write = [&, before](u16 port, u32 value) {
        if (port == 0x1F7) commandTimes.push_back(pit->clocks);
        if (port == 0x3F6) {
            controls.push_back(value);
            controlTimes.push_back(pit->clocks);
        }
        if (before) before(port, value);
    };
    u8 buffer[512] = {};
    EXPECT_EQ(IDE::ReadPIO28(0, 3, buffer), IDE::trTimeout);
    ASSERT_EQ(commandTimes.size(), 2u);
    // SRST set, then cleared, between the two commands (the other writes set nIEN for a transfer).
    std::vector<u32> resets;
    for (size_t i = 0; i < controls.size(); i++)
        if (controlTimes[i] > commandTimes[0] && controlTimes[i] < commandTimes[1]) resets.push_back(controls[i]);
    EXPECT_EQ(resets, (std::vector<u32>{0x06, 0x02}));
    const u64 firstWait = controlTimes[std::find(controls.begin(), controls.end(), 0x06u) - controls.begin()] -
                          commandTimes[0];
    EXPECT_GE(firstWait, IDE::pitClocks(IDE::COMMAND_WAIT_MS));
    EXPECT_LE(firstWait, IDE::pitClocks(IDE::COMMAND_WAIT_MS) * 101 / 100);
    EXPECT_NE(serial().find("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!"), std::string::npos);
}

TEST_F(Ide, ADriveThatFailsOnceIsNotReported) {
    u32 commands = 0;
    auto before = fake::machine().on_write;
    fake::machine().on_write = [&commands, before](u16 port, u32 value) {
        if (port == 0x1F7 && value == 0x20) commands++;
        if (before) before(port, value);
    };
    fake::machine().responders[0x1F7] = [&commands](u16) -> u32 { return commands < 2 ? 0x51 : STATUS_READY; };
    u8 buffer[512] = {};
    EXPECT_EQ(IDE::ReadPIO28(0, 3, buffer), IDE::trDone);
    EXPECT_EQ(commands, 2u);
    EXPECT_EQ(words_read, 256u);
    EXPECT_EQ(serial().find("DRIVE ERROR"), std::string::npos);
}

// --- Bus-master DMA ------------------------------------------------------------------------------------------

// Regions for buffers placed at chosen virtual addresses, translated by a table of 4 MiB pages.
u32 pageFrames[1024];
u32 translateByTable(u32 address) { return pageFrames[address >> 22] + (address & 0x3FFFFF); }

TEST(IdeRegions, ARegionEndsAtEvery64KiBBoundaryAndPageBoundary) {
    for (u32 i = 0; i < 1024; i++) pageFrames[i] = i << 22;   // virtual = physical, except:
    pageFrames[0x300] = 0;                                     // 0xC0000000: the kernel window onto 0
    pageFrames[0x301] = 0x00800000;                            // and the page after it lies elsewhere
    struct Case { u32 address; u32 bytes; std::vector<IDE::TPhysicalRegion> regions; const char* what; };
    const Case cases[] = {
        {0x00100000, 512, {{0x00100000, 512, 0x8000}}, "one sector"},
        {0x0010FE00, 1024, {{0x0010FE00, 512, 0}, {0x00110000, 512, 0x8000}}, "across a 64 KiB boundary"},
        {0x00100000, 0x10000, {{0x00100000, 0, 0x8000}}, "exactly 64 KiB: a count of 0"},
        {0x0010F000, 0x20000, {{0x0010F000, 0x1000, 0}, {0x00110000, 0, 0}, {0x00120000, 0xF000, 0x8000}},
         "128 KiB from inside a block: three regions"},
        {0xC03FFE00, 1024, {{0x003FFE00, 512, 0}, {0x00800000, 512, 0x8000}},
         "across a 4 MiB page: each page's own frame"},
    };
    for (const Case& c : cases) {
        IDE::TPhysicalRegion table[IDE::REGION_TABLE_ENTRIES] = {};
        const u32 count = IDE::describeRegions(reinterpret_cast<void*>(c.address), c.bytes, table,
                                               IDE::REGION_TABLE_ENTRIES, translateByTable);
        ASSERT_EQ(count, c.regions.size()) << c.what;
        for (u32 i = 0; i < count; i++) {
            EXPECT_EQ(table[i].base, c.regions[i].base) << c.what << " " << i;
            EXPECT_EQ(table[i].bytes, c.regions[i].bytes) << c.what << " " << i;
            EXPECT_EQ(table[i].flags, c.regions[i].flags) << c.what << " " << i;
        }
    }
    // What cannot be described: answered 0, so the caller moves the sectors by programmed I/O instead.
    IDE::TPhysicalRegion table[2] = {};
    EXPECT_EQ(IDE::describeRegions(reinterpret_cast<void*>(0x00100002), 512, table, 2, translateByTable), 0u);
    EXPECT_EQ(IDE::describeRegions(reinterpret_cast<void*>(0x00100000), 511, table, 2, translateByTable), 0u);
    EXPECT_EQ(IDE::describeRegions(reinterpret_cast<void*>(0x00100000), 0, table, 2, translateByTable), 0u);
    EXPECT_EQ(IDE::describeRegions(reinterpret_cast<void*>(0x0010F000), 0x20000, table, 2, translateByTable), 0u);
}

// A drive and a bus-master function that act on what the driver writes: PIO commands through the data
// register, DMA commands through the region table in (host) memory, failing sectors ending a command with ERR.
// Heap pages are given frames so that a physical address + 0xC0000000 is the host address again.
class FakeDrive {
public:
    static constexpr u16 BM_BASE = 0xC000;
    std::vector<u8> disk = std::vector<u8>(4096 * 512);
    std::vector<u16> identify = std::vector<u16>(256, 0);
    std::set<u32> failing;        // a command touching one of these sectors ends with ERR
    bool dmaMovesNothing = false; // ends DMA commands as done without moving a byte
    bool controllerError = false; // the bus-master function reports an error instead of moving data
    bool failFlush = false;       // FLUSH CACHE ends with ERR
    // A slow command: for this many status reads after the start the controller is active and the drive wants
    // data; for as many more the controller is at the end of its table (and interrupted) while the drive is
    // still busy putting the sectors on the medium, which they reach only when it leaves BSY.
    u32 slowReads = 0;
    u32 flushesBeforeTheEnd = 0;  // FLUSH CACHE commands sent while a DMA command was not over
    struct Command { u8 code; u32 lba; u32 count; };
    std::vector<Command> commands;
    std::vector<u32> features;    // SET FEATURES: features << 8 | sector count

    FakeDrive() {
        identify[1] = 0x3FFF;
        identify[49] = 1u << 8;   // DMA
        identify[60] = 4096;
        identify[63] = 0x0007;    // multiword DMA modes 0-2, none selected
        for (size_t i = 0; i < disk.size(); i++) disk[i] = static_cast<u8>(i * 13 + (i >> 9));
        for (u32 k = 0; k < fake::HEAP_ARENA_PAGES; k++) {
            const u32 host = static_cast<u32>(reinterpret_cast<uintptr_t>(fake::heap_arena_page(k)));
            vmemorymanager::kernel_page_directory()->entries[host >> 22] = (host - 0xC0000000u) | 0x83;
        }
        fake::Machine& m = fake::machine();
        m.on_write = [this](u16 port, u32 value) { write(port, value); };
        m.responders[0x1F7] = [this](u16) { return statusRead(); };
        m.responders[0x3F6] = [this](u16) { return statusRead(); };
        m.responders[0x1F0] = [this](u16) -> u32 {
            if (pio.empty()) return 0;
            const u16 w = pio.front();
            pio.erase(pio.begin());
            if (pio.empty()) status = READY;
            return w;
        };
        m.responders[BM_BASE + 2] = [this](u16) { return bmStatus; };
        m.responders[BM_BASE] = [this](u16) { return bmCommand; };
    }

    PCI::TPCI_Device pci() const {
        PCI::TPCI_Device d{};
        d.bus = 0;
        d.slot = 1;
        d.func = 1;
        d.class_code = 0x01;
        d.subclass = 0x01;
        d.prog_if = 0x80;      // bus master
        d.command = 0x0001;    // I/O space on
        d.BAR4 = BM_BASE | 1;
        return d;
    }
    u32 count(u8 code) const {
        u32 n = 0;
        for (const Command& c : commands) n += c.code == code;
        return n;
    }

private:
    static constexpr u8 READY = 0x50, DATA = 0x58, FAILED = 0x51;
    u8 regs[8] = {};
    u8 status = READY;
    u8 bmCommand = 0, bmStatus = 0;
    u32 bmTable = 0;
    std::vector<u16> pio;
    u32 pioWriteLba = 0;
    bool dmaPending = false;
    Command pending{};
    u32 slowLeft = 0;   // status reads until a slow command ends

    u8 statusRead() {
        if (slowLeft == 0) return status;
        if (--slowLeft == slowReads) {
            bmStatus = static_cast<u8>((bmStatus & ~0x01) | 0x04);   // the controller is done with the table
            status = 0x80;                                            // the drive is not
        }
        if (slowLeft == 0) runDma();
        return status;
    }

    u32 lba() const { return regs[3] | regs[4] << 8 | regs[5] << 16 | (regs[6] & 0x0Fu) << 24; }
    bool touchesFailing(u32 first, u32 n) const {
        for (u32 s = first; s < first + n; s++)
            if (failing.count(s)) return true;
        return false;
    }
    static u8* host(u32 physical) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(physical + 0xC0000000u)); }

    void write(u16 port, u32 value) {
        if (port >= 0x1F1 && port <= 0x1F6) regs[port - 0x1F0] = static_cast<u8>(value);
        else if (port == 0x1F7) execute(static_cast<u8>(value));
        else if (port == 0x1F0 && pioWriteLba != 0xFFFFFFFF) pioWord(static_cast<u16>(value));
        else if (port == BM_BASE + 4) bmTable = value;
        else if (port == BM_BASE + 2) bmStatus = static_cast<u8>((bmStatus & ~(value & 0x06)) & 0x9F) | (value & 0x60);
        else if (port == BM_BASE) {
            const bool starts = (value & 1) && !(bmCommand & 1);
            bmCommand = static_cast<u8>(value);
            if (starts) {
                bmStatus |= 0x01;
                if (dmaPending && slowReads != 0) slowLeft = 2 * slowReads;
                else if (dmaPending) runDma();
            }
            if (!(value & 1)) bmStatus &= ~0x01;
        }
    }

    void execute(u8 code) {
        const u32 n = regs[2] == 0 ? 256 : regs[2];
        commands.push_back({code, lba(), n});
        pioWriteLba = 0xFFFFFFFF;
        switch (code) {
        case 0xEC:
            pio.assign(identify.begin(), identify.end());
            status = DATA;
            break;
        case 0x20:
            if (touchesFailing(lba(), 1)) { status = FAILED; break; }
            pio.clear();
            for (u32 k = 0; k < 256; k++) pio.push_back(disk[lba() * 512 + 2 * k] | disk[lba() * 512 + 2 * k + 1] << 8);
            status = DATA;
            break;
        case 0x30:
            if (touchesFailing(lba(), 1)) { status = FAILED; break; }
            pioWriteLba = lba();
            pioWords = 0;
            status = DATA;
            break;
        case 0xC8:
        case 0xCA:
            pending = commands.back();
            dmaPending = true;
            status = DATA;   // as QEMU's drive shows it while the controller moves the data
            break;
        case 0xEF:
            features.push_back(static_cast<u32>(regs[1]) << 8 | regs[2]);
            status = READY;
            break;
        case 0xE7:
            if (dmaPending || slowLeft != 0) flushesBeforeTheEnd++;
            status = failFlush ? FAILED : READY;
            break;
        default:
            status = READY;   // the rest
        }
    }

    u32 pioWords = 0;
    void pioWord(u16 w) {
        const u32 at = pioWriteLba * 512 + 2 * pioWords;
        disk[at] = static_cast<u8>(w);
        disk[at + 1] = static_cast<u8>(w >> 8);
        if (++pioWords == 256) {
            status = READY;
            pioWriteLba = 0xFFFFFFFF;
        }
    }

    void runDma() {
        dmaPending = false;
        if (controllerError) {
            bmStatus = static_cast<u8>((bmStatus | 0x02) & ~0x01);
            status = READY;
            return;
        }
        if (touchesFailing(pending.lba, pending.count)) {
            bmStatus &= ~0x01;
            status = FAILED;
            return;
        }
        const bool toMemory = pending.code == 0xC8;
        EXPECT_EQ(toMemory, (bmCommand & 0x08) != 0) << "the direction bit";
        u32 moved = 0;
        for (u32 e = 0;; e++) {
            const u8* entry = host(bmTable + 8 * e);
            u32 base, bytes;
            u16 b16, flags;
            std::memcpy(&base, entry, 4);
            std::memcpy(&b16, entry + 4, 2);
            std::memcpy(&flags, entry + 6, 2);
            bytes = b16 == 0 ? 0x10000 : b16;
            EXPECT_EQ(base / 0x10000, (base + bytes - 1) / 0x10000) << "a region crosses 64 KiB";
            if (!dmaMovesNothing) {
                u8* at = disk.data() + pending.lba * 512 + moved;
                if (toMemory) std::memcpy(host(base), at, bytes);
                else std::memcpy(at, host(base), bytes);
            }
            moved += bytes;
            if (flags & 0x8000) break;
        }
        EXPECT_EQ(moved, pending.count * 512) << "the table describes the command's sectors";
        bmStatus &= ~0x01;   // at the end of the table
        status = READY;
    }
};

class IdeDma : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        StorageManagment::init();
        IDE::reset();
        drive = new FakeDrive();
        fake::install_config_space();
        fake::install_pit();
    }
    void TearDown() override { delete drive; }
    PStorage_Device loaded() {
        PCI::TPCI_Device pci = drive->pci();
        x86::sti();   // the PCI scan runs with interrupts on: load takes them off where it talks to the drive
        EXPECT_TRUE(IDE::load(&pci));
        EXPECT_TRUE(x86::interrupts_enabled());
        return static_cast<PStorage_Device>(LL_Get(StorageManagment::get_device_list(), 0));
    }
    static std::string serial() { return fake::machine().serial_text(); }
    FakeDrive* drive = nullptr;
};

TEST_F(IdeDma, LoadUsesTheBusMasterFunctionWhenItWorksAndProgrammedIOOtherwise) {
    PStorage_Device device = loaded();
    EXPECT_EQ(device->transferMode, tmDMA);
    EXPECT_TRUE(IDE::currentState().ide_devices[0].dma);
    EXPECT_EQ(drive->features, std::vector<u32>{0x0322});   // transfer mode: multiword DMA 2, the fastest offered
    // Bus mastering switched on in the function's command register (row 1 of 0:1.1).
    const std::vector<u32> addresses = fake::machine().writes_to(0xCF8);
    const std::vector<u32> values = fake::machine().writes_to(0xCFC);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(addresses.back(), 0x80000000u | 1u << 11 | 1u << 8 | 1u << 2);
    EXPECT_NE(values.back() & 0x4, 0u);
    // The table the commands use is where its register says, off every 64 KiB boundary.
    const IDE::TBusMaster& bm = IDE::currentState().bus_master;
    EXPECT_EQ(bm.tablePhysical, vmemorymanager::vtop(reinterpret_cast<u32>(bm.table)));
    EXPECT_EQ(bm.tablePhysical % IDE::REGION_TABLE_BYTES, 0u);

    struct Case { const char* what; void (*change)(FakeDrive&, PCI::TPCI_Device&); };
    const Case cases[] = {
        {"no bus-master function", [](FakeDrive&, PCI::TPCI_Device& p) { p.prog_if = 0x00; }},
        {"BAR4 not in I/O space", [](FakeDrive&, PCI::TPCI_Device& p) { p.BAR4 = 0xFEB00000; }},
        {"I/O space off", [](FakeDrive&, PCI::TPCI_Device& p) { p.command = 0; }},
        {"a drive without DMA", [](FakeDrive& d, PCI::TPCI_Device&) { d.identify[49] = 0; }},
        {"a DMA that moves nothing", [](FakeDrive& d, PCI::TPCI_Device&) { d.dmaMovesNothing = true; }},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        PCI::TPCI_Device pci = drive->pci();
        c.change(*drive, pci);
        ASSERT_TRUE(IDE::load(&pci)) << c.what;
        auto* d = static_cast<PStorage_Device>(LL_Get(StorageManagment::get_device_list(), 0));
        EXPECT_EQ(d->transferMode, tmPIO) << c.what;
        EXPECT_FALSE(IDE::currentState().ide_devices[0].dma) << c.what;
        // And its sectors still move.
        std::vector<u8> buffer(2 * 512);
        d->readHook(d, 10, 2, buffer.data());
        EXPECT_EQ(d->ioError, ioNone) << c.what;
        EXPECT_EQ(0, std::memcmp(buffer.data(), drive->disk.data() + 10 * 512, 1024)) << c.what;
        // Programmed I/O flushed each sector as it wrote it: a flush has nothing to send.
        d->writeHook(d, 20, 2, buffer.data());
        const size_t sent = drive->commands.size();
        flushWrites(d, 21);
        EXPECT_EQ(drive->commands.size(), sent) << c.what;
        EXPECT_EQ(d->ioError, ioNone) << c.what;
    }
    TearDown();
    SetUp();
    EXPECT_TRUE(IDE::load(nullptr));   // no PCI record at all
    EXPECT_EQ(static_cast<PStorage_Device>(LL_Get(StorageManagment::get_device_list(), 0))->transferMode, tmPIO);
}

// Writes stay in the drive's cache: a write hook call sends no FLUSH CACHE, a flush (a call of no sectors)
// sends exactly one and nothing else, and a flush the drive fails is tried twice, reported with the drive
// error line and recorded as a write failure of the sector the call names.
TEST_F(IdeDma, HooksMoveRunsOf256SectorsPerCommandAndFlushOnlyWhenAsked) {
    PStorage_Device device = loaded();
    drive->commands.clear();
    const u32 sectors = 300;
    u8* buffer = static_cast<u8*>(kalloc(sectors * 512));
    device->readHook(device, 1000, sectors, buffer);
    EXPECT_EQ(device->ioError, ioNone);
    EXPECT_EQ(0, std::memcmp(buffer, drive->disk.data() + 1000 * 512, sectors * 512));
    ASSERT_EQ(drive->commands.size(), 2u);
    EXPECT_EQ(drive->commands[0].code, 0xC8);
    EXPECT_EQ(drive->commands[0].lba, 1000u);
    EXPECT_EQ(drive->commands[0].count, 256u);
    EXPECT_EQ(drive->commands[1].lba, 1256u);
    EXPECT_EQ(drive->commands[1].count, 44u);

    drive->commands.clear();
    for (u32 i = 0; i < sectors * 512; i++) buffer[i] = static_cast<u8>(i * 5 + 1);
    device->writeHook(device, 2000, sectors, buffer);
    EXPECT_EQ(device->ioError, ioNone);
    EXPECT_EQ(0, std::memcmp(buffer, drive->disk.data() + 2000 * 512, sectors * 512));
    EXPECT_EQ(drive->count(0xCA), 2u);
    EXPECT_EQ(drive->count(0xE7), 0u);
    EXPECT_EQ(drive->count(0x30), 0u);
    // Nothing on the log: the DMA path writes no per-sector lines.
    EXPECT_EQ(serial().find("2000\r\n"), std::string::npos);

    drive->commands.clear();
    flushWrites(device, 2299);
    EXPECT_EQ(device->ioError, ioNone);
    ASSERT_EQ(drive->commands.size(), 1u);
    EXPECT_EQ(drive->commands[0].code, 0xE7);

    drive->commands.clear();
    drive->failFlush = true;
    flushWrites(device, 2299);
    EXPECT_EQ(device->ioError, ioWriteFailed);
    EXPECT_EQ(device->ioErrorSector, 2299u);
    EXPECT_EQ(drive->count(0xE7), 2u);
    EXPECT_EQ(drive->commands.size(), 2u);
    EXPECT_NE(serial().find("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!"), std::string::npos);
    kfree(buffer);
}

// A DMA command that fails is done again sector by sector by programmed I/O: the sectors before the bad one
// move, the bad one is tried twice and reported, and nothing after it moves, exactly as without DMA.
TEST_F(IdeDma, AFailedRunIsFoundAgainSectorBySectorAndReportedAsWithoutDma) {
    struct Case { bool write; bool controllerError; const char* what; };
    const Case cases[] = {
        {false, false, "read, the drive fails a sector"},
        {true, false, "write, the drive fails a sector"},
        {false, true, "read, the controller fails"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        PStorage_Device device = loaded();
        drive->commands.clear();
        fake::machine().writes.clear();
        u8* buffer = static_cast<u8*>(kalloc(8 * 512));
        std::memset(buffer, 0x77, 8 * 512);
        const std::vector<u8> before(drive->disk.begin() + 100 * 512, drive->disk.begin() + 108 * 512);
        if (c.controllerError) drive->controllerError = true;
        else drive->failing = {103};
        (c.write ? device->writeHook : device->readHook)(device, 100, 8, buffer);
        if (c.controllerError) {
            // The drive itself is fine: programmed I/O moves every sector.
            EXPECT_EQ(device->ioError, ioNone) << c.what;
            EXPECT_EQ(0, std::memcmp(buffer, before.data(), 8 * 512)) << c.what;
            EXPECT_EQ(drive->count(0x20), 8u) << c.what;
            EXPECT_EQ(serial().find("DRIVE ERROR"), std::string::npos) << c.what;
            kfree(buffer);
            continue;
        }
        EXPECT_EQ(device->ioError, c.write ? ioWriteFailed : ioReadFailed) << c.what;
        EXPECT_EQ(device->ioErrorSector, 103u) << c.what;
        std::vector<u32> pioLbas;
        for (const FakeDrive::Command& k : drive->commands)
            if (k.code == (c.write ? 0x30 : 0x20)) pioLbas.push_back(k.lba);
        EXPECT_EQ(pioLbas, (std::vector<u32>{100, 101, 102, 103, 103})) << c.what;
        EXPECT_EQ(drive->count(c.write ? 0xCA : 0xC8), 1u) << c.what;
        EXPECT_NE(serial().find("[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!"), std::string::npos) << c.what;
        if (c.write) {   // the sectors before the bad one reached the disk, those after it did not
            EXPECT_EQ(0, std::memcmp(drive->disk.data() + 100 * 512, buffer, 3 * 512)) << c.what;
            EXPECT_EQ(0, std::memcmp(drive->disk.data() + 104 * 512, before.data() + 4 * 512, 4 * 512)) << c.what;
        } else {
            EXPECT_EQ(0, std::memcmp(buffer, before.data(), 3 * 512)) << c.what;
        }
        kfree(buffer);
    }
}

// A slow drive: the controller reaches the end of its table long before the drive has the sectors on the
// medium. A write hook returns only once they are there, and its cache flush follows the command's end; a
// read hook answers only once the data are in the buffer.
TEST_F(IdeDma, AHookWaitsForTheDriveNotForTheController) {
    PStorage_Device device = loaded();
    drive->slowReads = 5000;
    drive->commands.clear();
    u8* buffer = static_cast<u8*>(kalloc(8 * 512));   // on the heap, which the controller reaches
    u8* back = buffer + 4 * 512;
    for (u32 i = 0; i < 4 * 512; i++) buffer[i] = static_cast<u8>(i * 3 + 7);
    device->writeHook(device, 300, 4, buffer);
    EXPECT_EQ(device->ioError, ioNone);
    EXPECT_EQ(0, std::memcmp(drive->disk.data() + 300 * 512, buffer, 4 * 512));
    EXPECT_EQ(drive->count(0x30), 0u);   // not done again by programmed I/O: the slow command was waited for
    flushWrites(device, 303);            // the flush that follows goes out after the command is over
    EXPECT_EQ(device->ioError, ioNone);
    EXPECT_EQ(drive->flushesBeforeTheEnd, 0u);
    EXPECT_EQ(drive->count(0xE7), 1u);

    std::memset(back, 0, 4 * 512);
    device->readHook(device, 300, 4, back);
    EXPECT_EQ(device->ioError, ioNone);
    EXPECT_EQ(0, std::memcmp(back, buffer, 4 * 512));
    EXPECT_EQ(drive->count(0x20), 0u);
    EXPECT_EQ(serial().find("DRIVE ERROR"), std::string::npos);
    kfree(buffer);
}
