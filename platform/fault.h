// platform/fault.h
// The fault stop, where the life of the system ends. bsod writes the fault screen's text through the system
// log (platform/log.h), so COM1 carries every line of it: the banner, the fault's id and explanation, the
// registers of the last interrupt and the tracer's last labels. Then it halts. Drawing is left to the painter
// registered here (the console's fault screen, kernel/bsod.cpp), which clears the screen before the text and
// shows it after; until a painter exists a fault reaches COM1 alone. Nothing here includes the console, so
// the exception handlers, KASSERT and the heap stop through this header from below it.
#pragma once
#include "lib/types.h"
#include "platform/log.h"

constexpr TRGB565Pair FAULT_COLOR = combineColors(COLOR_WHITE, COLOR_RED);   // the screen and its text

struct TFaultPainter {
    void (*clear)();       // only the root console left, all FAULT_COLOR, cursor home; the default colour too
    bool (*lineFits)();    // one more line and its newline stay on the screen
    void (*show)();        // puts what was written on the screen: the main loop never runs again
};
using PFaultPainter = const TFaultPainter*;
void setFaultPainter(PFaultPainter painter);   // the record is kept, not copied; null: COM1 alone again

// From an exception handler, which has just selected the register view of its interrupt. Returns only if a
// non-maskable interrupt wakes the halted processor.
void bsod(const char* fault_id, const char* fault_info);
// From the kernel's own checks (the heap, KASSERT), outside any exception: the register view would show the
// last interrupt, which has nothing to do with the fault, so the screen says there is no frame instead.
void bsod_without_frame(const char* fault_id, const char* fault_info);
