// platform/tracer_commands.h
// The TRACER terminal command: lists the newest labels of the tracer's ring, or switches recording off and on.
#pragma once

// Registers TRACER ("System.Tracer Interface."); the main sequence calls it right after tracer_init.
void tracer_register_commands();
