// lib/types.h
// The kernel's fixed-width integer names. Every module includes this instead of a C library header, so the
// same source builds freestanding for the kernel and as 32-bit Linux code for the host tests.
#pragma once

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using i8 = signed char;
using i16 = short;
using i32 = int;
using i64 = long long;
using usize = decltype(sizeof(0));

static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);
static_assert(sizeof(void*) == 4, "Kovex is 32-bit code, on the host too (-m32)");

// The kernel's own offset: every kernel virtual address is its physical address plus this.
constexpr u32 KERNEL_OFFSET = 0xC0000000u;

#if defined(KOVEX_HOST)
// The host test build links the C library as well. Kernel operations whose names the C library also declares
// are renamed there, so a test calls the kernel's own. Host tests include the standard and GoogleTest headers
// before any kernel header.
#define sleep kovex_sleep
#define srand kovex_srand
#endif
