// Binning a million polygons into mesh bins through the three bin
// functions, with the polygons' tags all the same (the last-lookup memo
// answers) and all different (every polygon walks the mask tree and looks
// its descriptor up), under mask trees of 10 and 1000 material masks;
// beside the group-by a user would write instead, a Python dict counting
// the same tag tuples (printed once at start-up, wall clock).
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>

#include "scenebench.h"

namespace {

constexpr int kPolygons = 1000000;
constexpr uint32_t kMatr = 0x4D415452;

// A stand-in group evaluator: its group item and the MATR tag it masks.
struct Mask {
  CineItem *group;
  std::string tag;
};
Mask *Of(XObject self) { return static_cast<Mask *>(XObjectCastTrans(self)); }
const char *Kind(XObject) { return "bench.binMask"; }
int32_t Different(XObject, XObject) { return 0; }
KxResult NoUpdate(XObject, XObject) { return 0; }
KxResult NoIdent(XObject, const char **out) {
  *out = nullptr;
  return (KxResult)0x80000001u;
}
KxResult GroupOf(XObject self, CineItem **out) {
  *out = Of(self)->group;
  return 0;
}
uint32_t MatrType(XObject) { return kMatr; }
KxResult TagOf(XObject self, const char **out) {
  *out = Of(self)->tag.c_str();
  return 0;
}
KxResult NoItem(XObject, CineItem **out) {
  *out = nullptr;
  return 0;
}
KxResult NoStack(XObject, EvalStack **out) {
  *out = nullptr;
  return 0;
}
XCOMMethod gFilter[7] = {nullptr, nullptr, nullptr, (XCOMMethod)Kind, (XCOMMethod)Different,
                         (XCOMMethod)NoUpdate, (XCOMMethod)NoIdent};
TextureEvalMethods gEval = [] {
  TextureEvalMethods m = {};
  m.GetItem = GroupOf;
  return m;
}();
TextureMaskMethods gMask = {nullptr, nullptr, nullptr, MatrType, TagOf,  NoItem,
                            nullptr, NoStack, nullptr, nullptr,  nullptr};

void *NewShaderStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : nullptr;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

struct Setup {
  Cinema *scene = nullptr;
  CineItem *render = nullptr;
  int32_t itemType = 0;
  Mesh *same = nullptr, *distinct = nullptr;
  std::vector<Polygon *> samePols, distinctPols;
};

void PythonBaseline() {
  const char *cmd =
      "/usr/bin/python3 -c \"import time\n"
      "for name, tags in (('same', [('m', None, None)] * 1000000),\n"
      "                   ('distinct', [('m%d' % i, None, None) for i in range(1000000)])):\n"
      "    t = time.perf_counter()\n"
      "    d = {}\n"
      "    for k in tags:\n"
      "        d[k] = d.get(k, 0) + 1\n"
      "    print('python dict group-by, %s tags: %.1f ms for 10^6 tag tuples' % (name, (time.perf_counter() - t) * 1e3))\"";
  if (system(cmd) != 0)
    fprintf(stderr, "the Python reference did not run\n");
}

Mesh *Polygons(bool distinct, std::vector<Polygon *> &out) {
  Mesh *mesh = MeshCreate();
  Vertex *v[4];
  const double p[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  MeshBatchBegin(mesh);
  for (int i = 0; i < 4; i++)
    v[i] = MeshNewVertex(mesh, p[i]);
  PolyType *face = PolyTypeLookup("face");
  char tag[32];
  for (int i = 0; i < kPolygons; i++) {
    Polygon *pol = MeshNewPolygon(mesh, face, 4, v, 0);
    snprintf(tag, sizeof tag, "m%d", distinct ? i : 0);
    PTagSet(pol, kMatr, tag);
    out.push_back(pol);
  }
  MeshBatchEnd(mesh);
  return mesh;
}

Setup &Start() {
  static Setup *s = nullptr;
  if (s)
    return *s;
  s = new Setup;
  StartSceneBench();
  PVMathStartup();
  ShadeStartup();
  XCOMDefineObject("bench.binMask", nullptr);
  XCOMAddInterface("bench.binMask", GUIDLookup(EVALFILTER_IID_TEXT), gFilter);
  XCOMAddInterface("bench.binMask", GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gEval);
  XCOMAddInterface("bench.binMask", GUIDLookup(TEXTUREMASK_IID_TEXT), (XCOMMethod *)&gMask);
  CinePackageDefine("bench.render");
  CinePackageAddChannel("bench.render", CINE_CHANNEL("binStack", 0, "evalstack"), CINE_VALUETYPE(0, "shaderStack"),
                        CINE_FUNCS(NewShaderStack, NULL), CINE_CHANNEL_END);
  CineDefineType(9, 0, "bench.render");
  CinePackageDefine("bench.meshItem");
  s->itemType = CineDefineType(0, 0, "bench.meshItem");
  PortProcessQueued();
  s->scene = CinemaCreate(0);
  s->render = CineItemCreate(s->scene, 9);
  ShadeSetContext(s->scene, 0.0);
  s->same = Polygons(false, s->samePols);
  s->distinct = Polygons(true, s->distinctPols);
  PythonBaseline();
  return *s;
}

// An item whose bins come from a tree of groups material masks naming m0,
// m1, ... (all m0 when one tag: every group then applies to the one bin).
CineItem *ItemWithMasks(Setup &s, int groups, bool oneTag = false) {
  static std::vector<std::pair<int, CineItem *>> made;
  const int key = oneTag ? -groups : groups;
  for (auto &m : made)
    if (m.first == key)
      return m.second;
  /* Each tree lives in a scene of its own, whose render item holds it. */
  Cinema *scene = CinemaCreate(0);
  CineItem *render = CineItemCreate(scene, 9);
  CineEval *eval = ShadeCineEval(scene);
  EvalStack *stack = (EvalStack *)CineEvalChannelVal(eval, render, CineItemLookupChannel(render, "binStack"));
  for (int i = 0; i < groups; i++) {
    Mask *m = new Mask{CineItemCreate(scene, CineLookupType("mask")), "m" + std::to_string(oneTag ? 0 : i)};
    CineItemSetParent(m->group, render, -1);
    EvalStackAddFilter(stack, XObjectAllocate("bench.binMask", m, GUIDLookup(EVALFILTER_IID_TEXT)));
  }
  CineItem *item = CineItemCreate(scene, s.itemType);
  made.push_back({key, item});
  return item;
}

void Pass(CineItem *item, Mesh *mesh, const std::vector<Polygon *> &pols) {
  MeshBinSetContext(item);
  MeshBinCache *cache = MeshBinBegin(mesh);
  for (Polygon *p : pols)
    benchmark::DoNotOptimize(MeshBinOfPolygon(cache, p));
  MeshBinEnd(cache);
  MeshBinSetContext(nullptr);
}

// range(0): 0 same tags, 1 distinct tags; range(1): material masks in the tree.
void BM_BinPolygons(benchmark::State &state) {
  Setup &s = Start();
  const bool distinct = state.range(0) != 0;
  CineItem *item = ItemWithMasks(s, (int)state.range(1));
  Mesh *mesh = distinct ? s.distinct : s.same;
  const std::vector<Polygon *> &pols = distinct ? s.distinctPols : s.samePols;
  Pass(item, mesh, pols); /* validation and the first bins */
  for (auto _ : state)
    Pass(item, mesh, pols);
  state.SetItemsProcessed(state.iterations() * kPolygons);
}
BENCHMARK(BM_BinPolygons)
    ->ArgsProduct({{0, 1}, {10, 1000}})
    ->ArgNames({"distinct", "masks"})
    ->Unit(benchmark::kMillisecond);

int32_t CountLayer(void *data, CineItem *) {
  ++*static_cast<int *>(data);
  return 0;
}

// Building the layer table of one bin that range(0) mask groups apply to,
// none holding a layer: every entry is pruned, and with it its group from
// the other entries, round after round.
void BM_PruneLayerTable(benchmark::State &state) {
  Setup &s = Start();
  CineItem *item = ItemWithMasks(s, (int)state.range(0), true);
  Pass(item, s.same, s.samePols);
  Ord *bins = MeshBinListItem(s.same, item, 0);
  MeshBin *bin = bins && bins->count ? static_cast<MeshBin *>(bins->elements[0]) : nullptr;
  if (!bin) {
    state.SkipWithError("no bin");
    return;
  }
  for (auto _ : state) {
    MeshBinDropLayerTables();
    int layers = 0;
    MeshBinEnumerateLayers(bin, item, CountLayer, &layers);
    benchmark::DoNotOptimize(layers);
  }
}
BENCHMARK(BM_PruneLayerTable)->Arg(10)->Arg(1000)->ArgName("groups")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
