// programs/edit.cpp
#include "programs/edit.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/diskbytes.h"
#include "storage/diskmount.h"
#include "storage/storagemanagement.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace edit {

namespace {

constexpr u8 LINE_FEED = 10;
constexpr u8 FIRST_TEXT_KEY = 32;
constexpr u8 LAST_TEXT_KEY = 126;
constexpr u8 BLANK = ' ';
constexpr TRGB565 STATUS_BACKGROUND = 0x001F;   // blue: the message row stands apart from the page

// A line of text built from pieces, cut at its capacity (messages are short; the window row is 60 wide).
struct TMessage {
    char text[160];
    u32 length;
    void add(const char* piece) {
        for (; *piece != 0 && length + 1 < sizeof(text); piece++) text[length++] = *piece;
        text[length] = 0;
    }
    void addNumber(u32 value) {
        char digits[12];
        add(diskbytes::decimal(value, digits));
    }
};

u32 handle = 0;
u8 text[BUFFER_SIZE];
u32 position = 0;
char* fileName = nullptr;   // absolute, as resolved when EDIT ran
TRGB565Pair normalColor = 0;
TRGB565Pair cursorColor = 0;
TRGB565Pair statusColor = 0;

// Whether a save may replace the file on the disk without asking: false when the buffer does not hold the
// whole file as it is there. `why` says what was left out; the first Ctrl+S then only arms the second.
bool whole = true;
bool overwriteArmed = false;
TMessage why = {};
TMessage status = {};

// The save the main loop will run: the text and the name as they were when Ctrl+S was pressed.
bool savePending = false;
u8 saveText[BUFFER_SIZE];
u32 saveLength = 0;
char* saveName = nullptr;

bool isLineBreak(u8 c) { return c == KEY_ENTER || c == LINE_FEED; }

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

void setStatus(const char* line) {
    status.length = 0;
    status.text[0] = 0;
    status.add(line);
}

// A line for the terminal, on a row of its own and followed by a fresh prompt when no command is running,
// and on the window's top row.
void report(const char* line) {
    writeStringLnWND(line, beginTerminalNotice());
    endTerminalNotice();
    setStatus(line);
}

void markNotWhole(const char* detail, u32 number, const char* rest) {
    whole = false;
    overwriteArmed = false;
    why.length = 0;
    why.add(detail);
    if (rest != nullptr) {
        why.addNumber(number);
        why.add(rest);
    }
}

void draw() {
    tracer_push("edit.draw");
    if (getWindow(handle) == nullptr) return;
    const u32 n = length();
    const TPlace cursorPlace = placeOf(text, n, position);
    // The rows shown follow the cursor: once it moves below the last text row, the view scrolls with it.
    const u32 top = cursorPlace.row >= TEXT_ROWS ? cursorPlace.row - TEXT_ROWS + 1 : 0;
    static TConsoleCell rows[TEXT_ROWS][WINDOW_WIDTH];
    for (auto& row : rows)
        for (TConsoleCell& c : row) c = {BLANK, normalColor, 0};
    TPlace at = {0, 0};
    for (u32 i = 0; i < n; i++) {
        const u8 c = text[i];
        if (at.row >= top && at.row < top + TEXT_ROWS) {
            // A line break and a Tab take one blank cell, where the cursor can stand on them.
            const u8 glyph = isLineBreak(c) || c == KEY_TAB ? BLANK : c;
            rows[at.row - top][at.column] = {glyph, normalColor, 0};
        }
        if (isLineBreak(c) || ++at.column == WINDOW_WIDTH) {
            at.row++;
            at.column = 0;
        }
        if (at.row >= top + TEXT_ROWS) break;
    }
    // The text's end is not drawn: only the cursor shows there.
    if (cursorPlace.row >= top && cursorPlace.row < top + TEXT_ROWS)
        rows[cursorPlace.row - top][cursorPlace.column].color = cursorColor;
    for (u32 r = 0; r < TEXT_ROWS; r++)
        for (u32 c = 0; c < WINDOW_WIDTH; c++)
            putCellWND(c, FIRST_TEXT_ROW + r, rows[r][c].character, rows[r][c].color, handle);
    // The top row: the last message, or else the file's name.
    const char* heading = status.length > 0 ? status.text : fileName != nullptr ? fileName : "";
    const u32 headingLength = stringSize(heading);
    for (u32 c = 0; c < WINDOW_WIDTH; c++)
        putCellWND(c, STATUS_ROW, c < headingLength ? static_cast<u8>(heading[c]) : BLANK, statusColor, handle);
}

void close() { handle = 0; }

// Runs from the main loop: writes the text as it was at Ctrl+S to the name it had then.
void saveJob() {
    TracerScope trace("edit.save");
    char* name = nullptr;
    u32 size = 0;
    {
        InterruptGuard guard;
        name = saveName;
        saveName = nullptr;
        size = saveLength;
        savePending = false;
    }
    if (name == nullptr) return;
    static u8 data[BUFFER_SIZE];
    {
        InterruptGuard guard;
        copy_bytes(saveText, data, size);
    }
    TMessage line = {};
    const char* shortName = lastComponent(name);
    diskmount::TFileLocation location;
    if (stringSize(shortName) > MAX_FILE_NAME_LENGTH) {
        line.add("Not saved: \"");
        line.add(shortName);
        line.add("\" is longer than ");
        line.addNumber(MAX_FILE_NAME_LENGTH);
        line.add(" characters.");
    } else if (!diskmount::locate(name, &location)) {
        line.add("Not saved: no disk volume holds ");
        line.add(name);
        line.add(" (volumes are under /disk).");
    } else {
        StorageError error = StorageError::None;
        const diskmount::TDiskResult result = diskmount::writeFile(location, data, size, &error);
        const char* readOnlyReason = location.volume != nullptr ? location.volume->readOnly : nullptr;
        diskmount::freeLocation(&location);
        if (result == diskmount::drOK) {
            line.add("saved");
            InterruptGuard guard;
            // The disk now holds what the buffer held: it is the whole file, unless typing went on meanwhile
            // (then the next save writes that too, which is what the user sees).
            whole = true;
            overwriteArmed = false;
        } else {
            line.add("Not saved: ");
            // Whatever the storage layer says about its refusal is what the user reads.
            const char* reason = storageErrorText(error);
            if (reason != nullptr) {
                line.add(reason);
                // A read-only volume says why it is: the damage the check found when it was mounted.
                if (result != diskmount::drOK && readOnlyReason != nullptr && error == StorageError::ReadOnly) {
                    line.add(" ");
                    line.add(readOnlyReason);
                }
            } else {
                line.add("the disk reported error ");
                line.addNumber(static_cast<u32>(error));
                line.add(".");
            }
        }
    }
    kfree(name);
    report(line.text);
}

// Ctrl+S, in the key's interrupt: asks first for a file that was not loaded whole, then hands the save to the
// main loop with a copy of the text.
void requestSave() {
    if (fileName == nullptr) return;
    if (!whole && !overwriteArmed) {
        overwriteArmed = true;
        TMessage line = {};
        line.add("Not saved: the file was not loaded whole (");
        line.add(why.text);
        line.add("). Ctrl+S again saves over it.");
        writeStringLnWND(line.text, beginTerminalNotice());
        endTerminalNotice();
        setStatus("Not saved: not loaded whole. Ctrl+S again saves over it.");
        return;
    }
    InterruptGuard guard;
    saveLength = length();
    copy_bytes(text, saveText, saveLength);
    if (saveName != nullptr) kfree(saveName);
    saveName = stringCopy(fileName);
    if (savePending) return;   // the queued save takes the newer copy
    savePending = deferToMainLoop(saveJob);
    if (!savePending) {
        kfree(saveName);
        saveName = nullptr;
        setStatus("Not saved: the system is busy; press Ctrl+S again.");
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
    if (key->ctrlDown || key->altDown) {
        if (key->ctrlDown && key->keyCode == 's') requestSave();
        return;   // no other combination means anything here, and none is text
    }
    const u32 n = length();
    switch (key->keyCode) {
    case KEY_BACKSPACE:
        if (position > 0) {
            position--;
            text[position] = ' ';
        }
        break;
    case KEY_UP: {
        const TPlace at = placeOf(text, n, position);
        if (at.row > 0) position = positionAt(text, n, at.row - 1, at.column);
        break;
    }
    case KEY_DOWN: {
        const TPlace at = placeOf(text, n, position);
        const u32 next = positionAt(text, n, at.row + 1, at.column);
        if (next < BUFFER_SIZE) position = next;
        break;
    }
    case KEY_LEFT:
        if (position > 0) position--;
        break;
    case KEY_RIGHT:
        if (position + 1 < BUFFER_SIZE) position++;
        break;
    default:
        // Text only: printable characters and Enter. Escape, Tab, the function and keypad keys insert nothing.
        if ((key->keyCode >= FIRST_TEXT_KEY && key->keyCode <= LAST_TEXT_KEY) || key->keyCode == KEY_ENTER)
            typeCharacter(key->keyCode);
        break;
    }
}

void writeDecimalLn(u32 value, u32 window) {
    char digits[12];
    writeStringLnWND(diskbytes::decimal(value, digits), window);
}

// Keeps what fits of the file, up to a zero byte, and records whether that is the whole file.
void takeLoaded(const u8* data, u32 size) {
    u32 kept = size < BUFFER_SIZE ? size : BUFFER_SIZE;
    u32 zero = kept;
    u32 unshowable = kept;
    for (u32 i = 0; i < kept; i++) {
        if (data[i] == 0) {
            zero = i;
            break;
        }
        if (unshowable == kept && !showable(data[i])) unshowable = i;
    }
    if (zero < kept) kept = zero;
    copy_bytes(data, text, kept);
    if (zero < size && zero < BUFFER_SIZE) markNotWhole("a zero byte at offset ", zero, "");
    else if (size > BUFFER_SIZE) markNotWhole("it has ", size, " bytes and the editor holds 1200");
    else if (unshowable < kept) markNotWhole("byte ", unshowable, " is not text the editor can show");
}

// Fills the buffer from the file, or leaves it empty with the line that says why.
void load(u32 terminal) {
    const char* name = lastComponent(fileName);
    diskmount::TFileLocation location;
    if (stringSize(name) > MAX_FILE_NAME_LENGTH || !diskmount::locate(fileName, &location)) {
        writeStringLnWND("File does not exist, will save as a new file.", terminal);
        return;
    }
    u8* data = nullptr;
    u32 size = 0;
    StorageError error = StorageError::None;
    const diskmount::TDiskResult result = diskmount::readFile(location, &data, &size, &error);
    diskmount::freeLocation(&location);
    switch (result) {
    case diskmount::drOK:
        writeStringLnWND("File exsists, loading", terminal);
        {
            InterruptGuard guard;   // the window's keys change the buffer too
            takeLoaded(data, size);
        }
        kfree(data);
        break;
    case diskmount::drNotFound: writeStringLnWND("File does not exist, will save as a new file.", terminal); break;
    case diskmount::drIsDirectory: writeStringLnWND("That is a directory; nothing was loaded.", terminal); break;
    case diskmount::drTooLarge:
        writeStringLnWND("unable to allocate memory for file.", terminal);
        writeStringWND("attempted to allocate: ", terminal);
        writeDecimalLn(size, terminal);
        markNotWhole("it has ", size, " bytes, more than memory holds in one piece");
        break;
    case diskmount::drFailed:
        if (error == StorageError::BadVolume) {
            // Nothing can be written there either: the save says so itself.
            writeStringLnWND("The volume cannot be read; nothing was loaded.", terminal);
        } else {
            writeStringWND("The disk could not read the file, error ", terminal);
            writeDecimalLn(static_cast<u32>(error), terminal);
            markNotWhole("the disk could not read it, error ", static_cast<u32>(error), "");
        }
        break;
    }
    if (!whole) {
        writeStringWND("The file was not loaded whole (", terminal);
        writeStringWND(why.text, terminal);
        writeStringLnWND("); Ctrl+S asks before it saves over it.", terminal);
        TMessage line = {};
        line.add("Not whole: ");
        line.add(why.text);
        setStatus(line.text);
    }
}

void edit_command(PParamList params) {
    tracer_push("edit.run");
    const u32 terminal = getTerminalWindow();
    if (paramCount(params) == 0) {
        writeStringLnWND("Usage: edit <file name>", terminal);
        return;
    }
    char* absolute = vfs::MakeAbsolutePath(getParam(0, params));
    char* resolved = vfs::evaluatePath(absolute);
    kfree(absolute);
    {
        InterruptGuard guard;   // the window's key handler reads these
        if (fileName != nullptr) kfree(fileName);
        fileName = resolved;
        fill_bytes(text, 0, BUFFER_SIZE);
        position = 0;
        whole = true;
        overwriteArmed = false;
        why = {};
        setStatus("");
    }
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
    focusWindow(handle);   // open already or not, the file just named is what the keys now edit
}

}  // namespace

bool showable(u8 byte) {
    return (byte >= FIRST_TEXT_KEY && byte <= LAST_TEXT_KEY) || isLineBreak(byte) || byte == KEY_TAB;
}

TPlace placeOf(const u8* bytes, u32 n, u32 at) {
    TPlace place = {0, 0};
    const u32 inText = at < n ? at : n;
    for (u32 i = 0; i < inText; i++) {
        if (isLineBreak(bytes[i]) || ++place.column == WINDOW_WIDTH) {
            place.row++;
            place.column = 0;
        }
    }
    // Past the end, cell after cell from the end's own place.
    if (at > n) {
        const u32 cells = place.column + (at - n);
        place.row += cells / WINDOW_WIDTH;
        place.column = cells % WINDOW_WIDTH;
    }
    return place;
}

u32 positionAt(const u8* bytes, u32 n, u32 row, u32 column) {
    TPlace place = {0, 0};
    u32 lastOnRow = 0;
    bool rowSeen = false;
    for (u32 i = 0; i <= n; i++) {
        if (place.row > row) return lastOnRow;   // the row ended before the column
        if (place.row == row) {
            if (place.column == column) return i;
            lastOnRow = i;
            rowSeen = true;
        }
        if (i == n) break;
        if (isLineBreak(bytes[i]) || ++place.column == WINDOW_WIDTH) {
            place.row++;
            place.column = 0;
        }
    }
    // Past the text's end: the cells after it, as typing there would fill them with spaces.
    if (row < place.row || (row == place.row && column < place.column)) return rowSeen ? lastOnRow : n;
    return n + (row - place.row) * WINDOW_WIDTH + column - place.column;
}

void init() {
    tracer_push("edit.init");
    normalColor = combineColors(COLOR_BLACK, COLOR_WHITE);
    cursorColor = combineColors(COLOR_WHITE, COLOR_BLACK);
    statusColor = combineColors(COLOR_WHITE, STATUS_BACKGROUND);
    handle = 0;
    position = 0;
    fileName = nullptr;   // start-up: nothing to give back
    saveName = nullptr;
    savePending = false;
    whole = true;
    overwriteArmed = false;
    why = {};
    status = {};
    fill_bytes(text, 0, BUFFER_SIZE);
    registerCommand("EDIT", edit_command, "Edit those jucy text files");
}

u32 window() { return handle; }
const u8* buffer() { return text; }
u32 cursor() { return position; }
u32 textLength() { return length(); }
bool loadedWhole() { return whole; }
const char* statusText() { return status.text; }

}  // namespace edit
