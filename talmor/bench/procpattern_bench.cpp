// Per-sample cost of the procedural pattern evaluators (dots, grid,
// checker, noise of 4 octaves, cellular of 1 and 4 octaves, wood, weave,
// ripples of 16 sources, gradient) beside one call of the gradient noise
// they build on (PNoise3D), on 1 and 8 threads over the same positions; and
// the ripples sum with its centres drawn per sample, as the evaluator does,
// beside a copy with the centres made once (the same bits).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/jitter.h>
#include <brevik/noise.h>
#include <brevik/port.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "scenebench.h"

namespace {

// The evaluators measured: label, layer type, channel values (index, value).
struct Measured {
  const char *label, *type;
  struct {
    int32_t channel;
    double value;
  } values[4];
};
const Measured kMeasured[] = {
    {"dots", "dots", {{17, 0.3}, {18, 0.6}, {19, 1}}},  // hexagonal
    {"grid", "grid", {{17, 0.3}, {18, 0.6}, {19, 3}}},  // hexagonal
    {"checker", "checker", {{17, 0.3}, {18, 0.6}}},
    {"noise", "noise", {{17, 0.3}, {18, 0.6}}},
    {"cellular 1", "cellular", {{17, 0.3}, {18, 0.6}, {19, 0}}},
    {"cellular 4", "cellular", {{17, 0.3}, {18, 0.6}, {19, 1}, {22, 4}}},
    {"wood", "wood", {{17, 0.3}, {18, 0.6}}},
    {"weave", "weave", {{17, 0.3}, {18, 0.6}}},
    {"ripples 16", "ripples", {{19, 16}}},  // bias and gain 0.5: t as summed
    {"gradient", "gradient", {}},  // "param" "textureU": the input costs one field read
};
constexpr int kCount = (int)(sizeof kMeasured / sizeof kMeasured[0]);
constexpr int kRipples = 8;
const char *const kTypes[] = {"dots", "grid", "checker", "noise", "cellular", "wood", "weave", "ripples", "gradient"};
constexpr int kTypeCount = (int)(sizeof kTypes / sizeof kTypes[0]);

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
  static XObject e[kCount];
  StartSceneBench();
  ShadeStartup();
  SampleChannelServiceDefine();
  CineMod2Define("$shader", "textureLayer", nullptr, &kHeld, nullptr, 0);
  static char names[kTypeCount][24];
  for (int i = 0; i < kTypeCount; i++) {
    snprintf(names[i], sizeof names[i], "bench.%s", kTypes[i]);
    CineMod2Define(names[i], kTypes[i], nullptr, &kMod, (void *)kTypes[i], 0);
  }
  ConfigMasterEnable();
  PortProcessQueued();
  Cinema *scene = CinemaCreate(0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  CineItem *items[kCount];
  for (int i = 0; i < kCount; i++) {
    items[i] = CineItemCreate(scene, CineLookupType(kMeasured[i].type));
    for (const auto &v : kMeasured[i].values)
      if (v.channel)
        CineActionSetValue(setup, items[i], v.channel, v.value, 0.0, 0);
  }
  CineActionSetString(setup, items[kCount - 1], 12, "textureU");
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  CinemaEvaluate(eval);
  for (int i = 0; i < kCount; i++)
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
  state.SetLabel(kMeasured[state.range(0)].label);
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

// The ripples of 16 sources with the centres made once: the evaluator's
// sum, step for step, over centres drawn as it draws them.
struct Centres {
  float c[16][3];
  Centres() {
    for (uint32_t i = 0; i < 16; i++)
      for (uint32_t j = 0;; j++) {
        float *p = c[i];
        for (uint32_t k = 0; k < 3; k++)
          p[k] = (float)(2.0 * (double)Jitter(i, j, k) - 1.0);
        const float len = sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (len <= 1.0f && len > 0.0f) {
          const double inv = 1.0 / (double)len;
          for (int k = 0; k < 3; k++)
            p[k] = (float)(p[k] * inv);
          break;
        }
      }
  }
};

float RipplesCached(const Centres &c, const float *x, float wavelength, float phase) {
  float sum = 0.0f;
  for (int i = 0; i < 16; i++) {
    const float dx = x[0] - c.c[i][0], dy = x[1] - c.c[i][1], dz = x[2] - c.c[i][2];
    const double dist = sqrt((double)(dx * dx + dy * dy + dz * dz));
    const float phi = (float)(dist / wavelength) - phase;
    sum = (float)(sum + sin(6.283185307179586 * phi));
  }
  return (float)(((double)(sum / 16.0f) + 1.0) * 0.5);
}

void BM_RipplesCachedCentres(benchmark::State &state) {
  XObject e = Evaluators()[kRipples];
  static const Centres centres;
  const float wavelength = 0.2f, phase = 0.0f;  // the layer's defaults
  const bool ownBlock = !OPAL_CkptData();
  if (ownBlock)
    CkptInitialize();
  // The copy must give the evaluator's bits, or the comparison means nothing.
  GV *v = GVCreate("sample", RenderSampleVType(), 0);
  SVPktTxtrInput *in = SVTxtrInputPacket(v);
  for (int64_t i = 0; i < 512 && e; i++) {
    for (int k = 0; k < 3; k++)
      in->tPos[k] = Coordinate(i, k);
    ((const TextureEvalMethods *)e->methods)->Evaluate(e, nullptr, v, 0);
    if ((float)SVTxtrOutputPacket(v)->outMix != RipplesCached(centres, in->tPos, wavelength, phase)) {
      GVDestroy(v);
      if (ownBlock)
        free(OPAL_CkptData());
      state.SkipWithError("the copy differs from the evaluator");
      return;
    }
  }
  GVDestroy(v);
  if (ownBlock)
    free(OPAL_CkptData());
  int64_t i = 0;
  for (auto _ : state) {
    const float x[3] = {Coordinate(i, 0), Coordinate(i, 1), Coordinate(i, 2)};
    benchmark::DoNotOptimize(RipplesCached(centres, x, wavelength, phase));
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PatternEvaluate)->DenseRange(0, kCount - 1)->Threads(1)->Threads(8);
BENCHMARK(BM_RipplesCachedCentres)->Threads(1);
BENCHMARK(BM_PNoise3D)->Threads(1)->Threads(8);

}  // namespace
