// platform/cpu_commands.cpp
#include "platform/cpu_commands.h"
#include "platform/cpu.h"
#include "terminal/terminal.h"

namespace {
void cpuCommand(PParamList) { cpu_print_info(getTerminalWindow()); }
}  // namespace

void cpu_register_commands() { registerCommand("CPU", cpuCommand, "CPU Info."); }
