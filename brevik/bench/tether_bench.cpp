// Tether acquisition beside std::atomic<std::shared_ptr>, on 1 to 8 threads
// that all read one shared value:
//   - First: a thread that holds nothing acquires and lets go again (the
//     lock-free step plus its table entry), against loading a shared_ptr
//     copy and dropping it;
//   - Held: a thread that already holds the value acquires once more and
//     releases (answered from its table), against copying a shared_ptr the
//     thread already has.
// Benchmark threads are not started by the thread layer: each attaches
// through the thread service for the length of the run.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/tether.h>
#include <brevik/threadsvc.h>
#include <brevik/xcom.h>

#include <atomic>
#include <memory>

#include "benchthreads.h"

namespace {

struct Shared {
  Tether tether;
  std::atomic<std::shared_ptr<int>> pointer;
  XObject service;
};

Shared *Setup() {
  static Shared *shared = [] {
    if (!OPAL_CkptData())
      CkptInitialize();
    MTStartup();
    Shared *s = new Shared;
    static int value = 42;
    s->tether = TetherCreate(nullptr);
    TetherSetData(s->tether, &value, nullptr, 0);
    s->pointer.store(std::make_shared<int>(42));
    XObject global = XObjectAllocate("global", nullptr, nullptr);
    s->service = XObjectQuery(global, GUIDLookup("threadservice"));
    XObjectRelease(global);
    return s;
  }();
  return shared;
}

void BM_TetherAcquireFirst(benchmark::State &state) {
  Shared *s = Setup();
  Attached a(s->service);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TetherAcquireData(s->tether));
    TetherReleaseData(s->tether);
  }
}

void BM_SharedPtrLoad(benchmark::State &state) {
  Shared *s = Setup();
  for (auto _ : state) {
    std::shared_ptr<int> p = s->pointer.load();
    benchmark::DoNotOptimize(p.get());
  }
}

void BM_TetherAcquireHeld(benchmark::State &state) {
  Shared *s = Setup();
  Attached a(s->service);
  TetherAcquireData(s->tether);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TetherAcquireData(s->tether));
    TetherReleaseData(s->tether);
  }
  TetherReleaseData(s->tether);
}

void BM_SharedPtrCopyHeld(benchmark::State &state) {
  Shared *s = Setup();
  std::shared_ptr<int> held = s->pointer.load();
  for (auto _ : state) {
    std::shared_ptr<int> p = held;
    benchmark::DoNotOptimize(p.get());
  }
}

BENCHMARK(BM_TetherAcquireFirst)->ThreadRange(1, 8);
BENCHMARK(BM_SharedPtrLoad)->ThreadRange(1, 8);
BENCHMARK(BM_TetherAcquireHeld)->ThreadRange(1, 8);
BENCHMARK(BM_SharedPtrCopyHeld)->ThreadRange(1, 8);

}  // namespace
