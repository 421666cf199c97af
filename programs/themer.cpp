// programs/themer.cpp
#include "programs/themer.h"
#include "console/windows.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "programs/shell.h"
#include "terminal/terminal.h"

namespace themer {

namespace {

struct TThemeEntry {
    const char* name;
    TRGB565Pair* pair;
};

u32 handle = 0;
TRGB565Pair windowColor = 0;
TThemeEntry entries[ENTRY_COUNT] = {};
u32 entry = 0;
u32 field = 0;
bool editOn = false;

constexpr u8 SEPARATOR_GLYPH = 6;   // a vertical bar
const char* const FIELD_LETTERS = "RGBRGB";

// Where each RGB565 field lies in the 16-bit colour.
struct TFieldLayout {
    u32 shift;
    u32 range;
};
constexpr TFieldLayout LAYOUT[3] = {{11, 32}, {5, 64}, {0, 32}};

u32 longestName() {
    u32 longest = 0;
    for (const TThemeEntry& e : entries) {
        const u32 length = e.name != nullptr ? stringSize(e.name) : 0;
        if (length > longest) longest = length;
    }
    return longest;
}

void spaces(u32 count) {
    for (u32 i = 0; i < count; i++) writeCharExWND(' ', windowColor, handle);
}

void twoDigits(u32 value) {
    if (value < 10) writeCharExWND('0', windowColor, handle);
    writeIntExWND(static_cast<i32>(value), windowColor, handle);
}

void fieldLabel(u32 row, u32 f) {
    const bool selected = row == entry && f == field;
    writeCharExWND(' ', windowColor, handle);
    writeCharExWND(selected ? (editOn ? '*' : '>') : ' ', windowColor, handle);
    writeCharExWND(static_cast<u8>(FIELD_LETTERS[f]), windowColor, handle);
    writeCharExWND(':', windowColor, handle);
}

void draw() {
    tracer_push("themer.draw");
    clearWindowEx(handle, windowColor);
    const u32 longest = longestName();
    for (u32 i = 0; i < 4; i++) writeStringLnExWND(" ", windowColor, handle);
    spaces(longest + 1);
    writeStringExWND("       Foreground     ", windowColor, handle);
    writeCharExWND(SEPARATOR_GLYPH, windowColor, handle);
    writeStringLnExWND("     Background", windowColor, handle);
    for (u32 row = 0; row < ENTRY_COUNT; row++) {
        const TThemeEntry& e = entries[row];
        spaces(longest - stringSize(e.name) + 1);
        writeStringExWND(" ", windowColor, handle);
        writeStringExWND(e.name, windowColor, handle);
        writeStringExWND(":", windowColor, handle);
        for (u32 f = 0; f < FIELD_COUNT; f++) {
            fieldLabel(row, f);
            twoDigits(fieldValue(*e.pair, f));
            if (f == 2) {
                writeStringExWND("  ", windowColor, handle);
                writeCharExWND(SEPARATOR_GLYPH, windowColor, handle);
            }
        }
        newLineWND(handle);
    }
    const TRGB565Pair selected = *entries[entry].pair;
    spaces(longest - 7 + 1);
    writeStringExWND(" ", windowColor, handle);
    writeStringExWND("Color16:", windowColor, handle);
    writeStringExWND("     ", windowColor, handle);
    writeHexExWND(selected >> 16, windowColor, handle);
    writeStringExWND("     ", windowColor, handle);
    writeCharExWND(SEPARATOR_GLYPH, windowColor, handle);
    writeStringExWND("     ", windowColor, handle);
    writeHexLnExWND(selected & 0xFFFF, windowColor, handle);
    writeStringLnExWND(" ", windowColor, handle);
    writeStringLnExWND("  Press 'd' to dump color values.", windowColor, handle);
}

void close() { handle = 0; }

void dump() {
    const u32 terminal = getTerminalWindow();
    writeStringLnWND(" ", terminal);
    for (const TThemeEntry& e : entries) {
        writeStringWND(e.name, terminal);
        writeStringWND(": Foreground: ", terminal);
        writeHexWND(*e.pair >> 16, terminal);
        writeStringWND(" Background: ", terminal);
        writeHexLnWND(*e.pair & 0xFFFF, terminal);
    }
}

void keyPressed(PKeyInfo key) {
    switch (key->keyCode) {
    case KEY_ENTER: editOn = !editOn; break;
    case KEY_UP:
    case KEY_DOWN: {
        const bool up = key->keyCode == KEY_UP;
        if (editOn) {
            TRGB565Pair* pair = entries[entry].pair;
            const u32 range = fieldRange(field);
            *pair = withField(*pair, field, fieldValue(*pair, field) + (up ? 1 : range - 1));
        } else if (up && entry > 0) {
            entry--;
        } else if (!up && entry + 1 < ENTRY_COUNT) {
            entry++;
        }
        break;
    }
    case KEY_LEFT:
        if (!editOn && field > 0) field--;
        break;
    case KEY_RIGHT:
        if (!editOn && field + 1 < FIELD_COUNT) field++;
        break;
    case 'd': dump(); break;
    default: break;
    }
}

void themer_command(PParamList) {
    tracer_push("themer.run");
    if (handle != 0) return;
    handle = newWindow(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, "THEMER");
    const u32 terminal = getTerminalWindow();
    if (handle == 0) {
        writeStringLnWND("Themer: no window is free.", terminal);
        return;
    }
    registerEventHandler(handle, EVENT_DRAW, draw);
    registerEventHandler(handle, EVENT_CLOSE, close);
    registerEventHandler(handle, EVENT_KEY_PRESSED, keyPressed);
    writeStringLnWND("Themer Started.", terminal);
    entries[0] = {"Windows", getFrameColor()};
    entries[1] = {"Background", getBackgroundColor()};
    entries[2] = {"Explore Button", getButtonColor()};
    entries[3] = {"Taskbar", getTaskbarColor()};
    entry = 0;
    field = 0;
}

}  // namespace

u32 fieldRange(u32 f) { return LAYOUT[f % 3].range; }

u32 fieldValue(TRGB565Pair pair, u32 f) {
    const u32 colour = f < 3 ? pair >> 16 : pair & 0xFFFF;
    return (colour >> LAYOUT[f % 3].shift) & (LAYOUT[f % 3].range - 1);
}

TRGB565Pair withField(TRGB565Pair pair, u32 f, u32 value) {
    const TFieldLayout& layout = LAYOUT[f % 3];
    const u32 shift = layout.shift + (f < 3 ? 16 : 0);
    const u32 mask = (layout.range - 1) << shift;
    return (pair & ~mask) | (((value % layout.range) << shift) & mask);
}

void init() {
    tracer_push("themer.init");
    windowColor = combineColors(COLOR_BLACK, COLOR_WHITE);
    handle = 0;
    entry = 0;
    field = 0;
    editOn = false;
    registerCommand("THEMER", themer_command, "Themer, for your themez.");
}

u32 window() { return handle; }
u32 selectedEntry() { return entry; }
u32 selectedField() { return field; }
bool editing() { return editOn; }

}  // namespace themer
