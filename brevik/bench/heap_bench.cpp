// StdAlloc/FreeHeap beside the C library's calloc/free and malloc/free, on
// one thread and on eight at once.
#include <benchmark/benchmark.h>
#include <brevik/heap.h>
#include <stdlib.h>

// FreeHeap is given the block's size again, unlike free, so n must be the same in both calls.
static void BM_StdAllocFreeHeap(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = StdAlloc(n);
    benchmark::DoNotOptimize(p);
    FreeHeap(p, n);
  }
}

static void BM_CallocFree(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // calloc returns zeroed memory and malloc doesn't, so the gap between these two baselines
    // shows the cost of clearing.
    void *p = calloc(1, n);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

static void BM_MallocFree(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = malloc(n);
    // Without this the compiler may remove a malloc and free pair whose block is never used.
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

// A batch of live blocks of mixed sizes, released in allocation order.
static void BM_StdAllocBatch(benchmark::State &state) {
  void *blocks[64];
  for (auto _ : state) {
    // Sizes run from 16 to 1528 bytes in steps of 24. The release loop works out each size again
    // with the same formula, so the two must be changed together.
    for (int i = 0; i < 64; i++)
      blocks[i] = StdAlloc(static_cast<size_t>(16 + i * 24));
    for (int i = 0; i < 64; i++)
      FreeHeap(blocks[i], static_cast<size_t>(16 + i * 24));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

static void BM_CallocBatch(benchmark::State &state) {
  void *blocks[64];
  for (auto _ : state) {
    for (int i = 0; i < 64; i++)
      blocks[i] = calloc(1, static_cast<size_t>(16 + i * 24));
    for (int i = 0; i < 64; i++)
      free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

// With Threads(8) the whole function runs on eight threads at once. Each thread frees only blocks
// it allocated itself.
BENCHMARK(BM_StdAllocFreeHeap)->Arg(64)->Arg(4096)->Threads(1)->Threads(8);
BENCHMARK(BM_CallocFree)->Arg(64)->Arg(4096)->Threads(1)->Threads(8);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096)->Threads(1)->Threads(8);
BENCHMARK(BM_StdAllocBatch)->Threads(1)->Threads(8);
BENCHMARK(BM_CallocBatch)->Threads(1)->Threads(8);
