// programs/registers.cpp
#include "programs/registers.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "terminal/terminal.h"

namespace registers {

namespace {

u32 handle = 0;

struct TRegisterLine {
    const char* labels[3];
};
constexpr TRegisterLine LINES[] = {
    {{"    EBP: ", "    EAX: ", "       EBX: "}},
    {{"    ECX: ", "    EDX: ", "       ESI: "}},
    {{"    EDI: ", "     DS: ", "        ES: "}},
    {{"     FS: ", "     GS: ", "     ERROR: "}},
    {{"    EIP: ", "     CS: ", "    EFLAGS: "}},
};
constexpr u32 VALUES = 15;

void draw() {
    clearWindow(handle);
    TInterruptSnapshot last;
    {
        InterruptGuard guard;   // the next interrupt rewrites the snapshot
        last = isr_last;
    }
    if (!last.taken) return;
    // The words above the saved block are EIP, CS and EFLAGS, behind the error code for the vectors that push
    // one; for the others the error reads 0.
    const bool hasError = isr_has_error_code(last.vector);
    const u32 error = hasError ? last.above[0] : 0;
    const u32* special = hasError ? last.above + 1 : last.above;
    const TInterruptRegisters& r = last.registers;
    const u32 values[VALUES] = {r.ebp, r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ds,
                                r.es,  r.fs,  r.gs,  error, special[0], special[1], special[2]};
    writeStringLnWND(" ", handle);
    writeStringLnWND(" ", handle);
    for (u32 line = 0; line < sizeof(LINES) / sizeof(LINES[0]); line++) {
        for (u32 i = 0; i < 3; i++) {
            writeStringWND(LINES[line].labels[i], handle);
            if (i < 2) writeHexWND(values[line * 3 + i], handle);
            else writeHexLnWND(values[line * 3 + i], handle);
        }
    }
}

void close() { handle = 0; }

void registers_command(PParamList) {
    if (handle == 0) {
        handle = newWindow(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, "REGISTERS");
        if (handle == 0) return;   // every window slot is taken
        registerEventHandler(handle, EVENT_DRAW, draw);
        registerEventHandler(handle, EVENT_CLOSE, close);
    }
    clearWindow(handle);
}

}  // namespace

void init() {
    tracer_push("registers.init");
    handle = 0;
    registerCommand("REGISTERS", registers_command, "View of registers from last interrupt.");
}

u32 window() { return handle; }

}  // namespace registers
