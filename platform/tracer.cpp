// platform/tracer.cpp
#include "platform/tracer.h"
#include "platform/kassert.h"
#include "platform/lowlevel.h"

namespace tracer {
// In a namespace of its own rather than an anonymous one: the TRACER system test reads the ring from guest
// memory through the ELF symbol tracer::state, which must name this record alone.
struct State {
    char* ring[TRACER_CAPACITY];   // index 0 the newest; each a copy from the installed allocator, or null
    bool enabled;
    bool busy;                 // true only while a push is being recorded
    const char* unrecorded;    // the newest label that came while a push was being recorded or held
    TTracerAllocate allocate;  // null until the heap installs its own
    TTracerFree free;
};
static_assert(__builtin_offsetof(State, ring) == 0, "the TRACER system test reads the ring at the record's start");
State state = {};
}  // namespace tracer

namespace {
using tracer::state;

// Takes the busy flag if recording is possible. Called with interrupts off, so an interrupt's push cannot
// slip in between the test and the set.
bool claim(const char* label) {
    KASSERT(!interrupts_enabled());
    if (!state.enabled || state.allocate == nullptr) return false;
    state.unrecorded = label;   // until its copy is in the ring: a fault on the way there still names it
    if (state.busy) return false;
    state.busy = true;
    return true;
}

// The label's bytes and its terminating zero in a block from the installed allocator.
char* copyLabel(const char* label) {
    u32 length = 0;
    while (label[length] != 0) length++;
    char* copy = static_cast<char*>(state.allocate(length + 1));
    copy_bytes(label, copy, length + 1);
    return copy;
}
}  // namespace

void tracer_set_allocator(TTracerAllocate allocate, TTracerFree free) {
    InterruptGuard guard;
    state.allocate = allocate;
    state.free = free;
}

void tracer_push(const char* label) {
    // The whole record runs with interrupts off: an interrupt handler's push is then never dropped because
    // the main flow was inside one, and TRACER or the fault screen never reads a ring caught half moved.
    InterruptGuard guard;
    if (!claim(label)) return;
    char** const ring = state.ring;
    if (ring[TRACER_CAPACITY - 1] != nullptr) state.free(ring[TRACER_CAPACITY - 1]);
    for (u32 i = TRACER_CAPACITY - 1; i > 0; i--) ring[i] = ring[i - 1];
    ring[0] = nullptr;   // until the copy exists, rather than a second pointer to entry 1's string
    ring[0] = copyLabel(label);
    state.unrecorded = nullptr;
    state.busy = false;
}

void tracer_pop() {}

bool tracer_hold() {
    InterruptGuard guard;
    bool was_held = state.busy;
    state.busy = true;
    return was_held;
}

void tracer_release(bool was_held) {
    InterruptGuard guard;
    state.busy = was_held;
    if (!was_held) state.unrecorded = nullptr;   // what the hold dropped ran to its end
}

const char* tracer_unrecorded() { return state.unrecorded; }

void tracer_disable() { state.enabled = false; }
void tracer_enable() { state.enabled = true; }

void tracer_init() {
    for (char*& entry : state.ring) entry = nullptr;
    state.enabled = true;
    tracer_push("kmain");
}

const char* tracer_newest() { return state.ring[0]; }
u32 tracer_capacity() { return TRACER_CAPACITY; }

const char* tracer_get(u32 index) {
    if (index >= TRACER_CAPACITY) return nullptr;
    return state.ring[index];
}
