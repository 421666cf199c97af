// kernel/probe.cpp
#include "kernel/probe.h"
#include "kernel/cpu.h"
#include "kernel/lowlevel.h"
#include "memory/heap.h"

volatile u32 probe_pass_cycles = 0;
volatile u32 probe_busy_pass_cycles = 0;
volatile u32 probe_copy_request = 0;
volatile u32 probe_copy_done = 0;
volatile u32 probe_copy_cycles = 0;

namespace {
constexpr u32 FRAME_WORDS = 1024 * 768 * 2 / 4;

bool haveCounter() { return cpu_features_edx & CPU_FEATURE_TSC; }

// One copy of a frame-sized buffer between two heap buffers, with the processor's string move.
u32 frameCopyCycles() {
    u32* from = static_cast<u32*>(kalloc(FRAME_WORDS * 4));
    u32* to = static_cast<u32*>(kalloc(FRAME_WORDS * 4));
    fill_words(from, 0x12345678u, FRAME_WORDS);
    fill_words(to, 0, FRAME_WORDS);
    const u64 start = read_tsc();
    copy_words(from, to, FRAME_WORDS);
    const u32 cycles = static_cast<u32>(read_tsc() - start);
    kfree(to);
    kfree(from);
    return cycles;
}
}  // namespace

u64 probe_pass_start() { return haveCounter() ? read_tsc() : 0; }

void probe_pass_end(u64 start, bool repainted) {
    if (!haveCounter()) return;
    const u32 cycles = static_cast<u32>(read_tsc() - start);
    probe_pass_cycles = cycles;
    if (repainted) probe_busy_pass_cycles = cycles;
    const u32 request = probe_copy_request;
    if (request == probe_copy_done) return;
    probe_copy_cycles = frameCopyCycles();
    probe_copy_done = request;
}
