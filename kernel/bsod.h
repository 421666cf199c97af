// kernel/bsod.h
// The fault screen: white on red, the fault's id and explanation, the registers of the last interrupt and the
// most recent tracer labels. It ends the life of the system: it halts, and returns only if a non-maskable
// interrupt wakes the processor.
#pragma once

void bsod(const char* fault_id, const char* fault_info);
