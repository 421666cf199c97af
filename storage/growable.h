// storage/growable.h
// A growable array of plain values on the kernel heap, for the lists a walk over a volume builds (cluster
// chains, directories still to visit). It doubles as it fills and never grows past what one heap block holds:
// a chain that a damaged or crafted disk makes as long as the whole volume can fail to grow, but it cannot
// ask the heap for a block it would have to refuse by stopping the machine.
#pragma once
#include "lib/types.h"
#include "platform/lowlevel.h"
#include "memory/heap.h"

template <typename T>
struct TGrowable {
    static constexpr u32 FIRST_CAPACITY = 16;

    T* items = nullptr;
    u32 count = 0;
    u32 capacity = 0;

    // False, adding nothing, once the array would outgrow one heap block.
    bool push(const T& value) {
        if (count == capacity) {
            const u32 most = kalloc_limit() / sizeof(T);
            if (capacity >= most) return false;
            const u32 grown = capacity == 0 ? FIRST_CAPACITY : (capacity > most / 2 ? most : capacity * 2);
            T* moved = static_cast<T*>(kalloc(grown * sizeof(T)));
            if (items != nullptr) {
                copy_bytes(items, moved, count * sizeof(T));
                kfree(items);
            }
            items = moved;
            capacity = grown;
        }
        items[count++] = value;
        return true;
    }

    void release() {
        if (items != nullptr) kfree(items);
        *this = {};
    }
};
