// Reflection tracing in a uniform white environment, where every ray
// brings back exactly 1: on every path (mirror, glossy power lobe and
// microfacet, direct and batched, adaptive on and off) the reflection slot
// equals the lobe's Fresnel colour (numpy's closed form of the rough
// Schlick weight), the rays traced are the count asked for, and the ray
// depth, bounce count and per-depth sample counter end as they should.
// Then the early exits as one table and AdaptiveSampleCount's bounds.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

int32_t Start() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {StartRenderProgram, StopRenderProgram},
                       {RenderStartup, RenderShutdown}});
}
void Stop() {
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

KxResult WhiteSky(XObject, GV *sample) {
  const float white[3] = {1.0f, 1.0f, 1.0f};
  WriteEnvColor(sample, white);
  return 0;
}
XCOMMethod gSkyMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)WhiteSky};

// A bucket over a scene whose only surface lies far below, under a white sky.
struct SkyRig {
  TraceScene scene{true};
  TraceBucket trace;
  Bucket *b = nullptr;
  XObject sky = nullptr;
  bool ok = false;
  GeoSurface *ceiling = nullptr;
  // With a ceiling: the quad y = 2 over [-10, 10]^2 above the hit.
  explicit SkyRig(bool withCeiling = false) {
    const float far[18] = {-1, -100, -1, 1, -100, 1, 1, -100, -1, -1, -100, -1, -1, -100, 1, 1, -100, 1};
    const float up[18] = {-10, 2, -10, 10, 2, 10, 10, 2, -10, -10, 2, -10, -10, 2, 10, 10, 2, 10};
    RenderSettings *rs = scene.settings;
    rs->reflDepth = 8;
    rs->rayDepth = 16;
    rs->adaptiveThreshold = 1.0f;
    ok = Catch([&] {
           scene.AddSurface(far, 2, 2);
           if (withCeiling)
             ceiling = scene.AddSurface(up, 2, 2);
           scene.Finish();
           trace.Create(scene);
         }) == 0;
    b = trace.b;
    sky = MakeSlice("reflect.sky", gSkyMethods, nullptr);
    if (b)
      for (XObject &k : b->envSlices)
        k = sky;
  }
  ~SkyRig() {
    if (b)
      for (XObject &k : b->envSlices)
        k = nullptr;
    EXPECT_EQ(Catch([&] { trace.Destroy(); }), 0);
    XObjectRelease(sky);
  }
  SkyRig(const SkyRig &) = delete;
  SkyRig &operator=(const SkyRig &) = delete;

  // The camera level: a hit at the origin, normal +y, seen along d; the
  // material (power-lobe or microfacet BRDF, roughness, ray count).
  GV *Hit(const float d[3], int32_t brdf, float rough, int32_t rays) {
    GV *v = b->rayDepth >= 0 ? b->depthVectors[0] : RayPush(b);
    SVPktRay *r = SVRayPacket(v);
    memcpy(r->direction, d, sizeof r->direction);
    for (int k = 0; k < 3; k++)
      r->origin[k] = -3.0 * d[k];
    r->importance = 1.0f;
    r->mediumIndex = 1.0f;
    r->spread = 0.0f;
    r->rayFlags = RAYf_SURFACES | RAYf_CAMERA;
    SVPktPosition *pos = SVPositionPacket(v);
    memset(pos->wPos, 0, sizeof pos->wPos);
    pos->bias = 0.0f;
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    const float up[3] = {0, 1, 0};
    memcpy(n->gNorm, up, sizeof up), memcpy(n->wNorm, up, sizeof up), memcpy(n->wNorm0, up, sizeof up);
    SVPktParms *p = SVParmsPacket(v);
    memset(p, 0, sizeof *p);
    p->shadingModel = brdf;
    p->rough = rough;
    p->reflRays = rays;
    p->matImportance = 1.0f;
    p->reflFresnel = 1.0f;
    SampleParms_UpdateSpecExp(p);
    memset(SVShadeComponentsPacket(v), 0, sizeof(SVPktShadeComponents));
    SVGeometryPacket(v)->surface = nullptr;
    return v;
  }
  void Done() {
    if (b->rayDepth >= 0)
      RayPop(b);
    b->rayDepth = -1;
  }
};

// A lobe record of the sample: lobe colour c, Fresnel weight w, blurred or not.
LobeRecord Record(GV *v, Bucket *b, const float c[3], float w, int32_t blur) {
  LobeRecord rec;
  EXPECT_EQ(LobeRecordInit(v, &rec), 1);
  EXPECT_EQ(rec.bucket, b);
  memcpy(rec.color, c, sizeof rec.color);
  rec.fresnelWeight = w;
  rec.blur = blur;
  return rec;
}

// numpy: the standard model's Fresnel colour c + (1 - c) F with the rough
// Schlick weight F = w (1 - cv)^(5 - 2.5 r) (1 - 0.85 r), r the Fresnel
// roughness (0.7 min(rough, 1) for the power lobe).
const char *const kFresnelColour = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 7)
for c0, c1, c2, w, cv, rough, micro in v:
    r = rough if micro else 0.7 * min(rough, 1.0)
    r = min(max(r, 0.0), 1.0); cv = min(max(cv, 0.0), 1.0)
    F = w * (1 - cv) ** (5 - 2.5 * r) * (1 - 0.85 * r)
    c = np.array([c0, c1, c2])
    print(*(c + (1 - c) * F))
)";

// The oracle's colours for rows of (colour, w, cv, rough, microfacet).
std::vector<double> FresnelOracle(const std::vector<double> &rows) {
  std::string in;
  AppendNumbers(&in, rows.data(), rows.size());
  return RunPythonOracle(kFresnelColour, in);
}

TEST(ShadeTraceReflection, WhiteEnvironmentOnEveryPathGivesTheFresnelColour) {
  SkyRig rig;
  ASSERT_TRUE(rig.ok);
  struct Case {
    const char *name;
    int32_t brdf, blur, rays, batchSize;
    float adaptive, rough;
    int32_t wantRays;  // traced rays; 0: up to AdaptiveSampleCount's maximum
  };
  const Case cases[] = {
      {"mirror", 0, 0, 8, 0, 1.0f, 0.4f, 1},
      {"microfacet with roughness 0 is a mirror", 2, 1, 8, 0, 1.0f, 0.0f, 1},
      {"power lobe, 8 rays", 0, 1, 8, 0, 1.0f, 0.4f, 8},
      {"microfacet, 8 rays", 2, 1, 8, 0, 1.0f, 0.4f, 8},
      {"power lobe, 32 rays in batches of 16", 0, 1, 32, 16, 1.0f, 0.4f, 32},
      {"microfacet, 40 rays in batches of 64", 2, 1, 40, 64, 1.0f, 0.4f, 40},
      {"microfacet, 32 rays one by one", 2, 1, 32, 1, 1.0f, 0.4f, 32},
      {"power lobe, adaptive", 0, 1, 16, 0, 0.05f, 0.4f, 0},
      {"microfacet, adaptive and batched", 2, 1, 24, 16, 0.05f, 0.4f, 0},
  };
  // Two views: head-on-ish and grazing (glossy rays below the surface are dropped).
  const float views[2][3] = {{0.6f, -0.8f, 0.0f}, {0.96f, -0.28f, 0.0f}};
  const float white[3] = {1, 1, 1}, tinted[3] = {0.25f, 0.5f, 0.75f};
  std::vector<double> oracleIn;
  std::vector<std::string> names;
  struct Got {
    float reflection[3], specular[3];
  };
  std::vector<Got> got;
  for (const Case &c : cases)
    for (const auto &d : views)
      for (const float *colour : {white, tinted}) {
        SCOPED_TRACE(std::string(c.name) + (colour == white ? ", white" : ", tinted") +
                     (d[0] > 0.9f ? ", grazing" : ""));
        rig.b->settings->batchSize = c.batchSize;
        rig.b->settings->adaptiveThreshold = c.adaptive;
        GV *v = rig.Hit(d, c.brdf, c.rough, c.rays);
        LobeRecord rec = Record(v, rig.b, colour, 1.0f, c.blur);
        const int32_t before = rig.b->numReflectionRays;
        const uint16_t counter = rig.b->depthSamples[1];
        ASSERT_EQ(Catch([&] { ShadeTraceReflection(v, &rec); }), 0);
        const int32_t traced = rig.b->numReflectionRays - before;
        EXPECT_EQ(rig.b->rayDepth, 0);
        EXPECT_EQ(rig.b->reflectionBounces, 0);
        const int32_t attempts = (uint16_t)(rig.b->depthSamples[1] - counter);
        EXPECT_GE(traced, 1);
        if (colour == white) {
          // A white lobe in a white sky: importance 1, so n' = n attempts
          // (glossy rays below the surface are attempts left untraced).
          int32_t lo = 0, hi = 0;
          AdaptiveSampleCount(c.rays, &lo, &hi);
          if (c.wantRays == 1) {
            EXPECT_EQ(traced, 1);
            EXPECT_EQ(attempts, 0);
          } else if (c.wantRays) {
            EXPECT_EQ(attempts, c.wantRays);
          } else {
            EXPECT_GE(attempts, lo);
            EXPECT_LE(attempts, hi);
          }
          if (c.wantRays != 1) {
            EXPECT_LE(traced, attempts);
          }
        }
        const SVPktShadeComponents *out = SVShadeComponentsPacket(v);
        Got g;
        memcpy(g.reflection, out->reflection, sizeof g.reflection);
        memcpy(g.specular, out->specular, sizeof g.specular);
        got.push_back(g);
        oracleIn.insert(oracleIn.end(), {colour[0], colour[1], colour[2], 1.0, rec.viewCosine, c.rough,
                                         (double)(c.brdf == SHADE_BRDF_PRINCIPLED)});
        names.push_back(c.name);
      }
  rig.Done();
  std::vector<double> want = FresnelOracle(oracleIn);
  ASSERT_EQ(want.size(), 3 * got.size());
  for (size_t i = 0; i < got.size(); i++)
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(got[i].reflection[k], want[3 * i + k], 1e-6) << names[i] << " " << i << " " << k;
      EXPECT_EQ(got[i].specular[k], 0.0f) << names[i];
    }
}

TEST(ShadeTraceReflection, EarlyExitsAndTheGeometricNormal) {
  SkyRig rig;
  ASSERT_TRUE(rig.ok);
  const float d[3] = {0.6f, -0.8f, 0.0f};
  const float black[3] = {0, 0, 0}, grey[3] = {0.5f, 0.5f, 0.5f};
  struct Case {
    const char *name;
    const float *colour;
    float w;
    int32_t reflDepth, indirect, indirectAllowed;
    int32_t wantRays;
    float wantReflection;  // per channel, in units of the exit colour when no ray is traced
  };
  const Case cases[] = {
      {"no Fresnel weight and a black colour", black, 0.0f, 8, 0, 0, 0, 0.0f},
      {"at the maximum depth the exit colour stands in", grey, 0.0f, 0, 0, 0, 0, 0.5f},
      {"indirect passes trace no reflection", grey, 0.0f, 8, 1, 0, 0, 0.0f},
      {"unless the settings allow it", grey, 0.0f, 8, 1, 1, 1, -1.0f},
  };
  const float exitColour[3] = {0.1f, 0.2f, 0.4f};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.b->settings->reflDepth = c.reflDepth;
    rig.b->settings->reflOptions = c.indirectAllowed ? RENDER_REFL_INDIRECT : 0;
    GV *v = rig.Hit(d, 0, 0.4f, 8);
    memcpy(SVParmsPacket(v)->exitColor, exitColour, sizeof exitColour);
    rig.b->nestingCounters[3] = c.indirect;
    LobeRecord rec = Record(v, rig.b, c.colour, c.w, 0);
    const int32_t before = rig.b->numReflectionRays + rig.b->numIndirectRays;
    ASSERT_EQ(Catch([&] { ShadeTraceReflection(v, &rec); }), 0);
    rig.b->nestingCounters[3] = 0;
    EXPECT_EQ(rig.b->numReflectionRays + rig.b->numIndirectRays - before, c.wantRays);
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_EQ(rig.b->reflectionBounces, 0);
    const float *got = SVShadeComponentsPacket(v)->reflection;
    for (int k = 0; k < 3; k++) {
      const float want = c.wantReflection < 0.0f ? c.colour[k] : c.wantReflection * exitColour[k];
      EXPECT_FLOAT_EQ(got[k], want) << k;
    }
  }
  // A shading normal tilted so far that its mirror ray would enter the
  // surface: the ray is mirrored about the geometric normal instead.
  rig.b->settings->reflDepth = 8;
  GV *v = rig.Hit(d, 0, 0.4f, 8);
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  const float tilted[3] = {0.8f, 0.6f, 0.0f};
  memcpy(n->wNorm, tilted, sizeof tilted);
  LobeRecord rec = Record(v, rig.b, grey, 0.0f, 0);
  ASSERT_EQ(Catch([&] { ShadeTraceReflection(v, &rec); }), 0);
  const float *r = SVRayPacket(rig.b->depthVectors[1])->direction;
  // numpy-free closed form: D - 2 (D . N) N, then mirrored in y.
  const float dn = d[0] * tilted[0] + d[1] * tilted[1];
  const float m[3] = {d[0] - 2 * dn * tilted[0], d[1] - 2 * dn * tilted[1], 0.0f};
  ASSERT_LT(m[1], 0.0f);
  EXPECT_NEAR(r[0], m[0], 1e-6);
  EXPECT_NEAR(r[1], -m[1], 1e-6);
  EXPECT_GE(r[1], 0.0f);
  rig.Done();
}

TEST(ShadeReflection, TheMaterialsReflectionInAWhiteSky) {
  SkyRig rig;
  ASSERT_TRUE(rig.ok);
  struct Case {
    const char *name;
    int32_t brdf, model;
    uint32_t flags;
    float rough;
    float wantRough;  // the material's roughness afterwards
  };
  const Case cases[] = {
      {"power lobe, blurred", 0, SHADE_MODEL_STANDARD, 0x40000u, 0.4f, 0.4f},
      {"power lobe, mirror", 0, SHADE_MODEL_STANDARD, 0, 0.4f, 0.4f},
      {"reflection follows specular", 0, SHADE_MODEL_STANDARD, 0x20000u | 0x40000u, 0.3f, 0.3f},
      {"microfacet roughness is clamped", 2, SHADE_MODEL_STANDARD, 0, 1.5f, 1.0f},
  };
  const float d[3] = {0.6f, -0.8f, 0.0f};
  std::vector<double> oracleIn;
  std::vector<std::vector<float>> got;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GV *v = rig.Hit(d, c.brdf, c.rough, 8);
    SVPktParms *p = SVParmsPacket(v);
    p->materialModel = c.model;
    p->parmFlags = c.flags;
    const float refl[3] = {0.2f, 0.4f, 0.8f}, spec[3] = {0.9f, 0.6f, 0.3f};
    memcpy(p->reflColor, refl, sizeof refl);
    memcpy(p->specColor, spec, sizeof spec);
    p->reflAmount = 0.5f;
    p->specAmount = 0.75f;
    p->specFresnel = 0.5f;
    SVShadeComponentsPacket(v)->reflection[0] = 7.0f;  // cleared first
    ASSERT_EQ(Catch([&] { ShadeReflection(v); }), 0);
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_FLOAT_EQ(p->rough, c.wantRough);
    const bool fromSpec = (c.flags & 0x20000u) || c.brdf == SHADE_BRDF_PRINCIPLED;
    const float *colour = fromSpec ? spec : refl;
    const float amount = fromSpec ? 0.75f : 0.5f;
    oracleIn.insert(oracleIn.end(), {colour[0] * amount, colour[1] * amount, colour[2] * amount,
                                     fromSpec ? 0.5 : 1.0, 0.8, c.wantRough,
                                     (double)(c.brdf == SHADE_BRDF_PRINCIPLED)});
    const float *r = SVShadeComponentsPacket(v)->reflection;
    got.push_back({r[0], r[1], r[2]});
  }
  rig.Done();
  std::vector<double> want = FresnelOracle(oracleIn);
  ASSERT_EQ(want.size(), 3 * got.size());
  for (size_t i = 0; i < got.size(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got[i][k], want[3 * i + k], 1e-6) << cases[i].name << " " << k;
}

TEST(ShadeTraceReflection, LightGeometryGoesToTheSpecularSlotUnderMultipleImportance) {
  SkyRig rig(true);
  ASSERT_TRUE(rig.ok);
  LgtSource lamp{};
  const float d[3] = {0.6f, -0.8f, 0.0f}, grey[3] = {0.5f, 0.5f, 0.5f};
  struct Case {
    const char *name;
    bool lightGeometry;
    int32_t mis;
    bool toSpecular;
  } cases[] = {
      {"a plain surface is reflected", false, 1, false},
      {"light geometry without the option is reflected", true, 0, false},
      {"light geometry under the option is direct light", true, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.ceiling->lightRef = c.lightGeometry ? &lamp : nullptr;
    rig.b->settings->directMIS = c.mis;
    GV *v = rig.Hit(d, 0, 0.4f, 8);
    LobeRecord rec = Record(v, rig.b, grey, 0.0f, 0);
    ASSERT_EQ(Catch([&] { ShadeTraceReflection(v, &rec); }), 0);
    // The mirror ray (0.6, 0.8, 0) meets the ceiling; its shaded colour L.
    const SVPktRay *child = SVRayPacket(rig.b->depthVectors[1]);
    EXPECT_NEAR(child->distance, 2.5f, 1e-5f);
    const float *L = child->color;
    const SVPktShadeComponents *out = SVShadeComponentsPacket(v);
    for (int k = 0; k < 3; k++) {
      EXPECT_FLOAT_EQ(out->specular[k], c.toSpecular ? grey[k] * L[k] : 0.0f) << k;
      EXPECT_FLOAT_EQ(out->reflection[k], c.toSpecular ? 0.0f : grey[k] * L[k]) << k;
    }
  }
  rig.ceiling->lightRef = nullptr;
  rig.Done();
}

// Per-ray Fresnel (back faces reflect) weighs each glossy ray by its own
// Fresnel colour, and an Unreal material traces with half its roughness:
// in a white sky every weight lies between the lobe colour and 1, and the
// material's roughness is back as it was.
TEST(ShadeReflection, PerRayFresnelAndTheUnrealRoughness) {
  SkyRig rig;
  ASSERT_TRUE(rig.ok);
  const float d[3] = {0.6f, -0.8f, 0.0f};
  for (int32_t model : {SHADE_MODEL_STANDARD, SHADE_MODEL_UNREAL}) {
    SCOPED_TRACE(model);
    GV *v = rig.Hit(d, 0, 0.6f, 16);
    SVPktParms *p = SVParmsPacket(v);
    p->materialModel = model;
    p->parmFlags = SVPARM_BACK_REFLECT | SVPARM_BLUR_REFLECTION;
    const float refl[3] = {0.2f, 0.4f, 0.8f};
    memcpy(p->reflColor, refl, sizeof refl);
    p->reflAmount = 1.0f;
    p->metallic = 1.0f;  // an Unreal lobe of the base colour: bright enough for several rays
    SVPktParmsUE *ue = SVParmsUnrealPacket(v);
    memcpy(ue->baseUE, refl, sizeof refl);
    ue->specUE = 0.5f;
    const int32_t before = rig.b->numReflectionRays;
    ASSERT_EQ(Catch([&] { ShadeReflection(v); }), 0);
    EXPECT_GT(rig.b->numReflectionRays - before, 1);
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_EQ(rig.b->reflectionBounces, 0);
    EXPECT_FLOAT_EQ(p->rough, 0.6f);
    float lobe[3];
    ShadeSpecularColor(v, model, p->metallic, 1.0f, refl, lobe);
    const float *r = SVShadeComponentsPacket(v)->reflection;
    for (int k = 0; k < 3; k++) {
      EXPECT_GE(r[k], lobe[k] - 1e-6f) << k;
      EXPECT_LE(r[k], 1.0f + 1e-6f) << k;
    }
  }
  rig.Done();
}

TEST(AdaptiveSampleCount, BoundsTable) {
  const int32_t cases[][3] = {{16, 16, 64}, {8, 8, 20}, {0, 0, 0}, {1, 1, 1}, {4, 4, 7}, {100, 100, 400}};
  for (const auto &c : cases) {
    int32_t lo = -1, hi = -1;
    EXPECT_EQ(AdaptiveSampleCount(c[0], &lo, &hi), c[2]) << c[0];
    EXPECT_EQ(lo, c[1]) << c[0];
    EXPECT_EQ(hi, c[2]) << c[0];
  }
}

}  // namespace
