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
