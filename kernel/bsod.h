// kernel/bsod.h
// The fault screen: white on red, the fault's id and explanation, the registers of the last interrupt and the
// most recent tracer labels. It ends the life of the system: it halts, and returns only if a non-maskable
// interrupt wakes the processor.
#pragma once

// From an exception handler, which has just selected the register view of its interrupt.
void bsod(const char* fault_id, const char* fault_info);
// From the kernel's own checks (the heap, KASSERT), outside any exception: the register view would show the
// last interrupt, which has nothing to do with the fault, so the screen says there is no frame instead.
void bsod_without_frame(const char* fault_id, const char* fault_info);
