// The PCI bus driver over a scripted configuration space: how a header's rows become a TPCI_Device, which
// slots and functions the scan probes (multi-function bit, bridges and the buses behind them), the query by
// class, bus mastering, and the bounds of the device table and of a query's results.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "drivers/PCI.h"
#include "drivers/driver_management.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_pci.h"
#include "fakes/fake_x86.h"

namespace {

u32 countOf(const std::string& text, const std::string& part) {
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// What a driver that takes every PCI device was handed, copied during the call.
std::vector<PCI::TPCI_Device> offered;
bool takeEverything(void* device) {
    offered.push_back(*static_cast<PCI::TPCI_Device*>(device));
    return true;
}

struct Function {
    u8 bus, slot, func;
    bool operator==(const Function&) const = default;
};

class PciBus : public ::testing::Test {
protected:
    fake::ConfigSpace* space = nullptr;

    void SetUp() override {
        fake::boot_memory();
        space = &fake::install_config_space();
        driver_management::init();
        PCI::reset();
        offered.clear();
        const TDeviceIdentifier anyPci = {biPCI, ID_ANY, ID_ANY, ID_ANY, ID_ANY, ID_ANY, nullptr};
        driver_management::register_driver("everything", &anyPci, takeEverything);
    }

    std::vector<Function> recorded() const {
        std::vector<Function> list;
        for (u32 i = 0; i < PCI::currentState().device_count; i++)
            list.push_back({PCI::recordedDevice(i).bus, PCI::recordedDevice(i).slot, PCI::recordedDevice(i).func});
        return list;
    }
};

TEST_F(PciBus, RowsTwoThreeAndFifteenKeepTheirBytesFromMostToLeastSignificant) {
    fake::ConfigHeader& h = space->place(0, 4, 0, 0x8086, 0x100E, 0, 0, 0);
    h[1] = 0x02900107;   // status 0x0290, command 0x0107
    h[2] = 0x0C032001;   // class 0x0C, subclass 0x03, interface 0x20, revision 0x01
    h[3] = 0x40005010;   // BIST 0x40, header type 0x00, latency timer 0x50, cache line size 0x10
    for (u32 row = 4; row <= 9; row++) h[row] = 0xFEB00000 + row;
    h[10] = 0xCCCCCCC1;
    h[11] = 0x11001AF4;  // subsystem 0x1100, subsystem vendor 0x1AF4
    h[12] = 0xFEB80000;
    h[13] = 0x00000050;  // capabilities at 0x50
    h[15] = 0x0A0B010E;  // max latency 0x0A, min grant 0x0B, pin A, line 14

    PCI::scanBus(0);

    ASSERT_EQ(PCI::currentState().device_count, 1);
    ASSERT_EQ(offered.size(), 1u);
    for (const PCI::TPCI_Device* d : {&PCI::recordedDevice(0), static_cast<const PCI::TPCI_Device*>(&offered[0])}) {
        EXPECT_EQ(Function({d->bus, d->slot, d->func}), Function({0, 4, 0}));
        EXPECT_EQ(d->vendor_id, 0x8086);
        EXPECT_EQ(d->device_id, 0x100E);
        EXPECT_EQ(d->command, 0x0107);
        EXPECT_EQ(d->status, 0x0290);
        EXPECT_EQ(d->class_code, 0x0C);
        EXPECT_EQ(d->subclass, 0x03);
        EXPECT_EQ(d->prog_if, 0x20);
        EXPECT_EQ(d->revision_id, 0x01);
        EXPECT_EQ(d->BIST, 0x40);
        EXPECT_EQ(d->header_type, 0x00);
        EXPECT_EQ(d->latency_timer, 0x50);
        EXPECT_EQ(d->cache_line_size, 0x10);
        EXPECT_EQ(d->BAR0, 0xFEB00004u);
        EXPECT_EQ(d->BAR5, 0xFEB00009u);
        EXPECT_EQ(d->CIS_pointer, 0xCCCCCCC1u);
        EXPECT_EQ(d->subsystem_vendor_id, 0x1AF4);
        EXPECT_EQ(d->subsystem_id, 0x1100);
        EXPECT_EQ(d->expansion_ROM_base, 0xFEB80000u);
        EXPECT_EQ(d->capabilities_pointer, 0x50);
        EXPECT_EQ(d->max_latency, 0x0A);
        EXPECT_EQ(d->min_grant, 0x0B);
        EXPECT_EQ(d->interrupt_pin, 0x01);
        EXPECT_EQ(d->interrupt_line, 0x0E);
    }
    // The registration: bus PCI, vendor, class, subclass, interface, device ID; no extension.
    ASSERT_NE(driver_management::device_list(), nullptr);
    const TDeviceIdentifier* id = driver_management::device_list()->identifier;
    EXPECT_EQ(id->bus, biPCI);
    EXPECT_EQ(std::vector<u32>({id->id0, id->id1, id->id2, id->id3, id->id4}),
              std::vector<u32>({0x8086, 0x0C, 0x03, 0x20, 0x100E}));
    EXPECT_EQ(id->ex, nullptr);
    EXPECT_NE(fake::machine().serial_text().find("[PCI] Found Device: 0x00000000  0x00008086  0x0000000C  0x00000003  0x00000020 \r\n"),
              std::string::npos)
        << fake::machine().serial_text();
}

TEST_F(PciBus, OnlyMultiFunctionDevicesAreProbedBeyondFunctionZero) {
    space->place(0, 1, 0, 0x8086, 0x7000, 0x06, 0x01, 0x00, true);   // multi-function
    space->place(0, 1, 2, 0x8086, 0x7020, 0x0C, 0x03, 0x00);
    space->place(0, 1, 5, 0x8086, 0x7113, 0x06, 0x80, 0x00);
    space->place(0, 3, 0, 0x1234, 0x1111, 0x03, 0x00, 0x00);         // single function ...
    space->place(0, 3, 1, 0x1234, 0x2222, 0x03, 0x80, 0x00);         // ... so this one is never seen
    space->place(0, 7, 1, 0x1234, 0x3333, 0x03, 0x80, 0x00);         // function 0 absent: slot skipped

    PCI::scanBus(0);

    EXPECT_EQ(recorded(), std::vector<Function>({{0, 1, 0}, {0, 1, 2}, {0, 1, 5}, {0, 3, 0}}));
    EXPECT_EQ(offered.size(), 4u);
    EXPECT_EQ(countOf(fake::machine().serial_text(), "Found Device: "), 4u);
}

TEST_F(PciBus, BridgesAddBusesThatAreScannedInTurnAndAreNeverListed) {
    space->place(0, 0, 0, 0x8086, 0x1237, 0x06, 0x00, 0x00);
    space->placeBridge(0, 3, 0, 1, true);                             // multi-function bridge ...
    space->place(0, 3, 1, 0x1B36, 0x0002, 0x07, 0x00, 0x00);          // ... whose function 1 is not probed
    space->place(1, 5, 0, 0x106B, 0x003F, 0x0C, 0x03, 0x10);
    space->placeBridge(1, 6, 0, 2);                                   // a bridge behind the bridge
    space->place(2, 0, 0, 0x8086, 0x24CD, 0x0C, 0x03, 0x20);

    EXPECT_TRUE(PCI::load(nullptr));

    EXPECT_EQ(PCI::currentState().bus_count, 3);
    EXPECT_EQ(PCI::recordedBridge(1).secondary_bus, 1);
    EXPECT_EQ(PCI::recordedBridge(1).header_type & PCI::HEADER_LAYOUT, 1);
    EXPECT_EQ(PCI::recordedBridge(2).primary_bus, 1);
    EXPECT_EQ(recorded(), std::vector<Function>({{0, 0, 0}, {1, 5, 0}, {2, 0, 0}}));
    EXPECT_EQ(offered.size(), 3u);
    const std::string log = fake::machine().serial_text();
    EXPECT_EQ(countOf(log, "Found Device: "), 3u);
    const size_t bus0 = log.find("[PCI] Scanning Bus: 0 \r\n");
    const size_t bus1 = log.find("[PCI] Scanning Bus: 1 \r\n");
    const size_t bus2 = log.find("[PCI] Scanning Bus: 2 \r\n");
    ASSERT_NE(bus2, std::string::npos) << log;
    EXPECT_LT(bus0, bus1);
    EXPECT_LT(bus1, bus2);
    EXPECT_EQ(log.find("Scanning Bus: 3"), std::string::npos);
}

TEST_F(PciBus, AnEmptyBusRecordsAndLogsNothing) {
    PCI::scanBus(0);
    EXPECT_EQ(PCI::currentState().device_count, 0);
    EXPECT_EQ(driver_management::device_list(), nullptr);
    EXPECT_EQ(fake::machine().serial_text().find("Found Device"), std::string::npos);
    EXPECT_EQ(space->reads, 32u);   // row 0 of function 0 in each slot, nothing more
}

// Four bridges chain five buses; every other slot holds an eight-function device: 1240 functions in all.
TEST_F(PciBus, FunctionsBeyondTheDeviceTableAreReportedAndLeftOut) {
    for (u8 bus = 0; bus < 5; bus++) {
        if (bus < 4) space->placeBridge(bus, 0, 0, static_cast<u8>(bus + 1));
        for (u8 slot = 1; slot < 32; slot++)
            for (u8 f = 0; f < 8; f++) space->place(bus, slot, f, 0x8086, 0x1000 + slot, 0x02, 0x00, f, true);
    }

    PCI::load(nullptr);

    EXPECT_EQ(PCI::currentState().device_count, PCI::DEVICE_TABLE_SIZE);
    EXPECT_EQ(offered.size(), PCI::DEVICE_TABLE_SIZE);
    const std::string log = fake::machine().serial_text();
    EXPECT_EQ(countOf(log, "Found Device: "), PCI::DEVICE_TABLE_SIZE);
    EXPECT_EQ(countOf(log, "[PCI] Device table full"), 1u);
    // The last function recorded is the 1025th found: bus 4 holds the 993rd onward (4 * 248 before it).
    const PCI::TPCI_Device& last = PCI::recordedDevice(PCI::DEVICE_TABLE_SIZE - 1);
    EXPECT_EQ(Function({last.bus, last.slot, last.func}), Function({4, 5, 0}));
}

TEST_F(PciBus, SetBusMasterChangesOnlyBitTwoOfWhatItRead) {
    struct Case {
        u32 row1;
        bool enable;
        u32 written;
    };
    const Case cases[] = {
        {0x02B00107, false, 0x02B00103},
        {0x02B00103, true, 0x02B00107},
        {0x02B00107, true, 0x02B00107},
        {0xFFFFFFFB, false, 0xFFFFFFFB},
        {0x00000000, true, 0x00000004},
    };
    for (const Case& c : cases) {
        fake::ConfigSpace& s = fake::install_config_space();
        s.place(2, 9, 3, 0x8086, 0x100E, 0x02, 0x00, 0x00)[1] = c.row1;
        fake::machine().writes.clear();

        PCI::setBusMaster(2, 9, 3, c.enable);

        const u32 row1Address = 0x80000000u | (2u << 16) | (9u << 11) | (3u << 8) | (1u << 2);
        EXPECT_EQ(fake::machine().writes_to(0xCF8), std::vector<u32>({row1Address, row1Address}));
        EXPECT_EQ(fake::machine().writes_to(0xCFC), std::vector<u32>({c.written})) << std::hex << c.row1;
    }
}

class DeviceQuery : public ::testing::Test {
protected:
    fake::ConfigSpace* space = nullptr;

    void SetUp() override {
        fake::boot_memory();
        space = &fake::install_config_space();
        driver_management::init();
        PCI::reset();
    }
    // The next function the scan records: functions 0 of slots 0-31 of bus 0, then of bus 1, and so on.
    void add(u8 classCode, u8 subclass, u8 progIf, u16 device) {
        const u32 n = PCI::currentState().device_count;
        const u8 bus = static_cast<u8>(n / PCI::SLOTS_PER_BUS), slot = static_cast<u8>(n % PCI::SLOTS_PER_BUS);
        space->place(bus, slot, 0, 0x8086, device, classCode, subclass, progIf);
        ASSERT_TRUE(PCI::loadDeviceConfig(bus, slot, 0));
        fake::machine().writes.clear();   // the scan's log lines: the queries below are to add none
    }
    // The results array, with guard records right behind it.
    struct Results {
        PCI::TPCI_Device list[PCI::DEVICE_INFO_CAPACITY];
        PCI::TPCI_Device guard[4];
    };
    std::vector<u16> query(u8 classCode, u8 subclass, u8 progIf, Results& r) {
        u32 count = 1234;
        PCI::getDeviceInfo(classCode, subclass, progIf, count, r.list);
        std::vector<u16> ids;
        for (u32 i = 0; i < count && i < PCI::DEVICE_INFO_CAPACITY; i++) ids.push_back(r.list[i].device_id);
        EXPECT_LE(count, PCI::DEVICE_INFO_CAPACITY);
        return ids;
    }
};

TEST_F(DeviceQuery, MatchesClassAndSubclassAndTheInterfaceOrAnyForFF) {
    add(0x0C, 0x03, 0x00, 1);   // UHCI
    add(0x06, 0x00, 0x00, 2);   // host bridge
    add(0x0C, 0x03, 0x20, 3);   // EHCI
    add(0x0C, 0x03, 0x10, 4);   // OHCI
    add(0x0C, 0x05, 0x00, 5);   // SMBus: same class, other subclass
    add(0x0C, 0x03, 0x20, 6);   // EHCI
    Results r;
    EXPECT_EQ(query(0x0C, 0x03, 0xFF, r), std::vector<u16>({1, 3, 4, 6}));
    EXPECT_EQ(query(0x0C, 0x03, 0x20, r), std::vector<u16>({3, 6}));
    EXPECT_EQ(query(0x0C, 0x03, 0x30, r), std::vector<u16>({}));
    EXPECT_EQ(query(0x02, 0x00, 0xFF, r), std::vector<u16>({}));   // a class no device has
    EXPECT_EQ(fake::machine().serial_text(), "");
}

TEST_F(DeviceQuery, MoreThanThirtyTwoMatchesFillTheResultsAndSaySo) {
    for (u16 i = 0; i < 40; i++) add(0x0C, 0x03, 0x30, i);
    Results r;
    std::memset(r.guard, 0xA5, sizeof(r.guard));
    std::vector<u16> ids = query(0x0C, 0x03, 0xFF, r);
    ASSERT_EQ(ids.size(), PCI::DEVICE_INFO_CAPACITY);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), 31);
    for (u32 i = 0; i < sizeof(r.guard); i++) ASSERT_EQ(reinterpret_cast<u8*>(r.guard)[i], 0xA5) << i;
    EXPECT_EQ(countOf(fake::machine().serial_text(), "[PCI] Device query: more than 32 matches"), 1u);
}

}  // namespace
