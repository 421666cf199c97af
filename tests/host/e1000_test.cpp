// The E1000 driver over a fake register block behind the machine layer's MMIO (and its I/O-port window): the
// BAR decoding, the bring-up register values, the MAC from the EEPROM or the receive address, the rings'
// alignment, the transmit descriptors and the receive loop as a card would drive them.
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <vector>
#include "drivers/PCI.h"
#include "platform/isr.h"
#include "memory/vmemorymanager.h"
#include "net_fixture.h"

namespace {

using namespace nettest;

constexpr u32 BAR_MEMORY = 0xFEB80000;
constexpr u16 IO_PORT = 0xC040;

// The card: a register file, an EEPROM behind EERD, transmit descriptors completed on each TDT write (which
// raises the written-back cause, as the descriptors ask for a report), and whatever a test has it do when
// descriptors are handed back (RDT written) or the causes are read.
struct FakeCard {
    std::map<u16, u32> regs;
    std::vector<u16> eeprom = {0x0008, 0xE627, 0x813F};
    bool eepromPresent = true;
    bool completesSends = true;
    std::vector<std::pair<u16, u32>> writes;   // every register write, in order
    std::function<void()> onTailWrite;
    std::function<void()> onCauseRead;
    std::vector<u16> accesses;   // every register read or written, in order
    u16 ioSelected = 0;

    u32 read(u16 offset) {
        accesses.push_back(offset);
        if (offset == E1000::ICR) {
            if (onCauseRead) onCauseRead();
            const u32 cause = regs[E1000::ICR];
            regs[E1000::ICR] = 0;   // reading clears it
            return cause;
        }
        return regs[offset];
    }

    void write(u16 offset, u32 value) {
        accesses.push_back(offset);
        writes.push_back({offset, value});
        if (offset == E1000::EERD) {
            if (!eepromPresent) return;
            const u32 word = (value >> 8) & 0xFF;
            regs[offset] = E1000::EERD_DONE | (word < eeprom.size() ? static_cast<u32>(eeprom[word]) << 16 : 0);
            return;
        }
        regs[offset] = value;
        if (offset == E1000::RDT && onTailWrite) onTailWrite();
        if (offset == E1000::TDT && completesSends) {
            for (u32 i = 0; i < E1000::TX_DESCRIPTORS; i++) E1000::currentState().txDescs[i]->status = E1000::DESC_DONE;
            regs[E1000::ICR] |= E1000::ICR_TXDW;
        }
    }

    std::vector<u32> writesTo(u16 offset) const {
        std::vector<u32> values;
        for (const auto& [o, v] : writes)
            if (o == offset) values.push_back(v);
        return values;
    }
};
FakeCard* card = nullptr;

std::vector<Bytes> upward;   // what the driver handed to the registry
void keepFrame(u8* buffer, u16 length, PPacketContext) { upward.emplace_back(buffer, buffer + length); }
// A layer that answers every frame with the frame itself, from inside the interrupt.
void answerFrame(u8* buffer, u16 length, PPacketContext) {
    upward.emplace_back(buffer, buffer + length);
    E1000::sendPacket(buffer, length);
}

class E1000Driver : public ::testing::Test {
protected:
    FakeCard fakeCard;
    PCI::TPCI_Device device{};

    void SetUp() override {
        fake::boot_memory();
        initTerminal();
        net::reset();
        E1000::reset();
        upward.clear();
        card = &fakeCard;
        fake::machine().mmio_read = [](u32 address) { return card->read(static_cast<u16>(address - BAR_MEMORY)); };
        fake::machine().mmio_write = [](u32 address, u32 value) {
            card->write(static_cast<u16>(address - BAR_MEMORY), value);
        };
        device.vendor_id = E1000::VENDOR_INTEL;
        device.device_id = E1000::DEVICE_E1000;
        device.BAR0 = BAR_MEMORY;
        device.interrupt_line = 11;
    }

    void TearDown() override {
        isr_reset();   // the card's handler goes with every other hook
        E1000::reset();
        net::reset();
        card = nullptr;
        fake::reset();
    }

    bool load() { return E1000::loadE1000(&device); }

    // The card puts a frame, or a piece of one that does not end there, into descriptor i and marks it done.
    static void arrive(u32 i, const Bytes& frame, bool endOfPacket = true) {
        std::copy(frame.begin(), frame.end(), E1000::currentState().rxBuffers[i]);
        E1000::currentState().rxDescs[i]->length = static_cast<u16>(frame.size());
        E1000::currentState().rxDescs[i]->status = E1000::DESC_DONE | (endOfPacket ? E1000::RX_END_OF_PACKET : 0);
    }
};

TEST_F(E1000Driver, LoadProgramsTheRingsAndTheCardAsItExpectsThem) {
    ASSERT_TRUE(load());
    EXPECT_EQ(E1000::currentState().cardType, E1000::ctE1000);
    EXPECT_FALSE(E1000::currentState().ioMode);
    EXPECT_EQ(E1000::currentState().memBase, BAR_MEMORY);
    EXPECT_EQ(fakeCard.regs[E1000::RDT], 31u);
    EXPECT_EQ(fakeCard.regs[E1000::TDT], 0u);
    EXPECT_EQ(fakeCard.regs[E1000::RDLEN], 512u);
    EXPECT_EQ(fakeCard.regs[E1000::TDLEN], 128u);
    EXPECT_EQ(fakeCard.regs[E1000::RDH], 0u);
    EXPECT_EQ(fakeCard.regs[E1000::TDH], 0u);
    EXPECT_EQ(fakeCard.regs[E1000::RCTL], 0x0400801Eu);
    EXPECT_EQ(fakeCard.regs[E1000::TCTL], 0x010400FAu);
    EXPECT_EQ(fakeCard.regs[E1000::CTRL] & E1000::CTRL_SLU, E1000::CTRL_SLU);
    EXPECT_EQ(fakeCard.writesTo(E1000::IMS), std::vector<u32>({0x0001F6DC, 0x000000FB}));
    for (u32 i = 0; i < 128; i++) EXPECT_EQ(fakeCard.writesTo(static_cast<u16>(E1000::MTA + 4 * i)), std::vector<u32>({0}));
    // The rings: 16-byte aligned, contiguous, and the base registers hold their physical address.
    const E1000::State& state = E1000::currentState();
    const u32 rx = reinterpret_cast<u32>(state.rxDescs[0]), tx = reinterpret_cast<u32>(state.txDescs[0]);
    EXPECT_EQ(rx % 16, 0u);
    EXPECT_EQ(tx % 16, 0u);
    for (u32 i = 0; i < 32; i++) {
        EXPECT_EQ(reinterpret_cast<u32>(state.rxDescs[i]), rx + 16 * i);
        const u64 addr = state.rxDescs[i]->addr;
        const u8 status = state.rxDescs[i]->status;
        EXPECT_EQ(addr, vmemorymanager::vtop(reinterpret_cast<u32>(state.rxBuffers[i])));
        EXPECT_EQ(status, 0);
    }
    for (u32 i = 0; i < 8; i++) {
        EXPECT_EQ(reinterpret_cast<u32>(state.txDescs[i]), tx + 16 * i);
        const u8 status = state.txDescs[i]->status;
        EXPECT_EQ(status, E1000::DESC_DONE);
    }
    EXPECT_EQ(fakeCard.regs[E1000::RDBAL], vmemorymanager::vtop(rx));
    EXPECT_EQ(fakeCard.regs[E1000::TDBAL], vmemorymanager::vtop(tx));
    EXPECT_EQ(fakeCard.regs[E1000::RDBAH], 0u);
    // The card is the registry's card, and its interrupt is hooked on IRQ 11.
    EXPECT_EQ(net::getMAC(), E1000::getMACPointer());
    EXPECT_TRUE(isr_has_hook(32 + 11, E1000::handleInterrupt));
}

TEST_F(E1000Driver, TheMacComesFromTheEepromWordsLowByteFirst) {
    ASSERT_TRUE(load());
    EXPECT_TRUE(E1000::currentState().eepromPresent);
    EXPECT_EQ(mac(E1000::currentState().mac), Bytes({0x08, 0x00, 0x27, 0xE6, 0x3F, 0x81}));
}

TEST_F(E1000Driver, WithoutAnEepromTheMacIsTheReceiveAddressOrTheLoadFails) {
    fakeCard.eepromPresent = false;
    fakeCard.regs[E1000::RAL0] = 0x12005452;
    fakeCard.regs[E1000::RAH0] = 0x80005634;   // the address-valid bit above the two bytes
    ASSERT_TRUE(load());
    EXPECT_FALSE(E1000::currentState().eepromPresent);
    EXPECT_EQ(mac(E1000::currentState().mac), mac(OWN_MAC));

    E1000::reset();
    net::reset();
    fakeCard = FakeCard();
    fakeCard.eepromPresent = false;
    EXPECT_FALSE(load());
    EXPECT_EQ(net::getMAC(), nullptr);
    EXPECT_EQ(E1000::currentState().rxDescs[0], nullptr);
}

TEST_F(E1000Driver, RegistersAtTheKernelWindowsAddressAreReachedThroughTheDeviceWindow) {
    // Bochs's BIOS, and real PCs, put the card's registers at 0xC0000000: the address the kernel runs at.
    constexpr u32 KERNEL_WINDOW_ADDRESS = 0xC0000000u;
    device.BAR0 = KERNEL_WINDOW_ADDRESS;
    std::vector<u32> seen;
    fake::machine().mmio_read = [&](u32 address) {
        seen.push_back(address);
        return card->read(static_cast<u16>(address - KERNEL_WINDOW_ADDRESS));
    };
    fake::machine().mmio_write = [](u32 address, u32 value) {
        card->write(static_cast<u16>(address - KERNEL_WINDOW_ADDRESS), value);
    };
    const u32 kernelWindow = vmemorymanager::current_page_directory()->entries[768];
    ASSERT_TRUE(load());
    EXPECT_EQ(E1000::currentState().memBase, KERNEL_WINDOW_ADDRESS);
    EXPECT_NE(E1000::currentState().registers, KERNEL_WINDOW_ADDRESS);
    EXPECT_EQ(vmemorymanager::vtop(E1000::currentState().registers), KERNEL_WINDOW_ADDRESS);
    EXPECT_EQ(vmemorymanager::current_page_directory()->entries[768], kernelWindow);
    EXPECT_EQ(mac(E1000::currentState().mac), Bytes({0x08, 0x00, 0x27, 0xE6, 0x3F, 0x81}));
    EXPECT_EQ(fakeCard.regs[E1000::RDT], 31u);
    ASSERT_FALSE(seen.empty());
    for (u32 address : seen) EXPECT_LT(address - KERNEL_WINDOW_ADDRESS, 0x20000u) << std::hex << address;
}

TEST_F(E1000Driver, AMemoryBarWithoutAnAddressIsNoCard) {
    device.BAR0 = 0;   // unassigned by firmware
    std::vector<u32> reads;
    fake::machine().mmio_read = [&](u32 address) {
        reads.push_back(address);
        return 0u;
    };
    EXPECT_FALSE(load());
    EXPECT_TRUE(reads.empty());   // nothing was read at physical 0
    EXPECT_TRUE(fakeCard.writes.empty());
    EXPECT_EQ(net::getMAC(), nullptr);
    EXPECT_NE(fake::machine().serial_text().find("[E1000 Driver] BAR0 holds no address: the firmware gave the card no registers."),
              std::string::npos);
}

TEST_F(E1000Driver, ARegisterBlockThatReadsAllOnesIsNoCard) {
    // Nothing decodes the BAR: every read gives all ones, as Bochs with SeaBIOS shows it.
    fake::machine().mmio_read = [](u32) { return 0xFFFFFFFFu; };
    EXPECT_FALSE(load());
    EXPECT_FALSE(E1000::currentState().loaded);
    EXPECT_EQ(net::getMAC(), nullptr);
    EXPECT_EQ(E1000::currentState().rxDescs[0], nullptr);
    EXPECT_TRUE(fakeCard.writes.empty());   // nothing was programmed into it
    const std::string log = fake::machine().serial_text();
    EXPECT_NE(log.find("[E1000 Driver] Registers read all ones: no card answers there."), std::string::npos);
    EXPECT_EQ(log.find("MAC Address"), std::string::npos);
}

TEST_F(E1000Driver, AnIoBarReachesTheRegistersThroughTheIoWindow) {
    device.BAR0 = IO_PORT | 0x1;
    // IOADDR selects a register, IODATA reads or writes it; memory-mapped access must not be used at all.
    fake::machine().mmio_read = nullptr;
    fake::machine().mmio_write = nullptr;
    u32 lastIoWrites = 0;
    ASSERT_FALSE(E1000::currentState().loaded);
    // The fake machine records port writes; feed the selected register's writes to the card as they come.
    auto pump = [&]() {
        const auto& writes = fake::machine().writes;
        for (; lastIoWrites < writes.size(); lastIoWrites++) {
            const fake::PortWrite& w = writes[lastIoWrites];
            if (w.port == IO_PORT) card->ioSelected = static_cast<u16>(w.value);
            if (w.port == IO_PORT + 4) card->write(card->ioSelected, w.value);
        }
    };
    fake::machine().responders[IO_PORT + 4] = [&](u16) {
        pump();
        return card->read(card->ioSelected);
    };
    ASSERT_TRUE(load());
    pump();
    EXPECT_TRUE(E1000::currentState().ioMode);
    EXPECT_EQ(E1000::currentState().ioBase, IO_PORT);
    EXPECT_EQ(mac(E1000::currentState().mac), Bytes({0x08, 0x00, 0x27, 0xE6, 0x3F, 0x81}));
    EXPECT_EQ(fakeCard.regs[E1000::RDT], 31u);
    EXPECT_EQ(fakeCard.regs[E1000::RCTL], 0x0400801Eu);
}

TEST_F(E1000Driver, OneCardOnly) {
    ASSERT_TRUE(load());
    PCI::TPCI_Device second = device;
    second.BAR0 = BAR_MEMORY + 0x20000;
    EXPECT_FALSE(E1000::loadI217(&second));
    EXPECT_EQ(E1000::currentState().memBase, BAR_MEMORY);
    EXPECT_EQ(E1000::currentState().cardType, E1000::ctE1000);
}

TEST_F(E1000Driver, EachSendFillsTheNextDescriptorAndWaitsForTheCard) {
    ASSERT_TRUE(load());
    Bytes frame(60, 0x42);
    for (u32 n = 1; n <= 9; n++) {
        const u16 index = E1000::currentState().txIndex;
        EXPECT_FALSE(E1000::sendPacket(frame.data(), 60)) << n;
        const u64 addr = E1000::currentState().txDescs[index]->addr;
        const u16 length = E1000::currentState().txDescs[index]->length;
        const u8 cmd = E1000::currentState().txDescs[index]->cmd;
        EXPECT_EQ(addr, vmemorymanager::vtop(reinterpret_cast<u32>(frame.data())));
        EXPECT_EQ(length, 60);
        EXPECT_EQ(cmd, 0x1B);
        EXPECT_EQ(fakeCard.regs[E1000::TDT], n % 8) << n;
        EXPECT_EQ(E1000::currentState().txIndex, n % 8) << n;
    }
    // A card that never finishes: the wait gives up and says so.
    fakeCard.completesSends = false;
    EXPECT_TRUE(E1000::sendPacket(frame.data(), 60));
}

TEST_F(E1000Driver, AnInterruptDrainsEveryFilledDescriptorInRingOrder) {
    ASSERT_TRUE(load());
    net::registerNextLayer(keepFrame);
    std::vector<Bytes> frames;
    for (u32 n = 0; n < 40; n++) frames.push_back(Bytes(60 + n, static_cast<u8>(n)));
    // Three frames at once, one interrupt; then the rest, wrapping the ring.
    for (u32 i = 0; i < 3; i++) arrive(i, frames[i]);
    fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
    E1000::handleInterrupt();
    EXPECT_EQ(upward, std::vector<Bytes>(frames.begin(), frames.begin() + 3));
    // The three descriptors go back with one tail write, the last one's index.
    EXPECT_EQ(fakeCard.writesTo(E1000::RDT), std::vector<u32>({31, 2}));
    for (u32 n = 3; n < 40; n++) {
        arrive(n % 32, frames[n]);
        fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
        E1000::handleInterrupt();
        if (n == 31) {
            EXPECT_EQ(E1000::currentState().rxIndex, 0);
            EXPECT_EQ(fakeCard.regs[E1000::RDT], 31u);
        }
    }
    EXPECT_EQ(upward, frames);
    for (u32 i = 0; i < 32; i++) {
        const u8 status = E1000::currentState().rxDescs[i]->status;
        EXPECT_EQ(status, 0) << i;
    }
    EXPECT_EQ(fakeCard.writesTo(E1000::IMS).back(), 1u);
}

TEST_F(E1000Driver, AFrameSpreadOverSeveralDescriptorsIsDroppedWhole) {
    ASSERT_TRUE(load());
    net::registerNextLayer(keepFrame);
    const Bytes head(2048, 1), middle(2048, 2), tail(100, 3), next(60, 4);
    arrive(0, head, false);
    arrive(1, middle, false);
    fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
    E1000::handleInterrupt();   // the frame's end has not arrived yet
    arrive(2, tail);
    arrive(3, next);
    fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
    E1000::handleInterrupt();
    EXPECT_EQ(upward, std::vector<Bytes>({next}));
    EXPECT_EQ(fakeCard.writesTo(E1000::RDT), std::vector<u32>({31, 1, 3}));
}

// A card holding frames for want of room stores them as soon as descriptors come back: the same interrupt
// takes them, and hands their descriptors back in turn, instead of leaving them for the next interrupt.
TEST_F(E1000Driver, FramesStoredWhenDescriptorsComeBackGoUpInTheSameInterrupt) {
    ASSERT_TRUE(load());
    net::registerNextLayer(keepFrame);
    const std::vector<Bytes> frames = {Bytes(60, 1), Bytes(61, 2), Bytes(62, 3), Bytes(63, 4)};
    arrive(0, frames[0]);
    arrive(1, frames[1]);
    bool holding = true;   // two more frames, stored when the tail first moves
    fakeCard.onTailWrite = [&] {
        if (!holding) return;
        holding = false;
        arrive(2, frames[2]);
        arrive(3, frames[3]);
    };
    fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
    E1000::handleInterrupt();
    EXPECT_EQ(upward, frames);
    EXPECT_EQ(fakeCard.writesTo(E1000::RDT), std::vector<u32>({31, 1, 3}));
    EXPECT_EQ(E1000::currentState().rxIndex, 4);
    EXPECT_EQ(fakeCard.writesTo(E1000::IMS).back(), 1u);
}

// The answers leave before the driver reads a register, and the causes they raise are cleared by the
// handler's own read: no cause is left to call it again for nothing.
TEST_F(E1000Driver, AnswersLeaveBeforeTheCausesAreReadAndTheirCausesAreCleared) {
    ASSERT_TRUE(load());
    net::registerNextLayer(answerFrame);
    arrive(0, Bytes(60, 1));
    arrive(1, Bytes(60, 2));
    fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
    fakeCard.accesses.clear();
    E1000::handleInterrupt();
    EXPECT_EQ(upward.size(), 2u);
    EXPECT_EQ(fakeCard.accesses,
              std::vector<u16>({E1000::TDT, E1000::TDT, E1000::RDT, E1000::ICR, E1000::IMS}));
    EXPECT_EQ(fakeCard.regs[E1000::ICR], 0u);
}

// A frame the card stores while the causes are being read is either in the ring for the look after the
// read, or raises its cause after it: here it is in the ring, and the same interrupt takes it.
TEST_F(E1000Driver, AFrameStoredAsTheCausesAreReadGoesUpInTheSameInterrupt) {
    ASSERT_TRUE(load());
    net::registerNextLayer(keepFrame);
    const std::vector<Bytes> frames = {Bytes(60, 1), Bytes(70, 2)};
    arrive(0, frames[0]);
    bool holding = true;
    fakeCard.onCauseRead = [&] {
        if (!holding) return;
        holding = false;
        arrive(1, frames[1]);
    };
    fakeCard.regs[E1000::ICR] = E1000::ICR_RXT0;
    E1000::handleInterrupt();
    EXPECT_EQ(upward, frames);
    EXPECT_EQ(fakeCard.writesTo(E1000::RDT), std::vector<u32>({31, 0, 1}));
    EXPECT_EQ(E1000::currentState().rxIndex, 2);
}

TEST_F(E1000Driver, ALinkChangeSetsTheLinkUpAgain) {
    ASSERT_TRUE(load());
    fakeCard.regs[E1000::CTRL] = 0;
    fakeCard.regs[E1000::ICR] = E1000::ICR_LSC;
    E1000::handleInterrupt();
    EXPECT_EQ(fakeCard.regs[E1000::CTRL] & E1000::CTRL_SLU, E1000::CTRL_SLU);
}

TEST_F(E1000Driver, TheBarDecodesIntoMemoryOrPortBase) {
    struct Case {
        u32 bar;
        bool io;
        u32 memBase;
        u16 ioBase;
    };
    const Case cases[] = {{0xFEB80000, false, 0xFEB80000, 0}, {0xFEB80008, false, 0xFEB80000, 0},
                          {0x0000C041, true, 0, 0xC040}, {0x0001C0F1, true, 0, 0xC0F0}};
    for (const Case& c : cases) {
        E1000::reset();
        net::reset();
        device.BAR0 = c.bar;
        fakeCard = FakeCard();
        load();
        EXPECT_EQ(E1000::currentState().ioMode, c.io) << std::hex << c.bar;
        if (c.io)
            EXPECT_EQ(E1000::currentState().ioBase, c.ioBase) << std::hex << c.bar;
        else
            EXPECT_EQ(E1000::currentState().memBase, c.memBase) << std::hex << c.bar;
    }
}

}  // namespace
