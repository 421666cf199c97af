// tools/kovexfs/host_platform.h
// The one storage manager state kovexfs keeps: the filesystem table FAT32 registered and the volume its
// detection found on the image.
#pragma once
#include "storage/storagemanagement.h"

namespace kovexfs {
extern TFilesystem registered_filesystem;
extern TStorage_Volume found_volume;
extern bool volume_found;
// The terminal text the FAT32 code writes (format's summary) reaches standard output only with -v.
extern bool show_terminal_text;
}  // namespace kovexfs
