// console/console.cpp
// The window writers, cursor operations, clearing and scrolling over window cell buffers, the root console as
// the system log's sink, and console start-up. The log (platform/log.cpp) sends every root character to COM1
// before it reaches the sink here, so the boot log is on the wire from the first line on, before any screen
// exists.
//
// A window's text uses columns 0 to w - 1 and rows 0 to h - 1 of its buffer. Whatever a window's size or
// cursor says, a cell outside the 64 x 160 buffer is never written.
#include "console/console.h"
#include "console/framebuffer.h"
#include "console/windows.h"
#include "platform/keys.h"
#include "platform/lowlevel.h"

namespace {
constexpr u16 VGA_CRTC_INDEX = 0x3D4;
constexpr u16 VGA_CRTC_DATA = 0x3D5;
constexpr u8 VGA_CURSOR_START = 0x0A;   // cursor start register; bit 5 switches the cursor off
constexpr u8 VGA_CURSOR_OFF = 0x20;
constexpr TRGB565Pair SCROLL_BLANK = combineColors(COLOR_WHITE, COLOR_BLACK);   // scrolled-in rows, whatever the default
constexpr u8 BLANK = ' ';
constexpr u8 SUPPORTED_BPP = 16;
constexpr u32 BYTES_PER_PIXEL = SUPPORTED_BPP / 8;
// RGB565, as the pixels are drawn: red in bits 11-15, green in 5-10, blue in 0-4.
constexpr u8 RED_POSITION = 11, RED_SIZE = 5, GREEN_POSITION = 5, GREEN_SIZE = 6, BLUE_POSITION = 0, BLUE_SIZE = 5;
// Without a usable screen the windows still live in memory (the terminal goes on over COM2) on a grid of the
// size the desktop is drawn for, and the root console keeps that width: a log line is not cut at a screen
// edge that does not exist.
constexpr u32 NOMINAL_WIDTH = 1024, NOMINAL_HEIGHT = 768;

struct State {
    TConsoleProperties properties;
    bool screenShown;          // initConsole took the framebuffer
    PTextMirror textMirror;
};
State state;

// The mirror of this window, if it has one.
PTextMirror mirrorOf(u32 window) {
    PTextMirror m = state.textMirror;
    return m != nullptr && window != 0 && m->window() == window ? m : nullptr;
}

bool sameCell(const TConsoleCell& a, const TConsoleCell& b) {
    return a.character == b.character && a.color == b.color && a.flags == b.flags;
}

// Stores a cell; answers whether it changed.
bool storeCell(TConsoleCell& cell, const TConsoleCell& value) {
    if (sameCell(cell, value)) return false;
    cell = value;
    return true;
}

// Copies `count` cells over as many others (the two never overlap); answers whether any of them changed.
// The bytes are compared a word at a time up to the first difference, and only the rest is copied: a full
// root console moves all its rows on every line it logs.
// Cells are packed six-byte records, so a row may start at any address: its words are read as bytes.
u32 wordAt(const u8* p) {
    u32 word;
    __builtin_memcpy(&word, p, sizeof word);   // one plain load on x86, at any alignment
    return word;
}

bool moveCells(TConsoleCell* to, const TConsoleCell* from, u32 count) {
    u8* d = reinterpret_cast<u8*>(to);
    const u8* s = reinterpret_cast<const u8*>(from);
    const u32 bytes = count * sizeof(TConsoleCell);
    u32 i = 0;
    while (i + 4 <= bytes && wordAt(d + i) == wordAt(s + i)) i += 4;
    while (i < bytes && d[i] == s[i]) i++;
    if (i == bytes) return false;
    copyCellBytes(s + i, d + i, bytes - i);
    return true;
}

void scrollWindow(PWindow w) {
    if (w->w == 0 || w->h == 0) return;
    InterruptGuard guard;
    const u32 columns = w->w + 1 < CELL_COLUMNS ? w->w + 1 : CELL_COLUMNS;
    const u32 last = w->h - 1 < CELL_ROWS ? w->h - 1 : CELL_ROWS - 1;
    for (u32 r = 0; r < last; r++)
        if (moveCells(w->cells[r], w->cells[r + 1], columns)) markWindowRow(w, r);
    bool changed = false;
    for (u32 c = 0; c < columns; c++) changed |= storeCell(w->cells[last][c], {BLANK, SCROLL_BLANK, 0});
    if (changed) markWindowRow(w, last);
}

// One row down; on the last row the window scrolls instead and the cursor stays there.
void cursorDownIn(PWindow w) {
    InterruptGuard guard;
    if (static_cast<i64>(w->cursorRow) + 1 > static_cast<i64>(w->h) - 1) {
        scrollWindow(w);
        w->cursorRow = static_cast<u8>(w->h - 1);
    } else {
        w->cursorRow++;
    }
}

void windowNewLine(PWindow w) {
    InterruptGuard guard;
    cursorDownIn(w);
    w->cursorColumn = 0;
}

// Stores the character at the cursor and advances it; answers whether the column has passed w - 1, so that
// the caller starts the next line (on the root console that newline also reaches COM1).
bool windowPutChar(PWindow w, u8 c, TRGB565Pair color) {
    InterruptGuard guard;
    if (w->cursorRow < CELL_ROWS && w->cursorColumn < CELL_COLUMNS &&
        storeCell(w->cells[w->cursorRow][w->cursorColumn], {c, color, 0}))
        markWindowRow(w, w->cursorRow);
    w->cursorColumn++;
    return static_cast<i64>(w->cursorColumn) > static_cast<i64>(w->w) - 1;
}

// The screen's rows and columns, and a window's own when it is larger: the compositor shows a window's
// columns 0 .. w and rows 0 .. h, and a cell left uncleared would show whatever the heap held.
void clearCells(PWindow w, TRGB565Pair color) {
    InterruptGuard guard;
    const u32 lastRow = w->h > state.properties.maxRow ? w->h : state.properties.maxRow;
    const u32 lastColumn = w->w > state.properties.maxColumn ? w->w : state.properties.maxColumn;
    const u32 rows = lastRow < CELL_ROWS ? lastRow + 1 : CELL_ROWS;
    const u32 columns = lastColumn < CELL_COLUMNS ? lastColumn + 1 : CELL_COLUMNS;
    // One row of blanks, moved over each row that is not known blank in this colour already.
    TConsoleCell blanks[CELL_COLUMNS];
    for (u32 c = 0; c < columns; c++) blanks[c] = {BLANK, color, 0};
    for (u32 r = 0; r < rows; r++) {
        if (w->rowBlank[r] && w->rowBlankColor[r] == color) continue;
        if (moveCells(w->cells[r], blanks, columns)) markWindowRow(w, r);
        w->rowBlank[r] = 1;
        w->rowBlankColor[r] = color;
    }
    w->cursorColumn = 0;
    w->cursorRow = 0;
}

void cursorRightIn(PWindow w) {
    InterruptGuard guard;
    w->cursorColumn++;
    if (static_cast<i64>(w->cursorColumn) > static_cast<i64>(w->w) - 1) w->cursorColumn = 0;
}

// The framebuffer the loader described, or the reason the console will not draw on it. The type comes first:
// an EGA text mode also says 16 bits per pixel, and its width and height count characters.
const char* framebufferProblem(const multiboot_info_t* info) {
    if (info == nullptr || !(info->flags & MULTIBOOT_INFO_FRAMEBUFFER)) return "NO FRAMEBUFFER DESCRIBED";
    if (info->framebuffer_type == MULTIBOOT_FRAMEBUFFER_TYPE_EGA_TEXT) return "EGA TEXT MODE, NOT PIXELS";
    if (info->framebuffer_type == MULTIBOOT_FRAMEBUFFER_TYPE_INDEXED) return "INDEXED COLOUR, NOT DIRECT RGB";
    if (info->framebuffer_type != MULTIBOOT_FRAMEBUFFER_TYPE_RGB) return "UNKNOWN FRAMEBUFFER TYPE";
    if (info->framebuffer_addr >> 32) return "FRAMEBUFFER ABOVE 4 GIB";
    if (info->framebuffer_bpp != SUPPORTED_BPP) return "NOT 16 BITS PER PIXEL";
    if (info->framebuffer_red_field_position != RED_POSITION || info->framebuffer_red_mask_size != RED_SIZE ||
        info->framebuffer_green_field_position != GREEN_POSITION || info->framebuffer_green_mask_size != GREEN_SIZE ||
        info->framebuffer_blue_field_position != BLUE_POSITION || info->framebuffer_blue_mask_size != BLUE_SIZE)
        return "NOT RGB565";
    if (info->framebuffer_width < GLYPH_WIDTH || info->framebuffer_height < GLYPH_HEIGHT) return "SMALLER THAN ONE CELL";
    if (info->framebuffer_width > CELL_COLUMNS * GLYPH_WIDTH || info->framebuffer_height > CELL_ROWS * GLYPH_HEIGHT)
        return "LARGER THAN 1280x1024";
    if (info->framebuffer_pitch != info->framebuffer_width * BYTES_PER_PIXEL) return "ROWS ARE PADDED";
    return nullptr;
}

// One COM1 line: why, and what the loader handed over.
void reportRefusedFramebuffer(const char* problem, const multiboot_info_t* info) {
    writeString("[CONSOLE] FRAMEBUFFER REFUSED: ");
    writeString(problem);
    if (info != nullptr && (info->flags & MULTIBOOT_INFO_FRAMEBUFFER)) {
        writeString(" (TYPE ");
        writeInt(info->framebuffer_type);
        writeString(", ");
        writeInt(static_cast<i32>(info->framebuffer_width));
        writeString("x");
        writeInt(static_cast<i32>(info->framebuffer_height));
        writeString("x");
        writeInt(info->framebuffer_bpp);
        writeString(", PITCH ");
        writeInt(static_cast<i32>(info->framebuffer_pitch));
        if (info->framebuffer_type == MULTIBOOT_FRAMEBUFFER_TYPE_RGB) {
            const u8 fields[6] = {info->framebuffer_red_field_position,   info->framebuffer_red_mask_size,
                                  info->framebuffer_green_field_position, info->framebuffer_green_mask_size,
                                  info->framebuffer_blue_field_position,  info->framebuffer_blue_mask_size};
            const char* names[3] = {", RED ", ", GREEN ", ", BLUE "};
            for (u32 k = 0; k < 3; k++) {
                writeString(names[k]);
                writeInt(fields[2 * k]);
                writeString("+");
                writeInt(fields[2 * k + 1]);
            }
        }
        writeString(")");
    }
    writeStringLn(". THE SCREEN STAYS DARK.");
}

// The last index of a grid dimension: pixels / cell size - 1, kept inside the cell grid.
u32 lastCellIndex(u32 pixels, u32 cellSize, u32 gridSize) {
    u32 cells = pixels / cellSize;
    if (cells == 0) cells = 1;
    if (cells > gridSize) cells = gridSize;
    return cells - 1;
}

// The root console as the log's sink. Until the root window exists the log is COM1 alone.
bool rootPut(u8 c, TRGB565Pair color) {
    PWindow root = getWindow(ROOT_WINDOW);
    if (root == nullptr || !windowPutChar(root, c, color)) return false;
    // A wrapped row breaks the serial line as the screen shows it; with no screen the line stays whole.
    if (state.screenShown) return true;
    windowNewLine(root);
    return false;
}

void rootNewLine() {
    PWindow root = getWindow(ROOT_WINDOW);
    if (root != nullptr) windowNewLine(root);
}

TRGB565Pair rootDefaultColor() { return state.properties.defaultAttribute; }

const TLogSink ROOT_CONSOLE_SINK = {rootPut, rootNewLine, redrawForLogLine, rootDefaultColor};
}  // namespace

PConsoleProperties getConsoleProperties() { return &state.properties; }
void setDefaultAttribute(TRGB565Pair attribute) { state.properties.defaultAttribute = attribute; }

void disableTextCursor() {
    outb(VGA_CRTC_INDEX, VGA_CURSOR_START);
    outb(VGA_CRTC_DATA, VGA_CURSOR_OFF);
}

void backspace() {
    PWindow root = getWindow(ROOT_WINDOW);
    if (root == nullptr || root->cursorColumn == 0) return;
    root->cursorColumn--;
    writeChar(BLANK);
    if (root->cursorColumn > 0) root->cursorColumn--;
}

void cursorRight() { cursorRightWND(ROOT_WINDOW); }
void cursorDown() { cursorDownWND(ROOT_WINDOW); }
void scrollUp() { scrollUpWND(ROOT_WINDOW); }
void clearScreen() { clearWindow(ROOT_WINDOW); }

void setTextMirror(PTextMirror mirror) { state.textMirror = mirror; }

void writeCharExWND(u8 c, TRGB565Pair color, u32 window) {
    PWindow w = getWindow(window);
    if (w == nullptr) return;
    if (PTextMirror m = mirrorOf(window)) m->put(c);
    if (windowPutChar(w, c, color)) windowNewLine(w);   // a wrapped row is not a new line for the mirror
}

void newLineWND(u32 window) {
    PWindow w = getWindow(window);
    if (w == nullptr) return;
    if (PTextMirror m = mirrorOf(window)) m->newLine();
    windowNewLine(w);
}

void backspaceWND(u32 window) {
    PWindow w = getWindow(window);
    if (w == nullptr || w->cursorColumn == 0) return;
    if (PTextMirror m = mirrorOf(window)) m->erase();
    w->cursorColumn--;
    windowPutChar(w, BLANK, state.properties.defaultAttribute);   // the blank is not text: the mirror does not see it
    if (w->cursorColumn > 0) w->cursorColumn--;
}

void backspaceWrappedWND(u32 window) {
    PWindow w = getWindow(window);
    if (w == nullptr) return;
    if (w->cursorColumn > 0) {
        backspaceWND(window);
        return;
    }
    if (w->cursorRow == 0 || w->w == 0) return;
    if (PTextMirror m = mirrorOf(window)) m->erase();
    InterruptGuard guard;
    w->cursorRow--;
    w->cursorColumn = static_cast<u8>(w->w - 1);
    windowPutChar(w, BLANK, state.properties.defaultAttribute);   // passes the last column: no new line here
    w->cursorColumn = static_cast<u8>(w->w - 1);
}

void cursorRightWND(u32 window) {
    PWindow w = getWindow(window);
    if (w != nullptr) cursorRightIn(w);
}

void cursorDownWND(u32 window) {
    PWindow w = getWindow(window);
    if (w != nullptr) cursorDownIn(w);
}

void scrollUpWND(u32 window) {
    PWindow w = getWindow(window);
    if (w != nullptr) scrollWindow(w);
}

void clearWindow(u32 window) { clearWindowEx(window, state.properties.defaultAttribute); }

void clearWindowEx(u32 window, TRGB565Pair color) {
    PWindow w = getWindow(window);
    if (w != nullptr) clearCells(w, color);
}

void setCursorPosWND(u32 column, u32 row, u32 window) {
    PWindow w = getWindow(window);
    if (w == nullptr) return;
    const u32 maxColumn = state.properties.maxColumn > 0 ? state.properties.maxColumn - 1 : 0;
    const u32 maxRow = state.properties.maxRow > 0 ? state.properties.maxRow - 1 : 0;
    InterruptGuard guard;
    w->cursorColumn = static_cast<u8>(column < maxColumn ? column : maxColumn);
    w->cursorRow = static_cast<u8>(row < maxRow ? row : maxRow);
}

void putCellWND(u32 column, u32 row, u8 character, TRGB565Pair color, u32 window) {
    PWindow w = getWindow(window);
    if (w == nullptr || row >= CELL_ROWS || column >= CELL_COLUMNS) return;
    InterruptGuard guard;
    if (storeCell(w->cells[row][column], {character, color, 0})) markWindowRow(w, row);
}

void initConsole(const multiboot_info_t* info) {
    setLogSink(&ROOT_CONSOLE_SINK);   // the log reaches the root window as soon as initWindows creates it
    const char* problem = framebufferProblem(info);
    state.screenShown = problem == nullptr;
    const u32 width = state.screenShown ? info->framebuffer_width : NOMINAL_WIDTH;
    const u32 height = state.screenShown ? info->framebuffer_height : NOMINAL_HEIGHT;
    state.properties.widthPixels = width;
    state.properties.heightPixels = height;
    state.properties.bitsPerPixel = info != nullptr ? info->framebuffer_bpp : 0;
    state.properties.maxColumn = lastCellIndex(width, GLYPH_WIDTH, CELL_COLUMNS);
    state.properties.maxRow = lastCellIndex(height, GLYPH_HEIGHT, CELL_ROWS);

    if (state.screenShown) {
        u16* pixels = mapFramebuffer(static_cast<u32>(info->framebuffer_addr), width * height * BYTES_PER_PIXEL);
        attachFramebuffer(pixels, width, height);
    } else {
        reportRefusedFramebuffer(problem, info);   // before the root window exists: COM1 only
        detachFramebuffer();
    }
    // Nobody has chosen a colour yet, and black on black would hide the log: it starts white on black.
    if (state.properties.defaultAttribute == 0) state.properties.defaultAttribute = combineColors(COLOR_WHITE, COLOR_BLACK);
    setKeyCallback(consoleKeyHandler);
    initWindows();
    if (!state.screenShown)
        writeTaggedLn("CONSOLE", "RUNNING WITHOUT A SCREEN: THE LOG GOES TO COM1, THE TERMINAL TO COM2.");
}

bool consoleHasScreen() { return state.screenShown; }

void showStopLine(const multiboot_info_t* info, const char* text) {
    writeStringLn(text);   // no root window exists yet: COM1 only
    if (framebufferProblem(info) != nullptr) return;
    const u32 width = info->framebuffer_width, height = info->framebuffer_height;
    attachFramebuffer(mapFramebuffer(static_cast<u32>(info->framebuffer_addr), width * height * BYTES_PER_PIXEL),
                      width, height);
    const u32 columns = width / GLYPH_WIDTH, rows = height / GLYPH_HEIGHT;
    u32 column = 0, row = 0;
    for (const char* c = text; *c != 0 && row < rows; c++) {
        drawGlyph(static_cast<u8>(*c), column, row, COLOR_WHITE, COLOR_RED);
        if (++column == columns) {
            column = 0;
            row++;
        }
    }
}

void writeCharWND(u8 c, u32 window) { writeCharExWND(c, state.properties.defaultAttribute, window); }
void writeCharLnExWND(u8 c, TRGB565Pair color, u32 window) { writeCharExWND(c, color, window); newLineWND(window); }
void writeCharLnWND(u8 c, u32 window) { writeCharLnExWND(c, state.properties.defaultAttribute, window); }

void writeStringExWND(const char* text, TRGB565Pair color, u32 window) {
    if (text == nullptr) return;
    while (*text) writeCharExWND(static_cast<u8>(*text++), color, window);
}
void writeStringWND(const char* text, u32 window) { writeStringExWND(text, state.properties.defaultAttribute, window); }
void writeStringLnExWND(const char* text, TRGB565Pair color, u32 window) {
    writeStringExWND(text, color, window);
    newLineWND(window);
}
void writeStringLnWND(const char* text, u32 window) { writeStringLnExWND(text, state.properties.defaultAttribute, window); }

void writeIntExWND(i32 value, TRGB565Pair color, u32 window) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringExWND(formatInt(value, buffer), color, window);
}
void writeIntWND(i32 value, u32 window) { writeIntExWND(value, state.properties.defaultAttribute, window); }
void writeIntLnExWND(i32 value, TRGB565Pair color, u32 window) { writeIntExWND(value, color, window); newLineWND(window); }
void writeIntLnWND(i32 value, u32 window) { writeIntLnExWND(value, state.properties.defaultAttribute, window); }

void writeHexExWND(u32 value, TRGB565Pair color, u32 window) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringExWND(formatHex(value, buffer), color, window);
}
void writeHexWND(u32 value, u32 window) { writeHexExWND(value, state.properties.defaultAttribute, window); }
void writeHexLnExWND(u32 value, TRGB565Pair color, u32 window) { writeHexExWND(value, color, window); newLineWND(window); }
void writeHexLnWND(u32 value, u32 window) { writeHexLnExWND(value, state.properties.defaultAttribute, window); }

void writeHexByteExWND(u8 value, TRGB565Pair color, u32 window) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringExWND(formatHexByte(value, buffer), color, window);
}
void writeHexByteWND(u8 value, u32 window) { writeHexByteExWND(value, state.properties.defaultAttribute, window); }

namespace {
void writeBinExWND(u32 value, u8 digits, TRGB565Pair color, u32 window) {
    char buffer[NUMBER_TEXT_SIZE];
    writeStringExWND(formatBin(value, digits, buffer), color, window);
}
}  // namespace

void writeBin8ExWND(u8 value, TRGB565Pair color, u32 window) { writeBinExWND(value, 8, color, window); }
void writeBin8WND(u8 value, u32 window) { writeBin8ExWND(value, state.properties.defaultAttribute, window); }
void writeBin8LnExWND(u8 value, TRGB565Pair color, u32 window) { writeBin8ExWND(value, color, window); newLineWND(window); }
void writeBin8LnWND(u8 value, u32 window) { writeBin8LnExWND(value, state.properties.defaultAttribute, window); }
void writeBin16ExWND(u16 value, TRGB565Pair color, u32 window) { writeBinExWND(value, 16, color, window); }
void writeBin16WND(u16 value, u32 window) { writeBin16ExWND(value, state.properties.defaultAttribute, window); }
void writeBin16LnExWND(u16 value, TRGB565Pair color, u32 window) { writeBin16ExWND(value, color, window); newLineWND(window); }
void writeBin16LnWND(u16 value, u32 window) { writeBin16LnExWND(value, state.properties.defaultAttribute, window); }
void writeBin32ExWND(u32 value, TRGB565Pair color, u32 window) { writeBinExWND(value, 32, color, window); }
void writeBin32WND(u32 value, u32 window) { writeBin32ExWND(value, state.properties.defaultAttribute, window); }
void writeBin32LnExWND(u32 value, TRGB565Pair color, u32 window) { writeBin32ExWND(value, color, window); newLineWND(window); }
void writeBin32LnWND(u32 value, u32 window) { writeBin32LnExWND(value, state.properties.defaultAttribute, window); }

void writeTaggedWND(const char* tag, const char* message, u32 window) {
    writeStringWND("[", window);
    writeStringWND(tag, window);
    writeStringWND("] ", window);
    writeStringWND(message, window);
}

void writeTaggedLnWND(const char* tag, const char* message, u32 window) {
    writeTaggedWND(tag, message, window);
    writeStringLnWND(" ", window);
}
