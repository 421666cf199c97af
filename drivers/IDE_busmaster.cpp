// drivers/IDE_busmaster.cpp
#include "drivers/IDE_busmaster.h"

namespace IDE {

namespace {
constexpr u32 PAGE_BYTES = 4u * 1024 * 1024;
constexpr u32 BUFFER_ALIGNMENT = 4;
}  // namespace

u32 describeRegions(const void* buffer, u32 bytes, TPhysicalRegion* table, u32 capacity, TTranslate translate) {
    const u32 start = reinterpret_cast<u32>(buffer);
    if (bytes == 0 || bytes % 2 != 0 || start % BUFFER_ALIGNMENT != 0) return 0;
    u32 count = 0;
    u32 done = 0;
    while (done < bytes) {
        const u32 virt = start + done;
        const u32 physical = translate(virt);
        // The region runs to the next 64 KiB boundary of the physical address, the end of the virtual page,
        // or the end of the buffer, whichever comes first.
        u32 length = REGION_BOUNDARY - physical % REGION_BOUNDARY;
        const u32 pageLeft = PAGE_BYTES - virt % PAGE_BYTES;
        if (pageLeft < length) length = pageLeft;
        if (bytes - done < length) length = bytes - done;
        if (count == capacity) return 0;
        table[count++] = {physical, static_cast<u16>(length == REGION_BOUNDARY ? 0 : length), 0};
        done += length;
    }
    table[count - 1].flags = REGION_END_OF_TABLE;
    return count;
}

}  // namespace IDE
