// Keys typed into the terminal window: each input byte is one key press (the byte as the key code; bytes
// from 0x80 up are the low seven bits with Ctrl held), through the console's key handler with interrupts off
// as the keyboard's interrupt delivers it, then a main-loop pass with them on, so lines are edited, split into
// words and dispatched to every registered command: the built-ins, LS and CD, DISK over
// a small RAM disk, DEV and TRACER. A REBOOT ends the input; any other halt is the fault screen, a finding.
#include <csetjmp>
#include <cstdint>
#include "support/fuzz_machine.h"   // first: it brings in the C library before lib/types.h renames srand
#include "console/console.h"
#include "console/windows.h"
#include "drivers/driver_management.h"
#include "drivers/keyboard.h"
#include "fakes/fake_disk.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "storage/fat32.h"
#include "storage/storagemanagement.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace {
constexpr u8 CTRL_BIT = 0x80;
constexpr u32 DISK_SECTORS = 96;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    fuzz::freshMachine();
    initConsole(nullptr);   // the window system and the terminal, afresh
    vfs::reset();
    vfs::init();
    StorageManagment::init();
    fat32::init();
    driver_management::init();
    tracer_init();
    static fake::RamDisk disk(DISK_SECTORS);
    const TStorage_Device device = disk.device();
    StorageManagment::register_device(&device);
    openTerminal();

    if (setjmp(fuzz::rebootJump()) == 0) {
        for (size_t i = 0; i < length; i++) {
            const u8 code = input[i] & static_cast<u8>(~CTRL_BIT);
            if (code == 0) continue;
            TKeyInfo key{code, true, false, (input[i] & CTRL_BIT) != 0, false};
            disable_interrupts();   // a key comes in the keyboard's interrupt
            consoleKeyHandler(&key);
            enable_interrupts();    // then a main-loop pass: the screen, and the line Enter queued
            redrawWindows();
            terminalServe();
        }
    }
    disable_interrupts();
    tracer_disable();
    closeAllWindows();
    closeWindow(ROOT_WINDOW);
    return 0;
}
