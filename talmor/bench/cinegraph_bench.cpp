// Scene graphs: a chain of n items linked in the "parent" tree, each new
// item under the last (its cycle check included), then the closing link
// from the top to the bottom, refused as a cycle (1,000 and 10,000 items:
// the ratio shows whether linking grows faster than n).  Beside it what a
// user would write for the same check: forward adjacency lists and an
// iterative depth-first search from the target for the source before each
// insert, with a visit stamp per node.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include <brevik/hygraph.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

int32_t ChainType() {
  static int32_t type = 0;
  if (!type) {
    StartSceneBench();
    CinePackageDefine("chainLoc");
    type = CineDefineType(0, 0, "chainLoc");
  }
  return type;
}

void BM_SceneGraphChain(benchmark::State &state) {
  int32_t type = ChainType();
  int64_t n = state.range(0);
  std::vector<CineItem *> items((size_t)n);
  for (auto _ : state) {
    state.PauseTiming();
    Cinema *scene = CinemaCreate(0);
    for (CineItem *&item : items)
      item = CineItemCreate(scene, type);
    HyGraph *parent = CinemaGraphHyGraph(CinemaGraphLookup(scene, "parent"));
    state.ResumeTiming();
    for (size_t i = 1; i < items.size(); i++)
      if (HyGraphAddLink(parent, items[i], items[i - 1]) != 0)
        state.SkipWithError("a chain link failed");
    if (HyGraphAddLink(parent, items.front(), items.back()) != CINE_E_CYCLE)
      state.SkipWithError("the closing link was not refused");
    state.PauseTiming();
    CinemaDestroy(scene);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SceneGraphChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Forward adjacency lists with the textbook cycle check.
struct Adjacency {
  std::vector<std::vector<int32_t>> fwd;
  std::vector<uint32_t> stamp;
  std::vector<int32_t> stack;
  uint32_t walk = 0;

  explicit Adjacency(size_t n) : fwd(n), stamp(n, 0) {}

  bool Reaches(int32_t from, int32_t to) {
    walk++;
    stack.assign(1, from);
    while (!stack.empty()) {
      int32_t k = stack.back();
      stack.pop_back();
      for (int32_t next : fwd[(size_t)k]) {
        if (next == to)
          return true;
        if (stamp[(size_t)next] != walk) {
          stamp[(size_t)next] = walk;
          stack.push_back(next);
        }
      }
    }
    return false;
  }

  bool Link(int32_t s, int32_t t) {
    if (s == t || Reaches(t, s))
      return false;
    fwd[(size_t)s].push_back(t);
    return true;
  }
};

void BM_BaselineAdjacencyDfs(benchmark::State &state) {
  int64_t n = state.range(0);
  for (auto _ : state) {
    Adjacency g((size_t)n);
    for (int32_t i = 1; i < (int32_t)n; i++)
      if (!g.Link(i, i - 1))
        state.SkipWithError("a chain link failed");
    if (g.Link(0, (int32_t)n - 1))
      state.SkipWithError("the closing link was not refused");
    benchmark::DoNotOptimize(g.fwd.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BaselineAdjacencyDfs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
