// platform/cpu_commands.cpp
#include "platform/cpu_commands.h"
#include "console/console.h"
#include "platform/cpu.h"
#include "terminal/terminal.h"

namespace {
void cpuCommand(PParamList) { cpu_print_info(getTerminalWindow()); }
}  // namespace

void cpu_register_commands() { registerCommand("CPU", cpuCommand, "CPU Info."); }

void cpu_print_features(u32 window) {
    char text[CPU_FEATURE_TEXT_SIZE];
    writeStringWND(cpu_feature_text(cpu_features_edx, cpu_features_ecx, text), window);
    writeStringLnWND(" ", window);
}

void cpu_print_info(u32 window) {
    writeStringWND("Vendor: ", window);
    writeStringLnWND(cpu_info.vendor, window);
    writeStringWND("CPU Clock: ", window);
    writeIntWND(static_cast<i32>(cpu_info.clockSpeed.mhz), window);
    writeStringLnWND("MHz", window);
    writeStringWND("CPU Capabilities: ", window);
    cpu_print_features(window);
}
