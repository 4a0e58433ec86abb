// StrHash beside std::unordered_map and absl::flat_hash_map with the same
// keys: building a table, lookups of present and of absent keys.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/hash.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Called by the StrHash benchmarks before they create a table. The check makes repeated calls
// harmless; the map benchmarks don't need it.
void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// Names like the engine's: item and channel names with numbers.
std::vector<std::string> Keys(int n, const char *prefix) {
  std::vector<std::string> k;
  // Multiplying by 7919 modulo 1000003 scatters the numbers without repeats, since the two share
  // no factor: 1 gives 7919 and 127 gives 5710. The product is an int, so n must not exceed 271182
  // or it overflows; the largest size registered below is 100000.
  for (int i = 0; i < n; i++)
    k.push_back(std::string(prefix) + ".channel" + std::to_string(i * 7919 % 1000003));
  return k;
}

// The 1 added keeps the first key's value from being a null pointer. The values are only markers
// and must not be dereferenced.
void *Value(size_t i) {
  return reinterpret_cast<void *>(i + 1);
}

// ---- Building ---------------------------------------------------------------

void BM_StrHashBuild(benchmark::State &state) {
  EnsureBlock();
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)), "item");
  for (auto _ : state) {
    // The table is created and destroyed inside the timed loop, as the map is in BM_MapBuild, so
    // both figures include growth from a fresh table and the release.
    StrHash *t = StrHashCreate(1);
    for (size_t i = 0; i < keys.size(); i++)
      StrHashAdd(t, keys[i].c_str(), Value(i), 0);
    benchmark::DoNotOptimize(t);
    StrHashDestroy(t);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// The same build for both baselines.
template <class Map>
void BM_MapBuild(benchmark::State &state) {
  // The same keys in the same order as the StrHash build. No space is reserved, so rehashing is
  // part of the time, as is copying each key into the map.
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)), "item");
  for (auto _ : state) {
    Map m;
    for (size_t i = 0; i < keys.size(); i++)
      m.emplace(keys[i], Value(i));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// ---- Lookups (hit: present keys; miss: absent keys) ------------------------------

void BM_StrHashLookup(benchmark::State &state, bool hit) {
  EnsureBlock();
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)), "item");
  // The absent keys carry the same numbers under another prefix, such as absent.channel7919 beside
  // item.channel7919, so no probe can match a stored key.
  std::vector<std::string> probes = hit ? keys : Keys(static_cast<int>(state.range(0)), "absent");
  StrHash *t = StrHashCreate(1);
  for (size_t i = 0; i < keys.size(); i++)
    StrHashAdd(t, keys[i].c_str(), Value(i), 0);
  for (auto _ : state)
    for (const std::string &k : probes)
      benchmark::DoNotOptimize(StrHashLookup(t, k.c_str()));
  // One iteration probes the whole key set, so the rate is in single lookups. Building the table
  // is not timed.
  state.SetItemsProcessed(state.iterations() * probes.size());
  StrHashDestroy(t);
}

// Here hit is a template argument, while BM_StrHashLookup gets it as a run-time argument; either
// way it only selects the probes before timing starts.
template <class Map, bool hit>
void BM_MapLookup(benchmark::State &state) {
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)), "item");
  std::vector<std::string> probes = hit ? keys : Keys(static_cast<int>(state.range(0)), "absent");
  Map m;
  for (size_t i = 0; i < keys.size(); i++)
    m.emplace(keys[i], Value(i));
  for (auto _ : state)
    for (const std::string &k : probes)
      benchmark::DoNotOptimize(m.find(k));
  state.SetItemsProcessed(state.iterations() * probes.size());
}

using StdMap = std::unordered_map<std::string, void *>;
using AbslMap = absl::flat_hash_map<std::string, void *>;

}  // namespace

// Benchmarks run in the order they are registered, which puts StrHash and the two maps next to
// each other for building, then hits, then misses.
BENCHMARK(BM_StrHashBuild)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_MapBuild, StdMap)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_MapBuild, AbslMap)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_StrHashLookup, hit, true)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE2(BM_MapLookup, StdMap, true)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE2(BM_MapLookup, AbslMap, true)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_StrHashLookup, miss, false)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE2(BM_MapLookup, StdMap, false)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE2(BM_MapLookup, AbslMap, false)->Arg(1000)->Arg(100000);
