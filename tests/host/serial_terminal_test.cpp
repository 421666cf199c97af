// The serial line's bytes as the terminal's keys.
#include <gtest/gtest.h>
#include <string>
#include "terminal/serial_terminal.h"

namespace {

// Each key as text: a printable key is itself, Enter "<ret>", Backspace "<bs>", Ctrl+C "<^c>".
std::string decodeAll(const std::string& bytes) {
    serial_terminal::TByteDecoder decoder;
    std::string keys;
    for (unsigned char b : bytes) {
        TKeyInfo key = {};
        if (!decoder.decode(b, &key)) continue;
        EXPECT_TRUE(key.pressed);
        if (key.ctrlDown) keys += "<^" + std::string(1, static_cast<char>(key.keyCode)) + ">";
        else if (key.keyCode == KEY_ENTER) keys += "<ret>";
        else if (key.keyCode == KEY_BACKSPACE) keys += "<bs>";
        else keys += static_cast<char>(key.keyCode);
    }
    return keys;
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string keys;
};

const DecodeCase cases[] = {
    {"printable text is itself", "echo A~ z!", "echo A~ z!"},
    {"CR is Enter", "ls\r", "ls<ret>"},
    {"LF alone is Enter", "ls\n", "ls<ret>"},
    {"CR LF is one Enter", "a\r\nb\r\n", "a<ret>b<ret>"},
    {"LF CR is two", "\n\r", "<ret><ret>"},
    {"two CRs are two Enters", "\r\r", "<ret><ret>"},
    {"DEL and BS are Backspace", "ab\x7f\x08", "ab<bs><bs>"},
    {"ETX is Ctrl+C", "ping\x03", "ping<^c>"},
    {"arrow keys give nothing", "a\x1b[Ab\x1b[1;5Cc", "abc"},
    {"function keys give nothing", "a\x1bOPb", "ab"},
    {"ESC and one other byte give nothing", "a\x1bxb", "ab"},
    {"other control bytes give nothing", std::string("\x01\x02\x04\x07\t\x00", 6) + "x", "x"},
    {"bytes above 0x7E give nothing", "\x80\xff" "y", "y"},
};

TEST(SerialTerminal, BytesBecomeTheKeysATerminalSends) {
    for (const auto& c : cases) EXPECT_EQ(decodeAll(c.bytes), c.keys) << c.name;
}

}  // namespace

// The text mirror the serial line uses: it follows the terminal window's text, not its cells.
#include "console/console.h"
#include "console/windows.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"
#include "terminal/terminal.h"

namespace {

std::string mirrored;
const TTextMirror captureMirror = {
    getTerminalWindow,
    [](u8 c) { mirrored += static_cast<char>(c); },
    [] { mirrored += "\n"; },
    [] { mirrored += "<bs>"; },
};

class TextMirror : public terminaltest::TerminalTest<screen::ScreenTest, terminaltest::Keys::ToTerminal> {
protected:
    void SetUp() override {
        screen::ScreenTest::SetUp();
        openTerminal();
        mirrored.clear();
        setTextMirror(&captureMirror);
    }
    void TearDown() override {
        setTextMirror(nullptr);
        screen::ScreenTest::TearDown();
    }
};

TEST_F(TextMirror, FollowsTheTerminalsLinesAndNothingElse) {
    type("echo a  b\n");
    EXPECT_EQ(mirrored, "echo a  b \na b \nKovex#/> ");
    mirrored.clear();
    writeStringWND("elsewhere", 0);   // the root console is not mirrored
    EXPECT_EQ(mirrored, "");
}

TEST_F(TextMirror, ABackspaceAcrossAWrappedRowTakesBackOneCharacter) {
    // The prompt takes 9 columns: the line fills its row and puts two characters on the next.
    const std::string line = "echo " + std::string(TERMINAL_WIDTH - 9 - 5 + 2, 'x');
    type(line);
    const PWindow w = getWindow(getTerminalWindow());
    const u32 wrappedRow = w->cursorRow;
    mirrored.clear();
    type("\b\b\b\b");
    EXPECT_EQ(w->cursorRow, wrappedRow - 1);   // back across the wrap on the screen
    EXPECT_EQ(mirrored, "<bs><bs><bs><bs>");   // and four characters taken back on the line
    mirrored.clear();
    type("\n");
    EXPECT_EQ(mirrored.substr(0, 2), " \n");
    EXPECT_EQ(mirrored.substr(2, line.size() - 5 - 4), std::string(line.size() - 5 - 4, 'x'));
}

}  // namespace

// The real mirror on a scripted COM2: what goes out on the line.
#include "fakes/fake_x86.h"

namespace {

constexpr u16 COM2_BASE = 0x2F8;
u32 openedWindow = 0;
void openWindowCommand(PParamList) {
    openedWindow = newWindow(5, 5, 20, 5, "PROBE WINDOW");
    focusWindow(openedWindow);
}

class SerialLine : public terminaltest::TerminalTest<screen::ScreenTest, terminaltest::Keys::ToTerminal> {
protected:
    void SetUp() override {
        screen::ScreenTest::SetUp();
        initTerminal();
        // A UART that keeps its scratch byte and always has room to send.
        static u32 scratch = 0;
        fake::machine().on_write = [](u16 port, u32 value) {
            if (port == COM2_BASE + 7) scratch = value;
        };
        fake::machine().responders[COM2_BASE + 7] = [](u16) { return scratch; };
        fake::machine().responders[COM2_BASE + 5] = [](u16) { return 0x60u; };
        serial_terminal::init();
        openTerminal();
    }
    void TearDown() override {
        setTextMirror(nullptr);
        setCommandWatch(nullptr);
        fake::machine().on_write = nullptr;
        screen::ScreenTest::TearDown();
    }
    static std::string line() { return fake::machine().serial_text(COM2_BASE); }
};

TEST_F(SerialLine, ControlAndHighBytesGoOutEscapedSoTheyCannotDriveTheTerminalThere) {
    const size_t start = line().size();   // after the port's set-up (its divisor goes through the same register)
    writeStringWND("a\x1b[2Jb\x07\x9b\xff~", getTerminalWindow());
    const std::string sent = line().substr(start);
    EXPECT_NE(sent.find("a\\x1b[2Jb\\x07\\x9b\\xff~"), std::string::npos) << sent;
    for (unsigned char c : sent)   // only the line's own CR, LF and BS besides printable text
        EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n' || c == '\b') << int(c);
}

TEST_F(SerialLine, ACommandThatBringsAWindowForwardIsToldToTheLineBeforeThePrompt) {
    registerCommand("OPENWIN", openWindowCommand, "opens a window");
    type("echo plain\n");
    EXPECT_EQ(line().find("(The window"), std::string::npos);   // the terminal stays in front: nothing said
    type("openwin\n");
    const std::string sent = line();
    const size_t note = sent.find("(The window \"PROBE WINDOW\" is on the screen: it takes the keyboard and mouse "
                                  "there and cannot be used from this line.)\r\nKovex#/> ");
    EXPECT_NE(note, std::string::npos) << sent;
}

}  // namespace
