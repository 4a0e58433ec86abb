// Glossy lobe directions, Fresnel colours, the specular lobe value and ray
// roulette, each against an independent oracle (scipy's Kolmogorov-Smirnov
// test, numpy's GGX microfacet model, binomial bounds).
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../shdr/shdrint.h"
#include "pyoracle.h"

namespace {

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
// or below 1 for alpha 0.1 to 1 and view cosines 0.1 to 1.
TEST(SpecularLobe, PrincipledConservesEnergy) {
  const int nt = 400, np = 200;
  const std::vector<double> rule = RunPythonOracle(
      "from scipy.special import roots_legendre\n"
      "for n in (400, 200):\n  x, w = roots_legendre(n)\n"
      "  print(' '.join(repr(v) for v in x), ' '.join(repr(v) for v in w))\n",
      "");
  ASSERT_EQ(rule.size(), (size_t)(2 * nt + 2 * np));
  const double *xt = rule.data(), *wt = xt + nt, *xp = wt + nt, *wp = xp + np;
  LobeFixture f;
  f.parms.shadingModel = SHADE_BRDF_PRINCIPLED;
  f.parms.materialModel = SHADE_MODEL_UNITY;
  const double alphas[] = {0.1, 0.3, 1.0}, views[] = {0.1, 0.5, 1.0};
  for (double alpha : alphas)
    for (double cv : views) {
      f.parms.rough = (float)sqrt(alpha);
      const double sv = sqrt(1.0 - cv * cv);
      f.ray.direction[0] = (float)-sv;
      f.ray.direction[1] = 0.0f;
      f.ray.direction[2] = (float)-cv;
      f.record.viewCosine = (float)cv;
      double sum = 0.0;
      for (int i = 0; i < nt; i++) {
        const double ct = 0.5 * (xt[i] + 1.0), st = sqrt(1.0 - ct * ct);
        for (int j = 0; j < np; j++) {
          const double ph = M_PI * (xp[j] + 1.0);
          const float L[3] = {(float)(st * cos(ph)), (float)(st * sin(ph)), (float)ct};
          sum += 0.5 * wt[i] * M_PI * wp[j] * ShadeSpecularLobeValue(&f.record, L);
        }
      }
      EXPECT_LE(sum, 1.0 + 1e-3) << alpha << " " << cv;
      EXPECT_GT(sum, 0.3) << alpha << " " << cv;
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

}  // namespace
