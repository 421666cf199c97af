// The kernel heap's kalloc/kfree on the host arena, each pattern beside the same pattern on malloc/free:
// the tracer's steady state (one 20-byte copy in, the oldest of 40 out, per push), a burst of small
// allocations freed again, rings of 4 KiB and 64 KiB objects, churn over many heap pages, and a request that must search past a page fragmented into holes too small for it
// (one block, or 31 blocks wide).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "memory/heap.h"

namespace {

constexpr int RING = 40;
constexpr u32 LABEL = 20;
constexpr int BURST = 1000;
constexpr int HOLES = 10000;

struct KernelHeap {
    KernelHeap() { fake::boot_memory(); }
    static void* alloc(u32 n) { return kalloc(n); }
    static void release(void* p) { kfree(p); }
};
struct SystemHeap {
    static void* alloc(u32 n) { return std::malloc(n); }
    static void release(void* p) { std::free(p); }
};

template <typename H>
void TracerRing(benchmark::State& state) {
    H heap;
    void* ring[RING];
    for (void*& p : ring) p = heap.alloc(LABEL);
    int oldest = 0;
    for (auto _ : state) {
        heap.release(ring[oldest]);
        ring[oldest] = heap.alloc(LABEL);
        benchmark::DoNotOptimize(ring[oldest]);
        oldest = (oldest + 1) % RING;
    }
    for (void* p : ring) heap.release(p);
}

template <typename H>
void SmallBurst(benchmark::State& state) {
    H heap;
    std::vector<void*> live(BURST);
    for (auto _ : state) {
        for (void*& p : live) p = heap.alloc(LABEL);
        benchmark::DoNotOptimize(live.data());
        for (void* p : live) heap.release(p);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

// HOLES holes of `hole` bytes, each followed by an 8-byte allocation that stays: a request one block larger
// than a hole fits none of them and is placed behind them all.
template <typename H>
std::vector<void*> fragment(H& heap, u32 hole) {
    std::vector<void*> blocks;
    for (int i = 0; i < HOLES; i++) {
        blocks.push_back(heap.alloc(hole));
        blocks.push_back(heap.alloc(8));
    }
    for (int i = 0; i < 2 * HOLES; i += 2) heap.release(blocks[i]);
    return blocks;
}

template <typename H>
void FragmentedPage(benchmark::State& state, u32 hole) {
    H heap;
    std::vector<void*> blocks = fragment(heap, hole);
    for (auto _ : state) {
        void* p = heap.alloc(hole + 8);
        benchmark::DoNotOptimize(p);
        heap.release(p);
    }
    for (int i = 1; i < 2 * HOLES; i += 2) heap.release(blocks[i]);
}

// One free and one allocation per iteration over a ring of equal objects (the oldest out, a new one in): what
// a long allocation costs, which grows with its size only where the heap reads or writes its map entries.
template <typename H>
void SizedRing(benchmark::State& state, u32 size) {
    H heap;
    void* ring[RING];
    for (void*& p : ring) p = heap.alloc(size);
    int oldest = 0;
    for (auto _ : state) {
        heap.release(ring[oldest]);
        ring[oldest] = heap.alloc(size);
        benchmark::DoNotOptimize(ring[oldest]);
        oldest = (oldest + 1) % RING;
    }
    for (void* p : ring) heap.release(p);
}

// The same churn of 4000-byte objects, a ring of CHURN_OBJECTS, with the objects spread evenly over `pages`
// heap pages that are otherwise full, taken in turn from each page: every free lands in another page than
// the one the last allocation searched. Each page's objects sit behind a spacer of its own size, so that
// the pages' map entries do not all fall on the same cache lines.
constexpr u32 CHURN_OBJECTS = 100;
constexpr u32 CHURN_SIZE = 4000;
constexpr u32 MOST_PAGES = 100;
void ChurnOverPages(benchmark::State& state, u32 pages) {
    fake::boot_memory({{1u << 20, (MOST_PAGES + 8) * 4u << 20, fake::MMAP_AVAILABLE}});
    const u32 per_page = CHURN_OBJECTS / pages;
    std::vector<void*> ring(CHURN_OBJECTS);
    for (u32 k = 0; k < pages; k++) {
        const u32 spacer = 512 * (k + 1);
        kalloc(spacer);
        for (u32 j = 0; j < per_page; j++) ring[j * pages + k] = kalloc(CHURN_SIZE);
        kalloc(HEAP_MAX_REQUEST - spacer - per_page * CHURN_SIZE);   // the rest of the page
    }
    u32 oldest = 0;
    for (auto _ : state) {
        kfree(ring[oldest]);
        ring[oldest] = kalloc(CHURN_SIZE);
        benchmark::DoNotOptimize(ring[oldest]);
        oldest = (oldest + 1) % CHURN_OBJECTS;
    }
}

// The kernel heap's map after the same fragmentation, searched by trying every start position in turn and
// checking each candidate's blocks afresh, the plain first-fit scan: only the search, for comparison with
// the whole of kalloc and kfree above.
void FragmentedPageSearchEveryStart(benchmark::State& state) {
    KernelHeap heap;
    u32 hole = static_cast<u32>(state.range(0));
    fragment(heap, hole);
    u32 n = (hole + 8) / HEAP_BLOCK_SIZE;
    const THeapEntry* map = heap_first()->map;
    for (auto _ : state) {
        u32 found = ~0u;
        for (u32 i = 0; i + n <= HEAP_BLOCKS_PER_PAGE && found == ~0u; i++) {
            bool free = true;
            for (u32 k = i; k < i + n && free; k++) free = !(map[k] & HEAP_ALLOCATED);
            if (free) found = i;
        }
        benchmark::DoNotOptimize(found);
    }
}

// The memory managers' start-up as kmain runs it, the heap's first page included: what making a heap page
// costs beside the rest of the start-up.
void HeapBoot(benchmark::State& state) {
    for (auto _ : state) fake::boot_memory();
}

// Registered as "<row>/kovex" and "<row>/reference": tools/bench/bench.py pairs the two halves of a row and
// runs them in turn.
void registerPairs() {
    benchmark::RegisterBenchmark("heap_tracer_ring/kovex", TracerRing<KernelHeap>);
    benchmark::RegisterBenchmark("heap_tracer_ring/reference", TracerRing<SystemHeap>);
    benchmark::RegisterBenchmark("heap_small_burst/kovex", SmallBurst<KernelHeap>);
    benchmark::RegisterBenchmark("heap_small_burst/reference", SmallBurst<SystemHeap>);
    for (u32 hole : {8u, 248u}) {
        const std::string row = "heap_fragmented_page_" + std::to_string(hole) + "B_holes";
        benchmark::RegisterBenchmark((row + "/kovex").c_str(), FragmentedPage<KernelHeap>, hole);
        benchmark::RegisterBenchmark((row + "/reference").c_str(), FragmentedPage<SystemHeap>, hole);
    }
    for (u32 size : {4096u, 65536u}) {
        const std::string row = "heap_ring_" + std::to_string(size / 1024) + "KiB";
        benchmark::RegisterBenchmark((row + "/kovex").c_str(), SizedRing<KernelHeap>, size);
        benchmark::RegisterBenchmark((row + "/reference").c_str(), SizedRing<SystemHeap>, size);
    }
    // Many pages in use beside one page in use, the same work: what finding a page costs as the chain grows.
    for (u32 pages : {20u, MOST_PAGES}) {
        const std::string row = "heap_churn_4000B_" + std::to_string(pages) + "_pages_vs_1";
        benchmark::RegisterBenchmark((row + "/kovex").c_str(), ChurnOverPages, pages);
        benchmark::RegisterBenchmark((row + "/reference").c_str(), ChurnOverPages, 1u);
    }
    benchmark::RegisterBenchmark("FragmentedPageSearchEveryStart", FragmentedPageSearchEveryStart)->Arg(8)->Arg(248);
    benchmark::RegisterBenchmark("HeapBoot", HeapBoot);
}

}  // namespace

int main(int argc, char** argv) {
    fake::reserve_heap_arena(MOST_PAGES + 4);
    registerPairs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
