// Low-level services: the pure helpers, the random numbers, fill and copy, sleep and serial output, run
// against the scripted machine.
#include <gtest/gtest.h>
#include <atomic>
#include <csetjmp>
#include <deque>
#include <chrono>
#include <string>
#include <thread>
#include "fakes/fake_x86.h"
#include "platform/lowlevel.h"

namespace {

class LowLevel : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(LowLevel, ByteOrderSwapsReverseBytes) {
    EXPECT_EQ(switch_endian16(0x1234), 0x3412);
    EXPECT_EQ(switch_endian32(0x12345678u), 0x78563412u);
    EXPECT_EQ(switch_endian32(switch_endian32(0xCAFEBABEu)), 0xCAFEBABEu);
}

TEST_F(LowLevel, ReadLe32TakesTheFirstByteAsTheLowest) {
    const u8 bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
    EXPECT_EQ(read_le32(bytes), 0x12345678u);
    EXPECT_EQ(read_le32(bytes + 1), 0xFF123456u);
}

TEST_F(LowLevel, BcdAndHexDigits) {
    EXPECT_EQ(bcd_to_binary(0x59), 59);
    EXPECT_EQ(bcd_to_binary(0x00), 0);
    struct Case { char c; u8 value; };
    const Case cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                          {'g', 0}, {' ', 0}, {'G', 0}, {'/', 0}, {':', 0}, {'@', 0}};
    for (const Case& c : cases) EXPECT_EQ(hex_char_to_int(c.c), c.value) << "'" << c.c << "'";
}

TEST_F(LowLevel, ByteAndWordExtraction) {
    EXPECT_EQ(get_byte(0x11223344u, 0), 0x44);
    EXPECT_EQ(get_byte(0x11223344u, 1), 0x33);
    EXPECT_EQ(get_byte(0x11223344u, 3), 0x11);
    EXPECT_EQ(get_word(0x11223344u, true), 0x1122);
    EXPECT_EQ(get_word(0x11223344u, false), 0x3344);
}

TEST_F(LowLevel, RotateLeft) {
    EXPECT_EQ(rol32(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(rol32(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(rol32(0x12345678u, 32), 0x12345678u);
    EXPECT_EQ(rol32(0x12345678u, 4), 0x23456781u);
}

TEST_F(LowLevel, RandomSequenceFromLoadValue) {
    rand_seed = 1;
    EXPECT_EQ(rand15(), 16838);
    EXPECT_EQ(rand15(), 5758);
}

TEST_F(LowLevel, SrandAddsToTheState) {
    rand_seed = 1;
    srand(0);
    EXPECT_EQ(rand15(), 16838);   // adding 0 changes nothing

    rand_seed = 1;
    srand(7);
    srand(7);
    EXPECT_EQ(rand_seed, 15u);

    rand_seed = 0xFFFFFFFFu;
    srand(2);
    EXPECT_EQ(rand_seed, 1u);     // modulo 2^32
}

TEST_F(LowLevel, Rand32PutsTheFirstValueHigh) {
    rand_seed = 1;
    u32 r = rand32();
    EXPECT_EQ(r, (16838u << 16) | 5758u);
    EXPECT_EQ(r & 0x80008000u, 0u);
}

TEST_F(LowLevel, FillAndCopyOfZeroBytesTouchNothing) {
    u8 buffer[4] = {1, 2, 3, 4};
    fill_bytes(buffer, 0xEE, 0);
    copy_bytes("wxyz", buffer, 0);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
}

TEST_F(LowLevel, FillAndCopyStayInsideTheirCount) {
    u8 buffer[6] = {9, 9, 9, 9, 9, 9};
    fill_bytes(buffer + 1, 0xAB, 3);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(buffer[1], 0xAB);
    EXPECT_EQ(buffer[3], 0xAB);
    EXPECT_EQ(buffer[4], 9);

    u8 target[4] = {0, 0, 0, 0};
    copy_bytes("abc", target, 3);   // source first
    EXPECT_EQ(target[0], 'a');
    EXPECT_EQ(target[2], 'c');
    EXPECT_EQ(target[3], 0);
}

TEST_F(LowLevel, CopyUpwardRepeatsBytesWhenTheDestinationOverlapsAbove) {
    u8 buffer[5] = {'a', 'b', 'c', 'd', 'e'};
    copy_bytes(buffer, buffer + 1, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "aaaaa");
}

TEST_F(LowLevel, PortOutputIsFollowedByABusDelay) {
    outb(0x21, 0x11);
    inb(0x60);
    const std::vector<fake::PortWrite> expected = {{0x21, 0x11, 1}, {0x80, 0, 1}, {0x80, 0, 1}};
    EXPECT_EQ(fake::machine().writes, expected);
    EXPECT_EQ(fake::machine().read_counts[0x60], 1u);
}

TEST_F(LowLevel, SerialWithZeroTimeoutNeverWrites) {
    EXPECT_FALSE(serial_send_char(COM1, 'A', 0));
    EXPECT_TRUE(fake::machine().serial_bytes().empty());
}

TEST_F(LowLevel, SerialToAReadyPortCostsOneStatusReadAndOneWrite) {
    EXPECT_TRUE(serial_send_char(COM1, 'A', 10000));
    EXPECT_EQ(fake::machine().read_counts[COM1 + 5], 1u);
    EXPECT_EQ(fake::machine().serial_bytes(), std::vector<u8>{'A'});
}

TEST_F(LowLevel, SerialToAPortThatNeverBecomesReadyGivesUpAfterTimeoutPlusOnePolls) {
    fake::machine().responders[COM1 + 5] = [](u16) { return 0u; };
    EXPECT_FALSE(serial_send_char(COM1, 'A', 50));
    EXPECT_EQ(fake::machine().read_counts[COM1 + 5], 51u);
    EXPECT_TRUE(fake::machine().serial_bytes().empty());
}

TEST_F(LowLevel, SerialSendsWhenOneOfTheFirstPollsFindsThePortReady) {
    fake::machine().responders.erase(COM1 + 5);
    fake::machine().scripted_reads[COM1 + 5] = {0x00, 0x00, 0x20};
    EXPECT_TRUE(serial_send_char(COM1, 'Z', 3));
    EXPECT_EQ(fake::machine().serial_bytes(), std::vector<u8>{'Z'});
}

TEST_F(LowLevel, SleepWaitsForTheTickWordAcrossItsWrap) {
    fake::machine().interrupt_flag = true;
    volatile u16* tick = bda_tick_word();
    *tick = 0xFFFE;   // the wait is taken modulo 65536
    std::atomic<bool> done{false};
    std::atomic<u32> ticks_when_done{0};
    std::thread timer([&] {   // stands in for the timer interrupt
        for (u32 i = 1; i <= 1000 && !done; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            *tick = static_cast<u16>(*tick + 1);
            ticks_when_done = i;
        }
    });
    sleep(u16{10});
    const u16 elapsed = static_cast<u16>(*tick - 0xFFFE);
    done = true;
    timer.join();
    EXPECT_GE(elapsed, 10);
    EXPECT_LT(ticks_when_done.load(), 1000u);   // it ended on the ticks, not at the end of the script
}

TEST_F(LowLevel, SleepWithInterruptsOffEndsAfterBoundedDelaysAndLeavesThemOff) {
    fake::Machine& m = fake::machine();
    m.interrupt_flag = false;
    *bda_tick_word() = 1234;   // no timer interrupt can move it
    sleep(u16{5});
    // It ended, spent a bounded number of bus delays doing so, and never turned interrupts on.
    const size_t delays = m.writes_to(0x80).size();
    EXPECT_GT(delays, 0u);
    EXPECT_LE(delays, 5u * 1000u);
    EXPECT_FALSE(m.interrupt_flag);
}

TEST_F(LowLevel, SleepWithZeroReturnsAtOnce) {
    fake::machine().interrupt_flag = true;
    sleep(u16{0});
    EXPECT_TRUE(fake::machine().writes.empty());
}

TEST_F(LowLevel, HaltClearsTheInterruptFlagFirst) {
    fake::Machine& m = fake::machine();
    m.interrupt_flag = true;
    bool flag_at_halt = true;
    m.on_halt = [&] { flag_at_halt = m.interrupt_flag; };
    halt();
    EXPECT_EQ(m.halts, 1u);
    EXPECT_FALSE(flag_at_halt);
}

TEST_F(LowLevel, InterruptGuardRestoresTheFlag) {
    fake::Machine& m = fake::machine();
    m.interrupt_flag = true;
    {
        InterruptGuard guard;
        EXPECT_FALSE(m.interrupt_flag);
        {
            InterruptGuard nested;
            EXPECT_FALSE(m.interrupt_flag);
        }
        EXPECT_FALSE(m.interrupt_flag);   // the inner guard found them off and leaves them off
    }
    EXPECT_TRUE(m.interrupt_flag);
}

}  // namespace

namespace {

TEST_F(LowLevel, SerialSendsWhenTheLastPollFindsThePortReady) {
    struct Case { u32 timeout; std::deque<u32> status; bool sent; };
    const Case cases[] = {
        {3, {0x00, 0x00, 0x00, 0x20}, true},    // the fourth and last poll of a timeout of 3
        {3, {0x00, 0x00, 0x00, 0x00}, false},   // and not a poll more
        {1, {0x00, 0x20}, true},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::machine().responders[COM1 + 5] = [](u16) { return 0u; };
        fake::machine().scripted_reads[COM1 + 5] = c.status;
        EXPECT_EQ(serial_send_char(COM1, 'Q', c.timeout), c.sent) << c.timeout;
        EXPECT_EQ(fake::machine().serial_bytes(), c.sent ? std::vector<u8>{'Q'} : std::vector<u8>{}) << c.timeout;
        EXPECT_EQ(fake::machine().read_counts[COM1 + 5], c.timeout + 1) << c.timeout;
    }
}

std::jmp_buf reset_happened;

// Runs reboot until the triple fault that the fake cannot carry out; answers whether it got there.
bool rebootReachesATripleFault() {
    fake::machine().on_triple_fault = [] { std::longjmp(reset_happened, 1); };
    const bool reached = setjmp(reset_happened) != 0;
    if (!reached) reboot();
    fake::machine().on_triple_fault = nullptr;
    return reached;
}

TEST_F(LowLevel, RebootPulsesTheResetLineOrEndsInATripleFault) {
    struct Case { u32 status; bool pulsed; const char* what; };
    const Case cases[] = {
        {0x00, true, "a controller that takes the command (the fake machine does not reset)"},
        {0x02, false, "a controller whose input buffer never empties"},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::machine().responders[0x64] = [&c](u16) { return c.status; };
        EXPECT_TRUE(rebootReachesATripleFault()) << c.what;
        EXPECT_EQ(fake::machine().triple_faults, 1u) << c.what;
        EXPECT_EQ(fake::machine().writes_to(0x64), c.pulsed ? std::vector<u32>{0xFE} : std::vector<u32>{}) << c.what;
        EXPECT_FALSE(fake::machine().interrupt_flag) << c.what;
        EXPECT_GE(fake::machine().read_counts[0x64], 1u) << c.what;
    }
}

}  // namespace
