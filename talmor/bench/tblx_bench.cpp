// The render-time scene.  A layered shader's slice evaluated on a sample
// vector (8, 32 and 128 layers, 1 to 8 threads on one slice) beside the
// same callbacks called from a plain array in the same order; the engine
// heap's allocations per sample are reported.  Then a million elements and
// instances added to a Tableau with each instance right after its element
// (the last-element path) and in shuffled order (the lookup by object),
// and index loops over a kind list beside a walk of a plain pointer array.
// Last, the render item's shader stack rebuilt after a layer of a 500-layer
// tree moves (the "$render" modifier's walk and stack) beside a plain
// depth-first walk collecting the same filters from a tree of the same
// shape under a folder (both after the same move and evaluation).
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/cache.h>
#include <brevik/config.h>
#include <brevik/port.h>
#include <talmor/eval.h>
#include <talmor/shade.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/undo.h>
#include <talmor/item.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../tblx/tblxint.h"

namespace {

int32_t gPacket = -1;
const char *gPacketName = nullptr;

// A layer's work: a few flops on one float of the sample.
void Layer(void *data, GV *sample, int32_t) {
  float *p = (float *)GVTypePacketFast(sample, gPacket);
  *p = *p * 0.999f + (float)(intptr_t)data;
}
const LShaderLayerFuncs kLayer = {NULL, Layer, NULL, NULL, NULL, NULL};

KxResult Bound(XObject, float box[6]) {
  for (int a = 0; a < 3; a++) {
    box[a] = -1;
    box[3 + a] = 1;
  }
  return 0;
}
XCOMMethod gSurface[10];
XObject gType = nullptr;

void Start() {
  static bool started = false;
  if (started)
    return;
  started = true;
  if (!OPAL_CkptData())
    CkptInitialize();
  MTStartup();
  UndoSysStartup();
  CinemaStartup();
  SVecStartup();
  if (CKPT_BEGIN())
    return;
  TxConRegister();
  gSurface[TBXKIND_SLOT_Bound] = (XCOMMethod)Bound;
  XCOMDefineObject("bench.surface", NULL);
  XCOMAddInterface("bench.surface", GUIDLookup(TABLEAUSURFACE_IID_TEXT), gSurface);
  CkptEnd();
  gPacketName = VPacketName("sample", 0);
  gPacket = VPacketOffset("sample", gPacketName);
  gType = VTypeAllocate("sample");
  VTypeAddPacket(gType, gPacketName, VTYPE_WRITE);
}

// The shared shader and its slice, made once per layer count.
struct Sliced {
  XObject shader = nullptr, slice = nullptr;
  std::vector<void *> data;
};
Sliced &SliceOf(int layers) {
  static Sliced made[129];
  Sliced &s = made[layers];
  if (s.slice)
    return s;
  Start();
  s.shader = LShaderAllocate("sample", NULL, NULL, NULL);
  if (CKPT_BEGIN())
    return s;
  for (int i = 0; i < layers; i++) {
    s.data.push_back((void *)(intptr_t)(i % 3));
    LShaderAddLayer(s.shader, i, &kLayer, "layer", 0, s.data.back());
    LShaderAddPacket(s.shader, gPacketName, VTYPE_WRITE | VTYPE_READ);
  }
  CkptEnd();
  TBX_CALL(TBXSHADER, TbxShader, s.shader, Slice)(s.shader, gType, NULL, &s.slice);
  return s;
}

void BM_SliceEvaluate(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  const int layers = (int)state.range(0);
  Sliced &s = SliceOf(layers);
  if (!s.slice) {
    state.SkipWithError("no slice");
    return;
  }
  GV *sample = GVCreate("sample", gType, 0);
  *(float *)GVTypePacketFast(sample, gPacket) = 0;
  // The engine heap's allocations are counted on one thread only: other
  // threads make their sample vectors while the first one starts.
  const bool count = state.threads() == 1;
  if (count)
    HeapTestFailAfter(INT64_MAX);
  for (auto _ : state)
    TBX_CALL(TBXSLICE, TbxSlice, s.slice, Evaluate)(s.slice, sample);
  if (count) {
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    state.counters["allocs/sample"] =
        benchmark::Counter((double)counts.allocations / (double)state.iterations());
  }
  benchmark::DoNotOptimize(*(float *)GVTypePacketFast(sample, gPacket));
  state.counters["layers/s"] =
      benchmark::Counter((double)state.iterations() * layers, benchmark::Counter::kIsRate);
  GVDestroy(sample);
}
BENCHMARK(BM_SliceEvaluate)->Arg(8)->Arg(32)->Arg(128)->ThreadRange(1, 8)->UseRealTime();

// The baseline: the same callbacks with their data in a plain array, run
// from the last to the first as the slice runs them.
void BM_PlainCallbackArray(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  const int layers = (int)state.range(0);
  Sliced &s = SliceOf(layers);
  struct Node {
    const LShaderLayerFuncs *funcs;
    void *data;
  };
  std::vector<Node> nodes;
  for (int i = 0; i < layers; i++)
    nodes.push_back({&kLayer, s.data[(size_t)i]});
  GV *sample = GVCreate("sample", gType, 0);
  *(float *)GVTypePacketFast(sample, gPacket) = 0;
  for (auto _ : state)
    for (size_t i = nodes.size(); i-- > 0;)
      nodes[i].funcs->evaluate(nodes[i].data, sample, 0);
  benchmark::DoNotOptimize(*(float *)GVTypePacketFast(sample, gPacket));
  state.counters["layers/s"] =
      benchmark::Counter((double)state.iterations() * layers, benchmark::Counter::kIsRate);
  GVDestroy(sample);
}
BENCHMARK(BM_PlainCallbackArray)->Arg(8)->Arg(32)->Arg(128)->ThreadRange(1, 8)->UseRealTime();

// n element objects (kept for the program) and one shared instance object.
std::vector<XObject> &Objects(size_t n) {
  static std::vector<XObject> objects;
  Start();
  while (objects.size() < n)
    objects.push_back(XObjectAllocate("bench.surface", NULL, NULL));
  return objects;
}
XObject SharedInstance() {
  static XObject instance = nullptr;
  if (!instance) {
    TbxInstanceDesc d = {};
    d.matrix[0].m[0][0] = d.matrix[0].m[1][1] = d.matrix[0].m[2][2] = 1;
    d.matrix[1] = d.matrix[0];
    instance = TbxInstanceAllocate(&d);
  }
  return instance;
}

// Adds n elements and one instance each; shuffled: all elements first,
// then the instances in a random order.
void AddAll(benchmark::State &state, bool shuffled) {
  const size_t n = (size_t)state.range(0);
  std::vector<XObject> &objects = Objects(n);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(65));
  XObject instance = SharedInstance();
  for (auto _ : state) {
    Tableau *t = NULL;
    if (CKPT_BEGIN()) {
      state.SkipWithError("add failed");
      break;
    }
    t = TableauCreate(0, 0);
    if (!shuffled) {
      for (size_t i = 0; i < n; i++) {
        TableauAddElement(t, objects[i], NULL);
        TableauAddInstance(t, instance, objects[i], NULL);
      }
    } else {
      for (size_t i = 0; i < n; i++)
        TableauAddElement(t, objects[i], NULL);
      for (size_t i : order)
        TableauAddInstance(t, instance, objects[i], NULL);
    }
    state.PauseTiming();
    TableauDestroy(t);
    CkptEnd();
    state.ResumeTiming();
  }
  state.counters["adds/s"] =
      benchmark::Counter((double)state.iterations() * (double)n * 2, benchmark::Counter::kIsRate);
}
void BM_TableauAddInSourceOrder(benchmark::State &state) { AddAll(state, false); }
void BM_TableauAddShuffled(benchmark::State &state) { AddAll(state, true); }
BENCHMARK(BM_TableauAddInSourceOrder)->Arg(100000)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableauAddShuffled)->Arg(100000)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond);

// A Tableau of n surface elements, made once per size.
Tableau *Filled(size_t n) {
  static Tableau *made[2] = {nullptr, nullptr};
  Tableau *&t = made[n > 100000];
  if (t)
    return t;
  std::vector<XObject> &objects = Objects(n);
  if (CKPT_BEGIN())
    return nullptr;
  t = TableauCreate(0, 0);
  for (size_t i = 0; i < n; i++)
    TableauAddElement(t, objects[i], NULL);
  CkptEnd();
  return t;
}

void BM_TableauEltByIndexLoop(benchmark::State &state) {
  Tableau *t = Filled((size_t)state.range(0));
  for (auto _ : state) {
    const int32_t n = TableauEltCount(t, TABLEAU_SURFACE);
    for (int32_t i = 0; i < n; i++)
      benchmark::DoNotOptimize(TableauEltObject(TableauEltByIndex(t, TABLEAU_SURFACE, i)));
  }
  state.counters["elements/s"] =
      benchmark::Counter((double)state.iterations() * (double)state.range(0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TableauEltByIndexLoop)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The baseline: the same elements' objects read through a plain pointer array.
void BM_PlainPointerWalk(benchmark::State &state) {
  Tableau *t = Filled((size_t)state.range(0));
  std::vector<TableauElt *> plain;
  for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_SURFACE); i++)
    plain.push_back(TableauEltByIndex(t, TABLEAU_SURFACE, i));
  for (auto _ : state)
    for (TableauElt *e : plain)
      benchmark::DoNotOptimize(TableauEltObject(e));
  state.counters["elements/s"] =
      benchmark::Counter((double)state.iterations() * (double)plain.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainPointerWalk)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---- The render item's shader stack ------------------------------------------------------

constexpr int kTreeLayers = 500;
constexpr int kTreeFolders = 10;

// A tree of 500 "constant" layers: ten folders of 49 under the root, and
// ten more layers on the root itself.
struct Tree {
  Cinema *scene = nullptr;
  CineEval *eval = nullptr;
  CineItem *root = nullptr;
  CineItem *folders[kTreeFolders] = {};
  CineItem *moved = nullptr;
};

void BuildTree(Tree &t, bool renderRoot) {
  t.scene = CinemaCreate(0);
  const int32_t constant = CineLookupType("constant");
  t.root = CineItemCreate(t.scene, renderRoot ? RenderPolyType() : TLayerFolderIType());
  CineAction *setup = CineActionGetDefault(t.scene, CINE_ACTION_SETUP);
  int made = 0;
  for (int f = 0; f < kTreeFolders; f++) {
    t.folders[f] = CineItemCreate(t.scene, TLayerFolderIType());
    CineItemSetParent(t.folders[f], t.root, -1);
    for (int i = 0; i < (kTreeLayers - 10) / kTreeFolders; i++, made++) {
      CineItem *layer = CineItemCreate(t.scene, constant);
      CineActionSetString(setup, layer, TLAYER_CHAN_EFFECT, "diffAmount");
      CineItemSetParent(layer, t.folders[f], -1);
      if (!t.moved)
        t.moved = layer;
    }
  }
  for (; made < kTreeLayers; made++) {
    CineItem *layer = CineItemCreate(t.scene, constant);
    CineActionSetString(setup, layer, TLAYER_CHAN_EFFECT, "diffAmount");
    CineItemSetParent(layer, t.root, -1);
  }
  t.eval = CineEvalCreate(t.scene);
  CineEvalSetAction(t.eval, CineActionGetDefault(t.scene, CINE_ACTION_EDIT));
  CinemaEvaluate(t.eval);
}

Tree *Trees() {
  static Tree trees[2];
  static bool made = false;
  if (made)
    return trees;
  made = true;
  Start();
  if (CKPT_BEGIN())
    return nullptr;
  TableauStartup();
  PortProcessQueued();
  HostNumServers("package2");
  BuildTree(trees[0], true);
  BuildTree(trees[1], false);
  CkptEnd();
  return trees;
}

// Moves the first layer of folder 0 to the end of folder 1 and back, in turn.
void MoveLayer(Tree &t, int64_t turn) {
  CineItemSetParent(t.moved, t.folders[turn & 1 ? 0 : 1], turn & 1 ? 0 : -1);
}

void CollectFilters(Tree &t, CineItem *item, std::vector<XObject> &out) {
  const int32_t n = CineSubItemCount(t.scene, item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *sub = CineSubItemByIndex(t.scene, item, i);
    if (TLayerIsFolder(sub)) {
      CollectFilters(t, sub, out);
      continue;
    }
    out.push_back((XObject)CineEvalChannelVal(t.eval, sub, TLAYER_CHAN_FILTER));
  }
}

void BM_RenderStackRebuild(benchmark::State &state) {
  Tree *trees = Trees();
  if (!trees || !trees[0].moved) {
    state.SkipWithError("no tree");
    return;
  }
  Tree &t = trees[0];
  int64_t turn = 0;
  size_t filters = 0;
  for (auto _ : state) {
    MoveLayer(t, turn++);
    CinemaEvaluate(t.eval);
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(t.eval, t.root, RENDER_SHADESTACK);
    filters = 0;
    for (EvalStack *st = stack; st && EvalStackFirstFilter(st); st = EvalStackSource(st))
      filters++;
    benchmark::DoNotOptimize(filters);
  }
  if (filters != kTreeLayers)
    state.SkipWithError("the stack does not hold every layer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderStackRebuild)->Unit(benchmark::kMicrosecond);

// The baseline: the same move and evaluation, then a plain depth-first walk
// collecting the layers' filters from a tree of the same shape under a folder.
void BM_PlainDepthFirstWalk(benchmark::State &state) {
  Tree *trees = Trees();
  if (!trees || !trees[1].moved) {
    state.SkipWithError("no tree");
    return;
  }
  Tree &t = trees[1];
  int64_t turn = 0;
  std::vector<XObject> filters;
  filters.reserve(kTreeLayers);
  for (auto _ : state) {
    MoveLayer(t, turn++);
    CinemaEvaluate(t.eval);
    filters.clear();
    CollectFilters(t, t.root, filters);
    benchmark::DoNotOptimize(filters.data());
  }
  if (filters.size() != kTreeLayers)
    state.SkipWithError("the walk does not reach every layer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainDepthFirstWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

