// net/udpcat.h
// The UDPCAT program: a window that listens on a UDP port, shows each datagram's bytes and answers every one
// with "KOVEX!" from the listening port. Closing the window unbinds the port.
#pragma once
#include "lib/types.h"

namespace udpcat {
extern u32 udpcatWindow;   // 0 while closed
void init();               // registers the UDPCAT command
}
