// Locks, reader-writer locks, atomic counters and slot reads of the thread
// layer beside the C++ standard library's: each pair runs the same loop, once
// on one thread (the uncontended cost) and once on four threads sharing the
// one object.  MTLock and the critical sections are recursive locks: their
// baseline is std::recursive_mutex (std::mutex is shown beside it).
#include <brevik/ckpt.h>
#include <brevik/mt.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

// The objects are made on the first use, on the main thread (a benchmark's
// first thread runs there), which gets its checkpoint block and thread
// record first.
bool Ready() {
  static bool ready = [] {
    if (!OPAL_CkptData())
      CkptInitialize();
    MTStartup();
    return true;
  }();
  return ready;
}

MTLock TheLock() {
  static MTLock lock = (Ready(), MTCreateLock());
  return lock;
}

MTCriticalSection TheCS() {
  static MTCriticalSection cs = (Ready(), MTCreateCriticalSection());
  return cs;
}

MTRWLock TheRWLock() {
  static MTRWLock lock = (Ready(), MTCreateRWLock());
  return lock;
}

std::mutex gMutex;
std::recursive_mutex gRecursive;
std::shared_mutex gShared;
int64_t gGuarded;

void BM_MTLock(benchmark::State &state) {
  MTLock lock = TheLock();
  for (auto _ : state) {
    MTLockLock(lock);
    benchmark::DoNotOptimize(++gGuarded);
    MTLockUnlock(lock);
  }
}
BENCHMARK(BM_MTLock)->Threads(1)->Threads(4)->UseRealTime();

void BM_MTCriticalSection(benchmark::State &state) {
  MTCriticalSection cs = TheCS();
  for (auto _ : state) {
    MTEnterCS(cs);
    benchmark::DoNotOptimize(++gGuarded);
    MTLeaveCS(cs);
  }
}
BENCHMARK(BM_MTCriticalSection)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdMutex(benchmark::State &state) {
  for (auto _ : state) {
    gMutex.lock();
    benchmark::DoNotOptimize(++gGuarded);
    gMutex.unlock();
  }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdRecursiveMutex(benchmark::State &state) {
  for (auto _ : state) {
    gRecursive.lock();
    benchmark::DoNotOptimize(++gGuarded);
    gRecursive.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutex)->Threads(1)->Threads(4)->UseRealTime();

// Re-entry: the lock taken again by its holder.
void BM_MTLockNested(benchmark::State &state) {
  MTLock lock = TheLock();
  for (auto _ : state) {
    MTLockLock(lock);
    MTLockLock(lock);
    benchmark::DoNotOptimize(++gGuarded);
    MTLockUnlock(lock);
    MTLockUnlock(lock);
  }
}
BENCHMARK(BM_MTLockNested);

void BM_StdRecursiveMutexNested(benchmark::State &state) {
  for (auto _ : state) {
    gRecursive.lock();
    gRecursive.lock();
    benchmark::DoNotOptimize(++gGuarded);
    gRecursive.unlock();
    gRecursive.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutexNested);

void BM_MTRWLockRead(benchmark::State &state) {
  MTRWLock lock = TheRWLock();
  for (auto _ : state) {
    MTRWLockReadBegin(lock);
    benchmark::DoNotOptimize(gGuarded);
    MTRWLockReadEnd(lock);
  }
}
BENCHMARK(BM_MTRWLockRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdSharedMutexRead(benchmark::State &state) {
  for (auto _ : state) {
    gShared.lock_shared();
    benchmark::DoNotOptimize(gGuarded);
    gShared.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_MTRWLockWrite(benchmark::State &state) {
  MTRWLock lock = TheRWLock();
  for (auto _ : state) {
    MTRWLockWriteBegin(lock);
    benchmark::DoNotOptimize(++gGuarded);
    MTRWLockWriteEnd(lock);
  }
}
BENCHMARK(BM_MTRWLockWrite)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdSharedMutexWrite(benchmark::State &state) {
  for (auto _ : state) {
    gShared.lock();
    benchmark::DoNotOptimize(++gGuarded);
    gShared.unlock();
  }
}
BENCHMARK(BM_StdSharedMutexWrite)->Threads(1)->Threads(4)->UseRealTime();

volatile int32_t gCounter;
std::atomic<int32_t> gStdCounter;

void BM_MTIncrement(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(MTIncrement(&gCounter));
}
BENCHMARK(BM_MTIncrement)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdAtomicIncrement(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(gStdCounter.fetch_add(1) + 1);
}
BENCHMARK(BM_StdAtomicIncrement)->Threads(1)->Threads(4)->UseRealTime();

// Slot reads need the thread layer on the calling (main) thread.
MTSlot TheSlot() {
  static MTSlot slot = (Ready(), MTSlotCreate(16, nullptr, nullptr));
  return slot;
}

void BM_MTSlotGet(benchmark::State &state) {
  MTSlot slot = TheSlot();
  for (auto _ : state)
    benchmark::DoNotOptimize(MTSlotGet(slot));
}
BENCHMARK(BM_MTSlotGet);

thread_local char tSlotBlock[16];

void BM_ThreadLocal(benchmark::State &state) {
  for (auto _ : state) {
    char *p = tSlotBlock;
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ThreadLocal);

}  // namespace
