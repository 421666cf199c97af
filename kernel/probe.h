// kernel/probe.h
// Figures for the benchmark (./kovex bench), read from outside through the QEMU monitor or the gdbstub at
// these symbols: the time-stamp counter cycles of the latest main-loop pass, and on request the cycles of
// one copy of a frame-sized buffer (1024 x 768 pixels of 16 bits) measured the same way. Nothing in the
// kernel reads them. Without a time-stamp counter every figure stays 0.
#pragma once
#include "lib/types.h"

extern volatile u32 probe_pass_cycles;     // the latest main-loop pass
extern volatile u32 probe_busy_pass_cycles;   // the latest pass whose compositor run repainted something
// The benchmark writes a new value into probe_copy_request; the main loop then copies one frame-sized
// buffer, stores the cycles in probe_copy_cycles and the request's value in probe_copy_done.
extern volatile u32 probe_copy_request;
extern volatile u32 probe_copy_done;
extern volatile u32 probe_copy_cycles;

u64 probe_pass_start();               // the counter at the start of a pass, 0 without one
// Records the pass (`repainted`: its compositor run composed screen rows), then serves a pending copy request.
void probe_pass_end(u64 start, bool repainted);
