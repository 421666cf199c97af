// platform/fault.cpp
// The fault screen's text, line by line, through the log writers; the painter only clears before it and shows
// it after. A full tracer ring has more labels than the screen has rows below the banner: the call stack stops
// where one more line would scroll the screen, so the box stays at row 2 and no white-on-black scroll rows
// appear, and COM1 alone carries the ages below it.
#include "platform/fault.h"
#include "platform/isr.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"

namespace {
constexpr u32 BOX_LEFT = 13;   // the banner box starts at column 13 and is 52 columns wide
constexpr u32 SERIAL_TIMEOUT = 10000;   // the log's own wait per byte

constexpr TRGB565Pair BOX_COLOR = combineColors(COLOR_BLACK, COLOR_WHITE);

PFaultPainter painter = nullptr;
bool without_frame = false;   // the fault was not raised by an exception

void blankLine() { writeStringLn(" "); }

void registerValue(const char* label, u32 value) {
    writeString(label);
    writeHex(value);
}

void rowEnd(const char* label, u32 value) {
    writeString(label);
    writeHexLn(value);
}

// The registers of the most recent interrupt, as the view selected over isr_frame shows them. Left out when
// no interrupt has been taken yet.
void writeRegisterDump(bool hasFrame) {
    if (!hasFrame) {
        writeStringLn("    Processor Info: none (raised by the kernel, not by an exception)");
        blankLine();
        return;
    }
    const TInterruptRegisters* r = isr_frame;
    if (r == nullptr) return;
    writeStringLn("    Processor Info: ");
    registerValue("       EBP: ", r->ebp);
    registerValue("      EAX: ", r->eax);
    rowEnd("      EBX: ", r->ebx);
    registerValue("       ECX: ", r->ecx);
    registerValue("      EDX: ", r->edx);
    rowEnd("      ESI: ", r->esi);
    registerValue("       EDI: ", r->edi);
    registerValue("       DS: ", r->ds);
    rowEnd("       ES: ", r->es);
    registerValue("        FS: ", r->fs);
    registerValue("       GS: ", r->gs);
    rowEnd("    ERROR: ", isr_error != nullptr ? *isr_error : 0);
    const TInterruptSpecialRegisters* s = isr_special;
    registerValue("       EIP: ", s != nullptr ? s->eip : 0);
    registerValue("       CS: ", s != nullptr ? s->cs : 0);
    rowEnd("   EFLAGS: ", s != nullptr ? s->eflags : 0);
    blankLine();
}

// The tracer's labels, newest first: age 0, then every age up to the capacity less 7 that holds a label.
constexpr u32 CALL_STACK_HIDDEN_AGES = 7;

// Without a painter nothing limits the list.
bool callStackLineFits() { return painter == nullptr || painter->lineFits(); }

// A call-stack line on COM1 alone, as the log would have sent it, for the ages below the screen.
void serialText(const char* text) {
    for (; *text != 0; text++) serial_send_char(COM1, static_cast<u8>(*text), SERIAL_TIMEOUT);
}
void serialCallStackLine(u32 age, const char* label) {
    char digits[NUMBER_TEXT_SIZE];
    serialText("                [-");
    serialText(formatInt(static_cast<i32>(age), digits));   // an age is below the tracer's capacity
    serialText("] ");
    serialText(label);
    serialText("\r\n");
}

// The label at an age of the call stack. A label pushed while the tracer could not record it (the heap
// growing, or another push half done) is the newest: it names what was running when the fault came.
const char* callStackLabel(u32 age) {
    const char* unrecorded = tracer_unrecorded();
    if (unrecorded == nullptr) return tracer_get(age);
    return age == 0 ? unrecorded : tracer_get(age - 1);
}

void writeCallStack() {
    writeString("    Call Stack: ");
    const char* newest = callStackLabel(0);
    if (newest == nullptr) {
        writeStringLn("Unknown.");
        return;
    }
    writeString("[-0] ");
    writeStringLn(newest);
    bool onScreen = true;
    // The screen stops at its last row; COM1 has no rows to run out of and carries every age of the list.
    for (u32 age = 1; age <= tracer_capacity() - CALL_STACK_HIDDEN_AGES; age++) {
        const char* label = callStackLabel(age);
        if (label == nullptr) continue;
        if (onScreen && !callStackLineFits()) onScreen = false;
        if (!onScreen) {
            serialCallStackLine(age, label);
            continue;
        }
        writeString("                [-");
        writeInt(static_cast<i32>(age));
        writeString("] ");
        writeStringLn(label);
    }
}

void bannerRow(const char* text) {
    for (u32 i = 0; i < BOX_LEFT; i++) writeStringEx(" ", FAULT_COLOR);
    writeStringEx(text, BOX_COLOR);
    blankLine();
}

void writeFaultText(const char* fault_id, const char* fault_info, bool frame) {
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

    writeRegisterDump(frame);

    writeCallStack();
}
}  // namespace

void setFaultPainter(PFaultPainter p) { painter = p; }

void bsod(const char* fault_id, const char* fault_info) {
    const bool frame = !without_frame;
    without_frame = false;   // taken once: a later exception's screen shows its frame
    PFaultPainter p = painter;
    if (p != nullptr) {
        p->clear();
        writeFaultText(fault_id, fault_info, frame);
        p->show();
    } else {
        // Nothing can draw the screen yet: the text goes to COM1 alone, not into a log sink nobody shows.
        PLogSink sink = getLogSink();
        setLogSink(nullptr);
        writeFaultText(fault_id, fault_info, frame);
        setLogSink(sink);
    }
    halt();
}

void bsod_without_frame(const char* fault_id, const char* fault_info) {
    without_frame = true;
    bsod(fault_id, fault_info);
}
