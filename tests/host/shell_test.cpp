// The program manager and the desktop shell on a 1024x768 console: the start-up order (tracer labels,
// window handles, focus, HELP order), the banner and the taskbar as drawn (text, glyphs, colours, the clock
// from the CMOS), the TERMINAL button and Ctrl+Alt+C, the taskbar's entries and their clicks, where program windows open,
// and the BACKGROUND
// and COLORS commands with what each changes on the screen.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "fakes/fake_cmos.h"
#include "platform/tracer.h"
#include "programs/progmanager.h"
#include "programs/shell.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace {

constexpr u16 WHITE = 0xFFFF, BLACK = 0x0000, DESKTOP = 0x34DB, BUTTON_FG = 0x01C3, BUTTON_BG = 0x07EE;
constexpr u32 TASKBAR_ROW = 47;

class Shell : public terminaltest::TerminalTest<screen::ScreenTest> {
protected:
    std::unique_ptr<fake::Cmos> cmos;
    void SetUp() override {
        ScreenTest::SetUp();
        cmos = std::make_unique<fake::Cmos>(fake::CmosDate{7, 5, 9, 5, 5, 3, 26, 20});   // 09:05:07
        vfs::init();
        tracer_enable();
        initPrograms();
        tracer_disable();
        redrawWindows();
    }
    void TearDown() override {
        fake::machine().responders.erase(0x71);
        cmos.reset();
        ScreenTest::TearDown();
    }

    // The terminal rows between the echoed command and the next prompt.
    static std::vector<std::string> run(const std::string& command) {
        type("clear\n");
        return commandRows(command);
    }
    void clickAt(u32 column, u32 row, bool left = true) {
        setMousePosition(static_cast<i32>(column * 8 + 3), static_cast<i32>(row * 16 + 5));
        redrawWindows();
        postMouseClick(left);
        redrawWindows();
    }
    std::string taskbarText() { return textAt(0, TASKBAR_ROW, 128); }
};

TEST_F(Shell, StartsTheDesktopAndTaskbarFirstAndOpensTheTerminalLast) {
    std::vector<std::string> programs;
    for (u32 age = TRACER_CAPACITY; age-- > 0;) {
        const char* label = tracer_get(age);
        if (label != nullptr && std::string(label).rfind("progmanager.", 0) == 0) programs.push_back(label);
    }
    // The program manager's order, as far back as the ring still holds it (the programs' own labels push the
    // earliest ones out); the terminal is last. That the shell came first shows in its windows' handles below.
    const std::vector<std::string> order = {"shell",   "memview",  "themer",      "netlog",   "vmlog",
                                            "vmstate", "edit",     "udpcat",      "md5sum",   "base64_prog",
                                            "dhclient", "vbeinfo", "registers",   "terminal"};
    ASSERT_GE(programs.size(), 2u);
    EXPECT_EQ(programs.back(), "progmanager.terminal.init");
    size_t next = 0;
    for (const std::string& label : programs) {
        while (next < order.size() && label != "progmanager." + order[next] + ".init") next++;
        EXPECT_LT(next, order.size()) << label << " is out of order";
    }
    EXPECT_EQ(getDesktopWindow(), 1u);
    EXPECT_EQ(getTaskbarWindow(), 2u);
    EXPECT_EQ(getTerminalWindow(), 3u);
    EXPECT_EQ(getFrontWindow(), getTerminalWindow());
    for (u32 handle : {getDesktopWindow(), getTaskbarWindow()}) {
        EXPECT_FALSE(getWindow(handle)->decorated) << handle;
        EXPECT_FALSE(getWindow(handle)->listed) << handle;
    }
    // The shell's commands follow the built-ins in HELP.
    std::vector<std::string> names;
    for (u32 i = 0; i < commandCount(); i++) names.push_back(getCommand(i)->name);
    const auto background = std::find(names.begin(), names.end(), "BACKGROUND");
    ASSERT_NE(background, names.end());
    EXPECT_EQ(*(background + 1), "COLORS");
    for (auto name = names.begin(); name != background; ++name) EXPECT_NE(*name, "MEMVIEW");
}

TEST_F(Shell, TheBannerSitsBottomRightWhiteOnTheBackground) {
    EXPECT_EQ(textAt(106, 43, 19), "KOVEX v1.0.1-1442ia");
    EXPECT_EQ(textAt(109, 44, 14), "INTERNAL ALPHA");
    for (u32 c = 106; c < 125; c++) {
        EXPECT_EQ(cellAt(c, 43).background, DESKTOP) << c;
        if (charAt(c, 43) != ' ') {
            EXPECT_EQ(cellAt(c, 43).foreground, WHITE) << c;
        }
    }
    EXPECT_EQ(textAt(100, 43, 6), "      ");   // nothing else on the banner rows
    EXPECT_EQ(cellAt(60, 3).background, DESKTOP);   // the desktop fills the screen around the terminal
    EXPECT_EQ(cellAt(5, 46).background, DESKTOP);

    struct StageCase { const char* code; const char* line; };
    const StageCase stages[] = {{"r", nullptr}, {"rc", "RELEASE CANDIDATE"}, {"ia", "INTERNAL ALPHA"},
                                {"a", "ALPHA"}, {"b", "BETA"}, {"beta", nullptr}, {"", nullptr}};
    for (const StageCase& s : stages) {
        const char* line = releaseStageLine(s.code);
        EXPECT_EQ(line == nullptr ? std::string("-") : std::string(line), s.line == nullptr ? "-" : s.line) << s.code;
    }
}

TEST_F(Shell, TheTaskbarShowsTheButtonTheTerminalTitleAndTheClock) {
    const std::string bar = taskbarText();
    EXPECT_EQ(bar.substr(0, 10), " TERMINAL ");
    EXPECT_EQ(bar[10], 6);
    EXPECT_EQ(bar.substr(11, 16), "KOVEX TERMINAL \x06");
    EXPECT_EQ(bar.substr(27, 91), std::string(91, ' '));
    EXPECT_EQ(bar.substr(118, 8), "09:05:07");
    EXPECT_EQ(cellAt(1, TASKBAR_ROW).foreground, BUTTON_FG);
    EXPECT_EQ(cellAt(1, TASKBAR_ROW).background, BUTTON_BG);
    EXPECT_EQ(cellAt(9, TASKBAR_ROW).background, BUTTON_BG);
    for (u32 c : {10u, 11u, 118u}) {
        EXPECT_EQ(cellAt(c, TASKBAR_ROW).foreground, BLACK) << c;
        EXPECT_EQ(cellAt(c, TASKBAR_ROW).background, WHITE) << c;
    }
    // The clock follows the CMOS at every pass.
    cmos->set({0, 0, 10, 5, 5, 3, 26, 20});
    redrawWindows();
    EXPECT_EQ(taskbarText().substr(118, 8), "10:00:00");
}

TEST_F(Shell, OnlyALeftClickOnTheButtonOpensTheTerminal) {
    struct Case { u32 column; bool left; bool opens; };
    const Case cases[] = {{0, true, true}, {9, true, true}, {10, true, false}, {30, true, false}, {3, false, false}};
    for (const Case& c : cases) {
        markWindowForClose(getTerminalWindow());
        redrawWindows();
        ASSERT_EQ(getTerminalWindow(), 0u);
        clickAt(c.column, TASKBAR_ROW, c.left);
        EXPECT_EQ(getTerminalWindow() != 0, c.opens) << c.column << (c.left ? " left" : " right");
    }
    // And Ctrl+Alt+C, through the program manager.
    markWindowForClose(getTerminalWindow());
    redrawWindows();
    TKeyInfo combination{'c', true, false, true, true};
    consoleKeyHandler(&combination);
    redrawWindows();
    ASSERT_NE(getTerminalWindow(), 0u);
    EXPECT_EQ(getWindow(getTerminalWindow())->x, TERMINAL_X);
}

// Every listed window is named while the names fit, handles of 10 and more included, and a left click on a
// name brings that window to the front.
TEST_F(Shell, TheTaskbarNamesEveryListedWindowAndAClickOnANameBringsItForward) {
    std::vector<u32> opened;
    while (opened.empty() || opened.back() < 12) {
        const std::string title = "W" + std::to_string(opened.size() + 4);   // handles 4, 5, ...
        opened.push_back(newWindow(30, 5, 10, 2, title.c_str()));
        clearWindow(opened.back());
    }
    ASSERT_EQ(opened.back(), 12u);
    redrawWindows();
    const std::string bar = taskbarText();
    for (const char* name : {"W9 \x06", "W10 \x06", "W11 \x06", "W12 \x06"})
        EXPECT_NE(bar.find(name), std::string::npos) << name << " in " << bar;
    struct Case { const char* name; u32 handle; };
    const Case cases[] = {{"W10", 10}, {"W4", 4}, {"KOVEX TERMINAL", getTerminalWindow()}, {"W12", 12}};
    for (const Case& c : cases) {
        const size_t at = taskbarText().find(std::string(c.name) + " ");
        ASSERT_NE(at, std::string::npos) << c.name;
        clickAt(static_cast<u32>(at + 1), TASKBAR_ROW);
        EXPECT_EQ(getFrontWindow(), c.handle) << c.name;
    }
    clickAt(static_cast<u32>(taskbarText().find("W5 ")), TASKBAR_ROW, false);   // a right click: nothing
    EXPECT_EQ(getFrontWindow(), 12u);
    clickAt(100, TASKBAR_ROW);   // past the last name: nothing
    EXPECT_EQ(getFrontWindow(), 12u);
    for (u32 handle : opened) closeWindow(handle);
}

// The button and Ctrl+Alt+C bring an open terminal to the front as well as open a closed one.
TEST_F(Shell, TheButtonAndCtrlAltCBringAnOpenTerminalToTheFront) {
    const u32 terminal = getTerminalWindow();
    const u32 other = newWindow(30, 5, 10, 2, "OTHER");
    clearWindow(other);
    redrawWindows();
    ASSERT_EQ(getFrontWindow(), other);
    clickAt(3, TASKBAR_ROW);
    EXPECT_EQ(getFrontWindow(), terminal);
    focusWindow(other);
    TKeyInfo combination{'c', true, false, true, true};
    consoleKeyHandler(&combination);
    EXPECT_EQ(getFrontWindow(), other);   // the next compositor run answers it
    redrawWindows();
    EXPECT_EQ(getFrontWindow(), terminal);
    EXPECT_EQ(getTerminalWindow(), terminal);   // brought forward, not opened again
    closeWindow(other);
}

// Programs that ask for a place partly below the screen open entirely above the taskbar, each one a step
// from the one opened before it; a terminal opened later too.
TEST_F(Shell, ProgramWindowsOpenAboveTheTaskbar) {
    std::vector<u32> opened;
    for (int i = 0; i < 6; i++) {
        opened.push_back(newWindow(20, 40, 63, 14, "PROGRAM"));
        clearWindow(opened.back());
    }
    redrawWindows();
    for (size_t i = 0; i < opened.size(); i++) {
        const PWindow w = getWindow(opened[i]);
        EXPECT_LE(w->y + static_cast<i32>(w->h) + 1, static_cast<i32>(TASKBAR_ROW) - 1) << i;
        if (i > 0) {
            const PWindow before = getWindow(opened[i - 1]);
            EXPECT_EQ(w->x, before->x + 2) << i;   // a staircase: each leaves the corner before it in view
        }
    }
    EXPECT_EQ(taskbarText().substr(0, 10), " TERMINAL ");   // the taskbar row is still the taskbar's
    for (u32 handle : opened) closeWindow(handle);
}

TEST_F(Shell, TitlesThatWouldReachTheClockAreCutAndTheRowStaysWhole) {
    std::vector<u32> opened;
    for (int i = 0; i < 6; i++) {
        opened.push_back(newWindow(30, 5, 10, 2, "A RATHER LONG WINDOW TITLE"));   // 26 characters
        clearWindow(opened.back());
    }
    redrawWindows();
    const std::string bar = taskbarText();
    EXPECT_EQ(bar.substr(0, 10), " TERMINAL ");
    EXPECT_EQ(bar.substr(11, 16), "KOVEX TERMINAL \x06");
    EXPECT_EQ(bar.substr(27, 28), "A RATHER LONG WINDOW TITLE \x06");
    EXPECT_EQ(bar.substr(118, 8), "09:05:07");
    EXPECT_EQ(bar.substr(111, 7), "A RATHE");   // the fourth title is cut right before the clock
    for (u32 c = 10; c < 128; c++) EXPECT_EQ(cellAt(c, TASKBAR_ROW).background, WHITE) << c;
    for (u32 handle : opened) closeWindow(handle);
}

TEST_F(Shell, BackgroundShowsOrHidesTheDesktopWindow) {
    struct Case { const char* command; const char* line; bool visibleAfter; };
    const Case cases[] = {
        {"background", "Invalid number of parameters.", true},
        {"background hide", "Background disabled.", false},
        {"background HIDE", "Invalid option.", false},
        {"background show", "Background enabled.", true},
        {"BACKGROUND hide extra", "Background disabled.", false},
        {"background sh", "Invalid option.", false},
        {"background show", "Background enabled.", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command), std::vector<std::string>{c.line}) << c.command;
        EXPECT_EQ(getWindow(getDesktopWindow())->visible, c.visibleAfter) << c.command;
        redrawWindows();
        // A hidden desktop leaves the root console to show: black behind the log, not the background colour.
        EXPECT_EQ(cellAt(60, 3).background, c.visibleAfter ? DESKTOP : BLACK) << c.command;
    }
}

TEST_F(Shell, ColorsSetsAComponentFromDecimalOrHexValues) {
    struct Case {
        const char* command;
        std::vector<std::string> output;
        TRGB565Pair* pair;          // the pair that changes, null for the frame colour
        TRGB565Pair expected;
    };
    const Case cases[] = {
        {"colors background xFFFF x0000", {"Component:background set to FG:0x0000FFFF BG: 0x00000000"},
         getBackgroundColor(), combineColors(0xFFFF, 0x0000)},
        {"colors taskbar 31 X7e0", {"Component:taskbar set to FG:0x0000001F BG: 0x000007E0"}, getTaskbarColor(),
         combineColors(0x001F, 0x07E0)},
        {"colors window 0 65535", {"Component:window set to FG:0x00000000 BG: 0x0000FFFF"}, nullptr,
         combineColors(0x0000, 0xFFFF)},
        {"colors button 1 2 3", {"Component:button set to FG:0x00000001 BG: 0x00000002"}, getButtonColor(),
         combineColors(0x0001, 0x0002)},
        {"colors button x12345 70000", {"Component:button set to FG:0x00012345 BG: 0x00011170"}, getButtonColor(),
         combineColors(0x2345, 0x1170)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command), c.output) << c.command;
        EXPECT_EQ(c.pair != nullptr ? *c.pair : *getFrameColor(), c.expected) << c.command;
    }
}

TEST_F(Shell, ColorsWithTooFewWordsOrAnUnknownComponentChangesNothing) {
    const std::vector<std::string> usage = {
        "Usage (Append \"x\" to a value to treat as Hex):", "  colors background <foreground> <background>",
        "  colors taskbar <foreground> <background>", "  colors window <foreground> <background>",
        "  colors button  <foreground> <background>"};
    const TRGB565Pair background = *getBackgroundColor(), taskbar = *getTaskbarColor(), button = *getButtonColor();
    const TRGB565Pair frame = *getFrameColor();
    EXPECT_EQ(run("colors"), usage);
    EXPECT_EQ(run("colors background 1"), usage);
    EXPECT_EQ(run("colors menu 1 2"), std::vector<std::string>{"Component: menu not found."});
    EXPECT_EQ(run("colors Background 1 2"), std::vector<std::string>{"Component: Background not found."});
    EXPECT_EQ(*getBackgroundColor(), background);
    EXPECT_EQ(*getTaskbarColor(), taskbar);
    EXPECT_EQ(*getButtonColor(), button);
    EXPECT_EQ(*getFrameColor(), frame);
}

TEST_F(Shell, NewColoursShowAtTheNextPass) {
    run("colors background x001F xF800");
    run("colors taskbar xFFFF x0000");
    run("colors button x0000 xFFE0");
    run("colors window xFFFF x001F");
    redrawWindows();
    EXPECT_EQ(cellAt(110, 43).foreground, 0x001F);   // a letter of the banner
    EXPECT_EQ(cellAt(110, 43).background, 0xF800);
    EXPECT_EQ(cellAt(5, 3).background, 0xF800);
    EXPECT_EQ(cellAt(11, TASKBAR_ROW).foreground, 0xFFFF);
    EXPECT_EQ(cellAt(11, TASKBAR_ROW).background, 0x0000);
    EXPECT_EQ(cellAt(1, TASKBAR_ROW).foreground, 0x0000);
    EXPECT_EQ(cellAt(1, TASKBAR_ROW).background, 0xFFE0);
    EXPECT_EQ(cellAt(18, 20).background, 0x001F);    // the terminal's frame side
}

}  // namespace
