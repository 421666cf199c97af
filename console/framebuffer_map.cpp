// console/framebuffer_map.cpp
// Makes the boot loader's framebuffer reachable: the heap maps the 4 MiB blocks it touches into the device
// window, on consecutive pages, so the framebuffer is one run of virtual memory wherever it lies physically.
// Kernel only; host tests draw into a buffer of their own (tests/host/fakes/fake_framebuffer_map.cpp).
#include "console/framebuffer.h"
#include "memory/heap.h"

u16* mapFramebuffer(u32 physical, u32 bytes) { return reinterpret_cast<u16*>(kpalloc_range(physical, bytes)); }
