// The pixel filter's weight table: building it for each filter (once per
// frame; it should stay well under a millisecond), and a sample's 25
// weights looked up from it beside evaluating the gaussian filter for the
// sample directly, which the table saves the bucket code.
#include <math.h>
#include <stdint.h>

#include <memory>

#include <benchmark/benchmark.h>

#include <talmor/rndjob.h>

namespace {

void BM_InitWeights(benchmark::State &state) {
  std::unique_ptr<RenderSettings> s(new RenderSettings());
  s->filter = (int32_t)state.range(0);
  s->aaSamples = 8;
  for (auto _ : state) {
    RenderSettingsInitWeights(s.get());
    benchmark::DoNotOptimize(s->filterWeights[2080][12]);
  }
}
BENCHMARK(BM_InitWeights)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// Sub-pixel positions of a run of samples, in 1/64 steps.
uint32_t NextPosition(uint32_t *seed) {
  *seed = *seed * 1664525u + 1013904223u;
  return *seed >> 20;  // 12 bits: row and column
}

void BM_SampleWeightsFromTable(benchmark::State &state) {
  std::unique_ptr<RenderSettings> s(new RenderSettings());
  s->filter = 2;
  s->aaSamples = 8;
  RenderSettingsInitWeights(s.get());
  uint32_t seed = 1;
  float acc[25] = {};
  for (auto _ : state) {
    const float *w = s->filterWeights[NextPosition(&seed)];
    for (int k = 0; k < 25; k++)
      acc[k] += w[k];
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_SampleWeightsFromTable);

void BM_SampleWeightsEvaluated(benchmark::State &state) {
  uint32_t seed = 1;
  float acc[25] = {};
  for (auto _ : state) {
    uint32_t e = NextPosition(&seed);
    float sx = ((float)(e & 63) - 31.5f) / 64.0f, sy = ((float)(e >> 6) - 31.5f) / 64.0f;
    float fx[5], fy[5], sum = 0.0f, w[25];
    for (int j = 0; j < 5; j++) {
      float dx = fabsf((float)(j - 2) - sx), dy = fabsf((float)(j - 2) - sy);
      fx[j] = dx < 1.5f ? expf(-4.0f * dx * dx) - 0.001953125f : 0.0f;
      fy[j] = dy < 1.5f ? expf(-4.0f * dy * dy) - 0.001953125f : 0.0f;
    }
    for (int k = 0; k < 25; k++)
      sum += (w[k] = fy[k / 5] * fx[k % 5]);
    for (int k = 0; k < 25; k++)
      acc[k] += w[k] / (sum * 8.0f);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_SampleWeightsEvaluated);

}  // namespace
