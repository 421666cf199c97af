// vm/scheduler.h
// The VM scheduler: a table of up to 256 bytecode tasks that share the machine of vm/vm_instance.h round
// robin. The kernel main loop calls vmTick once per pass; each tick executes one instruction of the current
// task, and every second tick the scheduler moves on to the next occupied slot, first removing the current
// task if it has halted. With no task the machine stays inactive and a tick does nothing else.
//
// vmInit is the subsystem's start-up and creates the two built-in tasks; the kernel's main sequence does not
// run it, so a booted machine idles.
#pragma once
#include "lib/types.h"
#include "vm/vm_instance.h"

namespace scheduler {

constexpr u32 TASK_SLOTS = 256;
constexpr u32 timeSlice = 1;   // a switch comes when stepsSinceSwitch exceeds it: two instructions a turn

struct TTaskEntry {
    vm_instance::PTaskState State;   // null: the slot is free
    u8* Code;                        // the task's own heap copy of its code
    u32 CodeLength;
};

// The built-in tasks: A counts to 50 and halts, B idles for ever.
extern const u8 programA[50];
extern const u8 programB[8];

// Logs its pair of lines around emptying the table (freeing any task still in it) and going back to slot 0.
void schedulerInit();
void vmInit();
// Copies lastIndex + 1 bytes of code into a new task in the lowest free slot. Nothing happens when every
// slot is taken, when code is null, or when the size cannot be a heap block (lastIndex + 1 wraps to 0 or
// exceeds the largest allocation).
void newTask(const u8* code, u32 lastIndex);
void schedulerTick();
void vmTick();   // the main loop's hook: one schedulerTick
u32 getCurrentSlot();

struct State {
    TTaskEntry taskTable[TASK_SLOTS] = {};
    u32 currentSlot = 0;
    u32 taskCounter = 0;        // tasks ever created; the newest task's TaskID
    u32 stepsSinceSwitch = 0;
};
// The VM test (tests/system/test_vm.py) reads the table and the slot from the record's symbol at these places.
static_assert(__builtin_offsetof(State, taskTable) == 0 && sizeof(TTaskEntry) == 12);
static_assert(__builtin_offsetof(State, currentSlot) == 12 * TASK_SLOTS);

// For the host tests: the scheduler as it stands; the slot a switch starts from, set without a switch; and
// the scheduler as it is at load (tasks forgotten, not freed: each test lays its heap afresh).
const State& currentState();
void setCurrentSlot(u32 slot);
void reset();

}  // namespace scheduler
