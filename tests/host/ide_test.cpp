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
        IDE::ide_devices[0].isMaster = true;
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
    IDE::ide_devices[0].isMaster = false;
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
    EXPECT_TRUE(IDE::ide_devices[0].exists);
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
