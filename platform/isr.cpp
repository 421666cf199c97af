// platform/isr.cpp
#include "platform/isr.h"
#include "platform/gdt.h"
#include "platform/idt.h"
#include "platform/irq.h"
#include "platform/lowlevel.h"

namespace {
// Written by the main flow during boot, read by the dispatcher without a lock: a hook is stored as a single
// pointer into a free slot, so a dispatcher never sees a half-written one.
struct State {
    pp_hook_method hooks[ISR_VECTORS][ISR_HOOK_SLOTS];   // null = free slot
};
State state = {};
}  // namespace

extern "C" {
PInterruptRegisters isr_frame = nullptr;
}

PInterruptSpecialRegisters isr_special = nullptr;
const isr::TError* isr_error = nullptr;
const isr::TError isr_no_error = 0;
TInterruptSnapshot isr_last = {};

void isr_init() {
    isr_reset();
    const u32 stubs = static_cast<u32>(reinterpret_cast<usize>(isr_stubs));
    for (u32 v = 0; v < ISR_VECTORS; v++)
        idt_set_gate(static_cast<u8>(v), stubs + v * ISR_STUB_SIZE, GDT_KERNEL_CODE, IDT_INTERRUPT_GATE);
}

void isr_add_hook(u8 vector, pp_hook_method hook) {
    for (u32 s = 0; s < ISR_HOOK_SLOTS; s++) {
        if (state.hooks[vector][s] == nullptr) {
            state.hooks[vector][s] = hook;
            return;
        }
    }
}

bool isr_has_hook(u8 vector, pp_hook_method hook) {
    for (u32 s = 0; s < ISR_HOOK_SLOTS; s++)
        if (state.hooks[vector][s] == hook) return true;
    return false;
}

extern "C" void isr_dispatch(u8 vector) {
    if (isr_frame != nullptr) {
        isr_last.registers = *isr_frame;
        copy_bytes(reinterpret_cast<const u8*>(isr_frame) + sizeof(TInterruptRegisters), isr_last.above,
                   sizeof(isr_last.above));
        isr_last.vector = vector;
        isr_last.taken = true;
    }
    for (u32 s = 0; s < ISR_HOOK_SLOTS; s++) {
        pp_hook_method hook = state.hooks[vector][s];
        if (hook != nullptr) hook();
    }
    if (vector >= pic::SLAVE_VECTOR_BASE) outb(pic::SLAVE_COMMAND, pic::END_OF_INTERRUPT);
    outb(pic::MASTER_COMMAND, pic::END_OF_INTERRUPT);
}

void isr_select_view(bool has_error_code) {
    u8* const frame = reinterpret_cast<u8*>(isr_frame);
    if (frame == nullptr) return;
    u8* const above = frame + sizeof(TInterruptRegisters);
    if (has_error_code) {
        isr_error = reinterpret_cast<const isr::TError*>(above);
        isr_special = reinterpret_cast<PInterruptSpecialRegisters>(above + sizeof(isr::TError));
    } else {
        isr_special = reinterpret_cast<PInterruptSpecialRegisters>(above);
        isr_error = &isr_no_error;
    }
}

bool isr_has_error_code(u8 vector) { return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17; }

pp_hook_method isr_hook(u8 vector, u32 slot) { return slot < ISR_HOOK_SLOTS ? state.hooks[vector][slot] : nullptr; }
void isr_reset() { state = {}; }
