// tools/kovexfs/host_platform.cpp
// What the kernel's FAT32 code needs around it, for a program on the host: heap allocations from the C
// library, a machine layer that touches nothing, a tracer that records nothing, the console writers (the
// terminal window's text goes to standard output, the system log is dropped) and a storage manager of one
// device that keeps the volume FAT32 recognises. The linker takes these instead of the kernel's modules.
#include <cstdio>
#include <cstdlib>
#include "host_platform.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/tracer.h"
#include "platform/x86.h"
#include "memory/heap.h"
#include "storage/storagemanagement.h"

namespace kovexfs {
TFilesystem registered_filesystem = {};
TStorage_Volume found_volume = {};
bool volume_found = false;
bool show_terminal_text = false;
}  // namespace kovexfs

void* kalloc(u32 size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        std::fprintf(stderr, "kovexfs: out of memory\n");
        std::exit(2);
    }
    return p;
}
void kfree(void* pointer) { std::free(pointer); }
u32 kalloc_limit() { return 0xFFFFFFFFu; }

void tracer_push(const char*) {}
void tracer_pop() {}

void writeStringLn(const char*) {}
void writeIntLn(i32) {}
void redrawWindows() {}
void writeStringWND(const char* text, u32) {
    if (kovexfs::show_terminal_text) std::fputs(text, stdout);
}
void writeStringLnWND(const char* text, u32) {
    if (!kovexfs::show_terminal_text) return;
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

namespace StorageManagment {
u32 commandWindow() { return 0; }
PFilesystem register_filesystem(const TFilesystem* filesystem) {
    kovexfs::registered_filesystem = *filesystem;
    return &kovexfs::registered_filesystem;
}
void register_volume(PStorage_Device, const TStorage_Volume* volume) {
    kovexfs::found_volume = *volume;
    kovexfs::volume_found = true;
}
}  // namespace StorageManagment

namespace x86 {
namespace {
u8 bios_area[256] = {};
}
void port_write8(u16, u8) {}
void port_write16(u16, u16) {}
void port_write32(u16, u32) {}
u8 port_read8(u16) { return 0xFF; }
u16 port_read16(u16) { return 0xFFFF; }
u32 port_read32(u16) { return 0xFFFFFFFF; }
bool host_interrupt_flag = false;   // nothing here interrupts: the flag is only kept
void hlt() { std::exit(3); }
void raise_general_protection() { std::exit(3); }
void triple_fault() { std::exit(3); }
u32 esp() { return 0; }
u64 rdtsc() { return 0; }
volatile u8* bios_data_area() { return bios_area; }
}  // namespace x86
