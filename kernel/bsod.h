// kernel/bsod.h
// The fault screen on the display: the painter the fault stop (platform/fault.h) draws with. It closes every
// window but the root console, turns the whole screen red before the fault's text is written, and runs the
// compositor once after it, since the main loop never runs again.
#pragma once

// Registers the painter. kmain calls it once, before the console starts: from the moment the root window
// exists a fault draws on it.
void initFaultScreen();
