// platform/tracer_commands.cpp
#include "platform/tracer_commands.h"
#include "console/console.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "terminal/terminal.h"

namespace {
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
            if (tracer_get(age) != nullptr) writeStringWND(tracer_get(age), window);
            writeStringLnWND(" ", window);
        }
    } else if (stringEquals(action, "disable")) {
        tracer_disable();
        tracerLine("Tracer disabled.");
    } else if (stringEquals(action, "enable")) {
        tracer_enable();
        tracerLine("Tracer enabled.");
    }
}
}  // namespace

void tracer_register_commands() { registerCommand("TRACER", tracerCommand, "System.Tracer Interface."); }
