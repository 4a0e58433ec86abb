// Render buffer accumulation beside the loop a renderer would otherwise
// write inline: one weighted sample added into a pixel through the
// accumulator of an output type (colour, depth, a material product) against
// reading the same packet with GVPacket and adding its floats by hand.
#include <stdint.h>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>

namespace {

bool Started() {
  static bool started = (CkptInitialize(), true) && XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() &&
                        RenderJobStartup() == 1;
  return started;
}

struct Row {
  const char *type, *packet;
  int first, factor;  // first float read, and the float multiplied in (or -1)
  int channels;
};
const Row kRows[] = {
    {"shade.color", "shade.output", 0, -1, 3},
    {"depth", "shade.output", 25, -1, 1},
    {"mat.diffuse", "sample.parms", 0, 39, 3},
};

struct Setup {
  GV *sample = nullptr;
  int32_t index = -1;
  RenderAccumulateFunc accumulate = nullptr;
};

bool Prepare(const Row &row, Setup *s) {
  if (!Started())
    return false;
  int32_t type = -1, channels = 0;
  RenderEffectToType(row.type, &type, &channels, nullptr);
  s->accumulate = RenderBufferAccumulator(type);
  s->sample = GVCreate("sample", nullptr, 0);
  s->index = VPacketOffset("sample", row.packet);
  if (!s->accumulate || !s->sample || s->index < 0)
    return false;
  float *f = (float *)GVPacket(s->sample, s->index, GV_WRITE);
  for (int k = 0; k < 3; k++)
    f[row.first + k] = 0.25f * (float)(k + 1);
  if (row.factor >= 0)
    f[row.factor] = 0.5f;
  return true;
}

// One row: the sample prepared, then `add` run per iteration into a pixel.
template <class Add>
void RunRow(benchmark::State &state, Add add) {
  const Row &row = kRows[state.range(0)];
  Setup s;
  if (!Prepare(row, &s)) {
    state.SkipWithError("render job unit did not start");
    return;
  }
  float pixel[3] = {0, 0, 0};
  for (auto _ : state) {
    add(row, s, pixel);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(pixel);
  state.SetLabel(row.type);
  GVDestroy(s.sample);
}

void BM_Accumulator(benchmark::State &state) {
  RunRow(state, [](const Row &, const Setup &s, float *pixel) {
    s.accumulate(s.sample, pixel, 0.75f);
  });
}

// The baseline: the packet read through GVPacket and its floats added inline.
void BM_InlineAdd(benchmark::State &state) {
  RunRow(state, [](const Row &row, const Setup &s, float *pixel) {
    const float *f = (const float *)GVPacket(s.sample, s.index, GV_READ);
    float m = row.factor >= 0 ? f[row.factor] : 1.0f;
    for (int k = 0; k < row.channels; k++)
      pixel[k] += f[row.first + k] * m * 0.75f;
  });
}

BENCHMARK(BM_Accumulator)->DenseRange(0, 2);
BENCHMARK(BM_InlineAdd)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
