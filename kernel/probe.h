// kernel/probe.h
// Figures for the benchmark (./kovex bench), read from outside through the QEMU monitor or the gdbstub at
// these symbols: the time-stamp counter cycles of the latest main-loop pass, of the pass that painted the
// latest key's effect, and on request the cycles of one copy of a frame-sized buffer (1024 x 768 pixels of
// 16 bits) and of one pass that repaints the whole screen, measured the same way. Nothing in the kernel reads
// them. Without a time-stamp counter every figure stays 0.
#pragma once
#include "lib/types.h"

extern volatile u32 probe_pass_cycles;     // the latest main-loop pass
extern volatile u32 probe_busy_pass_cycles;   // the latest pass whose compositor run repainted something
// Keys the keyboard driver has handed on; the first repainting pass that starts after a key arrived is the
// one that paints its effect: its cycles, and the key count it started with.
extern volatile u32 probe_keys_delivered;
extern volatile u32 probe_key_pass_cycles;
extern volatile u32 probe_key_pass_keys;
// The benchmark writes a new value into probe_copy_request; the main loop then copies one frame-sized
// buffer, stores the cycles in probe_copy_cycles and the request's value in probe_copy_done. The copy is the
// fastest plain one the processor has: 16-byte SSE2 moves where SSE2 runs (probe_copy_sse2 is then 1), the
// string move otherwise.
extern volatile u32 probe_copy_request;
extern volatile u32 probe_copy_done;
extern volatile u32 probe_copy_cycles;
extern volatile u32 probe_copy_sse2;
// Likewise for a repaint of the whole screen: the main loop asks the compositor to paint every cell, and
// the next pass that paints gives probe_repaint_cycles.
extern volatile u32 probe_repaint_request;
extern volatile u32 probe_repaint_done;
extern volatile u32 probe_repaint_cycles;

u64 probe_pass_start();               // the counter at the start of a pass, 0 without one
// Records the pass (`repainted`: its compositor run composed screen rows), then serves pending requests.
void probe_pass_end(u64 start, bool repainted);
// From the keyboard driver, for each key it hands on.
inline void probe_note_key() { probe_keys_delivered = probe_keys_delivered + 1; }
