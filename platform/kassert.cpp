// platform/kassert.cpp
// The C library comes first on the host: lib/types.h renames the kernel's srand, which <cstdlib> declares.
#if defined(KOVEX_HOST)
#include <cstdio>
#include <cstdlib>
#endif
#include "platform/kassert.h"
#include "platform/fault.h"
#include "platform/lowlevel.h"

namespace {

// The path from the source folder on ("platform/timer.cpp"), whatever directory the build ran in.
const char* sourcePath(const char* file) {
    const char* last = nullptr;
    const char* before = file;
    for (const char* p = file; *p != 0; p++) {
        if (*p != '/') continue;
        before = last == nullptr ? file : last + 1;
        last = p;
    }
    return last == nullptr ? file : before;
}

// "file:line: expression", cut short at the end of the buffer. No heap: the heap may be what broke.
constexpr u32 TEXT_SIZE = 160;
char text[TEXT_SIZE];

void append(u32& at, const char* part) {
    while (*part != 0 && at + 1 < TEXT_SIZE) text[at++] = *part++;
    text[at] = 0;
}

void appendNumber(u32& at, u32 value) {
    char digits[11];
    u32 n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char reversed[11];
    for (u32 i = 0; i < n; i++) reversed[i] = digits[n - 1 - i];
    reversed[n] = 0;
    append(at, reversed);
}

}  // namespace

void kassert_failed(const char* file, u32 line, const char* expression) {
    disable_interrupts();
    u32 at = 0;
    append(at, sourcePath(file));
    append(at, ":");
    appendNumber(at, line);
    append(at, ": ");
    append(at, expression);
#if defined(KOVEX_HOST)
    std::fprintf(stderr, "KASSERT failed: %s\n", text);
    std::abort();
#else
    bsod_without_frame("KASSERT", text);
    for (;;) halt();
#endif
}
