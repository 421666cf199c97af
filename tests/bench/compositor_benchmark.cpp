// One compositor pass over a memory framebuffer, beside a memcpy of one 1024x768 frame of 16-bit pixels: a
// pass with nothing changed, after one character changed, after a window moved, and a full repaint; and the
// same idle and one-character passes with a desktop and a taskbar window whose draw handlers clear and
// rewrite their whole windows on every pass, as the desktop shell's do.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "fakes/fake_memory.h"

namespace {

constexpr u32 WIDTH = 1024;
constexpr u32 HEIGHT = 768;
constexpr u32 FRAME_BYTES = WIDTH * HEIGHT * 2;

// A booted console: the root log full of lines, a terminal-sized window and a smaller one in front of it.
struct Screen {
    std::vector<u16> pixels = std::vector<u16>(WIDTH * HEIGHT, 0);
    multiboot_info_t info{};
    u32 terminal = 0;
    u32 notes = 0;

    Screen() {
        fake::boot_memory();
        setDefaultAttribute(0);
        fake::describe_rgb565_framebuffer(info, static_cast<u32>(reinterpret_cast<uintptr_t>(pixels.data())), WIDTH, HEIGHT);
        initConsole(&info);
        for (int i = 0; i < 60; i++) writeTaggedLn("BENCH", "A LINE OF THE SYSTEM LOG, LONG ENOUGH TO COVER HALF THE SCREEN.");
        terminal = newWindow(20, 10, 90, 30, "Terminal");
        clearWindow(terminal);
        for (int i = 0; i < 40; i++) writeStringLnWND("kovex> some output of a command, a line of it", terminal);
        notes = newWindow(70, 5, 40, 12, "Notes");
        clearWindow(notes);
        for (int i = 0; i < 10; i++) writeStringLnWND("a note", notes);
        setMouseCursorVisible(true);
        setMousePosition(300, 200);
        redrawWindows();
        redrawWindows();
    }
    ~Screen() {
        closeAllWindows();
        closeWindow(ROOT_WINDOW);
        detachFramebuffer();
    }
};

// The desktop and the taskbar: unframed, unlisted, behind every other window, redrawn from scratch by their
// draw handlers on every pass.
u32 desktop = 0;
u32 taskbar = 0;
void drawDesktop() {
    clearWindowEx(desktop, combineColors(0xFFFF, 0x0210));
    setCursorPosWND(2, 1, desktop);
    writeStringWND("Kovex desktop", desktop);
}
void drawTaskbar() {
    clearWindowEx(taskbar, combineColors(0x0000, 0xC618));
    setCursorPosWND(0, 0, taskbar);
    writeStringWND(" Start | Terminal | Notes ", taskbar);
}

struct DesktopScreen : Screen {
    DesktopScreen() {
        desktop = newWindow(0, 0, getConsoleProperties()->maxColumn, getConsoleProperties()->maxRow - 1, "Desktop");
        setWindowDecorated(desktop, false);
        setWindowListed(desktop, false);
        registerEventHandler(desktop, EVENT_DRAW, drawDesktop);
        taskbar = newWindow(0, static_cast<i32>(getConsoleProperties()->maxRow), getConsoleProperties()->maxColumn, 1, "Taskbar");
        setWindowDecorated(taskbar, false);
        setWindowListed(taskbar, false);
        registerEventHandler(taskbar, EVENT_DRAW, drawTaskbar);
        // The two are created last; the others go in front of them again, as the shell starts first.
        focusWindow(notes);
        focusWindow(terminal);
        redrawWindows();
        redrawWindows();
    }
};

void IdlePass(benchmark::State& state) {
    Screen screen;
    for (auto _ : state) redrawWindows();
}

// The same cell of the terminal changes between two characters, so every pass has one to repaint.
template <typename S>
void OneCharacterPass(benchmark::State& state) {
    S screen;
    u8 c = 'a';
    for (auto _ : state) {
        setCursorPosWND(5, 3, screen.terminal);
        writeCharWND(c, screen.terminal);
        c = c == 'a' ? 'b' : 'a';
        redrawWindows();
    }
}

void WindowMovedPass(benchmark::State& state) {
    Screen screen;
    i32 x = 70;
    for (auto _ : state) {
        x = x == 70 ? 72 : 70;
        setWindowPosition(screen.notes, x, 5);
        redrawWindows();
    }
}

void FullRepaint(benchmark::State& state) {
    Screen screen;
    for (auto _ : state) {
        repaintScreen();
        redrawWindows();
    }
}

void DesktopIdlePass(benchmark::State& state) {
    DesktopScreen screen;
    for (auto _ : state) redrawWindows();
}

void FrameCopy(benchmark::State& state) {
    std::vector<u16> from(WIDTH * HEIGHT, 0x1234), to(WIDTH * HEIGHT, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), FRAME_BYTES);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

// Registered as "<row>/kovex" and "<row>/reference" for tools/bench/bench.py.
void registerPairs() {
    const struct {
        const char* row;
        void (*kovex)(benchmark::State&);
    } rows[] = {
        {"compositor_idle_pass", IdlePass},
        {"compositor_one_character_changed", OneCharacterPass<Screen>},
        {"compositor_window_moved", WindowMovedPass},
        {"compositor_full_repaint", FullRepaint},
        {"compositor_desktop_rewrite_idle_pass", DesktopIdlePass},
        {"compositor_desktop_rewrite_one_character", OneCharacterPass<DesktopScreen>},
    };
    for (const auto& r : rows) {
        benchmark::RegisterBenchmark((std::string(r.row) + "/kovex").c_str(), r.kovex);
        benchmark::RegisterBenchmark((std::string(r.row) + "/reference").c_str(), FrameCopy);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerPairs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
