// vm/vm_instance.h
// The bytecode machine: one task's state (twelve registers, a data stack and a call stack of 256 words) and
// the 256-entry opcode table that executes its code one instruction per step. The scheduler
// (vm/scheduler.h) decides which task is current; the VMSTATE monitor reads the current one directly.
//
// A task can only ever change its own state. An instruction that would leave it (a division by zero, a push
// onto a full stack, a pop from an empty one, a PC or operand outside the code) halts the task instead, with
// PC left on that instruction.
#pragma once
#include "lib/types.h"

namespace vm_instance {

// Register numbers as operands name them. A number of 12 or more names no register.
enum TRegisters : u8 {
    trOBJ1 = 0,
    trOBJ2 = 1,
    trC1 = 2,           // first operand of arithmetic and compare
    trC2 = 3,           // second operand
    trRET = 4,          // arithmetic result
    trINSTANCEID = 5,
    trPC = 6,           // byte offset of the next instruction
    trSTORE1 = 7,
    trSTORE2 = 8,
    rtSTORE3 = 9,
    trSTORE4 = 10,
    trSTORE5 = 11,
};
constexpr u32 REGISTER_COUNT = 12;
constexpr u32 STACK_WORDS = 256;

struct TTaskState {
    u32 TaskID;
    u32 Registers[REGISTER_COUNT];
    u32 DataStack[STACK_WORDS];
    u32 DataStackPointer;          // words on the data stack; the next push goes to this index
    u32 CallStack[STACK_WORDS];
    u32 CallStackPointer;
    bool Halted;
};
using PTaskState = TTaskState*;
static_assert(__builtin_offsetof(TTaskState, TaskID) == 0);
static_assert(__builtin_offsetof(TTaskState, Registers) == 4);
static_assert(__builtin_offsetof(TTaskState, DataStack) == 52);
static_assert(__builtin_offsetof(TTaskState, DataStackPointer) == 1076);
static_assert(__builtin_offsetof(TTaskState, CallStack) == 1080);
static_assert(__builtin_offsetof(TTaskState, CallStackPointer) == 2104);
static_assert(__builtin_offsetof(TTaskState, Halted) == 2108);
static_assert(sizeof(TTaskState) == 2112);

// Executes the instruction at trPC of the current task and moves trPC on itself.
using TOpCodeHandler = void (*)();
struct TOpCodeMap {
    TOpCodeHandler handlers[256];   // indexed by the opcode byte
};
extern const TOpCodeMap opCodeMap;   // filled at build time, in read-only data

// The current task, read by the monitor. vmActive is true exactly when both pointers are set. They stay
// symbols of their own: the VM test (tests/system/test_vm.py) reads currentState and vmActive by name.
extern PTaskState currentState;
extern const u8* currentCode;
extern u32 currentCodeLength;   // bytes of currentCode; nothing at or beyond it is ever read
extern bool vmActive;

void setCurrentTask(PTaskState state, const u8* code, u32 codeLength);
// Start-up: logs its pair of lines around making no task current.
void instanceInit();
// One instruction of the current task; nothing while the machine is inactive.
void stepInstruction();

}  // namespace vm_instance
