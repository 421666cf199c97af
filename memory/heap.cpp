// memory/heap.cpp
#include "memory/heap.h"
#include "platform/fault.h"
#include "platform/kassert.h"
#include "platform/log.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/pmemorymanager.h"
#include "memory/vmemorymanager.h"

namespace heap {
struct State {
    PHeapPage heap_first;     // never changes after heap_init
    PHeapPage heap_current;   // where the next search starts
    // The heap page by its address's top ten bits (heap pages are 4 MiB aligned); null where there is none.
    PHeapPage pagesByTopBits[1u << (32 - vmemorymanager::PAGE_SHIFT)];
};
// Named, not file-local: the system tests find the page chain through heap::state.heap_first.
State state;
static_assert(__builtin_offsetof(State, heap_first) == 0, "tests/system read the first page at heap::state");
}  // namespace heap

using heap::state;

namespace {
constexpr u32 PAGE_BASE_MASK = ~((1u << vmemorymanager::PAGE_SHIFT) - 1);   // 0xFFC00000
constexpr u32 NO_RUN = 0xFFFFFFFFu;
constexpr u32 TREE_LEVELS = 14;        // HEAP_RUN_LEAVES = 1 << 14: leaf k's ancestor `s` levels up is (leaves + k) >> s
constexpr u32 SMALL_RUN_BLOCKS = 4;    // allocations of up to four blocks are freed from one word of their map
constexpr u32 LONG_RUN_BLOCKS = HEAP_LONG_RUN_BLOCKS;   // set their span in the tree at once, and their map entries' ends only
static_assert(1u << TREE_LEVELS == HEAP_RUN_LEAVES);

[[noreturn]] void heap_stop(const char* info) {
    bsod_without_frame("HEAP", info);
    for (;;) halt();
}

u32 dataArea(PHeapPage page) { return reinterpret_cast<u32>(page) + HEAP_DATA_OFFSET; }

THeapRunIndex* runIndex(PHeapPage page) {
    return reinterpret_cast<THeapRunIndex*>(reinterpret_cast<u32>(page) + HEAP_RUN_INDEX_OFFSET);
}

bool isFree(const THeapEntry* map, u32 block) { return !(map[block] & HEAP_ALLOCATED); }

// One of the index's two sets of block bits, as the functions below reach it: at every level its words are
// every second one.
struct BlockSet {
    u32* words;
    u32* summaries;
    u32* tops;
    u32& word(u32 w) const { return words[2 * w]; }
    u32& summary(u32 s) const { return summaries[2 * s]; }
    u32& top(u32 t) const { return tops[2 * t]; }
};
// The readers take a const index; the set's writers are only ever handed a non-const one.
BlockSet bitSet(const THeapRunIndex* index, u32 column) {
    auto* i = const_cast<THeapRunIndex*>(index);
    return {&i->bitWords[0][column], &i->summaryWords[0][column], &i->topWords[0][column]};
}
BlockSet endBits(const THeapRunIndex* index) { return bitSet(index, HEAP_END_BITS); }
BlockSet startBits(const THeapRunIndex* index) { return bitSet(index, HEAP_START_BITS); }

// The set's lowest member at or above the block, NO_RUN for none.
u32 nextMember(const BlockSet& set, u32 block) {
    if (block >= HEAP_BLOCKS_PER_PAGE) return NO_RUN;
    u32 word = block / 32;
    const u32 bits = set.word(word) & (~0u << (block % 32));
    if (bits != 0) return 32 * word + static_cast<u32>(__builtin_ctz(bits));
    if (++word == HEAP_BIT_WORDS) return NO_RUN;
    u32 s = word / 32;
    u32 summary = set.summary(s) & (~0u << (word % 32));
    if (summary == 0) {
        if (++s == HEAP_BIT_SUMMARY_WORDS) return NO_RUN;
        u32 t = s / 32;
        u32 top = set.top(t) & (~0u << (s % 32));
        while (top == 0) {
            if (++t == HEAP_BIT_TOP_WORDS) return NO_RUN;
            top = set.top(t);
        }
        s = 32 * t + static_cast<u32>(__builtin_ctz(top));
        summary = set.summary(s);
    }
    word = 32 * s + static_cast<u32>(__builtin_ctz(summary));
    return 32 * word + static_cast<u32>(__builtin_ctz(set.word(word)));
}

u32 highestBit(u32 bits) { return 31 - static_cast<u32>(__builtin_clz(bits)); }

// The set's highest member at or below the block, NO_RUN for none.
u32 previousMember(const BlockSet& set, u32 block) {
    u32 word = block / 32;
    const u32 bits = set.word(word) & (~0u >> (31 - block % 32));
    if (bits != 0) return 32 * word + highestBit(bits);
    if (word-- == 0) return NO_RUN;
    u32 s = word / 32;
    u32 summary = set.summary(s) & (~0u >> (31 - word % 32));
    if (summary == 0) {
        if (s-- == 0) return NO_RUN;
        u32 t = s / 32;
        u32 top = set.top(t) & (~0u >> (31 - s % 32));
        while (top == 0) {
            if (t-- == 0) return NO_RUN;
            top = set.top(t);
        }
        s = 32 * t + highestBit(top);
        summary = set.summary(s);
    }
    word = 32 * s + highestBit(summary);
    return 32 * word + highestBit(set.word(word));
}

void addMember(const BlockSet& set, u32 block) {
    const u32 word = block / 32, s = word / 32;
    set.word(word) |= 1u << (block % 32);
    set.summary(s) |= 1u << (word % 32);
    set.top(s / 32) |= 1u << (s % 32);
}

void removeMember(const BlockSet& set, u32 block) {
    const u32 word = block / 32, s = word / 32;
    if ((set.word(word) &= ~(1u << (block % 32))) != 0) return;
    if ((set.summary(s) &= ~(1u << (word % 32))) != 0) return;
    set.top(s / 32) &= ~(1u << (s % 32));
}

// A long allocation's length in blocks rides in bits 3 to 7 of its second to fifth map entries, five bits
// each, lowest first (19 bits hold any length; a long allocation's inner entries have nothing else to
// say), so that its last block is found from its first entry's cache line alone.
constexpr u32 LENGTH_ENTRIES = 4, LENGTH_BITS_PER_ENTRY = 5, LENGTH_SHIFT = 3;
static_assert(HEAP_BLOCKS_PER_PAGE < 1u << (LENGTH_ENTRIES * LENGTH_BITS_PER_ENTRY));
static_assert(LONG_RUN_BLOCKS > LENGTH_ENTRIES + 1, "the length entries lie inside the allocation");
static_assert((0x1Fu << LENGTH_SHIFT & HEAP_ENTRY_BITS) == 0, "the length keeps clear of bits 0 to 2");

u32 longLength(const THeapEntry* map, u32 first) {
    u32 length = 0;
    for (u32 k = 0; k < LENGTH_ENTRIES; k++)
        length |= static_cast<u32>(map[first + 1 + k] >> LENGTH_SHIFT) << (LENGTH_BITS_PER_ENTRY * k);
    return length;
}

void setLongLength(THeapEntry* map, u32 first, u32 length) {
    for (u32 k = 0; k < LENGTH_ENTRIES; k++)
        map[first + 1 + k] = static_cast<THeapEntry>((length >> (LENGTH_BITS_PER_ENTRY * k) & 0x1Fu) << LENGTH_SHIFT);
}

// Whether the allocation whose first block is `first` is long: its second entry is an inner one, without
// `allocated` (a shorter allocation of more than one block marks it).
bool startsLongRun(const THeapEntry* map, u32 first) {
    return !(map[first] & HEAP_LAST) && !(map[first + 1] & HEAP_ALLOCATED);
}

// The first block of the long allocation whose blocks include `block`, NO_RUN where none does: the nearest
// start bit at or below it, if that allocation reaches it. The start bit of a freed run the tree has not
// been told of yet reaches no block (its length entries are clear), and no allocation lies inside that run
// (one placed there sends the run to the tree first), so no earlier allocation could reach past it either.
u32 longRunHolding(const THeapRunIndex* index, const THeapEntry* map, u32 block) {
    const u32 first = previousMember(startBits(index), block);
    if (first == NO_RUN) return NO_RUN;
    return first + longLength(map, first) > block ? first : NO_RUN;
}

// Whether the block belongs to an allocation: its map entry says so, or a long allocation spans it.
bool blockInUse(PHeapPage page, u32 block) {
    if (block >= runIndex(page)->clearedBlocks) return false;
    return (page->map[block] & HEAP_ALLOCATED) || longRunHolding(runIndex(page), page->map, block) != NO_RUN;
}

// Whether the block's map entry has no `allocated` bit: one not cleared yet counts as clear.
bool entryClear(PHeapPage page, u32 block) { return block >= runIndex(page)->clearedBlocks || isFree(page->map, block); }

// Bits a to b (a <= b <= 31) of a word.
u32 bitsFromTo(u32 a, u32 b) { return (~0u >> (31 - b)) & (~0u << a); }

// Bit j set: block 32 * leaf + j is free. Four map entries at a time: bit 0 of each byte gathered into a
// nibble by one multiplication (the partial products land on distinct bits, so nothing carries into it).
// Long allocations add their blocks between their two marked entries: the one reaching into the leaf from
// below and the one starting in it (a long allocation covers more than a leaf, so there is at most one of
// each).
u32 leafFreeMask(PHeapPage page, u32 leaf) {
    if (leaf >= HEAP_RUN_MAP_LEAVES) return 0;
    const u32 base = leaf * HEAP_RUN_LEAF_BLOCKS;
    if (base >= runIndex(page)->clearedBlocks) return ~0u;   // not cleared yet: nothing there was ever allocated
    const THeapEntry* entries = page->map + base;
    u32 allocated = 0;
    for (u32 k = 0; k < HEAP_RUN_LEAF_BLOCKS / 4; k++) {
        u32 word;
        __builtin_memcpy(&word, entries + 4 * k, 4);
        allocated |= (((word & 0x01010101u) * 0x01020408u) >> 24 & 0xFu) << (4 * k);
    }
    const THeapRunIndex* index = runIndex(page);
    if (index->longRuns == 0) return ~allocated;
    if (!(allocated & 1) && base != 0) {   // the leaf's first block is in no allocation that starts or ends there
        const u32 first = longRunHolding(index, page->map, base);
        if (first != NO_RUN) {
            const u32 last = first + longLength(page->map, first) - 1;
            allocated |= bitsFromTo(0, last - base < 31 ? last - base : 31);
        }
    }
    if (const u32 startsHere = index->bitWords[leaf][HEAP_START_BITS]) {
        const u32 first = base + static_cast<u32>(__builtin_ctz(startsHere));
        const u32 last = first + longLength(page->map, first) - 1;
        allocated |= bitsFromTo(first - base, last - base < 31 ? last - base : 31);
    }
    return ~allocated;
}

// The positions where `n` free blocks in a row start, within one leaf (1 <= n <= 32).
u32 runStarts(u32 free, u32 n) {
    u32 have = 1;
    while (have < n) {
        const u32 step = have < n - have ? have : n - have;
        free &= free >> step;
        have += step;
    }
    return free;
}

TRunNode leafNode(u32 free) {
    if (free == ~0u) return {HEAP_RUN_LEAF_BLOCKS, HEAP_RUN_LEAF_BLOCKS, HEAP_RUN_LEAF_BLOCKS};
    u32 longest = 0;
    for (u32 x = free; x != 0; x &= x >> 1) longest++;
    return {static_cast<u32>(__builtin_ctz(~free)), static_cast<u32>(__builtin_clz(~free)), longest};
}

// Blocks a node spans: the root spans every leaf, each level below half as much.
u32 spanOf(u32 node) { return (HEAP_RUN_LEAVES * HEAP_RUN_LEAF_BLOCKS) >> (31 - __builtin_clz(node)); }

// `half`: the blocks each child spans.
void combine(TRunNode* nodes, u32 node, u32 half) {
    const TRunNode& low = nodes[2 * node];
    const TRunNode& high = nodes[2 * node + 1];
    TRunNode& n = nodes[node];
    n.lowFree = low.lowFree == half ? half + high.lowFree : low.lowFree;
    n.highFree = high.highFree == half ? half + low.highFree : high.highFree;
    const u32 across = low.highFree + high.lowFree;
    n.longest = low.longest > high.longest ? low.longest : high.longest;
    if (across > n.longest) n.longest = across;
}

// A node whose whole span has become free or allocated: its summary follows, and an inner node keeps the
// mark for its children.
void applyMark(THeapRunIndex* index, u32 node, u8 mark) {
    const u32 span = mark == HEAP_SPAN_FREE ? spanOf(node) : 0;
    index->nodes[node] = {span, span, span};
    if (node < HEAP_RUN_LEAVES) index->marks[node] = mark;
}

void pushMark(THeapRunIndex* index, u32 node) {
    const u8 mark = index->marks[node];
    if (mark == HEAP_SPAN_UNMARKED) return;
    applyMark(index, 2 * node, mark);
    applyMark(index, 2 * node + 1, mark);
    index->marks[node] = HEAP_SPAN_UNMARKED;
}

// Hands every mark above leaves first to last down to the leaves, from the root down.
void pushMarksAbove(THeapRunIndex* index, u32 first, u32 last) {
    for (u32 shift = TREE_LEVELS; shift >= 1; shift--)
        for (u32 node = (HEAP_RUN_LEAVES + first) >> shift; node <= (HEAP_RUN_LEAVES + last) >> shift; node++)
            pushMark(index, node);
}

// Recomputes leaves first to last from the map, then every node above them.
void rebuild(PHeapPage page, u32 first, u32 last) {
    pushMarksAbove(runIndex(page), first, last);
    TRunNode* nodes = runIndex(page)->nodes;
    for (u32 leaf = first; leaf <= last; leaf++) nodes[HEAP_RUN_LEAVES + leaf] = leafNode(leafFreeMask(page, leaf));
    for (u32 a = (HEAP_RUN_LEAVES + first) / 2, b = (HEAP_RUN_LEAVES + last) / 2; a >= 1; a /= 2, b /= 2)
        for (u32 node = a; node <= b; node++) combine(nodes, node, spanOf(node) / 2);
}

void flushPendingFree(PHeapPage page);

void catchUp(PHeapPage page) {
    THeapRunIndex* index = runIndex(page);
    if (index->pendingBlocks != 0) flushPendingFree(page);
    for (u32 k = 0; k < index->staleCount; k++) rebuild(page, index->stale[k].first, index->stale[k].last);
    index->staleCount = 0;
}

// Notes that map entries first to last changed; the ranges merge when they touch.
[[gnu::noinline]] void markChangedSlow(THeapRunIndex* index, PHeapPage page, u32 a, u32 b) {
    for (u32 k = index->staleCount; k-- > 0;) {
        TLeafRange& r = index->stale[k];
        if (a > r.last + 1 || b + 1 < r.first) continue;
        if (a < r.first) r.first = a;
        if (b > r.last) r.last = b;
        return;
    }
    if (index->staleCount == HEAP_STALE_RANGES) catchUp(page);
    index->stale[index->staleCount++] = {a, b};
}

inline void markChanged(THeapRunIndex* index, PHeapPage page, u32 first, u32 last) {
    const u32 a = first / HEAP_RUN_LEAF_BLOCKS, b = last / HEAP_RUN_LEAF_BLOCKS;
    // Most changes fall inside the range noted last: an allocation where a block was just freed.
    if (index->staleCount != 0) {
        const TLeafRange& r = index->stale[index->staleCount - 1];
        if (a >= r.first && b <= r.last) return;
    }
    markChangedSlow(index, page, a, b);
}

// The lowest block that starts n free blocks in a row, from the tree, which must be up to date: no leaf waits
// for a rebuild and no freed run for its flush. On the way down each node entered holds the request (its
// parent said so), and the leaf reached has the run; a node that says otherwise is an index out of step with
// the map, and the search stops the machine rather than hand out blocks that are in use.
u32 searchTree(PHeapPage page, u32 n) {
    const THeapRunIndex* index = runIndex(page);
    KASSERT(index->staleCount == 0 && index->pendingBlocks == 0);
    const TRunNode* nodes = index->nodes;
    if (nodes[1].longest < n) return NO_RUN;
    const u8* marks = index->marks;
    u32 node = 1, start = 0, span = HEAP_RUN_LEAVES * HEAP_RUN_LEAF_BLOCKS;
    while (node < HEAP_RUN_LEAVES) {
        // A span marked free holds the run at its start (a marked allocated one holds none: it has no room,
        // so the walk never comes down to it); the nodes below a mark are out of date.
        if (marks[node] == HEAP_SPAN_FREE) return start;
        KASSERT(marks[node] == HEAP_SPAN_UNMARKED && nodes[node].longest >= n);
        const TRunNode& low = nodes[2 * node];
        const TRunNode& high = nodes[2 * node + 1];
        span /= 2;
        if (low.longest >= n) {
            node = 2 * node;
        } else if (low.highFree + high.lowFree >= n) {
            return start + span - low.highFree;   // the run crosses the middle of this span
        } else {
            node = 2 * node + 1;
            start += span;
        }
    }
    // A leaf whose longest run holds n: the run lies inside it.
    const u32 starts = runStarts(leafFreeMask(page, node - HEAP_RUN_LEAVES), n);
    KASSERT(nodes[node].longest >= n && starts != 0);
    return start + static_cast<u32>(__builtin_ctz(starts));
}

bool runFreeAt(const THeapEntry* map, u32 i, u32 n) {
    if (i + n > HEAP_BLOCKS_PER_PAGE) return false;
    for (u32 k = i; k < i + n; k++)
        if (!isFree(map, k)) return false;
    return true;
}

// First fit: the lowest i where blocks i to i + n - 1 are all free. When the page's first free block starts
// such a run, that is the answer; otherwise the tree knows it.
constexpr u32 FIRST_FREE_SCAN = 64;   // entries looked at one by one before the tree is asked for the first free block
u32 findRun(PHeapPage page, u32 n) {
    THeapRunIndex* index = runIndex(page);
    // The first free block is usually a few entries on from where it was last known to be at the earliest.
    // A long allocation is stepped over whole: its inner entries are clear.
    for (u32 k = 0; k < FIRST_FREE_SCAN && index->firstFree < HEAP_BLOCKS_PER_PAGE && !isFree(page->map, index->firstFree); k++)
        index->firstFree += (page->map[index->firstFree] & HEAP_FIRST) && startsLongRun(page->map, index->firstFree)
                                ? longLength(page->map, index->firstFree) : 1;
    if (index->firstFree < HEAP_BLOCKS_PER_PAGE && !isFree(page->map, index->firstFree)) {
        catchUp(page);
        const u32 first = searchTree(page, 1);
        KASSERT(first == NO_RUN || entryClear(page, first));
        index->firstFree = first == NO_RUN ? HEAP_BLOCKS_PER_PAGE : first;
    }
    if (n <= FIRST_FREE_SCAN && runFreeAt(page->map, index->firstFree, n)) return index->firstFree;
    catchUp(page);
    const u32 found = searchTree(page, n);
    // The run the tree names must be free at both ends in the map.
    KASSERT(found == NO_RUN || (found + n <= HEAP_BLOCKS_PER_PAGE && entryClear(page, found) && entryClear(page, found + n - 1)));
    return found;
}

// Sets blocks first to last, whose map entries have just been written, free or allocated in the tree: the
// nodes wholly inside the run take the mark, the leaves at its two ends are read from the map, and the nodes
// on the paths to them are combined again from the bottom up.
void setRunInTree(PHeapPage page, u32 first, u32 last, u8 mark) {
    catchUp(page);   // from here the tree is out of date only over this run
    THeapRunIndex* index = runIndex(page);
    const u32 low = first / HEAP_RUN_LEAF_BLOCKS, high = last / HEAP_RUN_LEAF_BLOCKS;
    const u32 wholeFirst = (first + HEAP_RUN_LEAF_BLOCKS - 1) / HEAP_RUN_LEAF_BLOCKS;   // whole leaves: [wholeFirst, wholeEnd)
    const u32 wholeEnd = (last + 1) / HEAP_RUN_LEAF_BLOCKS;
    const bool whole = wholeFirst < wholeEnd;
    // The leaves whose paths to the root hold every node that changes, in ascending order; where two paths
    // meet, their nodes are visited once.
    const u32 paths[4] = {low, whole ? wholeFirst : low, whole ? wholeEnd - 1 : high, high};
    for (u32 shift = TREE_LEVELS; shift >= 1; shift--)
        for (u32 k = 0, previous = 0; k < 4; k++) {
            const u32 node = (HEAP_RUN_LEAVES + paths[k]) >> shift;
            if (node != previous) pushMark(index, node);
            previous = node;
        }
    if (whole)
        for (u32 a = HEAP_RUN_LEAVES + wholeFirst, b = HEAP_RUN_LEAVES + wholeEnd; a < b; a /= 2, b /= 2) {
            if (a & 1) applyMark(index, a++, mark);
            if (b & 1) applyMark(index, --b, mark);
        }
    if (low < wholeFirst) index->nodes[HEAP_RUN_LEAVES + low] = leafNode(leafFreeMask(page, low));
    if (high >= wholeEnd) index->nodes[HEAP_RUN_LEAVES + high] = leafNode(leafFreeMask(page, high));
    for (u32 shift = 1, half = HEAP_RUN_LEAF_BLOCKS; shift <= TREE_LEVELS; shift++, half *= 2)
        for (u32 k = 0, previous = 0; k < 4; k++) {
            const u32 node = (HEAP_RUN_LEAVES + paths[k]) >> shift;
            if (node != previous && index->marks[node] == HEAP_SPAN_UNMARKED) combine(index->nodes, node, half);
            previous = node;
        }
}

// The freed long run the tree has not been told of yet is set free in it now, and its start bit, kept
// while it was pending, goes first: the tree's leaves at its ends are read with the start bits.
void flushPendingFree(PHeapPage page) {
    THeapRunIndex* index = runIndex(page);
    const u32 first = index->pendingFirst, blocks = index->pendingBlocks;
    index->pendingBlocks = 0;
    removeMember(startBits(index), first);
    index->longRuns--;
    setRunInTree(page, first, first + blocks - 1, HEAP_SPAN_FREE);
}

// Before blocks first to first + n - 1 are allocated: a pending freed run they overlap goes to the tree first,
// while the map still shows it free.
inline void beforeAllocating(PHeapPage page, THeapRunIndex* index, u32 first, u32 n) {
    if (index->pendingBlocks != 0 && first < index->pendingFirst + index->pendingBlocks && first + n > index->pendingFirst)
        flushPendingFree(page);
}

// Map entries past the highest allocation that the search reads: the first-free step and the small-run
// checks look at up to FIRST_FREE_SCAN entries from the first free block, which is at most one past it.
constexpr u32 CLEAR_AHEAD_BLOCKS = 64;
constexpr u32 CLEAR_CHUNK_BLOCKS = 4096;   // 4 KiB of map entries, and 128 words of each kind of bit
static_assert(CLEAR_CHUNK_BLOCKS % HEAP_RUN_LEAF_BLOCKS == 0 && HEAP_BLOCKS_PER_PAGE % CLEAR_CHUNK_BLOCKS == 0);

// Clears the page up to at least `block` (whole chunks), before an allocation below it is written.
void clearUpTo(PHeapPage page, THeapRunIndex* index, u32 block) {
    if (block <= index->clearedBlocks || index->clearedBlocks == HEAP_BLOCKS_PER_PAGE) return;
    u32 end = (block + CLEAR_CHUNK_BLOCKS - 1) / CLEAR_CHUNK_BLOCKS * CLEAR_CHUNK_BLOCKS;
    if (end > HEAP_BLOCKS_PER_PAGE) end = HEAP_BLOCKS_PER_PAGE;
    const u32 from = index->clearedBlocks;
    fill_bytes(page->map + from, 0, end - from);   // clears bits 0 to 2 of every entry, and the unused ones
    fill_bytes(index->bitWords[from / 32], 0, (end - from) / 32 * sizeof(index->bitWords[0]));
    index->clearedBlocks = end;
}

// Before an allocation of blocks i to i + n - 1 is written.
inline void clearAhead(PHeapPage page, THeapRunIndex* index, u32 i, u32 n) {
    if (i + n + CLEAR_AHEAD_BLOCKS > index->clearedBlocks) clearUpTo(page, index, i + n + CLEAR_AHEAD_BLOCKS);
}

// Writes the map entries of an allocation of n blocks at block i, whose entries are all clear (free): a
// long one only at its two ends, with its first and last block noted in the index; a shorter one entry by
// entry, its last block noted when it is over four blocks long.
void writeLongEnds(THeapEntry* map, u32 i, u32 n) {
    map[i] = HEAP_ALLOCATED | HEAP_FIRST;
    setLongLength(map, i, n);
    map[i + n - 1] = HEAP_ALLOCATED | HEAP_LAST;
}

void writeAllocation(PHeapPage page, THeapRunIndex* index, u32 i, u32 n) {
    clearAhead(page, index, i, n);
    if (n >= LONG_RUN_BLOCKS) {
        writeLongEnds(page->map, i, n);
        addMember(startBits(index), i);
        index->longRuns++;
        return;
    }
    fill_bytes(page->map + i, HEAP_ALLOCATED, n);
    page->map[i] |= HEAP_FIRST;
    page->map[i + n - 1] |= HEAP_LAST;
    if (n > SMALL_RUN_BLOCKS) addMember(endBits(index), i + n - 1);
}

// A fresh page's index, written in a few words: the tree says the map's three quarters of the leaves are
// free and the last quarter (past the map) allocated, as marks on the three nodes that span them, so the
// nodes below them are never read before a mark is handed down over them. Only the first chunk of the map
// is cleared now.
void resetIndex(PHeapPage page) {
    static_assert(HEAP_RUN_MAP_LEAVES * 4 == HEAP_RUN_LEAVES * 3, "nodes 2 and 6 span the map, node 7 the rest");
    THeapRunIndex* index = runIndex(page);
    index->clearedBlocks = 0;
    index->firstFree = 0;
    index->pendingBlocks = 0;
    index->staleCount = 0;
    index->longRuns = 0;
    fill_bytes(index->topWords, 0, sizeof(index->topWords));
    fill_bytes(index->summaryWords, 0, sizeof(index->summaryWords));
    applyMark(index, 2, HEAP_SPAN_FREE);
    applyMark(index, 6, HEAP_SPAN_FREE);
    applyMark(index, 7, HEAP_SPAN_ALLOCATED);
    index->marks[3] = index->marks[1] = HEAP_SPAN_UNMARKED;
    combine(index->nodes, 3, spanOf(3) / 2);
    combine(index->nodes, 1, spanOf(1) / 2);
    clearUpTo(page, index, CLEAR_AHEAD_BLOCKS);
}

// A fresh page from the lowest free virtual page at 772 or above; new_page refuses pages already mapped, so
// heap pages never land on the kernel window or on device memory. The tracer is held meanwhile: the labelled
// operations of the memory managers would otherwise allocate from the heap while it is growing, and a nested
// growth would take the same virtual page or the same block as this one.
PHeapPage createPage(PHeapPage previous) {
    bool was_held = tracer_hold();
    PHeapPage page = nullptr;
    for (u32 v = HEAP_FIRST_VIRTUAL_PAGE; page == nullptr; v++) {
        if (v >= vmemorymanager::PAGE_COUNT) heap_stop("The heap has no virtual page left to grow into.");
        if (vmemorymanager::new_page(static_cast<u16>(v))) page = reinterpret_cast<PHeapPage>(heap_page_address(static_cast<u16>(v)));
    }
    tracer_release(was_held);
    if (previous != nullptr) previous->next = reinterpret_cast<u32>(page);
    page->next = 0;
    page->previous = reinterpret_cast<u32>(previous);
    resetIndex(page);
    state.pagesByTopBits[reinterpret_cast<u32>(page) >> vmemorymanager::PAGE_SHIFT] = page;
    return page;
}

bool inDataArea(PHeapPage page, u32 address) {
    return (address & PAGE_BASE_MASK) == reinterpret_cast<u32>(page) && address >= dataArea(page);
}

// Whether the 4 MiB at `page` is a heap page.
bool listedPage(PHeapPage page) { return state.pagesByTopBits[reinterpret_cast<u32>(page) >> vmemorymanager::PAGE_SHIFT] == page; }

[[noreturn, gnu::noinline, gnu::cold]] void notInAnyPage() { heap_stop("kfree: the address is not inside any heap page."); }
// Allocations of up to four blocks are handled as one 32-bit value of their map entries: entry k is byte k.
// SMALL_RUN_ALLOCATED[n] picks bit 0 of n entries; SMALL_RUN_ENTRIES[n] is the entries of an n-block
// allocation.
constexpr u32 SMALL_RUN_ALLOCATED[SMALL_RUN_BLOCKS + 1] = {0, 0x00000001u, 0x00000101u, 0x00010101u, 0x01010101u};
constexpr u32 SMALL_RUN_ENTRIES[SMALL_RUN_BLOCKS + 1] = {0, 0x00000007u, 0x00000503u, 0x00050103u, 0x05010103u};
constexpr u32 ENTRY_BITS_IN_WORD = 0x07070707u;
constexpr u32 LAST_BITS_IN_WORD = 0x04040404u;
static_assert(HEAP_ALLOCATED == 1 && HEAP_FIRST == 2 && HEAP_LAST == 4, "the word patterns above");

u32 mapWord(const THeapEntry* map, u32 i) {
    u32 word;
    __builtin_memcpy(&word, map + i, 4);
    return word;
}
void setMapWord(THeapEntry* map, u32 i, u32 word) { __builtin_memcpy(map + i, &word, 4); }

// The entries i to i + n - 1 (n of 1 to 4) as one value, read and written in the same pieces whatever wrote
// them last: two bytes and then one for three entries. A wider access over entries just written in smaller
// pieces (or the other way round) would wait for those writes to drain, and neighbouring allocations are
// written this way one after the other.
u32 smallRunEntries(const THeapEntry* e, u32 n) {
    u16 pair;
    switch (n) {
    case 1: return e[0];
    case 2: __builtin_memcpy(&pair, e, 2); return pair;
    case 3: __builtin_memcpy(&pair, e, 2); return pair | static_cast<u32>(e[2]) << 16;
    default: return mapWord(e, 0);
    }
}
void setSmallRunEntries(THeapEntry* e, u32 n, u32 value) {
    u16 pair = static_cast<u16>(value);
    switch (n) {
    case 1: e[0] = static_cast<u8>(value); return;
    case 2: __builtin_memcpy(e, &pair, 2); return;
    case 3: __builtin_memcpy(e, &pair, 2); e[2] = static_cast<u8>(value >> 16); return;
    default: setMapWord(e, 0, value);
    }
}

// The common request: the page's first free block starts a run long enough for a small allocation.
void* takeSmallRunAtFirstFree(PHeapPage page, u32 n) {
    THeapRunIndex* index = runIndex(page);
    const u32 i = index->firstFree;
    // Near the end of the cleared part (or of the page) the search clears further first.
    if (n > SMALL_RUN_BLOCKS || i + SMALL_RUN_BLOCKS + CLEAR_AHEAD_BLOCKS > index->clearedBlocks) return nullptr;
    const u32 entries = smallRunEntries(page->map + i, n);
    if (entries & SMALL_RUN_ALLOCATED[n]) return nullptr;
    beforeAllocating(page, index, i, n);
    setSmallRunEntries(page->map + i, n, entries | SMALL_RUN_ENTRIES[n]);
    markChanged(index, page, i, i + n - 1);
    index->firstFree = i + n;
    return reinterpret_cast<void*>(dataArea(page) + HEAP_BLOCK_SIZE * i);
}

// Frees a small allocation given its first block, when its last block lies within four entries; false
// when it is longer. The four entries are read once, as a word (they were written long ago: any width will
// do), and only the allocation's own entries are written back, in the pieces kalloc reads them in.
[[gnu::always_inline]] inline bool releaseSmallRun(PHeapPage page, THeapRunIndex* index, u32 i) {
    if (i + SMALL_RUN_BLOCKS > HEAP_BLOCKS_PER_PAGE) return false;
    THeapEntry* e = page->map + i;
    const u32 entries = mapWord(e, 0);
    const u32 lasts = entries & LAST_BITS_IN_WORD;
    if (lasts == 0) return false;
    const u32 blocks = static_cast<u32>(__builtin_ctz(lasts)) / 8 + 1;
    setSmallRunEntries(e, blocks, entries & ~ENTRY_BITS_IN_WORD);
    markChanged(index, page, i, i + blocks - 1);
    return true;
}
}  // namespace

#if defined(KOVEX_HOST)
namespace {
bool isMember(const BlockSet& set, u32 block) { return (set.word(block / 32) >> (block % 32)) & 1; }

bool sameNode(const TRunNode& a, const TRunNode& b) {
    return a.lowFree == b.lowFree && a.highFree == b.highFree && a.longest == b.longest;
}

TRunNode markedNode(u32 node, u8 mark) {
    const u32 span = mark == HEAP_SPAN_FREE ? spanOf(node) : 0;
    return {span, span, span};
}

// What node stands for, under the mark `above` handed down to it (unmarked: none): false where a stored
// node, or a leaf that a mark covers, disagrees with the leaf's free blocks.
bool nodeMatchesLeaves(const THeapRunIndex* index, const u32* leafFree, u32 node, u8 above, TRunNode& summary) {
    if (node >= HEAP_RUN_LEAVES) {
        const TRunNode fromMap = leafNode(leafFree[node - HEAP_RUN_LEAVES]);
        summary = above == HEAP_SPAN_UNMARKED ? index->nodes[node] : markedNode(node, above);
        return sameNode(summary, fromMap);
    }
    const u8 mark = above != HEAP_SPAN_UNMARKED ? above : index->marks[node];
    TRunNode low{}, high{};
    const bool children = nodeMatchesLeaves(index, leafFree, 2 * node, mark, low) &&
                          nodeMatchesLeaves(index, leafFree, 2 * node + 1, mark, high);
    if (!children) return false;
    if (mark != HEAP_SPAN_UNMARKED) {
        summary = markedNode(node, mark);
        return above != HEAP_SPAN_UNMARKED || sameNode(index->nodes[node], summary);
    }
    TRunNode family[4] = {{}, {}, low, high};   // combine's layout: node 1 over its children 2 and 3
    combine(family, 1, spanOf(node) / 2);
    summary = family[1];
    return sameNode(index->nodes[node], summary);
}

// Whether each level of the set summarises the one below it; words from `clearedWords` on are not read
// (they have not been cleared) and must have no summary bit.
bool summariesHold(const BlockSet& set, u32 clearedWords) {
    for (u32 w = 0; w < HEAP_BIT_WORDS; w++)
        if (((set.summary(w / 32) >> (w % 32)) & 1) != (w < clearedWords && set.word(w) != 0)) return false;
    for (u32 s = 0; s < HEAP_BIT_SUMMARY_WORDS; s++)
        if (((set.top(s / 32) >> (s % 32)) & 1) != (set.summary(s) != 0)) return false;
    return true;
}
}  // namespace

// The whole index against the map, block by block and node by node: for the host tests, which run it
// between operations. It first brings the tree up to date, as the next search would. Which blocks are in use
// is worked out here on its own, in one pass over the map and the start and end bits.
bool heap_index_consistent(PHeapPage page) {
    catchUp(page);
    const THeapRunIndex* index = runIndex(page);
    if (index->clearedBlocks > HEAP_BLOCKS_PER_PAGE || index->clearedBlocks < index->firstFree) return false;
    const u32 clearedWords = index->clearedBlocks / 32;
    if (!summariesHold(startBits(index), clearedWords) || !summariesHold(endBits(index), clearedWords)) return false;
    static u32 leafFree[HEAP_RUN_LEAVES];
    fill_bytes(leafFree, 0, sizeof(leafFree));   // leaves past the map count as allocated
    bool inLong = false;
    u32 longFirst = 0, longLast = 0, longRuns = 0;
    for (u32 block = 0; block < index->clearedBlocks; block++) {
        const THeapEntry entry = page->map[block];
        const bool starts = isMember(startBits(index), block), ends = isMember(endBits(index), block);
        if (starts && (inLong || entry != (HEAP_ALLOCATED | HEAP_FIRST))) return false;
        if (ends && (inLong || !(entry & HEAP_LAST))) return false;   // a long allocation has no end bit
        const bool inner = inLong && block != longLast;
        // A long allocation's inner entries stay clear but for the length bits of the first few.
        if (inner && (entry & HEAP_ENTRY_BITS || (block > longFirst + LENGTH_ENTRIES && entry != 0))) return false;
        if (inLong && block == longLast && entry != (HEAP_ALLOCATED | HEAP_LAST)) return false;
        const bool inUse = (entry & HEAP_ALLOCATED) || inLong;
        if (starts) {
            longRuns++;
            inLong = true;
            longFirst = block;
            longLast = block + longLength(page->map, block) - 1;
            if (longLast < block + LONG_RUN_BLOCKS - 1 || longLast >= index->clearedBlocks) return false;
        } else if (inLong && block == longLast) {
            inLong = false;
        }
        if (!inUse) leafFree[block / 32] |= 1u << (block % 32);
        if (block < index->firstFree && !inUse) return false;
        if (block == index->firstFree && inner) return false;
    }
    if (inLong || longRuns != index->longRuns) return false;
    for (u32 block = index->clearedBlocks; block < HEAP_BLOCKS_PER_PAGE; block++) leafFree[block / 32] |= 1u << (block % 32);
    for (u32 leaf = 0; leaf < HEAP_RUN_MAP_LEAVES; leaf++)
        if (leafFreeMask(page, leaf) != leafFree[leaf]) return false;
    TRunNode root{};
    return nodeMatchesLeaves(index, leafFree, 1, HEAP_SPAN_UNMARKED, root);
}

#endif

bool heap_block_allocated(PHeapPage page, u32 block) { return blockInUse(page, block); }

void heap_init() {
    writeTaggedLn("LMM", "INIT BEGIN.");
    fill_bytes(&state, 0, sizeof(state));
    state.heap_first = state.heap_current = createPage(nullptr);
    writeTaggedLn("LMM", "INIT END.");
}

u32 kalloc_limit() { return HEAP_MAX_REQUEST; }

PHeapPage heap_first() { return state.heap_first; }
PHeapPage heap_current() { return state.heap_current; }

namespace {
// kalloc's search: the current page, then the pages after it, adding one when the last has no room.
[[gnu::noinline]] void* allocateSearching(PHeapPage page, u32 n) {
    for (;;) {
        THeapRunIndex* pageIndex = runIndex(page);
        // A request as long as the run just freed, which is the page's first free block: first fit is that
        // run, and the tree, which never heard of the free, is right again once it is taken; so is its start
        // bit, which the free left in place. Only its map entries' two ends are written again.
        if (n == pageIndex->pendingBlocks && pageIndex->firstFree == pageIndex->pendingFirst) {
            const u32 i = pageIndex->pendingFirst;
            pageIndex->pendingBlocks = 0;
            writeLongEnds(page->map, i, n);
            pageIndex->firstFree = i + n;
            return reinterpret_cast<void*>(dataArea(page) + HEAP_BLOCK_SIZE * i);
        }
        u32 i = findRun(page, n);
        if (i != NO_RUN) {
            beforeAllocating(page, pageIndex, i, n);
            THeapRunIndex* index = runIndex(page);
            writeAllocation(page, index, i, n);
            if (n >= LONG_RUN_BLOCKS) setRunInTree(page, i, i + n - 1, HEAP_SPAN_ALLOCATED);
            else markChanged(index, page, i, i + n - 1);
            if (index->firstFree == i) index->firstFree = i + n;
            return reinterpret_cast<void*>(dataArea(page) + HEAP_BLOCK_SIZE * i);
        }
        if (page->next == 0) createPage(page);
        page = reinterpret_cast<PHeapPage>(page->next);
        state.heap_current = page;
    }
}

// kfree of any address inside allocated block i: back to the allocation's first block, then on to its last.
// An inner block of a long allocation has a clear entry and its last block no `first` before it for a long
// way: the index's start bits name their first block.
[[gnu::noinline]] void releaseContaining(PHeapPage page, u32 i) {
    THeapRunIndex* index = runIndex(page);
    if (!(page->map[i] & HEAP_FIRST)) {
        const u32 longFirst = (page->map[i] & (HEAP_ALLOCATED | HEAP_LAST)) != HEAP_ALLOCATED ? longRunHolding(index, page->map, i) : NO_RUN;
        if (longFirst != NO_RUN) i = longFirst;
        while (!(page->map[i] & HEAP_FIRST) && i > 0) i--;
    }
    if (i < index->firstFree) index->firstFree = i;
    if (releaseSmallRun(page, index, i)) return;
    const u32 first = i;
    u32 last;
    if (startsLongRun(page->map, first)) {   // its inner entries are clear but for its length
        last = first + longLength(page->map, first) - 1;
        KASSERT(last < HEAP_BLOCKS_PER_PAGE && page->map[last] == (HEAP_ALLOCATED | HEAP_LAST));   // the length leads to the end
        // The run freed before this one goes to the tree while this one's entries still say allocated: the
        // flush reads the leaves at its ends from the map, and one of them may hold this run's end too. Read
        // after the clearing, that leaf would say free blocks the tree is never told of again when a request
        // of this run's length takes it straight back (allocateSearching), and they would be handed out twice.
        if (index->pendingBlocks != 0) flushPendingFree(page);
        // Its start bit, and its count in longRuns, stay until the tree is told of the free (flushPendingFree).
        page->map[first] = 0;
        setLongLength(page->map, first, 0);
        page->map[last] = 0;
    } else {
        last = nextMember(endBits(index), first);
        if (last != NO_RUN && (page->map[last] & HEAP_LAST)) {
            removeMember(endBits(index), last);
        } else {   // no end bit: the map's own last entry ends it
            last = first;
            while (!(page->map[last] & HEAP_LAST) && last + 1 < HEAP_BLOCKS_PER_PAGE) last++;
        }
        fill_bytes(page->map + first, 0, last - first + 1);   // clears bits 0 to 2 of the run, and the unused ones
    }
    if (last - first + 1 >= LONG_RUN_BLOCKS) {
        if (index->pendingBlocks != 0) flushPendingFree(page);
        index->pendingFirst = first;
        index->pendingBlocks = last - first + 1;
    } else {
        markChanged(index, page, first, last);
    }
}
}  // namespace

namespace {
// kfree's check for a block whose map entry does not say it is allocated.
[[gnu::noinline]] bool inUseBehindClearEntry(PHeapPage page, u32 block) { return blockInUse(page, block); }
}  // namespace

void* kalloc(u32 size) {
    InterruptGuard guard;   // the network interrupt allocates too; the flag is restored on return
    if (state.heap_current == nullptr) heap_stop("kalloc was called before the heap was initialised.");
    if (size > HEAP_MAX_REQUEST) heap_stop("kalloc: a request above 3 MiB cannot be placed in a heap page.");
    const u32 n = size == 0 ? 1 : (size + HEAP_BLOCK_SIZE - 1) / HEAP_BLOCK_SIZE;
    if (void* small = takeSmallRunAtFirstFree(state.heap_current, n)) return small;
    return allocateSearching(state.heap_current, n);
}

void kfree(void* pointer) {
    InterruptGuard guard;   // the network interrupt frees too; the flag is restored on return
    const u32 address = reinterpret_cast<u32>(pointer);
    // Mostly an address in the current page: the one the last allocation or free was in. Otherwise heap pages
    // are 4 MiB aligned: the page is the address's own 4 MiB, if the table of pages names it, and the map
    // entry's place does not wait for the table to answer. Null is in no page: the data area starts 1 MiB
    // into a page.
    PHeapPage page = state.heap_current;
    if (page == nullptr || !inDataArea(page, address)) {
        page = reinterpret_cast<PHeapPage>(address & PAGE_BASE_MASK);
        if (__builtin_expect(!listedPage(page) || address < dataArea(page), 0)) notInAnyPage();
    }
    // Below HEAP_BLOCKS_PER_PAGE: the data area ends with the page (memory/heap.h).
    const u32 i = (address - dataArea(page)) / HEAP_BLOCK_SIZE;
    THeapRunIndex* index = runIndex(page);
    const THeapEntry entry = page->map[i];
    // A double free, or a stray pointer into free memory (a clear entry inside a long allocation is in use,
    // and one past the cleared part says nothing).
    if (__builtin_expect(!(entry & HEAP_ALLOCATED) || i >= index->clearedBlocks, 0) && !inUseBehindClearEntry(page, i)) {
        trigger_gpf();
        return;
    }
    state.heap_current = page;
    // The common case: the allocation's own address, and a small allocation.
    if ((entry & HEAP_FIRST) && releaseSmallRun(page, index, i)) {
        if (i < index->firstFree) index->firstFree = i;
        return;
    }
    releaseContaining(page, i);
}

namespace {
using vmemorymanager::DEVICE_WINDOW_PAGE;
using vmemorymanager::DEVICE_WINDOW_PAGES;

// Whether window page `page` maps physical block `block`.
bool windowMaps(u32 page, u32 block) {
    const vmemorymanager::TPageDirEntry e = vmemorymanager::current_page_directory()->entries[page];
    return (e & vmemorymanager::PDE_PRESENT) && (e & vmemorymanager::PDE_FRAME) == block << pmemorymanager::BLOCK_SHIFT;
}

bool windowFree(u32 page) {
    return !(vmemorymanager::current_page_directory()->entries[page] & vmemorymanager::PDE_PRESENT);
}
}  // namespace

u32 kpalloc_range(u32 physical, u32 bytes) {
    const u32 first = physical >> pmemorymanager::BLOCK_SHIFT;
    const u64 end = static_cast<u64>(physical) + (bytes == 0 ? 1 : bytes);
    const u32 count = static_cast<u32>(((end - 1) >> pmemorymanager::BLOCK_SHIFT) - first + 1);
    if (count > DEVICE_WINDOW_PAGES) heap_stop("kpalloc: the device memory is larger than the device window.");
    const u32 offset = physical & ~PAGE_BASE_MASK;
    // The same blocks mapped before, in the same order: the earlier mapping serves.
    for (u32 start = DEVICE_WINDOW_PAGE; start + count <= DEVICE_WINDOW_PAGE + DEVICE_WINDOW_PAGES; start++) {
        bool same = true;
        for (u32 k = 0; k < count && same; k++) same = windowMaps(start + k, first + k);
        if (same) return (start << vmemorymanager::PAGE_SHIFT) + offset;
    }
    for (u32 start = DEVICE_WINDOW_PAGE; start + count <= DEVICE_WINDOW_PAGE + DEVICE_WINDOW_PAGES; start++) {
        bool free = true;
        for (u32 k = 0; k < count && free; k++) free = windowFree(start + k);
        if (!free) continue;
        for (u32 k = 0; k < count; k++) {
            const u16 block = static_cast<u16>(first + k);
            pmemorymanager::force_alloc_block(block, 0);   // RAM under a device block is never handed out
            vmemorymanager::map_page(static_cast<u16>(start + k), block);
        }
        return (start << vmemorymanager::PAGE_SHIFT) + offset;
    }
    heap_stop("kpalloc: the device window is full.");
}

u32 kpalloc(u32 physical) { return kpalloc_range(physical, 1) & PAGE_BASE_MASK; }
