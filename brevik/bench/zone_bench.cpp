// Zone allocators, record caches and growing pools beside malloc and the
// std::pmr pools doing the same work: scattered records of a steady
// population replaced, a batch of equal-sized records taken and given back
// (newest first and in scattered order; the zone allocator then hands its
// emptied zones back to the heap), the locked zone allocator beside the
// synchronized pool (also shared by eight threads at once, beside calloc),
// and many small task allocations released together beside a monotonic
// buffer.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/zone.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory_resource>
#include <random>
#include <vector>

namespace {

void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

const size_t kRecord = 48;

// The order in which a batch is given back: newest first, or shuffled.
std::vector<int> ReleaseOrder(int n, bool scattered) {
  std::vector<int> order(n);
  for (int i = 0; i < n; i++)
    order[i] = n - 1 - i;
  if (scattered)
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// Where the records come from: each source takes and gives back records of
// kRecord bytes.
struct ZoneSource {
  BZ *bz;
  explicit ZoneSource(BZ *(*create)(size_t) = BZCreate) : bz((EnsureBlock(), create(kRecord))) {}
  ~ZoneSource() { BZDestroy(bz); }
  void *Take() { return BZAlloc(bz); }
  void Give(void *r) { BZFree(bz, r); }
};

struct LockedZoneSource : ZoneSource {
  LockedZoneSource() : ZoneSource(BZCreateMT) {}
};

struct CacheSource {
  LeCache *cache = (EnsureBlock(), LeCacheCreate(kRecord));
  ~CacheSource() { LeCacheDestroy(cache); }
  void *Take() { return LeCacheAlloc(cache); }
  void Give(void *r) { LeCacheFree(cache, r); }
};

struct MallocSource {
  void *Take() { return calloc(1, kRecord); }
  void Give(void *r) { free(r); }
};

template <class Pool>
struct PmrSource {
  Pool pool;
  void *Take() { return pool.allocate(kRecord, 8); }
  void Give(void *r) { pool.deallocate(r, kRecord, 8); }
};
using PmrPoolSource = PmrSource<std::pmr::unsynchronized_pool_resource>;
using PmrSyncPoolSource = PmrSource<std::pmr::synchronized_pool_resource>;

// A batch of n records taken and given back, newest first or scattered.
template <class Source>
void BM_Batch(benchmark::State &state) {
  Source source;
  int n = static_cast<int>(state.range(0));
  std::vector<int> order = ReleaseOrder(n, state.range(1) != 0);
  std::vector<void *> records(n);
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      records[i] = source.Take();
      static_cast<char *>(records[i])[0] = 1;
    }
    for (int i : order)
      source.Give(records[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A steady population of n records of which 1,000 scattered ones are given
// back and taken again each time (the use of tree nodes and list records).
template <class Source>
void BM_Steady(benchmark::State &state) {
  Source source;
  int n = static_cast<int>(state.range(0));
  std::vector<void *> records(n);
  for (void *&r : records)
    r = source.Take();
  std::vector<int> picks(1000);
  std::mt19937 rng(9);
  for (int &p : picks)
    p = static_cast<int>(rng() % n);
  std::sort(picks.begin(), picks.end());
  picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
  for (auto _ : state) {
    for (int p : picks)
      source.Give(records[p]);
    for (int p : picks) {
      records[p] = source.Take();
      static_cast<char *>(records[p])[0] = 1;
    }
    benchmark::ClobberMemory();
  }
  for (void *r : records)
    source.Give(r);
  state.SetItemsProcessed(state.iterations() * picks.size());
}

BENCHMARK_TEMPLATE(BM_Steady, ZoneSource)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Steady, MallocSource)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Steady, PmrPoolSource)->Arg(100000);

// Args: {records in a batch, released scattered (1) or newest first (0)}.
#define BATCH_ARGS Args({1000, 0})->Args({1000, 1})->Args({100000, 1})
BENCHMARK_TEMPLATE(BM_Batch, ZoneSource)->BATCH_ARGS;
BENCHMARK_TEMPLATE(BM_Batch, CacheSource)->BATCH_ARGS;
BENCHMARK_TEMPLATE(BM_Batch, MallocSource)->BATCH_ARGS;
BENCHMARK_TEMPLATE(BM_Batch, PmrPoolSource)->BATCH_ARGS;
BENCHMARK_TEMPLATE(BM_Batch, LockedZoneSource)->BATCH_ARGS;
BENCHMARK_TEMPLATE(BM_Batch, PmrSyncPoolSource)->BATCH_ARGS;

// ---- One locked allocator shared by threads ---------------------------------

// Each thread takes 64 records and gives them back, scattered, from one
// source made on first use (thread-safe: a function-local static).
template <class Source>
void BM_Shared(benchmark::State &state) {
  static Source *source = new Source;
  EnsureBlock();
  std::vector<int> order = ReleaseOrder(64, true);
  void *records[64];
  for (auto _ : state) {
    for (int i = 0; i < 64; i++) {
      records[i] = source->Take();
      static_cast<char *>(records[i])[0] = 1;
    }
    for (int i : order)
      source->Give(records[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK_TEMPLATE(BM_Shared, LockedZoneSource)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Shared, PmrSyncPoolSource)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Shared, MallocSource)->Threads(1)->Threads(8)->UseRealTime();

// ---- Task memory released all together -------------------------------------

// Sizes of one task's allocations: mostly small, now and then larger.
std::vector<size_t> TaskSizes(int n) {
  std::mt19937 rng(7);
  std::vector<size_t> sizes(n);
  for (size_t &s : sizes)
    s = rng() % 16 == 0 ? 200 + rng() % 2000 : 8 + rng() % 56;
  return sizes;
}

void BM_GoPoolTask(benchmark::State &state) {
  EnsureBlock();
  std::vector<size_t> sizes = TaskSizes(static_cast<int>(state.range(0)));
  GoPool *pool = GoPoolCreate();
  for (auto _ : state) {
    for (size_t s : sizes)
      benchmark::DoNotOptimize(GoPoolAlloc(pool, s));
    GoPoolReset(pool);
  }
  state.SetItemsProcessed(state.iterations() * sizes.size());
  GoPoolDestroy(pool);
}

void BM_PmrMonotonicTask(benchmark::State &state) {
  std::vector<size_t> sizes = TaskSizes(static_cast<int>(state.range(0)));
  std::pmr::monotonic_buffer_resource pool;
  for (auto _ : state) {
    for (size_t s : sizes) {
      void *p = pool.allocate(s, 8);
      memset(p, 0, s);  // GoPoolAlloc hands out zero-filled memory
      benchmark::DoNotOptimize(p);
    }
    pool.release();
  }
  state.SetItemsProcessed(state.iterations() * sizes.size());
}

void BM_MallocTask(benchmark::State &state) {
  std::vector<size_t> sizes = TaskSizes(static_cast<int>(state.range(0)));
  std::vector<void *> blocks(sizes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); i++)
      blocks[i] = calloc(1, sizes[i]);
    for (void *b : blocks)
      free(b);
  }
  state.SetItemsProcessed(state.iterations() * sizes.size());
}

BENCHMARK(BM_GoPoolTask)->Arg(1000)->Arg(20000);
BENCHMARK(BM_PmrMonotonicTask)->Arg(1000)->Arg(20000);
BENCHMARK(BM_MallocTask)->Arg(1000)->Arg(20000);

}  // namespace
