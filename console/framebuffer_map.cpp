// console/framebuffer_map.cpp
// Makes the boot loader's framebuffer reachable: the heap maps each 4 MiB block it touches at the block's own
// physical address, so the framebuffer's virtual address is its physical one. Kernel only; host tests draw
// into a buffer of their own (tests/host/fakes/fake_framebuffer_map.cpp).
#include "console/framebuffer.h"
#include "memory/heap.h"

namespace {
constexpr u32 BLOCK_SIZE = 4u * 1024 * 1024;
}

u16* mapFramebuffer(u32 physical, u32 bytes) {
    const u64 end = static_cast<u64>(physical) + bytes;
    for (u64 block = physical & ~(BLOCK_SIZE - 1); block < end; block += BLOCK_SIZE) kpalloc(static_cast<u32>(block));
    return reinterpret_cast<u16*>(physical);
}
