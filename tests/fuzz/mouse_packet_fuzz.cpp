// Mouse bytes as the interrupt hands them on, over a console on a 1024x768 memory framebuffer: each input is
// a stream of bytes, with a compositor pass after every third so that drags and clicks reach the windows.
// Whatever the stream, the pointer stays on the screen (at most 1016 by 760), every decoded packet's deltas
// are 9-bit values whose sign matches the packet's sign bits, and nothing ends on the fault screen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "drivers/mouse.h"
#include "support/fuzz_machine.h"

namespace {

constexpr u32 WIDTH = 1024;
constexpr u32 HEIGHT = 768;

using fuzz::require;

void checkDecoded(const u8 (&bytes)[MOUSE_PACKET_SIZE]) {
    const TMousePacket p = decodeMousePacket(bytes);
    require(p.dx >= -256 && p.dx <= 255 && p.dy >= -256 && p.dy <= 255, "a delta outside nine bits");
    require((p.dx < 0) == p.xSign && (p.dy < 0) == p.ySign, "a delta's sign differs from its sign bit");
    require(p.leftButton == ((bytes[0] & MousePacketByte0::LEFT_BUTTON) != 0), "the left button bit is lost");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    fuzz::freshMachine();
    static std::vector<u16> pixels(WIDTH * HEIGHT);
    static bool started = false;
    if (!started) {   // one console for the whole run, as in the kernel
        static multiboot_info_t info = {};
        fake::describe_rgb565_framebuffer(info, static_cast<u32>(reinterpret_cast<uintptr_t>(pixels.data())), WIDTH, HEIGHT);
        initConsole(&info);
        newWindow(20, 10, 40, 10, "FUZZ");
        started = true;
    }
    resetMouseState();
    for (size_t i = 0; i < length; i++) {
        mouseReceiveByte(input[i]);
        const TMousePos at = getMousePos();
        require(at.x >= 0 && at.x <= static_cast<i32>(WIDTH) - MOUSE_POINTER_MARGIN, "the pointer left the screen");
        require(at.y >= 0 && at.y <= static_cast<i32>(HEIGHT) - MOUSE_POINTER_MARGIN, "the pointer left the screen");
        if (i % MOUSE_PACKET_SIZE == MOUSE_PACKET_SIZE - 1) {
            const u8 bytes[MOUSE_PACKET_SIZE] = {input[i - 2], input[i - 1], input[i]};
            checkDecoded(bytes);
            redrawWindows();
        }
    }
    return 0;
}
