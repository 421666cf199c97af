// storage/storage_probe.h
// The disk figure for the benchmark (./kovex bench), read through the gdbstub at these symbols. On request
// the main loop writes a file "BENCH" of probe_disk_bytes (1 MiB when 0, at most 2 MiB) into the root
// directory of the first volume of the first storage device through its filesystem's write hook and reads it
// back through the read hook, timed on the time-stamp counter; then it moves the same number of sectors raw
// through the device's own sector hooks (written, flushed to the medium, then read back) in the device's last
// sectors, which a small volume's files never reach. The benchmark says which half goes first, so that
// whatever the first disk traffic after its debugger lets the machine go costs falls on each half in turn.
// Nothing in the kernel reads these figures.
#pragma once
#include "lib/types.h"

enum TStorageProbeStatus : u32 {
    spsDone = 0,
    spsNoVolume = 1,        // no device, or the first device has no volume
    spsNoCounter = 2,       // the processor has no time-stamp counter
    spsReadBackDiffers = 3, // the file or the sectors did not come back as written
    spsBadSize = 4,         // probe_disk_bytes is above 2 MiB or not a whole number of sectors
};

// The benchmark writes a new value into probe_disk_request; the main loop answers by storing the figures,
// the status and then the request's value in probe_disk_done.
extern volatile u32 probe_disk_request;
extern volatile u32 probe_disk_done;
extern volatile u32 probe_disk_status;
extern volatile u32 probe_disk_bytes;         // the file's size, set before the request; 0 for 1 MiB
extern volatile u32 probe_disk_raw_first;     // set before the request: not 0, the raw half goes first
extern volatile u64 probe_disk_file_cycles;   // the file written and read back
extern volatile u64 probe_disk_raw_cycles;    // the same number of sectors written and read back raw

void storage_probe_serve();   // from the main loop: does a pending request
