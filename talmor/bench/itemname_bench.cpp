// Item names and the hierarchy: CineLookupItemIdent over 10^4 items beside
// a std::unordered_map from ident to record; unique-name completion of
// 10^5 and 2*10^5 unnamed items after one removal (CineLookupItemUniqueName
// completes every name) beside generating the same names into a
// std::unordered_set; parenting a 10^4-deep chain (each link walks the
// chain above it: linear in depth per link); and CinemaGraphRootCount and
// CineSubItemByIndexType over top-level items, quadratic by definition.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/hygraph.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

// Times naming and hierarchy calls on scenes filled with items of one type, next to standard
// containers doing the same bookkeeping. NodeType starts the scene core and defines the type on
// its first call, then hands back the stored number, so the benchmarks call it before they make a
// scene. Fill supplies the items in creation order, and CinemaDestroy ends each scene outside the
// timed part.
int32_t NodeType() {
  static int32_t type = 0;
  if (!type) {
    StartSceneBench();
    CinePackageDefine("node");
    type = CineDefineType(0, 0, "node");
  }
  return type;
}

// The vector holds plain pointers and does not own the items, so a caller may drop it, as
// BM_RootCountAndTypedRoots does, and the scene keeps them.
std::vector<CineItem *> Fill(Cinema *scene, int64_t n) {
  std::vector<CineItem *> items;
  for (int64_t i = 0; i < n; i++)
    items.push_back(CineItemCreate(scene, NodeType()));
  return items;
}

void BM_LookupItemIdent(benchmark::State &state) {
  NodeType();
  Cinema *scene = CinemaCreate(0);
  std::vector<CineItem *> items = Fill(scene, 10000);
  std::vector<std::string> idents;
  // The idents are copied into strings before timing starts, so the loop measures the lookup and
  // not the making of keys.
  for (CineItem *x : items)
    idents.push_back(CineItemIdentString(x));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CineLookupItemIdent(scene, idents[i].c_str()));
    i = (i + 1) % idents.size();
  }
  CinemaDestroy(scene);
}
BENCHMARK(BM_LookupItemIdent);

void BM_LookupUnorderedMap(benchmark::State &state) {
  std::unordered_map<std::string, void *> map;
  std::vector<std::string> idents;
  for (int i = 0; i < 10000; i++) {
    char text[32];
    // %03d pads to at least three digits and cuts nothing: 1 gives node001 and 10000 gives
    // node10000.
    snprintf(text, sizeof text, "node%03d", i + 1);
    idents.push_back(text);
    map[text] = &map;
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(idents[i]));
    i = (i + 1) % idents.size();
  }
}
BENCHMARK(BM_LookupUnorderedMap);

void BM_UniqueNamesAfterOneRemoval(benchmark::State &state) {
  NodeType();
  Cinema *scene = CinemaCreate(0);
  std::vector<CineItem *> items = Fill(scene, state.range(0));
  // Completes the names once untimed, so the first pass starts from a fully named scene as the
  // later ones do.
  CineLookupItemUniqueName(scene, "node");
  for (auto _ : state) {
    state.PauseTiming();
    // One removal drops the next-index hints; the names are dropped too so
    // that completion rebuilds all of them.
    CineItem *gone = items.back();
    // Taken off the list before it is destroyed, so the loop below cannot reach a dead item. The
    // list shrinks by one a pass: from 100000 items the first pass names 99999 and the second
    // 99998, and back() needs at least one left.
    items.pop_back();
    CineItemDestroy(gone);
    for (CineItem *x : items)
      CineItemInvalidateName(x);
    state.ResumeTiming();
    benchmark::DoNotOptimize(CineLookupItemUniqueName(scene, "node (2)"));
  }
  CinemaDestroy(scene);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UniqueNamesAfterOneRemoval)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_UniqueNamesUnorderedSet(benchmark::State &state) {
  for (auto _ : state) {
    std::unordered_set<std::string> names;
    char text[32];
    // Counting starts at 1 because the first name carries no number: 1 gives node, 2 gives node
    // (2).
    for (int64_t i = 1; i <= state.range(0); i++) {
      if (i == 1)
        snprintf(text, sizeof text, "node");
      else
        snprintf(text, sizeof text, "node (%lld)", (long long)i);
      names.insert(text);
    }
    benchmark::DoNotOptimize(names.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UniqueNamesUnorderedSet)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ParentDeepChain(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    NodeType();
    // A fresh scene each pass, since the last one's items are already linked. With 10000 items
    // there are 9999 links and about 50 million steps up the chain, so doubling the depth costs
    // about four times as much.
    Cinema *scene = CinemaCreate(0);
    std::vector<CineItem *> items = Fill(scene, state.range(0));
    state.ResumeTiming();
    for (size_t i = 1; i < items.size(); i++)
      CineItemSetParent(items[i], items[i - 1], -1);
    state.PauseTiming();
    CinemaDestroy(scene);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParentDeepChain)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RootCountAndTypedRoots(benchmark::State &state) {
  NodeType();
  Cinema *scene = CinemaCreate(0);
  Fill(scene, state.range(0));
  CinemaGraph *parent = CinemaParentGraph(scene);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CinemaGraphRootCount(parent));
    // Index n - 1 is the last top-level item, 249 of 250, so all the other roots come before it.
    benchmark::DoNotOptimize(CineSubItemByIndexType(scene, nullptr, NodeType(), (int32_t)state.range(0) - 1));
  }
  CinemaDestroy(scene);
}
BENCHMARK(BM_RootCountAndTypedRoots)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
