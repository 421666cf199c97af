// platform/tracer.h
// Where the kernel has recently been: labelled operations push their dotted name ("pmemorymanager.new_block",
// "kmain.VMTick") on entry, and the ring keeps heap copies of the 40 newest, index 0 the newest. The fault
// screen prints them as its call stack. A push is recorded with interrupts off, so an interrupt never finds
// one half done; a push made while another is being recorded (the heap growing underneath it) is dropped
// rather than allowed to corrupt the ring.
//
// The tracer sits below the heap: it takes its allocator through tracer_set_allocator (kmain installs kalloc and
// kfree right after heap_init, before tracer_init), so it includes nothing above the low-level services. Until an
// allocator is installed no push is recorded.
#pragma once
#include "lib/types.h"

constexpr u32 TRACER_CAPACITY = 40;

using TTracerAllocate = void* (*)(u32 size);
using TTracerFree = void (*)(void* pointer);
// Where the ring's copies come from and go back to; the heap installs its own at start-up.
void tracer_set_allocator(TTracerAllocate allocate, TTracerFree free);

void tracer_push(const char* label);
void tracer_pop();       // nothing to undo; labelled operations call it on their way out
void tracer_disable();   // recording stops, the ring stays as it is
void tracer_enable();
// Forgets the ring (without freeing it: it runs once, at boot), enables recording and pushes "kmain".
void tracer_init();
const char* tracer_newest();          // null when nothing was recorded
u32 tracer_capacity();
const char* tracer_get(u32 index);    // 0 is the newest; null when empty or above 39

// Drops every push for as long as it is held, as if a push were being recorded. The heap holds it while it
// grows: growing runs labelled operations, and their pushes would otherwise allocate from the heap in the
// middle of its own growth. tracer_hold answers what tracer_release must restore.
bool tracer_hold();
void tracer_release(bool was_held);
// The newest label pushed while it could not be recorded (during a hold, or inside another push), until the
// hold or the push ends; null otherwise. The fault screen shows it as the newest: when the heap runs out while
// growing, it names the operation that ran out. Labels are the callers' constant texts, so it stays valid.
const char* tracer_unrecorded();

// Pushes a label for the lifetime of a scope and pops it at every exit.
class TracerScope {
public:
    explicit TracerScope(const char* label) { tracer_push(label); }
    ~TracerScope() { tracer_pop(); }
    TracerScope(const TracerScope&) = delete;
    TracerScope& operator=(const TracerScope&) = delete;
};
