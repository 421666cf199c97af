// net/udpcat.h
// The UDPCAT program: a window that listens on a UDP port, shows each datagram's bytes and answers each one
// with "KOVEX!" from the listening port, except another UDPCAT's answer (exactly "KOVEX!"), a datagram from
// port 0, and one from a source that is no single host. Closing the window unbinds the port. The datagrams of
// one card interrupt are answered as they come and shown together when the card's batch ends.
#pragma once
#include "lib/types.h"

namespace udpcat {
u32 udpcatWindow();   // the window, 0 while closed
void init();               // registers the UDPCAT command
}
