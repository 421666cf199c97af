// programs/vbeinfo.cpp
#include "programs/vbeinfo.h"
#include "console/console.h"
#include "platform/tracer.h"
#include "terminal/terminal.h"

namespace vbeinfo {

namespace {

void line(const char* label, u32 value, u32 window) {
    writeStringWND(label, window);
    writeIntLnWND(static_cast<i32>(value), window);
}

void vbeinfo_command(PParamList) {
    const PConsoleProperties p = getConsoleProperties();
    const u32 window = getTerminalWindow();
    line("Pixel Width: ", p->widthPixels, window);
    line("Pixel Height: ", p->heightPixels, window);
    line("Bits Per Pixel: ", p->bitsPerPixel, window);
    line("Cell Width: ", p->maxColumn, window);
    line("Cell Height: ", p->maxRow, window);
}

}  // namespace

void init() {
    tracer_push("vbeinfo.init");
    registerCommand("VBEINFO", vbeinfo_command, "Print out vbeinfo (VESA VGA).");
}

}  // namespace vbeinfo
