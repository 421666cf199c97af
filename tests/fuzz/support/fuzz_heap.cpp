// tests/fuzz/support/fuzz_heap.cpp
// kalloc and kfree for the fuzz targets, linked in with --wrap: every block is a C library allocation, so
// AddressSanitizer sees each block's edges and every use after kfree. Memory is not cleared, as in the
// kernel; a request the kernel heap could never place (above 3 MiB) ends the run like its fault screen.
#include <cstdio>
#include <cstdlib>
#include "lib/types.h"
#include "memory/heap.h"

// The names the linker gives the wrapped kalloc(u32) and kfree(void*).
extern "C" void* __wrap__Z6kallocj(u32 size);
extern "C" void __wrap__Z5kfreePv(void* pointer);

void* __wrap__Z6kallocj(u32 size) {
    if (size > HEAP_MAX_REQUEST) {
        std::fprintf(stderr, "kalloc(%u): larger than the kernel heap can place\n", size);
        std::abort();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) std::abort();
    return block;
}

void __wrap__Z5kfreePv(void* pointer) { std::free(pointer); }
