// vm/monitor_window.cpp
#include "vm/monitor_window.h"
#include "console/console.h"
#include "console/windows.h"

namespace vm_monitor {

u32 openMonitorWindow(const char* title) {
    const u32 handle = newWindow(MONITOR_X, MONITOR_Y, MONITOR_WIDTH, MONITOR_HEIGHT, title);
    if (handle == 0) return 0;
    clearWindow(handle);
    return handle;
}

}  // namespace vm_monitor
