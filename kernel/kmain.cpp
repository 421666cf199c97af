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
    // [step 2: tracer_disable]
    serial_init(COM1);

    writeStringLn("Booting Kovex...");
    writeStringLn("Checking for Multiboot Compliance");
    checkMultiboot();

    // [steps 5-10: gdt_init, CS check, idt_init, irq_init, isr_init, exceptions_init]
    // [steps 11-13: pmemorymanager::init, vmemorymanager::init, heap_init]
    // [step 14: tss_init]
    // [steps 15-17: console, test line, CPU identification]
    // [step 18: tracer_init]
    // [steps 19-21: vfs, driver registry, storage manager]
    // [step 22: enable_interrupts, timer_add_callback(tick_counter_callback), FAT32 driver]
    // [steps 23-30: drivers, buses, network, programs, end of boot, RNG seed, hash-map self-test, DIV0]

    writeTaggedLn("KERNEL", "MAIN: ENTERING REDRAW LOOP.");
    for (;;) mainLoopPass();
}
