// platform/rtc.h
// The wall clock: the MC146818-compatible CMOS real-time clock behind ports 0x70 (register select) and 0x71
// (data). Every request reads the eight date and time registers afresh and converts them from BCD; there is
// no software clock, no time zone and no use of the clock's interrupt. The clock is taken to run in BCD and
// 24-hour mode, as PC firmware sets it up.
#pragma once
#include "lib/types.h"

struct TDateTime {
    u8 seconds;   // 0-59
    u8 minutes;   // 0-59
    u8 hours;     // 0-23
    u8 weekday;   // 1 (Sunday) - 7 (Saturday)
    u8 day;       // 1-31
    u8 month;     // 1-12
    u8 year;      // 0-99, the year within the century
    u8 century;   // for example 20
};
using PDateTime = TDateTime*;
static_assert(sizeof(TDateTime) == 8);
static_assert(__builtin_offsetof(TDateTime, weekday) == 3);
static_assert(__builtin_offsetof(TDateTime, century) == 7);

namespace CMOS {
constexpr u16 SELECT_PORT = 0x70;   // bit 7 of the selected register number masks the NMI: kept clear
constexpr u16 DATA_PORT = 0x71;
constexpr u8 REG_SECONDS = 0x00;
constexpr u8 REG_MINUTES = 0x02;
constexpr u8 REG_HOURS = 0x04;
constexpr u8 REG_WEEKDAY = 0x06;
constexpr u8 REG_DAY = 0x07;
constexpr u8 REG_MONTH = 0x08;
constexpr u8 REG_YEAR = 0x09;
constexpr u8 REG_CENTURY = 0x32;
constexpr u8 REG_STATUS_A = 0x0A;
constexpr u8 STATUS_A_UIP = 1u << 7;   // update in progress: the date and time registers are about to change
}  // namespace CMOS

// Reads the eight registers. The clock updates its registers once a second; a read is taken
// only outside an update and repeated until two in a row agree, so the fields always belong to one moment.
void rtc_read();
void rtc_get_datetime(PDateTime target);   // rtc_read, then a copy of its result
// "Sunday" for 1 ... "Saturday" for 7; "Unknown" for anything else.
const char* rtc_weekday_name(u8 weekday);

// For the host tests
const TDateTime& rtc_latest();   // the result of the most recent read
