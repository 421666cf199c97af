// The bytecode VM: instructions run on a task state fenced by guard words and on code that ends right at an
// unreadable page, so a write outside the state or a read past the code cannot go unnoticed; the built-in
// programs; the scheduler's turns, its wrap from slot 255 and the removal of halted tasks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "memory/heap.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"

namespace {

using namespace vm_instance;

constexpr u32 GUARD_WORDS = 64;
constexpr u32 GUARD_VALUE = 0xA5A5A5A5;

// A task state with guard words on both sides.
struct FencedState {
    u32 before[GUARD_WORDS];
    TTaskState state;
    u32 after[GUARD_WORDS];
};

// Code placed so that its last byte is the last readable one: the page behind it is inaccessible.
class CodePage {
public:
    CodePage() {
        page = static_cast<u8*>(mmap(nullptr, 2 * size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (page != MAP_FAILED) mprotect(page + size(), size(), PROT_NONE);
    }
    ~CodePage() { munmap(page, 2 * size()); }
    const u8* place(const std::vector<u8>& code) {
        u8* start = page + size() - code.size();
        if (!code.empty()) std::memcpy(start, code.data(), code.size());
        return start;
    }
    static u32 size() { return static_cast<u32>(sysconf(_SC_PAGESIZE)); }

private:
    u8* page;
};

std::vector<u8> le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class VmInstance : public ::testing::Test {
protected:
    FencedState fenced;
    CodePage codePage;

    TTaskState& task() { return fenced.state; }
    u32& r(u32 n) { return task().Registers[n]; }

    void SetUp() override {
        std::memset(&fenced, 0, sizeof(fenced));
        for (u32& w : fenced.before) w = GUARD_VALUE;
        for (u32& w : fenced.after) w = GUARD_VALUE;
        for (u32& w : task().DataStack) w = GUARD_VALUE;
        for (u32& w : task().CallStack) w = GUARD_VALUE;
        task().TaskID = 7;
        r(trINSTANCEID) = 7;
    }
    void TearDown() override {
        setCurrentTask(nullptr, nullptr, 0);
        for (u32 w : fenced.before) EXPECT_EQ(w, GUARD_VALUE) << "written before the task state";
        for (u32 w : fenced.after) EXPECT_EQ(w, GUARD_VALUE) << "written after the task state";
    }

    void load(const std::vector<u8>& code) {
        setCurrentTask(&task(), codePage.place(code), static_cast<u32>(code.size()));
    }
    void steps(u32 n) {
        for (u32 i = 0; i < n; i++) stepInstruction();
    }
    // Steps until the task halts; answers the number of steps, the halting one included.
    u32 runToHalt(u32 limit = 10000) {
        for (u32 n = 1; n <= limit; n++) {
            stepInstruction();
            if (task().Halted) return n;
        }
        return 0;
    }
};

TEST_F(VmInstance, LoadAddAndHaltEndWithTwelveInRet) {
    load({0x0F, 0x02, 0x05, 0x00, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x00, 0x0A, 0x1B});
    EXPECT_EQ(runToHalt(), 4u);
    EXPECT_EQ(r(trRET), 12u);
    EXPECT_EQ(r(trPC), 13u);
    steps(3);   // a halted task stays on its halt instruction
    EXPECT_EQ(r(trPC), 13u);
}

TEST_F(VmInstance, ProgramACountsToFiftyInTwoHundredFiftyFourInstructionsThenHalts) {
    load(std::vector<u8>(scheduler::programA, scheduler::programA + sizeof(scheduler::programA)));
    steps(254);
    EXPECT_FALSE(task().Halted);
    EXPECT_EQ(r(trC1), 50u);
    EXPECT_EQ(r(trC2), 50u);
    EXPECT_EQ(r(trRET), 50u);
    EXPECT_EQ(r(trSTORE1), 15u);
    EXPECT_EQ(r(trPC), 44u);
    EXPECT_EQ(task().CallStackPointer, 0u);
    stepInstruction();
    EXPECT_TRUE(task().Halted);
    EXPECT_EQ(r(trPC), 44u);
}

TEST_F(VmInstance, RegisterNumbersOfTwelveAndAboveOnlyAdvancePc) {
    struct Case { std::vector<u8> code; u32 length; };
    const Case cases[] = {
        {{0x0E, 0x02, 0x0C}, 3}, {{0x0E, 0x0C, 0x02}, 3}, {{0x0E, 0xFF, 0xFF}, 3},
        {{0x0F, 0x0C, 0x01, 0x02, 0x03, 0x04}, 6},
        {{0x10, 0x02, 0x0C}, 3}, {{0x10, 0x0C, 0x02}, 3},
        {{0x13, 0x0C}, 2},
        {{0x14, 0x0C}, 2},   // the stack is empty: a pop of nothing into nothing is not a fault
    };
    for (const Case& c : cases) {
        SetUp();
        for (u32 n = 0; n < REGISTER_COUNT; n++) r(n) = 100 + n;
        r(trPC) = 0;
        const TTaskState before = task();
        load(c.code);
        stepInstruction();
        EXPECT_FALSE(task().Halted) << int(c.code[0]);
        EXPECT_EQ(r(trPC), c.length) << int(c.code[0]);
        for (u32 n = 0; n < REGISTER_COUNT; n++)
            if (n != trPC) {
                EXPECT_EQ(r(n), before.Registers[n]) << int(c.code[0]) << " register " << n;
            }
        EXPECT_EQ(task().DataStackPointer, 0u);
    }
}

TEST_F(VmInstance, CompareJumpsToTheFirstAddressWhenLessTheSecondWhenGreaterAndGoesOnWhenEqual) {
    struct Case { u32 c1, c2, pc; };
    const Case cases[] = {
        {3, 3, 9}, {2, 3, 0x11}, {4, 3, 0x22}, {0, 0xFFFFFFFF, 0x11}, {0xFFFFFFFF, 0, 0x22},   // unsigned
    };
    for (const Case& c : cases) {
        SetUp();
        r(trC1) = c.c1;
        r(trC2) = c.c2;
        load(std::vector<u8>{0x05} + le32(0x11) + le32(0x22));
        stepInstruction();
        EXPECT_EQ(r(trPC), c.pc) << c.c1 << " vs " << c.c2;
        EXPECT_FALSE(task().Halted);
    }
}

TEST_F(VmInstance, ArithmeticIsUnsignedAndWrapsAround) {
    struct Case { u8 opcode; u32 c1, c2, ret; };
    const Case cases[] = {
        {0x0A, 0xFFFFFFFF, 2, 1}, {0x0B, 0, 1, 0xFFFFFFFF}, {0x0B, 9, 4, 5},
        {0x0C, 0x10000, 0x10001, 0x10000}, {0x0D, 0xFFFFFFFF, 2, 0x7FFFFFFF}, {0x0D, 7, 8, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        r(trC1) = c.c1;
        r(trC2) = c.c2;
        load({c.opcode});
        stepInstruction();
        EXPECT_EQ(r(trRET), c.ret) << int(c.opcode) << ": " << c.c1 << ", " << c.c2;
        EXPECT_EQ(r(trPC), 1u);
    }
}

TEST_F(VmInstance, MoveLoadExchangeInstanceIdAndTheDataStack) {
    task().TaskID = 42;
    const std::vector<u8> code = std::vector<u8>{0x0F, 0x00} + le32(0xDEADBEEF)   // OBJ1 = 0xDEADBEEF
                                 + std::vector<u8>{0x0E, 0x07, 0x00}               // STORE1 = OBJ1
                                 + std::vector<u8>{0x0F, 0x01} + le32(5)          // OBJ2 = 5
                                 + std::vector<u8>{0x10, 0x00, 0x01}               // swap OBJ1, OBJ2
                                 + std::vector<u8>{0x12}                           // INSTANCEID = 42
                                 + std::vector<u8>{0x13, 0x00}                     // push OBJ1 (5)
                                 + std::vector<u8>{0x15} + le32(9)                 // push 9
                                 + std::vector<u8>{0x14, 0x08}                     // STORE2 = 9
                                 + std::vector<u8>{0x14, 0x0A};                    // STORE4 = 5
    load(code);
    steps(9);
    EXPECT_EQ(r(trOBJ1), 5u);
    EXPECT_EQ(r(trOBJ2), 0xDEADBEEFu);
    EXPECT_EQ(r(trSTORE1), 0xDEADBEEFu);
    EXPECT_EQ(r(trINSTANCEID), 42u);
    EXPECT_EQ(r(trSTORE2), 9u);
    EXPECT_EQ(r(trSTORE4), 5u);
    EXPECT_EQ(task().DataStackPointer, 0u);
    EXPECT_EQ(r(trPC), code.size());
    EXPECT_FALSE(task().Halted);
}

TEST_F(VmInstance, CallThenReturnContinuesAtTheReturnAddressWithAnEmptyCallStack) {
    load(std::vector<u8>{0x16} + le32(0x26) + std::vector<u8>{0x18});
    steps(2);
    EXPECT_EQ(r(trPC), 0x26u);
    EXPECT_EQ(task().CallStackPointer, 0u);
    EXPECT_FALSE(task().Halted);
}

TEST_F(VmInstance, ASubroutineCallRunsTheRoutineAndComesBack) {
    // 0: push return 11; 5: jump 12; 10: (skipped); 11: halt; 12: STORE3 = 3; 18: return
    load(std::vector<u8>{0x16} + le32(11) + std::vector<u8>{0x01} + le32(12) + std::vector<u8>{0x00, 0x1B} +
         std::vector<u8>{0x0F, 0x09} + le32(3) + std::vector<u8>{0x18});
    EXPECT_EQ(runToHalt(), 5u);
    EXPECT_EQ(r(rtSTORE3), 3u);
    EXPECT_EQ(r(trPC), 11u);
    // opcode 23 drops a pushed address without using it
    SetUp();
    load(std::vector<u8>{0x16} + le32(99) + std::vector<u8>{0x17, 0x1B});
    EXPECT_EQ(runToHalt(), 3u);
    EXPECT_EQ(task().CallStackPointer, 0u);
    EXPECT_EQ(r(trPC), 6u);
}

TEST_F(VmInstance, OpcodesWithoutEffectStayOrStepOneByte) {
    for (u32 opcode = 0; opcode < 256; opcode++) {
        const bool stays = opcode == 2 || opcode == 3 || opcode == 4 || (opcode >= 6 && opcode <= 9) ||
                           opcode == 17 || opcode == 25 || opcode == 26;
        const bool oneByte = opcode == 0 || opcode >= 28;
        if (!stays && !oneByte) continue;
        SetUp();
        for (u32 n = 0; n < REGISTER_COUNT; n++) r(n) = n == trPC ? 0 : 1000 + n;
        const TTaskState before = task();
        load(std::vector<u8>(3, static_cast<u8>(opcode)));
        steps(3);
        EXPECT_EQ(r(trPC), stays ? 0u : 3u) << opcode;
        EXPECT_EQ(std::memcmp(task().Registers, before.Registers, sizeof(u32) * trPC), 0) << opcode;
        EXPECT_FALSE(task().Halted) << opcode;
    }
}

TEST_F(VmInstance, StacksHoldExactlyTwoHundredFiftySixWords) {
    std::vector<u8> code;
    for (u32 i = 0; i < 257; i++) code = code + std::vector<u8>{0x15} + le32(i);
    load(code);
    steps(256);
    EXPECT_EQ(task().DataStackPointer, 256u);
    EXPECT_EQ(task().DataStack[255], 255u);
    EXPECT_FALSE(task().Halted);
    stepInstruction();   // the 257th push: no room
    EXPECT_TRUE(task().Halted);
    EXPECT_EQ(task().DataStackPointer, 256u);
    EXPECT_EQ(r(trPC), 256u * 5);

    SetUp();
    code.clear();
    for (u32 i = 0; i < 257; i++) code = code + std::vector<u8>{0x16} + le32(i);
    load(code);
    steps(256);
    EXPECT_EQ(task().CallStackPointer, 256u);
    EXPECT_EQ(task().CallStack[255], 255u);
    EXPECT_FALSE(task().Halted);
    stepInstruction();
    EXPECT_TRUE(task().Halted);
    EXPECT_EQ(task().CallStackPointer, 256u);
}

// Instructions whose result the machine cannot hold: the task halts on them, PC still on the instruction,
// and nothing else of its state changes.
TEST_F(VmInstance, InstructionsThatCannotCompleteHaltTheTaskWhereItStands) {
    struct Case {
        const char* what;
        std::vector<u8> code;
        u32 pc;
        u32 dataWords, callWords;
    };
    const Case cases[] = {
        {"division by zero", {0x0D}, 0, 0, 0},
        {"push onto a full data stack", {0x13, 0x02}, 0, 256, 0},
        {"immediate push onto a full data stack", {0x15, 1, 0, 0, 0}, 0, 256, 0},
        {"pop from an empty data stack", {0x14, 0x02}, 0, 0, 0},
        {"call push onto a full call stack", {0x16, 1, 0, 0, 0}, 0, 0, 256},
        {"drop from an empty call stack", {0x17}, 0, 0, 0},
        {"return on an empty call stack", {0x18}, 0, 0, 0},
        {"PC at the end of the code", {0x00, 0x00}, 2, 0, 0},
        {"PC far outside the code", {0x00}, 0xFFFFFFFF, 0, 0},
        {"jump whose target is cut off", {0x00, 0x01, 0x00, 0x00}, 1, 0, 0},
        {"compare whose second target is cut off", {0x05, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
        {"load whose immediate is cut off", {0x0F, 0x02, 0x05}, 0, 0, 0},
        {"move without its second register", {0x0E, 0x02}, 0, 0, 0},
        {"push without its register", {0x13}, 0, 0, 0},
        {"empty code", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        for (u32 n = 0; n < REGISTER_COUNT; n++) r(n) = 200 + n;
        r(trC2) = 0;
        r(trPC) = c.pc;
        task().DataStackPointer = c.dataWords;
        task().CallStackPointer = c.callWords;
        const TTaskState before = task();
        load(c.code);
        steps(2);
        EXPECT_TRUE(task().Halted) << c.what;
        EXPECT_EQ(std::memcmp(task().Registers, before.Registers, sizeof(before.Registers)), 0) << c.what;
        EXPECT_EQ(task().DataStackPointer, c.dataWords) << c.what;
        EXPECT_EQ(task().CallStackPointer, c.callWords) << c.what;
        EXPECT_EQ(std::memcmp(task().DataStack, before.DataStack, sizeof(before.DataStack)), 0) << c.what;
        EXPECT_EQ(std::memcmp(task().CallStack, before.CallStack, sizeof(before.CallStack)), 0) << c.what;
    }
}

TEST_F(VmInstance, AJumpOutsideTheCodeHaltsAtTheFetch) {
    load(std::vector<u8>{0x01} + le32(0x1000));
    stepInstruction();
    EXPECT_EQ(r(trPC), 0x1000u);
    EXPECT_FALSE(task().Halted);
    stepInstruction();
    EXPECT_TRUE(task().Halted);
    EXPECT_EQ(r(trPC), 0x1000u);
}

TEST_F(VmInstance, AnInactiveMachineStepsNothing) {
    load({0x0F, 0x02, 1, 0, 0, 0});
    setCurrentTask(&task(), nullptr, 6);
    EXPECT_FALSE(vmActive);
    stepInstruction();
    EXPECT_EQ(r(trPC), 0u);
    setCurrentTask(nullptr, nullptr, 0);
    stepInstruction();   // nothing to run, nothing to touch
    EXPECT_FALSE(vmActive);
}

// -- the scheduler --

class Scheduler : public ::testing::Test {
protected:
    // The heap is new in every test: whatever the table held before belongs to a heap that is gone.
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        forget();
    }
    void TearDown() override {
        scheduler::schedulerInit();
        forget();
    }
    static void forget() {
        scheduler::reset();
        setCurrentTask(nullptr, nullptr, 0);
    }
    static PTaskState slot(u32 s) { return scheduler::currentState().taskTable[s].State; }
    static void ticks(u32 n) {
        for (u32 i = 0; i < n; i++) scheduler::vmTick();
    }
    // A task of `count` no-operations followed by a jump back to 0.
    static void idleTask(u32 count = 60) {
        std::vector<u8> code(count, 0x00);
        code = code + std::vector<u8>{0x01, 0, 0, 0, 0};
        scheduler::newTask(code.data(), static_cast<u32>(code.size() - 1));
    }
};

TEST_F(Scheduler, VmInitLogsItsStepsAndPutsTaskAInSlotZeroAndTaskBInSlotOne) {
    scheduler::vmInit();
    const std::string log = fake::machine().serial_text();
    const char* lines[] = {"[VM] INIT BEGIN. \r\n", "[VM.SCHEDULER] INIT BEGIN. \r\n", "[VM.SCHEDULER] INIT END. \r\n",
                           "[VM.INSTANCE] INIT BEGIN. \r\n", "[VM.INSTANCE] INIT END. \r\n", "[VM] INIT END. \r\n"};
    size_t at = 0;
    for (const char* line : lines) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in:\n" << log;
    }
    ASSERT_NE(slot(0), nullptr);
    ASSERT_NE(slot(1), nullptr);
    EXPECT_EQ(slot(2), nullptr);
    EXPECT_EQ(slot(0)->TaskID, 1u);
    EXPECT_EQ(slot(1)->TaskID, 2u);
    EXPECT_EQ(slot(1)->Registers[trINSTANCEID], 2u);
    EXPECT_EQ(scheduler::currentState().taskTable[0].CodeLength, 50u);
    EXPECT_EQ(std::memcmp(scheduler::currentState().taskTable[1].Code, scheduler::programB, 8), 0);
    EXPECT_FALSE(vmActive);   // nothing is current until the first switch
}

TEST_F(Scheduler, NewTaskCopiesTheCodeAndStartsWithZeroedRegisters) {
    u8 code[] = {0x0F, 0x02, 9, 0, 0, 0, 0x1B};
    scheduler::newTask(code, sizeof(code) - 1);
    code[2] = 1;   // the task keeps its own copy
    const PTaskState t = slot(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TaskID, 1u);
    for (u32 n = 0; n < REGISTER_COUNT; n++) EXPECT_EQ(t->Registers[n], n == trINSTANCEID ? 1u : 0u) << n;
    EXPECT_EQ(t->DataStackPointer, 0u);
    EXPECT_EQ(t->CallStackPointer, 0u);
    EXPECT_FALSE(t->Halted);
    EXPECT_EQ(scheduler::currentState().taskTable[0].Code[2], 9);
}

TEST_F(Scheduler, ImpossibleCodeSizesAndAFullTableCreateNothing) {
    const u8 code[] = {0x00};
    scheduler::newTask(nullptr, 0);
    scheduler::newTask(code, 0xFFFFFFFF);   // one more than that wraps to an empty block
    scheduler::newTask(code, HEAP_MAX_REQUEST);
    EXPECT_EQ(scheduler::currentState().taskCounter, 0u);
    EXPECT_EQ(slot(0), nullptr);
    for (u32 i = 0; i < scheduler::TASK_SLOTS; i++) scheduler::newTask(code, 0);
    EXPECT_EQ(scheduler::currentState().taskCounter, 256u);
    EXPECT_EQ(slot(255)->TaskID, 256u);
    const u32 allocations = fake::live_allocations();
    scheduler::newTask(code, 0);
    EXPECT_EQ(scheduler::currentState().taskCounter, 256u);
    EXPECT_EQ(fake::live_allocations(), allocations);
}

// Which task executed at each tick, told by whose PC moved: 0 for none.
std::vector<u32> executors(u32 tickCount) {
    std::vector<u32> who;
    for (u32 i = 0; i < tickCount; i++) {
        std::vector<u32> pcs;
        for (const scheduler::TTaskEntry& e : scheduler::currentState().taskTable)
            pcs.push_back(e.State ? e.State->Registers[trPC] : 0);
        scheduler::vmTick();
        u32 moved = 0;
        for (u32 s = 0; s < scheduler::TASK_SLOTS; s++) {
            const PTaskState t = scheduler::currentState().taskTable[s].State;
            if (t != nullptr && t->Registers[trPC] != pcs[s]) moved = t->TaskID;
        }
        who.push_back(moved);
    }
    return who;
}

TEST_F(Scheduler, TwoTasksTakeTurnsOfTwoInstructions) {
    idleTask();
    idleTask();
    // The machine is idle until the first switch, which moves on from slot 0 to slot 1.
    EXPECT_EQ(executors(12), (std::vector<u32>{0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}));
    EXPECT_EQ(slot(0)->Registers[trPC], 4u);
    EXPECT_EQ(slot(1)->Registers[trPC], 6u);
}

TEST_F(Scheduler, ALoneTaskInSlot255StaysCurrentAfterTheSearchWrapsAround) {
    const u8 halt[] = {0x1B};
    for (u32 i = 0; i < 255; i++) scheduler::newTask(halt, 0);
    idleTask();
    ASSERT_NE(slot(255), nullptr);
    // The first switch moves on from slot 0, so slot 0's task runs last: after the two idle ticks, 256 turns
    // of two ticks, and each halted task is removed by the switch away from it.
    ticks(2 + 2 * 256);
    for (u32 s = 0; s < 255; s++) ASSERT_EQ(slot(s), nullptr) << s;
    EXPECT_EQ(scheduler::getCurrentSlot(), 255u);
    EXPECT_EQ(executors(8), std::vector<u32>(8, 256));
    EXPECT_EQ(scheduler::getCurrentSlot(), 255u);
    EXPECT_EQ(currentState, slot(255));
}

TEST_F(Scheduler, TheSwitchAfterTaskAHaltsFreesItAndLeavesTaskBRunning) {
    const u32 before = fake::live_allocations();
    scheduler::vmInit();
    u32 tick = 0;
    while (!slot(0)->Halted && tick < 2000) {
        scheduler::vmTick();
        tick++;
    }
    ASSERT_TRUE(slot(0)->Halted);
    // Task A's 255th instruction, its halt, is the first of a turn: A is still current, and its result whole.
    EXPECT_EQ(currentState, slot(0));
    EXPECT_EQ(currentState->Registers[trRET], 50u);
    EXPECT_EQ(currentState->Registers[trSTORE1], 15u);
    EXPECT_EQ(currentState->Registers[trPC], 44u);
    scheduler::vmTick();
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_EQ(scheduler::currentState().taskTable[0].Code, nullptr);
    EXPECT_EQ(scheduler::getCurrentSlot(), 1u);
    EXPECT_EQ(currentState, slot(1));
    EXPECT_EQ(executors(6), std::vector<u32>(6, 2));
    // The freed slot is the next task's, with the next number; task B's blocks are all that is left.
    scheduler::newTask(scheduler::programB, 7);
    EXPECT_EQ(slot(0)->TaskID, 3u);
    scheduler::schedulerInit();
    EXPECT_EQ(fake::live_allocations(), before);
    EXPECT_FALSE(vmActive);
}

TEST_F(Scheduler, WithNoTaskEveryTickFindsNothingAndTheSlotStays) {
    scheduler::setCurrentSlot(9);
    ticks(5);
    EXPECT_FALSE(vmActive);
    EXPECT_EQ(scheduler::getCurrentSlot(), 9u);
}

TEST_F(Scheduler, ATaskThatFaultsIsRemovedLikeOneThatHalts) {
    const u8 divide[] = {0x0D};   // C2 is 0
    scheduler::newTask(divide, 0);
    ticks(6);
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_FALSE(vmActive);
}

}  // namespace
