// The physical environment's colour per camera ray (the sky model's
// radiance, its largest value and the normalisation) over a fan of 4096 ray
// directions, beside the constant environment's colour of the same rays as
// the floor.
#include <math.h>

#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/sky.h>

#include "../tblx/tblxint.h"

namespace {

// The product of the 64 heights and 64 turns in Rays; the literal 64s there have to change along
// with it.
constexpr int kRays = 4096;

// Unit directions with y up: i % 64 steps the height from -0.3 to 1, i / 64 the turn about y. Ray
// 63 has up = -0.3 + 1.3 = 1 and points straight up; ray 64 starts again at -0.3, turned by 2 pi /
// 64.
std::vector<double> Rays() {
  std::vector<double> rays(3 * kRays);
  for (int i = 0; i < kRays; i++) {
    const double up = -0.3 + 1.3 * (i % 64) / 63.0, around = 2 * M_PI * (i / 64) / 64.0;
    // Rounding can leave up a hair above 1; the clamp then keeps sqrt from returning NaN.
    const double flat = sqrt(fmax(0.0, 1.0 - up * up));
    rays[3 * i] = flat * sin(around);
    rays[3 * i + 1] = up;
    rays[3 * i + 2] = flat * cos(around);
  }
  return rays;
}

void BM_PhysicalSkyPerRay(benchmark::State &state) {
  static const bool ready = (CkptInitialize(), true);
  (void)ready;
  const double albedo[3] = {0.3, 0.3, 0.3};
  SkyModel *model = SkyModelSetup(0.4, 0.5, 3.0, albedo);
  if (!model) {
    state.SkipWithError("no sky model");
    return;
  }
  // Zeroed first, so the ones set on the diagonal below are enough to make orientation the
  // identity.
  EnvPhysical env{};
  env.model = model;
  env.azimuth = 0.4;
  env.elevation = 0.5;
  env.turbidity = 3.0f;
  env.disc = 1.0f;
  env.invGamma = 1.0f;
  for (int i = 0; i < 3; i++) {
    env.discCol[i] = 1.0;
    env.albedo[i] = 0.3;
    env.orientation[i][i] = 1.0;
  }
  env.normalize = 1;
  env.upAxis = 1;
  const std::vector<double> rays = Rays();
  for (auto _ : state)
    for (int i = 0; i < kRays; i++) {
      double out[3];
      benchmark::DoNotOptimize(Tblx_EnvPhysical(&env, &rays[3 * i], 0.0f, out));
      benchmark::DoNotOptimize(out);
    }
  state.SetItemsProcessed(state.iterations() * kRays);
  // Runs after the last ray, since env holds a pointer to the model; the struct's own memory goes
  // last.
  SkyModelCleanup(model);
  FreeHeap(model, sizeof(SkyModel));
}
BENCHMARK(BM_PhysicalSkyPerRay);

void BM_ConstantEnvironmentPerRay(benchmark::State &state) {
  const float colors[4][3] = {{0.9f, 0.9f, 0.9f}, {0.34f, 0.34f, 0.34f}, {0.34f, 0.34f, 0.34f},
                              {0.03f, 0.03f, 0.03f}};
  const std::vector<double> rays = Rays();
  for (auto _ : state)
    for (int i = 0; i < kRays; i++) {
      double out[3];
      // The gradient takes the ray's height alone, not its turn.
      Tblx_EnvGradient(0, colors, 4.0f, 4.0f, rays[3 * i + 1], out);
      benchmark::DoNotOptimize(out);
    }
  state.SetItemsProcessed(state.iterations() * kRays);
}
BENCHMARK(BM_ConstantEnvironmentPerRay);

}  // namespace
