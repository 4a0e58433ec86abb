// A stack of ten "constant" layers, each through the layer object its
// "filter" channel holds, composited into "diffAmount" per sample (every
// layer at opacity 0.5, modes normal, multiply and screen in turn), beside
// a hand-written loop doing the same arithmetic on one float; and the
// advanced material's parameter pass per sample, its pre-built image
// copied (constant path) beside every channel read again and the image
// rebuilt (the path of nodally driven channels).
#include <benchmark/benchmark.h>

#include <brevik/config.h>
#include <talmor/eval.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "scenebench.h"

namespace {

constexpr int kLayers = 10;
const int32_t kModes[3] = {0, 6, 7};

struct Stack {
  Cinema *scene = nullptr;
  CineEval *eval = nullptr;
  XObject layers[kLayers] = {};
  XObject material = nullptr;
  GV *sample = nullptr;
};

Stack &Start() {
  static Stack s;
  if (s.scene)
    return s;
  StartSceneBench();
  ShadeStartup();
  SampleChannelServiceDefine();
  ConfigMasterEnable();
  PortProcessQueued();
  s.scene = CinemaCreate(0);
  CineAction *setup = CineActionGetDefault(s.scene, CINE_ACTION_SETUP);
  CineItem *items[kLayers];
  for (int i = 0; i < kLayers; i++) {
    items[i] = CineItemCreate(s.scene, CineLookupType("constant"));
    CineActionSetString(setup, items[i], TLAYER_CHAN_EFFECT, "diffAmount");
    CineActionSetValue(setup, items[i], TLAYER_CHAN_OPACITY, 0.5, 0.0, 0);
    CineActionSetValue(setup, items[i], TLAYER_CHAN_BLEND, kModes[i % 3], 0.0, 0);
    CineActionSetValue(setup, items[i], TLAYER_CHAN_FIRST, 0.1 * (i + 1), 0.0, 0);
  }
  CineItem *material = CineItemCreate(s.scene, MaterialItemType());
  s.eval = CineEvalCreate(s.scene);
  CineEvalSetAction(s.eval, CineActionGetDefault(s.scene, CINE_ACTION_EDIT));
  CinemaEvaluate(s.eval);
  for (int i = 0; i < kLayers; i++)
    s.layers[i] = (XObject)CineEvalChannelVal(s.eval, items[i], TLAYER_CHAN_FILTER);
  s.material = (XObject)CineEvalChannelVal(s.eval, material, TLAYER_CHAN_FILTER);
  s.sample = GVCreate("sample", RenderSampleVType(), 0);
  return s;
}

void Evaluate(XObject o, GV *v, int32_t pass) {
  ((const TextureEvalMethods *)o->methods)->Evaluate(o, nullptr, v, pass);
}

void BM_ConstantStackEvaluate(benchmark::State &state) {
  Stack &s = Start();
  for (XObject o : s.layers)
    if (!o) {
      state.SkipWithError("a constant layer has no object");
      return;
    }
  SVPktParms *parms = SVParmsPacket(s.sample);
  for (auto _ : state) {
    parms->diffAmount = 0.5f;
    for (XObject o : s.layers)
      Evaluate(o, s.sample, 0);
    benchmark::DoNotOptimize(parms->diffAmount);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same compositing as plain arithmetic: x by mode, mixed in by opacity.
void BM_HandWrittenStackLoop(benchmark::State &state) {
  float values[kLayers];
  for (int i = 0; i < kLayers; i++)
    values[i] = 0.1f * (float)(i + 1);
  volatile float start = 0.5f;
  for (auto _ : state) {
    float b = start;
    for (int i = 0; i < kLayers; i++) {
      const float t = values[i], w = 0.5f;
      float x;
      switch (kModes[i % 3]) {
      case 6: x = t * b; break;
      case 7: x = 1.0f - (1.0f - t) * (1.0f - b); break;
      default: x = t; break;
      }
      b = b * (1.0f - w) + w * x;
    }
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}

// The material's parameter pass (10): arg 0 copies the image, arg 1 reads
// every channel again through the sample-channel service.
void BM_MaterialParameterPass(benchmark::State &state) {
  Stack &s = Start();
  if (!s.material) {
    state.SkipWithError("the material has no object");
    return;
  }
  SVTxtrInputPacket(s.sample)->nodalState = (int32_t)state.range(0);
  for (auto _ : state) {
    Evaluate(s.material, s.sample, 10);
    benchmark::DoNotOptimize(SVParmsPacket(s.sample)->diffAmount);
  }
  SVTxtrInputPacket(s.sample)->nodalState = 0;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConstantStackEvaluate);
BENCHMARK(BM_HandWrittenStackLoop);
BENCHMARK(BM_MaterialParameterPass)->ArgName("nodal")->Arg(0)->Arg(1);

}  // namespace
