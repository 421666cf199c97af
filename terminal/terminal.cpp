// terminal/terminal.cpp
#include "terminal/terminal.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/grouped_table.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/vfs.h"
#include "terminal/commands.h"

namespace {

constexpr u8 KEY_FIRST_PRINTABLE = 32;
constexpr u8 KEY_LAST_PRINTABLE = 126;
constexpr char WORD_SEPARATOR = ' ';

const char* const TERMINAL_TITLE = "KOVEX TERMINAL";
const char* const PROMPT_HEAD = "Kovex#";
const char* const PROMPT_TAIL = "> ";
const char* const WINDOW_PROMPT_DIRECTORY = "/";

// The table holds COMMAND_TABLE_SIZE entries in chunks of COMMAND_CHUNK_ENTRIES, each taken from the heap,
// cleared, when the first entry in it is registered: a kernel registers a hundred or so commands, and a 1 MiB
// table in .bss would cost every boot the loader's clearing of it and a fresh stretch of memory beyond the
// rest of the image. A chunk, once there, stays for good, so an entry never moves while a command runs.
// Appended under an InterruptGuard: a command typed while a driver registers its own must not see a
// half-written entry or a count that runs ahead of the table. Entries from the state's command_total on are
// always zero (chunks start so, and emptying clears those in use).
constexpr u32 COMMAND_CHUNK_ENTRIES = 256;
TGroupedTable<TCommand, COMMAND_TABLE_SIZE, COMMAND_CHUNK_ENTRIES> command_table;

// An entry below the state's command_total: its chunk is there.
TCommand& commandEntry(u32 index) { return *command_table.find(index); }

// The line being typed; zero beyond the typed characters, so a zero always ends it.
struct TCommandBuffer {
    char text[COMMAND_BUFFER_SIZE];
    u32 count;
};

// Taken and released from interrupts of different devices (keyboard, network card), under InterruptGuard.
struct THaltState {
    bool busy;
    u32 identifier;
    THaltCallback callback;
};

// Keys that came while a line waited or ran, and jobs for the main loop, in the order they came. Written by
// interrupt handlers and the main loop, always under InterruptGuard. The ring stays beside the record too:
// only the entries between the state's queue_head and queue_count hold anything.
struct TQueuedItem {
    TKeyInfo key;
    TDeferredJob job;   // null: the item is a key
};
constexpr u32 QUEUE_SIZE = 2048;   // two full lines of type-ahead
TQueuedItem queue[QUEUE_SIZE];

struct State {
    u32 command_total = 0;
    TCommandBuffer line = {};
    THaltState halt_state = {};
    u32 terminal_window = 0;
    u32 queue_head = 0;
    u32 queue_count = 0;
    bool line_queued = false;     // Enter was pressed: the line waits for terminalServe, or runs now
    u32 halts_registered = 0;     // counts registerHaltCallback successes, so a command's end can tell it held
    const TCommandWatch* command_watch = nullptr;
};
State state;

bool enqueue(const TQueuedItem& item) {
    if (state.queue_count == QUEUE_SIZE) return false;
    queue[(state.queue_head + state.queue_count) % QUEUE_SIZE] = item;
    state.queue_count++;
    return true;
}

TQueuedItem dequeue() {
    const TQueuedItem item = queue[state.queue_head];
    state.queue_head = (state.queue_head + 1) % QUEUE_SIZE;
    state.queue_count--;
    return item;
}

// The command prompt shows the virtual file system's working directory.
const char* workingDirectory() { return vfs::getWorkingDirectory(); }

void writePrompt(const char* directory) {
    writeStringWND(PROMPT_HEAD, state.terminal_window);
    writeStringWND(directory, state.terminal_window);
    writeStringWND(PROMPT_TAIL, state.terminal_window);
}

void emptyLine() {
    fill_bytes(state.line.text, 0, COMMAND_BUFFER_SIZE);
    state.line.count = 0;
}

void onTerminalClose() { state.terminal_window = 0; }

// The node that ends every word list: no word, no next node.
PParamList newTerminator() {
    PParamList node = static_cast<PParamList>(kalloc(sizeof(TParamList)));
    node->param = nullptr;
    node->next = nullptr;
    return node;
}

// Runs every entry whose name matches the word, in table order; answers whether any ran.
bool runMatching(PParamList params) {
    char* word = stringToUpper(params->param);
    bool ran = false;
    for (u32 i = 0; i < state.command_total; i++) {
        const TCommand& c = commandEntry(i);
        if (!c.registered || c.name == nullptr || c.method == nullptr) continue;
        char* name = stringToUpper(c.name);
        const bool match = stringEquals(word, name);
        kfree(name);
        if (match) {
            c.method(params);
            ran = true;
        }
    }
    kfree(word);
    return ran;
}

}  // namespace

void initTerminal() {
    writeStringLn("TERMINAL: INIT BEGIN.");
    {
        InterruptGuard guard;
        for (u32 i = 0; i < state.command_total; i++) commandEntry(i) = {};
        state = {};   // the window system has just been set up afresh: no terminal window either
    }
    registerBuiltinCommands();
    writeStringLn("TERMINAL: INIT END.");
}

void resetTerminal() {
    InterruptGuard guard;
    command_table = {};
    state = {};
}

void openTerminal() {
    if (state.terminal_window != 0) return;
    const u32 handle = newWindow(TERMINAL_X, TERMINAL_Y, TERMINAL_WIDTH, TERMINAL_HEIGHT, TERMINAL_TITLE);
    if (handle == 0) return;   // every slot taken: nothing to open
    state.terminal_window = handle;
    registerEventHandler(handle, EVENT_KEY_PRESSED, terminalKeyHandler);
    registerEventHandler(handle, EVENT_CLOSE, onTerminalClose);
    clearWindow(handle);
    writePrompt(WINDOW_PROMPT_DIRECTORY);
}

void setWorkingDirectory(const char* path) {
    if (path != nullptr) vfs::changeDirectory(path);
}

u32 getTerminalWindow() { return state.terminal_window; }

bool registerCommandEx(const char* name, TCommandMethod method, const char* description, bool hidden) {
    {
        InterruptGuard guard;
        if (state.command_total < COMMAND_TABLE_SIZE) {
            command_table.make(state.command_total) = {true, hidden, name, method, description};
            state.command_total++;
            return true;
        }
    }
    writeString("[TERMINAL] COMMAND TABLE FULL, NOT REGISTERED: ");
    writeString(name);
    writeStringLn(" ");
    return false;
}

bool registerCommand(const char* name, TCommandMethod method, const char* description) {
    return registerCommandEx(name, method, description, false);
}

u32 commandCount() { return state.command_total; }

const TCommand* getCommand(u32 index) {
    if (index >= state.command_total) return nullptr;
    return &commandEntry(index);
}

u32 paramCount(PParamList params) {
    u32 words = 0;
    for (PParamList p = params; p != nullptr && p->param != nullptr; p = p->next) words++;
    return words == 0 ? 0 : words - 1;
}

const char* getParam(u32 index, PParamList params) {
    PParamList p = params == nullptr ? nullptr : params->next;   // skip the command word
    for (u32 i = 0; i < index && p != nullptr && p->param != nullptr; i++) p = p->next;
    return p == nullptr ? nullptr : p->param;
}

PParamList parseParams(const char* text) {
    // Work on a copy of at most one buffer's worth, always terminated.
    char copy[COMMAND_BUFFER_SIZE];
    u32 length = 0;
    while (length < COMMAND_LINE_LIMIT && text[length] != 0) {
        copy[length] = text[length];
        length++;
    }
    copy[length] = 0;

    PParamList head = newTerminator();
    PParamList tail = head;   // always the terminating node
    u32 i = 0;
    while (i < length) {
        if (copy[i] == WORD_SEPARATOR) {
            i++;
            continue;
        }
        u32 start = i;
        while (i < length && copy[i] != WORD_SEPARATOR) i++;
        const u32 size = i - start;
        char* word = stringNew(size + 1);   // word length + 2 zero bytes
        copy_bytes(copy + start, word, size);
        PParamList terminator = newTerminator();
        tail->param = word;
        tail->next = terminator;
        tail = terminator;
    }
    return head;
}

void freeParams(PParamList params) {
    while (params != nullptr) {
        PParamList next = params->next;
        if (params->param != nullptr) kfree(params->param);
        kfree(params);
        params = next;
    }
}

bool registerHaltCallback(u32 identifier, THaltCallback callback) {
    InterruptGuard guard;
    if (state.halt_state.busy) return false;
    state.halt_state = {true, identifier, callback};
    state.halts_registered++;
    return true;
}

bool releaseHalt(u32 identifier) {
    THaltCallback callback;
    {
        InterruptGuard guard;
        if (!state.halt_state.busy || state.halt_state.identifier != identifier) return false;
        callback = state.halt_state.callback;
        state.halt_state = {};
    }
    if (callback != nullptr) callback();
    // The working directory, as after any command: the command that held the terminal did not change it.
    writePrompt(workingDirectory());
    emptyLine();
    return true;
}

bool terminalBusy() { return state.halt_state.busy; }

namespace {

// Takes the line's last character off the screen. At column 0 of a row that the line wrapped onto, that
// character is the last cell of the row above: blank it there and leave the cursor on it.
void eraseLastTyped() { backspaceWrappedWND(state.terminal_window); }

}  // namespace

namespace {

// One key, as typed: Ctrl+C, a printable character, Backspace or Enter. Runs under InterruptGuard.
void handleKey(PKeyInfo key) {
    if (state.terminal_window == 0) return;
    if (key->ctrlDown) {
        if (key->keyCode != 'c') return;
        // Ctrl+C: whoever holds the terminal is let go.
        if (!state.halt_state.busy) return;
        state.halt_state.identifier = 0;   // so that the release below matches, whoever the holder is
        releaseHalt(0);
        return;
    }
    if (state.halt_state.busy) return;
    const u8 code = key->keyCode;
    if (code >= KEY_FIRST_PRINTABLE && code <= KEY_LAST_PRINTABLE) {
        if (state.line.count >= COMMAND_LINE_LIMIT) return;
        state.line.text[state.line.count++] = static_cast<char>(code);
        writeCharWND(code, state.terminal_window);
    } else if (code == KEY_BACKSPACE) {
        if (state.line.count == 0) return;
        eraseLastTyped();
        state.line.text[--state.line.count] = 0;
    } else if (code == KEY_ENTER) {
        state.line_queued = true;   // terminalServe runs it from the main loop
    }
}

void runQueuedLine() {
    process_command();
    InterruptGuard guard;
    state.line_queued = false;
}

}  // namespace

void terminalKeyHandler(PKeyInfo key) {
    KASSERT(!interrupts_enabled());   // only the keyboard's and COM2's interrupts deliver keys
    // Behind a waiting line, or behind keys that wait themselves, a key waits its turn.
    if (state.line_queued || state.queue_count > 0) {
        enqueue({*key, nullptr});
        return;
    }
    handleKey(key);
}

void terminalServe() {
    // Bounded: every key or job queued now is taken at most once, and each line it queues runs in turn.
    for (u32 round = 0; round <= 2 * QUEUE_SIZE; round++) {
        if (state.line_queued) {
            runQueuedLine();
            continue;
        }
        TDeferredJob job = nullptr;
        {
            InterruptGuard guard;
            if (state.queue_count == 0) return;
            TQueuedItem item = dequeue();
            if (item.job == nullptr) {
                handleKey(&item.key);   // under the guard: a key typed now cannot overtake it
                continue;
            }
            job = item.job;
        }
        job();
    }
}

bool terminalLineQueued() { return state.line_queued; }

bool deferToMainLoop(TDeferredJob job) {
    if (job == nullptr) return false;
    InterruptGuard guard;
    return enqueue({{}, job});
}

u32 beginTerminalNotice() {
    if (state.terminal_window != 0) {
        PWindow w = getWindow(state.terminal_window);
        if (w != nullptr && w->cursorColumn != 0) newLineWND(state.terminal_window);
    }
    return state.terminal_window;
}

void endTerminalNotice() {
    InterruptGuard guard;
    if (state.terminal_window == 0 || state.line_queued || state.halt_state.busy) return;
    writePrompt(workingDirectory());
    // What was typed before the message, still in the line.
    writeStringWND(state.line.text, state.terminal_window);
}

void setCommandWatch(const TCommandWatch* watch) {
    InterruptGuard guard;
    state.command_watch = watch;
}

void process_command() {
    tracer_push("terminal.process_command");
    writeCharLnWND(' ', state.terminal_window);
    PParamList params = parseParams(state.line.text);
    const u32 halts = state.halts_registered;
    const TCommandWatch* watch = state.command_watch;
    if (watch != nullptr && watch->before != nullptr) watch->before();
    const bool ran = params->param != nullptr && runMatching(params);
    freeParams(params);
    if (!ran) writeStringLnWND("Unknown Command.", state.terminal_window);
    if (watch != nullptr && watch->after != nullptr) watch->after();   // before the prompt
    // A command that held the terminal leaves the prompt to releaseHalt, even when an interrupt released it
    // before the command returned.
    InterruptGuard guard;
    if (state.halts_registered == halts && !state.halt_state.busy) {
        writePrompt(workingDirectory());
        emptyLine();
    }
}
