// platform/isr.h
// Interrupt dispatch: every vector enters one of 256 identical entry stubs (platform/isr_stubs.S), which save
// the registers, record where they put them in isr_frame and call isr_dispatch. The dispatcher runs the up to
// 17 hooks of the vector in the order they were added, then acknowledges the interrupt controllers. Gates
// are interrupt gates, so hooks run with interrupts off. Hooks are only ever added, never removed.
#pragma once
#include "lib/types.h"

// The block an entry stub pushes, lowest address first. Above it lie the words the processor pushed: the
// error code for the vectors that carry one (8, 10 to 14 and 17), then EIP, CS and EFLAGS.
struct TInterruptRegisters {
    u32 ebp;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
    u16 ds;
    u16 es;
    u16 fs;
    u16 gs;
} __attribute__((packed));
static_assert(sizeof(TInterruptRegisters) == 36);
static_assert(__builtin_offsetof(TInterruptRegisters, eax) == 4);
static_assert(__builtin_offsetof(TInterruptRegisters, edi) == 24);
static_assert(__builtin_offsetof(TInterruptRegisters, ds) == 28);
static_assert(__builtin_offsetof(TInterruptRegisters, es) == 30);
static_assert(__builtin_offsetof(TInterruptRegisters, fs) == 32);
static_assert(__builtin_offsetof(TInterruptRegisters, gs) == 34);
using PInterruptRegisters = TInterruptRegisters*;

// EIP, CS and EFLAGS as the processor pushes them.
struct TInterruptSpecialRegisters {
    u32 eip;
    u32 cs;
    u32 eflags;
} __attribute__((packed));
static_assert(sizeof(TInterruptSpecialRegisters) == 12);
static_assert(__builtin_offsetof(TInterruptSpecialRegisters, cs) == 4);
static_assert(__builtin_offsetof(TInterruptSpecialRegisters, eflags) == 8);
using PInterruptSpecialRegisters = TInterruptSpecialRegisters*;

namespace isr {
// The processor's error code. Kept in this namespace: the file system has a TError of its own.
using TError = u32;
}  // namespace isr

using pp_hook_method = void (*)();

constexpr u32 ISR_VECTORS = 256;
constexpr u32 ISR_HOOK_SLOTS = 17;
constexpr u32 ISR_STUB_SIZE = 64;   // entry stub n starts at isr_stubs + n × 64

extern "C" {
// The 256 entry stubs (platform/isr_stubs.S).
extern u8 isr_stubs[];
// The block saved by the most recent interrupt of any vector; null until the first one.
extern PInterruptRegisters isr_frame;
// Called only by the entry stubs.
void isr_dispatch(u8 vector);
}

// The view that isr_select_view sets up over isr_frame. These pointers, isr_frame and isr_last stay named
// globals: the entry stubs write isr_frame, and the fault screen and the register viewer read the others.
extern PInterruptSpecialRegisters isr_special;
extern const isr::TError* isr_error;
extern const isr::TError isr_no_error;   // 0: what isr_error shows for vectors without an error code

// Empties every hook slot, then points gate n at entry stub n for n = 0 to 255.
void isr_init();
// Stores the hook in the lowest free slot of the vector; with all 17 taken nothing changes. A hook added
// twice runs twice.
void isr_add_hook(u8 vector, pp_hook_method hook);
// Whether the hook sits in one of the vector's slots (a driver that installs itself once asks this).
bool isr_has_hook(u8 vector, pp_hook_method hook);
// Points isr_special and isr_error at the words above isr_frame, for a vector with or without an error
// code. Does nothing while isr_frame is null.
void isr_select_view(bool has_error_code);

// A copy of the most recent interrupt's saved registers and of the four words above them, taken by the
// dispatcher before any hook runs. The block isr_frame points at lies on the stack and is reused as soon as
// the interrupt returns; only this copy still describes that interrupt afterwards (the register viewer).
struct TInterruptSnapshot {
    bool taken;                       // false until the first interrupt
    u8 vector;
    TInterruptRegisters registers;
    u32 above[4];                     // [error code,] EIP, CS, EFLAGS, as the vector pushed them
};
extern TInterruptSnapshot isr_last;
// Whether the processor pushes an error code for the vector: 8, 10 to 14 and 17.
bool isr_has_error_code(u8 vector);

// For the host tests
// The hook in a slot of a vector, null for a free slot.
pp_hook_method isr_hook(u8 vector, u32 slot);
// Every slot of every vector free again, as at load; the gates are left alone.
void isr_reset();
