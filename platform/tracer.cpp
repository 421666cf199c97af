// platform/tracer.cpp
#include "platform/tracer.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {
char* tracer_ring[TRACER_CAPACITY] = {};
bool tracer_enabled = false;
bool tracer_busy = false;   // true only while a push is being recorded
const char* unrecorded = nullptr;   // the newest label that came while a push was being recorded or held

// Takes the busy flag if recording is possible. Called with interrupts off, so an interrupt's push cannot
// slip in between the test and the set.
bool claim(const char* label) {
    KASSERT(!interrupts_enabled());
    if (!tracer_enabled) return false;
    unrecorded = label;   // until its copy is in the ring: a fault on the way there still names it
    if (tracer_busy) return false;
    tracer_busy = true;
    return true;
}
}  // namespace

void tracer_push(const char* label) {
    // The whole record runs with interrupts off: an interrupt handler's push is then never dropped because
    // the main flow was inside one, and TRACER or the fault screen never reads a ring caught half moved.
    InterruptGuard guard;
    if (!claim(label)) return;
    if (tracer_ring[TRACER_CAPACITY - 1] != nullptr) kfree(tracer_ring[TRACER_CAPACITY - 1]);
    for (u32 i = TRACER_CAPACITY - 1; i > 0; i--) tracer_ring[i] = tracer_ring[i - 1];
    tracer_ring[0] = nullptr;   // until the copy exists, rather than a second pointer to entry 1's string
    tracer_ring[0] = stringCopy(label);
    unrecorded = nullptr;
    tracer_busy = false;
}

void tracer_pop() {}

bool tracer_hold() {
    InterruptGuard guard;
    bool was_held = tracer_busy;
    tracer_busy = true;
    return was_held;
}

void tracer_release(bool was_held) {
    InterruptGuard guard;
    tracer_busy = was_held;
    if (!was_held) unrecorded = nullptr;   // what the hold dropped ran to its end
}

const char* tracer_unrecorded() { return unrecorded; }

void tracer_disable() { tracer_enabled = false; }
void tracer_enable() { tracer_enabled = true; }

void tracer_init() {
    for (char*& entry : tracer_ring) entry = nullptr;
    tracer_enabled = true;
    tracer_push("kmain");
}

const char* tracer_newest() { return tracer_ring[0]; }
u32 tracer_capacity() { return TRACER_CAPACITY; }

const char* tracer_get(u32 index) {
    if (index >= TRACER_CAPACITY) return nullptr;
    return tracer_ring[index];
}
