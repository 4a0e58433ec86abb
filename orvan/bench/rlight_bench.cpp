// Light samples, ns per sample: a point on the light (the element's sample
// method) and its illumination of a receiver (the element shader's slice,
// which runs the kind's illuminate) for a point light of radius 0.25, a spot
// light of radius 0.1 and a 1.5 x 0.8 area light, beside an inline
// transcription of the same closed forms (sphere, disc and rectangle
// points; inverse-square falloff, the spot's smooth cone edge and the area
// light's cosine) over the same (u, v) pairs and receivers.  The figure to
// read is ours / inline.  A headless engine session is started once.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <brevik/ckpt.h>
#include <brevik/matrix4.h>
#include <brevik/undo.h>
#include <brevik/umath.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../tests/support/headless.h"
#include "benchframe.h"

namespace {

const float kPi = 3.14159265358979323846f;
const int kPairs = 4096;

enum Kind { POINT, SPOT, AREA, KINDS };

// The session, a scene with one light of each kind at (0, 0, 3) aimed down
// -Z, and a sample vector with the light packets and each element's slice.
struct Lights {
  ScratchDir *dir = nullptr;
  HeadlessClient client;
  XObject global = nullptr;
  XObject ifc[KINDS] = {}, slice[KINDS] = {};
  XObject type = nullptr;
  GV *vector = nullptr;
  LightSourcePacket *source = nullptr;
  LightColorPacket *color = nullptr;
  float u[kPairs], v[kPairs], receiver[kPairs][3];
  bool ready = false;

  Lights() {
    dir = new ScratchDir("rlightbench");
    SessionFolders(*dir, client);
    global = orvan_Startup(client.Object(), 0);
    if (!global)
      return;
    Cinema *scene = nullptr;
    CineItem *render = nullptr, *items[KINDS] = {};
    const char *types[KINDS] = {"pointLight", "spotLight", "areaLight"};
    if (Edit([&] {
          scene = CinemaCreate(0);
          render = CineItemCreate(scene, RenderPolyType());
          for (int k = 0; k < KINDS; k++)
            items[k] = CineItemCreate(scene, CineLookupType(types[k]));
        }))
      return;
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    struct {
      int kind;
      int32_t channel;
      double value;
    } values[] = {{POINT, 29, 2.0}, {POINT, 47, 0.25}, {SPOT, 29, 2.0},  {SPOT, 47, 0.1},
                  {SPOT, 48, 0.9},  {SPOT, 49, 0.2},   {AREA, 29, 2.0}, {AREA, 48, 1.5},
                  {AREA, 49, 0.8}};
    if (Edit([&] {
          for (const auto &c : values)
            CineActionSetValue(setup, items[c.kind], c.channel, c.value, 0.0, 0x100);
          for (CineItem *item : items) {
            Matrix4 *at = (Matrix4 *)CineActionWriteCustom(setup, item, XFRM_CHAN_WPOS);
            Matrix4Ident(at);
            at->m[3][2] = 3.0;
          }
        }))
      return;
    TxCon *context = nullptr;
    Tableau *tableau = nullptr;
    if (InFrame([&] {
          const double offsets[2] = {0.0, 0.0};
          context = TxConCreate(render, setup);
          TxConSetMultiples(context, 1, offsets);
          TxConSetFrame(context, 0.0);
          tableau = TxConUpdate(context, 0);
          type = VTypeAllocate("sample");
          for (const char *p : {"light.source", "light.color", "light.quality"})
            VTypeAddPacket(type, p, VTYPE_WRITE | VTYPE_READ);
          VTypeMerge(type, RenderSampleVType());
          vector = GVCreate("sample", type, 0);
        }) ||
        !tableau || !vector)
      return;
    for (int32_t i = 0; i < TableauEltCount(tableau, TABLEAU_LIGHT); i++) {
      TableauElt *e = TableauEltByIndex(tableau, TABLEAU_LIGHT, i);
      for (int k = 0; k < KINDS; k++)
        if (TableauEltItem(e) == items[k]) {
          ifc[k] = TableauEltInterface(e);
          XObject shader = TableauEltShader(e);
          TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, nullptr, &slice[k]);
        }
    }
    for (int k = 0; k < KINDS; k++)
      if (!ifc[k] || !slice[k])
        return;
    source = (LightSourcePacket *)SVLightSourcePacket(vector);
    color = (LightColorPacket *)SVLightColorPacket(vector);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (float)((state >> 40) * (1.0 / 16777216.0));
    };
    for (int i = 0; i < kPairs; i++) {
      u[i] = next(), v[i] = next();
      receiver[i][0] = 4.0f * next() - 2.0f;
      receiver[i][1] = 4.0f * next() - 2.0f;
      receiver[i][2] = 0.0f;
    }
    ready = true;
  }
};

Lights &TheLights() {
  static Lights *lights = new Lights;  // the session lives until the program ends
  return *lights;
}

// "light.source" from the light point p (normal n) towards the receiver r.
inline void Aim(LightSourcePacket *s, const float p[3], const float n[3], const float r[3]) {
  float d2 = 0;
  for (int k = 0; k < 3; k++) {
    s->position[k] = p[k];
    s->direction[k] = r[k] - p[k];
    s->lightNormal[k] = n[k];
    d2 += s->direction[k] * s->direction[k];
  }
  const float d = sqrtf(d2);
  for (float &c : s->direction)
    c /= d;
  s->distance = d;
}

void BM_Ours(benchmark::State &state) {
  Lights &l = TheLights();
  if (!l.ready) {
    state.SkipWithError("no engine session");
    return;
  }
  const int kind = (int)state.range(0);
  XObject ifc = l.ifc[kind], slice = l.slice[kind];
  TbxLightSampleFunc sample = TBX_CALL(TBXLIGHT, TbxLight, ifc, Sample);
  TbxSliceEvaluateFunc evaluate = TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate);
  const float reference[3] = {0, 0, 0};
  int i = 0;
  float sum = 0;
  for (auto _ : state) {
    float p[3], local[3], n[3] = {0, 0, -1};
    sample(ifc, l.u[i], l.v[i], reference, p, local, n, 0.0f);
    Aim(l.source, p, n, l.receiver[i]);
    l.color->color[0] = l.color->color[1] = l.color->color[2] = 1.0f;
    evaluate(slice, l.vector);
    sum += l.color->intensity;
    i = (i + 1) & (kPairs - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// The same closed forms written out for a light at (0, 0, 3) aimed down -Z.
void BM_Inline(benchmark::State &state) {
  Lights &l = TheLights();
  if (!l.ready) {
    state.SkipWithError("no engine session");
    return;
  }
  const int kind = (int)state.range(0);
  const float radiance = 2.0f, c[3] = {0, 0, 3};
  const float halfCone = 0.45f, cosOuter = cosf(halfCone), cosInner = cosf(halfCone - 0.2f);
  const float width = 1.5f, height = 0.8f, area = width * height;
  int i = 0;
  float sum = 0;
  for (auto _ : state) {
    float u = l.u[i], v = l.v[i], p[3], n[3] = {0, 0, -1};
    if (kind == POINT) {
      const float z = 2.0f * v - 1.0f, phi = 2.0f * kPi * u, s = sqrtf(fmaxf(0.0f, 1.0f - z * z));
      n[0] = s * cosf(phi), n[1] = s * sinf(phi), n[2] = z;
      for (int k = 0; k < 3; k++)
        p[k] = c[k] + 0.25f * n[k];
    } else if (kind == SPOT) {
      SquareToCircle(&u, &v);
      p[0] = c[0] + 0.1f * u, p[1] = c[1] + 0.1f * v, p[2] = c[2];
    } else {
      p[0] = c[0] + width * (u - 0.5f), p[1] = c[1] + height * (v - 0.5f), p[2] = c[2];
    }
    const float *r = l.receiver[i];
    float d[3], d2 = 0;
    for (int k = 0; k < 3; k++)
      d[k] = r[k] - p[k], d2 += d[k] * d[k];
    const float dist = sqrtf(d2);
    for (float &x : d)
      x /= dist;
    float intensity = 0.0f;
    if (kind == POINT) {
      const float cosine = d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
      if (cosine > 0.0f)
        intensity = 4.0f * cosine * radiance / (d2 + 0.0001f);
    } else if (kind == SPOT) {
      const float cosine = -d[2];
      if (cosine >= cosOuter) {
        float f = 1.0f;
        if (cosine < cosInner) {
          const float t = (cosine - cosOuter) / (cosInner - cosOuter);
          f = (3.0f - 2.0f * t) * t * t;
        }
        intensity = f * radiance / (d2 + 0.0001f);
      }
    } else {
      const float cosine = -d[2];
      if (cosine > 0.0f)
        intensity = cosine * radiance * area / (d2 + 0.0001f);
    }
    sum += intensity;
    i = (i + 1) & (kPairs - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ours)->Arg(POINT)->Arg(SPOT)->Arg(AREA)->ArgName("kind");
BENCHMARK(BM_Inline)->Arg(POINT)->Arg(SPOT)->Arg(AREA)->ArgName("kind");

}  // namespace
