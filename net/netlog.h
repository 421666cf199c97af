// net/netlog.h
// The NETLOG program: a window that shows the network event log while it is open.
#pragma once

namespace netlog {
void init();   // registers the NETLOG command
}
