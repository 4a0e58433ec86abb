// Link graphs beside the adjacency a user would write instead: an
// std::unordered_map from key to a std::vector of linked keys (one map per
// direction).  Both hold 20000 word keys with 8 forward links each, read in
// a shuffled order: the forward count, the key at an index, the index of a
// linked key (test), and building the whole graph (add, undo suspended; the
// map checks for a present link as the graph does, and keeps both
// directions).  The graph's keys hash through the client's callback.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/hygraph.h>
#include <brevik/undo.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const uintptr_t kKeys = 20000;
const int kLinks = 8;

uint32_t Hash(void *, const void *key) {
  uint64_t k = (uint64_t)(uintptr_t)key * 0x9E3779B97F4A7C15ull;
  return (uint32_t)(k >> 32);
}
int32_t Compare(void *, const void *a, const void *b) { return a == b ? 0 : 1; }

const HyGraphDef kDef = {0, Hash, nullptr, Compare, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

inline const void *Key(uintptr_t k) { return (const void *)k; }

// The links of the sample graph, in adding order.
std::vector<std::pair<uintptr_t, uintptr_t>> Links() {
  std::vector<std::pair<uintptr_t, uintptr_t>> links;
  std::mt19937 rng(1804);
  for (uintptr_t s = 1; s <= kKeys; s++)
    for (int i = 0; i < kLinks; i++)
      links.emplace_back(s, 1 + rng() % kKeys);
  return links;
}

struct MapGraph {
  std::unordered_map<uintptr_t, std::vector<uintptr_t>> fwd, rev;
  void Add(uintptr_t s, uintptr_t t) {
    std::vector<uintptr_t> &f = fwd[s];
    if (std::find(f.begin(), f.end(), t) != f.end())
      return;
    f.push_back(t);
    rev[t].push_back(s);
  }
};

void Start() {
  static bool started = [] {
    if (!OPAL_CkptData())
      CkptInitialize();
    return HyGraphStartup() == 1;
  }();
  (void)started;
}

HyGraph *Build(const std::vector<std::pair<uintptr_t, uintptr_t>> &links) {
  HyGraph *g = HyGraphCreate(&kDef, nullptr);
  for (const auto &l : links)
    HyGraphAddLink(g, Key(l.first), Key(l.second));
  return g;
}

struct Sample {
  std::vector<std::pair<uintptr_t, uintptr_t>> links = Links();
  HyGraph *graph;
  MapGraph map;
  std::vector<uintptr_t> order;  // keys in a shuffled order
  Sample() {
    Start();
    graph = Build(links);
    for (const auto &l : links)
      map.Add(l.first, l.second);
    std::mt19937 rng(25);
    for (int i = 0; i < 4096; i++)
      order.push_back(1 + rng() % kKeys);
  }
};

const Sample &S() {
  static Sample sample;
  return sample;
}

void BM_Count_HyGraph(benchmark::State &state) {
  const Sample &s = S();
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(HyGraphFwdCount(s.graph, Key(s.order[i++ & 4095])));
}
BENCHMARK(BM_Count_HyGraph);

void BM_Count_UnorderedMap(benchmark::State &state) {
  const Sample &s = S();
  size_t i = 0;
  for (auto _ : state) {
    auto it = s.map.fwd.find(s.order[i++ & 4095]);
    benchmark::DoNotOptimize(it == s.map.fwd.end() ? 0 : it->second.size());
  }
}
BENCHMARK(BM_Count_UnorderedMap);

void BM_ByIndex_HyGraph(benchmark::State &state) {
  const Sample &s = S();
  size_t i = 0;
  for (auto _ : state) {
    uintptr_t k = s.order[i & 4095];
    benchmark::DoNotOptimize(HyGraphFwdByIndex(s.graph, Key(k), (int32_t)(i++ % 4)));
  }
}
BENCHMARK(BM_ByIndex_HyGraph);

void BM_ByIndex_UnorderedMap(benchmark::State &state) {
  const Sample &s = S();
  size_t i = 0;
  for (auto _ : state) {
    auto it = s.map.fwd.find(s.order[i & 4095]);
    size_t at = i++ % 4;
    benchmark::DoNotOptimize(it == s.map.fwd.end() || at >= it->second.size() ? 0 : it->second[at]);
  }
}
BENCHMARK(BM_ByIndex_UnorderedMap);

// The index of a key that is linked (the links' own order) or not.
void BM_Test_HyGraph(benchmark::State &state) {
  const Sample &s = S();
  size_t i = 0;
  for (auto _ : state) {
    const auto &l = s.links[(i * 7919) % s.links.size()];
    uintptr_t other = i++ & 1 ? l.second : l.second + 1;
    benchmark::DoNotOptimize(HyGraphFwdTest(s.graph, Key(l.first), Key(other)));
  }
}
BENCHMARK(BM_Test_HyGraph);

void BM_Test_UnorderedMap(benchmark::State &state) {
  const Sample &s = S();
  size_t i = 0;
  for (auto _ : state) {
    const auto &l = s.links[(i * 7919) % s.links.size()];
    uintptr_t other = i++ & 1 ? l.second : l.second + 1;
    auto it = s.map.fwd.find(l.first);
    long at = -1;
    if (it != s.map.fwd.end()) {
      auto f = std::find(it->second.begin(), it->second.end(), other);
      at = f == it->second.end() ? -1 : f - it->second.begin();
    }
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_Test_UnorderedMap);

// Building the whole graph: 160000 links over 20000 keys.
void BM_Add_HyGraph(benchmark::State &state) {
  const Sample &s = S();
  for (auto _ : state) {
    HyGraph *g = Build(s.links);
    state.PauseTiming();
    HyGraphDestroy(g);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)s.links.size());
}
BENCHMARK(BM_Add_HyGraph)->Unit(benchmark::kMillisecond);

void BM_Add_UnorderedMap(benchmark::State &state) {
  const Sample &s = S();
  for (auto _ : state) {
    MapGraph *m = new MapGraph;
    for (const auto &l : s.links)
      m->Add(l.first, l.second);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)s.links.size());
}
BENCHMARK(BM_Add_UnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace
