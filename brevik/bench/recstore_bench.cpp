// Record store operations at several store sizes, so that flatness can be
// read across the rows: a mixed batch (create a record with data, resize
// another one, delete the one created) on stores of 10^3, 10^4 and 10^5
// records, and the create, resize and delete of 10^5 records from an empty
// store with the rate of each phase.  Stores are files in /tmp.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <brevik/recstore.h>
#include "benchstreams.h"

namespace {

constexpr uint32_t kIMAG = 0x494D4147u, kBLKS = 0x424C4B53u;
char gData[4096];

const char *Path() {
  static char path[64];
  return path[0] ? path : BenchTempPath(path, "recbench");
}

void Setup() { BenchStartStreams(); }

// Record i: every other one under one of 100 parents.
bool Select(RecordStore s, uint32_t i) {
  char name[32];
  RecBase(s, RECBASE_CLEAR);
  if (i % 2) {
    snprintf(name, sizeof name, "parent%u", i % 100);
    if (RecSelect(s, kIMAG, name, nullptr) < 0 || RecBase(s, RECBASE_PUSH) < 0)
      return false;
  }
  snprintf(name, sizeof name, "record%u", i);
  return RecSelect(s, kBLKS, name, nullptr) >= 0;
}

bool Put(RecordStore s, uint32_t i, uint32_t size) {
  return Select(s, i) && RecSetSize(s, size) == 0 && RecWrite(s, gData, 0, size) == 0;
}

bool Remove(RecordStore s, uint32_t i) { return Select(s, i) && RecDelete(s) == 0; }

void BM_RecStoreMixed(benchmark::State &state) {
  Setup();
  const uint32_t n = (uint32_t)state.range(0);
  RecordStore s = nullptr;
  if (RecordStoreOpen(Path(), "imagarch", RECSTORE_WRITE, &s) < 0) {
    state.SkipWithError("cannot create the store");
    return;
  }
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < n; i++)
    if (!Put(s, i, 32 + rng() % 512)) {
      state.SkipWithError("filling the store failed");
      break;
    }
  uint32_t next = n;
  for (auto _ : state) {
    for (int k = 0; k < 1000; k++) {
      uint32_t fresh = next++;
      if (!Put(s, fresh, 32 + rng() % 512) || !Put(s, rng() % n, 32 + rng() % 2048) ||
          !Remove(s, fresh)) {
        state.SkipWithError("an operation failed");
        break;
      }
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * 3000);
  XObjectRelease(s);
  unlink(Path());
}
BENCHMARK(BM_RecStoreMixed)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RecStoreCreateResizeDelete(benchmark::State &state) {
  Setup();
  constexpr uint32_t kRecords = 100000;
  using Clock = std::chrono::steady_clock;
  double create = 0, resize = 0, remove = 0;
  for (auto _ : state) {
    RecordStore s = nullptr;
    if (RecordStoreOpen(Path(), "imagarch", RECSTORE_WRITE, &s) < 0) {
      state.SkipWithError("cannot create the store");
      break;
    }
    bool ok = true;
    Clock::time_point t0 = Clock::now();
    for (uint32_t i = 0; ok && i < kRecords; i++)
      ok = Put(s, i, 64);
    Clock::time_point t1 = Clock::now();
    for (uint32_t i = 0; ok && i < kRecords; i++)
      ok = Put(s, i, 128);
    Clock::time_point t2 = Clock::now();
    for (uint32_t i = 0; ok && i < kRecords; i++)
      ok = Remove(s, i);
    Clock::time_point t3 = Clock::now();
    XObjectRelease(s);
    if (!ok) {
      state.SkipWithError("an operation failed");
      break;
    }
    create += std::chrono::duration<double>(t1 - t0).count();
    resize += std::chrono::duration<double>(t2 - t1).count();
    remove += std::chrono::duration<double>(t3 - t2).count();
  }
  double runs = (double)state.iterations();
  state.counters["create/s"] = kRecords * runs / create;
  state.counters["resize/s"] = kRecords * runs / resize;
  state.counters["delete/s"] = kRecords * runs / remove;
  state.SetItemsProcessed((int64_t)state.iterations() * 3 * kRecords);
  unlink(Path());
}
BENCHMARK(BM_RecStoreCreateResizeDelete)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
