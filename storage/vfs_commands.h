// storage/vfs_commands.h
// The LS and CD terminal commands: list the working directory, change it.
#pragma once

namespace vfs {

// Registers LS and CD; the main sequence calls it right after vfs::init.
void register_commands();

}  // namespace vfs
