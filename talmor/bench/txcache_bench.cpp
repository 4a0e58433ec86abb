// The texture context's shader cache: a cached lookup (key text, the string
// table, the bucket walk) over 10^4 items beside a std::unordered_map keyed
// by {item, bin, type, argument, dissolve} holding the same shaders; and
// over 10^4 mesh bins of as many items whose key texts are all equal (one
// bucket, walked linearly to the bin's entry: the first bin's shader and
// an instance of it for every other bin), beside the same map.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <unordered_map>
#include <vector>

#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <talmor/eval.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../tblx/tblxint.h"
#include "scenebench.h"

namespace {

constexpr int kItems = 10000;

void *NewShaderStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : nullptr;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

struct World {
  Cinema *scene = nullptr;
  TxCon *context = nullptr;
  std::vector<CineItem *> items;
  std::vector<CineItem *> binItems;  // one bin each
  std::vector<MeshBin *> bins;       // of one quad each: equal descriptions and masks
  std::vector<Mesh *> meshes;
};

// The item's bin of the one quad of a new mesh.
MeshBin *QuadBin(World &w, CineItem *item) {
  Mesh *mesh = MeshCreate();
  const double p[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  Vertex *v[4];
  MeshBatchBegin(mesh);
  for (int i = 0; i < 4; i++)
    v[i] = MeshNewVertex(mesh, p[i]);
  Polygon *quad = MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0);
  MeshBatchEnd(mesh);
  w.meshes.push_back(mesh);
  MeshBinSetContext(item);
  MeshBinCache *cache = MeshBinBegin(mesh);
  MeshBin *bin = MeshBinOfPolygon(cache, quad);
  MeshBinEnd(cache);
  MeshBinSetContext(nullptr);
  return bin;
}

World &TheWorld() {
  static World w;
  if (w.scene)
    return w;
  StartSceneBench();
  SVecStartup();
  PVMathStartup();
  ShadeStartup();
  if (CKPT_BEGIN())
    return w;
  TxConRegister();
  // A render item whose "shadeStack" is channel 76, and a plain item type.
  static char names[76][8];
  CineChannelDesc descs[76] = {};
  for (int i = 0; i < 76; i++) {
    snprintf(names[i], sizeof names[i], "c%d", i);
    descs[i] = {names[i], EXO_INTEGER, 0, 0.0, -1, nullptr, 0};
  }
  CinePackageDefine("bench.render");
  CinePackageAddChannelDesc("bench.render", descs, 76);
  CinePackageAddChannel("bench.render", CINE_CHANNEL("shadeStack", 0, "evalstack"), CINE_VALUETYPE(0, "shaderStack"),
                        CINE_FUNCS(NewShaderStack, NULL), CINE_CHANNEL_END);
  CinePackageDefine("bench.plain");
  PortProcessQueued();
  CineDefineType(9, 0, "bench.render");
  int32_t plain = CineDefineType(0, 0, "bench.plain");
  CinePackageDefine("bench.binItem");
  int32_t binType = CineDefineType(0, 0, "bench.binItem");
  PortProcessQueued();
  w.scene = CinemaCreate(0);
  CineItem *render = CineItemCreate(w.scene, 9);
  for (int i = 0; i < kItems; i++)
    w.items.push_back(CineItemCreate(w.scene, plain));
  ShadeSetContext(w.scene, 0.0);
  for (int i = 0; i < kItems; i++) {
    w.binItems.push_back(CineItemCreate(w.scene, binType));
    w.bins.push_back(QuadBin(w, w.binItems.back()));
  }
  static const double offsets[2] = {0.0, 0.01};
  w.context = TxConCreate(render, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
  TxConSetMultiples(w.context, 1, offsets);
  TxConSetFrame(w.context, 0.0);
  TxConUpdate(w.context, 0);
  CkptEnd();
  return w;
}

void BM_TxConLookupShader(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.context) {
    state.SkipWithError("no texture context");
    return;
  }
  for (CineItem *item : w.items)
    if (!TxConLookupShader(w.context, item, nullptr, 1, 0, 0.5)) {
      state.SkipWithError("no shader built");
      return;
    }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TxConLookupShader(w.context, w.items[i], nullptr, 1, 0, 0.5));
    i = i + 1 == w.items.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

struct Key {
  CineItem *item;
  MeshBin *bin;
  int32_t type, argument;
  double dissolve;
  bool operator==(const Key &o) const {
    return item == o.item && bin == o.bin && type == o.type && argument == o.argument && dissolve == o.dissolve;
  }
};
struct KeyHash {
  size_t operator()(const Key &k) const {
    size_t h = std::hash<const void *>()(k.item);
    h = h * 31 + std::hash<const void *>()(k.bin);
    h = h * 31 + (size_t)k.type * 7 + (size_t)k.argument;
    return h * 31 + std::hash<double>()(k.dissolve);
  }
};

void BM_UnorderedMapLookup(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.context) {
    state.SkipWithError("no texture context");
    return;
  }
  std::unordered_map<Key, XObject, KeyHash> map;
  for (CineItem *item : w.items)
    map[{item, nullptr, 1, 0, 0.5}] = TxConLookupShader(w.context, item, nullptr, 1, 0, 0.5);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find({w.items[i], nullptr, 1, 0, 0.5})->second);
    i = i + 1 == w.items.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

// The world's bins, each with its shader looked up once (the first built,
// the others instances of it); null after skipping the benchmark.
World *BinsWithShaders(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.context || w.bins.size() != (size_t)kItems || !w.bins[0] || w.bins[0] == w.bins.back() ||
      strcmp(MeshBinDesc(w.bins[0]), MeshBinDesc(w.bins.back())) != 0) {
    state.SkipWithError("no texture context or no distinct bins of one key text");
    return nullptr;
  }
  for (size_t k = 0; k < w.bins.size(); k++)
    if (!TxConLookupShader(w.context, w.binItems[k], w.bins[k], 1, 0, 0.5)) {
      state.SkipWithError("no shader built");
      return nullptr;
    }
  return &w;
}

// Lookups cycling over the bins: each walks the one bucket to its bin's
// entry, half of it on average.
void BM_TxConLookupShaderEqualKeys(benchmark::State &state) {
  World *w = BinsWithShaders(state);
  if (!w)
    return;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TxConLookupShader(w->context, w->binItems[i], w->bins[i], 1, 0, 0.5));
    i = i + 1 == w->bins.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapLookupEqualKeys(benchmark::State &state) {
  World *w = BinsWithShaders(state);
  if (!w)
    return;
  std::unordered_map<Key, XObject, KeyHash> map;
  for (size_t k = 0; k < w->bins.size(); k++)
    map[{w->binItems[k], w->bins[k], 1, 0, 0.5}] =
        TxConLookupShader(w->context, w->binItems[k], w->bins[k], 1, 0, 0.5);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find({w->binItems[i], w->bins[i], 1, 0, 0.5})->second);
    i = i + 1 == w->bins.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TxConLookupShader);
BENCHMARK(BM_UnorderedMapLookup);
BENCHMARK(BM_TxConLookupShaderEqualKeys);
BENCHMARK(BM_UnorderedMapLookupEqualKeys);

}  // namespace
