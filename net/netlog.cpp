// net/netlog.cpp
#include "net/netlog.h"
#include "console/console.h"
#include "console/windows.h"
#include "platform/tracer.h"
#include "net/net.h"
#include "terminal/terminal.h"

namespace netlog {

namespace {
constexpr i32 WINDOW_X = 20;
constexpr i32 WINDOW_Y = 40;
constexpr u32 WINDOW_WIDTH = 63;
constexpr u32 WINDOW_HEIGHT = 14;

void closed() { net::setNetlogWindow(0); }

void netlogCommand(PParamList) {
    if (net::netlogWindow() != 0) return;
    const u32 window = newWindow(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, "NETLOG");
    if (window == 0) return;
    clearWindow(window);
    registerEventHandler(window, EVENT_CLOSE, closed);
    net::setNetlogWindow(window);   // last: the log is written only into a finished window
}
}  // namespace

void init() {
    tracer_push("netlog.init");
    registerCommand("NETLOG", netlogCommand, "View network event log.");
}

}  // namespace netlog
