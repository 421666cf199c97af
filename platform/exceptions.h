// platform/exceptions.h
// The handlers of processor exceptions 0 to 18. Each one selects the register view of the interrupt, shows
// the fault screen with the exception's id and explanation, and halts: there is no recovery. Vectors 19 to
// 31 are reserved by the processor and get no handler; the dispatcher only acknowledges them.
#pragma once

// Adds the 19 handlers as hooks on their vectors. Called once, after isr_init.
void exceptions_init();
