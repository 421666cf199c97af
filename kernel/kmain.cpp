// kernel/kmain.cpp
// The main sequence. The order is load-bearing: no step checks another's result, and each step may rely on
// everything before it and nothing after it. Interrupts stay off until the timer step.
#include "kernel/kmain.h"
#include "console/console.h"
#include "console/framebuffer.h"
#include "console/windows.h"
#include "drivers/IDE.h"
#include "drivers/PCI.h"
#include "drivers/driver_management.h"
#include "drivers/driver_management_commands.h"
#include "drivers/keyboard.h"
#include "drivers/mouse.h"
#include "drivers/testdriver.h"
#include "drivers/usb.h"
#include "kernel/bsod.h"
#include "platform/cpu.h"
#include "platform/cpu_commands.h"
#include "platform/exceptions.h"
#include "platform/fault.h"
#include "platform/gdt.h"
#include "platform/idt.h"
#include "platform/irq.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "kernel/probe.h"
#include "platform/rtc.h"
#include "platform/timer.h"
#include "platform/tracer.h"
#include "platform/tracer_commands.h"
#include "platform/tss.h"
#include "platform/x86.h"
#include "lib/hashmap.h"
#include "memory/heap.h"
#include "memory/pmemorymanager.h"
#include "memory/vmemorymanager.h"
#include "net/E1000.h"
#include "net/net.h"
#include "programs/progmanager.h"
#include "storage/diskmount.h"
#include "storage/fat32.h"
#include "storage/storage_probe.h"
#include "storage/storagemanagement.h"
#include "storage/storagemanagement_commands.h"
#include "storage/vfs.h"
#include "storage/vfs_commands.h"
#include "terminal/serial_terminal.h"
#include "terminal/terminal.h"
#include "vm/scheduler.h"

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

// The loader's segments are gone once the GDT is loaded: CS must now be the kernel code selector.
void checkCodeSegment() {
    if (x86::cs() == GDT_KERNEL_CODE) {
        writeTaggedLn("KERNEL", "GDT: LOAD SUCCESS.");
        return;
    }
    writeTaggedLn("KERNEL", "GDT: LOAD FAIL.");
    writeTaggedLn("KERNEL", "HALTING.");
    bsod("GDT", "Failed to load the GDT correctly.");
    for (;;) halt();   // nothing can run on a broken GDT, even after a non-maskable interrupt
}

// Too little RAM for the heap: without this the first heap page's new_page would stop the machine with a
// general-protection fault and no word about memory. Said on COM1 and on the screen, then the machine halts.
// RAM is counted as the map reports it; the heap needs whole 4 MiB blocks of it above the kernel's 16 MiB.
void checkMemory() {
    if (pmemorymanager::free_blocks() >= pmemorymanager::HEAP_BLOCKS_NEEDED) return;
    static char text[160];
    u32 length = 0;
    auto append = [&](const char* part) {
        while (*part != 0 && length + 1 < sizeof(text)) text[length++] = *part++;
    };
    char number[NUMBER_TEXT_SIZE];
    constexpr u32 BLOCK_MIB = pmemorymanager::BLOCK_SIZE >> 20;
    append("[KERNEL] NOT ENOUGH MEMORY: KOVEX NEEDS ");
    append(formatInt(static_cast<i32>((pmemorymanager::KERNEL_BLOCKS + pmemorymanager::HEAP_BLOCKS_NEEDED) * BLOCK_MIB),
                     number));
    append(" MIB OF RAM, THIS MACHINE HAS ");
    append(formatInt(static_cast<i32>(pmemorymanager::available_mib()), number));
    append(" MIB. HALTING.");
    text[length] = 0;
    showStopLine(multiboot_info, text);
    for (;;) halt();
}

// The 32-bit seed: seconds, minutes, hours and day of the month, each from a read of its own, from the top
// byte down.
u32 rtcSeed() {
    TDateTime reads[4];
    for (TDateTime& r : reads) rtc_get_datetime(&r);
    return (static_cast<u32>(reads[0].seconds) << 24) | (static_cast<u32>(reads[1].minutes) << 16) |
           (static_cast<u32>(reads[2].hours) << 8) | reads[3].day;
}

// DIV0: an unsigned 32-bit division of 0 by 0, which raises exception 0. The operands are volatile so the
// compiler has to emit the division rather than fold it.
volatile u32 div0_operand = 0;
volatile u32 div0_result = 0;
void div0Command(PParamList) { div0_result = div0_operand / div0_operand; }

void mainLoopPass() {
    const u64 start = probe_pass_start();
    tracer_push("kmain.RedrawWindows");
    redrawWindows();
    tracer_push("kmain.VMTick");
    scheduler::vmTick();
    terminalServe();   // a typed line runs here, with interrupts on, not in the key's interrupt
    main_loop_passes = main_loop_passes + 1;
    probe_pass_end(start, redrawComposedRows());
    storage_probe_serve();
}

}  // namespace

extern "C" void kmain(multiboot_info_t* info, u32 magic) {
    multiboot_info = info;
    multiboot_magic = magic;
    runGlobalConstructors();
    tracer_disable();   // nothing is recorded until tracer_init
    serial_init(COM1);

    writeStringLn("Booting Kovex...");
    writeStringLn("Checking for Multiboot Compliance");
    checkMultiboot();

    gdt_init();
    checkCodeSegment();
    idt_init();
    irq_init();
    isr_init();
    exceptions_init();
    pmemorymanager::init();
    vmemorymanager::init();
    checkMemory();   // after the virtual memory manager: the screen it may draw on is mapped through it
    heap_init();
    tracer_set_allocator(kalloc, kfree);   // the tracer lies below the heap and copies its labels into it
    tss_init();
    initFaultScreen();   // a fault draws on the root window from the moment initConsole creates it
    initConsole(multiboot_info);
    holdLogRedraws();   // the first screen is painted once, after selectPixelStores and its line
    initTerminal();   // before anything else can register a command: it empties the table
    writeTaggedLn("TEST", "TESTY MCTESTFACE");
    writeTaggedLn("CPU", "Init begin");
    cpu_init();
    selectPixelStores();   // SSE is on now where the processor has it: the screen may take SSE2 stores
    cpu_register_commands();
    writeTaggedLn("CPU", "Init end");
    releaseLogRedraws();   // the first screen, with every line so far
    tracer_init();
    tracer_register_commands();
    vfs::init();
    vfs::register_commands();
    tracer_push("kmain.DRVMGMT");
    driver_management::init();
    driver_management::register_commands();
    tracer_push("kmain.STRMGMT");
    StorageManagment::init();
    StorageManagment::register_commands();
    tracer_push("kmain.TMR");
    enable_interrupts();
    timer_add_callback(tick_counter_callback);
    fat32::init();   // before any drive registers, so every drive is offered to it
    diskmount::init();   // every volume the drives bring is attached under /disk
    tracer_push("kmain.DEVDRV");
    writeTaggedLn("KERNEL", "DEVICE DRIVERS: INIT BEGIN.");
    {
        static const TKeyInfo emptyLayout[2] = {};   // empty: the built-in US layout is installed
        initKeyboard(emptyLayout);
    }
    initMouse();
    testdriver::init();
    E1000::init();
    IDE::init();
    writeTaggedLn("KERNEL", "DEVICE DRIVERS: INIT END.");
    tracer_push("kmain.BUSDRV");
    writeTaggedLn("KERNEL", "BUS DRIVERS: INIT BEGIN.");
    USB::init();
    PCI::init();   // the scan offers every device to the drivers registered above
    writeTaggedLn("KERNEL", "BUS DRIVERS: INIT END.");
    tracer_push("kmain.NETDRV");
    writeTaggedLn("KERNEL", "NET DRIVERS: INIT BEGIN.");
    net::init();
    writeTaggedLn("KERNEL", "NET DRIVERS: INIT END.");
    serial_terminal::init();   // the terminal on COM2, before the program manager opens its window
    cpu_clock_window_close();   // open since cpu_init: the steps between ran while channel 2 counted
    tracer_push("kmain.VMINIT");
    writeTaggedLn("KERNEL", "PROGMANAGER: INIT BEGIN.");
    initPrograms();
    writeTaggedLn("KERNEL", "PROGMANAGER: INIT END.");
    tracer_push("kmain.EOB");
    writeStringLn("");
    setDefaultAttribute(combineColors(COLOR_GREEN, COLOR_BLACK));
    writeStringLn("Kovex Booted Correctly!");
    setDefaultAttribute(combineColors(COLOR_WHITE, COLOR_BLACK));
    writeStringLn(" ");
    tracer_push("kmain.END");
    srand(rtcSeed());

    // The hash-map self-test: a small map that has to grow five times (to 512 buckets), dumped to the log;
    // the 22nd key ("victor") is looked up again. The map is left allocated.
    tracer_push("kmain.TICK");
    writeTaggedLn("KERNEL", "HASHTABLE: TEST BEGIN.");
    {
        struct TSelfTestEntry {
            const char* key;
            u32 value;
        };
        static const TSelfTestEntry entries[] = {
            {"alpha", 1},            {"bravo", 2},            {"charlie", 3},          {"delta", 4},
            {"echo", 5},             {"foxtrot", 6},          {"golf", 10},            {"hotel", 20},
            {"india", 30},           {"juliett", 40},         {"kilo", 50},            {"lima", 60},
            {"mike", 100},           {"november", 200},       {"oscar", 300},          {"papa", 500},
            {"quebec", 600},         {"romeo", 1000},         {"sierra", 2000},        {"tango", 3000},
            {"uniform", 4000},       {"victor", 400},         {"whiskey", 5000},       {"xray", 6000},
            {"yankee", 10000},       {"zulu", 20000},         {"mercury", 300000},     {"venus", 4000000},
            {"earth", 50000000},     {"mars", 600000000},     {"jupiter", 1000000000}, {"saturn", 2000000000},
            {"uranus", 3000000000u}, {"neptune", 30},         {"pluto", 500000},
        };
        static_assert(sizeof(entries) / sizeof(entries[0]) == 35);
        PHashMap map = newHashMap(16, 0.1f);
        for (const TSelfTestEntry& e : entries) hashMapPut(map, e.key, reinterpret_cast<void*>(e.value));
        hashMapDump(map, THashMapWriter{writeString, writeInt, writeStringLn});
        writeIntLn(static_cast<i32>(reinterpret_cast<u32>(hashMapGet(map, entries[21].key))));
    }
    writeTaggedLn("KERNEL", "HASHTABLE: TEST END.");
    writeTaggedLn("KERNEL", "DIV0: REGISTER BEGIN.");
    registerCommand("DIV0", div0Command, "Force a divide by zero exception.");
    writeTaggedLn("KERNEL", "DIV0: REGISTER END.");

    writeTaggedLn("KERNEL", "MAIN: ENTERING REDRAW LOOP.");
    for (;;) mainLoopPass();
}
