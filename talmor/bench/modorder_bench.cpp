// Modifier validation and ordering of 10,000 instances (a random graph,
// each instance reading up to three outputs made before it in a shuffled
// order): from scratch (every instance dropped and made again) and after
// adding one, beside a plain Kahn topological sort over the same edges
// (what a user would write instead, without incremental upkeep).
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <talmor/eval.h>

#include "scenebench.h"

namespace {

constexpr int kNodes = 10000;

// One static instance serves all three benchmarks and is passed as the callback data of the
// modifier. Position i means the same node in items and parents, and index maps an item back to
// that i, so the three must grow together.
struct World {
  Cinema *scene = nullptr;
  int32_t type = 0;
  std::vector<CineItem *> items;
  std::vector<std::vector<int>> parents;
  std::unordered_map<CineItem *, int> index;
  // Keep returns this for every instance: true in normal use, false only while the from-scratch
  // benchmark runs.
  bool keep = true;
};

// Only items already entered in index are taken, which is what lets Alloc look an item up without
// testing for a miss.
int32_t Accept(void *data, CineItem *item) {
  return static_cast<World *>(data)->index.count(item) ? 1 : 0;
}

void *Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  World *w = static_cast<World *>(data);
  // The find result is dereferenced unchecked, so an item must be in index before it can get here.
  const std::vector<int> &parents = w->parents[w->index.find(item)->second];
  CineEval2AddChannel(eval, item, 0, CINE_MODCHAN_OUTPUT);
  for (int p : parents)
    CineEval2AddChannel(eval, w->items[p], 0, CINE_MODCHAN_INPUT);
  return nullptr;
}

int32_t Keep(void *data, void *, CineItem *, void *) { return static_cast<World *>(data)->keep; }

const CineMod2Callbacks kCallbacks = {Accept,  Alloc,   nullptr, Keep,    nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

World &TheWorld() {
  static World w;
  if (!w.scene) {
    StartSceneBench();
    CinePackageDefine("modbench");
    CinePackageAddChannel("modbench", CINE_CHANNEL("f", 0, "float"), CINE_CHANNEL_END);
    PortProcessQueued();
    w.type = CineDefineType(0, 0, "modbench");
    w.scene = CinemaCreate(0);
    std::mt19937 rng(1);
    std::vector<int> rank(kNodes);
    for (int i = 0; i < kNodes; i++)
      rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    std::vector<int> byRank(kNodes);
    for (int i = 0; i < kNodes; i++)
      byRank[rank[i]] = i;
    w.parents.resize(kNodes);
    // Parents come only from lower ranks, so the graph cannot have a cycle. The item of rank 0 has
    // no lower rank and skips the draws, which also avoids a modulo by zero.
    for (int i = 0; i < kNodes; i++)
      for (int p = rank[i] ? (int)(rng() % 4) : 0; p > 0; p--) {
        // With rank[i] = 5 this picks among ranks 0 to 4. A repeated parent is dropped, so three
        // draws may leave fewer than three edges.
        int parent = byRank[rng() % rank[i]];
        if (std::find(w.parents[i].begin(), w.parents[i].end(), parent) == w.parents[i].end())
          w.parents[i].push_back(parent);
      }
    for (int i = 0; i < kNodes; i++) {
      w.items.push_back(CineItemCreate(w.scene, w.type));
      w.index[w.items.back()] = i;
    }
    CineMod2Define("benchmod", "modbench", nullptr, &kCallbacks, &w, 0);
    // The first full ordering happens here, outside any timed loop.
    CinemaFirstModifier(w.scene);
  }
  return w;
}

void BM_ValidateAndOrderFromScratch(benchmark::State &state) {
  World &w = TheWorld();
  w.keep = false;
  for (auto _ : state) {
    CineMod2Invalidate(w.scene, "benchmod");
    benchmark::DoNotOptimize(CinemaFirstModifier(w.scene));
  }
  // Restored so that the benchmark of one added item measures upkeep and not a full rebuild.
  w.keep = true;
}

void BM_ValidateAfterAddingOne(benchmark::State &state) {
  World &w = TheWorld();
  std::mt19937 rng(2);
  for (auto _ : state) {
    state.PauseTiming();
    // The new node reads two of the first kNodes items and nothing reads it, so the graph stays
    // acyclic. Its parents must be stored before index names the item, since Alloc reads them
    // through index.
    w.parents.push_back({(int)(rng() % kNodes), (int)(rng() % kNodes)});
    w.items.push_back(nullptr);
    CineItem *item = CineItemCreate(w.scene, w.type);
    w.items.back() = item;
    w.index[item] = (int)w.items.size() - 1;
    state.ResumeTiming();
    benchmark::DoNotOptimize(CinemaFirstModifier(w.scene));
  }
}

void BM_KahnSortSameEdges(benchmark::State &state) {
  World &w = TheWorld();
  // Nodes added by the other benchmark are left out, and no edge of the first kNodes points at
  // them.
  int n = kNodes;
  std::vector<std::vector<int>> readers(n);
  for (int i = 0; i < n; i++)
    for (int p : w.parents[i])
      readers[p].push_back(i);
  std::vector<int> pending(n), order, queue;
  for (auto _ : state) {
    order.clear();
    queue.clear();
    for (int i = 0; i < n; i++) {
      pending[i] = (int)w.parents[i].size();
      if (!pending[i])
        queue.push_back(i);
    }
    // The queue grows while it is walked, so it is read by position; push_back may move its
    // storage.
    for (size_t q = 0; q < queue.size(); q++) {
      int x = queue[q];
      order.push_back(x);
      for (int r : readers[x])
        if (--pending[r] == 0)
          queue.push_back(r);
    }
    benchmark::DoNotOptimize(order.data());
  }
}

BENCHMARK(BM_ValidateAndOrderFromScratch)->Unit(benchmark::kMillisecond);
// The count is fixed because each iteration enlarges the shared world for good.
BENCHMARK(BM_ValidateAfterAddingOne)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_KahnSortSameEdges)->Unit(benchmark::kMicrosecond);

}  // namespace
