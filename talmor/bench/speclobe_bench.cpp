// The specular lobe value of the principled BRDF beside a plain scalar GGX
// with the same roughness, view and light directions: the difference is the
// cost of reading the lobe record's packets.
//   SpecularLobeValue: ShadeSpecularLobeValue over 4096 light directions.
//   PlainGGX:          D x G(cV) x G(cL) x cL from locals, same directions.
//   UVDeltas:          SurfaceSampleUVDeltas (reciprocal square root estimate
//                      plus one Newton step) over 4096 tangent pairs; the
//                      counter MaxRelError is its largest relative error
//                      against the same widths with 1.0f / sqrtf.
//   UVDeltasSqrtf:     the widths written with 1.0f / sqrtf.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <brevik/ckpt.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>

#include "../shdr/shdrint.h"

namespace {

const int kDirs = 4096;

std::vector<float> Directions() {
  std::vector<float> d(3 * kDirs);
  uint32_t seed = 7u;
  for (int i = 0; i < kDirs; i++) {
    seed = seed * 1664525u + 1013904223u;
    const double ct = 0.05 + 0.95 * ((seed >> 8) / 16777216.0);
    seed = seed * 1664525u + 1013904223u;
    const double ph = 6.283185307179586 * ((seed >> 8) / 16777216.0), st = sqrt(1 - ct * ct);
    d[3 * i] = (float)(st * cos(ph));
    d[3 * i + 1] = (float)(st * sin(ph));
    d[3 * i + 2] = (float)ct;
  }
  return d;
}

void SpecularLobeValue(benchmark::State &state) {
  SVPktRay ray;
  SVPktSurfNormal normal;
  SVPktParms parms;
  LobeRecord record;
  memset(&ray, 0, sizeof ray);
  memset(&normal, 0, sizeof normal);
  memset(&parms, 0, sizeof parms);
  memset(&record, 0, sizeof record);
  normal.wNorm[2] = 1.0f;
  ray.direction[0] = -0.6f;
  ray.direction[2] = -0.8f;
  parms.rough = 0.5f;
  parms.shadingModel = SHADE_BRDF_PRINCIPLED;
  parms.materialModel = SHADE_MODEL_UNITY;
  record.ray = &ray;
  record.normal = &normal;
  record.parms = &parms;
  record.viewCosine = 0.8f;
  const std::vector<float> dirs = Directions();
  for (auto _ : state) {
    float sum = 0.0f;
    for (int i = 0; i < kDirs; i++)
      sum += ShadeSpecularLobeValue(&record, &dirs[3 * i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDirs);
}
BENCHMARK(SpecularLobeValue);

void PlainGGX(benchmark::State &state) {
  const float V[3] = {0.6f, 0.0f, 0.8f}, a2 = 0.0625f, cV = 0.8f;
  const std::vector<float> dirs = Directions();
  for (auto _ : state) {
    float sum = 0.0f;
    for (int i = 0; i < kDirs; i++) {
      const float *L = &dirs[3 * i];
      float h[3] = {V[0] + L[0], V[1] + L[1], V[2] + L[2]};
      const float n = 1.0f / sqrtf(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
      const float cH = h[2] * n, cL = L[2];
      const float b = (a2 - 1.0f) * cH * cH + 1.0f;
      const float D = a2 / (3.14159265f * b * b);
      const float gv = 1.0f / (cV + sqrtf(a2 + cV * cV - cV * cV * a2));
      const float gl = 1.0f / (cL + sqrtf(a2 + cL * cL - cL * cL * a2));
      sum += D * gv * gl * cL;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDirs);
}
BENCHMARK(PlainGGX);

// The widths the plain way: spot / (l sqrt(1 - (D . t)^2)).
float PlainWidth(float spot, float l, const float *t, const float *d) {
  const float dt = d[0] * t[0] + d[1] * t[1] + d[2] * t[2], s2 = 1.0f - dt * dt;
  return l <= 0.0f || s2 <= 0.0f ? 0.0f : spot * (1.0f / sqrtf(s2)) / l;
}

// The render sample type, made once for the process as the engine does.
XObject RenderType() {
  static const XObject type = [] { return CkptInitialize(), SVecStartup(), RenderSampleVType(); }();
  return type;
}

void UVDeltas(benchmark::State &state) {
  GV *v = GVCreate("sample", RenderType(), 0);
  SVPktPosition *position = SVPositionPacket(v);
  SVPktRay *ray = SVRayPacket(v);
  ray->direction[2] = 1.0f;
  position->spot = 0.01f;
  const std::vector<float> dirs = Directions();
  std::vector<FVector> tangents(kDirs + 1);
  std::vector<float> lengths(kDirs + 1, 1.0f);
  for (int i = 0; i < kDirs; i++)
    tangents[i] = FVector{dirs[3 * i], dirs[3 * i + 1], 0.999f * dirs[3 * i + 2]};
  tangents[kDirs] = tangents[0];
  position->uvDeriv = tangents.data();
  position->uvDerivLen = lengths.data();
  double worst = 0.0;
  for (int i = 0; i < kDirs; i++) {
    float du, dv;
    SurfaceSampleUVDeltas(v, i, &du, &dv);
    const float want = PlainWidth(0.01f, 1.0f, &tangents[i].x, ray->direction);
    if (want > 0.0f)
      worst = fmax(worst, fabs(du - want) / want);
  }
  for (auto _ : state) {
    float sum = 0.0f;
    for (int i = 0; i < kDirs; i++) {
      float du, dv;
      SurfaceSampleUVDeltas(v, i, &du, &dv);
      sum += du + dv;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["MaxRelError"] = worst;
  state.SetItemsProcessed(state.iterations() * kDirs);
  position->uvDeriv = nullptr;
  position->uvDerivLen = nullptr;
  GVDestroy(v);
}
BENCHMARK(UVDeltas);

void UVDeltasSqrtf(benchmark::State &state) {
  const std::vector<float> dirs = Directions();
  std::vector<float> t(3 * (kDirs + 1));
  for (int i = 0; i < kDirs; i++)
    t[3 * i] = dirs[3 * i], t[3 * i + 1] = dirs[3 * i + 1], t[3 * i + 2] = 0.999f * dirs[3 * i + 2];
  const float d[3] = {0.0f, 0.0f, 1.0f};
  for (auto _ : state) {
    float sum = 0.0f;
    for (int i = 0; i < kDirs; i++)
      sum += PlainWidth(0.01f, 1.0f, &t[3 * i], d) + PlainWidth(0.01f, 1.0f, &t[3 * i + 3], d);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDirs);
}
BENCHMARK(UVDeltasSqrtf);

}  // namespace
