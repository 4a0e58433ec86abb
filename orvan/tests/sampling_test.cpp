// The path tracer's direction samplers and light weights, judged against
// numpy/scipy (the textbook GGX lobe, its albedo by quadrature, a KS test of
// the cosine hemisphere) and against Snell's law in closed form.
#include <math.h>
#include <stdio.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <orvan/bucket.h>

#include "../../talmor/rndr/geocache_private.h"
#include "testfiles.h"

namespace {

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void Unit(float v[3]) {
  const float m = sqrtf(Dot(v, v));
  v[0] /= m, v[1] /= m, v[2] /= m;
}
void CrossOf(const float a[3], const float b[3], float r[3]) {
  r[0] = a[1] * b[2] - a[2] * b[1], r[1] = a[2] * b[0] - a[0] * b[2], r[2] = a[0] * b[1] - a[1] * b[0];
}

// The lobe values, the sampled directions and the cosines go to one Python
// run; its lines are read back by kind and index.
TEST(PathSamplers, GlossyLobeAndCosineHemisphereAgainstNumpy) {
  ScratchDir dir("sampling");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> U(0.0f, 0.99999f);

  // Lobe values: three widths, isotropic and anisotropic, random pairs of
  // directions above a tilted normal.
  std::vector<float> ours;
  {
    FILE *f = fopen(dir.Path("eval.txt").c_str(), "w");
    ASSERT_TRUE(f);
    float n[3] = {0.3f, -0.2f, 0.93f};
    Unit(n);
    float tan[3] = {1.0f, 0.4f, 0.1f};  // made a unit tangent, as GlossyTangent gives
    const float tn = Dot(tan, n);
    for (int c = 0; c < 3; c++)
      tan[c] -= tn * n[c];
    Unit(tan);
    const float widths[][2] = {{0.1f, 0.1f}, {0.35f, 0.35f}, {0.8f, 0.8f},
                               {0.1f, 0.4f}, {0.5f, 0.2f},   {0.9f, 0.3f}};
    int i = 0;
    for (const auto &w : widths)
      for (int k = 0; k < 6; k++, i++) {
        float o[3], d[3], dn;
        float x;
        SampleCosineHemisphere(n, U(rng), U(rng), o, &x);
        SampleCosineHemisphere(n, U(rng), U(rng), d, &x);
        d[0] = -d[0], d[1] = -d[1], d[2] = -d[2];  // incoming: toward the surface
        if (k == 0) {  // near the mirror direction, where the lobe peaks
          dn = Dot(d, n);
          for (int c = 0; c < 3; c++)
            o[c] = d[c] - 2 * dn * n[c] + 0.02f * tan[c];
          Unit(o);
        }
        const bool aniso = w[0] != w[1];
        const float *t = aniso ? tan : nullptr;
        ours.push_back(EvaluateGlossy(n, t, o, d, w[0], w[1]));
        fprintf(f, "%d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", i, n[0], n[1],
                n[2], aniso ? tan[0] : 0, aniso ? tan[1] : 0, aniso ? tan[2] : 0, o[0], o[1], o[2], d[0], d[1],
                d[2], w[0], w[1]);
      }
    fclose(f);
  }

  // Albedo: GGX half-vector draws at three widths and three incidence angles.
  const int kDraws = 200000;
  const float widths[] = {0.15f, 0.4f, 0.8f};
  const float angles[] = {0.0f, 45.0f, 75.0f};
  {
    FILE *meta = fopen(dir.Path("albedo.txt").c_str(), "w");
    ASSERT_TRUE(meta);
    int i = 0;
    for (float a : widths)
      for (float deg : angles) {
        float n[3] = {-0.2f, 0.1f, 0.97f}, side[3] = {1, 0, 0}, perp[3], d[3];
        Unit(n);
        CrossOf(n, side, perp);
        Unit(perp);
        const float th = deg * 3.14159265f / 180.0f;
        for (int c = 0; c < 3; c++)
          d[c] = -cosf(th) * n[c] + sinf(th) * perp[c];
        std::vector<float> rec(5 * (size_t)kDraws);
        for (int s = 0; s < kDraws; s++) {
          float o[3] = {0, 0, 0}, w = 0;
          const float u1 = U(rng), u2 = U(rng);
          rec[5 * s] = (float)SampleGlossyReflection(n, nullptr, u1, u2, o, d, a, a, &w);
          rec[5 * s + 1] = o[0], rec[5 * s + 2] = o[1], rec[5 * s + 3] = o[2], rec[5 * s + 4] = w;
        }
        WriteWholeFile(dir.Path(("albedo" + std::to_string(i) + ".bin").c_str()),
                       std::string((const char *)rec.data(), rec.size() * sizeof(float)));
        fprintf(meta, "%d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", i, kDraws, n[0], n[1], n[2], d[0], d[1], d[2],
                a);
        i++;
      }
    fclose(meta);
  }

  // Cosines of the cosine hemisphere about a normal along no axis, front and back.
  {
    float n[3] = {0.5f, 0.5f, -0.7f};
    Unit(n);
    std::vector<float> cs;
    for (int s = 0; s < 20000; s++) {
      float o[3], p;
      const float u1 = U(rng), u2 = U(rng);
      EXPECT_EQ(SampleCosineHemisphere(n, u1, u2, o, &p), 1);
      const float c = Dot(o, n);
      ASSERT_NEAR(Dot(o, o), 1.0f, 1e-5f);
      ASSERT_NEAR(p, c / 3.14159265f, 1e-6f);
      cs.push_back(c);
      SampleCosineHemisphereBack(n, u1, u2, o, &p);
      ASSERT_NEAR(Dot(o, n), -c, 1e-5f) << "the back hemisphere mirrors the front one";
      ASSERT_NEAR(p, c / 3.14159265f, 1e-6f);
    }
    WriteWholeFile(dir.Path("cosines.bin"), std::string((const char *)cs.data(), cs.size() * sizeof(float)));
  }

  std::istringstream out(RunCommand("/usr/bin/python3 '" + SourcePath("orvan/tests/support/glossy_oracle.py") +
                                    "' '" + dir.path() + "'"));
  std::string kind;
  int evals = 0, albedos = 0, kss = 0;
  while (out >> kind) {
    if (kind == "eval") {
      int i;
      double v;
      out >> i >> v;
      EXPECT_NEAR(ours[i], v, 1e-5 * std::max(1.0, fabs(v))) << "lobe case " << i;
      evals++;
    } else if (kind == "albedo") {
      int i;
      double est, ref;
      out >> i >> est >> ref;
      EXPECT_NEAR(est, ref, 0.01 * ref) << "albedo case " << i;
      albedos++;
    } else if (kind == "weight") {
      int i;
      double err;
      out >> i >> err;
      EXPECT_LT(err, 5e-4) << "the returned weight is the lobe at the returned direction, case " << i;
    } else if (kind == "ks") {
      double p;
      out >> p;
      EXPECT_GT(p, 0.01) << "cos^2 of the cosine hemisphere is uniform";
      kss++;
    }
  }
  EXPECT_EQ(evals, (int)ours.size());
  EXPECT_EQ(albedos, 9);
  EXPECT_EQ(kss, 1);
}

TEST(PathSamplers, GlossySampleAtZeroIsTheMirror) {
  float n[3] = {0.0f, 0.6f, 0.8f}, d[3] = {0.3f, -0.2f, -0.9f}, o[3], w;
  Unit(d);
  ASSERT_EQ(SampleGlossyReflection(n, nullptr, 0.0f, 0.3f, o, d, 0.3f, 0.3f, &w), 1);
  const float dn = Dot(d, n);
  for (int c = 0; c < 3; c++)
    EXPECT_NEAR(o[c], d[c] - 2 * dn * n[c], 1e-6f);
  EXPECT_FLOAT_EQ(w, EvaluateGlossy(n, nullptr, o, d, 0.3f, 0.3f));
}

// Snell's law entering and leaving, and the mirror past the critical angle.
TEST(PathSamplers, RefractionFollowsSnell) {
  struct {
    float incidence;  // degrees from the normal
    float index;
    bool leaving;  // the ray travels along the normal (out of the medium)
  } cases[] = {{0, 1.5f, false}, {30, 1.5f, false}, {80, 1.33f, false}, {20, 1.5f, true},
               {41, 1.5f, true}, {42, 1.5f, true},  {70, 1.5f, true},   {85, 2.4f, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.incidence << " deg, index " << c.index << (c.leaving ? ", leaving" : ""));
    const float th = c.incidence * 3.14159265f / 180.0f;
    float n[3] = {0, 0, 1}, d[3] = {sinf(th), 0, c.leaving ? cosf(th) : -cosf(th)}, o[3], p = 0;
    ASSERT_EQ(SampleRefraction(n, d, c.index, o, &p), 1);
    EXPECT_EQ(p, 1.0f);
    EXPECT_EQ(n[2], c.leaving ? -1.0f : 1.0f) << "the normal faces the incoming ray";
    EXPECT_NEAR(o[1], 0.0f, 1e-6f) << "in the plane of incidence";
    EXPECT_NEAR(Dot(o, o), 1.0f, 1e-5f);
    const float ratio = c.leaving ? c.index : 1.0f / c.index;  // n1 / n2
    const float sinT = ratio * sinf(th);
    if (sinT < 1.0f) {
      EXPECT_NEAR(o[0], sinT, 1e-5f);
      EXPECT_NEAR(o[2], (c.leaving ? 1.0f : -1.0f) * sqrtf(1 - sinT * sinT), 1e-5f) << "through the surface";
    } else {
      EXPECT_NEAR(o[0], d[0], 1e-5f) << "total internal reflection";
      EXPECT_NEAR(o[2], -d[2], 1e-5f);
    }
  }
}

TEST(PathSamplers, AnisotropicRoughness) {
  struct {
    float r, k, ax, ay;
  } cases[] = {
      {0.5f, 0.0f, 0.25f, 0.25f},
      {0.5f, 1.0f, 0.25f * sqrtf(0.1f), 0.25f / sqrtf(0.1f)},
      {0.5f, -1.0f, 0.25f / sqrtf(0.1f), 0.25f * sqrtf(0.1f)},
      {0.8f, 0.5f, 0.64f * sqrtf(0.55f), 0.64f / sqrtf(0.55f)},
      {1.0f, 5.0f, sqrtf(0.0001f), 1.0f / sqrtf(0.0001f)},  // the squeeze stops short of a line
  };
  for (const auto &c : cases) {
    float ax, ay;
    AnisotropicRoughness(c.r, c.k, &ax, &ay);
    EXPECT_NEAR(ax, c.ax, 1e-4f * c.ax) << c.r << " " << c.k;
    EXPECT_NEAR(ay, c.ay, 1e-4f * c.ay) << c.r << " " << c.k;
  }
}

// The three sources of the anisotropy tangent, each turned by the direction
// (30 degrees) and made orthogonal to the shading normal.
TEST(PathSamplers, GlossyTangentSources) {
  SVPktParms parms{};
  SVPktPosition pos{};
  SVPktSurfNormal normal{};
  normal.wNorm[2] = normal.wNorm0[2] = 1.0f;
  const float c = cosf(3.14159265f / 6), s = sinf(3.14159265f / 6);
  parms.anisoVecU = c, parms.anisoVecV = s;
  FVector table[2] = {{2, 0, 0.5f}, {0, 3, 0}};
  float vmap[6] = {9, 9, 0, 4, 0, 9};
  GeoSurface surface{};
  surface.flags0 = GEOf0_HAS_XFRM;
  surface.xfrm0.m[0][1] = -1, surface.xfrm0.m[1][0] = 1, surface.xfrm0.m[2][2] = 1;  // 90 degrees about z
  SVPktGeometry geometry{};
  geometry.surface = &surface;
  parms.anisoDpdu[0] = 1, parms.anisoDpdv[1] = 1;
  struct {
    int32_t source, value;
    bool table, map, rotated;
    float T[3], B[3];
  } cases[] = {
      {12, -1, true, false, false, {1, 0, 0}, {0, 1, 0}},
      {0, 14, false, true, false, {0, 1, 0}, {1, 0, 0}},  // B = T x the unbumped normal
      {12, -1, false, false, true, {0, 1, 0}, {-1, 0, 0}},
      {0, 3, false, true, false, {1, 0, 0}, {0, 1, 0}},  // no map below position 12: the material's
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.source << " " << k.value);
    parms.parmIndex = k.source, parms.parmWordB = k.value;
    pos.uvDeriv = k.table ? table : nullptr;
    pos.vmapValues = k.map ? vmap : nullptr;
    float t[3];
    GlossyTangent(k.rotated ? &geometry : nullptr, &parms, &pos, &normal, t);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(t[i], c * k.T[i] + s * k.B[i], 1e-6f) << i;
  }
  // Tangents along the normal leave nothing: the normal's own frame serves.
  parms.parmIndex = parms.parmWordB = -1;
  parms.anisoDpdu[0] = 0, parms.anisoDpdu[2] = 1;
  float t[3];
  GlossyTangent(nullptr, &parms, &pos, &normal, t);
  EXPECT_NEAR(t[2], 0.0f, 1e-6f);
  EXPECT_NEAR(Dot(t, t), 1.0f, 1e-5f);
}

// Light weights in closed form: inverse-square and linear falloff over the
// distance to the disc's far edge, the cosine reach of the disc, cones and
// directions.
TEST(PathSamplers, LightImportance) {
  const double at[3] = {0, 0, 0};
  const float up[3] = {0, 0, 1};
  struct {
    float pos[3], motion[3], dir[3];
    float radius, cone, intensity, scale, time;
    int32_t directional, fall;
    double weight;
  } cases[] = {
      // a point light 4 above, inverse square: 2 / 16 x (0 + 4) / 4
      {{0, 0, 4}, {0, 0, 0}, {0, 0, -1}, 0, -1, 2, 1, 0, 0, 2, 2.0 / (16 + 1e-4)},
      // linear falloff, scale 3, negative intensity counts by its size
      {{0, 3, 4}, {0, 0, 0}, {0, 0, -1}, 0, -1, -2, 3, 0, 0, 1, 2.0 / (5 + 1e-4) * 4 / 5 * 3},
      // a disc of radius 1 at (0, 0, 0.5) moving up 4 over the shutter, seen at time 0.5
      {{0, 0, 0.5f}, {0, 0, 4}, {0, 0, -1}, 1, -1, 1, 1, 0.5f, 0, 0, (1 + 2.5) / 3.5},
      // wholly below the surface
      {{0, 0, -2}, {0, 0, 0}, {0, 0, 1}, 1, -1, 1, 1, 0, 0, 0, 0},
      // a disc partly below still counts
      {{3, 0, -0.5f}, {0, 0, 0}, {0, 0, 1}, 1, -1, 1, 1, 0, 0, 0, 0.5 / (sqrt(9.25) + 1)},
      // a spot aimed down at the point, and one aimed away: behind its cone
      {{0, 0, 4}, {0, 0, 0}, {0, 0, -1}, 0, 0.9f, 1, 1, 0, 0, 0, 1},
      {{0, 0, 4}, {0, 0, 0}, {1, 0, 0}, 0, 0.9f, 1, 1, 0, 0, 0, 0},
      // a spot with a radius: its apex moves back, so a point outside the
      // cone of the disc's centre is still lit, one further out is not
      {{2.5f, 0, 4}, {0, 0, 0}, {0, 0, -1}, 1, 0.9f, 1, 1, 0, 0, 0, 5.0 / (sqrt(22.25) + 1)},
      {{3.2f, 0, 4}, {0, 0, 0}, {0, 0, -1}, 1, 0.9f, 1, 1, 0, 0, 0, 0},
      // directional: the cosine reach of its direction
      {{0, 0.6f, 0.8f}, {0, 0, 0}, {0, 0, 0}, 0.5f, -1, 2, 1, 0, 1, 0, 2 * (0.8 + 0.5) / 1.5},
      {{0, 0, -1}, {0, 0, 0}, {0, 0, 0}, 0.5f, -1, 2, 1, 0, 1, 0, 0},
  };
  int row = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(row++);
    LgtSource light{};
    memcpy(light.pos, c.pos, sizeof light.pos);
    memcpy(light.motion, c.motion, sizeof light.motion);
    memcpy(light.dir, c.dir, sizeof light.dir);
    light.radius = c.radius, light.coneCos = c.cone, light.radiance = c.intensity, light.importance = c.scale;
    light.directional = c.directional, light.fallType = c.fall;
    const double w = LightImportance(&light, at, up, c.time);
    EXPECT_NEAR(w, c.weight, 1e-5 * std::max(1.0, c.weight));
  }
}

}  // namespace
