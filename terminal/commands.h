// terminal/commands.h
// The terminal's own commands, registered by initTerminal in this order: VERSION, CLEAR, HELP, ECHO, TIME,
// the hidden SERIAL, REBOOT, and the hidden LOLWUT and TEST. Each writes to the terminal window.
#pragma once
#include "lib/types.h"

void registerBuiltinCommands();
