// One layer at an opacity below 1 on a sample: its packets saved before the
// layer runs and the result blended back over the saved ones (what the
// layer evaluation does per layer and sample, GVCopyTypeFast and
// GVBlendTypeFast over the layer's vector type), beside a plain memcpy of
// the same packet and a hand-written loop blending its fields; and one
// texture value blended into an effect value (TextureLayerBlendValue)
// beside the same arithmetic written inline.
#include <string.h>

#include <benchmark/benchmark.h>

#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

#include "scenebench.h"

namespace {

struct Vectors {
  XObject type = nullptr;
  GV *sample = nullptr, *saved = nullptr;
};

Vectors &Start() {
  static Vectors v;
  if (v.type)
    return v;
  StartSceneBench();
  ShadeStartup();
  v.type = VTypeAllocate("sample");
  VTypeAddPacket(v.type, "texture.output", VTYPE_READ | VTYPE_WRITE);
  v.sample = GVCreate("sample", v.type, 0);
  v.saved = GVCreate("sample", v.type, 0);
  SVTxtrOutputPacket(v.sample)->outValue0 = 0.25;
  return v;
}

void BM_GVCopyBlendTypeFast(benchmark::State &state) {
  Vectors &v = Start();
  for (auto _ : state) {
    GVCopyTypeFast(v.saved, v.sample, v.type);
    SVTxtrOutputPacket(v.sample)->outValue0 += 0.5;  // what the layer wrote
    GVBlendTypeFast(v.sample, v.saved, v.sample, 0.5, 0, v.type);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemcpyAndBlendLoop(benchmark::State &state) {
  SVPktTxtrOutput sample = {}, saved;
  sample.outValue0 = 0.25;
  const int n = (int)(sizeof sample / sizeof(double));
  for (auto _ : state) {
    memcpy(&saved, &sample, sizeof sample);
    sample.outValue0 += 0.5;
    double *a = (double *)&saved, *b = (double *)&sample;
    for (int i = 0; i < n; i++)
      b[i] = a[i] + (b[i] - a[i]) * 0.5;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TextureLayerBlendValue(benchmark::State &state) {
  Start();
  SVPktTxtrValue value = {0.5, 0.75, {0.2, 0.4, 0.6}};
  float target[4] = {0.1f, 0.2f, 0.3f, 0.5f};
  const int mode = (int)state.range(0);
  for (auto _ : state) {
    TextureLayerBlendValue(&value, target, 1, mode, 0.8);
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InlineColourBlend(benchmark::State &state) {
  SVPktTxtrValue value = {0.5, 0.75, {0.2, 0.4, 0.6}};
  float target[4] = {0.1f, 0.2f, 0.3f, 0.5f};
  for (auto _ : state) {  // mode 6, multiply
    double w = value.texAlpha * 0.8;
    for (int i = 0; i < 3; i++)
      target[i] = (float)(target[i] * (1 - w) + value.texColor[i] * target[i] * w);
    target[3] = (float)(1 - (1 - target[3]) * (1 - w));
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GVCopyBlendTypeFast);
BENCHMARK(BM_MemcpyAndBlendLoop);
BENCHMARK(BM_TextureLayerBlendValue)->Arg(6)->Arg(18);
BENCHMARK(BM_InlineColourBlend);

}  // namespace
