// The shading kernels: glossy lobe directions, Fresnel colours, the
// specular lobe value, ray roulette, tangent bases and footprints, each
// against an independent oracle (scipy's Kolmogorov-Smirnov test, numpy's
// GGX microfacet model and vector algebra, binomial bounds).
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "../shdr/shdrint.h"
#include "../tblx/tblxint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSVecUnits, StopSVecUnits, true);

SVPktParms Parms(float rough, float aniso, float e1, float e2) {
  SVPktParms p;
  memset(&p, 0, sizeof p);
  p.rough = rough;
  p.anisotropic = aniso;
  p.specExpU = e1;
  p.specExpV = e2;
  return p;
}

// Cosines of an isotropic lobe follow P(cos <= x) = x^(e + 1).
TEST(GlossyLobe, IsotropicCosineFollowsPowerLaw) {
  const float exps[] = {1.0f, 10.0f, 100.0f};
  std::string input;
  uint32_t seed = 12345u;
  for (float e : exps) {
    SVPktParms p = Parms(0.5f, 0.0f, e, e);
    std::vector<double> c;
    for (int i = 0; i < 20000; i++) {
      seed = seed * 1664525u + 1013904223u;
      const float u = (float)((seed >> 8) * (1.0 / 16777216.0));
      seed = seed * 1664525u + 1013904223u;
      const float v = (float)((seed >> 8) * (1.0 / 16777216.0));
      float phi, cs;
      ShadeSampleGlossyLobe(&p, 1.0f / (e + 1.0f), u, v, &phi, &cs);
      ASSERT_GE(phi, 0.0f);
      ASSERT_LE(phi, 6.2832f);
      c.push_back(cs);
    }
    const double n = (double)c.size();
    input += std::to_string(e) + " ";
    AppendNumbers(&input, &n, 1);
    AppendNumbers(&input, c.data(), c.size());
  }
  const std::vector<double> pv = RunPythonOracle(
      "import sys\nfrom scipy import stats\nw = sys.stdin.read().split()\ni = 0\n"
      "while i < len(w):\n  e = float(w[i]); n = int(float(w[i+1])); i += 2\n"
      "  x = [float(t) for t in w[i:i+n]]; i += n\n"
      "  print(stats.kstest(x, lambda y: y ** (e + 1)).pvalue)\n",
      input);
  ASSERT_EQ(pv.size(), 3u);
  for (double p : pv)
    EXPECT_GT(p, 1e-3);
}

TEST(GlossyLobe, QuartersAndMirror) {
  SVPktParms p = Parms(0.5f, 0.0f, 10.0f, 10.0f);
  float phi, c;
  // u = 0.25 exactly takes the second quarter, which meets the first at pi / 2.
  ShadeSampleGlossyLobe(&p, 1.0f / 11.0f, 0.25f, 0.5f, &phi, &c);
  EXPECT_NEAR(phi, M_PI / 2, 1e-6);
  EXPECT_NEAR(c, powf(0.5f, 1.0f / 11.0f), 1e-6);
  // Each quarter folds and unfolds to the same azimuth 2 pi u.
  const float us[] = {0.1f, 0.3f, 0.6f, 0.9f};
  for (float u : us) {
    ShadeSampleGlossyLobe(&p, 1.0f / 11.0f, u, 0.5f, &phi, &c);
    EXPECT_NEAR(phi, 2.0 * M_PI * u, 1e-5) << u;
  }
  // Roughness 0 gives the mirror direction.
  p.rough = 0.0f;
  ShadeSampleGlossyLobe(&p, 1.0f / 11.0f, 0.3f, 0.01f, &phi, &c);
  EXPECT_FLOAT_EQ(c, 1.0f);
  // Anisotropic: tan(phi') = k tan(2 pi u) in the first quarter, and the
  // exponent along phi' sets the cosine.
  SVPktParms a = Parms(0.5f, 0.5f, 10.0f, 100.0f);
  const float k = sqrtf(11.0f / 101.0f);
  ShadeSampleGlossyLobe(&a, k, 0.1f, 0.5f, &phi, &c);
  const double ph = atan(k * tan(2.0 * M_PI * 0.1));
  EXPECT_NEAR(phi, ph, 1e-6);
  EXPECT_NEAR(c, pow(0.5, 1.0 / (10.0 * cos(ph) * cos(ph) + 100.0 * sin(ph) * sin(ph) + 1.0)), 1e-6);
}

TEST(FresnelColor, ModelsAtZeroAndFullWeight) {
  const float colour[3] = {0.2f, 0.5f, 0.01f};
  struct Case {
    int32_t model;
    float w;
    float expect[3];
  } cases[] = {
      {0, 0.0f, {0.2f, 0.5f, 0.01f}},   {0, 1.0f, {1.0f, 1.0f, 1.0f}},
      {3, 0.5f, {0.6f, 0.75f, 0.505f}}, {5, 0.0f, {0.0f, 0.0f, 0.0f}},
      {5, 0.5f, {0.1f, 0.25f, 0.005f}}, {6, 0.0f, {0.2f, 0.5f, 0.01f}},
      {6, 1.0f, {1.0f, 1.0f, 1.0f}},
  };
  for (const Case &c : cases) {
    float out[3];
    ShadeFresnelColor(nullptr, c.model, 0.0f, c.w, colour, out);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(out[i], c.expect[i], 1e-6) << c.model << " " << c.w << " " << i;
  }
  // glTF with a dark colour: the grazing colour is 25 x the largest channel.
  const float dark[3] = {0.01f, 0.02f, 0.0f};
  float out[3];
  ShadeFresnelColor(nullptr, 6, 0.0f, 1.0f, dark, out);
  EXPECT_NEAR(out[0], 0.5f, 1e-6);
  EXPECT_NEAR(out[2], 0.5f, 1e-6);
}

struct LobeFixture {
  SVPktRay ray;
  SVPktSurfNormal normal;
  SVPktParms parms;
  LobeRecord record;
  LobeFixture() {
    memset(&ray, 0, sizeof ray);
    memset(&normal, 0, sizeof normal);
    memset(&parms, 0, sizeof parms);
    memset(&record, 0, sizeof record);
    normal.wNorm[2] = 1.0f;
    record.ray = &ray;
    record.normal = &normal;
    record.parms = &parms;
    record.tangent1[0] = 1.0f;
    record.tangent2[1] = 1.0f;
  }
};

// The principled lobe is GGX D x Smith G1(v) G1(l) / (4 cL cV) x cL.
TEST(SpecularLobe, PrincipledMatchesGGX) {
  LobeFixture f;
  f.parms.shadingModel = SHADE_BRDF_PRINCIPLED;
  f.parms.materialModel = SHADE_MODEL_UNITY;  // no footprint term
  std::string input;
  std::vector<double> got;
  uint32_t seed = 99u;
  auto uni = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0);
  };
  for (int i = 0; i < 2000; i++) {
    const double rough = 0.3 + 0.7 * uni();
    const double tv = acos(0.1 + 0.9 * uni()), pv = 2 * M_PI * uni();
    const double tl = acos(0.05 + 0.95 * uni()), pl = 2 * M_PI * uni();
    // D points toward the surface; L away from it.
    const float D[3] = {(float)(-sin(tv) * cos(pv)), (float)(-sin(tv) * sin(pv)), (float)-cos(tv)};
    const float L[3] = {(float)(sin(tl) * cos(pl)), (float)(sin(tl) * sin(pl)), (float)cos(tl)};
    memcpy(f.ray.direction, D, sizeof D);
    f.parms.rough = (float)rough;
    f.record.viewCosine = -D[2];
    got.push_back(ShadeSpecularLobeValue(&f.record, L));
    const double row[7] = {rough, D[0], D[1], D[2], L[0], L[1], L[2]};
    AppendNumbers(&input, row, 7);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 7)\n"
      "al = a[:, 0] ** 2; a2 = al * al\nV = -a[:, 1:4]; L = a[:, 4:7]\n"
      "H = V + L; H /= np.linalg.norm(H, axis=1)[:, None]\n"
      "ch = H[:, 2]; cv = V[:, 2]; cl = L[:, 2]\n"
      "D = a2 / (np.pi * (ch * ch * (a2 - 1) + 1) ** 2)\n"
      "G1 = lambda c: 2 * c / (c + np.sqrt(a2 + (1 - a2) * c * c))\n"
      "f = D * G1(cv) * G1(cl) / (4 * cv * cl) * cl\n"
      "print(' '.join(repr(x) for x in f))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + want[i])) << i;
}

// The lobe reflects at most what arrives: its integral over the light
// hemisphere (scipy's Gauss-Legendre nodes in cos theta and phi) stays at
// or below 1 for every microfacet model and the power lobe, at roughnesses
// 0.1 to 1 and view cosines 0.3 to 1.  Towards grazing the clear coat
// reflects no more than the published clear-coat form (GTR1 distribution,
// Smith GGX shadowing at alpha 0.25) gives there.
TEST(SpecularLobe, EveryModelConservesEnergy) {
  const int nt = 400, np = 200;
  const std::vector<double> rule = RunPythonOracle(
      "from scipy.special import roots_legendre\n"
      "for n in (400, 200):\n  x, w = roots_legendre(n)\n"
      "  print(' '.join(repr(v) for v in x), ' '.join(repr(v) for v in w))\n",
      "");
  ASSERT_EQ(rule.size(), (size_t)(2 * nt + 2 * np));
  const double *xt = rule.data(), *wt = xt + nt, *xp = wt + nt, *wp = xp + np;
  // The hemisphere integral of f cos for a view cosine, by the lobe or by a reference.
  auto integral = [&](double cv, const std::function<double(const float *)> &f) {
    double sum = 0.0;
    for (int i = 0; i < nt; i++) {
      const double ct = 0.5 * (xt[i] + 1.0), st = sqrt(1.0 - ct * ct);
      for (int j = 0; j < np; j++) {
        const double ph = M_PI * (xp[j] + 1.0);
        const float L[3] = {(float)(st * cos(ph)), (float)(st * sin(ph)), (float)ct};
        sum += 0.5 * wt[i] * M_PI * wp[j] * f(L);
      }
    }
    return sum;
  };
  LobeFixture f;
  auto view = [&](double cv) {
    const double sv = sqrt(1.0 - cv * cv);
    f.ray.direction[0] = (float)-sv;
    f.ray.direction[1] = 0.0f;
    f.ray.direction[2] = (float)-cv;
    f.record.viewCosine = (float)cv;
  };
  auto lobe = [&](const float *L) { return (double)ShadeSpecularLobeValue(&f.record, L); };
  const struct {
    int32_t brdf, model;
  } models[] = {{SHADE_BRDF_PRINCIPLED, SHADE_MODEL_STANDARD}, {SHADE_BRDF_PRINCIPLED, SHADE_MODEL_UNREAL},
                {SHADE_BRDF_PRINCIPLED, SHADE_MODEL_UNITY},    {SHADE_BRDF_PRINCIPLED, SHADE_MODEL_PRINCIPLED},
                {SHADE_BRDF_PRINCIPLED, SHADE_MODEL_CLEARCOAT}, {SHADE_BRDF_PRINCIPLED, SHADE_MODEL_GLTF},
                {0, 0}};
  const double roughs[] = {0.1, 0.5, 1.0}, views[] = {0.3, 0.6, 1.0};
  for (const auto &m : models)
    for (double rough : roughs)
      for (double cv : views) {
        f.parms.shadingModel = m.brdf;
        f.parms.materialModel = m.model;
        f.parms.rough = (float)rough;
        f.parms.specExpU = f.parms.specExpV = (float)(2.0 / (rough * rough));
        view(cv);
        const double sum = integral(cv, lobe);
        EXPECT_LE(sum, 1.0 + 2e-3) << m.brdf << " " << m.model << " " << rough << " " << cv;
        EXPECT_GT(sum, 0.05) << m.brdf << " " << m.model << " " << rough << " " << cv;
      }
  // The clear coat at grazing view, against the published form with alpha^2 = 0.0625.
  f.parms.shadingModel = SHADE_BRDF_PRINCIPLED;
  f.parms.materialModel = SHADE_MODEL_CLEARCOAT;
  for (double rough : roughs) {
    f.parms.rough = (float)rough;
    const double cv = 0.02;
    view(cv);
    const double a = 0.099 * rough + 0.001, a2 = a * a, g2 = 0.0625;
    auto smith = [&](double c) { return 2.0 * c / (c + sqrt(g2 + c * c - c * c * g2)); };
    auto coat = [&](const float *L) {
      const double V[3] = {-f.ray.direction[0], -f.ray.direction[1], -f.ray.direction[2]};
      double H[3] = {V[0] + L[0], V[1] + L[1], V[2] + L[2]};
      const double n = sqrt(H[0] * H[0] + H[1] * H[1] + H[2] * H[2]);
      const double ch = H[2] / n, cl = L[2];
      if (cl <= 0.0)
        return 0.0;
      const double D = (a2 - 1.0) / (M_PI * log(a2) * (1.0 + (a2 - 1.0) * ch * ch));
      return D * smith(cv) * smith(cl) / (4.0 * cv * cl) * cl;
    };
    const double standard = integral(cv, coat), sum = integral(cv, lobe);
    EXPECT_LE(sum, standard * 1.01 + 1e-3) << rough << " standard " << standard;
    EXPECT_GT(standard, 0.3) << rough;
  }
}

TEST(SpecularLobe, ZeroBelowSurfaceAndSheen) {
  LobeFixture f;
  f.parms.shadingModel = SHADE_BRDF_PRINCIPLED;
  f.parms.rough = 0.5f;
  f.ray.direction[2] = -1.0f;
  f.record.viewCosine = 1.0f;
  // A light below the surface facing straight down: the half vector is under it.
  const float below[3] = {0.0f, 0.0f, -1.0f};
  EXPECT_EQ(ShadeSpecularLobeValue(&f.record, below), 0.0f);
  // Power lobe too.
  f.parms.shadingModel = 0;
  f.parms.specExpU = f.parms.specExpV = 20.0f;
  EXPECT_EQ(ShadeSpecularLobeValue(&f.record, below), 0.0f);
  // The power lobe at the mirror direction: (e + 1) / (8 pi).
  const float up[3] = {0.0f, 0.0f, 1.0f};
  EXPECT_NEAR(ShadeSpecularLobeValue(&f.record, up), 21.0 / (8.0 * M_PI), 1e-5);
  // Sheen is the light cosine.
  f.parms.shadingModel = SHADE_BRDF_PRINCIPLED;
  f.parms.materialModel = SHADE_MODEL_SHEEN;
  const float slanted[3] = {0.6f, 0.0f, 0.8f};
  EXPECT_NEAR(ShadeSpecularLobeValue(&f.record, slanted), 0.8f, 1e-6);
  // Anisotropy with a zero roughness is a delta lobe: no value, no NaN.
  f.parms.materialModel = SHADE_MODEL_UNITY;
  f.parms.rough = 0.0f;
  f.parms.anisotropic = 0.5f;
  EXPECT_EQ(ShadeSpecularLobeValue(&f.record, slanted), 0.0f);
}

TEST(RayRoulette, ThresholdsAndSurvivalRate) {
  RenderSettings *settings = new RenderSettings();
  Bucket *bucket = new Bucket();
  bucket->settings = settings;
  settings->rayThreshold = 0.2f;
  bucket->randomState = 4711;
  EXPECT_EQ(RayImportanceRoulette(bucket, 0.2f), 1.0f);
  EXPECT_EQ(RayImportanceRoulette(bucket, 0.0f), 0.0f);
  EXPECT_EQ(RayImportanceRoulette(bucket, -1.0f), 0.0f);
  EXPECT_EQ(bucket->randomState, 4711);
  // x = t / 2 keeps p = 0.5625; 20000 draws stay within 3.3 sigma (99.9 %).
  for (int unbiased = 0; unbiased < 2; unbiased++) {
    settings->renderFlags = unbiased ? RENDERf_UNBIASED : 0u;
    const int n = 20000;
    int kept = 0;
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
      const float w = RayImportanceRoulette(bucket, 0.1f);
      kept += w > 0.0f;
      sum += w;
      ASSERT_TRUE(w == 0.0f || w == (unbiased ? 1.0f / 0.5625f : 1.0f)) << w;
    }
    const double sigma = sqrt(0.5625 * 0.4375 / n);
    EXPECT_NEAR((double)kept / n, 0.5625, 3.3 * sigma);
    if (unbiased) {
      EXPECT_NEAR(sum / n, 1.0, 3.3 * sigma / 0.5625);
    }
  }
  delete bucket;
  delete settings;
}

// Dielectric reflectance against Snell's law and the Fresnel equations in numpy.
TEST(Fresnel, DielectricMatchesSnell) {
  std::string input;
  std::vector<double> got;
  for (int i = 0; i <= 40; i++)
    for (int j = 0; j <= 20; j++) {
      const double c = -1.0 + i / 20.0, n = 1.01 + j * (3.0 - 1.01) / 20.0;
      got.push_back(FresnelDielectric((float)c, (float)n));
      const double row[2] = {(double)(float)c, (double)(float)n};
      AppendNumbers(&input, row, 2);
    }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 2)\n"
      "for c, n in a:\n  ci = abs(c); eta = n if c >= 0 else 1 / n\n"
      "  s = np.sqrt(max(0.0, 1 - ci * ci)) / eta\n"
      "  if s >= 1: print(1.0); continue\n"
      "  ct = np.sqrt(1 - s * s)\n"
      "  rs = ((ci - eta * ct) / (ci + eta * ct)) ** 2; rp = ((eta * ci - ct) / (eta * ci + ct)) ** 2\n"
      "  print((rs + rp) / 2)\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (want[i] == 1.0)
      ASSERT_EQ(got[i], 1.0) << i;
    else
      ASSERT_NEAR(got[i], want[i], 1e-6) << i;
  }
  EXPECT_NEAR(FresnelDielectric(1.0f, 1.5f), 0.04f, 1e-7);
}

TEST(Fresnel, WeightsAndSchlick) {
  EXPECT_EQ(SchlickFresnel(1.0, 0.3), 0.3);
  EXPECT_EQ(SchlickFresnel(0.0, 0.3), 1.0);
  EXPECT_NEAR(FresnelNormalReflectance(1.5f), 0.04f, 1e-7);
  EXPECT_EQ(FresnelNormalReflectance(0.0f), 1.0f);
  // Index 0 reflects everything head-on: no weight, not 0/0.
  EXPECT_EQ(FresnelWeight(0.0f, 0.5f), 0.0f);
  EXPECT_NEAR(FresnelWeight(1.5f, 1.0f), 0.0f, 1e-6);
  EXPECT_NEAR(FresnelWeight(1.5f, 0.0f), 1.0f, 1e-6);
  // Cosine 0 counts as leaving the medium: the index is inverted.
  EXPECT_EQ(FresnelReflectance(1.5f, 0.0f), 1.0f);
  // The rough Schlick form: (1 - c)^(5 - 2.5 r) (1 - 0.85 r).
  EXPECT_NEAR(ShadeRoughFresnel(0.5f, 0.0f), 0.03125f, 1e-7);
  EXPECT_NEAR(ShadeRoughFresnel(0.5f, 0.4f), pow(0.5, 4.0) * 0.66, 1e-6);
  EXPECT_NEAR(ShadeRoughFresnel(2.0f, 0.4f), 0.0f, 1e-7);
  EXPECT_NEAR(ShadeRoughFresnelDielectric(1.5f, 0.3f, 0.0f), FresnelWeight(1.5f, 0.3f), 1e-7);
}

TEST(Fresnel, AnisotropyFrame) {
  LobeFixture f;
  f.parms.anisoDpdu[0] = 1.0f;
  f.parms.anisoDpdu[2] = 1.0f;  // leans out of the surface: projected to +x
  f.parms.anisoDpdv[1] = 1.0f;
  f.parms.anisoDpdv[2] = 0.5f;  // projected to +y
  f.parms.anisoVecU = 0.0f;
  f.parms.anisoVecV = 1.0f;  // turned by 90 degrees
  f.parms.anisotropic = 0.5f;
  ShadeAnisotropyFrame(&f.record);
  EXPECT_NEAR(f.record.tangent1[1], 1.0f, 1e-6);
  EXPECT_NEAR(f.record.tangent2[0], -1.0f, 1e-6);
  EXPECT_EQ(f.parms.anisotropic, 0.5f);
  // A tangent along the normal has no direction in the surface: the anisotropy goes.
  f.parms.anisoDpdu[0] = 0.0f;
  ShadeAnisotropyFrame(&f.record);
  EXPECT_EQ(f.parms.anisotropic, 0.0f);
}

// A sample vector with the position, ray and normal packets, its tangent
// array pointing at the fixture's own (cleared before the vector goes).
struct SampleFixture {
  ObjectRef type;
  GVRef vector;
  SVPktPosition *position = nullptr;
  SVPktRay *ray = nullptr;
  SVPktSurfNormal *normal = nullptr;
  FVector tangents[4] = {};
  float lengths[4] = {};
  SampleFixture() {
    type = MakeType("sample", {{"sample.position", 3}, {"sample.ray", 3}, {"surface.normal", 3}});
    vector.reset(GVCreate("sample", type.get(), 0));
    position = SVPositionPacket(vector.get());
    ray = SVRayPacket(vector.get());
    normal = SVSurfNormalPacket(vector.get());
    position->uvDeriv = tangents;
    position->uvDerivLen = lengths;
  }
  ~SampleFixture() {
    position->uvDeriv = nullptr;
    position->uvDerivLen = nullptr;
  }
  void Set(const float d[3], const float n[3], float spot) {
    memcpy(ray->direction, d, 3 * sizeof(float));
    memcpy(normal->gNorm, n, 3 * sizeof(float));
    position->spot = spot;
  }
};

TEST(TangentBasis, TangentArrayAndCrossType) {
  SampleFixture f;
  f.tangents[2] = FVector{2.0f, 0.0f, 0.0f};
  f.tangents[3] = FVector{0.0f, -3.0f, 0.0f};  // against N x U = +y
  SVPktSurfNormal normal;
  memset(&normal, 0, sizeof normal);
  normal.wNorm0[2] = 2.0f;
  SVPktTxtrInput input;
  memset(&input, 0, sizeof input);
  input.dpdu[1] = 1.0f;
  input.dpdv[0] = 1.0f;
  float u[3], v[3], n[3];
  // The tangent array's slot 2 and 3, V turned to -(N x U), all unit length.
  ShadeGetTangentBasis(f.position, &input, &normal, 1, 2, 1, SHADE_BASIS_CROSS_NU, u, v, n);
  const float wantU[3] = {1, 0, 0}, wantV[3] = {0, -1, 0}, wantN[3] = {0, 0, 1};
  for (int i = 0; i < 3; i++) {
    EXPECT_FLOAT_EQ(u[i], wantU[i]);
    EXPECT_FLOAT_EQ(v[i], wantV[i]);
    EXPECT_FLOAT_EQ(n[i], wantN[i]);
  }
  // Without useTangents the texture input's derivatives, V kept.
  ShadeGetTangentBasis(f.position, &input, &normal, 0, 2, 0, SHADE_BASIS_KEEP_V, u, v, n);
  EXPECT_EQ(u[1], 1.0f);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(n[2], 2.0f);
  // No texture input: zero U and V stay zero through type 1 and normalising.
  ShadeGetTangentBasis(f.position, nullptr, &normal, 0, 0, 1, SHADE_BASIS_CROSS_NU, u, v, n);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(u[i] + v[i], 0.0f);
}

// Footprint tangents and filter widths against numpy over random rays.
TEST(SampleFootprint, TangentsAndUVDeltasMatchNumpy) {
  SampleFixture f;
  std::string input;
  std::vector<double> got, cond;
  uint32_t seed = 5u;
  auto uni = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0;
  };
  auto unit = [&](float out[3]) {
    double x = uni(), y = uni(), z = uni();
    const double l = sqrt(x * x + y * y + z * z) + 1e-9;
    out[0] = (float)(x / l), out[1] = (float)(y / l), out[2] = (float)(z / l);
  };
  for (int i = 0; i < 500; i++) {
    float d[3], n[3], t1[3], t2[3];
    unit(d), unit(n), unit(t1), unit(t2);
    const float spot = (float)(0.01 + uni() * uni());
    f.Set(d, n, spot);
    f.tangents[0] = FVector{t1[0], t1[1], t1[2]};
    f.tangents[1] = FVector{t2[0], t2[1], t2[2]};
    f.lengths[0] = (float)(1.5 + uni());
    f.lengths[1] = (float)(1.5 + uni());
    float across[3], along[3], du, dv;
    SurfaceSampleTangents(f.vector.get(), across, along);
    SurfaceSampleUVDeltas(f.vector.get(), 0, &du, &dv);
    for (int k = 0; k < 3; k++)
      got.push_back(across[k]);
    for (int k = 0; k < 3; k++)
      got.push_back(along[k]);
    got.push_back(du);
    got.push_back(dv);
    // spot / c loses digits at grazing rays, 1 - (D . t)^2 as t nears D.
    cond.push_back(1.0 / fabs((double)d[0] * n[0] + (double)d[1] * n[1] + (double)d[2] * n[2]));
    for (const float *t : {t1, t2}) {
      const double dt = (double)d[0] * t[0] + (double)d[1] * t[1] + (double)d[2] * t[2];
      cond.push_back(1.0 / (1.0 - dt * dt));
    }
    const double row[15] = {d[0],  d[1],  d[2],  n[0],  n[1],         n[2],         t1[0], t1[1],
                            t1[2], t2[0], t2[1], t2[2], spot, f.lengths[0], f.lengths[1]};
    AppendNumbers(&input, row, 15);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 15)\n"
      "for r in a:\n  D, N, t1, t2 = r[0:3], r[3:6], r[6:9], r[9:12]; s, l1, l2 = r[12:15]\n"
      "  c = -D.dot(N); x = np.cross(D, N); x /= np.linalg.norm(x)\n"
      "  y = np.cross(N, x) * s / c; x = x * s\n"
      "  w = [s / (l * np.sqrt(1 - D.dot(t) ** 2)) for t, l in ((t1, l1), (t2, l2))]\n"
      "  print(*x, *y, *w)\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    // Near-grazing rays divide by a small cosine: compare relatively.
    const size_t k = i % 8;
    const double scale = k < 3 ? 1.0 : cond[3 * (i / 8) + (k < 6 ? 0 : k - 5)];
    ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + fabs(want[i])) * scale) << i;
  }
}

TEST(SampleFootprint, DegenerateRays) {
  SampleFixture f;
  float across[3], along[3], du, dv;
  // A ray along the surface: across from the fallback, along unit length.
  const float d0[3] = {1, 0, 0}, n[3] = {0, 0, 1};
  f.Set(d0, n, 0.5f);
  SurfaceSampleTangents(f.vector.get(), across, along);
  EXPECT_NEAR(sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]), 0.5, 1e-6);
  EXPECT_NEAR(across[2], 0.0f, 1e-6);
  EXPECT_NEAR(sqrt(along[0] * along[0] + along[1] * along[1] + along[2] * along[2]), 1.0, 1e-6);
  // Head-on: D x N is zero, so the fallback gives a footprint, not zeros.
  const float d1[3] = {0, 0, -1};
  f.Set(d1, n, 0.5f);
  SurfaceSampleTangents(f.vector.get(), across, along);
  EXPECT_NEAR(sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]), 0.5, 1e-6);
  EXPECT_NEAR(sqrt(along[0] * along[0] + along[1] * along[1] + along[2] * along[2]), 0.5, 1e-6);
  EXPECT_NEAR(along[0] * across[0] + along[1] * across[1] + along[2] * across[2], 0.0, 1e-6);
  // A tangent along the ray and a zero-length tangent give widths of 0.
  f.tangents[0] = FVector{0, 0, -1};
  f.tangents[1] = FVector{1, 0, 0};
  f.lengths[0] = 1.0f;
  f.lengths[1] = 0.0f;
  SurfaceSampleUVDeltas(f.vector.get(), 0, &du, &dv);
  EXPECT_EQ(du, 0.0f);
  EXPECT_EQ(dv, 0.0f);
  f.lengths[1] = 2.0f;
  SurfaceSampleUVDeltas(f.vector.get(), 0, &du, &dv);
  EXPECT_NEAR(dv, 0.25f, 1e-6);
}

TEST(FinalColor, SumsTheSlotsButDirectDiffuse) {
  ObjectRef type = MakeType("sample", {{"shade.components", 3}, {"shade.output", 3}});
  GVRef v(GVCreate("sample", type.get(), 0));
  float *slots = reinterpret_cast<float *>(SVShadeComponentsPacket(v.get()));
  for (int i = 0; i < 45; i++)
    slots[i] = (float)(1 << (i / 3)) * (1 + i % 3);  // channel c of slot k holds 2^k (c + 1)
  ShadeFinalColor(v.get());
  const float *out = SVShadeOutputPacket(v.get())->color;
  // Diffuse (slot 0), specular, reflection, transparency, subsurface and
  // luminosity (slots 4 to 8); the three diffuse parts of slots 1 to 3 stay out.
  const float sum = 1 + 16 + 32 + 64 + 128 + 256;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(out[i], sum * (1 + i)) << i;
}


// A sample lit by one light sample: the material packets, the ray, the
// normal, the shading components and the two light packets.  The light
// packets belong to the render scene; its packet table is defined once.
struct LitSample {
  ObjectRef type;
  GVRef vector;
  SVPktParms *parms = nullptr;
  SVPktRay *ray = nullptr;
  SVPktSurfNormal *normal = nullptr;
  SVPktShadeComponents *slots = nullptr;
  LightSourcePacket *source = nullptr;
  LightColorPacket *light = nullptr;
  LitSample() {
    // Once per life of the sample-vector unit: its stop forgets the packets.
    if (VPacketOffset("sample", "light.source") < 0) {
      EXPECT_EQ(Catch([] { Tblx_DefinePackets(); }), 0);
    }
    type = MakeType("sample", {{"sample.parms", 3}, {"sample.parmsUE", 3}, {"sample.parmsUT", 3},
                               {"sample.parmsGLTF", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                               {"shade.components", 3}, {"light.source", 3}, {"light.color", 3}});
    vector.reset(GVCreate("sample", type.get(), 0));
    parms = SVParmsPacket(vector.get());
    ray = SVRayPacket(vector.get());
    normal = SVSurfNormalPacket(vector.get());
    slots = SVShadeComponentsPacket(vector.get());
    source = (LightSourcePacket *)SVLightSourcePacket(vector.get());
    light = (LightColorPacket *)SVLightColorPacket(vector.get());
    normal->wNorm[2] = 1.0f;
    ray->mediumIndex = 1.0f;
    light->diffuse = light->specular = 1.0f;
    light->color[0] = light->color[1] = light->color[2] = 1.0f;
  }
  SVPktParmsUE *ue() { return SVParmsUnrealPacket(vector.get()); }
  SVPktParmsUT *ut() { return SVParmsUnityPacket(vector.get()); }
  SVPktParmsGLTF *gltf() { return SVParmsGLTFPacket(vector.get()); }
};

void Set3(float *d, float a, float b, float c) { d[0] = a, d[1] = b, d[2] = c; }

// Diffuse and specular colours of every material model, worked by hand
// from the models' definitions (metallic 0.25, amount 0.5, colour
// (0.8, 0.4, 0.2)); the principled tint of a grey colour is white.
TEST(MaterialColors, EveryModel) {
  LitSample s;
  Set3(s.ue()->baseUE, 0.6f, 0.4f, 0.2f);
  s.ue()->specUE = 0.5f;
  Set3(s.ut()->utAlbedo, 1.0f, 0.5f, 0.5f);
  Set3(s.ut()->albedoUT, 0.8f, 0.8f, 1.0f);
  Set3(s.ut()->albedo2UT, 0.5f, 0.5f, 0.5f);  // detail 0.5 x 2 x mask + (1 - mask) = 1
  s.ut()->detailMaskUT = 0.5f;
  s.ut()->fresnel0UT = 0.04f;
  Set3(s.gltf()->gltfBaseColor, 1.0f, 0.5f, 0.25f);
  Set3(s.gltf()->baseColorGLTF, 0.5f, 0.5f, 1.0f);
  s.gltf()->gltfMetallic = 0.5f, s.gltf()->metallicGLTF = 0.5f;  // g = 0.25
  Set3(s.parms->diffColor, 0.5f, 0.5f, 0.5f);
  s.parms->sheen = 0.8f;
  const float colour[3] = {0.8f, 0.4f, 0.2f};
  struct Case {
    int32_t model;
    uint32_t gltfModel;
    float diffuse[3], specular[3];
  } cases[] = {
      {0, 0, {0.4f, 0.2f, 0.1f}, {0.4f, 0.2f, 0.1f}},
      {9, 0, {0.4f, 0.2f, 0.1f}, {0.4f, 0.2f, 0.1f}},
      // Unreal: B (1 - m); f0 = 0.04, (B - f0) m + f0.
      {1, 0, {0.45f, 0.3f, 0.15f}, {0.18f, 0.13f, 0.08f}},
      // Unity: albedo (0.8, 0.4, 0.5), k = 0.96 x 0.75; (albedo - 0.04) m + 0.04.
      {2, 0, {0.576f, 0.288f, 0.36f}, {0.23f, 0.13f, 0.155f}},
      // Principled: colour (1 - m); 0.08 a white, then toward diffColor by m.
      {3, 0, {0.6f, 0.3f, 0.15f}, {0.155f, 0.155f, 0.155f}},
      {4, 0, {0, 0, 0}, {1, 1, 1}},
      // Sheen without tint: 0.8 x 0.75.
      {5, 0, {0, 0, 0}, {0.6f, 0.6f, 0.6f}},
      // glTF: base (0.5, 0.25, 0.25), 0.96 base (1 - g); (base - 0.04) g + 0.04.
      {6, 0, {0.36f, 0.18f, 0.18f}, {0.155f, 0.0925f, 0.0925f}},
      {6, 1, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    s.gltf()->gltfShadeModel = (int32_t)c.gltfModel;
    float d[3], sp[3];
    ShadeDiffuseColor(s.vector.get(), c.model, 0.25f, 0.5f, colour, d);
    ShadeSpecularColor(s.vector.get(), c.model, 0.25f, 0.5f, colour, sp);
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(d[i], c.diffuse[i], 1e-6) << c.model << " " << i;
      EXPECT_NEAR(sp[i], c.specular[i], 1e-6) << c.model << " " << i;
    }
  }
  // Metallic 1 principled: the diffuse colour itself; a clamp keeps m <= 1.
  float d[3], sp[3];
  ShadeSpecularColor(s.vector.get(), 3, 1.0f, 0.5f, colour, sp);
  EXPECT_EQ(sp[0], 0.5f);
  ShadeDiffuseColor(s.vector.get(), 1, 7.0f, 0.5f, colour, d);
  EXPECT_EQ(d[0], 0.0f);
  DefaultModelSpecularColor(s.vector.get(), 4, 0.0f, 0.0f, colour, sp);
  EXPECT_EQ(sp[2], 1.0f);
}

TEST(MaterialColors, LuminousByModel) {
  LitSample s;
  Set3(s.parms->lumiColor, 2.0f, -1.0f, 0.5f);
  s.parms->lumiAmount = 0.5f;
  Set3(s.ue()->emisUE, 0.1f, 0.2f, 0.3f);
  Set3(s.ut()->emisUT, 0.5f, 1.0f, 2.0f);
  s.ut()->emisScaleUT = 2.0f;
  Set3(s.gltf()->gltfBaseColor, 0.5f, 0.5f, 0.5f);
  Set3(s.gltf()->baseColorGLTF, 1.0f, 0.5f, 0.0f);
  Set3(s.gltf()->gltfEmissive, 1.0f, 1.0f, 0.5f);
  Set3(s.gltf()->emisGLTF, 0.5f, 1.0f, 1.0f);
  s.gltf()->gltfEmisStrength = 3.0f;
  struct Case {
    int32_t model, unlit;
    float want[3];
  } cases[] = {{0, 0, {1.0f, 0.0f, 0.25f}},  // a negative channel clamps to 0
               {1, 0, {0.1f, 0.2f, 0.3f}},
               {2, 0, {1.0f, 2.0f, 4.0f}},
               {6, 0, {1.5f, 3.0f, 1.5f}},
               {6, 1, {0.5f, 0.25f, 0.0f}}};
  for (const Case &c : cases) {
    s.parms->materialModel = c.model;
    s.gltf()->gltfShadeModel = c.unlit;
    Set3(s.slots->luminosity, 9, 9, 9);  // replaced, not added to
    ShadeLuminous(s.vector.get());
    for (int i = 0; i < 3; i++)
      EXPECT_FLOAT_EQ(s.slots->luminosity[i], c.want[i]) << c.model << " " << i;
  }
}

// Random view and light directions over the upper hemisphere, N = +z:
// rows of sigma, D, L for the oracle.
std::vector<std::vector<float>> LobeDirections(int n, uint32_t seed) {
  std::vector<std::vector<float>> rows;
  auto uni = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0);
  };
  for (int i = 0; i < n; i++) {
    const double tv = acos(0.05 + 0.95 * uni()), pv = 2 * M_PI * uni();
    const double tl = acos(0.02 + 0.98 * uni()), pl = 2 * M_PI * uni();
    rows.push_back({(float)(uni()), (float)(-sin(tv) * cos(pv)), (float)(-sin(tv) * sin(pv)),
                    (float)-cos(tv), (float)(-sin(tl) * cos(pl)), (float)(-sin(tl) * sin(pl)),
                    (float)-cos(tl)});
  }
  return rows;
}

// Shades every row's directions (D = r[1..3], L = r[4..6]) with the lobe
// into a cleared slot; setup(i, r) sets the row's material and gives the
// numbers the oracle reads for it.  The oracle prints three channels a row.
void CheckLobe(LitSample &s, const std::vector<std::vector<float>> &rows, void (*lobe)(GV *),
               float slot[3], const std::function<std::vector<double>(size_t, const std::vector<float> &)> &setup,
               const char *oracle, double tolerance) {
  std::string input;
  std::vector<double> got;
  for (size_t i = 0; i < rows.size(); i++) {
    const std::vector<float> &r = rows[i];
    const std::vector<double> row = setup(i, r);
    memcpy(s.ray->direction, &r[1], 3 * sizeof(float));
    memcpy(s.source->direction, &r[4], 3 * sizeof(float));
    slot[0] = slot[1] = slot[2] = 0.0f;
    lobe(s.vector.get());
    got.insert(got.end(), slot, slot + 3);
    AppendNumbers(&input, row.data(), row.size());
  }
  const std::vector<double> want = RunPythonOracle(oracle, input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + want[i])) << i / 3;
}

// The diffuse lobe against numpy's Oren-Nayar in spherical angles
// (cos(phi_i - phi_r) from the azimuths), Lambert at sigma 0 and for the
// principled BRDF; colour, diffuse factor and light colour scale it.
TEST(DiffuseLobe, MatchesOrenNayar) {
  LitSample s;
  Set3(s.parms->diffColor, 0.5f, 1.0f, 0.25f);
  s.parms->diffAmount = 0.8f;
  Set3(s.light->color, 1.0f, 2.0f, 0.5f);
  s.light->diffuse = 0.75f;
  CheckLobe(
      s, LobeDirections(3000, 7u), ShadeDiffuse, s.slots->diffDir,
      [&](size_t i, const std::vector<float> &r) {
        const int kind = (int)(i % 3);  // 0: Oren-Nayar, 1: sigma 0, 2: principled BRDF with sigma
        s.parms->diffRough = kind == 1 ? 0.0f : r[0];
        s.parms->shadingModel = kind == 2 ? SHADE_BRDF_PRINCIPLED : 0;
        return std::vector<double>{kind == 0 ? r[0] : 0.0, r[1], r[2], r[3], r[4], r[5], r[6]};
      },
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 7)\n"
      "s2 = a[:, 0] ** 2; V = -a[:, 1:4]; Li = -a[:, 4:7]\n"
      "ti = np.arccos(Li[:, 2]); tr = np.arccos(V[:, 2])\n"
      "dphi = np.arctan2(Li[:, 1], Li[:, 0]) - np.arctan2(V[:, 1], V[:, 0])\n"
      "A = 1 - 0.5 * s2 / (s2 + 0.33); B = 0.45 * s2 / (s2 + 0.09)\n"
      "al = np.maximum(ti, tr); be = np.minimum(ti, tr)\n"
      "f = np.cos(ti) * (A + B * np.maximum(0, np.cos(dphi)) * np.sin(al) * np.tan(be))\n"
      "K = np.array([0.4, 0.8, 0.2]) * np.array([1.0, 2.0, 0.5]) * 0.75 / np.pi\n"
      "out = f[:, None] * K[None, :]\n"
      "print(' '.join(repr(x) for x in out.ravel()))\n",
      1e-5);
}

// Horizon, a black colour, fibre lighting and the sum into the slot.
TEST(DiffuseLobe, HorizonBlackAndFibre) {
  LitSample s;
  Set3(s.parms->diffColor, 1, 1, 1);
  s.parms->diffAmount = 1.0f;
  Set3(s.ray->direction, 0, 0, -1);
  Set3(s.source->direction, 1, 0, 0);  // grazing: cosL = 0
  ShadeDiffuse(s.vector.get());
  EXPECT_EQ(s.slots->diffDir[0], 0.0f);
  Set3(s.source->direction, 0, 0, -1);
  s.parms->diffAmount = 0.0f;
  ShadeDiffuse(s.vector.get());
  EXPECT_EQ(s.slots->diffDir[0], 0.0f);
  // Two calls add: the lobe never clears the slot.
  s.parms->diffAmount = 1.0f;
  ShadeDiffuse(s.vector.get());
  ShadeDiffuse(s.vector.get());
  EXPECT_NEAR(s.slots->diffDir[1], 2.0 / M_PI, 1e-6);
  // Fibre lighting: without a fibre direction the factor is cosL; with one
  // along x and a light at 60 degrees in the x-z plane, the view vector
  // across the fibre gives c2 = -(v . L) and f = (cosL + c2) / 2.
  s.parms->parmFlags = SVPARM_STRAND;
  const float l[3] = {-(float)sin(M_PI / 3), 0.0f, -0.5f};
  memcpy(s.source->direction, l, sizeof l);
  memset(s.slots->diffDir, 0, sizeof s.slots->diffDir);
  ShadeDiffuse(s.vector.get());
  EXPECT_NEAR(s.slots->diffDir[0], 0.5 / M_PI, 1e-6);
  Set3(s.normal->strandTangent, 1, 0, 0);
  Set3(s.ray->direction, 0, (float)-sin(M_PI / 4), (float)-cos(M_PI / 4));
  memset(s.slots->diffDir, 0, sizeof s.slots->diffDir);
  ShadeDiffuse(s.vector.get());
  const double c2 = -cos(M_PI / 4) * 0.5;  // v = D (no part along x), c2 = -(v . L)
  EXPECT_NEAR(s.slots->diffDir[0], (0.5 + c2) * 0.5 / M_PI, 1e-6);
}

// The specular lobe against numpy: cosH^e of the half vector (azimuth-
// weighted exponents of the anisotropic lobe through atan2), times the
// Fresnel colour of the standard model, the specular factor and light.
TEST(SpecularLobe, PowerLobeMatchesNumpy) {
  LitSample s;
  Set3(s.parms->specColor, 0.5f, 0.25f, 1.0f);
  s.parms->specAmount = 0.5f;
  s.parms->specExpU = 20.0f, s.parms->specExpV = 200.0f;
  s.parms->anisoDpdu[0] = 1.0f;
  s.parms->anisoDpdv[1] = 1.0f;
  const double ang = 0.4;
  s.parms->anisoVecU = (float)cos(ang), s.parms->anisoVecV = (float)sin(ang);
  s.light->specular = 0.5f;
  Set3(s.light->color, 1.0f, 0.5f, 2.0f);
  CheckLobe(
      s, LobeDirections(3000, 11u), ShadeSpecular, s.slots->specular,
      [&](size_t i, const std::vector<float> &r) {
        const int aniso = (int)(i % 2);
        const float w = (i % 3 == 0) ? 0.0f : 0.6f;
        s.parms->anisotropic = aniso ? 0.5f : 0.0f;
        s.parms->specFresnel = w;
        return std::vector<double>{(double)aniso, w, r[1], r[2], r[3], r[4], r[5], r[6]};
      },
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 8)\n"
      "an = a[:, 0]; w = a[:, 1]; V = -a[:, 2:5]; Li = -a[:, 5:8]\n"
      "H = V + Li; H /= np.linalg.norm(H, axis=1)[:, None]\n"
      "ch = H[:, 2]; ph = np.arctan2(H[:, 1], H[:, 0]) - 0.4\n"
      "e = np.where(an > 0, 20 * np.cos(ph) ** 2 + 200 * np.sin(ph) ** 2, 20.0)\n"
      "s = np.where(Li[:, 2] > 0, ch ** e, 0.0) * 0.5\n"
      "S = np.array([0.25, 0.125, 0.5])\n"
      "x = np.clip(1 - np.sum(H * Li, axis=1), 0, 1) ** 5 * w\n"
      "col = S[None, :] + (1 - S[None, :]) * x[:, None]\n"
      "out = np.where((s >= 1e-12)[:, None], col * s[:, None] * np.array([1.0, 0.5, 2.0]), 0.0)\n"
      "print(' '.join(repr(x) for x in out.ravel()))\n",
      2e-5);
}

// The index derived from the specular amount is stored once: two light
// samples add the same amount (the second does not convert 0.08 s again).
TEST(SpecularLobe, IndexFromAmountConvertsOnce) {
  LitSample s;
  Set3(s.parms->specColor, 1, 1, 1);
  s.parms->specAmount = 0.5f;  // r = sqrt(0.04) = 0.2, index 1.5, amount 0.04
  s.parms->specExpU = 10.0f;
  s.parms->parmFlags = SVPARM_IOR_FROM_SPEC | SVPARM_SPEC_FROM_IOR;
  Set3(s.ray->direction, 0, 0, -1);
  Set3(s.source->direction, 0, 0, -1);
  ShadeSpecular(s.vector.get());
  EXPECT_NEAR(s.parms->refIndex, 1.5f, 1e-6);
  EXPECT_NEAR(s.parms->specAmount, 0.04f, 1e-7);
  EXPECT_EQ(s.parms->parmFlags, SVPARM_SPEC_FROM_IOR);
  const float first = s.slots->specular[0];
  EXPECT_NEAR(first, 0.04f, 1e-7);
  ShadeSpecular(s.vector.get());
  EXPECT_NEAR(s.slots->specular[0], 2 * first, 1e-7);
  // A lobe below 1e-12 after the specular factor adds nothing.
  s.light->specular = 1e-13f;
  ShadeSpecular(s.vector.get());
  EXPECT_NEAR(s.slots->specular[0], 2 * first, 1e-7);
  // A light behind the surface adds nothing.
  s.light->specular = 1.0f;
  Set3(s.source->direction, 0, 0, 1);
  ShadeSpecular(s.vector.get());
  EXPECT_NEAR(s.slots->specular[0], 2 * first, 1e-7);
}

TEST(EnergyConservation, SharesByFlagFresnelAndTransparency) {
  LitSample s;
  Set3(s.parms->specColor, 0.5f, 0.2f, 0.1f);
  Set3(s.parms->reflColor, 0.3f, 0.6f, 0.1f);
  s.parms->specAmount = 0.5f, s.parms->reflAmount = 0.5f;  // largest share 0.3
  Set3(s.ray->direction, 0, (float)-sin(M_PI / 3), -0.5f);  // c = 0.5
  struct Case {
    uint32_t flags;
    float tran, fresnel;
    int32_t ignore;
    double want;
  } cases[] = {
      {0, 0.25f, 0.8f, 0, 0.75},
      {0, 1.5f, 0.0f, 0, 0.0},
      {0, -1.0f, 0.0f, 0, 1.0},
      {0x10000, 0.0f, 0.0f, 0, 0.7},
      {0x10000, 0.5f, 0.0f, 0, 0.35},
      {0x10000, 0.0f, 0.8f, 0, 0.7 * (1 - 0.8 / 32)},  // (1 - c)^5 = 1/32
      {0x10000, 0.0f, 0.8f, 1, 0.7},
  };
  for (const Case &c : cases) {
    s.parms->parmFlags = c.flags;
    s.parms->tranAmount = c.tran;
    s.parms->specFresnel = c.fresnel;
    EXPECT_NEAR(DiffuseEnergyConservation(s.vector.get(), c.ignore), c.want, 1e-6) << c.flags << " " << c.tran;
  }
  // From the index: FresnelWeight(1.5, 0.5) against numpy's Snell-law weight.
  s.parms->parmFlags = 0x10000 | SVPARM_SPEC_FROM_IOR;
  s.parms->refIndex = 1.5f;
  s.parms->specFresnel = 1.0f;
  s.parms->tranAmount = 0.0f;
  const std::vector<double> f = RunPythonOracle(
      "import numpy as np\n"
      "def R(c, n):\n  s = np.sqrt(1 - c * c) / n; t = np.sqrt(1 - s * s)\n"
      "  rs = (c - n * t) / (c + n * t); rp = (t - n * c) / (t + n * c)\n  return (rs * rs + rp * rp) / 2\n"
      "f0 = R(1.0, 1.5); print(repr((R(0.5, 1.5) - f0) / (1 - f0)))\n",
      "");
  ASSERT_EQ(f.size(), 1u);
  // The colour share stays 0.3; the Fresnel share is the weight from the index.
  EXPECT_NEAR(DiffuseEnergyConservation(s.vector.get(), 0), (1 - 0.3) * (1 - f[0]), 1e-6);
}

}  // namespace
