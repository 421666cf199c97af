// The real-time clock over a scripted CMOS: BCD conversion into TDateTime, the weekday names, reads that
// wait out an update, and the Internet checksum LOLWUT shows.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "fakes/fake_cmos.h"
#include "fakes/fake_x86.h"
#include "platform/rtc.h"
#include "net/nettypes.h"

namespace {

bool operator==(const TDateTime& a, const fake::CmosDate& b) {
    return a.seconds == b.seconds && a.minutes == b.minutes && a.hours == b.hours && a.weekday == b.weekday &&
           a.day == b.day && a.month == b.month && a.year == b.year && a.century == b.century;
}

std::string text(const TDateTime& d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%u%02u-%u-%u %u:%u:%u wd%u", d.century, d.year, d.month, d.day, d.hours,
                  d.minutes, d.seconds, d.weekday);
    return buffer;
}

class Rtc : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(Rtc, ReadsEveryFieldFromBcd) {
    const fake::CmosDate cases[] = {
        {59, 59, 23, 7, 31, 12, 99, 20},   // the last second of 2099, a Saturday
        {7, 4, 9, 5, 5, 3, 26, 20},        // Thursday 5 March 2026, 09:04:07
        {0, 0, 0, 1, 1, 1, 5, 20},         // a year below 10
    };
    for (const auto& c : cases) {
        fake::reset();
        fake::Cmos cmos(c);
        TDateTime got{};
        rtc_get_datetime(&got);
        EXPECT_TRUE(got == c) << text(got);
        EXPECT_EQ(0, std::memcmp(&got, &rtc_latest(), sizeof got));
    }
}

TEST_F(Rtc, SelectsRegistersWithTheNmiLeftEnabled) {
    fake::Cmos cmos({1, 2, 3, 4, 5, 6, 7, 20});
    TDateTime got{};
    rtc_get_datetime(&got);
    for (u32 reg : fake::machine().writes_to(CMOS::SELECT_PORT)) EXPECT_EQ(reg & 0x80, 0u) << reg;
}

TEST_F(Rtc, AnUpdateDuringAReadGivesOneMomentNotAMixture) {
    // 09:59:59 becomes 10:00:00 after the seconds and minutes of the first pass have been read: a single pass
    // would answer 09:59:00 or 10:59:59; the read answers one moment, whole.
    const fake::CmosDate before{59, 59, 9, 3, 17, 6, 25, 20};
    const fake::CmosDate after{0, 0, 10, 3, 17, 6, 25, 20};
    for (u32 step = 1; step <= 16; step++) {
        fake::reset();
        fake::Cmos cmos(before);
        cmos.next = after;
        cmos.step_after_reads = step;
        TDateTime got{};
        rtc_get_datetime(&got);
        EXPECT_TRUE(got == before || got == after) << "step " << step << ": " << text(got);
    }
}

TEST_F(Rtc, WaitsWhileAnUpdateIsInProgressButNotForEver) {
    fake::Cmos cmos({30, 15, 12, 2, 9, 2, 26, 20});
    cmos.uip_reads = 50;
    TDateTime got{};
    rtc_get_datetime(&got);
    EXPECT_EQ(cmos.uip_reads, 0u);
    EXPECT_EQ(got.seconds, 30);

    fake::reset();   // no clock at all: every port reads 0xFF, the flag never falls
    rtc_get_datetime(&got);
    EXPECT_EQ(got.seconds, 165);   // bcd_to_binary(0xFF): what the ports gave, after a bounded wait
}

TEST(RtcWeekday, NamesOneToSevenAndUnknownOtherwise) {
    const char* names[] = {"Unknown", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
                           "Unknown"};
    for (u8 d = 0; d <= 8; d++) EXPECT_STREQ(rtc_weekday_name(d), names[d]) << int(d);
    EXPECT_STREQ(rtc_weekday_name(255), "Unknown");
}

TEST(InternetChecksum, MatchesRfc1071OnLittleEndianLoads) {
    const u8 ipv4[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    const u32 sum = calculateChecksum(ipv4, sizeof ipv4);
    EXPECT_EQ(sum & 0xFF, 0xB8u);
    EXPECT_EQ((sum >> 8) & 0xFF, 0x61u);

    u8 with_field[sizeof ipv4];
    std::memcpy(with_field, ipv4, sizeof ipv4);
    with_field[10] = static_cast<u8>(sum);
    with_field[11] = static_cast<u8>(sum >> 8);
    EXPECT_EQ(calculateChecksum(with_field, sizeof with_field) & 0xFFFF, 0u);

    const u8 odd[] = {0x12, 0x34, 0x56};   // the last byte is the high byte of a zero-padded network word
    EXPECT_EQ(calculateChecksum(odd, 3) & 0xFFFF, static_cast<u32>(~(0x3412 + 0x0056)) & 0xFFFF);
    EXPECT_EQ(calculateChecksum(odd, 0x10000 + 2) & 0xFFFF, static_cast<u32>(~0x3412) & 0xFFFF);   // low 16 bits
}

}  // namespace
