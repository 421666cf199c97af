// kernel/probe.cpp
// SSE2 intrinsics for the frame copy, in a function compiled for SSE2 only. A compiler header, before the
// kernel's: in host builds it brings the C library's, whose names lib/types.h renames.
#include <emmintrin.h>
#include "kernel/probe.h"
#include "console/windows.h"
#include "platform/cpu.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"

volatile u32 probe_pass_cycles = 0;
volatile u32 probe_busy_pass_cycles = 0;
volatile u32 probe_keys_delivered = 0;
volatile u32 probe_key_pass_cycles = 0;
volatile u32 probe_key_pass_keys = 0;
volatile u32 probe_copy_request = 0;
volatile u32 probe_copy_done = 0;
volatile u32 probe_copy_cycles = 0;
volatile u32 probe_copy_sse2 = 0;
volatile u32 probe_repaint_request = 0;
volatile u32 probe_repaint_done = 0;
volatile u32 probe_repaint_cycles = 0;

namespace {
constexpr u32 FRAME_WORDS = 1024 * 768 * 2 / 4;

u32 passKeys = 0;       // probe_keys_delivered when the current pass started
u32 recordedKeys = 0;   // the key count whose pass was recorded last
bool repaintAsked = false;

bool haveCounter() { return cpu_features_edx & CPU_FEATURE_TSC; }

// 64 bytes a step through four XMM registers; both buffers 16-byte aligned, count a multiple of 16 words.
__attribute__((target("sse2"))) void copySse2(const u32* from, u32* to, u32 words) {
    const __m128i* s = reinterpret_cast<const __m128i*>(from);
    __m128i* d = reinterpret_cast<__m128i*>(to);
    for (u32 k = 0; k < words / 4; k += 4) {
        const __m128i a = _mm_load_si128(s + k), b = _mm_load_si128(s + k + 1);
        const __m128i c = _mm_load_si128(s + k + 2), e = _mm_load_si128(s + k + 3);
        _mm_store_si128(d + k, a);
        _mm_store_si128(d + k + 1, b);
        _mm_store_si128(d + k + 2, c);
        _mm_store_si128(d + k + 3, e);
    }
}

// One copy of a frame-sized buffer between two heap buffers (neighbours in one heap page). Interrupts stay
// off meanwhile: nothing saves the XMM registers, and a handler's paint may use them.
u32 frameCopyCycles() {
    u32* from = static_cast<u32*>(kalloc(FRAME_WORDS * 4));
    u32* to = static_cast<u32*>(kalloc(FRAME_WORDS * 4));
    fill_words(from, 0x12345678u, FRAME_WORDS);
    fill_words(to, 0, FRAME_WORDS);
    const bool sse2 = cpu_sse2_enabled() && (reinterpret_cast<u32>(from) | reinterpret_cast<u32>(to)) % 16 == 0;
    u32 cycles;
    {
        InterruptGuard guard;
        const u64 start = read_tsc();
        if (sse2) copySse2(from, to, FRAME_WORDS);
        else copy_words(from, to, FRAME_WORDS);
        cycles = static_cast<u32>(read_tsc() - start);
    }
    probe_copy_sse2 = sse2 ? 1 : 0;
    kfree(to);
    kfree(from);
    return cycles;
}
}  // namespace

u64 probe_pass_start() {
    passKeys = probe_keys_delivered;
    return haveCounter() ? read_tsc() : 0;
}

void probe_pass_end(u64 start, bool repainted) {
    if (!haveCounter()) return;
    const u32 cycles = static_cast<u32>(read_tsc() - start);
    probe_pass_cycles = cycles;
    if (repainted) probe_busy_pass_cycles = cycles;
    if (repainted && passKeys != recordedKeys) {
        probe_key_pass_cycles = cycles;
        probe_key_pass_keys = passKeys;
        recordedKeys = passKeys;
    }
    const u32 repaint = probe_repaint_request;
    if (repaint != probe_repaint_done) {
        if (repaintAsked && repainted) {
            probe_repaint_cycles = cycles;
            probe_repaint_done = repaint;
            repaintAsked = false;
        } else if (!repaintAsked) {
            repaintScreen();
            repaintAsked = true;
        }
    }
    const u32 request = probe_copy_request;
    if (request == probe_copy_done) return;
    probe_copy_cycles = frameCopyCycles();
    probe_copy_done = request;
}
