// terminal/commands.cpp
#include "terminal/commands.h"
#include "build_info.h"   // generated at build time: see cmake/build_info.cmake
#include "console/console.h"
#include "platform/lowlevel.h"
#include "platform/rtc.h"
#include "platform/timer.h"
#include "platform/version.h"
#include "lib/strings.h"
#include "net/nettypes.h"
#include "terminal/terminal.h"

namespace {

void writeLine(const char* text) { writeStringLnWND(text, getTerminalWindow()); }
void write(const char* text) { writeStringWND(text, getTerminalWindow()); }

void writeNumber(u32 value) { writeIntWND(static_cast<i32>(value), getTerminalWindow()); }

// Two digits, a "0" in front of values below 10.
void writeTwoDigits(u8 value) {
    if (value < 10) write("0");
    writeNumber(value);
}

void writeToolLine(const char* name, const char* version) {
    write("    ");
    write(name);
    write(" - Version: ");
    writeLine(version);
}

void versionCommand(PParamList) {
    write("  Kovex Version: ");
    writeLine(KOVEX_VERSION);
    write("  Compiled on: ");
    write(build_info::DATE);
    write(" ");
    writeLine(build_info::TIME);
    writeLine("  Compiled With: ");
    writeToolLine(build_info::ASSEMBLER_NAME, build_info::ASSEMBLER_VERSION);
    writeToolLine(build_info::COMPILER_NAME, build_info::COMPILER_VERSION);
    writeToolLine(build_info::MAKE_NAME, build_info::MAKE_VERSION);
    write("  ");
    writeNumber(build_info::SOURCE_LINES);
    write(" lines, across ");
    writeNumber(build_info::SOURCE_FILES);
    writeLine(" files.");
    write("  Baked Drivers: ");
    writeNumber(build_info::BAKED_DRIVERS);
    writeLine("");
    write("  Checksum: ");
    writeLine(build_info::SOURCE_CHECKSUM);
}

void clearCommand(PParamList) { clearWindow(getTerminalWindow()); }

void helpCommand(PParamList) {
    u32 longest = 0;
    for (u32 i = 0; i < commandCount(); i++) {
        const TCommand* c = getCommand(i);
        if (c->registered && !c->hidden && stringSize(c->name) > longest) longest = stringSize(c->name);
    }
    writeLine("Registered Commands: ");
    for (u32 i = 0; i < commandCount(); i++) {
        const TCommand* c = getCommand(i);
        if (!c->registered || c->hidden) continue;
        write("  ");
        write(c->name);
        for (u32 pad = stringSize(c->name); pad <= longest; pad++) write(" ");
        write("- ");
        writeLine(c->description);
    }
}

void echoCommand(PParamList params) {
    const u32 count = paramCount(params);
    for (u32 i = 0; i < count; i++) {
        write(getParam(i, params));
        write(" ");
    }
    writeLine("");
}

void timeCommand(PParamList) {
    TDateTime now;
    rtc_get_datetime(&now);
    writeTwoDigits(now.day);
    write("/");
    writeTwoDigits(now.month);
    write("/");
    // The year within the century keeps its leading zero: year 5 of century 20 is 2005, not 205.
    writeNumber(now.century);
    writeTwoDigits(now.year);
    write(" ");
    writeTwoDigits(now.hours);
    write(":");
    writeTwoDigits(now.minutes);
    write(":");
    writeTwoDigits(now.seconds);
    writeLine("");
    write("Weekday: ");
    writeLine(rtc_weekday_name(now.weekday));
}

constexpr u32 SERIAL_COMMAND_TIMEOUT = 1000;   // line-status polls per byte

void serialCommand(PParamList) {
    static const u8 message[] = {'H', 'E', 'L', 'L', 'O', 'W', 'O', 'R', 'L', 'D', 10, 13};
    bool sent = true;
    for (u8 c : message) {
        if (!serial_send_char(COM1, c, SERIAL_COMMAND_TIMEOUT)) {
            sent = false;
            break;
        }
    }
    writeLine(sent ? "Send Success!" : "Send Failed!");
}

void rebootCommand(PParamList) { reboot(); }

constexpr u32 LOLWUT_HALT_ID = 555;

void lolwutStopped() { writeLine("Stopped. [CTRL+C]"); }

void lolwutCommand(PParamList) {
    // An ICMP echo request as PING builds it (identifier 1, sequence 0xF300), checksum field zero.
    static const u8 packet[40] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xF3, 'a', 'b', 'c', 'd', 'e', 'f',
                                  'g',  'h',  'i',  'j',  'k',  'l',  'm',  'n',  'o', 'p', 'q', 'r', 's', 't',
                                  'u',  'v',  'w',  'a',  'b',  'c',  'd',  'e',  'f', 'g', 'h', 'i'};
    writeHexLnWND(calculateChecksum(packet, sizeof(packet)) & 0xFFFF, getTerminalWindow());
    registerHaltCallback(LOLWUT_HALT_ID, lolwutStopped);
}

// TEST: milliseconds between two calls.
struct State {
    bool test_first_call = true;
    u64 test_stored_ticks = 0;
};
State state;

u64 currentTicks() {
    InterruptGuard guard;   // the timer interrupt writes both halves
    return tick_counters.ticks64;
}

void testCommand(PParamList) {
    const u64 now = currentTicks();
    if (state.test_first_call) {
        state.test_first_call = false;
    } else {
        writeIntWND(static_cast<i32>(static_cast<u32>(now - state.test_stored_ticks)), getTerminalWindow());
        writeLine("ms");
    }
    state.test_stored_ticks = now;
}

}  // namespace

void registerBuiltinCommands() {
    state = {};   // TEST starts with its first call again (once at start-up; before every host test)
    registerCommand("VERSION", versionCommand, "Display the running version of Kovex.");
    registerCommand("CLEAR", clearCommand, "Clear the Screen.");
    registerCommand("HELP", helpCommand, "Lists all registered commands and their description.");
    registerCommand("ECHO", echoCommand, "Echo's text to the terminal.");
    registerCommand("TIME", timeCommand, "Print the current time.");
    registerCommandEx("SERIAL", serialCommand, "Send 'helloworld' through COM1.", true);
    registerCommand("REBOOT", rebootCommand, "Reboot the system.");
    registerCommandEx("LOLWUT", lolwutCommand, "?", true);
    registerCommandEx("TEST", testCommand, "?", true);
}
