// The terminal over a console on a memory framebuffer: typing through the console's key handler, line
// splitting and case-insensitive matching, the 1023-character line, the halt protocol, the full command table,
// and the built-in commands (with a scripted UART, CMOS and tick counter behind them).
#include <gtest/gtest.h>
#include <array>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "fakes/fake_cmos.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/lowlevel.h"
#include "platform/timer.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"
#include "platform/tracer.h"
#include "platform/tracer_commands.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace {

std::vector<std::vector<std::string>> calls;   // what the probe commands saw: every word, via getParam

void recordCall(PParamList params) {
    std::vector<std::string> words{params->param};
    for (u32 i = 0; i < paramCount(params); i++) words.push_back(getParam(i, params));
    calls.push_back(words);
}
void recordSecond(PParamList params) {
    recordCall(params);
    calls.back().insert(calls.back().begin(), "second");
}

u32 haltCallbacks = 0;
void countHaltCallback() { haltCallbacks++; }
void holdCommand(PParamList) { registerHaltCallback(77, countHaltCallback); }
// Holds and is let go before it returns, as when the completing interrupt comes at once.
void holdAndReleaseCommand(PParamList) {
    registerHaltCallback(78, nullptr);
    releaseHalt(78);
}
std::vector<bool> interruptsDuringProbe;
void interruptProbe(PParamList) { interruptsDuringProbe.push_back(interrupts_enabled()); }
std::vector<std::string> jobsRun;
void jobA() { jobsRun.push_back("a:" + std::to_string(calls.size())); }

// A booted 1024x768 console (screen_fixture.h) with the terminal opened on it.
class Terminal : public terminaltest::TerminalTest<screen::ScreenTest> {
protected:
    void SetUp() override {
        screen::ScreenTest::SetUp();
        // The prompt shows the working directory: none left over from another suite.
        vfs::reset();
        vfs::init();
        initTerminal();   // the command table holds the built-ins alone
        calls.clear();
        haltCallbacks = 0;
        openTerminal();
        ASSERT_NE(getTerminalWindow(), 0u);
    }
    void TearDown() override {
        tracer_disable();
        screen::ScreenTest::TearDown();   // the framebuffer dies with the test
    }

    // What the last command wrote: the rows after the last line that starts with the prompt and the command.
    static std::vector<std::string> output(const std::string& command) {
        std::vector<std::string> all = lines();
        const std::string echoed = "Kovex#/> " + command;
        for (size_t i = all.size(); i-- > 0;)
            if (all[i] == echoed) return std::vector<std::string>(all.begin() + i + 1, all.end());
        ADD_FAILURE() << "no line " << echoed;
        return {};
    }
    static std::string serial() {
        std::vector<u8> bytes = fake::machine().serial_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(Terminal, OpensAtTwentyTenNinetyByThirtyWithTheWindowPrompt) {
    const PWindow w = window();
    EXPECT_EQ(w->x, 20);
    EXPECT_EQ(w->y, 10);
    EXPECT_EQ(w->w, 90u);
    EXPECT_EQ(w->h, 30u);
    EXPECT_STREQ(w->title, "KOVEX TERMINAL");
    EXPECT_EQ(getFrontWindow(), getTerminalWindow());
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/>"});
    EXPECT_EQ(w->cursorColumn, 9u);   // "Kovex#/> " ends in a space

    const u32 handle = getTerminalWindow();
    openTerminal();   // already open: nothing
    EXPECT_EQ(getTerminalWindow(), handle);
}

TEST_F(Terminal, CtrlAltCReopensAClosedTerminalWithItsHalfTypedLine) {
    setTerminalRequestHandler(openTerminal);   // as the program manager installs it
    registerCommand("PROBE", recordCall, "probe");
    type("probe kept");
    markWindowForClose(getTerminalWindow());
    redrawWindows();
    EXPECT_EQ(getTerminalWindow(), 0u);
    TKeyInfo combination{'c', true, false, true, true};
    consoleKeyHandler(&combination);
    redrawWindows();
    ASSERT_NE(getTerminalWindow(), 0u);
    EXPECT_EQ(window()->x, TERMINAL_X);
    EXPECT_EQ(window()->y, TERMINAL_Y);
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/>"});   // a fresh window with the window prompt
    type("\n");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"probe", "kept"}}));
}

TEST_F(Terminal, CommandWordsMatchInAnyCaseAndWordsSplitOnRunsOfSpaces) {
    registerCommand("PROBE", recordCall, "probe");
    type("probe   a    b\nPROBE\n  PrObE x  \n");
    const std::vector<std::vector<std::string>> expected = {{"probe", "a", "b"}, {"PROBE"}, {"PrObE", "x"}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(lines().back(), "Kovex#/>");
}

TEST_F(Terminal, EveryEntryOfAName) {
    registerCommand("twice", recordCall, "first");
    registerCommandEx("TWICE", recordSecond, "second", true);
    type("Twice 1\n");
    const std::vector<std::vector<std::string>> expected = {{"Twice", "1"}, {"second", "Twice", "1"}};
    EXPECT_EQ(calls, expected);
}

TEST_F(Terminal, AnEmptyOrUnknownLineIsAnUnknownCommand) {
    type("\n");
    type("nosuchthing 1 2\n");
    type("   \n");
    const std::vector<std::string> expected = {"Kovex#/>", "Unknown Command.", "Kovex#/> nosuchthing 1 2",
                                               "Unknown Command.", "Kovex#/>", "Unknown Command.", "Kovex#/>"};
    EXPECT_EQ(lines(), expected);
}

TEST_F(Terminal, BackspaceDropsTheLastCharacterAndDoesNothingOnAnEmptyLine) {
    registerCommand("PROBE", recordCall, "probe");
    type("\b\b");
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/>"});
    EXPECT_EQ(window()->cursorColumn, 9u);
    type("probex\b y\bz\n");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"probe", "z"}}));
    EXPECT_EQ(output("probe z").size(), 1u);   // just the next prompt
}

// "echo " and 78 characters fill the 90-column row after the 9-column prompt and wrap 2 onto the next row;
// Backspace takes characters off both rows, so the screen keeps what the line keeps.
TEST_F(Terminal, BackspaceAcrossTheWrapTakesTheCharacterOffTheScreen) {
    std::string text;
    for (u32 i = 0; i < 78; i++) text += static_cast<char>('a' + i % 26);
    for (u32 backspaces : {1u, 2u, 3u, 5u, 12u}) {
        type("clear\n");
        type("echo " + text + std::string(backspaces, '\b'));
        const std::string kept = text.substr(0, text.size() - backspaces);
        const std::vector<std::string> rows = lines();
        std::string shown;
        for (const std::string& r : rows) shown += r + std::string(TERMINAL_WIDTH - r.size(), ' ');
        shown.erase(shown.find_last_not_of(' ') + 1);
        EXPECT_EQ(shown, "Kovex#/> echo " + kept) << backspaces;
        // The cursor stands right behind the last character kept, where the next key lands.
        const u32 at = 9 + 5 + static_cast<u32>(kept.size());
        EXPECT_EQ(window()->cursorRow, at / TERMINAL_WIDTH) << backspaces;
        EXPECT_EQ(window()->cursorColumn, at % TERMINAL_WIDTH) << backspaces;
        type("\n");
        const std::vector<std::string> after = lines();
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after[after.size() - 2], kept) << backspaces;   // ECHO's line, above the next prompt
    }
}

TEST_F(Terminal, TheLineHoldsAtMost1023CharactersAndEchoesNoMore) {
    registerCommand("PROBE", recordCall, "probe");
    const std::string word(COMMAND_LINE_LIMIT + 20 - 6, 'w');
    type("probe " + word);
    // 9 prompt columns and 1023 echoed characters: 1032 cells, 11 full rows of 90 and 42 on the 12th.
    EXPECT_EQ(window()->cursorRow, 11u);
    EXPECT_EQ(window()->cursorColumn, (9u + COMMAND_LINE_LIMIT) % TERMINAL_WIDTH);
    type("\n");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][1], std::string(COMMAND_LINE_LIMIT - 6, 'w'));
}

TEST_F(Terminal, AHoldingCommandGetsNoPromptKeysWaitAndReleaseRunsTheCallback) {
    registerCommand("HOLD", holdCommand, "holds");
    registerCommand("PROBE", recordCall, "probe");
    type("hold\n");
    EXPECT_TRUE(terminalBusy());
    EXPECT_EQ(output("hold"), std::vector<std::string>{""});   // no prompt

    type("probe\n");   // ignored while busy
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(registerHaltCallback(5, countHaltCallback));   // only from idle
    EXPECT_FALSE(releaseHalt(5));                               // not the holder
    EXPECT_EQ(haltCallbacks, 0u);

    EXPECT_TRUE(releaseHalt(77));
    EXPECT_EQ(haltCallbacks, 1u);
    EXPECT_FALSE(terminalBusy());
    EXPECT_EQ(lines().back(), "Kovex#/>");
    EXPECT_FALSE(releaseHalt(77));   // once

    type("probe\n");   // the line that was typed while busy was dropped
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"probe"}}));
}

// A key as the keyboard interrupt delivers it: interrupts off, and no main-loop pass afterwards.
void keyInInterrupt(u8 code, bool ctrl = false) {
    TKeyInfo k{code, true, false, ctrl, false};
    disable_interrupts();
    consoleKeyHandler(&k);
    enable_interrupts();
}
void typeInInterrupt(const std::string& text) {
    for (char c : text) keyInInterrupt(c == '\n' ? KEY_ENTER : static_cast<u8>(c));
}

TEST_F(Terminal, EnterQueuesTheLineForTheMainLoopAndKeysTypedMeanwhileFollowInOrder) {
    registerCommand("PROBE", recordCall, "probe");
    registerCommand("IRQ", interruptProbe, "interrupt flag");
    interruptsDuringProbe.clear();
    typeInInterrupt("probe a\nprobe b\nirq\nx");
    EXPECT_TRUE(calls.empty());   // nothing runs inside the key's interrupt
    EXPECT_TRUE(terminalLineQueued());
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/> probe a"});   // the rest waits, unechoed

    enable_interrupts();   // the main loop runs with interrupts on
    terminalServe();
    disable_interrupts();  // and the keys below come in the keyboard's interrupt again
    EXPECT_FALSE(terminalLineQueued());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"probe", "a"}, {"probe", "b"}}));
    EXPECT_EQ(interruptsDuringProbe, std::vector<bool>{true});
    EXPECT_EQ(lines(), (std::vector<std::string>{"Kovex#/> probe a", "Kovex#/> probe b", "Kovex#/> irq",
                                                 "Kovex#/> x"}));
    type("\n");
    EXPECT_EQ(output("x"), (std::vector<std::string>{"Unknown Command.", "Kovex#/>"}));
}

using TerminalDeathTest = Terminal;

TEST_F(TerminalDeathTest, AKeyDeliveredWithInterruptsOnStops) {
    keyInInterrupt('a');   // as the keyboard's interrupt delivers it
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/> a"});
    enable_interrupts();   // from the main loop instead: it would race the keyboard's interrupt for the line
    TKeyInfo k{'b', true, false, false, false};
    EXPECT_DEATH(terminalKeyHandler(&k), "KASSERT failed: terminal/terminal.cpp:[0-9]+: !interrupts_enabled\\(\\)");
    disable_interrupts();
}

TEST_F(Terminal, CtrlCTypedBehindAHoldingCommandReleasesItOnceItRuns) {
    registerCommand("HOLD", holdCommand, "holds");
    typeInInterrupt("hold\n");
    keyInInterrupt('c', true);
    EXPECT_FALSE(terminalBusy());   // the command has not run yet
    terminalServe();
    EXPECT_FALSE(terminalBusy());
    EXPECT_EQ(haltCallbacks, 1u);
    EXPECT_EQ(output("hold"), std::vector<std::string>{"Kovex#/>"});
}

TEST_F(Terminal, AHoldReleasedBeforeTheCommandReturnsGivesOnePrompt) {
    registerCommand("FAST", holdAndReleaseCommand, "holds and lets go");
    type("fast\n");
    EXPECT_FALSE(terminalBusy());
    EXPECT_EQ(output("fast"), std::vector<std::string>{"Kovex#/>"});
}

TEST_F(Terminal, DeferredJobsRunInTheMainLoopBehindTheQueuedLine) {
    registerCommand("PROBE", recordCall, "probe");
    jobsRun.clear();
    typeInInterrupt("probe\n");
    ASSERT_TRUE(deferToMainLoop(jobA));
    EXPECT_TRUE(jobsRun.empty());
    terminalServe();
    EXPECT_EQ(jobsRun, std::vector<std::string>{"a:1"});   // after the line that came first
    EXPECT_FALSE(deferToMainLoop(nullptr));
}

TEST_F(Terminal, ANoticeGetsALineOfItsOwnAndAFreshPromptWithTheHalfTypedLine) {
    type("ec");
    writeStringLnWND("saved", beginTerminalNotice());
    endTerminalNotice();
    EXPECT_EQ(lines(), (std::vector<std::string>{"Kovex#/> ec", "saved", "Kovex#/> ec"}));
    type("ho a\n");
    EXPECT_EQ(lines()[3], "a");

    registerCommand("HOLD", holdCommand, "holds");
    type("hold\n");
    writeStringLnWND("while held", beginTerminalNotice());
    endTerminalNotice();   // the holder's release writes the prompt, not the notice
    EXPECT_EQ(lines().back(), "");
    EXPECT_EQ(lines()[lines().size() - 2], "while held");
}

TEST_F(Terminal, ThePromptAfterAHeldCommandShowsTheWorkingDirectory) {
    registerCommand("HOLD", holdCommand, "holds");
    setWorkingDirectory("/home");
    type("hold\n");
    key('c', true);
    EXPECT_EQ(lines().back(), "Kovex#/home>");
    registerCommand("FAST", holdAndReleaseCommand, "holds and lets go");
    type("fast\n");
    EXPECT_EQ(lines().back(), "Kovex#/home>");
}

TEST_F(Terminal, CtrlCReleasesWhateverHoldsTheTerminal) {
    registerCommand("HOLD", holdCommand, "holds");
    key('c', true);   // nothing held: nothing happens
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/>"});
    type("hold\n");
    key('x', true);   // another Ctrl key: ignored
    EXPECT_TRUE(terminalBusy());
    key('c', true);
    EXPECT_FALSE(terminalBusy());
    EXPECT_EQ(haltCallbacks, 1u);
    EXPECT_EQ(output("hold"), (std::vector<std::string>{"Kovex#/>"}));
}

TEST_F(Terminal, ParamCountAndGetParamOverTheWordList) {
    struct SplitCase {
        const char* line;
        std::vector<std::string> words;
    };
    const SplitCase cases[] = {
        {"", {}},
        {"     ", {}},
        {"echo", {"echo"}},
        {"echo   a    b", {"echo", "a", "b"}},
        {"  lead and trail  ", {"lead", "and", "trail"}},
        {"tab\tis \"a word\"", {"tab\tis", "\"a", "word\""}},
    };
    for (const SplitCase& c : cases) {
        PParamList list = parseParams(c.line);
        std::vector<std::string> words;
        PParamList p = list;
        for (; p->param != nullptr; p = p->next) words.push_back(p->param);
        EXPECT_EQ(p->next, nullptr) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
        EXPECT_EQ(paramCount(list), c.words.empty() ? 0u : c.words.size() - 1) << c.line;
        for (u32 i = 0; i + 1 < c.words.size(); i++) EXPECT_EQ(getParam(i, list), c.words[i + 1]) << c.line;
        EXPECT_EQ(getParam(paramCount(list), list), nullptr) << c.line;   // past the end: no read beyond it
        EXPECT_EQ(getParam(100, list), nullptr) << c.line;
        freeParams(list);
    }
    EXPECT_EQ(paramCount(nullptr), 0u);
}

TEST_F(Terminal, AFullTableRefusesWithALogLineAndKeepsItsEntries) {
    const u32 before = commandCount();
    ASSERT_GT(before, 0u);   // the built-in commands
    for (u32 i = before; i < COMMAND_TABLE_SIZE; i++) ASSERT_TRUE(registerCommand("PROBE", recordCall, "probe"));
    EXPECT_EQ(commandCount(), COMMAND_TABLE_SIZE);
    fake::reset();
    EXPECT_FALSE(registerCommand("EXTRA", recordCall, "one too many"));
    EXPECT_EQ(commandCount(), COMMAND_TABLE_SIZE);
    EXPECT_EQ(getCommand(COMMAND_TABLE_SIZE), nullptr);
    EXPECT_EQ(serial(), "[TERMINAL] COMMAND TABLE FULL, NOT REGISTERED: EXTRA \r\n");
    type("extra\n");
    EXPECT_EQ(output("extra"), (std::vector<std::string>{"Unknown Command.", "Kovex#/>"}));
}

TEST_F(Terminal, StartingAgainEmptiesTheTableToTheBuiltInsAlone) {
    const u32 builtins = commandCount();
    for (u32 i = 0; i < 3; i++) ASSERT_TRUE(registerCommand("PROBE", recordCall, "probe"));
    initTerminal();
    EXPECT_EQ(commandCount(), builtins);
    EXPECT_EQ(getCommand(builtins), nullptr);
    openTerminal();
    type("probe\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(output("probe"), (std::vector<std::string>{"Unknown Command.", "Kovex#/>"}));
}

// Built-in commands.

TEST_F(Terminal, HelpListsVisibleCommandsInOrderAlignedPastTheLongestName) {
    registerCommandEx("VERYLONGHIDDENNAME", recordCall, "hidden", true);
    registerCommand("PROBE", recordCall, "a probe");
    type("help\n");
    const std::vector<std::string> expected = {
        "Registered Commands:",
        "  VERSION - Display the running version of Kovex.",
        "  CLEAR   - Clear the Screen.",
        "  HELP    - Lists all registered commands and their description.",
        "  ECHO    - Echo's text to the terminal.",
        "  TIME    - Print the current time.",
        "  REBOOT  - Reboot the system.",
        "  PROBE   - a probe",
        "Kovex#/>",
    };
    EXPECT_EQ(output("help"), expected);
}

TEST_F(Terminal, EchoJoinsItsWordsWithSingleSpaces) {
    type("echo   a    b\n");
    EXPECT_EQ(output("echo   a    b"), (std::vector<std::string>{"a b", "Kovex#/>"}));
    type("ECHO\n");
    EXPECT_EQ(output("ECHO"), (std::vector<std::string>{"", "Kovex#/>"}));
}

TEST_F(Terminal, TimeFormatsTheClock) {
    struct TimeCase {
        fake::CmosDate clock;
        const char* date;
        const char* weekday;
    };
    const TimeCase cases[] = {
        {{7, 4, 9, 5, 5, 3, 26, 20}, "05/03/2026 09:04:07", "Weekday: Thursday"},
        {{59, 59, 23, 7, 31, 12, 99, 20}, "31/12/2099 23:59:59", "Weekday: Saturday"},
        {{0, 0, 0, 1, 1, 1, 5, 20}, "01/01/2005 00:00:00", "Weekday: Sunday"},
        {{1, 2, 3, 0, 4, 5, 6, 21}, "04/05/2106 03:02:01", "Weekday: Unknown"},
    };
    for (const TimeCase& c : cases) {
        fake::Cmos cmos(c.clock);
        type("clear\ntime\n");
        EXPECT_EQ(output("time"), (std::vector<std::string>{c.date, c.weekday, "Kovex#/>"}));
    }
    fake::machine().responders.erase(0x71);
}

TEST_F(Terminal, ClearLeavesThePromptInTheTopLeftCorner) {
    type("echo one\necho two\nclear\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"Kovex#/>"});
    EXPECT_EQ(window()->cursorColumn, 9u);
}

TEST_F(Terminal, SerialSendsHelloworldOrReportsAStuckTransmitter) {
    fake::reset();
    type("serial\n");
    EXPECT_EQ(serial(), "HELLOWORLD\n\r");
    EXPECT_EQ(output("serial"), (std::vector<std::string>{"Send Success!", "Kovex#/>"}));

    fake::reset();
    fake::machine().responders[0x3F8 + 5] = [](u16) {
        return fake::machine().serial_bytes().size() < 3 ? 0x60u : 0x00u;
    };
    type("serial\n");   // three bytes go out, then the transmitter never drains again
    EXPECT_EQ(serial(), "HEL");
    EXPECT_EQ(output("serial"), (std::vector<std::string>{"Send Failed!", "Kovex#/>"}));
}

TEST_F(Terminal, LolwutShowsTheChecksumAndHoldsUntilCtrlC) {
    type("lolwut\n");
    EXPECT_EQ(output("lolwut"), (std::vector<std::string>{"0x00006854", ""}));
    type("echo ignored\n");
    EXPECT_EQ(output("lolwut"), (std::vector<std::string>{"0x00006854", ""}));
    key('c', true);
    EXPECT_EQ(output("lolwut"), (std::vector<std::string>{"0x00006854", "Stopped. [CTRL+C]", "Kovex#/>"}));
}

TEST_F(Terminal, TestPrintsTheMillisecondsSinceItsLastCall) {
    auto advance = [](u64 ms) { tick_counters.ticks64 = tick_counters.ticks64 + ms; };
    tick_counters.ticks64 = 0x100000000ull + 5;
    type("test\n");
    EXPECT_EQ(output("test"), std::vector<std::string>{"Kovex#/>"});   // the first call: nothing
    advance(2003);
    type("test\n");
    EXPECT_EQ(output("test"), (std::vector<std::string>{"2003ms", "Kovex#/>"}));
    advance(7);
    type("TEST extra\n");
    EXPECT_EQ(output("TEST extra"), (std::vector<std::string>{"7ms", "Kovex#/>"}));
}

TEST_F(Terminal, TracerListsDisablesAndEnables) {
    tracer_init();   // the ring holds "kmain"
    tracer_register_commands();
    type("tracer\n");
    const std::vector<std::string> usage = {
        "System Trace Utility", "", "Usage:", "       tracer list <Count> - Print the last <count> traces.",
        "       tracer disable      - Disable Tracer.", "       tracer enable       - Enable Tracer.", "",
        "Kovex#/>"};
    EXPECT_EQ(output("tracer"), usage);

    type("tracer list\n");
    std::vector<std::string> listed = output("tracer list");
    ASSERT_EQ(listed.size(), 7u);   // ages 0 to 5, then the prompt
    EXPECT_EQ(listed[0], "[-0] terminal.process_command");
    EXPECT_EQ(listed[5], "[-5]");

    // With 100 the list stops at age 39: the command line, 40 rows and the prompt scroll the 30-row window by
    // 12, leaving ages 11 to 39 and the prompt.
    type("clear\ntracer list 100\n");
    listed = lines();
    ASSERT_EQ(listed.size(), TERMINAL_HEIGHT);
    EXPECT_EQ(listed.back(), "Kovex#/>");
    for (u32 row = 0; row + 1 < TERMINAL_HEIGHT; row++)
        EXPECT_EQ(listed[row].substr(0, 5), "[-" + std::to_string(11 + row) + "]") << row;

    type("tracer disable\n");
    EXPECT_EQ(output("tracer disable"), (std::vector<std::string>{"Tracer disabled.", "Kovex#/>"}));
    // Each recorded push puts a fresh copy in entry 0: while disabled the entry stays the same string.
    const char* frozen = tracer_newest();
    type("echo a\necho b\n");
    EXPECT_EQ(tracer_newest(), frozen);
    type("tracer enable\n");
    EXPECT_EQ(output("tracer enable"), (std::vector<std::string>{"Tracer enabled.", "Kovex#/>"}));
    type("tracer bogus\n");
    EXPECT_EQ(output("tracer bogus"), std::vector<std::string>{"Kovex#/>"});
    EXPECT_NE(tracer_newest(), frozen);
    type("tracer list 0\n");
    EXPECT_EQ(output("tracer list 0"), (std::vector<std::string>{"[-0] terminal.process_command", "Kovex#/>"}));
}

}  // namespace
