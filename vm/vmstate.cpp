// vm/vmstate.cpp
#include "vm/vmstate.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "terminal/terminal.h"
#include "vm/monitor_window.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"

namespace vmstate {

namespace {
struct State {
    u32 vmstateWindow = 0;
};
State state;

using namespace vm_instance;

void text(const char* s) { writeStringWND(s, state.vmstateWindow); }
void line(const char* s) { writeStringLnWND(s, state.vmstateWindow); }
void number(u32 value) { writeIntWND(static_cast<i32>(value), state.vmstateWindow); }
void end() { newLineWND(state.vmstateWindow); }

// One register row: a label and its value, and optionally a second pair behind a bar.
void row(const char* label, u32 value) {
    text(label);
    number(value);
    end();
}
void row(const char* label, u32 value, const char* secondLabel, u32 secondValue) {
    text(label);
    number(value);
    text("  |  ");
    text(secondLabel);
    number(secondValue);
    end();
}

// What the window shows of a task: its number and registers (the stacks stay out of view).
struct TShownTask {
    u32 TaskID;
    u32 Registers[REGISTER_COUNT];
};

void drawTask(const TShownTask& task, u32 slot) {
    const u32* r = task.Registers;
    line(" ");
    row("  Task:        ", task.TaskID, "SCHED:       ", slot);
    line(" ");
    row("  OBJ1:        ", r[trOBJ1], "OBJ2:        ", r[trOBJ2]);
    row("  C1:          ", r[trC1], "C2:          ", r[trC2]);
    row("  RET:         ", r[trRET]);
    row("  INSTANCEID:  ", r[trINSTANCEID]);
    row("  PC:          ", r[trPC]);
    row("  STORE1:      ", r[trSTORE1], "STORE2:      ", r[trSTORE2]);
    row("  STORE3:      ", r[rtSTORE3], "STORE4:      ", r[trSTORE4]);
    row("  STORE5:      ", r[trSTORE5]);
}

void drawIdle(u32 slot) {
    line(" ");
    text("  Task:        IDLE  |");
    text("  SCHED:       ");
    number(slot);
    end();
    line(" ");
    text("  OBJ1:        IDLE  |");
    line("  OBJ2:        IDLE");
    text("  C1:          IDLE  |");
    line("  C2:          IDLE");
    line("  RET:         IDLE");
    line("  INSTANCEID:  IDLE");
    line("  PC:          IDLE");
    text("  STORE1:      IDLE  |");
    line("  STORE2:      IDLE");
    text("  STORE3:      IDLE  |");
    line("  STORE4:      IDLE");
    line("  STORE5:      IDLE");
}

// Runs from the compositor, which a tagged log line can start from inside an interrupt: the task is copied
// with interrupts off, so the main loop's tick is never caught half way through a switch.
void draw() {
    TShownTask task;
    bool active;
    u32 slot;
    {
        InterruptGuard guard;
        active = vmActive;
        slot = scheduler::getCurrentSlot();
        if (active) {
            task.TaskID = currentState->TaskID;
            for (u32 i = 0; i < REGISTER_COUNT; i++) task.Registers[i] = currentState->Registers[i];
        }
    }
    clearWindow(state.vmstateWindow);
    if (active) drawTask(task, slot);
    else drawIdle(slot);
}

void onClose() { state.vmstateWindow = 0; }

void vmstateCommand(PParamList) {
    if (state.vmstateWindow != 0) return;
    state.vmstateWindow = vm_monitor::openMonitorWindow("VMSTATE");
    if (state.vmstateWindow == 0) return;
    registerEventHandler(state.vmstateWindow, EVENT_CLOSE, onClose);
    registerEventHandler(state.vmstateWindow, EVENT_DRAW, draw);
}

}  // namespace

void init() {
    tracer_push("vmstate.init");
    registerCommand("VMSTATE", vmstateCommand, "View virtual-machine state.");
}

u32 vmstateWindow() { return state.vmstateWindow; }

void reset() { state = {}; }

}  // namespace vmstate
