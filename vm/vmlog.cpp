// vm/vmlog.cpp
#include "vm/vmlog.h"
#include "console/windows.h"
#include "platform/tracer.h"
#include "terminal/terminal.h"
#include "vm/monitor_window.h"

namespace vmlog {

u32 vmlogWindow = 0;

namespace {

void onClose() { vmlogWindow = 0; }

void vmlogCommand(PParamList) {
    if (vmlogWindow != 0) return;
    vmlogWindow = vm_monitor::openMonitorWindow("VMLOG");
    if (vmlogWindow == 0) return;
    registerEventHandler(vmlogWindow, EVENT_CLOSE, onClose);
}

}  // namespace

void init() {
    tracer_push("vmlog.init");
    registerCommand("VMLOG", vmlogCommand, "View virtual-machine event log.");
}

}  // namespace vmlog
