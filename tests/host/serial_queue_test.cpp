// The transmit queue in front of COM2: a line that is slow to take bytes (the emulator holds the transmitter
// busy while its peer has not read) loses none and keeps their order; the FIFO never gets more than it holds;
// the transmitter-empty interrupt is on exactly while bytes wait; a peer that never reads costs a bounded wait.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "fakes/fake_x86.h"
#include "platform/lowlevel.h"
#include "platform/serial_queue.h"

namespace {

constexpr u16 DATA = COM2;
constexpr u16 IER = COM2 + 1;
constexpr u16 LSR = COM2 + 5;
constexpr u32 THR_EMPTY = 0x60;
constexpr u8 IER_THRE = 0x02;

// A UART whose FIFO empties only on every `period`-th status read: between those reads the line is busy.
struct SlowLine {
    u32 period;
    u32 reads = 0;
    u8 ier = 0;
    std::vector<size_t> writesAtEmpty;   // how many bytes had been written when each "empty" was reported

    explicit SlowLine(u32 period) : period(period) {
        fake::machine().responders[LSR] = [this](u16) -> u32 {
            if (++reads % this->period != 0) return 0;
            writesAtEmpty.push_back(fake::machine().serial_bytes(COM2).size());
            return THR_EMPTY;
        };
        fake::machine().responders[IER] = [this](u16) -> u32 { return ier; };
        fake::machine().on_write = [this](u16 port, u32 value) {
            if (port == IER) ier = static_cast<u8>(value);
        };
    }
};

class SerialQueue : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

std::vector<u8> pattern(u32 n) {
    std::vector<u8> bytes(n);
    for (u32 i = 0; i < n; i++) bytes[i] = static_cast<u8>(i * 7 + i / 251);
    return bytes;
}

TEST_F(SerialQueue, ASlowLineLosesNothingAndKeepsTheOrder) {
    SlowLine line(50);
    auto queue = std::make_unique<TSerialQueue>();
    queue->attach(COM2);
    const std::vector<u8> sent = pattern(TSerialQueue::CAPACITY * 2 + 123);   // more than the queue holds
    for (u8 c : sent) queue->put(c);
    EXPECT_GT(queue->waiting(), 0u);
    for (u32 i = 0; i < 100000 && queue->waiting() > 0; i++) queue->transmitInterrupt();   // the interrupts to come
    EXPECT_EQ(queue->waiting(), 0u);
    EXPECT_EQ(queue->dropped(), 0u);
    EXPECT_EQ(fake::machine().serial_bytes(COM2), sent);
}

TEST_F(SerialQueue, TheFifoNeverGetsMoreThanItHolds) {
    SlowLine line(3);
    auto queue = std::make_unique<TSerialQueue>();
    queue->attach(COM2);
    for (u8 c : pattern(1000)) queue->put(c);
    for (u32 i = 0; i < 10000 && queue->waiting() > 0; i++) queue->transmitInterrupt();
    line.writesAtEmpty.push_back(fake::machine().serial_bytes(COM2).size());
    ASSERT_GT(line.writesAtEmpty.size(), 1000u / TSerialQueue::FIFO_BYTES);
    for (size_t k = 1; k < line.writesAtEmpty.size(); k++)
        EXPECT_LE(line.writesAtEmpty[k] - line.writesAtEmpty[k - 1], TSerialQueue::FIFO_BYTES) << k;
}

TEST_F(SerialQueue, TheTransmitterEmptyInterruptIsOnWhileBytesWait) {
    SlowLine line(1000);
    auto queue = std::make_unique<TSerialQueue>();
    queue->attach(COM2);
    line.ier = 0x01;   // the receive interrupt the terminal has on
    queue->put('a');   // the line is busy: the byte waits
    EXPECT_EQ(queue->waiting(), 1u);
    EXPECT_EQ(line.ier, 0x01 | IER_THRE);
    for (u32 i = 0; i < 2000 && queue->waiting() > 0; i++) queue->transmitInterrupt();
    EXPECT_EQ(queue->waiting(), 0u);
    EXPECT_EQ(line.ier, 0x01);   // off again, the receive interrupt kept
    EXPECT_EQ(fake::machine().serial_text(COM2), "a");
}

TEST_F(SerialQueue, APeerThatNeverReadsCostsABoundedWaitPerByteThatFindsNoRoom) {
    fake::machine().responders[LSR] = [](u16) -> u32 { return 0; };   // busy for ever
    auto queue = std::make_unique<TSerialQueue>(1000);
    queue->attach(COM2);
    for (u8 c : pattern(TSerialQueue::CAPACITY + 3)) queue->put(c);
    EXPECT_EQ(queue->waiting(), TSerialQueue::CAPACITY);
    EXPECT_EQ(queue->dropped(), 3u);
    EXPECT_TRUE(fake::machine().serial_bytes(COM2).empty());
}

}  // namespace
