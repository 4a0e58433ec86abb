// The scratch pool (one lock, best-fit scan) beside a thread_local buffer
// per thread and malloc/free: each loop takes a buffer of the argument's
// size, writes its first and last byte, and gives it back; once on one
// thread and once on eight sharing the pool.
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/scratch.h>
#include <brevik/vmath.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

namespace {

// The unit is started on the first use, on the main thread (a benchmark's
// first thread runs there), and the pool is filled with as many buffers of
// the largest size as eight threads hold at once, so the timed loops take
// the pool's fast path only.
bool Ready() {
  static bool ready = [] {
    if (!OPAL_CkptData())
      CkptInitialize();
    VMathStartup();
    void *held[8];
    for (void *&h : held)
      h = TempAcquireFast(1 << 16);
    for (void *h : held)
      TempRelease(h);
    return true;
  }();
  return ready;
}

// Every thread that may open a checkpoint frame (a pool growth) needs its
// block; the benchmark's own threads get one on their first loop.
void EnsureBlock() {
  thread_local bool has = false;
  if (!has) {
    if (!OPAL_CkptData())
      CkptInitialize();
    has = true;
  }
}

void Touch(char *p, size_t n) {
  p[0] = 1;
  p[n - 1] = 2;
  benchmark::DoNotOptimize(p);
  benchmark::ClobberMemory();
}

void BM_TempPool(benchmark::State &state) {
  Ready();
  EnsureBlock();
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char *p = static_cast<char *>(TempAcquireFast(n));
    Touch(p, n);
    TempRelease(p);
  }
}

void BM_ThreadLocalBuffer(benchmark::State &state) {
  thread_local char *buffer = nullptr;
  thread_local size_t capacity = 0;
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (capacity < n) {
      free(buffer);
      buffer = static_cast<char *>(malloc(n));
      capacity = n;
    }
    Touch(buffer, n);
  }
}

void BM_MallocFree(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char *p = static_cast<char *>(malloc(n));
    Touch(p, n);
    free(p);
  }
}

}  // namespace

BENCHMARK(BM_TempPool)->Arg(64)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThreadLocalBuffer)->Arg(64)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();
