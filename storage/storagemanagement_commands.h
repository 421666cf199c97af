// storage/storagemanagement_commands.h
// The DISK terminal command: "disk ls" lists the storage devices, "disk format n" formats drive n.
#pragma once

namespace StorageManagment {

// Registers DISK ("Disk utility"); the main sequence calls it right after StorageManagment::init.
void register_commands();

}  // namespace StorageManagment
