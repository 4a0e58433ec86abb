// Selection layers: a stack of two layers (y above the middle, overridden
// by x above the middle blended with "add") evaluated on 317 x 317 points
// (about 10^5), its element tests and the marking walk on 1 and on 8
// workers, beside what a caller would write without a stack: one loop on
// the calling thread asking the same two tests of every point, combining
// the answers and setting the marks.
#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <talmor/eval.h>
#include <talmor/ikxmesh.h>
#include <talmor/proc.h>

#include "meshbench.h"
#include "scenebench.h"

namespace {

const int kSide = 317;

// A selection operation: the points whose coordinate axis is above limit.
struct Selector {
  XObjectPair pair;
  int axis;
  double limit;
  Mesh *mesh;
};
Selector *Of(XObject self) { return (Selector *)self; }
KxResult Query(XObject self, const GUID *, XObject *out) {
  *out = self;
  return 0;
}
int32_t Keep(XObject) { return 1; }
KxResult SetMesh(XObject self, XObject mesh) {
  Of(self)->mesh = MeshExtractNEW(mesh);
  return 0;
}
KxResult NoTransform(XObject, const Matrix4 *) { return KXe_NOTIMPL; }
KxResult TestVertex(XObject self, void *point) {
  Selector *s = Of(self);
  return MeshVertexPosV(s->mesh, (Vertex *)point)[s->axis] > s->limit ? 0 : 1;
}
KxResult NoAnswer(XObject, void *) { return 2; }
KxResult Begin(XObject, uint32_t kind, XObject) { return kind == PMODEL_KIND_VERX; }
XCOMMethod gSelector[9] = {(XCOMMethod)Query,   (XCOMMethod)Keep,       (XCOMMethod)Keep,
                           (XCOMMethod)SetMesh, (XCOMMethod)NoTransform, (XCOMMethod)TestVertex,
                           (XCOMMethod)NoAnswer, (XCOMMethod)NoAnswer,  (XCOMMethod)Begin};

Selector gBelow = {{gSelector, nullptr}, 1, kSide / 2, nullptr};
Selector gAbove = {{gSelector, nullptr}, 0, kSide / 2, nullptr};

struct Setup {
  Mesh *mesh = nullptr;
  PModelSelStack *stack = nullptr;
};

// The scene, the two layers' items with their channels and the stack read from them, once.
Setup &Stack() {
  static Setup s;
  if (s.stack)
    return s;
  StartSceneBench();
  Start();
  IKxMeshStartup();
  PModelStartup();
  s.mesh = QuadGridMesh(kSide, 0);
  Cinema *scene = CinemaCreate(0);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  CineItem *owner = CineItemCreate(scene, PMODEL_TYPE_MESHOP);
  CineActionSetConstantInt(edit, owner, 2, (int32_t)PMODEL_KIND_VERX);
  HyGraph *selops = CinemaGraphHyGraph(CinemaGraphLookup(scene, "selops"));
  ExoType *objref = ExoTypeLookup(0, "objref");
  Selector *layers[2] = {&gBelow, &gAbove};
  for (int i = 0; i < 2; i++) {
    CineItem *layer = CineItemCreate(scene, PMODEL_TYPE_SELOP);
    HyGraphAddLink(selops, layer, owner);
    void *value = objref->alloc(objref);
    objref->method(objref, value, EXO_M_SET, &layers[i]->pair);
    CineActionSetCustom(edit, layer, 1, value);
    CineActionSetConstantInt(edit, layer, 3, i);  // override, then add
  }
  s.stack = PModelSelStackCreate(owner);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  PModelSelStackInitialize(s.stack, eval);
  CineEvalDestroy(eval);
  return s;
}

void BM_SelectionLayers(benchmark::State &state) {
  Setup &s = Stack();
  MeshWalkSetWorkers((int32_t)state.range(0));
  uint32_t kind = 0, marked = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        marked = PModelSelStackEvaluateMesh(s.stack, nullptr, s.mesh, nullptr, 0x1000, &kind, 0, 0));
  MeshWalkSetWorkers(0);
  state.counters["marked"] = marked;
  state.SetItemsProcessed(state.iterations() * MeshNumVrts(s.mesh));
}
BENCHMARK(BM_SelectionLayers)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Loop {
  int64_t marked;
};
int32_t MarkOne(Vertex *v, void *data, void *) {
  XObject below = &gBelow.pair, above = &gAbove.pair;
  bool value = TestVertex(below, v) == 0;
  value = value || TestVertex(above, v) == 0;
  MeshMarkVertex(v, value ? 0x1000 : 0xF0FF0000u);
  ((Loop *)data)->marked += value;
  return 0;
}

void BM_PlainLoop(benchmark::State &state) {
  Setup &s = Stack();
  gBelow.mesh = gAbove.mesh = s.mesh;
  Loop loop = {0};
  for (auto _ : state) {
    loop.marked = 0;
    MeshEnumerateVrts(s.mesh, 0, MarkOne, &loop, nullptr, nullptr);
  }
  state.counters["marked"] = (double)loop.marked;
  state.SetItemsProcessed(state.iterations() * MeshNumVrts(s.mesh));
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
