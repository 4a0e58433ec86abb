// Caches beside the structures a user would pick instead:
//   - CacheGetSet: 8 threads getting (acquired, 80 %) and setting (20 %)
//     random slots of a slot cache small enough to trim, against an LRU of
//     std::list and std::unordered_map under one std::mutex with
//     shared_ptr data (the same keep-what-you-got guarantee);
//   - Lock: the cache's owner-tracked lock entered twice and left, against
//     std::recursive_mutex;
//   - LookupHit: 8 threads looking up keys already made in a lookup cache,
//     against std::shared_mutex over std::unordered_map<std::string>.
// Benchmark threads are not started by the thread layer: each attaches
// through the thread service for the length of the run.  The runtime is
// started on a thread of its own, which stays parked as the main thread,
// so that the benchmark threads are workers: a trim on the main thread
// also writes the cache's dump to the log, which no worker does.
#include <benchmark/benchmark.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/threadsvc.h>
#include <brevik/xcom.h>

#include <unistd.h>

#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "benchthreads.h"

namespace {

constexpr int kSlots = 256;
constexpr uint64_t kMaximum = 256 * 1024;  // bytes; sets trim the cache
constexpr int kKeys = 1024;

struct Shared {
  XObject threads;
  Cache *cache;
  std::vector<CacheSlot *> slots;
  C2 *lookup;
  std::vector<std::string> keys;
};

void FreeBlock(void *data) { delete[] static_cast<char *>(data); }

Shared *Start() {
  CkptInitialize();
  MTStartup();
  HostStartup();
  CacheStartup();  // before any "global" object: it adds its service there
  Shared *s = new Shared;
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  s->threads = XObjectQuery(global, GUIDLookup("threadservice"));
  XObjectRelease(global);
  s->cache = CacheCreate("bench", nullptr, FreeBlock);
  CacheSetAbsoluteMaxMemory(s->cache, kMaximum);
  for (int i = 0; i < kSlots; i++)
    s->slots.push_back(CacheSlotAllocate(s->cache));
  s->lookup = C2Create(
      "bench", [](const char *key, void **, void **) -> void * { return new std::string(key); },
      [](void *data) { delete static_cast<std::string *>(data); });
  for (int i = 0; i < kKeys; i++)
    s->keys.push_back("key" + std::to_string(i));
  return s;
}

Shared *Setup() {
  static Shared *shared = [] {
    auto *started = new std::promise<Shared *>;  // outlives both threads' use
    std::thread([started] {
      started->set_value(Start());
      for (;;)
        pause();  // the main thread of the run
    }).detach();
    return started->get_future().get();
  }();
  return shared;
}

uint32_t BlockSize(uint32_t r) { return 512 + r % 3584; }

void BM_CacheGetSet(benchmark::State &state) {
  Shared *s = Setup();
  Attached a(s->threads);
  std::minstd_rand rng(state.thread_index() + 1);
  for (auto _ : state) {
    uint32_t r = rng();
    CacheSlot *slot = s->slots[r % kSlots];
    if (r % 5) {
      void *data = CacheSlotGetData(slot, 1);
      benchmark::DoNotOptimize(data);
      if (data) {
        CacheSlotReleaseData(slot);
        CacheSlotRelease(slot);
      }
    } else {
      uint32_t size = BlockSize(r >> 8);
      CacheSlotSetData(slot, new char[size], 0, (int32_t)size, nullptr, 0);
    }
  }
}

// The baseline: an LRU of shared_ptr blocks under one mutex.
class MutexLru {
 public:
  std::shared_ptr<char[]> Get(int key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = index_.find(key);
    if (it == index_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->data;
  }
  void Set(int key, std::shared_ptr<char[]> data, uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      total_ -= it->second->size;
      order_.erase(it->second);
    }
    order_.push_front({key, std::move(data), size});
    index_[key] = order_.begin();
    total_ += size;
    while (total_ > kMaximum && order_.size() > 1) {
      Entry &old = order_.back();
      total_ -= old.size;
      index_.erase(old.key);
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    int key;
    std::shared_ptr<char[]> data;
    uint32_t size;
  };
  std::mutex lock_;
  std::list<Entry> order_;
  std::unordered_map<int, std::list<Entry>::iterator> index_;
  uint64_t total_ = 0;
};

void BM_MutexListLru(benchmark::State &state) {
  static MutexLru lru;
  std::minstd_rand rng(state.thread_index() + 1);
  for (auto _ : state) {
    uint32_t r = rng();
    int key = (int)(r % kSlots);
    if (r % 5) {
      std::shared_ptr<char[]> data = lru.Get(key);
      benchmark::DoNotOptimize(data.get());
    } else {
      uint32_t size = BlockSize(r >> 8);
      lru.Set(key, std::shared_ptr<char[]>(new char[size]), size);
    }
  }
}

void BM_CacheLock(benchmark::State &state) {
  Shared *s = Setup();
  Attached a(s->threads);
  for (auto _ : state) {
    CacheEnterCS(s->cache);
    CacheEnterCS(s->cache);
    CacheLeaveCS(s->cache);
    CacheLeaveCS(s->cache);
  }
}

void BM_RecursiveMutex(benchmark::State &state) {
  static std::recursive_mutex lock;
  for (auto _ : state) {
    lock.lock();
    lock.lock();
    lock.unlock();
    lock.unlock();
  }
}

void BM_LookupHit(benchmark::State &state) {
  Shared *s = Setup();
  Attached a(s->threads);
  for (const std::string &key : s->keys)
    C2Lookup(s->lookup, key.c_str());
  size_t i = (size_t)state.thread_index() * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(C2Lookup(s->lookup, s->keys[i++ % kKeys].c_str()));
  }
}

void BM_SharedMutexMap(benchmark::State &state) {
  static std::shared_mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<std::string>> map;
  static std::once_flag filled;
  Shared *s = Setup();
  std::call_once(filled, [&] {
    for (const std::string &key : s->keys)
      map.emplace(key, std::make_shared<std::string>(key));
  });
  size_t i = (size_t)state.thread_index() * 97;
  for (auto _ : state) {
    std::shared_ptr<std::string> value;
    {
      std::shared_lock<std::shared_mutex> hold(lock);
      value = map.find(s->keys[i++ % kKeys])->second;
    }
    benchmark::DoNotOptimize(value.get());
  }
}

BENCHMARK(BM_CacheGetSet)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexListLru)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheLock);
BENCHMARK(BM_RecursiveMutex);
BENCHMARK(BM_LookupHit)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedMutexMap)->Threads(8)->UseRealTime();

}  // namespace
