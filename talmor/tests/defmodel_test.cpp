// The default shading model on a real bucket: its opacity (a table of
// closed forms and numpy's transcription of the let-through light on
// random materials), the full shade's colour and alpha under ambient light
// against closed forms, the sums it leaves in a soiled components packet,
// the parameter pass, the clear coat and principled passes, refraction
// against numpy's Snell's law and Beer-Lambert absorption, the single-lobe
// entries beside the full shade, and the vertex cache of indirect light.
// Rays that leave the scene see a uniform environment of the test's own.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
#include "svectest.h"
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

// The environment of the rig: a uniform colour, counting the rays that reach it.
float gEnvColour[3] = {1.0f, 1.0f, 1.0f};
int gEnvRays = 0;
KxResult EnvEvaluate(XObject, GV *sample) {
  gEnvRays++;
  WriteEnvColor(sample, gEnvColour);
  return 0;
}
XCOMMethod gEnvMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)EnvEvaluate};

// A point light's shader: a constant colour, diffuse and specular factors 1.
float gLightColour[3] = {1.0f, 1.0f, 1.0f};
float gLightSubsurface = 1.0f;  // the light's subsurface factor, which lights back sides only
KxResult LightShade(XObject, GV *sample) {
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  for (int k = 0; k < 3; k++)
    c->color[k] = gLightColour[k], c->shadowColor[k] = 0.0f;
  c->diffuse = c->specular = c->intensity = 1.0f;
  c->subsurface = gLightSubsurface;
  c->density = 0.0f;
  return 0;
}
XCOMMethod gLightMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LightShade};

// A bucket with its level vectors over an empty scene, a uniform
// environment behind every ray, and a surface record for the hit.  The
// sample at level 0 is a camera hit at the origin, normal +z, the ray
// coming straight down.
struct Rig {
  RenderSettings *rs;
  LgtCache lights{};
  VolCache volumes{};
  GeoCache geometry{};
  Bucket *b;
  XObject env = nullptr;
  GeoSurface *surface;
  LgtSource light{};
  // With lit set, one point light (no shadows) at (0, 0, 10) until MoveLight.
  explicit Rig(bool lit = false) {
    if (lit) {
      light.pos[2] = 10.0f;
      light.colorSlice = MakeSlice("defmodel.light", gLightMethods, nullptr);
      lights.firstSource = &light;
      lights.nSources = 1;
    }
    rs = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    rs->refrDepth = rs->reflDepth = rs->rayDepth = 8;
    rs->adaptiveThreshold = 1.0f;
    b = new Bucket();
    b->settings = rs;
    geometry.useSharedSlot = 1;  // the empty hierarchy the first ray builds goes in one slot
    b->geometryCache = &geometry;
    b->lightCache = &lights;
    b->volumeCache = &volumes;
    b->lightCount = lights.nSources;
    EXPECT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
    env = MakeSlice("defmodel.env", gEnvMethods, nullptr);
    for (XObject &k : b->envSlices)
      k = env;
    surface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
    surface->radianceOffset = -1;
    surface->flags3 |= GEOf3_OPTION;  // every light reaches it (an empty exclude list)
    const float one = 1.0f;           // direct and indirect multipliers, indirect saturations
    for (int i = 1; i <= 4; i++)
      memcpy(&surface->sfValues[i], &one, sizeof one);
    gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 1.0f;
    Reset();
  }
  ~Rig() {
    for (XObject &k : b->envSlices)
      k = nullptr;
    XObjectRelease(env);
    if (light.colorSlice)
      XObjectRelease(light.colorSlice);
    GeoCacheDeoptimize(&geometry);
    GeoSlotFreeBlocks(&geometry.sharedSlot);
    EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
    delete b;
    free(surface);
    free(rs);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  GV *v() { return b->depthVectors[0]; }
  SVPktParms *parms() { return SVParmsPacket(v()); }
  SVPktRay *ray() { return SVRayPacket(v()); }
  SVPktSurfNormal *normal() { return SVSurfNormalPacket(v()); }
  SVPktShadeComponents *comps() { return SVShadeComponentsPacket(v()); }
  SVPktShadeOutput *out() { return SVShadeOutputPacket(v()); }
  float *opacity() { return SVShadeOpacityPacket(v())->opacity; }

  // A plain white diffuse material (class 0) at the camera hit, nothing else set.
  void Reset() {
    b->rayDepth = 0;
    memset(parms(), 0, sizeof(SVPktParms));
    memset(comps(), 0, sizeof(SVPktShadeComponents));
    memset(out(), 0, sizeof(SVPktShadeOutput));
    SVDissolvePacket(v())->dissolve = 0.0f;
    SVParticleSample(v())->dissolve = 0.0f;
    SVPktParms *p = parms();
    p->diffColor[0] = p->diffColor[1] = p->diffColor[2] = 1.0f;
    p->diffAmount = 1.0f;
    p->matImportance = 1.0f;
    SVPktRay *r = ray();
    r->origin[0] = r->origin[1] = 0.0, r->origin[2] = 5.0;
    SetView(0.0f, 0.0f, -1.0f);
    r->mediumIndex = 1.0f;
    r->importance = 1.0f;
    r->wavelength = 0.0f;
    r->rayFlags = RAYf_CAMERA | RAYf_SURFACES | RAYf_ENVIRONMENT;
    SVPktSurfNormal *n = normal();
    const float up[3] = {0.0f, 0.0f, 1.0f};
    memcpy(n->gNorm, up, sizeof up), memcpy(n->wNorm0, up, sizeof up), memcpy(n->wNorm, up, sizeof up);
    n->clipFlag = 0;
    SVPktPosition *pos = SVPositionPacket(v());
    pos->wPos[0] = pos->wPos[1] = pos->wPos[2] = 0.0;
    pos->bias = 1e-4f;
    pos->spot = 0.01f;
    SVPktGeometry *g = SVGeometryPacket(v());
    memset(g, 0, sizeof *g);
    g->surface = surface;
  }
  void SetView(float x, float y, float z) {
    const float l = sqrtf(x * x + y * y + z * z);
    ray()->direction[0] = x / l, ray()->direction[1] = y / l, ray()->direction[2] = z / l;
  }
  // The surface's alpha type (its second shading mode).
  void AlphaType(int32_t type) {
    surface->shadeBits = (uint16_t)((surface->shadeBits & ~GEOsh_MODE1) | (type << GEOsh_MODE1_SHIFT));
  }
  // The state DefaultShader hands the transmission for this sample.
  DefaultShadeState State() {
    DefaultShadeState st;
    memset(&st, 0, sizeof st);
    st.ray = ray(), st.position = SVPositionPacket(v()), st.normal = normal();
    st.parms = parms(), st.components = comps(), st.geometry = SVGeometryPacket(v()), st.bucket = b;
    st.viewCosine = fminf(fabsf(ray()->direction[2]), 1.0f);
    st.refractionRayFlags = RAYKIND_REFRACT;
    for (int i = 0; i < 3; i++)
      st.transparencyColor[i] = parms()->tranColor[i];
    return st;
  }
  // The ray the last transmission pushed (level 1, kept after its pop).
  SVPktRay *pushed() { return SVRayPacket(b->depthVectors[1]); }
};

float Lum(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

// ---- Colour lanes ----------------------------------------------------------------------

uint32_t Bits(float x) {
  uint32_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}

// The three-lane clamps and scaling the kernels use, bit for bit against the
// scalar forms they stand for, over the values where max/min operand order and
// lane handling show: signed zeros, NaN, infinities, denormals, both bounds.
TEST(DefaultModel, ColourLanesMatchTheScalarClamps) {
  const float nan = std::nanf(""), inf = INFINITY, tiny = 1e-40f;
  const float values[] = {-2.0f, -1.0f, -tiny, -0.0f, 0.0f, tiny, 0.25f, 1.0f, 1.5f, nan, -nan, inf, -inf};
  const int n = (int)(sizeof values / sizeof values[0]);
  const float scales[] = {0.75f, -0.5f, 0.0f, inf};
  for (int i = 0; i < n; i++) {
    // Each value once in every lane, beside neighbours that differ from it.
    for (int lane = 0; lane < 3; lane++) {
      float c[4] = {values[(i + 1) % n], values[(i + 5) % n], values[(i + 9) % n], 7.0f};
      c[lane] = values[i];
      float low[4] = {9.0f, 9.0f, 9.0f, 9.0f}, unit[4] = {9.0f, 9.0f, 9.0f, 9.0f};
      ShadeStore3(low, ShadeAtLeast0(ShadeLoad3(c)));
      ShadeStore3(unit, ShadeIn01(ShadeLoad3(c)));
      for (int k = 0; k < 3; k++) {
        const float wantLow = c[k] < 0.0f ? 0.0f : c[k];
        const float wantUnit = c[k] < 0.0f ? 0.0f : (c[k] > 1.0f ? 1.0f : c[k]);
        EXPECT_EQ(Bits(low[k]), Bits(wantLow)) << "at least 0 of " << c[k];
        EXPECT_EQ(Bits(unit[k]), Bits(wantUnit)) << "clamp of " << c[k];
      }
      EXPECT_EQ(low[3], 9.0f) << "the fourth lane is never stored";
      EXPECT_EQ(unit[3], 9.0f);
      for (float s : scales) {
        float out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        ShadeScaled3(out, c, s);
        for (int k = 0; k < 3; k++)
          EXPECT_EQ(Bits(out[k]), Bits(c[k] * s)) << c[k] << " times " << s;
        EXPECT_EQ(out[3], 9.0f);
      }
    }
  }
}

// ---- Opacity ---------------------------------------------------------------------------

// The listed cases of the default opacity as one table of closed forms.
TEST(DefaultModel, OpacityCases) {
  Rig rig;
  struct Case {
    const char *what;
    float tran, dissolve, specFresnel, tranRough, refIndex, unrealOpacity;
    uint32_t flags;
    float cosine;  // of the view to the normal
    float want;
  } cases[] = {
      {"opaque material", 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0, 1.0f, 1.0f},
      {"fully dissolved", 0.6f, 1.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0, 1.0f, 0.0f},
      {"clear glass", 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0, 1.0f, 0.0f},
      {"Fresnel head-on", 0.6f, 0.0f, 1.0f, 0.0f, 1.0f, -1.0f, 0, 1.0f, 0.4f},
      {"Fresnel grazing", 0.6f, 0.0f, 1.0f, 0.0f, 1.0f, -1.0f, 0, 0.0f, 1.0f},
      {"index 1 keeps all", 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, -1.0f, SVPARM_SPEC_FROM_IOR, 0.3f, 0.0f},
      {"rough refraction halves", 1.0f, 0.0f, 0.0f, 0.9f, 1.0f, -1.0f, 0, 1.0f, 0.5f},
      {"half dissolved opaque", 0.0f, 0.5f, 0.0f, 0.0f, 1.0f, -1.0f, 0, 1.0f, 0.5f},
      {"Unreal opacity 0.25", 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.25f, 0, 1.0f, 0.25f},
  };
  for (const Case &c : cases) {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->tranAmount = c.tran;
    p->matDissolve = c.dissolve;
    p->specFresnel = c.specFresnel;
    p->tranRough = c.tranRough;
    p->refIndex = c.refIndex;
    p->parmFlags = c.flags;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    if (c.unrealOpacity >= 0.0f) {
      p->materialModel = SHADE_MODEL_UNREAL;
      SVParmsUnrealPacket(rig.v())->opacUE = c.unrealOpacity;
    }
    const float s = sqrtf(fmaxf(0.0f, 1.0f - c.cosine * c.cosine));
    rig.SetView(s, 0.0f, -c.cosine);
    DefaultOpacity(rig.v());
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(rig.opacity()[i], c.want, 1e-6) << c.what;
  }
}

// Random materials of classes 0 and 2 against numpy's transcription of the
// let-through light (Schlick with roughness, or the normalised dielectric
// Fresnel weight for an index-derived specular amount at roughness 0).
TEST(DefaultModel, OpacityMatchesNumpyOnRandomMaterials) {
  Rig rig;
  std::mt19937 rng(85);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<double> rows, got;
  for (int k = 0; k < 400; k++) {
    rig.Reset();
    SVPktParms *p = rig.parms();
    const int fromIndex = k % 3 == 0, pbr = k % 2;
    p->shadingModel = pbr ? SHADE_BRDF_PRINCIPLED : 0;
    p->tranAmount = u(rng) < 0.1f ? 0.0f : u(rng);
    p->matDissolve = u(rng) < 0.5f ? 0.0f : u(rng) * 1.2f;
    SVDissolvePacket(rig.v())->dissolve = u(rng) < 0.7f ? 0.0f : u(rng);
    p->rough = fromIndex || u(rng) < 0.3f ? 0.0f : u(rng) * 1.5f;
    p->specFresnel = u(rng) < 0.3f ? 0.0f : u(rng);
    p->reflFresnel = u(rng) < 0.5f ? 0.0f : u(rng);
    p->refIndex = 1.0f + u(rng);
    p->tranRough = u(rng) < 0.5f ? 0.0f : u(rng);
    p->specAmount = u(rng) * 0.5f;
    p->parmFlags = fromIndex ? SVPARM_SPEC_FROM_IOR : 0;
    for (int i = 0; i < 3; i++)
      p->tranColor[i] = u(rng) * 1.2f - 0.1f, p->specColor[i] = u(rng);
    const float c = u(rng);
    rig.SetView(sqrtf(1.0f - c * c), 0.0f, -c);
    const double row[] = {(double)p->shadingModel, p->tranAmount, p->matDissolve,
                          SVDissolvePacket(rig.v())->dissolve, p->rough, p->specFresnel, p->reflFresnel,
                          p->refIndex, p->tranRough, p->specAmount, (double)fromIndex,
                          p->tranColor[0], p->tranColor[1], p->tranColor[2],
                          p->specColor[0], p->specColor[1], p->specColor[2],
                          fabs((double)rig.ray()->direction[2])};
    rows.insert(rows.end(), row, row + 18);
    DefaultOpacity(rig.v());
    got.insert(got.end(), rig.opacity(), rig.opacity() + 3);
  }
  std::string input;
  AppendNumbers(&input, rows.data(), rows.size());
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 18)\n"
      "cl = lambda x: np.clip(x, 0, 1)\n"
      "def fd(x, n):\n"
      "    g2 = n * n - 1 + x * x\n"
      "    g = np.sqrt(max(g2, 0))\n"
      "    return 1.0 if g2 <= 0 else 0.5 * ((g - x) / (g + x))**2 * (1 + ((x * (g + x) - 1) / (x * (g - x) + 1))**2)\n"
      "out = []\n"
      "for r in a:\n"
      "    pbr, tr, md, sd, rough, sf, rf, ior, trr, sa, fi = r[:11]\n"
      "    tc, sc, c = r[11:14], r[14:17], r[17]\n"
      "    d = 1 - (1 - cl(md)) * (1 - cl(sd))\n"
      "    if tr <= 0 and d <= 0: out += [1, 1, 1]; continue\n"
      "    if d >= 1: out += [0, 0, 0]; continue\n"
      "    t = tr\n"
      "    if fi: sa = ((ior - 1) / (ior + 1))**2\n"
      "    if sf or rf:\n"
      "        rr = cl(rough if pbr == 2 else min(rough, 1) * 0.7)\n"
      "        if fi:\n"
      "            f0 = ((ior - 1) / (ior + 1))**2\n"
      "            R = cl((fd(c, ior) - f0) / (1 - f0))\n"
      "        elif rr == 0: R = cl(1 - c)**5\n"
      "        else: R = (1 - 0.85 * rr) * (1 - c)**(5 - 2.5 * rr)\n"
      "        t *= 1 - max(sf, rf) * R\n"
      "    if pbr == 2: t *= 1 - cl(max(sc * sa))\n"
      "    if trr: t *= 1 - trr / (trr + 0.9)\n"
      "    T = np.maximum(0, tc * t)\n"
      "    if d: T = d + (1 - d) * T\n"
      "    out += list(1 - cl(T))\n"
      "print(' '.join(repr(float(x)) for x in out))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 2e-5) << "material " << i / 3;
}

// The full shade's alpha is the opacity evaluation of the material as it
// stands, its luminance the alpha, whenever refraction depth is left.
TEST(DefaultModel, ShaderOpacityIsTheOpacityEvaluation) {
  Rig rig;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < 1000; k++) {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->tranAmount = 0.05f + 0.9f * u(rng);
    p->matDissolve = u(rng) < 0.5f ? 0.0f : 0.9f * u(rng);
    p->rough = u(rng);
    p->specFresnel = u(rng);
    p->reflFresnel = u(rng) < 0.5f ? 0.0f : u(rng);
    p->tranRough = u(rng) < 0.5f ? 0.0f : u(rng);
    for (int i = 0; i < 3; i++)
      p->tranColor[i] = u(rng);
    const float c = 0.05f + 0.95f * u(rng);
    rig.SetView(sqrtf(1.0f - c * c), 0.0f, -c);
    SVPktParms before = *p;
    float want[3];
    DefaultOpacity(rig.v());
    memcpy(want, rig.opacity(), sizeof want);
    *p = before;
    rig.opacity()[0] = rig.opacity()[1] = rig.opacity()[2] = -1.0f;
    DefaultShader(rig.v());
    for (int i = 0; i < 3; i++)
      ASSERT_FLOAT_EQ(rig.opacity()[i], want[i]) << k;
    if (p->matDissolve == 0.0f) {
      ASSERT_FLOAT_EQ(rig.out()->alpha, Lum(want)) << k;
    }
  }
}

// ---- The full shade ------------------------------------------------------------------

// Global illumination off: the diffuse lobe is the ambient colour times the
// diffuse colour at any view, with nothing else for class 0 without
// specular, reflection and Fresnel; the "gtr" class (2) adds nothing either
// while no light reaches it, and luminosity adds itself.
TEST(DefaultModel, AmbientDiffuseIsAmbientTimesAlbedo) {
  Rig rig;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < 100; k++) {
    rig.Reset();
    float A[3], rho[3], L[3];
    for (int i = 0; i < 3; i++)
      A[i] = rig.rs->ambient[i] = u(rng), rho[i] = u(rng), L[i] = u(rng) * 0.2f;
    SVPktParms *p = rig.parms();
    memcpy(p->diffColor, rho, sizeof rho);
    p->diffAmount = 0.5f + u(rng);
    p->shadingModel = k % 2 ? SHADE_BRDF_PRINCIPLED : 0;
    memcpy(p->lumiColor, L, sizeof L);
    p->lumiAmount = k % 3 == 0 ? 1.0f : 0.0f;
    const float th = 1.5f * u(rng), ph = 6.28f * u(rng);
    rig.SetView(sinf(th) * cosf(ph), sinf(th) * sinf(ph), -cosf(th));
    const float amount = p->diffAmount;
    DefaultShader(rig.v());
    for (int i = 0; i < 3; i++) {
      const double want = (double)A[i] * rho[i] * amount + (k % 3 == 0 ? L[i] : 0.0);
      EXPECT_NEAR(rig.out()->color[i], want, 1e-6 * (1 + want)) << k;
      EXPECT_NEAR(rig.comps()->diffInd[i], (double)A[i] * rho[i] * amount, 1e-6) << k;
      EXPECT_FLOAT_EQ(rig.comps()->illumInd[i], A[i]);
    }
    EXPECT_EQ(rig.out()->alpha, 1.0f);
    EXPECT_EQ(rig.opacity()[0], 1.0f);
  }
}

// One point light of colour C, no ambient and no indirect light: a class-0
// material without specular, reflection or Fresnel shows Lambert's
// rho C cos(theta) / pi at random geometries.
TEST(DefaultModel, LambertUnderAPointLight) {
  Rig rig(true);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < 100; k++) {
    rig.Reset();
    float rho[3];
    for (int i = 0; i < 3; i++)
      rho[i] = u(rng), gLightColour[i] = 0.2f + u(rng);
    memcpy(rig.parms()->diffColor, rho, sizeof rho);
    SVPositionPacket(rig.v())->bias = 0.0f;  // the light is seen from the hit itself
    const float th = 1.4f * u(rng), ph = 6.2831853f * u(rng);
    const double L[3] = {10.0 * sin(th) * cos(ph), 10.0 * sin(th) * sin(ph), 10.0 * cos(th)};
    for (int i = 0; i < 3; i++)
      rig.light.pos[i] = (float)L[i];
    const float vt = 1.4f * u(rng), vp = 6.2831853f * u(rng);
    rig.SetView(sinf(vt) * cosf(vp), sinf(vt) * sinf(vp), -cosf(vt));
    DefaultShader(rig.v());
    const double cosine = L[2] / 10.0;
    for (int i = 0; i < 3; i++) {
      const double want = (double)rho[i] * gLightColour[i] * cosine * 0.31830987;
      EXPECT_NEAR(rig.out()->color[i], want, 1e-6 + 4e-6 * want) << k << " " << i;
    }
  }
  gLightColour[0] = gLightColour[1] = gLightColour[2] = 1.0f;
}

// Fills the stack below the caller with bytes of all ones (NaN floats, -1 words).
__attribute__((noinline)) void SoilStack() {
  volatile uint8_t soil[65536];
  memset((void *)soil, 0xFF, sizeof soil);
}

// Whatever a shading state's stack held before, the front-side Lambert of the
// point light comes out: nothing of a state the shader leaves unset is read
// (the light's subsurface factor, which only back-side lighting takes, away
// from the diffuse factor at two values).
TEST(DefaultModel, StaleStackReachesNoShading) {
  Rig rig(true);
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 0.0f;  // no ambient light
  const float rho[3] = {0.8f, 0.5f, 0.25f};
  for (float subsurface : {0.25f, 4.0f}) {
    SCOPED_TRACE(subsurface);
    gLightSubsurface = subsurface;
    rig.Reset();
    memcpy(rig.parms()->diffColor, rho, sizeof rho);
    SVPositionPacket(rig.v())->bias = 0.0f;
    rig.light.pos[0] = 6.0f, rig.light.pos[1] = 0.0f, rig.light.pos[2] = 8.0f;
    SoilStack();
    DefaultShader(rig.v());
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(rig.out()->color[i], rho[i] * 0.8 / M_PI, 1e-6) << i;
  }
  gLightSubsurface = 1.0f;
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 1.0f;
}

// Whatever the components packet held before, the full shade of the white-lit Lambert plane
// (no ambient light, no light sums wanted) leaves in it the closed forms: the direct diffuse and
// the diffuse rho cos / pi, the light's cosine 0.8, and every other sum the shade adds to or
// takes over (indirect and unshadowed diffuse, specular, reflection, transparency,
// subsurface, luminosity, direct and unshadowed illumination) zero, at two soils of the packet:
// its words all ones (not a number) and a finite 0.5 in every float.
TEST(DefaultModel, SoiledComponentsLeaveTheShadeItsSums) {
  Rig rig(true);
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 0.0f;  // no ambient light
  const float rho[3] = {0.8f, 0.5f, 0.25f};
  for (int soil : {0, 1}) {
    SCOPED_TRACE(soil ? "0.5 in every float" : "all ones");
    rig.Reset();
    memcpy(rig.parms()->diffColor, rho, sizeof rho);
    SVPositionPacket(rig.v())->bias = 0.0f;
    rig.light.pos[0] = 6.0f, rig.light.pos[1] = 0.0f, rig.light.pos[2] = 8.0f;
    SVPktShadeComponents *k = rig.comps();
    float *words = (float *)k;
    for (size_t i = 0; i < sizeof *k / sizeof(float); i++)
      if (soil)
        words[i] = 0.5f;
      else
        memset(&words[i], 0xFF, sizeof words[i]);
    DefaultShader(rig.v());
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      const double lit = rho[i] * 0.8 / M_PI;
      EXPECT_NEAR(k->diffDir[i], lit, 1e-6);
      EXPECT_NEAR(k->diffuse[i], lit, 1e-6);
      EXPECT_NEAR(rig.out()->color[i], lit, 1e-6);
      const float *zero[] = {k->diffInd, k->diffUns, k->specular, k->reflection, k->transparency,
                             k->subsurface, k->luminosity, k->illumDir, k->illumUns};
      for (const float *c : zero)
        EXPECT_EQ(c[i], 0.0f) << (c - words) / 3;
    }
  }
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 1.0f;
}

// The default "gtr" material (class 2) under the point light: its direct
// diffuse and specular components against numpy's GGX (the diffuse
// (1 + k FL)(1 + k FV) NL / pi with k = 2 HL^2 r - 0.5; the specular
// D NL / ((NL + sqrt(NL^2 + a^2 - NL^2 a^2)) (NV + ...)) with a = r^2 and
// the Schlick-tinted colour) at 20 random configurations.
TEST(DefaultModel, GtrDirectLightMatchesNumpyGGX) {
  Rig rig(true);
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 0.0f;  // reflections see black
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<double> rows, got;
  for (int k = 0; k < 20; k++) {
    rig.Reset();
    SVPositionPacket(rig.v())->bias = 0.0f;
    rig.ray()->spread = 0.0f;
    SVPktParms *p = rig.parms();
    p->shadingModel = SHADE_BRDF_PRINCIPLED;
    p->rough = 0.15f + 0.8f * u(rng);
    p->specAmount = 0.04f + 0.5f * u(rng);
    p->specFresnel = u(rng);
    for (int i = 0; i < 3; i++)
      p->diffColor[i] = u(rng), p->specColor[i] = u(rng), gLightColour[i] = 0.3f + u(rng);
    const float th = 1.3f * u(rng), ph = 6.2831853f * u(rng);
    const double L[3] = {10.0 * sin(th) * cos(ph), 10.0 * sin(th) * sin(ph), 10.0 * cos(th)};
    for (int i = 0; i < 3; i++)
      rig.light.pos[i] = (float)L[i];
    const float vt = 1.3f * u(rng), vp = 6.2831853f * u(rng);
    rig.SetView(sinf(vt) * cosf(vp), sinf(vt) * sinf(vp), -cosf(vt));
    const double row[] = {L[0] / 10, L[1] / 10, L[2] / 10, rig.ray()->direction[0], rig.ray()->direction[1],
                          rig.ray()->direction[2], p->rough, p->specAmount, p->specFresnel,
                          p->diffColor[0], p->diffColor[1], p->diffColor[2], p->specColor[0], p->specColor[1],
                          p->specColor[2], gLightColour[0], gLightColour[1], gLightColour[2]};
    rows.insert(rows.end(), row, row + 18);
    DefaultShader(rig.v());
    got.insert(got.end(), rig.comps()->diffDir, rig.comps()->diffDir + 3);
    got.insert(got.end(), rig.comps()->specular, rig.comps()->specular + 3);
  }
  gLightColour[0] = gLightColour[1] = gLightColour[2] = 1.0f;
  std::string input;
  AppendNumbers(&input, rows.data(), rows.size());
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 18)\n"
      "out = []\n"
      "for row in a:\n"
      "    L, D, r, sa, A = row[0:3], row[3:6], row[6], row[7], row[8]\n"
      "    kd, ks, C = row[9:12], row[12:15] * sa, row[15:18]\n"
      "    N = np.array([0, 0, 1.0]); V = -D\n"
      "    NL, NV = N @ L, abs(N @ D)\n"
      "    H = (L + V) / np.linalg.norm(L + V); NH, HL = N @ H, H @ L\n"
      "    FL, FV = np.clip(1 - NL, 0, 1)**5, np.clip(1 - NV, 0, 1)**5\n"
      "    k = 2 * HL * HL * r - 0.5\n"
      "    d = NL / np.pi * (1 + k * FL) * (1 + k * FV)\n"
      "    al = r * r; ap = min(1.0, al)\n"
      "    t = NH * NH * (ap * ap - 1) + 1; Dm = ap * ap / (np.pi * t * t)\n"
      "    vis = NL / ((NL + np.sqrt(NL**2 + al**2 - NL**2 * al**2)) * (NV + np.sqrt(NV**2 + al**2 - NV**2 * al**2)))\n"
      "    w = A * np.clip(1 - HL, 0, 1)**5\n"
      "    col = ks + (1 - ks) * w if A != 0 and HL < 1 else ks\n"
      "    out += list(kd * d * C) + list(col * Dm * vis * C)\n"
      "print(' '.join(repr(float(x)) for x in out))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 1e-5 * fabs(want[i]) + 1e-7) << "configuration " << i / 6 << " value " << i % 6;
}

// Translucency (subsurface distance 0): a light below the surface reaches
// the sample through its back side, tinted by the subsurface colour, with
// the ambient light on the back as well; the normals and the view are
// turned back afterwards.
TEST(DefaultModel, TranslucencyIsBackSideLambert) {
  Rig rig(true);
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < 20; k++) {
    rig.Reset();
    SVPositionPacket(rig.v())->bias = 0.0f;
    float A[3], rho[3], c[3];
    for (int i = 0; i < 3; i++)
      A[i] = rig.rs->ambient[i] = 0.3f * u(rng), rho[i] = u(rng), c[i] = u(rng), gLightColour[i] = 0.5f + u(rng);
    SVPktParms *p = rig.parms();
    memcpy(p->diffColor, rho, sizeof rho);
    memcpy(p->subsColor, c, sizeof c);
    p->subsAmount = 0.2f + 0.8f * u(rng);
    const float amount = p->subsAmount;
    const float th = 1.3f * u(rng), ph = 6.2831853f * u(rng);
    const double L[3] = {10.0 * sin(th) * cos(ph), 10.0 * sin(th) * sin(ph), -10.0 * cos(th)};
    for (int i = 0; i < 3; i++)
      rig.light.pos[i] = (float)L[i];
    rig.SetView(0.3f, -0.2f, -1.0f);
    float view[3];
    memcpy(view, rig.ray()->direction, sizeof view);
    DefaultShader(rig.v());
    const double back = -L[2] / 10.0;
    for (int i = 0; i < 3; i++) {
      const double sub = amount * (c[i] * gLightColour[i] * back * 0.31830987 + (double)A[i] * c[i]);
      EXPECT_NEAR(rig.comps()->subsurface[i], sub, 1e-6 + 4e-6 * sub) << k;
      EXPECT_NEAR(rig.out()->color[i], sub + (double)A[i] * rho[i], 2e-6 + 4e-6 * sub) << k;
      EXPECT_EQ(rig.ray()->direction[i], view[i]);
    }
    EXPECT_EQ(rig.normal()->wNorm[2], 1.0f);
    EXPECT_EQ(rig.normal()->gNorm[2], 1.0f);
    EXPECT_EQ(rig.comps()->diffDir[0], 0.0f);  // no light on the front
  }
  gLightColour[0] = gLightColour[1] = gLightColour[2] = 1.0f;
}

// Refraction: a slab of index 1.5 shaded at its two faces, head-on, with
// the specular amount from the indices and energy conservation (class 2),
// lets through (1 - F0)^2 of a white environment; equal indices pass the
// ray straight on; absorption sets ln(c) / D per channel.
TEST(DefaultModel, SlabLetsThroughOneMinusF0Squared) {
  Rig rig;
  const std::vector<double> f0 = RunPythonOracle("print(((1.5 - 1) / (1.5 + 1))**2)\n", "");
  ASSERT_EQ(f0.size(), 1u);
  float through[2];
  for (int face = 0; face < 2; face++) {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->shadingModel = SHADE_BRDF_PRINCIPLED;
    p->parmFlags = SVPARM_SPEC_FROM_IOR | SVPARM_CONSERVE_ENERGY;
    p->refIndex = 1.5f;
    p->tranAmount = 1.0f;
    p->specColor[0] = p->specColor[1] = p->specColor[2] = 1.0f;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    if (face == 1) {  // leaving the glass through its back side
      rig.ray()->mediumIndex = 1.5f;
      SVGeometryPacket(rig.v())->sideFlag = 1;
    }
    DefaultShader(rig.v());
    EXPECT_NEAR(p->specAmount, f0[0], 1e-6);
    through[face] = rig.comps()->transparency[1];
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_EQ(rig.b->refractionBounces, 0);
    // What is not let through is reflected: the colour keeps the whole environment.
    EXPECT_NEAR(rig.out()->color[1], 1.0f, 1e-5);
  }
  EXPECT_NEAR((double)through[0] * through[1], (1 - f0[0]) * (1 - f0[0]), 1e-6);
  EXPECT_NEAR((double)through[0] * through[1], 0.9216, 1e-6);
}

// Snell's law, the onset of total internal reflection at asin(1 / 1.5) and
// Beer-Lambert coefficients, against numpy; equal indices pass straight on.
TEST(DefaultModel, RefractionFollowsSnellAndAbsorbs) {
  Rig rig;
  struct Case {
    float eta1, eta2, angle;  // incidence, radians
  };
  std::vector<Case> cases;
  const double critical = asin(1.0 / 1.5);
  for (float a : {0.1f, 0.5f, 0.9f, 1.3f})
    cases.push_back({1.0f, 1.5f, a}), cases.push_back({1.0f, 1.33f, a});
  cases.push_back({1.5f, 1.0f, (float)(critical - 1e-4)});
  cases.push_back({1.5f, 1.0f, (float)(critical + 1e-4)});
  cases.push_back({1.5f, 1.0f, 0.3f});
  cases.push_back({1.2f, 1.2f, 0.7f});
  std::string input;
  for (const Case &c : cases) {
    const double row[] = {c.eta1, c.eta2, c.angle};
    AppendNumbers(&input, row, 3);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 3)\n"
      "out = []\n"
      "for e1, e2, th in a:\n"
      "    s = e1 / e2 * np.sin(th)\n"
      "    out += [1.0, 0.0] if s >= 1 else [0.0, np.sin(np.arcsin(s))]\n"
      "c = np.array([0.5, 1e-7, 0.9]); D = 2.0\n"
      "k = np.where(c >= 1e-6, np.log(np.maximum(c, 1e-30)) / D, 1.0)\n"
      "out += list(k) + list(c ** (0.7 / D))\n"
      "print(' '.join(repr(float(x)) for x in out))\n",
      input);
  ASSERT_EQ(want.size(), 2 * cases.size() + 6);
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->tranAmount = 1.0f;
    p->refIndex = c.eta2;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    rig.ray()->mediumIndex = c.eta1;
    rig.SetView(sinf(c.angle), 0.0f, -cosf(c.angle));
    DefaultShadeState st = rig.State();
    ShadeTransmission(rig.v(), &st);
    const SVPktRay *r = rig.pushed();
    EXPECT_EQ(st.totalInternalReflection, want[2 * i] == 1.0) << i;
    if (!st.totalInternalReflection) {
      EXPECT_NEAR(r->direction[0], want[2 * i + 1], 2e-5) << i;  // the refracted sine
      EXPECT_LT(r->direction[2], 0.0f) << i;
      EXPECT_EQ(r->mediumIndex, c.eta2) << i;
    } else {
      EXPECT_GT(r->direction[2], 0.0f) << i;       // mirrored back up
      EXPECT_EQ(r->mediumIndex, c.eta1) << i;       // keeps the incoming medium
    }
    EXPECT_NEAR(st.components->transparency[0], 1.0f, 1e-6) << i;  // the white environment
  }
  // Absorption inside: ln(c) / D, +1 for a channel at or below 1e-6, and the
  // surface itself lets white in.
  rig.Reset();
  SVPktParms *p = rig.parms();
  p->tranAmount = 1.0f;
  p->refIndex = 1.0f;
  p->tranDist = 2.0f;
  const float c[3] = {0.5f, 1e-7f, 0.9f};
  memcpy(p->tranColor, c, sizeof c);
  DefaultShadeState st = rig.State();
  ShadeTransmission(rig.v(), &st);
  const size_t at = 2 * cases.size();
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(rig.pushed()->absorption[i], want[at + i], 1e-6) << i;
    if (i != 1) {
      EXPECT_NEAR(exp((double)rig.pushed()->absorption[i] * 0.7), want[at + 3 + i], 1e-6) << i;
    }
    EXPECT_NEAR(st.transparencyColor[i], 1.0f, 1e-6) << i;
  }
  EXPECT_EQ(rig.pushed()->direction[2], -1.0f);  // equal indices: straight on
}

// Rough refraction: a cone of 0.75 x 32 = 24 jittered rays, traced through
// the bucket's ray batch or one by one, sees the same white environment the
// same number of times and advances the level's sequence by the rays taken.
TEST(DefaultModel, RoughRefractionBatchesAsItTracesAlone) {
  Rig rig;
  for (int alone = 0; alone < 2; alone++) {
    rig.Reset();
    rig.rs->noBatch = alone == 1;
    SVPktParms *p = rig.parms();
    p->tranAmount = 1.0f, p->refIndex = 1.0f, p->tranRough = 0.3f, p->tranRays = 32;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    DefaultShadeState st = rig.State();
    const int rays = gEnvRays;
    const uint16_t counter = rig.b->transmissionCounters[1];
    ShadeTransmission(rig.v(), &st);
    EXPECT_EQ(gEnvRays - rays, 24) << alone;
    EXPECT_EQ((uint16_t)(rig.b->transmissionCounters[1] - counter), 24) << alone;
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(st.components->transparency[i], 1.0f, 1e-5) << alone;
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_EQ(rig.b->refractionBounces, 0);
  }
  rig.rs->noBatch = 0;
}

// Degenerate refraction never writes a NaN: black, rough, or weightless
// transmission with a ray threshold of 0, with and without absorption.
TEST(DefaultModel, DegenerateRefractionStaysFinite) {
  Rig rig;
  rig.rs->rayThreshold = 0.0f;
  struct Case {
    float colour, rough, dist, fresnel;
  } cases[] = {{0.0f, 0.5f, 0.0f, 0.0f}, {0.0f, 0.5f, 1.0f, 0.0f}, {1.0f, 0.5f, 0.0f, 1.0f},
               {0.5f, 0.5f, 1.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}};
  for (const Case &c : cases) {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->tranAmount = 1.0f;
    p->refIndex = 1.5f;
    p->tranRough = c.rough;
    p->tranDist = c.dist;
    p->reflFresnel = c.fresnel;
    p->tranRays = 8;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = c.colour;
    rig.SetView(0.999f, 0.0f, -0.001f);  // grazing: Fresnel near 1
    DefaultShader(rig.v());
    const float *o = (const float *)rig.out();
    for (size_t i = 0; i < sizeof(SVPktShadeOutput) / sizeof(float); i++)
      ASSERT_TRUE(std::isfinite(o[i])) << i;
    EXPECT_EQ(rig.b->rayDepth, 0);
  }
}

// Shading mode 5 and up: the camera hit shows only its view-independent
// light (no transparency here); one level deeper everything counts.  Mode
// 3 only resolves the material: dissolve 0.25 gives specular 0.75 and
// every other amount x 0.75.
TEST(DefaultModel, ShadingModesChooseTheLobes) {
  Rig rig;
  rig.rs->ambient[0] = rig.rs->ambient[1] = rig.rs->ambient[2] = 0.5f;
  for (int depth = 0; depth < 2; depth++) {
    rig.Reset();
    rig.rs->renderMode = 5;
    rig.b->rayDepth = depth;
    SVPktParms *p = rig.parms();
    p->tranAmount = 0.5f;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    DefaultShader(rig.v());
    const float want = depth == 0 ? 0.25f : 0.75f;  // 0.5 x 0.5 ambient diffuse (+ 0.5 seen through)
    EXPECT_NEAR(rig.out()->color[0], want, 1e-6) << depth;
    EXPECT_EQ(rig.b->rayDepth, depth);
  }
  rig.rs->renderMode = 3;
  rig.Reset();
  SVPktParms *p = rig.parms();
  p->matDissolve = 0.25f;
  p->diffAmount = 0.8f, p->coatAmount = 0.4f, p->tranAmount = 0.0f, p->subsAmount = 0.2f, p->lumiAmount = 1.0f;
  p->specAmount = 0.3f;
  p->specColor[0] = p->specColor[1] = p->specColor[2] = 0.5f;
  DefaultShader(rig.v());
  EXPECT_FLOAT_EQ(p->specAmount, 0.75f);
  EXPECT_FLOAT_EQ(p->matDissolve, 0.25f);
  EXPECT_FLOAT_EQ(p->diffAmount, 0.6f);
  EXPECT_FLOAT_EQ(p->coatAmount, 0.3f);
  EXPECT_FLOAT_EQ(p->subsAmount, 0.15f);
  EXPECT_FLOAT_EQ(p->lumiAmount, 0.75f);
  EXPECT_FLOAT_EQ(p->specColor[0], 0.15f);  // colour x amount, no Fresnel head-on
  rig.rs->renderMode = 0;
}

// The passes: a principled material with metallic 1 keeps no subsurface or
// transmission; a coat of amount 1 head-on (F = 0) weighs 0.04 over the
// diffuse; dispersion traces at least three wavelengths; a clipped sample
// shows the clip colour and keeps its alpha; the shadow catcher in full
// light is transparent.
TEST(DefaultModel, PassesAndSpecialSurfaces) {
  Rig rig;
  rig.rs->ambient[0] = rig.rs->ambient[1] = rig.rs->ambient[2] = 1.0f;
  {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->shadingModel = SHADE_BRDF_PRINCIPLED, p->materialModel = SHADE_MODEL_PRINCIPLED;
    p->metallic = 1.0f, p->subsAmount = 0.5f, p->tranAmount = 0.5f, p->sheen = 1.0f;
    p->subsColor[0] = p->subsColor[1] = p->subsColor[2] = 1.0f;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    DefaultShader(rig.v());
    EXPECT_EQ(p->subsAmount, 0.0f);
    EXPECT_EQ(p->tranAmount, 0.0f);
    EXPECT_EQ(rig.comps()->transparency[0], 0.0f);
    EXPECT_EQ(rig.comps()->subsurface[0], 0.0f);
  }
  {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->coatAmount = 1.0f;
    DefaultShader(rig.v());
    EXPECT_NEAR(rig.comps()->diffuse[0], 0.96f, 1e-6);
    EXPECT_NEAR(rig.comps()->diffInd[0], 1.0f, 1e-6);  // the parts below the coat stay
  }
  {
    rig.Reset();
    rig.rs->wavelengthSamples = 1;
    SVPktParms *p = rig.parms();
    p->tranAmount = 1.0f, p->refIndex = 1.0f, p->disperse = 0.01f;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    const int rays = gEnvRays;
    const uint16_t counter = rig.b->wavelengthCounters[0];
    DefaultShader(rig.v());
    EXPECT_EQ(gEnvRays - rays, 3);
    EXPECT_EQ((uint16_t)(rig.b->wavelengthCounters[0] - counter), 3);
    EXPECT_EQ(rig.ray()->wavelength, 0.0f);
    for (int i = 0; i < 3; i++)
      EXPECT_TRUE(std::isfinite(rig.comps()->transparency[i]));
  }
  {
    rig.Reset();
    rig.rs->clipping = 1.0f, rig.rs->clipUsed = 1;
    rig.normal()->clipFlag = 1;
    SVPktParms *p = rig.parms();
    p->clipEnable = 1;
    const float clip[3] = {0.2f, 0.4f, 0.6f};
    memcpy(p->clipColor, clip, sizeof clip);
    rig.out()->alpha = 0.3f;
    DefaultShader(rig.v());
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(rig.out()->color[i], clip[i]);
      EXPECT_EQ(rig.comps()->luminosity[i], clip[i]);
      EXPECT_EQ(rig.comps()->diffuse[i], 0.0f);
    }
    EXPECT_EQ(rig.out()->alpha, 0.3f);
    rig.rs->clipping = 0.0f, rig.rs->clipUsed = 0;
  }
  {
    rig.Reset();
    rig.AlphaType(SHADE_ALPHA_SHADOW);
    DefaultShader(rig.v());
    EXPECT_EQ(rig.out()->alpha, 0.0f);  // unshadowed light everywhere
    EXPECT_NEAR(rig.comps()->illumUns[0], 1.0f, 1e-6);
    EXPECT_EQ(rig.comps()->diffuse[0], 0.0f);
    EXPECT_NEAR(rig.out()->color[0], 1.0f, 1e-6);  // the environment seen through it
    rig.AlphaType(SHADE_ALPHA_OPACITY);
  }
}

// The shadow catcher under a point light at (3, 0, 10), with a quad roof at
// z = 5 across the segment from the hit to the light (the view ray, straight
// down the z axis, passes beside it): in the roof's full shadow the catcher
// is opaque and black (alpha 1, nothing of the environment let through);
// with shadows off it is transparent and shows the environment, as in full
// light.
TEST(DefaultModel, ShadowCatcherInFullShadow) {
  TraceScene scene(true);
  const std::vector<float> roof = {1, -1, 5, 2, 1, 5, 2, -1, 5, 1, -1, 5, 1, 1, 5, 2, 1, 5};
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(roof.data(), 2, 2);
              scene.Finish();
            }),
            0);
  Rig rig(true);
  rig.b->geometryCache = &scene.cache;
  rig.light.pos[0] = 3.0f;
  rig.light.shadType = 1;
  rig.surface->shadeBits |= GEOsh_FLAG5;  // receives shadows
  struct {
    const char *name;
    int32_t rayShadow;
    float alpha, colour;
  } cases[] = {{"full shadow", 1, 1.0f, 0.0f}, {"shadows off", 0, 0.0f, 1.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rig.Reset();
    rig.rs->rayShadow = c.rayShadow;
    rig.AlphaType(SHADE_ALPHA_SHADOW);
    DefaultShader(rig.v());
    EXPECT_NEAR(rig.out()->alpha, c.alpha, 1e-6);
    EXPECT_NEAR(rig.comps()->illumUns[0], 10.0 / sqrt(109.0) / M_PI, 1e-6);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(rig.out()->color[i], c.colour, 1e-6) << i;
  }
  rig.AlphaType(SHADE_ALPHA_OPACITY);
  rig.rs->rayShadow = 0;
}

// What outlives the shade in "sample.parms", with the shading switched off
// (only the material is resolved): the index from the specular amount, the
// outer medium behind a back-side hit, the specular amount from the
// indices, and the reflection copied from the specular lobe in class 2.
TEST(DefaultModel, MaterialResolutionStaysInTheParameters) {
  Rig rig;
  struct Case {
    const char *what;
    uint32_t flags;
    float spec, refIndex, rayIndex;
    int backSide, brdf;
    float wantIndex, wantSpec;
  } cases[] = {
      {"index from specular 0.5", SVPARM_IOR_FROM_SPEC, 0.5f, 0.0f, 1.0f, 0, 0, 1.5f, 0.5f},
      {"index from no specular", SVPARM_IOR_FROM_SPEC, -0.2f, 0.0f, 1.0f, 0, 0, 1.0f, -0.2f},
      {"specular from index 1.5", SVPARM_SPEC_FROM_IOR, 0.3f, 1.5f, 1.0f, 0, 0, 1.5f, 0.04f},
      {"leaving the glass", SVPARM_SPEC_FROM_IOR, 0.3f, 1.5f, 1.50005f, 1, 0, 1.0f, 0.0400064f},
      {"front side in glass", SVPARM_SPEC_FROM_IOR, 0.3f, 1.5f, 1.5f, 0, 0, 1.5f, 0.0f},
      {"class 2 copies", 0, 0.3f, 1.5f, 1.0f, 0, SHADE_BRDF_PRINCIPLED, 1.5f, 0.3f},
  };
  for (const Case &c : cases) {
    rig.Reset();
    rig.b->shadingOff = 1;
    SVPktParms *p = rig.parms();
    p->parmFlags = c.flags, p->specAmount = c.spec, p->refIndex = c.refIndex, p->shadingModel = c.brdf;
    p->specFresnel = 0.7f, p->rough = 1.7f, p->disperse = 0.1f, p->tranDist = 2.0f;
    p->specColor[0] = 0.25f, p->tranColor[0] = 0.5f;
    rig.ray()->mediumIndex = c.rayIndex;
    SVGeometryPacket(rig.v())->sideFlag = (uint32_t)c.backSide;
    rig.out()->color[0] = -7.0f;
    const int32_t shaded = rig.b->shadedSamples;
    DefaultShader(rig.v());
    EXPECT_FLOAT_EQ(p->refIndex, c.wantIndex) << c.what;
    EXPECT_NEAR(p->specAmount, c.wantSpec, 1e-6) << c.what;
    EXPECT_EQ(rig.out()->color[0], -7.0f) << c.what;  // nothing shaded
    EXPECT_EQ(rig.b->shadedSamples, shaded + 1) << c.what;
    if (c.backSide) {
      EXPECT_EQ(p->disperse, 0.0f);
      EXPECT_EQ(p->tranDist, 0.0f);
      EXPECT_EQ(p->tranColor[0], 1.0f);
    }
    if (c.brdf == SHADE_BRDF_PRINCIPLED) {
      EXPECT_EQ(p->reflAmount, 0.3f);
      EXPECT_EQ(p->reflFresnel, 0.7f);
      EXPECT_EQ(p->reflColor[0], 0.25f);
      EXPECT_EQ(p->rough, 1.0f);  // clamped
    } else {
      EXPECT_EQ(p->reflFresnel, 0.0f);
      EXPECT_EQ(p->rough, 1.7f);
    }
  }
  rig.b->shadingOff = 0;
}

// The single-lobe entries: nothing without a bucket (but luminosity and
// opacity), alpha 1 always, the diffuse entry black under energy
// conservation with a white specular colour or full transparency, the
// luminosity clamped at 0, and an Unreal mirror's roughness unchanged.
TEST(DefaultModel, LobeEntries) {
  Rig rig;
  rig.rs->ambient[0] = rig.rs->ambient[1] = rig.rs->ambient[2] = 0.5f;
  struct Case {
    const char *what;
    uint32_t flags;
    float tran;
    float want;
  } cases[] = {{"plain", 0, 0.0f, 0.4f},
               {"energy conserved", SVPARM_CONSERVE_ENERGY, 0.0f, 0.0f},
               {"transparent", 0, 1.0f, 0.0f}};
  for (const Case &c : cases) {
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->diffAmount = 0.8f, p->parmFlags = c.flags, p->tranAmount = c.tran;
    p->specAmount = 1.0f;
    p->specColor[0] = p->specColor[1] = p->specColor[2] = 1.0f;
    rig.out()->alpha = 0.2f;
    DefaultDifShader(rig.v());
    EXPECT_NEAR(SVShadeDiffusePacket(rig.v())->color[0], c.want, 1e-6) << c.what;
    EXPECT_NEAR(rig.out()->color[0], c.want, 1e-6) << c.what;
    EXPECT_EQ(rig.out()->alpha, 1.0f) << c.what;
    EXPECT_EQ(rig.comps()->diffInd[0], 0.0f) << c.what;  // the sample's own components untouched
  }
  rig.Reset();
  SVPktParms *p = rig.parms();
  p->lumiAmount = 1.0f;
  p->lumiColor[0] = -0.5f, p->lumiColor[1] = 0.25f;
  DefaultLumShader(rig.v());
  EXPECT_EQ(SVShadeLuminosityPacket(rig.v())->color[0], 0.0f);
  EXPECT_EQ(SVShadeLuminosityPacket(rig.v())->color[1], 0.25f);
  p->materialModel = SHADE_MODEL_UNREAL, p->shadingModel = SHADE_BRDF_PRINCIPLED, p->rough = 0.8f;
  DefaultMirShader(rig.v());
  EXPECT_FLOAT_EQ(p->rough, 0.8f);
  EXPECT_EQ(rig.out()->alpha, 1.0f);
  // Without a bucket: nothing but the luminosity and the opacity.
  GV *alone = nullptr;
  ASSERT_EQ(Catch([&] { alone = GVCreate("sample", RenderSampleVType(), 0); }), 0);
  memset(SVShadeOutputPacket(alone), 0, sizeof(SVPktShadeOutput));
  memset(SVParmsPacket(alone), 0, sizeof(SVPktParms));
  SVShadeDiffusePacket(alone)->color[0] = -1.0f;
  for (void (*entry)(GV *) : {DefaultShader, DefaultDifShader, DefaultSpeShader, DefaultMirShader,
                              DefaultTrnShader, DefaultSssShader})
    entry(alone);
  EXPECT_EQ(SVShadeOutputPacket(alone)->alpha, 0.0f);
  EXPECT_EQ(SVShadeDiffusePacket(alone)->color[0], -1.0f);
  DefaultLumShader(alone);
  EXPECT_EQ(SVShadeOutputPacket(alone)->alpha, 1.0f);
  GVDestroy(alone);
}

// A material without reflection or transparency under a point light and an
// ambient term: the diffuse and specular entries give the full shade's
// diffuse and specular components, for the classic and the physically
// based class at random materials and views; every entry leaves alpha 1.
TEST(DefaultModel, LobeEntriesSumToTheFullShade) {
  Rig rig(true);
  rig.rs->ambient[0] = 0.25f, rig.rs->ambient[1] = 0.5f, rig.rs->ambient[2] = 0.125f;
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 0.0f;  // a reflection would see black
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < 24; k++) {
    const int32_t brdf = k % 2 ? SHADE_BRDF_PRINCIPLED : 0;
    SCOPED_TRACE(testing::Message() << "configuration " << k << " class " << brdf);
    const float th = 1.3f * u(rng), ph = 6.2831853f * u(rng), vt = 1.3f * u(rng), vp = 6.2831853f * u(rng);
    SVPktParms material{};
    material.shadingModel = brdf;
    material.rough = 0.15f + 0.8f * u(rng);
    material.specAmount = 0.04f + 0.5f * u(rng);
    material.specFresnel = u(rng);
    material.diffAmount = 0.5f + 0.5f * u(rng);
    material.matImportance = 1.0f;
    for (int i = 0; i < 3; i++)
      material.diffColor[i] = u(rng), material.specColor[i] = u(rng), gLightColour[i] = 0.3f + u(rng);
    auto setUp = [&] {
      rig.Reset();
      SVPositionPacket(rig.v())->bias = 0.0f;
      rig.ray()->spread = 0.0f;
      *rig.parms() = material;
      for (int i = 0; i < 3; i++)
        rig.light.pos[i] = 10.0f * (i == 0 ? sinf(th) * cosf(ph) : i == 1 ? sinf(th) * sinf(ph) : cosf(th));
      rig.SetView(sinf(vt) * cosf(vp), sinf(vt) * sinf(vp), -cosf(vt));
    };
    setUp();
    DefaultShader(rig.v());
    float diffuse[3], specular[3];
    memcpy(diffuse, rig.comps()->diffuse, sizeof diffuse);
    memcpy(specular, rig.comps()->specular, sizeof specular);
    EXPECT_GT(diffuse[0] + diffuse[1] + diffuse[2], 0.0f);
    EXPECT_GT(specular[0] + specular[1] + specular[2], 0.0f);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(rig.comps()->reflection[i] + rig.comps()->transparency[i], 0.0f, 1e-7);
    setUp();
    DefaultDifShader(rig.v());
    setUp();
    DefaultSpeShader(rig.v());
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(SVShadeDiffusePacket(rig.v())->color[i], diffuse[i], 1e-6 + 1e-5 * diffuse[i]) << i;
      EXPECT_NEAR(SVShadeSpecularPacket(rig.v())->color[i], specular[i], 1e-6 + 1e-5 * specular[i]) << i;
    }
  }
  for (void (*entry)(GV *) : {DefaultDifShader, DefaultSpeShader, DefaultMirShader, DefaultTrnShader,
                              DefaultSssShader, DefaultLumShader}) {
    rig.Reset();
    rig.parms()->tranAmount = 0.5f;
    rig.out()->alpha = 0.2f;
    entry(rig.v());
    EXPECT_EQ(rig.out()->alpha, 1.0f);
  }
  gLightColour[0] = gLightColour[1] = gLightColour[2] = 1.0f;
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 1.0f;
}

// The reflection lobe is the reflection colour times the reflection amount,
// whatever the specular amount: in a uniform environment E, without lights
// and without Fresnel, a class-0 mirror's reflection is reflColor reflAmount E
// (the specular pair's under "reflection from specular"), in the full shade
// and in the mirror entry alike; under energy conservation the ambient
// diffuse A rho diffAmount keeps 1 - the largest channel of either lobe
// colour, in the full shade and in the diffuse entry.
TEST(DefaultModel, TheReflectionLobeTakesTheReflectionAmount) {
  Rig rig;
  const float E[3] = {0.5f, 0.75f, 1.0f}, A[3] = {0.25f, 0.5f, 0.125f}, rho[3] = {0.8f, 0.6f, 0.4f};
  const float spec[3] = {0.9f, 0.6f, 0.3f}, refl[3] = {0.2f, 0.4f, 0.8f};
  struct Case {
    float specAmount, reflAmount;
    uint32_t flags;
  } cases[] = {
      {0.3f, 0.7f, 0},
      {0.8f, 0.45f, 0},
      {0.3f, 0.7f, SVPARM_CONSERVE_ENERGY},  // the reflection colour is the larger: 0.56
      {0.8f, 0.45f, SVPARM_CONSERVE_ENERGY}, // the specular colour is the larger: 0.72
      {0.3f, 0.7f, SVPARM_REFL_FROM_SPEC},
  };
  memcpy(gEnvColour, E, sizeof E);
  memcpy(rig.rs->ambient, A, sizeof A);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "specular " << c.specAmount << " reflection " << c.reflAmount << " flags "
                                    << std::hex << c.flags);
    const bool fromSpec = (c.flags & SVPARM_REFL_FROM_SPEC) != 0;
    double lobe[3], m = 0.0;
    for (int i = 0; i < 3; i++) {
      lobe[i] = fromSpec ? (double)spec[i] * c.specAmount : (double)refl[i] * c.reflAmount;
      m = fmax(m, fmax((double)spec[i] * c.specAmount, lobe[i]));
    }
    const double keep = (c.flags & SVPARM_CONSERVE_ENERGY) ? 1.0 - m : 1.0;
    auto setUp = [&] {
      rig.Reset();
      SVPktParms *p = rig.parms();
      memcpy(p->diffColor, rho, sizeof rho);
      p->diffAmount = 0.5f;
      memcpy(p->specColor, spec, sizeof spec);
      memcpy(p->reflColor, refl, sizeof refl);
      p->specAmount = c.specAmount, p->reflAmount = c.reflAmount;
      p->parmFlags = c.flags;
      rig.SetView(0.6f, 0.0f, -0.8f);
    };
    setUp();
    DefaultShader(rig.v());
    for (int i = 0; i < 3; i++) {
      const double diffuse = (double)A[i] * rho[i] * 0.5 * keep;
      EXPECT_NEAR(rig.comps()->reflection[i], lobe[i] * E[i], 1e-6) << i;
      EXPECT_NEAR(rig.comps()->diffuse[i], diffuse, 1e-6) << i;
      EXPECT_EQ(rig.comps()->specular[i], 0.0f) << i;  // no light
      EXPECT_NEAR(rig.out()->color[i], lobe[i] * E[i] + diffuse, 2e-6) << i;
    }
    setUp();
    DefaultMirShader(rig.v());
    if (!fromSpec) {  // the entry resolves no material: its pair is the reflection's own
      for (int i = 0; i < 3; i++)
        EXPECT_NEAR(SVShadeMirrorPacket(rig.v())->color[i], lobe[i] * E[i], 1e-6) << i;
    }
    setUp();
    DefaultDifShader(rig.v());
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(SVShadeDiffusePacket(rig.v())->color[i], (double)A[i] * rho[i] * 0.5 * keep, 1e-6) << i;
  }
  gEnvColour[0] = gEnvColour[1] = gEnvColour[2] = 1.0f;
}

// The physically based class's roughness of a Unity material comes from its
// smoothness in the diffuse entry (written back), while the specular entry
// keeps the stored roughness as it is.
TEST(DefaultModel, OnlyTheRoughLobesResolveTheMaterialsRoughness) {
  Rig rig;
  for (float smooth : {0.9f, 0.25f}) {
    SCOPED_TRACE(smooth);
    for (bool diffuse : {true, false}) {
      rig.Reset();
      SVPktParms *p = rig.parms();
      p->materialModel = SHADE_MODEL_UNITY, p->shadingModel = SHADE_BRDF_PRINCIPLED, p->rough = 0.3f;
      SVParmsUnityPacket(rig.v())->smoothUT = smooth;
      (diffuse ? DefaultDifShader : DefaultSpeShader)(rig.v());
      EXPECT_FLOAT_EQ(p->rough, diffuse ? 1.0f - smooth : 0.3f) << diffuse;
    }
  }
}

// The dissolve continuation: above the ray threshold no random number is
// drawn and the surface behind counts in full; below it a surviving ray
// weighs 1 / p only with re-weighting, and what is not dissolved keeps
// (1 - d) of the sample's own light.
TEST(DefaultModel, DissolveContinuationRoulette) {
  Rig rig;
  rig.rs->ambient[0] = rig.rs->ambient[1] = rig.rs->ambient[2] = 1.0f;
  rig.rs->rayThreshold = 0.1f;
  struct Case {
    float dissolve, importance;
    uint32_t flags;
  } cases[] = {{0.5f, 1.0f, 0}, {0.5f, 0.05f, 0}, {0.5f, 0.05f, RENDERf_UNBIASED}};
  for (const Case &c : cases) {
    rig.rs->renderFlags = c.flags;
    double sum = 0.0;
    int survived = 0;
    const int kRuns = 400;
    for (int run = 0; run < kRuns; run++) {
      rig.Reset();
      rig.parms()->matDissolve = c.dissolve;
      rig.ray()->importance = c.importance;
      const int32_t seed = rig.b->randomState;
      DefaultShader(rig.v());
      if (c.importance >= rig.rs->rayThreshold) {
        ASSERT_EQ(rig.b->randomState, seed);  // no draw
      }
      const double seen = rig.comps()->transparency[0];
      survived += seen > 0.0;
      sum += seen;
      EXPECT_NEAR(rig.comps()->diffuse[0], 0.5, 1e-6);  // (1 - d) of the ambient diffuse
    }
    const double w = c.dissolve * c.importance, p = (7.0 * w / 0.1 + 1.0) / 8.0;
    if (c.importance >= 0.1f) {
      EXPECT_NEAR(sum / kRuns, 0.5, 1e-6);
    } else {
      // Survival near p; a survivor counts d (x 1 / p with re-weighting).
      EXPECT_NEAR((double)survived / kRuns, p, 0.1);
      EXPECT_NEAR(sum / survived, c.flags ? 0.5 / p : 0.5, 1e-5);
    }
  }
  rig.rs->renderFlags = 0;
  rig.rs->rayThreshold = 0.0f;
}

// ---- The vertex cache of indirect light -----------------------------------------------

// A large triangle whose vertices carry a cache entry: the cached path
// equals the direct one for the sample's own material (rescaled from the
// reference colour), a black corner stores 1e-7 and is not computed
// again, and a small triangle is shaded directly, leaving the cache empty.
TEST(DefaultModel, VertexCacheKeepsCornersOnce) {
  Rig rig;
  const int kFeatures = 10, kAt = 4;  // two map values, then the entry
  float features[3][kFeatures] = {};
  GeoVert verts[3] = {};
  const float corners[3][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
  for (int c = 0; c < 3; c++) {
    memcpy(verts[c].pos, corners[c], sizeof corners[c]);
    verts[c].normal[2] = 1.0f;
    verts[c].features = features[c];
  }
  GeoSegment *segment = (GeoSegment *)aligned_alloc(16, sizeof(GeoSegment));
  memset(segment, 0, sizeof *segment);
  segment->flags = 3;
  rig.surface->radianceOffset = kAt + 12;
  rig.surface->nFeat = kFeatures;
  auto shade = [&](float spot, float ambient, const float rho[3]) {
    rig.Reset();
    rig.rs->ambient[0] = rig.rs->ambient[1] = rig.rs->ambient[2] = ambient;
    SVPositionPacket(rig.v())->spot = spot;
    SVPositionPacket(rig.v())->wPos[0] = 2.0;
    SVPktGeometry *g = SVGeometryPacket(rig.v());
    g->segment = segment;
    for (int c = 0; c < 3; c++)
      g->vertices[c] = &verts[c];
    g->weights[0] = 0.5f, g->weights[1] = 0.2f, g->weights[2] = 0.3f;
    SVPktParms *p = rig.parms();
    memcpy(p->diffColor, rho, 3 * sizeof(float));
    p->diffAmount = 0.8f;
    const float ref[3] = {0.5f, 0.25f, 1.0f};
    memcpy(p->diffColorAmt, ref, sizeof ref);
    DefaultShader(rig.v());
    return std::vector<float>(rig.comps()->diffInd, rig.comps()->diffInd + 3);
  };
  const float rho[3] = {0.9f, 0.3f, 0.6f};
  // Small against the footprint: direct, nothing stored.
  std::vector<float> direct = shade(20.0f, 0.5f, rho);
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(direct[i], 0.5f * rho[i] * 0.8f, 1e-6);
  EXPECT_EQ(features[0][kAt], 0.0f);
  // Large: the corners are computed for the reference colour and rescaled.
  std::vector<float> cached = shade(0.01f, 0.5f, rho);
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(cached[i], direct[i], 1e-6);
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(features[c][kAt], 0.5f * 0.5f + 1e-7f, 1e-7);
    EXPECT_NEAR(features[c][kAt + 2], 0.5f * 1.0f, 1e-7);
  }
  // A black corner keeps 1e-7 and a brighter light later does not refill it.
  for (int c = 0; c < 3; c++)
    memset(features[c] + kAt, 0, 6 * sizeof(float));
  shade(0.01f, 0.0f, rho);
  EXPECT_EQ(features[1][kAt], 1e-7f);
  std::vector<float> again = shade(0.01f, 1.0f, rho);
  EXPECT_EQ(features[1][kAt], 1e-7f);
  EXPECT_LT(again[0], 1e-6f);
  free(segment);
  rig.surface->radianceOffset = -1;
}

// ---- Photons ---------------------------------------------------------------------------

// A photon ray of the pre-pass at the rig's hit: reflAmount 0.3 and
// tranAmount 0.2 reflect about 30 % of 10^5 photons (up, the mirror
// direction), transmit 20 % (on down, index 1) and stop the rest
// (scipy.stats.binomtest rejects neither share), and the choices of a
// photon's first and second bounce are independent (chi-square); every
// photon arriving from a surface (depth above 0) on this diffuse surface is
// stored, with its power, continued or not; none arriving at depth 0.
TEST(DefaultModel, PhotonsReflectTransmitOrStopByTheMaterialsAmounts) {
  Rig rig;
  PhotonMap *map = PhotonMapCreate(250000);
  ASSERT_NE(map, nullptr);
  rig.b->photonMap = map;
  const int N = 100000;
  // 0 stopped, 1 reflected, 2 transmitted; the pushed level is the one above the bucket's depth.
  auto bounce = [&](int32_t index, int32_t depth) {
    rig.Reset();
    rig.b->sampleCounter = index;  // the photon's running index, as its emission sets it
    SVPktParms *p = rig.parms();
    p->reflAmount = 0.3f, p->tranAmount = 0.2f, p->refIndex = 1.0f;
    p->reflColor[0] = p->reflColor[1] = p->reflColor[2] = 1.0f;
    p->tranColor[0] = p->tranColor[1] = p->tranColor[2] = 1.0f;
    SVPktRay *r = rig.ray();
    r->rayFlags = 0x200A89u;
    r->color[0] = 0.25f, r->color[1] = 0.5f, r->color[2] = 1.0f;
    rig.b->rayDepth = depth;
    SVPktRay *next = SVRayPacket(rig.b->depthVectors[depth + 1]);
    next->direction[2] = 0.0f;
    DefaultShader(rig.v());
    rig.b->rayDepth = 0;
    return next->direction[2] > 0.5f ? 1 : next->direction[2] < -0.5f ? 2 : 0;
  };
  int counts[3] = {0, 0, 0}, pairs[3][3] = {};
  for (int i = 0; i < N; i++) {
    const int first = bounce(i, 1), second = bounce(i, 2);
    counts[first]++;
    pairs[first][second]++;
  }
  EXPECT_EQ(PhotonMapNumPhotons(map), 2 * N);  // every arrival on a diffuse surface, continued or not
  bounce(0, 0);
  EXPECT_EQ(PhotonMapNumPhotons(map), 2 * N);  // none at depth 0
  std::string input;
  const double row[] = {(double)counts[1], (double)counts[2], (double)N};
  AppendNumbers(&input, row, 3);
  for (auto &r : pairs)
    for (int c : r) {
      const double v = c;
      AppendNumbers(&input, &v, 1);
    }
  const std::vector<double> p = RunPythonOracle(
      "import sys\nimport numpy as np\nfrom scipy import stats\n"
      "v = np.array(sys.stdin.read().split(), dtype=float)\n"
      "refl, tran, n = int(v[0]), int(v[1]), int(v[2])\n"
      "t = v[3:].reshape(3, 3)\n"
      "print(stats.binomtest(refl, n, 0.3).pvalue, stats.binomtest(tran, n, 0.2).pvalue,\n"
      "      stats.chi2_contingency(t)[1])\n",
      input);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_GT(p[0], 0.001) << counts[1];
  EXPECT_GT(p[1], 0.001) << counts[2];
  EXPECT_GT(p[2], 0.001);
  PhotonMapDestroy(map);
  rig.b->photonMap = nullptr;
}

// A transmitted photon (tranAmount 1): into index 1.5 at normal incidence
// straight on, taking the new index; from inside index 1.5 towards index 1
// at a view cosine of 0.5 totally reflected (2.25 x 0.75 >= 1), keeping its
// medium; a black transmission channel with an absorption distance gets the
// coefficient 1, which extinguishes that channel at the next hit.
TEST(DefaultModel, TransmittedPhotonsBendReflectTotallyAndAbsorb) {
  Rig rig;
  struct Case {
    float inside, index, viewZ, tranDist;
    bool mirrored;
  } cases[] = {{1.0f, 1.5f, -1.0f, 0.0f, false}, {1.5f, 1.0f, -0.5f, 0.0f, true},
               {1.0f, 1.0f, -1.0f, 2.0f, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    rig.Reset();
    SVPktParms *p = rig.parms();
    p->tranAmount = 1.0f, p->refIndex = c.index, p->tranDist = c.tranDist;
    p->tranColor[0] = 1.0f, p->tranColor[1] = 0.0f, p->tranColor[2] = 1.0f;
    SVPktRay *r = rig.ray();
    r->rayFlags = 0x200A89u;
    r->mediumIndex = c.inside;
    r->color[0] = r->color[1] = r->color[2] = 1.0f;
    rig.SetView(sqrtf(1.0f - c.viewZ * c.viewZ), 0.0f, c.viewZ);
    rig.b->rayDepth = 1;
    DefaultShader(rig.v());
    rig.b->rayDepth = 0;
    const SVPktRay *next = SVRayPacket(rig.b->depthVectors[2]);
    if (c.mirrored) {
      EXPECT_NEAR(next->direction[2], 0.5f, 1e-5);
      EXPECT_EQ(next->mediumIndex, 1.5f);
    } else {
      EXPECT_NEAR(next->direction[2], -1.0f, 1e-4);
      EXPECT_EQ(next->mediumIndex, c.index);
    }
    if (c.tranDist > 0.0f) {
      EXPECT_EQ(next->absorption[1], 1.0f);  // extinguished at the next hit
      EXPECT_EQ(next->absorption[0], 0.0f);
    }
  }
}

}  // namespace
