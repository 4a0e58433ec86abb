// Balanced trees, pointer sets and maps beside the standard containers doing
// the same work: BT with integer keys and LTab beside std::set, LMap beside
// std::map, PMap beside std::unordered_map.  Each is timed building from
// scattered keys, looking up present keys, and deleting them all.
#include <benchmark/benchmark.h>
#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

// Drives every container through the one template Run, which needs only Build, Find, Erase and
// Destroy; small adapter structs give the engine's C functions and the standard classes that
// shape. Keys supplies the same shuffled keys to both sides of a pair, and the PAIR macro turns
// each pair into six benchmarks. The engine's benchmarks call EnsureBlock before Run; it calls
// CkptInitialize only while OPAL_CkptData returns null.
void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// Scattered, distinct pointer-like keys (aligned like records of a zone).
std::vector<uintptr_t> Keys(int64_t n) {
  // Keys are 48 apart: n = 3 gives 0x10000, 0x10030 and 0x10060 before the shuffle. Every key is
  // thus nonzero and even, and k + 1 is never another key.
  std::vector<uintptr_t> keys(n);
  for (int64_t i = 0; i < n; i++)
    keys[i] = 0x10000 + static_cast<uintptr_t>(i) * 48;
  // The fixed seed gives the same order on every call, so an engine container and its baseline do
  // identical work.
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1804));
  return keys;
}

// The result serves only as a key or value to store and compare; nothing here dereferences it.
void *P(uintptr_t v) {
  return reinterpret_cast<void *>(v);
}

enum Phase { kBuild, kLookup, kDelete };

// One benchmark per (container, phase).  Lookups run on one container built
// beforehand; a deletion needs a fresh container each time, built with the
// timer paused.
template <class Container>
void Run(benchmark::State &state, Phase phase) {
  std::vector<uintptr_t> keys = Keys(state.range(0));
  if (phase == kLookup) {
    Container c;
    c.Build(keys);
    for (auto _ : state)
      for (uintptr_t k : keys)
        benchmark::DoNotOptimize(c.Find(k));
    c.Destroy();
  } else {
    for (auto _ : state) {
      // The timer must be running again when control reaches the pause before Destroy. Deleting
      // therefore pauses here and resumes before the erasures, while building never pauses until
      // the container is full.
      if (phase == kDelete)
        state.PauseTiming();
      Container c;
      c.Build(keys);
      if (phase == kDelete) {
        state.ResumeTiming();
        for (uintptr_t k : keys)
          c.Erase(k);
      }
      state.PauseTiming();
      // The engine adapters have no destructor, so this call is what frees their container. The
      // standard ones are emptied here with the timer paused, leaving their destructors almost
      // nothing to do after it resumes.
      c.Destroy();
      state.ResumeTiming();
    }
  }
  // One iteration handles every key, so 10 iterations over 1000 keys count as 10000 items.
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// ---- The engine's containers -------------------------------------------------

int CompareInts(void *, const void *key, const void *element) {
  uint64_t a = *static_cast<const uint64_t *>(key), b = *static_cast<const uint64_t *>(element);
  // Compares instead of subtracting, because a difference of two 64-bit values need not fit an
  // int. The second part gives 1 for greater and 0 for equal.
  return a < b ? -1 : a > b;
}

struct BTInts {
  BT *bt = BTCreate(32, sizeof(uint64_t), CompareInts, nullptr);
  void Build(const std::vector<uintptr_t> &keys) {
    // k is a uint64_t copy, so &k points at exactly the element size given to BTCreate.
    for (uint64_t k : keys) {
      BTPosition pos;
      // A search that finds nothing leaves in pos the place BTInsert uses, so each key needs its
      // own search. A key already present is skipped.
      if (!BTSearch(bt, &k, &pos))
        BTInsert(bt, &k, &pos);
    }
  }
  bool Find(uint64_t k) { return BTSearch(bt, &k, nullptr) != nullptr; }
  void Erase(uint64_t k) {
    BTPosition pos;
    if (BTSearch(bt, &k, &pos))
      BTDelete(bt, &pos);
  }
  void Destroy() { BTDestroy(bt); }
};

struct LTabSet {
  LTab *tab = LTabCreate();
  void Build(const std::vector<uintptr_t> &keys) {
    for (uintptr_t k : keys)
      LTabAdd(tab, P(k));
  }
  bool Find(uintptr_t k) { return LTabTest(tab, P(k)); }
  void Erase(uintptr_t k) { LTabRem(tab, P(k)); }
  void Destroy() { LTabDestroy(tab); }
};

// LMap and PMap share their calling shape: (map, key, value) and (map, key, out).
template <class Map, int32_t (*Set)(Map *, void *, void *), int32_t (*Get)(Map *, const void *, void **),
          void (*Unset)(Map *, const void *), void (*Free)(Map *)>
struct EngineMap {
  // Not set here: the derived struct's constructor has to fill it before Build runs.
  Map *map;
  void Build(const std::vector<uintptr_t> &keys) {
    for (uintptr_t k : keys)
      Set(map, P(k), P(k + 1));
  }
  void *Find(uintptr_t k) {
    // Starts null, so a Get that writes nothing yields null; its return code is not looked at.
    void *v = nullptr;
    Get(map, P(k), &v);
    return v;
  }
  void Erase(uintptr_t k) { Unset(map, P(k)); }
  void Destroy() { Free(map); }
};

// The functions are template arguments, fixed at compile time, so no function pointer is stored in
// the object.
struct LMapMap : EngineMap<LMap, LMapSet, LMapGet, LMapUnset, LMapDestroy> {
  // Assigned in the body because map belongs to the base and cannot be named in this constructor's
  // initializer list.
  LMapMap() { map = LMapCreate(32); }
};

struct PMapMap : EngineMap<PMap, PMapSet, PMapGet, PMapUnset, PMapDestroy> {
  PMapMap() { map = PMapCreate(); }
};

// ---- The standard baselines --------------------------------------------------

template <class Set>
struct StdSet {
  Set set;
  void Build(const std::vector<uintptr_t> &keys) {
    for (uintptr_t k : keys)
      set.insert(static_cast<typename Set::value_type>(k));
  }
  bool Find(uintptr_t k) { return set.count(static_cast<typename Set::key_type>(k)) != 0; }
  void Erase(uintptr_t k) { set.erase(static_cast<typename Set::key_type>(k)); }
  // The temporary takes over the nodes and frees them at the end of the statement.
  void Destroy() { Set().swap(set); }
};

template <class Map>
struct StdMap {
  Map map;
  void Build(const std::vector<uintptr_t> &keys) {
    for (uintptr_t k : keys)
      map[P(k)] = P(k + 1);
  }
  void *Find(uintptr_t k) {
    auto it = map.find(P(k));
    return it == map.end() ? nullptr : it->second;
  }
  void Erase(uintptr_t k) { map.erase(P(k)); }
  // Swapping also gives up an unordered_map's bucket array, which clear() could keep.
  void Destroy() { Map().swap(map); }
};

using StdIntSet = StdSet<std::set<uint64_t>>;
using StdPointerSet = StdSet<std::set<uintptr_t>>;
using StdOrderedMap = StdMap<std::map<void *, void *>>;
using StdHashMap = StdMap<std::unordered_map<void *, void *>>;

// PAIR(BT, ...) defines BM_BT_Build and BM_BTStd_Build, and likewise for the other phases. Each
// Arg becomes state.range(0), the number of keys. The last line ends in a semicolon, so uses need
// none.
#define PAIR(name, Engine, Baseline)                                                         \
  void BM_##name##_Build(benchmark::State &s) { EnsureBlock(); Run<Engine>(s, kBuild); }     \
  void BM_##name##_Lookup(benchmark::State &s) { EnsureBlock(); Run<Engine>(s, kLookup); }   \
  void BM_##name##_Delete(benchmark::State &s) { EnsureBlock(); Run<Engine>(s, kDelete); }   \
  void BM_##name##Std_Build(benchmark::State &s) { Run<Baseline>(s, kBuild); }               \
  void BM_##name##Std_Lookup(benchmark::State &s) { Run<Baseline>(s, kLookup); }             \
  void BM_##name##Std_Delete(benchmark::State &s) { Run<Baseline>(s, kDelete); }             \
  BENCHMARK(BM_##name##_Build)->Arg(1000)->Arg(100000);                                      \
  BENCHMARK(BM_##name##Std_Build)->Arg(1000)->Arg(100000);                                   \
  BENCHMARK(BM_##name##_Lookup)->Arg(1000)->Arg(100000);                                     \
  BENCHMARK(BM_##name##Std_Lookup)->Arg(1000)->Arg(100000);                                  \
  BENCHMARK(BM_##name##_Delete)->Arg(1000)->Arg(100000);                                     \
  BENCHMARK(BM_##name##Std_Delete)->Arg(1000)->Arg(100000);

PAIR(BT, BTInts, StdIntSet)
PAIR(LTab, LTabSet, StdPointerSet)
PAIR(LMap, LMapMap, StdOrderedMap)
PAIR(PMap, PMapMap, StdHashMap)

}  // namespace
