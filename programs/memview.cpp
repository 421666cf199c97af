// programs/memview.cpp
#include "programs/memview.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/vmemorymanager.h"
#include "terminal/terminal.h"

namespace memview {

namespace {

u32 handle = 0;
u32 viewLocation = 0;
TDisplayMode displayMode = dmMemoryHex;
TRGB565Pair normalColor = 0;
TRGB565Pair changedColor = 0;

// What the bytes on screen held when the location last changed; a byte that differs from it shows red.
struct TSnapshotByte {
    bool mapped;
    u8 value;
};
TSnapshotByte snapshot[MEMORY_BYTES];
bool snapshotStale = true;

bool stackMode(TDisplayMode m) { return m == dmStackHex || m == dmStackText; }
bool hexMode(TDisplayMode m) { return m == dmMemoryHex || m == dmStackHex; }
u32 byteCount(TDisplayMode m) { return stackMode(m) ? STACK_BYTES : MEMORY_BYTES; }
u32 rowLength(TDisplayMode m) { return stackMode(m) ? STACK_ROW : MEMORY_ROW; }
bool stackMode() { return stackMode(displayMode); }

// The byte at the address, read only when its page is mapped.
TSnapshotByte readByte(u32 address) {
    if (!vmemorymanager::is_mapped(address)) return {false, 0};
    return {true, *reinterpret_cast<const volatile u8*>(static_cast<usize>(address))};
}

void moveTo(u32 address) {
    viewLocation = address;
    snapshotStale = true;
}

void writeRowStart(u32 address) {
    writeStringExWND("  ", normalColor, handle);
    writeHexExWND(address, normalColor, handle);
    writeStringExWND(": ", normalColor, handle);
}

void printMemory(u32 location, TDisplayMode m) {
    tracer_push("memview.printmemory");
    const u32 count = byteCount(m);
    const u32 row = rowLength(m);
    for (u32 i = 0; i < count; i++) {
        const u32 address = location + i;   // wraps past 0xFFFFFFFF like the processor's addresses
        if (i == 0) writeRowStart(address);
        const TSnapshotByte now = readByte(address);
        const bool same = now.mapped == snapshot[i].mapped && now.value == snapshot[i].value;
        const TRGB565Pair color = same ? normalColor : changedColor;
        if (!now.mapped) {
            writeStringExWND(hexMode(m) ? "??" : "? ", color, handle);
        } else if (hexMode(m)) {
            writeHexByteExWND(now.value, color, handle);
        } else {
            writeCharExWND(now.value, color, handle);
            writeCharExWND(' ', color, handle);
        }
        if (i + 1 == count) break;
        if ((i + 1) % row != 0) {
            writeStringExWND(" ", normalColor, handle);
        } else {
            writeStringLnExWND(" ", normalColor, handle);
            writeRowStart(address + 1);
        }
    }
}

void draw() {
    tracer_push("memview.draw");
    clearWindowEx(handle, normalColor);
    // The keys change the location and the mode from the keyboard interrupt: one pass works on one copy of
    // them, and a change that comes during the pass marks the snapshot stale again for the next one.
    u32 location;
    TDisplayMode m;
    bool refresh;
    {
        InterruptGuard guard;
        location = viewLocation;
        m = displayMode;
        refresh = snapshotStale;
        snapshotStale = false;
    }
    if (refresh)
        for (u32 i = 0; i < byteCount(m); i++) snapshot[i] = readByte(location + i);
    writeStringLnExWND(" ", normalColor, handle);
    writeStringExWND("        Mode: ", normalColor, handle);
    writeStringLnExWND(stackMode(m) ? "Stack" : "Memory", normalColor, handle);
    printMemory(location, m);
    writeStringLnExWND(" ", normalColor, handle);
    writeStringExWND("     Display: ", normalColor, handle);
    writeStringExWND(hexMode(m) ? "Hex" : "ASCII", normalColor, handle);
}

void close() { handle = 0; }

void keyPressed(PKeyInfo key) {
    const u32 step = key->ctrlDown ? byteCount(displayMode) : rowLength(displayMode);
    switch (key->keyCode) {
    case KEY_UP: moveTo(viewLocation - step); break;
    case KEY_DOWN: moveTo(viewLocation + step); break;
    case 'c': displayMode = stackMode() ? dmStackText : dmMemoryText; break;
    case 'h': displayMode = stackMode() ? dmStackHex : dmMemoryHex; break;
    case 's':
        displayMode = stackMode() ? dmMemoryHex : dmStackHex;
        moveTo(get_esp());
        break;
    default: break;
    }
}

void writeUsage(u32 window) {
    static const char* const lines[] = {
        "Memview Utility",
        " ",
        "A tool to display the bytes stored at a memory location for debugging.",
        "UP/DOWN on the keyboard can be used to decrement/increment the view location by 16-bytes.",
        " ",
        "Usage: ",
        "      memview <dLocation> - Display 176 bytes @ <dLocation>",
        " ",
    };
    for (const char* line : lines) writeStringLnWND(line, window);
}

void memview_command(PParamList params) {
    tracer_push("memview.run");
    const u32 terminal = getTerminalWindow();
    if (paramCount(params) == 0) {
        writeUsage(terminal);
        return;
    }
    const char* argument = getParam(0, params);
    if (stringEquals(argument, "close")) {
        tracer_push("memview.close");
        if (handle != 0) {
            markWindowForClose(handle);
            writeStringLnWND("Memview closed.", terminal);
        } else {
            writeStringLnWND("Memview not open.", terminal);
        }
        return;
    }
    moveTo(parseNumber(argument));
    if (handle != 0) {
        writeStringWND("Memview location changed to: ", terminal);
    } else {
        handle = newWindow(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, "MEMVIEW");
        if (handle == 0) {
            writeStringLnWND("Memview: no window is free.", terminal);
            return;
        }
        registerEventHandler(handle, EVENT_DRAW, draw);
        registerEventHandler(handle, EVENT_CLOSE, close);
        registerEventHandler(handle, EVENT_KEY_PRESSED, keyPressed);
        writeStringWND("Memview started at location: ", terminal);
    }
    writeHexLnWND(viewLocation, terminal);
}

}  // namespace

u32 parseNumber(const char* text) {
    if (text[0] == 'x' || text[0] == 'X') return hexStringToInt(text + 1);
    return stringToInt(text);
}

void init() {
    tracer_push("memview.init");
    normalColor = combineColors(COLOR_BLACK, COLOR_WHITE);
    changedColor = combineColors(COLOR_RED, COLOR_WHITE);
    displayMode = dmMemoryHex;
    handle = 0;
    moveTo(0);
    registerCommand("MEMVIEW", memview_command, "View a location in memory [MEMVIEW <Location>]");
}

u32 window() { return handle; }
u32 location() { return viewLocation; }
TDisplayMode mode() { return displayMode; }

}  // namespace memview
