// The light responses of the default shading model and its Fresnel and
// material helpers, against independent forms: the textbook Fresnel
// equations from Snell's law, GGX with separable Smith shadowing and the
// Oren-Nayar qualitative model written in numpy, the normalisation of the
// GGX distribution under scipy's dblquad.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "../tblx/tblxint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSVecUnits, StopSVecUnits, true);

void Set3(float *d, float a, float b, float c) { d[0] = a, d[1] = b, d[2] = c; }

struct FreeSettings {
  void operator()(RenderSettings *s) const { free(s); }
};

// One shaded sample with a light sample on it: N = +z, white light of
// diffuse and specular weight 1, a bucket at the camera level with
// zero-filled render settings.
struct Lit {
  ObjectRef type;
  GVRef vector;
  std::unique_ptr<RenderSettings, FreeSettings> settings{(RenderSettings *)calloc(1, sizeof(RenderSettings))};
  Bucket bucket{};
  DefaultShadeState st{};
  LightSourcePacket *source = nullptr;
  LightColorPacket *light = nullptr;
  Lit() {
    // Once per life of the sample-vector unit: its stop forgets the packets.
    if (VPacketOffset("sample", "light.source") < 0) {
      EXPECT_EQ(Catch([] { Tblx_DefinePackets(); }), 0);
    }
    type = MakeType("sample", {{"sample.parms", 3}, {"sample.parmsUE", 3}, {"sample.parmsUT", 3},
                               {"sample.parmsGLTF", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                               {"sample.position", 3}, {"shade.components", 3}, {"light.source", 3},
                               {"light.color", 3}});
    vector.reset(GVCreate("sample", type.get(), 0));
    GV *v = vector.get();
    bucket.settings = settings.get();
    st.ray = SVRayPacket(v);
    st.position = SVPositionPacket(v);
    st.normal = SVSurfNormalPacket(v);
    st.parms = SVParmsPacket(v);
    st.components = SVShadeComponentsPacket(v);
    st.lightSource = source = (LightSourcePacket *)SVLightSourcePacket(v);
    st.lightColor = light = (LightColorPacket *)SVLightColorPacket(v);
    st.bucket = &bucket;
    st.normal->wNorm[2] = 1.0f;
    st.ray->importance = 1.0f;
    light->diffuse = light->specular = 1.0f;
    Set3(light->color, 1.0f, 1.0f, 1.0f);
    Set3(st.anisoTangentU, 1.0f, 0.0f, 0.0f);
    Set3(st.anisoTangentV, 0.0f, 1.0f, 0.0f);
  }
  // V toward the viewer, L toward the light (unit vectors).
  void Aim(const float V[3], const float L[3]) {
    for (int i = 0; i < 3; i++) {
      st.ray->direction[i] = -V[i];
      source->direction[i] = -L[i];
    }
    st.lightCosine = L[2];
    st.viewCosine = fabsf(V[2]);
    memset(st.components, 0, sizeof *st.components);
  }
};

// Unit directions of the upper hemisphere from a fixed LCG.
struct Directions {
  uint32_t seed;
  explicit Directions(uint32_t s) : seed(s) {}
  double Uni() {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0);
  }
  void Next(float out[3], double minCos) {
    const double c = minCos + (1.0 - minCos) * Uni(), p = 2.0 * M_PI * Uni(), s = sqrt(1.0 - c * c);
    Set3(out, (float)(s * cos(p)), (float)(s * sin(p)), (float)c);
  }
};

// ---- Fresnel and material helpers -------------------------------------------------------------

// Fd against the Fresnel equations for s and p polarisation from Snell's law.
TEST(Fresnel, ExactReflectanceMatchesSnell) {
  const double etas[] = {1.33, 1.5, 2.4, 1.0 / 1.5};
  std::string input;
  std::vector<double> got;
  for (double eta : etas)
    for (int i = 0; i < 200; i++) {
      const double c = (i + 0.5) / 200.0;
      got.push_back(FresnelReflectance((float)eta, (float)c));
      const double row[2] = {eta, (double)(float)c};
      AppendNumbers(&input, row, 2);
    }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 2)\n"
      "n = a[:, 0]; ci = a[:, 1]\n"
      "st = np.sqrt(1 - ci ** 2) / n\n"
      "tir = st >= 1\n"
      "ct = np.sqrt(np.clip(1 - st ** 2, 0, 1))\n"
      "rs = (ci - n * ct) / (ci + n * ct)\n"
      "rp = (n * ci - ct) / (n * ci + ct)\n"
      "r = np.where(tir, 1.0, 0.5 * (rs ** 2 + rp ** 2))\n"
      "print(' '.join(repr(x) for x in r))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-6) << i;
}

TEST(Fresnel, SmallFunctions) {
  // SpecAmtToRefIndex: the index whose head-on reflectance is 0.08 x the amount.
  for (float a : {0.1f, 0.25f, 0.7f, 1.0f}) {
    const double n = SpecAmtToRefIndex(a);
    EXPECT_NEAR(((n - 1) / (n + 1)) * ((n - 1) / (n + 1)), 0.08 * a, 1e-6) << a;
  }
  EXPECT_EQ(SpecAmtToRefIndex(0.0f), 1.0f);
  EXPECT_EQ(SpecAmtToRefIndex(-3.0f), 1.0f);
  EXPECT_EQ(SpecAmtToRefIndex(0.5f), 1.5f);
  EXPECT_EQ(SpecAmtToRefIndex(1.0f), 1.7887884f);
  struct {
    float x, want;
  } power5[] = {{-1.0f, 1.0f}, {0.0f, 1.0f}, {0.5f, 0.03125f}, {1.0f, 0.0f}, {2.0f, 0.0f}};
  for (const auto &c : power5)
    EXPECT_EQ(FresnelPower5(c.x), c.want) << c.x;
  struct {
    float cosine, rough, want;
  } schlick[] = {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.15f}, {0.0f, 7.0f, 0.15f}};
  for (const auto &c : schlick)
    EXPECT_NEAR(FresnelSchlickRough(c.cosine, c.rough), c.want, 1e-7) << c.cosine << " " << c.rough;
  const float white[3] = {1, 1, 1}, negative[3] = {-1, 0.2f, 0};
  EXPECT_EQ(ShadeLuminance(white, 0), 1.0f);
  EXPECT_NEAR(ShadeLuminance(white, 1), 0.70710678f, 1e-7);
  EXPECT_EQ(ShadeLuminance(negative, 0), 0.0f);
  EXPECT_EQ(ShadeLuminance(negative, 1), 0.0f);
}

// The rough index weight: 0 head-on and 1 at grazing at roughness 0, total
// reflection below 1; at roughness 1 the Fd of 1/pi + c^2 (1 - 2/pi)
// normalised by 1.8 - F0' (numpy's Fd from Snell's law).
TEST(Fresnel, IndexRoughWeight) {
  for (float n : {1.2f, 1.5f, 2.4f}) {
    EXPECT_NEAR(FresnelIndexRough(n, 1.0f, 0.0f), 0.0f, 1e-6) << n;
    EXPECT_NEAR(FresnelIndexRough(n, 0.0f, 0.0f), 1.0f, 1e-6) << n;
  }
  EXPECT_NEAR(FresnelIndexRough(1.0f / 1.5f, 0.2f, 0.0f), 1.0f, 1e-6);  // beyond the critical angle
  EXPECT_EQ(FresnelIndexRough(0.0f, 0.3f, 0.0f), 1.0f);         // index 0: its limit, not 0/0
  std::string input;
  std::vector<double> got;
  for (float n : {1.33f, 1.5f, 2.4f})
    for (float c : {0.05f, 0.3f, 0.6f, 0.95f}) {
      got.push_back(FresnelIndexRough(n, c, 1.0f));
      const double row[2] = {n, c};
      AppendNumbers(&input, row, 2);
    }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 2)\n"
      "def fd(n, ci):\n"
      "  st = np.sqrt(1 - ci ** 2) / n; ct = np.sqrt(np.clip(1 - st ** 2, 0, 1))\n"
      "  rs = (ci - n * ct) / (ci + n * ct); rp = (n * ci - ct) / (n * ci + ct)\n"
      "  return np.where(st >= 1, 1.0, 0.5 * (rs ** 2 + rp ** 2))\n"
      "n = a[:, 0]; c = a[:, 1]\n"
      "f0 = ((n - 1) / (n + 1)) ** 2 - 0.05\n"
      "ce = 1 / np.pi + c ** 2 * (1 - 2 / np.pi)\n"
      "print(' '.join(repr(x) for x in np.clip((fd(n, ce) - f0) / (1.8 - f0), 0, 1)))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 2e-6) << i;
}

TEST(MaterialHelpers, GameEngineValues) {
  Lit s;
  GV *v = s.vector.get();
  SVParmsUnityPacket(v)->smoothUT = 0.75f;
  EXPECT_EQ(MaterialRoughness(v, SHADE_MODEL_UNITY, 9.0f), 0.25f);
  EXPECT_EQ(MaterialRoughness(v, SHADE_MODEL_STANDARD, 3.5f), 3.5f);  // unclamped: the caller clamps
  SVParmsGLTFPacket(v)->gltfRoughness = 0.5f;
  SVParmsGLTFPacket(v)->roughnessGLTF = 0.6f;
  EXPECT_FLOAT_EQ(MaterialRoughness(v, SHADE_MODEL_GLTF, 9.0f), 0.3f);
  SVParmsUnrealPacket(v)->opacUE = 1.4f;
  EXPECT_EQ(MaterialDissolve(v, SHADE_MODEL_UNREAL, 0.5f), 0.0f);
  SVParmsUnrealPacket(v)->opacUE = -0.5f;
  EXPECT_EQ(MaterialDissolve(v, SHADE_MODEL_UNREAL, 0.5f), 1.0f);
  EXPECT_EQ(MaterialDissolve(v, SHADE_MODEL_GLTF, 0.5f), 0.5f);
  // glTF emission: the mode word 1 takes base colour x its factor.
  SVPktParmsGLTF *g = SVParmsGLTFPacket(v);
  Set3(g->gltfBaseColor, 0.5f, 1.0f, 0.25f);
  Set3(g->baseColorGLTF, 2.0f, 0.5f, 1.0f);
  Set3(g->gltfEmissive, 1.0f, 2.0f, 3.0f);
  Set3(g->emisGLTF, 0.5f, 0.5f, 1.0f);
  g->gltfEmisStrength = 2.0f;
  const float colour[3] = {0.1f, 0.2f, 0.3f};
  float out[3];
  g->gltfShadeModel = 1;
  MaterialLuminosity(v, SHADE_MODEL_GLTF, 1.0f, colour, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 0.25f);
  g->gltfShadeModel = 0;
  MaterialLuminosity(v, SHADE_MODEL_GLTF, 1.0f, colour, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 6.0f);
  MaterialLuminosity(v, SHADE_MODEL_STANDARD, 2.0f, colour, out);
  EXPECT_FLOAT_EQ(out[2], 0.6f);
}

// ---- Blinn and Ashikhmin -----------------------------------------------------------------

// sigma 0: exactly the Lambert factor; sigma > 0: numpy's Oren-Nayar in
// spherical angles (the azimuth difference from the directions' azimuths).
TEST(LightResponse, DiffuseLambertAndOrenNayar) {
  Lit s;
  Set3(s.st.diffuseColor, 1, 1, 1);
  Directions dirs(7u);
  float V[3], L[3];
  for (int i = 0; i < 50; i++) {
    dirs.Next(V, 0.05), dirs.Next(L, 0.02);
    s.Aim(V, L);
    LightResponseBlinn(&s.st);
    ASSERT_EQ(s.st.components->diffDir[0], s.st.lightCosine * 0.31830987f) << i;
  }
  std::string input;
  std::vector<double> got;
  for (int i = 0; i < 2000; i++) {
    dirs.Next(V, 0.05), dirs.Next(L, 0.02);
    s.Aim(V, L);
    const float sigma = (float)(0.05 + 0.9 * dirs.Uni());
    s.st.diffuseRoughness = sigma;
    (i % 2 ? LightResponseAshikhmin : LightResponseBlinn)(&s.st);  // no Fresnel: the same diffuse
    got.push_back(s.st.components->diffDir[1]);
    const double row[7] = {sigma, V[0], V[1], V[2], L[0], L[1], L[2]};
    AppendNumbers(&input, row, 7);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 7)\n"
      "s2 = a[:, 0] ** 2; V = a[:, 1:4]; L = a[:, 4:7]\n"
      "ti = np.arccos(L[:, 2]); tr = np.arccos(V[:, 2])\n"
      "dphi = np.arctan2(V[:, 1], V[:, 0]) - np.arctan2(L[:, 1], L[:, 0])\n"
      "A = 1 - 0.5 * s2 / (s2 + 0.33); B = 0.45 * s2 / (s2 + 0.09)\n"
      "al = np.maximum(ti, tr); be = np.minimum(ti, tr)\n"
      "f = np.cos(ti) * (A + B * np.maximum(0, np.cos(dphi)) * np.sin(al) * np.tan(be)) / np.pi\n"
      "print(' '.join(repr(x) for x in f))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-6) << i;
}

// Lights the indirect rays see give less diffuse light under the reduce-diffuse
// switch with indirect illumination on, on two-sided or transparent surfaces:
// the Lambert factor times c^2 / (NL^2 + c^2), c the light's density; with any
// one of the five off, the Lambert factor alone.
TEST(LightResponse, DiffuseSoftClampOfLightsSeenIndirectly) {
  struct Case {
    const char *name;
    uint32_t lgeo, renderFlags;
    uint8_t lightVis, twoSided, transparent;
    bool clamped;
  };
  const Case cases[] = {
      {"all on, two-sided", RENDER_LGEO_REDUCE_DIFFUSE, RENDERf_INDIRECT, GEOf2_VIS_INDIRECT, GEOf1_TWO_SIDED, 0, true},
      {"all on, transparent", RENDER_LGEO_REDUCE_DIFFUSE, RENDERf_INDIRECT, GEOf2_VIS_INDIRECT, 0, GEOf4_TRANSPARENT,
       true},
      {"switch off", RENDER_LGEO_KEEP_SPECULAR, RENDERf_INDIRECT, GEOf2_VIS_INDIRECT, GEOf1_TWO_SIDED, 0, false},
      {"no indirect illumination", RENDER_LGEO_REDUCE_DIFFUSE, RENDERf_CAUSTICS, GEOf2_VIS_INDIRECT, GEOf1_TWO_SIDED,
       0, false},
      {"light unseen by indirect rays", RENDER_LGEO_REDUCE_DIFFUSE, RENDERf_INDIRECT, GEOf2_VIS_REFLECTION,
       GEOf1_TWO_SIDED, 0, false},
      {"one-sided opaque surface", RENDER_LGEO_REDUCE_DIFFUSE, RENDERf_INDIRECT, GEOf2_VIS_INDIRECT, 0, 0, false},
  };
  Lit s;
  Set3(s.st.diffuseColor, 1, 1, 1);
  GeoSurface *surface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  GeoSurface *lightSurface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  LgtSource *light = (LgtSource *)calloc(1, sizeof(LgtSource));
  ASSERT_TRUE(surface && lightSurface && light);
  light->surface = lightSurface;
  SVPktGeometry geometry{};
  geometry.surface = surface;
  s.st.geometry = &geometry;
  s.bucket.shadowLight = light;
  const float V[3] = {0.0f, 0.0f, 1.0f}, L[3] = {0.6f, 0.0f, 0.8f};
  for (const Case &c : cases)
    for (float density : {0.5f, 2.0f}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(density);
      s.settings->lightGeometryFlags = c.lgeo;
      s.settings->renderFlags = c.renderFlags;
      lightSurface->flags2 = c.lightVis;
      surface->flags1 = c.twoSided;
      surface->flags4 = c.transparent;
      s.light->density = density;
      s.Aim(V, L);
      LightResponseBlinn(&s.st);
      const double lambert = 0.8 / M_PI;
      const double want = c.clamped ? lambert * density * density / (0.64 + density * density) : lambert;
      EXPECT_NEAR(s.st.components->diffDir[0], want, 1e-6);
    }
  s.bucket.shadowLight = nullptr;
  free(light);
  free(lightSurface);
  free(surface);
}

// A ray whose spread exceeds the threshold by 1/16 limits both exponents to
// 16: the Blinn lobe is NH^16, isotropic or anisotropic; at NH = 1 the
// anisotropic lobe is 1.
TEST(LightResponse, WideRaysLimitTheExponents) {
  Lit s;
  Set3(s.st.specularColor, 1, 1, 1);
  s.st.parms->specExpU = 1000.0f, s.st.parms->specExpV = 3000.0f;
  s.settings->slopeThreshold = 0.01f;
  s.st.ray->spread = 0.01f + 1.0f / 16.0f + 1e-4f;
  const float V[3] = {0.6f, 0.0f, 0.8f}, L[3] = {-0.28f, 0.0f, 0.96f};
  const double nh = cos(0.5 * (acos(0.8) - acos(0.96)));
  for (float aniso : {0.0f, 0.5f}) {
    s.st.parms->anisotropic = aniso;
    s.Aim(V, L);
    LightResponseBlinn(&s.st);
    EXPECT_NEAR(s.st.components->specular[0], pow(nh, 16.0), 2e-6) << aniso;
  }
  const float N[3] = {0, 0, 1};
  s.Aim(N, N);
  LightResponseBlinn(&s.st);
  EXPECT_FLOAT_EQ(s.st.components->specular[0], 1.0f);
}

// On an indirect ray with the specular scope on and no photon map, the
// Ashikhmin lobe adds specular light and the Blinn lobe does not; at the
// camera level Ashikhmin equals numpy's Ashikhmin-Shirley lobe.
TEST(LightResponse, AshikhminLobeAndIndirectRays) {
  Lit s;
  Set3(s.st.specularColor, 1, 1, 1);
  s.st.parms->specExpU = 20.0f, s.st.parms->specExpV = 200.0f;
  Directions dirs(31u);
  float V[3], L[3];
  std::string input;
  std::vector<double> got;
  for (int i = 0; i < 2000; i++) {
    dirs.Next(V, 0.05), dirs.Next(L, 0.05);
    s.Aim(V, L);
    s.st.parms->anisotropic = (float)(i % 2);
    LightResponseAshikhmin(&s.st);
    got.push_back(s.st.components->specular[2]);
    const double row[7] = {(double)(i % 2), V[0], V[1], V[2], L[0], L[1], L[2]};
    AppendNumbers(&input, row, 7);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 7)\n"
      "an = a[:, 0]; V = a[:, 1:4]; L = a[:, 4:7]\n"
      "H = V + L; H /= np.linalg.norm(H, axis=1)[:, None]\n"
      "nh = H[:, 2]; hl = np.sum(H * L, axis=1); nl = L[:, 2]; nv = V[:, 2]\n"
      "nu, nv_ = 20.0, 200.0\n"
      "x = np.where(an > 0, (nu * H[:, 0] ** 2 + nv_ * H[:, 1] ** 2) / (1 - nh ** 2), nu)\n"
      "k = np.where(an > 0, np.sqrt((nu + 1) * (nv_ + 1)), nu + 1)\n"
      "s = k * nh ** x / (8 * np.pi * hl * np.maximum(nl, nv)) * nl\n"
      "print(' '.join(repr(v) for v in s))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 2e-5 * (1.0 + want[i])) << i;
  s.bucket.nestingCounters[3] = 1;
  s.settings->indirectScope = 1;
  s.st.parms->anisotropic = 0.0f;
  const float v0[3] = {0.6f, 0.0f, 0.8f}, l0[3] = {-0.6f, 0.0f, 0.8f};
  s.Aim(v0, l0);
  LightResponseBlinn(&s.st);
  EXPECT_EQ(s.st.components->specular[0], 0.0f);
  LightResponseAshikhmin(&s.st);
  EXPECT_GT(s.st.components->specular[0], 0.0f);
  s.settings->renderFlags = RENDERf_CAUSTICS;  // the photon map takes over
  s.Aim(v0, l0);
  LightResponseAshikhmin(&s.st);
  EXPECT_EQ(s.st.components->specular[0], 0.0f);
}

// ---- Physically based ----------------------------------------------------------------------

// GGX against numpy's D x Smith G1(L) G1(V) / (4 NL NV) x NL, isotropic
// and anisotropic, and the retro-reflective Disney diffuse.
TEST(LightResponse, GGXMatchesSeparableSmith) {
  Lit s;
  Set3(s.st.specularColor, 1, 1, 1);
  Set3(s.st.diffuseColor, 1, 1, 1);
  s.st.parms->shadingModel = SHADE_BRDF_PRINCIPLED;
  s.st.parms->materialModel = SHADE_MODEL_UNITY;  // the ray's spread does not widen the lobe
  Directions dirs(5u);
  float V[3], L[3];
  std::string input;
  std::vector<double> got;
  for (int i = 0; i < 3000; i++) {
    dirs.Next(V, 0.05), dirs.Next(L, 0.05);
    s.Aim(V, L);
    const float r = (float)(0.2 + 0.8 * dirs.Uni()), a = (i % 3) ? 0.0f : 0.7f;
    s.st.parms->rough = r;
    s.st.parms->anisotropic = a;
    LightResponseGGX(s.vector.get(), &s.st);
    got.push_back(s.st.components->specular[0]);
    got.push_back(s.st.components->diffDir[0]);
    const double row[9] = {r, a, V[0], V[1], V[2], L[0], L[1], L[2], 0};
    AppendNumbers(&input, row, 9);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 9)\n"
      "r = a[:, 0]; an = a[:, 1]; V = a[:, 2:5]; L = a[:, 5:8]\n"
      "H = V + L; H /= np.linalg.norm(H, axis=1)[:, None]\n"
      "nh = H[:, 2]; nl = L[:, 2]; nv = V[:, 2]; hl = np.sum(H * L, axis=1)\n"
      "al = r ** 2\n"
      "k = np.minimum(0.9999, 0.9 * an); q = np.sqrt(1 - k)\n"
      "au = al * q; av = al / q\n"
      "Di = al ** 2 / (np.pi * (nh ** 2 * (al ** 2 - 1) + 1) ** 2)\n"
      "t = (H[:, 0] / au) ** 2 + (H[:, 1] / av) ** 2 + nh ** 2\n"
      "Da = 1 / (np.pi * au * av * t ** 2)\n"
      "D = np.where(an > 0, Da, Di)\n"
      "g1 = lambda c: 2 * c / (c + np.sqrt(al ** 2 + (1 - al ** 2) * c ** 2))\n"
      "spec = D * g1(nl) * g1(nv) / (4 * nl * nv) * nl\n"
      "fl = (1 - nl) ** 5; fv = (1 - nv) ** 5; kd = 2 * hl ** 2 * r - 0.5\n"
      "dif = nl / np.pi * (1 + kd * fl) * (1 + kd * fv)\n"
      "print(' '.join(repr(v) for v in np.column_stack([spec, dif]).ravel()))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  // D is single precision: 1 - NH^2 (1 - a^2) cancels near the peak of a narrow lobe.
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-4 * (1.0 + want[i])) << i / 2;
}

// The GGX distribution is normalised: its integral of D (n.h) over the
// hemisphere is 1 by scipy's dblquad (the formula) and on a 512 x 512 grid
// of our kernel's D, read through V = L = h (NL = NV = n.h, HL = 1).
TEST(LightResponse, GGXDistributionIntegratesToOne) {
  struct {
    float rough, aniso;
    double au, av;
  } cases[] = {{sqrtf(0.1f), 0.0f, 0.1, 0.1},
               {sqrtf(0.5f), 0.0f, 0.5, 0.5},
               {1.0f, 0.0f, 1.0, 1.0},
               {sqrtf(sqrtf(0.18f)), 0.5f / 0.9f, 0.3, 0.6}};
  std::string input;
  for (const auto &c : cases) {
    Lit s;
    Set3(s.st.specularColor, 1, 1, 1);
    s.st.parms->shadingModel = SHADE_BRDF_PRINCIPLED;
    s.st.parms->materialModel = SHADE_MODEL_UNITY;
    s.st.parms->rough = c.rough;
    s.st.parms->anisotropic = c.aniso;
    const double alpha = (double)c.rough * c.rough;
    const int n = 512;
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
      const double t = (i + 0.5) * (M_PI / 2) / n, ct = cos(t), st = sin(t);
      for (int j = 0; j < n; j++) {
        const double p = (j + 0.5) * 2 * M_PI / n;
        const float h[3] = {(float)(st * cos(p)), (float)(st * sin(p)), (float)ct};
        s.Aim(h, h);
        LightResponseGGX(s.vector.get(), &s.st);
        const double c1 = s.st.lightCosine;
        const double root = sqrt(c1 * c1 + alpha * alpha - c1 * c1 * alpha * alpha);
        const double D = s.st.components->specular[0] * (c1 + root) * (c1 + root) / c1;
        sum += D * ct * st * (M_PI / 2 / n) * (2 * M_PI / n);
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-3) << c.au << " " << c.av;
    const double row[2] = {c.au, c.av};
    AppendNumbers(&input, row, 2);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\nfrom scipy import integrate\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 2)\n"
      "for au, av in a:\n"
      "  def f(t, p):\n"
      "    h = np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])\n"
      "    x = (h[0] / au) ** 2 + (h[1] / av) ** 2 + h[2] ** 2\n"
      "    return 1 / (np.pi * au * av * x ** 2) * h[2] * np.sin(t)\n"
      "  v, e = integrate.dblquad(f, 0, 2 * np.pi, 0, np.pi / 2, epsabs=1e-10, epsrel=1e-10)\n"
      "  print(v)\n",
      input);
  ASSERT_EQ(want.size(), 4u);
  for (double v : want)
    EXPECT_NEAR(v, 1.0, 1e-6);
}

// glTF: finite at a grazing view (NV = 1e-7); the diffuse weight only
// switches the diffuse lobe on; a fully metallic material adds no diffuse;
// head-on with the index Fresnel flag (n = 1.5) F = 0.
TEST(LightResponse, GLTFKernel) {
  Lit s;
  GV *v = s.vector.get();
  Set3(s.st.specularColor, 0.04f, 0.04f, 0.04f);
  Set3(s.st.diffuseColor, 0.8f, 0.6f, 0.4f);
  s.st.parms->shadingModel = SHADE_BRDF_PRINCIPLED;
  s.st.parms->materialModel = SHADE_MODEL_GLTF;
  s.st.parms->specFresnel = 1.0f;
  SVPktParmsGLTF *g = SVParmsGLTFPacket(v);
  g->gltfRoughness = 0.5f, g->roughnessGLTF = 1.0f;
  g->gltfMetallic = 0.0f, g->metallicGLTF = 1.0f;
  const float V[3] = {sqrtf(1.0f - 1e-14f), 0.0f, 1e-7f}, L[3] = {-0.6f, 0.0f, 0.8f};
  s.Aim(V, L);
  LightResponseGLTF(v, &s.st);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(std::isfinite(s.st.components->specular[i])) << i;
    EXPECT_GT(s.st.components->specular[i], 0.0f) << i;
  }
  const float V2[3] = {0.6f, 0.0f, 0.8f};
  s.Aim(V2, L);
  LightResponseGLTF(v, &s.st);
  const float full = s.st.components->diffDir[0];
  EXPECT_GT(full, 0.0f);
  s.light->diffuse = 0.5f;
  s.Aim(V2, L);
  LightResponseGLTF(v, &s.st);
  EXPECT_EQ(s.st.components->diffDir[0], full);
  s.light->diffuse = 0.0f;
  s.Aim(V2, L);
  LightResponseGLTF(v, &s.st);
  EXPECT_EQ(s.st.components->diffDir[0], 0.0f);
  s.light->diffuse = 1.0f;
  g->gltfMetallic = 1.0f;
  s.Aim(V2, L);
  LightResponseGLTF(v, &s.st);
  EXPECT_EQ(s.st.components->diffDir[0], 0.0f);
  // Head-on (HL = 1) with the index Fresnel: F = 0, the colour is the base colour's.
  g->gltfMetallic = 0.0f;
  s.st.parms->parmFlags = SVPARM_SPEC_FROM_IOR;
  s.st.parms->refIndex = 1.5f;
  const float N[3] = {0, 0, 1};
  s.Aim(N, N);
  LightResponseGLTF(v, &s.st);
  const double a2 = 0.0625, D = 1.0 / (M_PI * a2);  // NH = 1
  EXPECT_NEAR(s.st.components->specular[0], 0.04 * D / ((1 + 1) * (1 + 1)), 1e-6);
}

// The principled lobe: no diffuse for a metal, sheen only from the grazing
// Schlick factor, and the specular lobe the sample's own lobe value.
TEST(LightResponse, PrincipledKernel) {
  Lit s;
  GV *v = s.vector.get();
  Set3(s.st.diffuseColor, 0.5f, 0.5f, 0.5f);
  Set3(s.st.specularColor, 1, 1, 1);
  SVPktParms *p = s.st.parms;
  p->shadingModel = SHADE_BRDF_PRINCIPLED;
  p->materialModel = SHADE_MODEL_PRINCIPLED;
  p->rough = 0.5f;
  const float V[3] = {0.6f, 0.0f, 0.8f}, L[3] = {-0.6f, 0.0f, 0.8f};
  s.Aim(V, L);
  LightResponsePrincipled(v, &s.st);
  const float nl = 0.8f, hl = 0.8f, fl = powf(0.2f, 5.0f);
  const float k = 2.0f * hl * hl * 0.5f - 0.5f;
  EXPECT_NEAR(s.st.components->diffDir[0], 0.5 * (1 + k * fl) * (1 + k * fl) * nl / M_PI, 1e-6);
  EXPECT_NEAR(s.st.components->specular[0], SpecularLobeValue(&s.st, L), 1e-7);  // F = 0: white colour
  p->sheen = 1.0f;
  s.Aim(V, L);
  LightResponsePrincipled(v, &s.st);
  const double sheen = pow(1.0 - hl, 5.0) * nl / M_PI;
  EXPECT_NEAR(s.st.components->diffDir[0], 0.5 * (1 + k * fl) * (1 + k * fl) * nl / M_PI + sheen, 1e-6);
  p->metallic = 1.0f;
  s.Aim(V, L);
  LightResponsePrincipled(v, &s.st);
  EXPECT_EQ(s.st.components->diffDir[0], 0.0f);
}

// The anisotropic frame's three sources of tangents: the position packet's
// tangent table (selector 12 or more, no vector map), a vector map's
// direction with its cross product with wNorm0, the material's tangents
// through the surface's rest transform; each made orthogonal to wNorm and
// turned by the direction angle (30 degrees).
TEST(AnisotropicFrame, TangentSources) {
  Lit s;
  SVPktParms *p = s.st.parms;
  s.st.normal->wNorm0[2] = 1.0f;
  p->anisoVecU = cosf((float)M_PI / 6), p->anisoVecV = sinf((float)M_PI / 6);
  p->anisotropic = 0.5f;
  FVector table[2] = {{1, 0, 0.5f}, {0, 2, 0}};
  float vmap[6] = {9, 9, 0, 3, 0, 9};
  GeoSurface surface{};
  surface.flags0 = GEOf0_HAS_XFRM;
  surface.xfrm0.m[0][1] = -1, surface.xfrm0.m[1][0] = 1, surface.xfrm0.m[2][2] = 1;  // 90 degrees about N
  SVPktGeometry geometry{};
  geometry.surface = &surface;
  Set3(p->anisoDpdu, 1, 0, 0);
  Set3(p->anisoDpdv, 0, 1, 0);
  struct {
    int32_t selector, map;
    bool useTable, useMap, useSurface;
    float U[3], V[3];  // the two tangents before the turn
  } cases[] = {
      {12, -1, true, false, false, {1, 0, 0}, {0, 1, 0}},
      {12, 14, true, true, false, {0, 1, 0}, {1, 0, 0}},  // a vector map wins over the table
      {0, 14, false, true, false, {0, 1, 0}, {1, 0, 0}},
      {12, -1, false, false, true, {0, 1, 0}, {-1, 0, 0}},  // no table: the material's, transformed
      {0, 3, false, true, false, {1, 0, 0}, {0, 1, 0}},     // no map below position 12
  };
  const float k = cosf((float)M_PI / 6), sn = sinf((float)M_PI / 6);
  int row = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(row++);
    p->parmIndex = c.selector, p->parmWordB = c.map;
    s.st.position->uvDeriv = c.useTable ? table : nullptr;
    s.st.position->vmapValues = c.useMap ? vmap : nullptr;
    s.st.geometry = c.useSurface ? &geometry : nullptr;
    ShadeAnisotropicFrame(&s.st);
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(s.st.anisoTangentU[i], k * c.U[i] + sn * c.V[i], 1e-6) << i;
      EXPECT_NEAR(s.st.anisoTangentV[i], -sn * c.U[i] + k * c.V[i], 1e-6) << i;
    }
    EXPECT_EQ(p->anisotropic, 0.5f);
  }
  s.st.position->uvDeriv = nullptr;
  s.st.position->vmapValues = nullptr;
}

}  // namespace
