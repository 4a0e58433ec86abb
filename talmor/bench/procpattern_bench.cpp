// Per-sample cost of the procedural pattern evaluators (dots, grid,
// checker, noise of 4 octaves) beside one call of the gradient noise they
// build on (PNoise3D), on 1 and 8 threads over the same positions.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/noise.h>
#include <brevik/port.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "scenebench.h"

namespace {

const char *const kTypes[4] = {"dots", "grid", "checker", "noise"};

// A modifier writing the type's own evaluator into "filter" (the layer
// modifier is held so that it does not compete for the channel).
int32_t OnType(void *data, CineItem *item) { return CineItemType(item) == CineLookupType((const char *)data); }
void *AllocLayer(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  for (int32_t c = 0; c < TLAYER_CHAN_FILTER; c++)
    CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, TLAYER_CHAN_FILTER, CINE_MODCHAN_OUTPUT);
  XObject view = CineItemInterface(item, GUIDLookup("textureLayer"));
  ((const TextureLayerMethods *)view->methods)->AddInputs(view, eval);
  return view;
}
void EvaluateLayer(void *, void *instance, CineModAttrs *attrs, void *) {
  XObject view = (XObject)instance, made = nullptr;
  ((const TextureLayerMethods *)view->methods)->Alloc(view, attrs, TLAYER_CHAN_FIRST, &made);
  XObject *slot = (XObject *)CineEval2AttrWriteVal(attrs, TLAYER_CHAN_FILTER);
  XObjectRelease(*slot);
  *slot = made;
}
void FreeLayer(void *, void *instance) { XObjectRelease((XObject)instance); }
int32_t NoItems(void *, CineItem *) { return 0; }
const CineMod2Callbacks kMod = {OnType, AllocLayer, EvaluateLayer, nullptr, FreeLayer, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const CineMod2Callbacks kHeld = {NoItems, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Built once, by the first run (a one-thread run, on the main thread).
XObject *Build() {
  static XObject e[4];
  StartSceneBench();
  ShadeStartup();
  SampleChannelServiceDefine();
  CineMod2Define("$shader", "textureLayer", nullptr, &kHeld, nullptr, 0);
  static char names[4][16];
  for (int i = 0; i < 4; i++) {
    snprintf(names[i], sizeof names[i], "bench.%s", kTypes[i]);
    CineMod2Define(names[i], kTypes[i], nullptr, &kMod, (void *)kTypes[i], 0);
  }
  ConfigMasterEnable();
  PortProcessQueued();
  Cinema *scene = CinemaCreate(0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  CineItem *items[4];
  for (int i = 0; i < 4; i++) {
    items[i] = CineItemCreate(scene, CineLookupType(kTypes[i]));
    CineActionSetValue(setup, items[i], 17, 0.3, 0.0, 0);  // bias and gain away from 0.5
    CineActionSetValue(setup, items[i], 18, 0.6, 0.0, 0);
  }
  CineActionSetValue(setup, items[0], 19, 1.0, 0.0, 0);  // hexagonal dots
  CineActionSetValue(setup, items[1], 19, 3.0, 0.0, 0);  // hexagonal grid
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  CinemaEvaluate(eval);
  for (int i = 0; i < 4; i++)
    e[i] = (XObject)CineEvalChannelVal(eval, items[i], TLAYER_CHAN_FILTER);
  return e;  // the scene and evaluation live as long as the program
}

XObject *Evaluators() {
  static XObject *e = Build();
  return e;
}

float Coordinate(int64_t i, int k) { return (float)(0.37 * (double)(i % 4096) + 1.3 * k) * 0.173f; }

void BM_PatternEvaluate(benchmark::State &state) {
  XObject e = Evaluators()[state.range(0)];
  if (!e) {
    state.SkipWithError("no evaluator");
    return;
  }
  state.SetLabel(kTypes[state.range(0)]);
  const bool ownBlock = !OPAL_CkptData(); /* a benchmark thread gets its checkpoint block */
  if (ownBlock)
    CkptInitialize();
  GV *v = GVCreate("sample", RenderSampleVType(), 0);
  SVPktTxtrInput *in = SVTxtrInputPacket(v);
  SVPktTxtrOutput *out = SVTxtrOutputPacket(v);
  in->projAxis = 2;
  int64_t i = 0;
  const TextureEvalMethods *m = (const TextureEvalMethods *)e->methods;
  for (auto _ : state) {
    for (int k = 0; k < 3; k++)
      in->tPos[k] = Coordinate(i, k);
    m->Evaluate(e, nullptr, v, 0);
    benchmark::DoNotOptimize(out->outMix);
    i++;
  }
  GVDestroy(v);
  if (ownBlock)
    free(OPAL_CkptData());
  state.SetItemsProcessed(state.iterations());
}

void BM_PNoise3D(benchmark::State &state) {
  int64_t i = 0;
  for (auto _ : state) {
    double n = PNoise3D(Coordinate(i, 0), Coordinate(i, 1), Coordinate(i, 2));
    benchmark::DoNotOptimize(n);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PatternEvaluate)->DenseRange(0, 3)->Threads(1)->Threads(8);
BENCHMARK(BM_PNoise3D)->Threads(1)->Threads(8);

}  // namespace
