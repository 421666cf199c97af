// platform/rtc.cpp
#include "platform/rtc.h"
#include "platform/lowlevel.h"

namespace {

struct State {
    TDateTime now;   // the result of the most recent read
};
State state = {};

// In the order of TDateTime's fields.
constexpr u8 FIELD_REGISTERS[sizeof(TDateTime)] = {
    CMOS::REG_SECONDS, CMOS::REG_MINUTES, CMOS::REG_HOURS, CMOS::REG_WEEKDAY,
    CMOS::REG_DAY,     CMOS::REG_MONTH,   CMOS::REG_YEAR,  CMOS::REG_CENTURY,
};

// The update-in-progress flag rises 244 us before the registers change and stays up at most 2 ms. Each poll
// costs at least two bus delays, so this bound outlasts an update; a clock whose flag never falls (no clock
// at all reads 0xFF) is then read as it is instead of hanging the caller.
constexpr u32 UIP_POLLS = 20000;
// Two equal reads in a row settle it; a clock that never gives two gets the last one.
constexpr u32 READ_ATTEMPTS = 8;

u8 readRegister(u8 reg) {
    outb(CMOS::SELECT_PORT, reg);
    io_wait();
    u8 value = inb(CMOS::DATA_PORT);
    io_wait();
    return value;
}

void waitForUpdateEnd() {
    for (u32 i = 0; i < UIP_POLLS; i++)
        if ((readRegister(CMOS::REG_STATUS_A) & CMOS::STATUS_A_UIP) == 0) return;
}

void readOnce(u8 (&raw)[sizeof(TDateTime)]) {
    waitForUpdateEnd();
    for (u32 i = 0; i < sizeof(TDateTime); i++) raw[i] = readRegister(FIELD_REGISTERS[i]);
}

bool sameBytes(const u8 (&a)[sizeof(TDateTime)], const u8 (&b)[sizeof(TDateTime)]) {
    for (u32 i = 0; i < sizeof(TDateTime); i++)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

void rtc_read() {
    u8 previous[sizeof(TDateTime)];
    u8 current[sizeof(TDateTime)];
    readOnce(previous);
    for (u32 attempt = 1; attempt < READ_ATTEMPTS; attempt++) {
        readOnce(current);
        if (sameBytes(previous, current)) break;
        copy_bytes(current, previous, sizeof(TDateTime));
    }
    u8* fields = reinterpret_cast<u8*>(&state.now);
    for (u32 i = 0; i < sizeof(TDateTime); i++) fields[i] = bcd_to_binary(previous[i]);
}

void rtc_get_datetime(PDateTime target) {
    rtc_read();
    copy_bytes(&state.now, target, sizeof(TDateTime));
}

const TDateTime& rtc_latest() { return state.now; }

const char* rtc_weekday_name(u8 weekday) {
    static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                        "Saturday"};
    if (weekday < 1 || weekday > 7) return "Unknown";
    return names[weekday - 1];
}
