// The VMSTATE and VMLOG monitors on a 1024x768 screen: opened from the terminal, read back from the pixels.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/tracer.h"
#include "screen_fixture.h"
#include "terminal_fixture.h"
#include "terminal/terminal.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"
#include "vm/vmlog.h"
#include "vm/vmstate.h"

namespace {

using namespace vm_instance;

// On 1024x768 (rows 0-47, the last the taskbar's) the monitors' 14 rows fit above the taskbar only from row 31
// down, their title bar on row 30.
constexpr u32 CLIENT_COLUMN = 20;
constexpr u32 CLIENT_ROW = 31;
constexpr u32 CLIENT_WIDTH = 64;   // the compositor shows one column and one row more than the writers use

class VmMonitors : public terminaltest::TerminalTest<screen::ScreenTest> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        scheduler::reset();
        setCurrentTask(nullptr, nullptr, 0);
        vmstate::reset();   // the windows of an earlier test are gone with its screen
        vmlog::reset();
        tracer_init();
        vmlog::init();
        vmstate::init();
        setWindowArea(getConsoleProperties()->maxRow - 1);   // as the desktop keeps its taskbar's row
        openTerminal();
    }
    void TearDown() override {
        scheduler::schedulerInit();
        tracer_disable();
        ScreenTest::TearDown();
    }

    // The client rows as drawn, trailing blanks dropped.
    std::vector<std::string> client(u32 rows = 12) {
        redrawWindows();
        std::vector<std::string> lines;
        for (u32 r = 0; r < rows; r++) {
            std::string text = textAt(CLIENT_COLUMN, CLIENT_ROW + r, CLIENT_WIDTH);
            text.erase(text.find_last_not_of(' ') + 1);
            lines.push_back(text);
        }
        return lines;
    }
    std::string titleBar() {
        redrawWindows();
        return textAt(CLIENT_COLUMN - 1, CLIENT_ROW - 1, CLIENT_WIDTH + 2);   // the frame's columns L to R
    }
};

const std::vector<std::string> idleScreen(const std::string& slot) {
    return {"",
            "  Task:        IDLE  |  SCHED:       " + slot,
            "",
            "  OBJ1:        IDLE  |  OBJ2:        IDLE",
            "  C1:          IDLE  |  C2:          IDLE",
            "  RET:         IDLE",
            "  INSTANCEID:  IDLE",
            "  PC:          IDLE",
            "  STORE1:      IDLE  |  STORE2:      IDLE",
            "  STORE3:      IDLE  |  STORE4:      IDLE",
            "  STORE5:      IDLE",
            ""};
}

TEST_F(VmMonitors, TheCommandsAreRegisteredWithTheirDescriptions) {
    std::vector<std::string> found;
    for (u32 i = 0; i < commandCount(); i++) {
        const TCommand* c = getCommand(i);
        if (std::string(c->name).rfind("VM", 0) == 0) found.push_back(std::string(c->name) + ": " + c->description);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"VMLOG: View virtual-machine event log.",
                                               "VMSTATE: View virtual-machine state."}));
    std::vector<std::string> labels;   // oldest first
    for (u32 age = tracer_capacity(); age-- > 0;)
        if (tracer_get(age) != nullptr && std::string(tracer_get(age)).find(".init") != std::string::npos)
            labels.push_back(tracer_get(age));
    EXPECT_EQ(labels, (std::vector<std::string>{"vmlog.init", "vmstate.init"}));
}

TEST_F(VmMonitors, VmstateShowsIdleAndTheSchedulersSlotWithoutATask) {
    type("vmstate\n");
    ASSERT_NE(vmstate::vmstateWindow(), 0u);
    EXPECT_EQ(getFrontWindow(), vmstate::vmstateWindow());
    EXPECT_EQ(client(), idleScreen("0"));
    scheduler::setCurrentSlot(17);
    EXPECT_EQ(client(), idleScreen("17"));
}

TEST_F(VmMonitors, VmstateOpensWholeOnTheScreenUnderItsTitle) {
    type("vmstate\n");
    const std::string bar = titleBar();
    EXPECT_NE(bar.find("VMSTATE*"), std::string::npos) << bar;
    EXPECT_EQ(bar.back(), 'x');
    const PWindow w = getWindow(vmstate::vmstateWindow());
    EXPECT_EQ(w->x, 20);
    EXPECT_EQ(w->y + static_cast<i32>(w->h) + 1, static_cast<i32>(getConsoleProperties()->maxRow) - 1);
    EXPECT_EQ(w->w, 63u);
    EXPECT_EQ(w->h, 14u);
}

TEST_F(VmMonitors, VmstateFollowsTheCurrentTaskAndPrintsSignedDecimals) {
    scheduler::vmInit();
    type("vmstate\n");
    scheduler::vmTick();
    scheduler::vmTick();   // the first switch: task B in slot 1
    ASSERT_TRUE(vmActive);
    currentState->Registers[trOBJ1] = 0xFFFFFFFF;
    currentState->Registers[trSTORE5] = 0x80000000;
    currentState->Registers[rtSTORE3] = 123456;
    EXPECT_EQ(client(), (std::vector<std::string>{
                            "",
                            "  Task:        2  |  SCHED:       1",
                            "",
                            "  OBJ1:        -1  |  OBJ2:        0",
                            "  C1:          0  |  C2:          0",
                            "  RET:         0",
                            "  INSTANCEID:  2",
                            "  PC:          0",
                            "  STORE1:      0  |  STORE2:      0",
                            "  STORE3:      123456  |  STORE4:      0",
                            "  STORE5:      -2147483648",
                            ""}));
    scheduler::vmTick();
    scheduler::vmTick();   // two instructions of task B, then task A's turn
    EXPECT_EQ(client()[1], "  Task:        1  |  SCHED:       0");
    EXPECT_EQ(client()[7], "  PC:          0");
}

TEST_F(VmMonitors, AfterTaskAIsRemovedVmstateShowsTaskB) {
    scheduler::vmInit();
    type("vmstate\n");
    while (scheduler::currentState().taskTable[0].State != nullptr) scheduler::vmTick();
    const std::vector<std::string> shown = client();
    EXPECT_EQ(shown[1], "  Task:        2  |  SCHED:       1");
    EXPECT_EQ(shown[6], "  INSTANCEID:  2");
}

TEST_F(VmMonitors, ASecondCommandOpensNothingAndClosingLetsTheNextOneOpen) {
    struct Monitor { const char* command; u32 (*window)(); };
    for (const Monitor& m : {Monitor{"vmstate", vmstate::vmstateWindow}, Monitor{"vmlog", vmlog::vmlogWindow}}) {
        focusWindow(getTerminalWindow());
        type(std::string(m.command) + "\n");
        const u32 first = m.window();
        ASSERT_NE(first, 0u) << m.command;
        focusWindow(getTerminalWindow());
        type(std::string(m.command) + "\n");
        EXPECT_EQ(m.window(), first) << m.command;
        EXPECT_EQ(getFrontWindow(), getTerminalWindow()) << m.command << ": no second window took the focus";
        closeWindow(first);
        EXPECT_EQ(m.window(), 0u) << m.command;
        focusWindow(getTerminalWindow());
        type(std::string(m.command) + "\n");
        EXPECT_NE(m.window(), 0u) << m.command;
        closeWindow(m.window());
    }
}

TEST_F(VmMonitors, VmlogOpensAnEmptyLogWindow) {
    scheduler::vmInit();
    type("vmlog\n");
    ASSERT_NE(vmlog::vmlogWindow(), 0u);
    const std::string bar = titleBar();
    EXPECT_NE(bar.find("VMLOG*"), std::string::npos) << bar;
    for (u32 i = 0; i < 20; i++) scheduler::vmTick();
    EXPECT_EQ(client(15), std::vector<std::string>(15, ""));
}

}  // namespace
