// vm/scheduler.cpp
#include "vm/scheduler.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"

namespace scheduler {

using vm_instance::PTaskState;
using vm_instance::TTaskState;

namespace {
State state;
}  // namespace

// Counts C1 from 0 to 50 in a compare loop inside a subroutine, then sets STORE1 to 15 and halts.
const u8 programA[50] = {
    0x16, 0x26, 0x00, 0x00, 0x00,                                  //  0: push return address 38
    0x0F, 0x02, 0x00, 0x00, 0x00, 0x00,                            //  5: C1 = 0
    0x0F, 0x03, 0x01, 0x00, 0x00, 0x00,                            // 11: C2 = 1
    0x0A,                                                          // 17: RET = C1 + C2
    0x0E, 0x02, 0x04,                                              // 18: C1 = RET
    0x0F, 0x03, 0x32, 0x00, 0x00, 0x00,                            // 21: C2 = 50
    0x05, 0x0B, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00,          // 27: less: 11, greater: 36, equal: on
    0x18,                                                          // 36: return (to 38)
    0x17,                                                          // 37: drop (skipped)
    0x0F, 0x07, 0x0F, 0x00, 0x00, 0x00,                            // 38: STORE1 = 15
    0x1B,                                                          // 44: halt
    0x01, 0x26, 0x00, 0x00, 0x00,                                  // 45: jump to 38 (never reached)
};
// Three no-operations and a jump back to 0.
const u8 programB[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

namespace {

void freeTask(TTaskEntry& entry) {
    kfree(entry.State);
    kfree(entry.Code);
    entry = TTaskEntry{};
}

}  // namespace

void schedulerInit() {
    writeTaggedLn("VM.SCHEDULER", "INIT BEGIN.");
    {
        // The VMSTATE monitor may draw from an interrupt's log line: it must never see a freed task current.
        InterruptGuard guard;
        vm_instance::setCurrentTask(nullptr, nullptr, 0);
        state.currentSlot = 0;
        for (TTaskEntry& entry : state.taskTable)
            if (entry.State != nullptr) freeTask(entry);
    }
    writeTaggedLn("VM.SCHEDULER", "INIT END.");
}

// Nothing in the kernel calls it, and the link drops what nothing refers to: retained, so the system tests
// can still run it through the gdbstub.
[[gnu::used, gnu::retain]] void vmInit() {
    writeTaggedLn("VM", "INIT BEGIN.");
    schedulerInit();
    vm_instance::instanceInit();
    newTask(programA, sizeof(programA) - 1);
    newTask(programB, sizeof(programB) - 1);
    writeTaggedLn("VM", "INIT END.");
}

void newTask(const u8* code, u32 lastIndex) {
    if (code == nullptr || lastIndex >= HEAP_MAX_REQUEST) return;
    const u32 length = lastIndex + 1;
    u32 slot = 0;
    while (slot < TASK_SLOTS && state.taskTable[slot].State != nullptr) slot++;
    if (slot == TASK_SLOTS) return;

    state.taskCounter++;
    u8* copy = static_cast<u8*>(kalloc(length));
    copy_bytes(code, copy, length);
    PTaskState task = static_cast<PTaskState>(kalloc(sizeof(TTaskState)));
    // The stacks' contents are left as the heap gave them: nothing reads a word above its stack pointer.
    for (u32& r : task->Registers) r = 0;
    task->TaskID = state.taskCounter;
    task->Registers[vm_instance::trINSTANCEID] = state.taskCounter;
    task->DataStackPointer = 0;
    task->CallStackPointer = 0;
    task->Halted = false;

    InterruptGuard guard;   // the slot is taken whole or not at all, as the monitor sees it
    state.taskTable[slot].Code = copy;
    state.taskTable[slot].CodeLength = length;
    state.taskTable[slot].State = task;
}

void schedulerTick() {
    vm_instance::stepInstruction();
    state.stepsSinceSwitch++;
    if (state.stepsSinceSwitch <= timeSlice) return;

    // Freeing the halted task and making the next one current happen as one step for the monitor.
    InterruptGuard guard;
    TTaskEntry& current = state.taskTable[state.currentSlot];
    if (current.State != nullptr && current.State->Halted) freeTask(current);
    u32 next = (state.currentSlot + 1) % TASK_SLOTS;
    while (state.taskTable[next].State == nullptr && next != state.currentSlot) next = (next + 1) % TASK_SLOTS;
    state.stepsSinceSwitch = 0;
    const TTaskEntry& chosen = state.taskTable[next];
    vm_instance::setCurrentTask(chosen.State, chosen.Code, chosen.CodeLength);
    state.currentSlot = next;
}

void vmTick() { schedulerTick(); }

u32 getCurrentSlot() { return state.currentSlot; }

const State& currentState() { return state; }

void setCurrentSlot(u32 slot) { state.currentSlot = slot; }

void reset() { state = {}; }

}  // namespace scheduler
