// The action store's reads: CineActionValue through the edit action of a
// three-deep stack (edit, scene, setup) to a value of the scene action with
// three additive layers, beside one std::unordered_map find and three
// additions (what a user would keep instead); and ActValue_Find hits and
// misses on a table of 10^6 records (125000 items x 8 channels), beside a
// std::unordered_map keyed by (pointer, channel).
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

// The scene core, started once; undo stays suspended, so every step is
// made and released at once.
struct World {
  Cinema *scene = nullptr;
  int32_t type = 0;
  CineItem *item = nullptr;
};

// The first call builds the scene and later calls find it set, so the benchmarks share one scene,
// type and item.
World &TheWorld() {
  static World w;
  if (!w.scene) {
    StartSceneBench();
    CinePackageDefine("bench");
    CinePackageAddChannel("bench", CINE_CHANNEL("f", 0, "float"), CINE_CHANNEL("g", 0, "float"),
                          CINE_CHANNEL("v", 0, "float"), CINE_VECTOR(CINE_VEC_RGBA),
                          CINE_CHANNEL("i", 0, "integer"), CINE_CHANNEL("j", 0, "integer"),
                          CINE_CHANNEL_END);
    PortProcessQueued();
    w.type = CineDefineType(0, 0, "bench");
    w.scene = CinemaCreate(0);
    w.item = CineItemCreate(w.scene, w.type);
  }
  return w;
}

void BM_ActionValueThroughThreeLayers(benchmark::State &state) {
  World &w = TheWorld();
  // The benchmark library may call this function several times while it settles on an iteration
  // count. The flag keeps later calls from stacking three more layers on the scene action, which
  // would change what is measured.
  static bool made = false;
  CineAction *sceneAction = CineActionGetDefault(w.scene, CINE_ACTION_SCENE);
  if (!made) {
    CineActionSetConstant(sceneAction, w.item, 0, 10.0);
    // Each layer gets its own record for channel 0 of the item, so a read has to visit all three
    // on its way to the value.
    for (int i = 0; i < 3; i++) {
      CineActionLayerAdd(sceneAction, i, 0, nullptr);
      ActValue_Find(CineActionLayerByIndex(sceneAction, i), w.item, 0, 0x05, 0.0, nullptr);
    }
    made = true;
  }
  CineAction *edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
  double t = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CineActionValue(edit, w.item, 0, t));
    // The time moves on by one per read, so no read repeats the time of the one before.
    t += 1.0;
  }
}

void BM_UnorderedMapFindAndThreeAdditions(benchmark::State &state) {
  std::unordered_map<const void *, double> values;
  int dummy[4];
  // Addresses of dummy serve as keys and map to 1.0 to 4.0. The lookup of &dummy[1] finds 2.0, and
  // the sum is 2 + 1 + 2 + 4 = 9.
  for (int i = 0; i < 4; i++)
    values[&dummy[i]] = 1.0 + i;
  double layers[3] = {1.0, 2.0, 4.0};
  for (auto _ : state) {
    // Makes the compiler treat the layer values as changed, so it must load and add them anew in
    // each iteration instead of folding the sum.
    benchmark::DoNotOptimize(layers);
    auto found = values.find(&dummy[1]);
    double v = found->second + layers[0] + layers[1] + layers[2];
    benchmark::DoNotOptimize(v);
  }
}

constexpr int kItems = 125000, kChannels = 8;

struct Table {
  CineAction *action = nullptr;
  std::vector<CineItem *> items;
};

// Filled on the first call, before the caller's timed loop: one record for each item and channel,
// 125000 x 8 = 1000000 in all. The items stay listed so that lookups can reach them by index.
Table &BigTable() {
  static Table table;
  if (!table.action) {
    World &w = TheWorld();
    table.action = CineActionCreate(w.scene, nullptr);
    for (int i = 0; i < kItems; i++) {
      CineItem *item = CineItemCreate(w.scene, w.type);
      table.items.push_back(item);
      for (int c = 0; c < kChannels; c++)
        ActValue_Find(table.action, item, c, 0x01, 0.0, nullptr);
    }
  }
  return table;
}

// The standard library has no hash for pairs. The channel is added last, so the eight channels of
// one item hash to eight consecutive numbers, from 31h to 31h + 7 for a pointer hash h.
struct PairHash {
  size_t operator()(const std::pair<const void *, int32_t> &k) const {
    return std::hash<const void *>()(k.first) * 31u + (size_t)k.second;
  }
};

// The fixed seed gives both lookup benchmarks the same 4096 pairs in the same order. Pairs may
// repeat.
std::vector<std::pair<int, int>> Keys() {
  std::mt19937 rng(7);
  std::vector<std::pair<int, int>> keys(4096);
  for (auto &k : keys)
    k = {(int)(rng() % kItems), (int)(rng() % kChannels)};
  return keys;
}

void BM_ActValueFind(benchmark::State &state) {
  Table &t = BigTable();
  std::vector<std::pair<int, int>> keys = Keys();
  // Stored channels run from 0 to 7, so adding 8 gives 8 to 15, which the table does not hold:
  // channel 3 becomes 11. A miss thus has a known item and an unknown channel.
  int32_t miss = state.range(0) ? kChannels : 0;
  size_t i = 0;
  for (auto _ : state) {
    // The list length is a power of two, so the mask wraps the index: 4096 goes back to 0.
    const auto &k = keys[i++ & 4095];
    benchmark::DoNotOptimize(
        ActValue_Find(t.action, t.items[(size_t)k.first], k.second + miss, 0x1E, 0.0, nullptr));
  }
  state.SetLabel(miss ? "misses" : "hits");
}

void BM_UnorderedMapFindByPointerAndChannel(benchmark::State &state) {
  Table &t = BigTable();
  // Static, so the run for misses reuses the map filled by the run for hits. Its keys are the
  // items of the same big table.
  static std::unordered_map<std::pair<const void *, int32_t>, int64_t, PairHash> map;
  if (map.empty()) {
    map.reserve((size_t)kItems * kChannels);
    for (int i = 0; i < kItems; i++)
      for (int c = 0; c < kChannels; c++)
        map.emplace(std::make_pair((const void *)t.items[(size_t)i], c), (int64_t)c);
  }
  std::vector<std::pair<int, int>> keys = Keys();
  int32_t miss = state.range(0) ? kChannels : 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto &k = keys[i++ & 4095];
    auto found = map.find(std::make_pair((const void *)t.items[(size_t)k.first], k.second + miss));
    // On a miss found is the end iterator, which must not be dereferenced, so a null pointer is
    // passed instead.
    benchmark::DoNotOptimize(found == map.end() ? nullptr : &found->second);
  }
  state.SetLabel(miss ? "misses" : "hits");
}

BENCHMARK(BM_ActionValueThroughThreeLayers);
BENCHMARK(BM_UnorderedMapFindAndThreeAdditions);
BENCHMARK(BM_ActValueFind)->Arg(0)->Arg(1);
BENCHMARK(BM_UnorderedMapFindByPointerAndChannel)->Arg(0)->Arg(1);

}  // namespace
