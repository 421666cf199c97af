// tests/host/fakes/fake_framebuffer_map.cpp
// In the host tests the framebuffer address in the multiboot record is a test's own buffer, already
// reachable: nothing to map.
#include "console/framebuffer.h"

u16* mapFramebuffer(u32 physical, u32) { return reinterpret_cast<u16*>(physical); }
