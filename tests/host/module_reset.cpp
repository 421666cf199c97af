// Every host test starts from the modules' state at load: after each test, whatever it left in the log's sink,
// the fault painter, the console, the window system, the terminal's command table, the virtual file system,
// the storage modules, the keyboard driver, the interrupt dispatcher's hooks, the timer and the CPU
// identification is forgotten (their heap is laid afresh by the next test's fake::boot_memory), the
// framebuffer detached (its pixel stores the widest again) and the fake machine reset. The suites' fixtures
// still set up what they need; this only keeps one test's leftovers from reaching the next, in any order.
#include <gtest/gtest.h>
#include "console/framebuffer.h"
#include "console/windows.h"
#include "drivers/keyboard.h"
#include "fakes/fake_x86.h"
#include "platform/cpu.h"
#include "platform/fault.h"
#include "platform/isr.h"
#include "platform/log.h"
#include "platform/timer.h"
#include "storage/diskmount.h"
#include "storage/fat32.h"
#include "storage/storagemanagement.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace {

class ModuleReset : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        setFaultPainter(nullptr);
        setLogSink(nullptr);
        resetWindows();
        resetTerminal();
        detachFramebuffer();
        limitPixelStores(TPixelStores::Sse2);
        vfs::reset();
        diskmount::reset();
        fat32::reset();
        StorageManagment::reset();
        resetKeyboard();
        isr_reset();
        timer_reset();
        cpu_reset();
        fake::reset();
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ModuleReset);
    return true;
}();

}  // namespace
