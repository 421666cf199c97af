// terminal/terminal.h
// The kernel's command line. One console window, "KOVEX TERMINAL", collects a typed line; Enter splits it
// into words and runs every registered command whose name matches the first word, whatever its case. Any part
// of the kernel registers commands (from its start-up routine); a command gets the word list and writes its
// output to getTerminalWindow() with the WND writers. A command that has to wait for an interrupt holds the
// terminal with a halt callback and returns; the completing interrupt, or Ctrl+C, releases it.
//
// The key handler runs inside the keyboard (or COM2) interrupt: it collects and echoes the line, and Enter
// only queues it. The main loop runs the queued line (terminalServe), with interrupts on, so a long command
// (a listing of a large directory, a disk format) never stops the clock, the keyboard or the mouse. Keys that
// arrive while a line waits or runs are kept in order and handled after it, as if typed then.
#pragma once
#include "lib/types.h"
#include "drivers/keyboard.h"

// One node of a typed line's word list (on the kernel heap). The first node holds the command word, each
// following node one argument; the list always ends with a node whose param and next are null.
struct TParamList {
    char* param;
    TParamList* next;
};
using PParamList = TParamList*;

using TCommandMethod = void (*)(PParamList params);
using THaltCallback = void (*)();

struct TCommand {
    bool registered;
    bool hidden;                 // works, but HELP leaves it out
    const char* name;            // the caller's text, not copied
    TCommandMethod method;
    const char* description;     // the caller's text, not copied
};
using PCommand = TCommand*;

constexpr u32 COMMAND_TABLE_SIZE = 65535;
constexpr u32 COMMAND_BUFFER_SIZE = 1024;            // the typed line and its terminating zero
constexpr u32 COMMAND_LINE_LIMIT = COMMAND_BUFFER_SIZE - 1;

// The terminal window's place and size.
constexpr i32 TERMINAL_X = 20;
constexpr i32 TERMINAL_Y = 10;
constexpr u32 TERMINAL_WIDTH = 90;
constexpr u32 TERMINAL_HEIGHT = 30;

// Start-up: empties the command table and the line, then registers the built-in commands. kmain runs it
// once, right after the console and before anything else can register a command.
void initTerminal();
// Forgets the command table's heap chunks and the terminal's state, as at load, freeing nothing: for the host
// tests, whose every test lays a fresh heap.
void resetTerminal();
// Opens the terminal window unless it is open. A half-typed line survives a close and reopen.
void openTerminal();
u32 getTerminalWindow();   // 0 (the root console) while the window is closed
// Asks the virtual file system to change the working directory to the path; null changes nothing.
void setWorkingDirectory(const char* path);

// Appends a command. A full table refuses with a log line and answers false.
bool registerCommand(const char* name, TCommandMethod method, const char* description);
bool registerCommandEx(const char* name, TCommandMethod method, const char* description, bool hidden);
u32 commandCount();
const TCommand* getCommand(u32 index);   // null beyond the registered entries

// Arguments of a typed line, counted from 0 after the command word.
u32 paramCount(PParamList params);
// The argument with that index; null when there is none (callers check paramCount first).
const char* getParam(u32 index, PParamList params);

// Splits a line into a fresh word list: a word is a maximal run of bytes other than the space and the zero.
// At most COMMAND_BUFFER_SIZE bytes of the line are read. freeParams frees every node and word.
PParamList parseParams(const char* line);
void freeParams(PParamList params);

// The halt protocol. registerHaltCallback makes an idle terminal busy for the identifier (false, changing
// nothing, when it is busy already). releaseHalt with the holder's identifier runs the callback, makes the
// terminal idle, writes the prompt with the working directory and empties the line (false, changing nothing,
// for another id).
bool registerHaltCallback(u32 identifier, THaltCallback callback);
bool releaseHalt(u32 identifier);
bool terminalBusy();

// The terminal window's key handler, for the keyboard's and COM2's interrupts only: it stops the machine when
// called with interrupts on. Also what tests type through. Enter queues the line for terminalServe.
void terminalKeyHandler(PKeyInfo key);
// Called by the main loop on every pass (with interrupts on): runs the queued line, then the keys and jobs
// that waited behind it, in the order they came.
void terminalServe();
bool terminalLineQueued();   // a line waits for terminalServe or is running now
// Work that must not run inside an interrupt (a program's save to disk) is queued here for the main loop,
// behind any typed line. False when the queue is full; the job then does not run.
using TDeferredJob = void (*)();
bool deferToMainLoop(TDeferredJob job);

// A message from outside any command (a program's save, from its own window) on a line of its own, followed
// by a fresh prompt and the half-typed line. beginTerminalNotice answers the window to write the message to;
// endTerminalNotice writes the prompt, except while a command runs or holds the terminal (its end writes it).
u32 beginTerminalNotice();
void endTerminalNotice();

// Told before a typed line's commands run and after them, before the prompt (the COM2 line uses it to say
// when a command opened a window that cannot be used from there). Null removes it.
struct TCommandWatch {
    void (*before)();
    void (*after)();
};
void setCommandWatch(const TCommandWatch* watch);
// Runs the typed line: splits it, calls every matching command, then "Unknown Command." if none matched,
// and the command prompt unless a command now holds the terminal.
void process_command();
