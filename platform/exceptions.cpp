// platform/exceptions.cpp
#include "platform/exceptions.h"
#include "platform/fault.h"
#include "platform/log.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"

namespace {

struct TExceptionInfo {
    const char* fault_id;
    const char* fault_info;
    const char* line;       // written after the fault screen, should a non-maskable interrupt wake it
    bool has_error_code;    // the processor pushes an error code for this vector
};

// Indexed by vector. The texts are the system's own, spelling included.
constexpr TExceptionInfo EXCEPTIONS[] = {
    {"DBZ", "Divide By Zero Exception.", "Divide by Zero Exception.", false},
    {"DE", "Debug Exception", "Debug Exception.", false},
    {"NMI", "Non-Maskable Interrupt Exception.", "NMI Exception.", false},
    {"BE", "Breakpoint Exception.", "Breakpoint Exception", false},
    {"IDO", "Into Detected Overflow Exception.", "IDO Exception.", false},
    {"OOB", "Out of Bouunds Exception.", "OOB Exception.", false},
    {"IO", "Invalid OPCode Exception.", "Invalid OPCode Exception.", false},
    {"NC", "No Coprocessor Exception.", "No Coprocessor Exception.", false},
    {"DF", "Double Fault.", "Double Fault.", true},
    {"CSO", "Coprocessor Seg Overrun Exception.", "Coprocessor Seg Overrun Exception.", false},
    {"TSS", "Bad TSS Exception.", "Bad TSS Exception.", true},
    {"SNS", "Segment Not Present Exception.", "Segment Not Present Exception.", true},
    {"SF", "Stack Fault Exception.", "Stack Fault Exception.", true},
    {"GPF", "General Protection Fault.", "General Protection Fault.", true},
    {"PF", "Page Fault.", "Page Fault.", true},
    {"UI", "Unknown Interrupt Exception.", "Unknown Interrupt Exception.", false},
    {"CF", "Coprocessor Fault Exception.", "Coprocessor Fault Exception.", false},
    {"AC", "Alignment Check Exception.", "Alignment Check Exception.", true},
    {"MC", "Machine Check Exception.", "Machine Check Exception.", false},
};
constexpr u32 HANDLED_EXCEPTIONS = sizeof(EXCEPTIONS) / sizeof(EXCEPTIONS[0]);
static_assert(HANDLED_EXCEPTIONS == 19);

// The order in which the handlers are registered.
constexpr u8 REGISTRATION_ORDER[] = {17, 3, 10, 16, 9, 1, 0, 8, 13, 4, 6, 18, 7, 2, 5, 14, 12, 11, 15};
static_assert(sizeof(REGISTRATION_ORDER) == HANDLED_EXCEPTIONS);

template <u8 Vector>
void exceptionHandler() {
    static_assert(Vector < HANDLED_EXCEPTIONS);
    const TExceptionInfo& e = EXCEPTIONS[Vector];
    disable_interrupts();
    isr_select_view(e.has_error_code);
    bsod(e.fault_id, e.fault_info);
    writeStringLn(e.line);
    halt();
}

// One hook per vector, indexed by vector.
constexpr pp_hook_method HANDLERS[] = {
    &exceptionHandler<0>,  &exceptionHandler<1>,  &exceptionHandler<2>,  &exceptionHandler<3>,
    &exceptionHandler<4>,  &exceptionHandler<5>,  &exceptionHandler<6>,  &exceptionHandler<7>,
    &exceptionHandler<8>,  &exceptionHandler<9>,  &exceptionHandler<10>, &exceptionHandler<11>,
    &exceptionHandler<12>, &exceptionHandler<13>, &exceptionHandler<14>, &exceptionHandler<15>,
    &exceptionHandler<16>, &exceptionHandler<17>, &exceptionHandler<18>,
};
static_assert(sizeof(HANDLERS) / sizeof(HANDLERS[0]) == HANDLED_EXCEPTIONS);

}  // namespace

void exceptions_init() {
    for (u8 vector : REGISTRATION_ORDER) isr_add_hook(vector, HANDLERS[vector]);
}
