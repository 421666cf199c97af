// vm/vmlog.cpp
#include "vm/vmlog.h"
#include "console/windows.h"
#include "platform/tracer.h"
#include "terminal/terminal.h"
#include "vm/monitor_window.h"

namespace vmlog {

namespace {
struct State {
    u32 vmlogWindow = 0;
};
State state;

void onClose() { state.vmlogWindow = 0; }

void vmlogCommand(PParamList) {
    if (state.vmlogWindow != 0) return;
    state.vmlogWindow = vm_monitor::openMonitorWindow("VMLOG");
    if (state.vmlogWindow == 0) return;
    registerEventHandler(state.vmlogWindow, EVENT_CLOSE, onClose);
}

}  // namespace

void init() {
    tracer_push("vmlog.init");
    registerCommand("VMLOG", vmlogCommand, "View virtual-machine event log.");
}

u32 vmlogWindow() { return state.vmlogWindow; }

void reset() { state = {}; }

}  // namespace vmlog
