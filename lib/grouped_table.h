// lib/grouped_table.h
// A table of SLOTS slots indexed by a wide number (an EtherType, a UDP port, a command's place) of which only
// a few are ever used. The slots lie in groups of GROUP; a group is taken from the heap, cleared, the first
// time a slot in it is made, and stays for good, so a slot never moves once it exists. A table that is all
// zero (as `= {}` leaves it) has no groups. Callers that share a table with an interrupt handler change it
// with interrupts off, as they would a plain array.
#pragma once
#include "lib/types.h"
#include "memory/heap.h"
#include "platform/lowlevel.h"

template <typename Slot, u32 SLOTS, u32 GROUP>
struct TGroupedTable {
    static constexpr u32 GROUPS = (SLOTS + GROUP - 1) / GROUP;
    Slot* groups[GROUPS];

    // The slot, or null while its group has never been made.
    Slot* find(u32 index) const {
        Slot* group = groups[index / GROUP];
        return group != nullptr ? &group[index % GROUP] : nullptr;
    }

    // The slot, its group made (cleared) first where it is not there yet.
    Slot& make(u32 index) {
        Slot*& group = groups[index / GROUP];
        if (group == nullptr) {
            Slot* fresh = static_cast<Slot*>(kalloc(GROUP * sizeof(Slot)));
            fill_bytes(fresh, 0, GROUP * sizeof(Slot));
            group = fresh;
        }
        return group[index % GROUP];
    }
};
