// kernel/tracer.cpp
#include "kernel/tracer.h"
#include "console/console.h"
#include "kernel/lowlevel.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "terminal/terminal.h"

namespace {
char* tracer_ring[TRACER_CAPACITY] = {};
bool tracer_enabled = false;
bool tracer_busy = false;   // true only while a push is being recorded

// Takes the busy flag if recording is possible. Called with interrupts off, so an interrupt's push cannot
// slip in between the test and the set.
bool claim() {
    if (!tracer_enabled || tracer_busy) return false;
    tracer_busy = true;
    return true;
}

constexpr u32 TRACER_LIST_DEFAULT = 5;

void tracerLine(const char* text) { writeStringLnWND(text, getTerminalWindow()); }

// TRACER: list the newest labels, or switch recording off and on.
void tracerCommand(PParamList params) {
    const u32 window = getTerminalWindow();
    if (paramCount(params) == 0) {
        tracerLine("System Trace Utility");
        tracerLine(" ");
        tracerLine("Usage: ");
        tracerLine("       tracer list <Count> - Print the last <count> traces.");
        tracerLine("       tracer disable      - Disable Tracer.");
        tracerLine("       tracer enable       - Enable Tracer.");
        tracerLine(" ");
        return;
    }
    const char* action = getParam(0, params);
    if (stringEquals(action, "list")) {
        u32 count = TRACER_LIST_DEFAULT;
        if (paramCount(params) > 1) count = stringToInt(getParam(1, params));
        if (count > TRACER_CAPACITY - 1) count = TRACER_CAPACITY - 1;
        for (u32 age = 0; age <= count; age++) {
            writeStringWND("[-", window);
            writeIntWND(static_cast<i32>(age), window);
            writeStringWND("] ", window);
            if (tracer_ring[age] != nullptr) writeStringWND(tracer_ring[age], window);
            writeStringLnWND(" ", window);
        }
    } else if (stringEquals(action, "disable")) {
        tracer_enabled = false;
        tracerLine("Tracer disabled.");
    } else if (stringEquals(action, "enable")) {
        tracer_enabled = true;
        tracerLine("Tracer enabled.");
    }
}
}  // namespace

void tracer_push(const char* label) {
    // The whole record runs with interrupts off: an interrupt handler's push is then never dropped because
    // the main flow was inside one, and TRACER or the fault screen never reads a ring caught half moved.
    InterruptGuard guard;
    if (!claim()) return;
    if (tracer_ring[TRACER_CAPACITY - 1] != nullptr) kfree(tracer_ring[TRACER_CAPACITY - 1]);
    for (u32 i = TRACER_CAPACITY - 1; i > 0; i--) tracer_ring[i] = tracer_ring[i - 1];
    tracer_ring[0] = nullptr;   // until the copy exists, rather than a second pointer to entry 1's string
    tracer_ring[0] = stringCopy(label);
    tracer_busy = false;
}

void tracer_pop() {}

bool tracer_hold() {
    InterruptGuard guard;
    bool was_held = tracer_busy;
    tracer_busy = true;
    return was_held;
}

void tracer_release(bool was_held) { tracer_busy = was_held; }

void tracer_disable() { tracer_enabled = false; }
void tracer_enable() { tracer_enabled = true; }

void tracer_init() {
    for (char*& entry : tracer_ring) entry = nullptr;
    tracer_enabled = true;
    tracer_push("kmain");
    registerCommand("TRACER", tracerCommand, "System.Tracer Interface.");
}

const char* tracer_newest() { return tracer_ring[0]; }
u32 tracer_capacity() { return TRACER_CAPACITY; }

const char* tracer_get(u32 index) {
    if (index >= TRACER_CAPACITY) return nullptr;
    return tracer_ring[index];
}
