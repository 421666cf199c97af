// programs/vbeinfo.h
// VBEINFO: the framebuffer's geometry as the console took it from the boot loader, written to the terminal.
#pragma once

namespace vbeinfo {

// Pushes "vbeinfo.init" and registers VBEINFO.
void init();

}  // namespace vbeinfo
