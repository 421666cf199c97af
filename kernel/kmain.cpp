// kernel/kmain.cpp
// The main sequence. The order is load-bearing: no step checks another's result, and each step may rely on
// everything before it and nothing after it. Interrupts stay off until the timer step.
#include "kernel/kmain.h"
#include "console/console.h"
#include "kernel/bsod.h"
#include "kernel/lowlevel.h"

multiboot_info_t* multiboot_info = nullptr;
u32 multiboot_magic = 0;
volatile u32 main_loop_passes = 0;

extern "C" {
using TConstructor = void (*)();
extern TConstructor __init_array_start[];
extern TConstructor __init_array_end[];
}

namespace {

void runGlobalConstructors() {
    for (TConstructor* c = __init_array_start; c != __init_array_end; c++) (*c)();
}

void checkMultiboot() {
    if (multiboot_magic == MULTIBOOT_BOOTLOADER_MAGIC) return;
    setDefaultAttribute(combineColors(COLOR_RED, COLOR_BLACK));
    writeTaggedLn("KERNEL", "Multiboot Compliant Boot-Loader Needed!");
    writeTaggedLn("KERNEL", "HALTING.");
    bsod("Multiboot Error", "Multiboot Compliant Boot-Loader Needed!");
    for (;;) halt();
}

void mainLoopPass() {
    main_loop_passes = main_loop_passes + 1;
}

}  // namespace

extern "C" void kmain(multiboot_info_t* info, u32 magic) {
    multiboot_info = info;
    multiboot_magic = magic;
    runGlobalConstructors();
    serial_init(COM1);

    writeStringLn("Booting Kovex...");
    writeStringLn("Checking for Multiboot Compliance");
    checkMultiboot();

    writeTaggedLn("KERNEL", "MAIN: ENTERING REDRAW LOOP.");
    for (;;) mainLoopPass();
}
