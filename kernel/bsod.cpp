// kernel/bsod.cpp
#include "kernel/bsod.h"
#include "console/console.h"
#include "kernel/lowlevel.h"

namespace {
constexpr u32 BOX_LEFT = 13;   // the banner box starts at column 13 and is 52 columns wide

const TRGB565Pair RED = combineColors(COLOR_WHITE, COLOR_RED);
const TRGB565Pair WHITE = combineColors(COLOR_BLACK, COLOR_WHITE);

void blankLine() { writeStringLn(" "); }

void bannerRow(const char* text) {
    for (u32 i = 0; i < BOX_LEFT; i++) writeStringEx(" ", RED);
    writeStringEx(text, WHITE);
    blankLine();
}
}  // namespace

void bsod(const char* fault_id, const char* fault_info) {
    disableTextCursor();
    setDefaultAttribute(RED);

    blankLine();
    blankLine();
    bannerRow("                                                    ");
    bannerRow("             KOVEX DID A WHOOPSIE!  :(              ");
    bannerRow("                                                    ");
    blankLine();
    blankLine();

    writeStringLn("    Kovex encountered an error and your computer is now a teapot.");
    blankLine();
    writeStringLn("    Your data is almost certainly safe.");
    blankLine();
    writeStringLn("    Details of the fault (for those boring enough to read) are as follows: ");
    blankLine();

    writeString("    Fault ID:   ");
    writeStringLn(fault_id);
    writeString("    Fault Info: ");
    writeStringLn(fault_info);
    blankLine();

    writeString("    Call Stack: ");
    writeStringLn("Unknown.");

    halt();
}
