// Items: creating n items of one type and destroying them all in one batch
// (10^5 and 2*10^5: the ratio shows whether the removal's renumbering of
// the type's list grows faster than n), beside what a user would write for
// the same bookkeeping: a std::vector of records and a std::unordered_map
// from ident to record, filled with push_back and insert and emptied with
// one erase pass and per-key erase.  Then CinemaPackageList of a scene of
// 10^5 items after one item's packages changed, beside a scan of the items
// into a std::unordered_set.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

// The scene core, started once; undo stays suspended, so every step is
// made and released at once.
int32_t LocatorType() {
  static int32_t type = 0;
  if (!type) {
    StartSceneBench();
    CinePackageDefine("locator");
    type = CineDefineType(0, 0, "locator");
  }
  return type;
}

void BM_ItemsCreateThenDestroyInOneBatch(benchmark::State &state) {
  int32_t type = LocatorType();
  Cinema *scene = CinemaCreate(0);
  int64_t n = state.range(0);
  Ord list = {nullptr, 0, 0};
  OrdSetMax(&list, (uint32_t)n);
  for (auto _ : state) {
    list.count = 0;
    for (int64_t i = 0; i < n; i++)
      OrdAppend(&list, CineItemCreate(scene, type));
    CinemaDestroyItems(scene, &list);
  }
  OrdFree(&list);
  CinemaDestroy(scene);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ItemsCreateThenDestroyInOneBatch)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

struct Record {
  std::string ident;
  int32_t index;
};

void BM_BaselineVectorAndMap(benchmark::State &state) {
  int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<Record *> items;
    std::unordered_map<std::string, Record *> byIdent;
    char text[32];
    for (int64_t i = 0; i < n; i++) {
      snprintf(text, sizeof text, "locator%03lld", (long long)(i + 1));
      Record *r = new Record{text, (int32_t)items.size()};
      items.push_back(r);
      byIdent.emplace(r->ident, r);
    }
    for (Record *r : items)
      byIdent.erase(r->ident);
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](Record *r) {
                                 delete r;
                                 return true;
                               }),
                items.end());
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BaselineVectorAndMap)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_PackageListAfterOneChange(benchmark::State &state) {
  int32_t type = LocatorType();
  static Cinema *scene = nullptr;
  static CineItem *first = nullptr;
  if (!scene) {
    scene = CinemaCreate(0);
    for (int i = 0; i < 100000; i++) {
      CineItem *item = CineItemCreate(scene, type);
      if (!first)
        first = item;
    }
  }
  for (auto _ : state) {
    Cinema_OutEvent(scene, CINE_EV_PACKAGES_CHANGED, first);
    benchmark::DoNotOptimize(CinemaPackageList(scene));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_PackageListAfterOneChange)->Unit(benchmark::kMicrosecond);

void BM_BaselinePackageSetScan(benchmark::State &state) {
  // Each item's packages in a small vector; the set of them all rebuilt.
  std::vector<std::vector<void *>> items(100000, std::vector<void *>{&items});
  for (auto _ : state) {
    std::unordered_set<void *> used;
    for (const auto &packages : items)
      used.insert(packages.begin(), packages.end());
    benchmark::DoNotOptimize(used.size());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_BaselinePackageSetScan)->Unit(benchmark::kMicrosecond);

}  // namespace
