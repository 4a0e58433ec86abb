// The light responses per call over 4096 light directions on one state
// (view 37 degrees off the normal, white light, white lobe colours):
//   GGX:     LightResponseGGX (roughness 0.5, Disney diffuse, Smith visibility).
//   Blinn:   LightResponseBlinn (Lambert diffuse, power lobe of exponent 50).
//   Lambert: a hand-written Lambert kernel on the same state: colour x
//            diffuse weight x cosine / pi into the diffuse slot.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "../shdr/shdrint.h"

namespace {

// Each benchmark builds one State, a fixed surface point with a precomputed set of light
// directions, and times whole sweeps over that set. Within a sweep, Aim loads the next direction
// into the state, then the kernel runs on st, whose pointers lead to the other members. The
// generator seed is fixed, so the three kernels meet the same directions in the same order and
// their rates compare directly.
const int kDirs = 4096;

struct State {
  SVPktRay ray{};
  SVPktSurfNormal normal{};
  SVPktParms parms{};
  SVPktShadeComponents components{};
  LightSourcePacket source{};
  LightColorPacket light{};
  std::unique_ptr<RenderSettings> settings{new RenderSettings()};
  Bucket bucket{};
  DefaultShadeState st{};
  std::vector<float> dirs = std::vector<float>(3 * kDirs);
  State(int32_t brdf) {
    normal.wNorm[2] = 1.0f;
    ray.direction[0] = -0.6f, ray.direction[2] = -0.8f;
    parms.shadingModel = brdf;
    parms.rough = 0.5f;
    parms.specExpU = parms.specExpV = 50.0f;
    light.color[0] = light.color[1] = light.color[2] = 1.0f;
    light.diffuse = light.specular = 1.0f;
    bucket.settings = settings.get();
    // These point at sibling members, so a State has to stay where it was constructed; a moved one
    // would still refer to the old object.
    st.ray = &ray, st.normal = &normal, st.parms = &parms, st.components = &components;
    st.lightSource = &source, st.lightColor = &light, st.bucket = &bucket;
    // Minus the dot product of the unit ray and the normal, -(-0.8 x 1); change it together with
    // the ray.
    st.viewCosine = 0.8f;
    for (int i = 0; i < 3; i++)
      st.diffuseColor[i] = st.specularColor[i] = 1.0f;
    uint32_t seed = 11u;
    for (int i = 0; i < kDirs; i++) {
      seed = seed * 1664525u + 1013904223u;
      // The shift leaves 24 bits, a fraction in [0, 1), so the cosine stays between 0.05 and 1 and
      // no light falls behind the surface: 0.5 gives 0.525.
      const double c = 0.05 + 0.95 * ((seed >> 8) / 16777216.0);
      seed = seed * 1664525u + 1013904223u;
      const double p = 6.283185307179586 * ((seed >> 8) / 16777216.0), s = sqrt(1 - c * c);
      dirs[3 * i] = (float)(-s * cos(p)), dirs[3 * i + 1] = (float)(-s * sin(p)), dirs[3 * i + 2] = (float)-c;
    }
  }
  void Aim(int i) {
    memcpy(source.direction, &dirs[3 * i], sizeof source.direction);
    // Directions point towards the surface, so z = -0.525 becomes a cosine of 0.525.
    st.lightCosine = -source.direction[2];
  }
};

void GGX(benchmark::State &state) {
  State s(SHADE_BRDF_PRINCIPLED);
  for (auto _ : state) {
    for (int i = 0; i < kDirs; i++) {
      s.Aim(i);
      LightResponseGGX(nullptr, &s.st);
    }
    benchmark::DoNotOptimize(s.components.specular[0]);
  }
  state.SetItemsProcessed(state.iterations() * kDirs);
}
BENCHMARK(GGX);

void Blinn(benchmark::State &state) {
  State s(SHADE_BRDF_BLINN);
  for (auto _ : state) {
    for (int i = 0; i < kDirs; i++) {
      s.Aim(i);
      LightResponseBlinn(&s.st);
    }
    benchmark::DoNotOptimize(s.components.specular[0]);
  }
  state.SetItemsProcessed(state.iterations() * kDirs);
}
BENCHMARK(Blinn);

void Lambert(benchmark::State &state) {
  State s(SHADE_BRDF_BLINN);
  for (auto _ : state) {
    for (int i = 0; i < kDirs; i++) {
      s.Aim(i);
      const LightColorPacket *lc = (const LightColorPacket *)s.st.lightColor;
      // Needs no clamp at zero given Aim's cosines; a cosine of 0.5 adds about 0.159 per channel.
      const float d = lc->diffuse * s.st.lightCosine * 0.31830987f;
      for (int k = 0; k < 3; k++)
        s.st.components->diffDir[k] += s.st.diffuseColor[k] * d * lc->color[k];
    }
    benchmark::DoNotOptimize(s.components.diffDir[0]);
  }
  state.SetItemsProcessed(state.iterations() * kDirs);
}
BENCHMARK(Lambert);

}  // namespace
