// The windowed utility programs over a console on a memory framebuffer: their commands typed into the
// terminal, their keys sent to the front window, and their windows read back as drawn: EDIT's insertion,
// moves, Backspace and full buffer; THEMER's fields, wrapping and dump; MEMVIEW's paging, modes and unmapped
// pages; REGISTERS' view of the saved interrupt.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/log.h"
#include "console/windows.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/vmemorymanager.h"
#include "programs/edit.h"
#include "programs/memview.h"
#include "programs/registers.h"
#include "programs/shell.h"
#include "programs/themer.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace {

class Programs : public terminaltest::TerminalTest<screen::ScreenTest> {
protected:
    void SetUp() override {
        screen::ScreenTest::SetUp();
        vfs::init();
        initShell();
        memview::init();
        themer::init();
        edit::init();
        registers::init();
        isr_last = {};
        openTerminal();
    }
    void TearDown() override {
        screen::ScreenTest::TearDown();
        vfs::reset();
        tracer_disable();
    }

    // A command typed into the terminal, which must be the front window.
    static void command(const std::string& line) {
        focusWindow(getTerminalWindow());
        type(line + "\n");
    }
    static std::string lastTerminalOutput() { return terminalRow(window()->cursorRow - 1); }
    static std::string editText() {
        return std::string(reinterpret_cast<const char*>(edit::buffer()), edit::textLength());
    }
};

TEST_F(Programs, EditInsertsMovesAndBackspacesInItsBuffer) {
    command("edit notes");
    ASSERT_NE(edit::window(), 0u);
    EXPECT_EQ(getFrontWindow(), edit::window());
    type("hello");
    EXPECT_EQ(editText(), "hello");
    key(KEY_LEFT);
    key(KEY_LEFT);
    type("XY");
    EXPECT_EQ(editText(), "helXYlo");
    EXPECT_EQ(edit::cursor(), 5u);
    key(KEY_BACKSPACE);   // back one, and a space where the cursor lands: nothing shifts
    EXPECT_EQ(editText(), "helX lo");
    EXPECT_EQ(edit::cursor(), 4u);

    // Up and Down keep the column on the row above or below as drawn; past the text's end the cells go on
    // as the spaces that typing there fills in.
    struct Move { u8 key; u32 from; u32 to; };
    const Move moves[] = {
        {KEY_UP, 30, 30},     {KEY_UP, 61, 1},       {KEY_UP, 62, 2},        {KEY_DOWN, 1139, 1199},
        {KEY_DOWN, 1140, 1140}, {KEY_LEFT, 0, 0},    {KEY_RIGHT, 1199, 1199}, {KEY_BACKSPACE, 0, 0},
    };
    for (const Move& m : moves) {
        while (edit::cursor() > m.from) key(KEY_LEFT);
        while (edit::cursor() < m.from) key(KEY_RIGHT);
        key(m.key);
        EXPECT_EQ(edit::cursor(), m.to) << int(m.key) << " from " << m.from;
    }
    // Typing past the end of the text fills the gap with spaces, so the character belongs to the text.
    while (edit::cursor() > 0) key(KEY_LEFT);
    key(KEY_DOWN);
    type("Z");
    EXPECT_EQ(editText(), "helX lo" + std::string(53, ' ') + "Z");
    key(KEY_ENTER);   // stored as 13, drawn as a line break
    EXPECT_EQ(edit::buffer()[61], KEY_ENTER);
    type("q");

    // The draw puts the bytes 60 to a row and breaks the row after Enter; the cursor's cell is white on black
    // and the text's end is not drawn as a glyph.
    redrawWindows();
    const PWindow w = getWindow(edit::window());
    EXPECT_EQ(windowRow(edit::window(), 1, 60), "helX lo");
    EXPECT_EQ(w->cells[2][0].character, 'Z');
    EXPECT_EQ(w->cells[2][1].character, ' ');
    EXPECT_EQ(w->cells[3][0].character, 'q');
    EXPECT_EQ(w->cells[3][1].character, ' ');
    EXPECT_EQ(w->cells[3][1].color, combineColors(COLOR_WHITE, COLOR_BLACK));
    key(KEY_UP);   // from column 1 of the third row to the Enter's cell on the second
    EXPECT_EQ(edit::cursor(), 61u);

    // Keys that are not text insert nothing: Escape, Tab, F1 and F10 (Home on the keypad gives F10's code),
    // End and Delete, and Ctrl or Alt with a letter.
    const std::string before = editText();
    for (u8 code : {KEY_ESCAPE, KEY_TAB, KEY_F1, KEY_F10, u8{0x85}, u8{0x86}}) key(code);
    key('x', true);
    TKeyInfo alt{'x', true, false, false, true};
    consoleKeyHandler(&alt);
    EXPECT_EQ(editText(), before);
    EXPECT_EQ(edit::cursor(), 61u);
    EXPECT_EQ(w->cells[1][0].color, combineColors(COLOR_BLACK, COLOR_WHITE));
    EXPECT_EQ(windowRow(edit::window(), edit::STATUS_ROW, 60), "/notes");   // the top row names the file
}

TEST_F(Programs, EditIgnoresKeysOnAFullBufferAndSaysWhyItCannotSave) {
    command("edit /nowhere/notes");
    ASSERT_NE(edit::window(), 0u);
    EXPECT_EQ(terminalRow(1), "File does not exist, will save as a new file.");
    EXPECT_EQ(terminalRow(2), "Edit Started.");
    for (u32 i = 0; i < edit::BUFFER_SIZE; i++) key(static_cast<u8>('a' + i % 26));
    EXPECT_EQ(edit::textLength(), edit::BUFFER_SIZE);
    const std::string full = editText();
    ASSERT_EQ(getFrontWindow(), edit::window());
    for (u32 i = 0; i < 600; i++) key(KEY_LEFT);
    type("more");
    EXPECT_EQ(editText(), full);
    redrawWindows();   // a full buffer fills all 20 rows and writes nothing outside them
    EXPECT_EQ(getWindow(edit::window())->cells[20][59].character, 'a' + 1199 % 26);
    EXPECT_EQ(getWindow(edit::window())->cells[21][0].character, ' ');

    key('s', true);   // on a line of its own, then a fresh prompt; and on the window's top row
    EXPECT_EQ(lastTerminalOutput(), "Not saved: no disk volume holds /nowhere/notes (volumes are under /disk).");
    EXPECT_EQ(terminalRow(getWindow(getTerminalWindow())->cursorRow), "Kovex#/>");
    redrawWindows();
    EXPECT_EQ(windowRow(edit::window(), edit::STATUS_ROW, 60), std::string("Not saved: no disk volume holds /nowhere/notes (volumes are"));
    // Typing EDIT again empties the buffer and keeps the one window; the top row names the new file.
    const u32 handle = edit::window();
    command("edit other");
    EXPECT_EQ(edit::window(), handle);
    EXPECT_EQ(edit::textLength(), 0u);
    redrawWindows();
    EXPECT_EQ(windowRow(edit::window(), edit::STATUS_ROW, 60), "/other");

    // With the terminal closed the answer is on the editor's own top row (and in the log).
    markWindowForClose(getTerminalWindow());
    redrawWindows();
    ASSERT_EQ(getTerminalWindow(), 0u);
    focusWindow(edit::window());
    key('s', true);
    redrawWindows();
    EXPECT_EQ(windowRow(edit::window(), edit::STATUS_ROW, 60), "Not saved: no disk volume holds /other (volumes are under /d");
}

TEST_F(Programs, ThemerFieldsWrapAtTheirWidthAndChangeThePairAtOnce) {
    struct FieldCase { u32 field; u32 range; };
    for (const FieldCase& c : {FieldCase{0, 32}, FieldCase{1, 64}, FieldCase{2, 32}, FieldCase{3, 32},
                               FieldCase{4, 64}, FieldCase{5, 32}}) {
        EXPECT_EQ(themer::fieldRange(c.field), c.range);
        const TRGB565Pair top = themer::withField(0, c.field, c.range - 1);
        EXPECT_EQ(themer::fieldValue(top, c.field), c.range - 1);
        EXPECT_EQ(themer::withField(top, c.field, c.range), 0u) << c.field;   // one past the top is 0
        for (u32 other = 0; other < themer::FIELD_COUNT; other++)
            if (other != c.field) {
                EXPECT_EQ(themer::fieldValue(top, other), 0u) << c.field << " " << other;
            }
    }
    EXPECT_EQ(themer::withField(0xFFFFFFFF, 1, 0), 0xF81FFFFFu);

    command("themer");
    ASSERT_NE(themer::window(), 0u);
    EXPECT_EQ(lastTerminalOutput(), "Themer Started.");
    setFrameColor(combineColors(0xF800, 0x07EE));   // foreground red 31
    key(KEY_ENTER);
    EXPECT_TRUE(themer::editing());
    key(KEY_UP);   // 31 + 1 wraps to 0
    EXPECT_EQ(*getFrameColor(), combineColors(0x0000, 0x07EE));
    key(KEY_DOWN);   // 0 - 1 wraps to 31
    EXPECT_EQ(*getFrameColor(), combineColors(0xF800, 0x07EE));
    key(KEY_RIGHT);   // ignored while editing
    EXPECT_EQ(themer::selectedField(), 0u);
    key(KEY_ENTER);
    for (int i = 0; i < 9; i++) key(KEY_RIGHT);   // stops at the last field
    EXPECT_EQ(themer::selectedField(), 5u);
    key(KEY_DOWN);
    key(KEY_DOWN);
    key(KEY_DOWN);
    key(KEY_DOWN);
    EXPECT_EQ(themer::selectedEntry(), 3u);
    key(KEY_ENTER);
    const TRGB565Pair taskbar = *getTaskbarColor();
    key(KEY_DOWN);   // background blue of the taskbar: 31 - 1
    EXPECT_EQ(*getTaskbarColor(), themer::withField(taskbar, 5, 30));

    redrawWindows();
    const u32 t = themer::window();
    EXPECT_EQ(windowRow(t, 4, 65), std::string(15, ' ') + "       Foreground     \x06     Background");
    EXPECT_EQ(windowRow(t, 5, 65), "         Windows:  R:31  G:00  B:00  \x06  R:00  G:63  B:14");
    EXPECT_EQ(windowRow(t, 8, 65), "         Taskbar:  R:00  G:00  B:00  \x06  R:31  G:63 *B:30");
    EXPECT_EQ(windowRow(t, 9, 65), "         Color16:     0x00000000     \x06     0x0000FFFE");
    // The frame cells of every window now use the edited pair.
    const PWindow term = getWindow(getTerminalWindow());
    EXPECT_EQ(shownCell(term->x - 1, term->y - 1).color, *getFrameColor());

    key('d');
    const u32 row = getWindow(getTerminalWindow())->cursorRow;
    EXPECT_EQ(terminalRow(row - 4), "Windows: Foreground: 0x0000F800 Background: 0x000007EE");
    EXPECT_EQ(terminalRow(row - 1), "Taskbar: Foreground: 0x00000000 Background: 0x0000FFFE");
}

TEST_F(Programs, MemviewShowsMappedBytesPagesAndNeverReadsAnUnmappedPage) {
    static u8 bytes[512];
    for (u32 i = 0; i < sizeof(bytes); i++) bytes[i] = static_cast<u8>(i * 7);
    const u32 address = static_cast<u32>(reinterpret_cast<uintptr_t>(bytes));
    vmemorymanager::current_page_directory()->entries[address >> 22] |= vmemorymanager::PDE_PRESENT;
    auto hex = [](u32 v) {
        char text[NUMBER_TEXT_SIZE];
        return std::string(formatHex(v, text));
    };

    command("memview x" + hex(address).substr(2));
    ASSERT_NE(memview::window(), 0u);
    EXPECT_EQ(lastTerminalOutput(), "Memview started at location: " + hex(address));
    redrawWindows();
    const u32 m = memview::window();
    EXPECT_EQ(windowRow(m, 1, 63), "        Mode: Memory");
    char two[NUMBER_TEXT_SIZE];
    std::string first = "  " + hex(address) + ":";
    for (u32 i = 0; i < 16; i++) first += std::string(" ") + formatHexByte(bytes[i], two);
    EXPECT_EQ(windowRow(m, 2, 63), first);
    EXPECT_EQ(windowRow(m, 13, 63), "     Display: Hex");

    // A byte that changes turns red; the rest stay black on white.
    bytes[1] ^= 0xFF;
    redrawWindows();
    const PWindow w = getWindow(m);
    EXPECT_EQ(w->cells[2][17].color, combineColors(COLOR_RED, COLOR_WHITE));
    EXPECT_EQ(w->cells[2][14].color, combineColors(COLOR_BLACK, COLOR_WHITE));

    struct Step { u8 key; bool ctrl; i32 move; };
    for (const Step& s : {Step{KEY_DOWN, false, 16}, Step{KEY_DOWN, true, 176}, Step{KEY_UP, false, -16},
                          Step{KEY_UP, true, -176}}) {
        const u32 before = memview::location();
        key(s.key, s.ctrl);
        EXPECT_EQ(memview::location(), before + s.move);
    }
    key('c');
    EXPECT_EQ(memview::mode(), memview::dmMemoryText);
    key('s');
    EXPECT_EQ(memview::mode(), memview::dmStackHex);
    const u32 esp = get_esp();   // the key handler's stack pointer lies a few frames below this one
    EXPECT_LT(esp - memview::location() + 4096, 8192u);
    key('c');
    EXPECT_EQ(memview::mode(), memview::dmStackText);
    key('h');
    EXPECT_EQ(memview::mode(), memview::dmStackHex);
    redrawWindows();
    EXPECT_EQ(windowRow(m, 1, 63), "        Mode: Stack");
    EXPECT_EQ(windowRow(m, 2, 63).size(), std::string("  0x00000000: 00 00 00 00").size());

    // An unmapped page: question marks, and no read of it.
    key('s');
    const u32 unmapped = 0x00400000;
    ASSERT_FALSE(vmemorymanager::is_mapped(unmapped));
    command("memview x400000");
    EXPECT_EQ(lastTerminalOutput(), "Memview location changed to: 0x00400000");
    redrawWindows();
    std::string questions = "  0x00400000:";
    for (u32 i = 0; i < 16; i++) questions += " ??";
    EXPECT_EQ(windowRow(m, 2, 63), questions);

    command("memview close");
    EXPECT_EQ(lastTerminalOutput(), "Memview closed.");
    redrawWindows();
    EXPECT_EQ(memview::window(), 0u);
    command("memview close");
    EXPECT_EQ(lastTerminalOutput(), "Memview not open.");
}

TEST_F(Programs, RegistersShowsTheLastInterruptWithTheErrorCodeOnlyWhereTheVectorHasOne) {
    command("registers");
    const u32 r = registers::window();
    ASSERT_NE(r, 0u);
    redrawWindows();
    EXPECT_EQ(windowRow(r, 2, 63), "");   // no interrupt yet: an empty window

    struct Frame {
        TInterruptRegisters registers;
        u32 pushed[4];
    };
    Frame frame{{0x1000, 0xA, 0xB, 0xC, 0xD, 0x51, 0xD1, 0x10, 0x11, 0x12, 0x13}, {0xE0, 0x08, 0x202, 0x99}};
    struct Case { u8 vector; const char* error; const char* eip; const char* cs; const char* eflags; };
    const Case cases[] = {
        {32, "0x00000000", "0x000000E0", "0x00000008", "0x00000202"},   // a timer tick: no error code
        {14, "0x000000E0", "0x00000008", "0x00000202", "0x00000099"},   // a page fault pushes one
    };
    isr_init();   // no hooks: the dispatcher only records and acknowledges
    for (const Case& c : cases) {
        isr_frame = &frame.registers;
        isr_dispatch(c.vector);
        isr_frame = nullptr;
        frame.registers.eax = 0xDEAD;   // the stack block is reused: the window must not follow it
        redrawWindows();
        EXPECT_EQ(windowRow(r, 2, 63), "    EBP: 0x00001000    EAX: 0x0000000A       EBX: 0x0000000B");
        EXPECT_EQ(windowRow(r, 4, 63), "    EDI: 0x000000D1     DS: 0x00000010        ES: 0x00000011");
        EXPECT_EQ(windowRow(r, 5, 63), std::string("     FS: 0x00000012     GS: 0x00000013     ERROR: ") + c.error);
        EXPECT_EQ(windowRow(r, 6, 63), std::string("    EIP: ") + c.eip + "     CS: " + c.cs + "    EFLAGS: " +
                                           c.eflags);
        frame.registers.eax = 0xA;
    }
}

}  // namespace
