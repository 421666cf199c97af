// platform/kassert.h
// Rules the code can check, checked: KASSERT(expression) beside the comment that states the rule. In the
// kernel a failed check ends on the fault screen, fault id "KASSERT", with the file, the line and the
// expression as the fault info; in a host build it writes the same text to standard error and aborts, so the
// test that broke the rule fails where it broke it.
#pragma once
#include "lib/types.h"

[[noreturn]] void kassert_failed(const char* file, u32 line, const char* expression);

#define KASSERT(expression) \
    ((expression) ? static_cast<void>(0) : kassert_failed(__FILE__, __LINE__, #expression))
