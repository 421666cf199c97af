// programs/edit.cpp
#include "programs/edit.h"
#include "console/console.h"
#include "console/windows.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/diskmount.h"
#include "storage/fat32.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace edit {

namespace {

u32 handle = 0;
u8 text[BUFFER_SIZE];
u32 position = 0;
char* fileName = nullptr;   // absolute, as resolved when EDIT ran
TRGB565Pair normalColor = 0;
TRGB565Pair cursorColor = 0;

const char* lastComponent(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != 0; p++)
        if (*p == '/') name = p + 1;
    return name;
}

u32 length() {
    u32 n = 0;
    while (n < BUFFER_SIZE && text[n] != 0) n++;
    return n;
}

void draw() {
    tracer_push("edit.draw");
    clearWindowEx(handle, normalColor);
    PWindow w = getWindow(handle);
    if (w == nullptr) return;
    // One cell per byte, row after row; the text's end (its zero) is drawn too, so the cursor shows there.
    for (u32 i = 0; i < BUFFER_SIZE; i++) {
        const u32 row = i / WINDOW_WIDTH;
        const u32 column = i % WINDOW_WIDTH;
        const TConsoleCell cell = {text[i], i == position ? cursorColor : normalColor, 0};
        TConsoleCell& shown = w->cells[row][column];
        if (shown.character != cell.character || shown.color != cell.color || shown.flags != cell.flags) {
            shown = cell;
            markWindowRow(w, row);   // the compositor repaints only the rows marked as changed
        }
        if (text[i] == 0) break;
    }
}

void close() { handle = 0; }

void writeDecimalLn(u32 value, u32 window) {
    char digits[12];
    writeStringLnWND(diskbytes::decimal(value, digits), window);
}

void save() {
    const u32 terminal = getTerminalWindow();
    const char* name = lastComponent(fileName);
    if (stringSize(name) > MAX_NAME_LENGTH) {
        writeStringWND("Not saved: \"", terminal);
        writeStringWND(name, terminal);
        writeStringLnWND("\" is longer than 8 characters.", terminal);
        return;
    }
    diskmount::TFileLocation location;
    if (!diskmount::locate(fileName, &location)) {
        writeStringWND("Not saved: no disk volume holds ", terminal);
        writeStringWND(fileName, terminal);
        writeStringLnWND(" (volumes are under /disk).", terminal);
        return;
    }
    u32 error = 0;
    const diskmount::TDiskResult result = diskmount::writeFile(location, text, length(), &error);
    const PStorage_Volume volume = location.volume;
    diskmount::freeLocation(&location);
    if (result == diskmount::drOK) {
        writeStringLnWND("saved", terminal);
        return;
    }
    switch (error) {
    case fat32::fatNotFound: writeStringLnWND("Not saved: the directory does not exist.", terminal); break;
    case fat32::fatBadName: writeStringLnWND("Not saved: that is not a valid file name.", terminal); break;
    case fat32::fatBadVolume: writeStringLnWND("Not saved: the volume cannot be read.", terminal); break;
    case fat32::fatExists: writeStringLnWND("Not saved: a directory has that name.", terminal); break;
    case fat32::fatVolumeFull: writeStringLnWND("Not saved: the disk is full.", terminal); break;
    case fat32::fatDirectoryFull: writeStringLnWND("Not saved: the directory is full.", terminal); break;
    case fat32::fatReadError: writeStringLnWND("Not saved: Disk read error; nothing was written.", terminal); break;
    case fat32::fatWriteError: writeStringLnWND("Not saved: Disk write error.", terminal); break;
    case fat32::fatReadOnly:
        writeStringWND("Not saved: the volume is read-only, found damaged at start: ", terminal);
        writeStringLnWND(volume->readOnly != nullptr ? volume->readOnly : "", terminal);
        break;
    default:
        writeStringWND("Not saved: the disk reported error ", terminal);
        writeDecimalLn(error, terminal);
        break;
    }
}

void typeCharacter(u8 code) {
    const u32 n = length();
    if (n >= BUFFER_SIZE || position >= BUFFER_SIZE) return;   // full
    if (position < n) {
        for (u32 j = n; j > position; j--) text[j] = text[j - 1];
    } else {
        // Past the end: the gap becomes spaces, so the character is part of the text, shown and saved.
        for (u32 j = n; j < position; j++) text[j] = ' ';
    }
    text[position] = code;
    position++;
}

void keyPressed(PKeyInfo key) {
    if (key->ctrlDown && key->keyCode == 's') {
        save();
        return;
    }
    switch (key->keyCode) {
    case KEY_BACKSPACE:
        if (position > 0) {
            position--;
            text[position] = ' ';
        }
        break;
    case KEY_UP:
        if (position >= WINDOW_WIDTH + 2) position -= WINDOW_WIDTH;
        break;
    case KEY_DOWN:
        if (position + WINDOW_WIDTH < BUFFER_SIZE) position += WINDOW_WIDTH;
        break;
    case KEY_LEFT:
        if (position > 0) position--;
        break;
    case KEY_RIGHT:
        if (position + 1 < BUFFER_SIZE) position++;
        break;
    default: typeCharacter(key->keyCode); break;
    }
}

// Fills the buffer from the file, or leaves it empty with the line that says why.
void load(u32 terminal) {
    const char* name = lastComponent(fileName);
    diskmount::TFileLocation location;
    if (stringSize(name) > MAX_NAME_LENGTH || !diskmount::locate(fileName, &location)) {
        writeStringLnWND("File does not exist, will save as a new file.", terminal);
        return;
    }
    u8* data = nullptr;
    u32 size = 0;
    u32 error = 0;
    const diskmount::TDiskResult result = diskmount::readFile(location, &data, &size, &error);
    diskmount::freeLocation(&location);
    switch (result) {
    case diskmount::drOK: {
        writeStringLnWND("File exsists, loading", terminal);
        const u32 kept = size < BUFFER_SIZE ? size : BUFFER_SIZE;
        copy_bytes(data, text, kept);
        kfree(data);
        if (size > BUFFER_SIZE)
            writeStringLnWND("Only the first 1200 characters are loaded; saving keeps only those.", terminal);
        break;
    }
    case diskmount::drNotFound: writeStringLnWND("File does not exist, will save as a new file.", terminal); break;
    case diskmount::drIsDirectory: writeStringLnWND("That is a directory; nothing was loaded.", terminal); break;
    case diskmount::drTooLarge:
        writeStringLnWND("unable to allocate memory for file.", terminal);
        writeStringWND("attempted to allocate: ", terminal);
        writeDecimalLn(size, terminal);
        break;
    case diskmount::drFailed:
        if (error == fat32::fatBadVolume) {
            writeStringLnWND("The volume cannot be read; nothing was loaded.", terminal);
        } else {
            writeStringWND("The disk could not read the file, error ", terminal);
            writeDecimalLn(error, terminal);
        }
        break;
    }
}

void edit_command(PParamList params) {
    tracer_push("edit.run");
    const u32 terminal = getTerminalWindow();
    if (paramCount(params) == 0) {
        writeStringLnWND("Usage: edit <file name>", terminal);
        return;
    }
    if (fileName != nullptr) kfree(fileName);
    char* absolute = vfs::MakeAbsolutePath(getParam(0, params));
    fileName = vfs::evaluatePath(absolute);
    kfree(absolute);
    fill_bytes(text, 0, BUFFER_SIZE);
    position = 0;
    load(terminal);
    redrawWindows();
    if (handle == 0) {
        handle = newWindow(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, "Edit");
        if (handle == 0) {
            writeStringLnWND("Edit: no window is free.", terminal);
            return;
        }
        registerEventHandler(handle, EVENT_DRAW, draw);
        registerEventHandler(handle, EVENT_CLOSE, close);
        registerEventHandler(handle, EVENT_KEY_PRESSED, keyPressed);
        writeStringLnWND("Edit Started.", terminal);
    }
    clearWindowEx(handle, normalColor);
}

}  // namespace

void init() {
    tracer_push("edit.init");
    normalColor = combineColors(COLOR_BLACK, COLOR_WHITE);
    cursorColor = combineColors(COLOR_WHITE, COLOR_BLACK);
    handle = 0;
    position = 0;
    fileName = nullptr;   // start-up: nothing to give back
    fill_bytes(text, 0, BUFFER_SIZE);
    registerCommand("EDIT", edit_command, "Edit those jucy text files");
}

u32 window() { return handle; }
const u8* buffer() { return text; }
u32 cursor() { return position; }
u32 textLength() { return length(); }

}  // namespace edit
