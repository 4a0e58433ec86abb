// The evaluation block's list of nodes: adding n nodes and taking them all
// out again (in the order they came, and in a shuffled order), the way a
// scene's items are made and torn down, beside the same churn with
// OrdRemoveElt, which searches the list and shifts the rest down.  The
// block's list should grow linearly with n where the baseline grows with
// n squared.
#include <stdint.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/ord.h>

#include "../eval/evalint.h"
#include "scenebench.h"

namespace {

// n nodes and the order to take them out in: 0 the order they came in,
// 1 a fixed shuffle.
struct Churn {
  std::vector<CineEvalNode> nodes;
  std::vector<uint32_t> order;
  Churn(int n, int shuffled) : nodes((size_t)n), order((size_t)n) {
    for (int i = 0; i < n; i++)
      order[(size_t)i] = (uint32_t)i;
    uint32_t seed = 7;
    for (int i = n - 1; shuffled && i > 0; i--) {
      seed = seed * 1664525u + 1013904223u;
      uint32_t j = (seed >> 8) % (uint32_t)(i + 1);
      uint32_t t = order[(size_t)i];
      order[(size_t)i] = order[j];
      order[j] = t;
    }
  }
};

// The block's list, and the baseline list taken apart with OrdRemoveElt.
struct BlockList {
  CineEvalBlock block{};
  BlockList() { OrdInit(&block.nodes); }
  ~BlockList() { OrdFree(&block.nodes); }
  void Add(CineEvalNode *node) { Eval_NodeListAdd(&block, node); }
  void Remove(CineEvalNode *node) { Eval_NodeListRemove(&block, node); }
  uint32_t Count() const { return block.nodes.count; }
};
struct OrdList {
  Ord list;
  OrdList() { OrdInit(&list); }
  ~OrdList() { OrdFree(&list); }
  void Add(CineEvalNode *node) { OrdAppend(&list, node); }
  void Remove(CineEvalNode *node) { OrdRemoveElt(&list, node); }
  uint32_t Count() const { return list.count; }
};

// One round: every node in, then out in the churn's order; 1 when a raise
// ended it.
template <class List>
int Round(List *list, Churn *c) {
  if (CKPT_BEGIN())
    return 1;
  for (CineEvalNode &node : c->nodes)
    list->Add(&node);
  for (uint32_t at : c->order)
    list->Remove(&c->nodes[at]);
  CkptEnd();
  return 0;
}

template <class List>
void BM_NodeChurn(benchmark::State &state) {
  StartSceneBench();
  Churn c((int)state.range(0), (int)state.range(1));
  std::unique_ptr<List> list(new List());
  for (auto _ : state) {
    if (Round(list.get(), &c)) {
      state.SkipWithError("append failed");
      break;
    }
    benchmark::DoNotOptimize(list->Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_NodeChurn, BlockList)
    ->ArgsProduct({{1024, 16384}, {0, 1}})
    ->ArgNames({"nodes", "shuffled"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_NodeChurn, OrdList)
    ->ArgsProduct({{1024, 16384}, {0, 1}})
    ->ArgNames({"nodes", "shuffled"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
