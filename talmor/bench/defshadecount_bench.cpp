// The default-shader evaluation counter: every evaluation of a default
// shader layer adds one, on every render thread.  The counter is one
// shared relaxed atomic; beside it, per-thread counters (each on its own
// cache line) summed when read, at 1 and 8 threads.
#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace {

std::atomic<int32_t> gShared;

void BM_SharedAtomicCounter(benchmark::State &state) {
  for (auto _ : state)
    gShared.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}

struct alignas(64) Slot {
  std::atomic<int32_t> count;
};
Slot gSlots[64];

void BM_PerThreadCounters(benchmark::State &state) {
  std::atomic<int32_t> &mine = gSlots[state.thread_index() % 64].count;
  for (auto _ : state)  // only this thread writes its slot; readers sum all of them
    mine.store(mine.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SharedAtomicCounter)->Threads(1)->Threads(8);
BENCHMARK(BM_PerThreadCounters)->Threads(1)->Threads(8);

}  // namespace
