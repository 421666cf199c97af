// vm/vm_instance.cpp
#include "vm/vm_instance.h"
#include "platform/log.h"
#include "platform/lowlevel.h"

namespace vm_instance {

PTaskState currentState = nullptr;
const u8* currentCode = nullptr;
u32 currentCodeLength = 0;
bool vmActive = false;

namespace {

// Opcodes whose effect the handlers below name; every other byte from 28 up is a one-byte no-operation.
enum TOpCode : u8 {
    opNOP = 0,
    opJUMP = 1,
    opCOMPARE = 5,
    opADD = 10,
    opSUBTRACT = 11,
    opMULTIPLY = 12,
    opDIVIDE = 13,
    opMOVE = 14,
    opLOAD = 15,
    opEXCHANGE = 16,
    opINSTANCEID = 18,
    opPUSH = 19,
    opPOP = 20,
    opPUSHIMMEDIATE = 21,
    opPUSHCALL = 22,
    opDROPCALL = 23,
    opRETURN = 24,
    opHALT = 27,
};

// How many code bytes each instruction reads, opcode included: the step checks that all of them lie inside
// the code before the handler runs.
constexpr u32 IMMEDIATE_SIZE = 4;
struct TInstructionSizes {
    u8 bytes[256];
    constexpr TInstructionSizes() : bytes() {
        for (u8& b : bytes) b = 1;
        bytes[opJUMP] = 1 + IMMEDIATE_SIZE;
        bytes[opCOMPARE] = 1 + 2 * IMMEDIATE_SIZE;
        bytes[opMOVE] = 3;
        bytes[opLOAD] = 2 + IMMEDIATE_SIZE;
        bytes[opEXCHANGE] = 3;
        bytes[opPUSH] = 2;
        bytes[opPOP] = 2;
        bytes[opPUSHIMMEDIATE] = 1 + IMMEDIATE_SIZE;
        bytes[opPUSHCALL] = 1 + IMMEDIATE_SIZE;
    }
};
constexpr TInstructionSizes instructionSizes;

u32& reg(u32 number) { return currentState->Registers[number]; }
u32& pc() { return reg(trPC); }
// The operand byte or immediate at an offset from the instruction's start.
u8 operand(u32 offset) { return currentCode[pc() + offset]; }
u32 immediate(u32 offset) { return read_le32(currentCode + pc() + offset); }
bool isRegister(u8 number) { return number < REGISTER_COUNT; }

// An instruction that cannot run inside the task's own state: the task stops where it stands.
void fail() { currentState->Halted = true; }

void nop() { pc() += 1; }
void stay() {}   // PC is not moved: the task runs this byte again at every step

void jump() { pc() = immediate(1); }

void compare() {
    const u32 c1 = reg(trC1), c2 = reg(trC2);
    if (c1 < c2) pc() = immediate(1);
    else if (c1 > c2) pc() = immediate(1 + IMMEDIATE_SIZE);
    else pc() += 1 + 2 * IMMEDIATE_SIZE;
}

void add() { reg(trRET) = reg(trC1) + reg(trC2); pc() += 1; }
void subtract() { reg(trRET) = reg(trC1) - reg(trC2); pc() += 1; }
void multiply() { reg(trRET) = reg(trC1) * reg(trC2); pc() += 1; }
void divide() {
    if (reg(trC2) == 0) return fail();
    reg(trRET) = reg(trC1) / reg(trC2);
    pc() += 1;
}

void move() {
    const u8 a = operand(1), b = operand(2);
    if (isRegister(a) && isRegister(b)) reg(a) = reg(b);
    pc() += 3;
}

void load() {
    const u8 r = operand(1);
    if (isRegister(r)) reg(r) = immediate(2);
    pc() += 2 + IMMEDIATE_SIZE;
}

void exchange() {
    const u8 a = operand(1), b = operand(2);
    if (isRegister(a) && isRegister(b)) {
        const u32 held = reg(a);
        reg(a) = reg(b);
        reg(b) = held;
    }
    pc() += 3;
}

void instanceId() { reg(trINSTANCEID) = currentState->TaskID; pc() += 1; }

bool pushData(u32 value) {
    if (currentState->DataStackPointer >= STACK_WORDS) return false;
    currentState->DataStack[currentState->DataStackPointer++] = value;
    return true;
}

void push() {
    const u8 r = operand(1);
    if (isRegister(r) && !pushData(reg(r))) return fail();
    pc() += 2;
}

void pop() {
    const u8 r = operand(1);
    if (isRegister(r)) {
        if (currentState->DataStackPointer == 0) return fail();
        reg(r) = currentState->DataStack[--currentState->DataStackPointer];
    }
    pc() += 2;
}

void pushImmediate() {
    if (!pushData(immediate(1))) return fail();
    pc() += 1 + IMMEDIATE_SIZE;
}

void pushCall() {
    if (currentState->CallStackPointer >= STACK_WORDS) return fail();
    currentState->CallStack[currentState->CallStackPointer++] = immediate(1);
    pc() += 1 + IMMEDIATE_SIZE;
}

void dropCall() {
    if (currentState->CallStackPointer == 0) return fail();
    currentState->CallStackPointer--;
    pc() += 1;
}

void ret() {
    if (currentState->CallStackPointer == 0) return fail();
    pc() = currentState->CallStack[--currentState->CallStackPointer];
}

void haltTask() { currentState->Halted = true; }

constexpr TOpCodeMap buildOpCodeMap() {
    TOpCodeMap map{};
    for (TOpCodeHandler& h : map.handlers) h = nop;
    constexpr u8 stayingOpcodes[] = {2, 3, 4, 6, 7, 8, 9, 17, 25, 26};
    for (u8 same : stayingOpcodes) map.handlers[same] = stay;
    map.handlers[opJUMP] = jump;
    map.handlers[opCOMPARE] = compare;
    map.handlers[opADD] = add;
    map.handlers[opSUBTRACT] = subtract;
    map.handlers[opMULTIPLY] = multiply;
    map.handlers[opDIVIDE] = divide;
    map.handlers[opMOVE] = move;
    map.handlers[opLOAD] = load;
    map.handlers[opEXCHANGE] = exchange;
    map.handlers[opINSTANCEID] = instanceId;
    map.handlers[opPUSH] = push;
    map.handlers[opPOP] = pop;
    map.handlers[opPUSHIMMEDIATE] = pushImmediate;
    map.handlers[opPUSHCALL] = pushCall;
    map.handlers[opDROPCALL] = dropCall;
    map.handlers[opRETURN] = ret;
    map.handlers[opHALT] = haltTask;
    return map;
}

}  // namespace

constinit const TOpCodeMap opCodeMap = buildOpCodeMap();

void setCurrentTask(PTaskState state, const u8* code, u32 codeLength) {
    currentState = state;
    currentCode = code;
    currentCodeLength = codeLength;
    vmActive = state != nullptr && code != nullptr;
}

void instanceInit() {
    writeTaggedLn("VM.INSTANCE", "INIT BEGIN.");
    setCurrentTask(nullptr, nullptr, 0);
    writeTaggedLn("VM.INSTANCE", "INIT END.");
}

void stepInstruction() {
    if (!vmActive) return;
    const u32 at = currentState->Registers[trPC];
    // The whole instruction, operands included, must lie inside the code; the subtraction cannot wrap once
    // PC is known to be inside.
    if (at >= currentCodeLength) return fail();
    const u8 opcode = currentCode[at];
    if (currentCodeLength - at < instructionSizes.bytes[opcode]) return fail();
    opCodeMap.handlers[opcode]();
}

}  // namespace vm_instance
