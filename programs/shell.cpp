// programs/shell.cpp
#include "programs/shell.h"
#include "console/windows.h"
#include "platform/rtc.h"
#include "platform/tracer.h"
#include "platform/version.h"
#include "lib/strings.h"
#include "programs/shell_commands.h"
#include "terminal/terminal.h"

namespace {

constexpr TRGB565Pair DEFAULT_TASKBAR_COLOR = combineColors(0x0000, 0xFFFF);      // black on white
constexpr TRGB565Pair DEFAULT_BUTTON_COLOR = combineColors(0x01C3, 0x07EE);       // dark teal on bright green
constexpr TRGB565Pair DEFAULT_BACKGROUND_COLOR = combineColors(0xFFFF, 0x34DB);   // white on dark blue-green
const char* const BUTTON_TEXT = " TERMINAL ";
const char* const DESKTOP_TITLE = "DESKTOP";
const char* const TASKBAR_TITLE = "SHELL";
const char* const NO_BANNER_STAGE = "r";
constexpr u32 BANNER_RIGHT_MARGIN = 2;
constexpr u32 BANNER_VERSION_ROWS_UP = 4;   // the version line is this many rows above the last one
constexpr u32 BANNER_STAGE_ROWS_UP = 3;

struct TStageLine {
    const char* code;
    const char* line;
};
const TStageLine STAGE_LINES[] = {
    {"rc", "RELEASE CANDIDATE"},
    {"ia", "INTERNAL ALPHA"},
    {"a", "ALPHA"},
    {"b", "BETA"},
};

TRGB565Pair taskbarColor = DEFAULT_TASKBAR_COLOR;
TRGB565Pair buttonColor = DEFAULT_BUTTON_COLOR;
TRGB565Pair backgroundColor = DEFAULT_BACKGROUND_COLOR;
u32 desktopWindow = 0;
u32 taskbarWindow = 0;

// The taskbar's window entries as last painted: columns first ... end - 1 name window `handle`.
struct TTaskbarEntry {
    u32 first, end;
    u32 handle;
};
TTaskbarEntry taskbarEntries[WINDOW_SLOTS];
u32 taskbarEntryCount = 0;

void writeTwoDigits(u8 value, u32 window) {
    if (value < 10) writeCharExWND('0', taskbarColor, window);
    writeIntExWND(value, taskbarColor, window);
}

void paintTaskbar() {
    TDateTime now;
    rtc_get_datetime(&now);
    clearWindowEx(taskbarWindow, taskbarColor);
    setCursorPosWND(0, 0, taskbarWindow);
    writeStringExWND(BUTTON_TEXT, buttonColor, taskbarWindow);
    writeCharExWND(TASKBAR_SEPARATOR_GLYPH, taskbarColor, taskbarWindow);
    // The titles stop short of the clock: on a one-row window a writer that ran past the last column would
    // scroll the whole row away.
    const u32 clockColumn = getConsoleProperties()->maxColumn - TASKBAR_CLOCK_FROM_RIGHT;
    u32 column = TASKBAR_BUTTON_COLUMNS + 1;
    auto put = [&](u8 c) {
        if (column >= clockColumn) return;
        writeCharExWND(c, taskbarColor, taskbarWindow);
        column++;
    };
    taskbarEntryCount = 0;
    for (u32 handle = 0; handle < WINDOW_SLOTS && column < clockColumn; handle++) {
        const char* title = getWindowTitle(handle);
        if (title == nullptr) continue;
        const u32 first = column;
        while (*title != 0) put(static_cast<u8>(*title++));
        put(' ');
        put(TASKBAR_SEPARATOR_GLYPH);
        taskbarEntries[taskbarEntryCount++] = {first, column, handle};
    }
    setCursorPosWND(clockColumn, 0, taskbarWindow);
    writeTwoDigits(now.hours, taskbarWindow);
    writeCharExWND(':', taskbarColor, taskbarWindow);
    writeTwoDigits(now.minutes, taskbarWindow);
    writeCharExWND(':', taskbarColor, taskbarWindow);
    writeTwoDigits(now.seconds, taskbarWindow);
}

// A left click on the button or on a window's entry; right clicks do nothing.
void taskbarClicked(i32 column, i32 row, bool left) {
    if (!left || row != 0 || column < 0) return;
    const u32 at = static_cast<u32>(column);
    if (at < TASKBAR_BUTTON_COLUMNS) {
        bringTerminalForward();
        return;
    }
    for (u32 i = 0; i < taskbarEntryCount; i++)
        if (at >= taskbarEntries[i].first && at < taskbarEntries[i].end) focusWindow(taskbarEntries[i].handle);
}

// The version line ends two columns left of the last one, four rows above the last row; the stage line is
// centred under it.
void paintBanner() {
    clearWindowEx(desktopWindow, backgroundColor);
    if (stringEquals(KOVEX_RELEASE_STAGE, NO_BANNER_STAGE)) return;
    const PConsoleProperties screen = getConsoleProperties();
    const u32 length = stringSize(KOVEX_VERSION) + stringSize(KOVEX_VERSION_PREFIX);
    setCursorPosWND(screen->maxColumn - BANNER_RIGHT_MARGIN - length, screen->maxRow - BANNER_VERSION_ROWS_UP,
                    desktopWindow);
    writeStringExWND(KOVEX_VERSION_PREFIX, backgroundColor, desktopWindow);
    writeStringExWND(KOVEX_VERSION, backgroundColor, desktopWindow);
    const char* stage = releaseStageLine(KOVEX_RELEASE_STAGE);
    if (stage == nullptr) return;
    setCursorPosWND(screen->maxColumn - BANNER_RIGHT_MARGIN - length / 2 - stringSize(stage) / 2,
                    screen->maxRow - BANNER_STAGE_ROWS_UP, desktopWindow);
    writeStringExWND(stage, backgroundColor, desktopWindow);
}

}  // namespace

void bringTerminalForward() {
    const u32 terminal = getTerminalWindow();
    if (terminal != 0)
        focusWindow(terminal);
    else
        openTerminal();
}

const char* releaseStageLine(const char* stage) {
    for (const TStageLine& s : STAGE_LINES)
        if (stringEquals(stage, s.code)) return s.line;
    return nullptr;
}

void initShell() {
    const PConsoleProperties screen = getConsoleProperties();
    tracer_push("shell.init.1");
    taskbarColor = DEFAULT_TASKBAR_COLOR;
    tracer_push("shell.init.2");
    buttonColor = DEFAULT_BUTTON_COLOR;
    tracer_push("shell.init.3");
    backgroundColor = DEFAULT_BACKGROUND_COLOR;
    tracer_push("shell.init.4");
    desktopWindow = newWindow(0, 0, screen->maxColumn, screen->maxRow, DESKTOP_TITLE);
    tracer_push("shell.init.5");
    taskbarWindow = newWindow(0, static_cast<i32>(screen->maxRow), screen->maxColumn, 1, TASKBAR_TITLE);
    tracer_push("shell.init.6");
    setWindowDecorated(taskbarWindow, false);
    tracer_push("shell.init.7");
    setWindowListed(taskbarWindow, false);
    tracer_push("shell.init.8");
    setWindowDecorated(desktopWindow, false);
    tracer_push("shell.init.9");
    setWindowListed(desktopWindow, false);
    tracer_push("shell.init.10");
    registerEventHandler(taskbarWindow, EVENT_DRAW, paintTaskbar);
    tracer_push("shell.init.11");
    registerEventHandler(taskbarWindow, EVENT_MOUSE_CLICK, taskbarClicked);
    tracer_push("shell.init.12");
    registerEventHandler(desktopWindow, EVENT_DRAW, paintBanner);
    tracer_push("shell.init.13");
    registerBackgroundCommand();
    tracer_push("shell.init.14");
    registerColorsCommand();
    taskbarEntryCount = 0;
    // Windows opened from now on keep clear of the taskbar's row.
    setWindowArea(screen->maxRow - 1);
}

void shell::init() { initShell(); }

TRGB565Pair* getTaskbarColor() { return &taskbarColor; }
TRGB565Pair* getButtonColor() { return &buttonColor; }
TRGB565Pair* getBackgroundColor() { return &backgroundColor; }
u32 getDesktopWindow() { return desktopWindow; }
u32 getTaskbarWindow() { return taskbarWindow; }
