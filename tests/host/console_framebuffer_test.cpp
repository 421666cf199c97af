// Which framebuffers the console takes: a 16-bit direct-RGB mode with RGB565 fields, and nothing else. What
// it refuses is named in one COM1 line with what the loader handed over; the system then runs without a
// screen, on a nominal 1024x768 grid, and the root console's lines reach COM1 whole.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"

namespace {

class ConsoleFramebuffer : public ::testing::Test {
protected:
    std::vector<u16> pixels = std::vector<u16>(1024 * 768, 0);
    multiboot_info_t info{};

    void SetUp() override {
        fake::boot_memory();
        setDefaultAttribute(0);
        fake::describe_rgb565_framebuffer(info, static_cast<u32>(reinterpret_cast<uintptr_t>(pixels.data())), 1024, 768);
    }

    // The COM1 lines written from console start-up on.
    std::vector<std::string> startLines() {
        fake::machine().writes.clear();
        initConsole(&info);
        std::vector<std::string> lines;
        std::string text = fake::machine().serial_text();
        for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }
};

TEST_F(ConsoleFramebuffer, A16BitRgb565ModeIsTakenWithoutAWord) {
    EXPECT_TRUE(startLines().empty());
    EXPECT_TRUE(consoleHasScreen());
    EXPECT_TRUE(consoleReady);
    EXPECT_EQ(getConsoleProperties()->maxColumn, 127u);
}

struct RefusedCase {
    const char* what;
    void (*change)(multiboot_info_t&);
    const char* line;
};
const RefusedCase refusedCases[] = {
    {"EGA text, as GRUB hands over for a text-mode request or an adapter without VBE",
     [](multiboot_info_t& i) {
         i.framebuffer_type = MULTIBOOT_FRAMEBUFFER_TYPE_EGA_TEXT;
         i.framebuffer_addr = 0xB8000;
         i.framebuffer_width = 80;
         i.framebuffer_height = 25;
         i.framebuffer_pitch = 160;
     },
     "[CONSOLE] FRAMEBUFFER REFUSED: EGA TEXT MODE, NOT PIXELS (TYPE 2, 80x25x16, PITCH 160). THE SCREEN STAYS DARK."},
    {"indexed colour",
     [](multiboot_info_t& i) {
         i.framebuffer_type = MULTIBOOT_FRAMEBUFFER_TYPE_INDEXED;
         i.framebuffer_bpp = 8;
         i.framebuffer_pitch = 1024;
     },
     "[CONSOLE] FRAMEBUFFER REFUSED: INDEXED COLOUR, NOT DIRECT RGB (TYPE 0, 1024x768x8, PITCH 1024). THE SCREEN STAYS DARK."},
    {"16 bits, but RGB555",
     [](multiboot_info_t& i) {
         i.framebuffer_red_field_position = 10;
         i.framebuffer_green_mask_size = 5;
     },
     "[CONSOLE] FRAMEBUFFER REFUSED: NOT RGB565 (TYPE 1, 1024x768x16, PITCH 2048, RED 10+5, GREEN 5+5, BLUE 0+5). "
     "THE SCREEN STAYS DARK."},
    {"32 bits per pixel",
     [](multiboot_info_t& i) {
         i.framebuffer_bpp = 32;
         i.framebuffer_pitch = 4096;
         i.framebuffer_red_field_position = 16;
         i.framebuffer_red_mask_size = 8;
         i.framebuffer_green_field_position = 8;
         i.framebuffer_green_mask_size = 8;
         i.framebuffer_blue_mask_size = 8;
     },
     "[CONSOLE] FRAMEBUFFER REFUSED: NOT 16 BITS PER PIXEL (TYPE 1, 1024x768x32, PITCH 4096, RED 16+8, GREEN 8+8, "
     "BLUE 0+8). THE SCREEN STAYS DARK."},
    {"no framebuffer at all (QEMU -vga none)", [](multiboot_info_t& i) { i.flags = 0; },
     "[CONSOLE] FRAMEBUFFER REFUSED: NO FRAMEBUFFER DESCRIBED. THE SCREEN STAYS DARK."},
};

TEST_F(ConsoleFramebuffer, AnythingElseIsRefusedInOneLineThatSaysWhatWasHandedOver) {
    for (const RefusedCase& c : refusedCases) {
        resetWindows();
        fake::describe_rgb565_framebuffer(info, static_cast<u32>(reinterpret_cast<uintptr_t>(pixels.data())), 1024, 768);
        c.change(info);
        const std::vector<std::string> lines = startLines();
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[0], c.line) << c.what;
        EXPECT_EQ(lines[1], "[CONSOLE] RUNNING WITHOUT A SCREEN: THE LOG GOES TO COM1, THE TERMINAL TO COM2. ") << c.what;
        EXPECT_FALSE(consoleHasScreen()) << c.what;
        EXPECT_FALSE(consoleReady) << c.what;   // nothing draws into what the loader handed over
        // The grid the windows live on is the nominal one, not 80x25 "pixels" or a single cell.
        EXPECT_EQ(getConsoleProperties()->maxColumn, 127u) << c.what;
        EXPECT_EQ(getConsoleProperties()->maxRow, 47u) << c.what;
    }
    EXPECT_EQ(pixels[0], 0u);
}

TEST_F(ConsoleFramebuffer, WithoutAScreenALongLogLineReachesCom1Whole) {
    info.flags = 0;
    startLines();
    const std::string longLine(300, 'x');   // longer than any row of the grid
    fake::machine().writes.clear();
    writeStringLn(longLine.c_str());
    EXPECT_EQ(fake::machine().serial_text(), longLine + "\r\n");
}

TEST_F(ConsoleFramebuffer, WithAScreenTheWrapStillBreaksTheSerialLineWhereTheScreenDoes) {
    startLines();
    fake::machine().writes.clear();
    writeStringLn(std::string(130, 'y').c_str());
    EXPECT_EQ(fake::machine().serial_text(), std::string(127, 'y') + "\r\n" + std::string(3, 'y') + "\r\n");
}

}  // namespace
