// Scene graphs: a chain of n items linked in the "parent" tree, each new
// item under the last (its cycle check included), then the closing link
// from the top to the bottom, refused as a cycle (1,000 and 10,000 items:
// the ratio shows whether linking grows faster than n).  Beside it what a
// user would write for the same check: forward adjacency lists and an
// iterative depth-first search from the target for the source before each
// insert, with a visit stamp per node.
//
// Then the hierarchy of a root collected in pre-order, each item once
// (1,000 and 10,000 items in a tree of four children to a parent, the list
// empty at the start), beside the same walk over child lists with a
// std::unordered_set of the items listed.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <unordered_set>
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

// Item i under item (i - 1) / 4.
size_t TreeParent(size_t i) { return (i - 1) / 4; }

void BM_SceneHierarchyCollect(benchmark::State &state) {
  int32_t type = ChainType();
  size_t n = (size_t)state.range(0);
  Cinema *scene = CinemaCreate(0);
  std::vector<CineItem *> items(n);
  for (CineItem *&item : items)
    item = CineItemCreate(scene, type);
  HyGraph *parent = CinemaGraphHyGraph(CinemaGraphLookup(scene, "parent"));
  for (size_t i = 1; i < n; i++)
    if (HyGraphAddLink(parent, items[i], items[TreeParent(i)]) != 0)
      state.SkipWithError("a parent link failed");
  Ord list = {nullptr, 0, 0};
  for (auto _ : state) {
    list.count = 0;
    if (CineItemCollectHierarchy(items[0], &list) != (int32_t)n)
      state.SkipWithError("the hierarchy was not collected whole");
    benchmark::DoNotOptimize(list.elements);
  }
  OrdFree(&list);
  CinemaDestroy(scene);
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}
BENCHMARK(BM_SceneHierarchyCollect)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_BaselineUnorderedSetPreorder(benchmark::State &state) {
  size_t n = (size_t)state.range(0);
  std::vector<int32_t> nodes(n);
  std::vector<std::vector<void *>> children(n);
  for (size_t i = 1; i < n; i++)
    children[TreeParent(i)].push_back(&nodes[i]);
  std::vector<void *> list, stack;
  std::unordered_set<void *> listed;
  for (auto _ : state) {
    list.clear();
    listed.clear();
    stack.assign(1, &nodes[0]);
    while (!stack.empty()) {
      void *x = stack.back();
      stack.pop_back();
      if (listed.insert(x).second)
        list.push_back(x);
      const std::vector<void *> &c = children[(size_t)((int32_t *)x - nodes.data())];
      stack.insert(stack.end(), c.rbegin(), c.rend());
    }
    if (list.size() != n)
      state.SkipWithError("the hierarchy was not collected whole");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}
BENCHMARK(BM_BaselineUnorderedSetPreorder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
