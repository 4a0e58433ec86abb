// Prefiltered environment maps and the BRDF table on a real context: the
// level count against the closed form 1 + floor(log2(min(w, h))), constant
// and linear environments against what every lobe and the Lambert lobe
// must give, the blitted level 0 of a specular map, the sampling state, and the
// GGX table against numpy's evaluation of the split-sum estimator.
#include <math.h>

#include <memory>
#include <sstream>

#include <pyx/gl/environmentmap.h>
#include <pyx/gl/texture.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr double kPi = 3.14159265358979;

// A lat-long source of RGBA32F texels, linear, wrapping in u only.
std::unique_ptr<Texture> Source(int w, int h, const std::vector<float> &texels) {
  auto t = std::make_unique<Texture>();
  t->setTarget(GL_TEXTURE_2D);
  AutoBinder bound(t.get());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, texels.data());
  return t;
}

// The direction of the lat-long texture coordinate (u, v).
void Direction(double u, double v, double d[3]) {
  const double phi = (u - 0.5) * 2 * kPi, theta = (v - 0.5) * kPi;
  d[0] = cos(phi) * cos(theta);
  d[1] = sin(theta);
  d[2] = sin(phi) * cos(theta);
}

int Level(Texture *t, int level, GLenum name) {
  GLint v = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &v);
  return v;
}

std::vector<float> Texels(Texture *t, int level, GLenum format, int channels) {
  AutoBinder bound(t);
  std::vector<float> v(size_t(Level(t, level, GL_TEXTURE_WIDTH)) * size_t(Level(t, level, GL_TEXTURE_HEIGHT)) *
                       size_t(channels));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, level, format, GL_FLOAT, v.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return v;
}

std::vector<float> ParseFloats(const std::string &text) {
  std::vector<float> v;
  std::istringstream in(text);
  for (float f; in >> f;) v.push_back(f);
  return v;
}

class EnvironmentMaps : public GLTest {};

TEST(EnvironmentMapLevels, CountTheHalvingsOfTheSmallerSize) {
  EXPECT_EQ(MaxLODLevel(256, 128), 8);
  EXPECT_EQ(MaxLODLevel(1, 512), 1);
  EXPECT_EQ(MaxLODLevel(512, 1), 1);
  EXPECT_EQ(MaxLODLevel(512, 512), 10);
  const std::string sizes = RunPython(R"(
import numpy as np
for w in range(1, 140, 3):
    for h in (1, 2, 3, 7, 64, 100, 129, 4096):
        print(w, h, int(np.floor(np.log2(min(w, h)))) + 1)
)", "");
  std::istringstream in(sizes);
  int count = 0;
  for (int w, h, levels; in >> w >> h >> levels; count++) EXPECT_EQ(MaxLODLevel(w, h), levels) << w << " x " << h;
  EXPECT_GT(count, 300);
}

TEST_F(EnvironmentMaps, AConstantEnvironmentStaysConstantAtEveryLevel) {
  const int w = 64, h = 32;
  std::vector<float> constant;
  for (int i = 0; i < w * h; i++) constant.insert(constant.end(), {0.25f, 0.5f, 0.75f, 1.0f});
  std::unique_ptr<Texture> source = Source(w, h, constant);
  for (ShadingModel model : {SHADING_TRADITIONAL, SHADING_ENERY_CONSERVING, SHADING_PHYSICALLY_BASED,
                             SHADING_LAMBERTIAN_DIFFUSE, SHADING_OREN_NAYAR_DIFFUSE}) {
    SCOPED_TRACE(int(model));
    std::unique_ptr<Texture> map(CreatePrefilteredLatLongEnvMap(source.get(), w, h, 256, model));
    ASSERT_TRUE(map);
    AutoBinder bound(map.get());
    EXPECT_EQ(Level(map.get(), 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA16F);
    for (int k = 0; k < MaxLODLevel(w, h); k++) {
      const std::vector<float> texels = Texels(map.get(), k, GL_RGBA, 4);
      ASSERT_EQ(texels.size(), size_t(w >> k) * size_t(h >> k) * 4);
      float worst = 0;
      for (size_t i = 0; i < texels.size(); i++) worst = fmaxf(worst, fabsf(texels[i] - constant[i % 4]));
      EXPECT_LT(worst, 1e-3f) << "level " << k;
    }
  }
}

// A linear environment a + b d.  A Lambert level weights its cosine-
// distributed samples by N.L once more: the mean over the hemisphere around
// N weighted by cos^2, a + (3/4) b N (the mean cosine under cos^2 is
// (1/4) / (1/3)), at every level.
TEST_F(EnvironmentMaps, LambertLevelsAreTheSquaredCosineWeightedMean) {
  const int w = 128, h = 64;
  std::vector<float> linear;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      double d[3];
      Direction((x + 0.5) / w, (y + 0.5) / h, d);
      for (double c : d) linear.push_back(float(0.5 + 0.25 * c));
      linear.push_back(1.0f);
    }
  }
  std::unique_ptr<Texture> source = Source(w, h, linear);
  const int mw = 32, mh = 16;
  std::unique_ptr<Texture> map(CreatePrefilteredLatLongEnvMap(source.get(), mw, mh, 256, SHADING_LAMBERTIAN_DIFFUSE));
  ASSERT_TRUE(map);
  for (int k = 0; k < MaxLODLevel(mw, mh); k++) {
    const int lw = mw >> k, lh = mh >> k;
    const std::vector<float> texels = Texels(map.get(), k, GL_RGBA, 4);
    double worst = 0;
    for (int y = 0; y < lh; y++) {
      for (int x = 0; x < lw; x++) {
        double n[3];
        Direction((x + 0.5) / lw, (y + 0.5) / lh, n);
        for (int c = 0; c < 3; c++)
          worst = fmax(worst, fabs(texels[(size_t(y) * lw + x) * 4 + c] - (0.5 + 0.25 * 0.75 * n[c])));
      }
    }
    EXPECT_LT(worst, 1e-2) << "level " << k;
  }
}

TEST_F(EnvironmentMaps, SpecularLevelZeroIsTheSourceAndTheMapSamplesTrilinearly) {
  const int w = 32, h = 16;
  std::vector<float> texels;
  for (int i = 0; i < w * h * 4; i++) texels.push_back(float((i * 37) % 64) / 64.0f);  // exact in half floats
  std::unique_ptr<Texture> source = Source(w, h, texels);
  std::unique_ptr<Texture> map(CreatePrefilteredLatLongEnvMap(source.get(), w, h, 16, SHADING_PHYSICALLY_BASED));
  ASSERT_TRUE(map);
  EXPECT_EQ(Texels(map.get(), 0, GL_RGBA, 4), texels);
  EXPECT_TRUE(map->isReadOnly());
  AutoBinder bound(map.get());
  const int levels = MaxLODLevel(w, h);
  const struct {
    GLenum name;
    GLint value;
  } state[] = {{GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR}, {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
               {GL_TEXTURE_WRAP_S, GL_REPEAT},       {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE},
               {GL_TEXTURE_MAX_LEVEL, levels - 1},   {GL_TEXTURE_MIN_LOD, 0},
               {GL_TEXTURE_MAX_LOD, levels - 1}};
  for (const auto &s : state) {
    GLint v = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, s.name, &v);
    EXPECT_EQ(v, s.value) << std::hex << s.name;
  }
  // A map of one level: a diffuse model renders it at roughness 0 (a
  // single level has no roughness range to divide).
  std::unique_ptr<Texture> single(CreatePrefilteredLatLongEnvMap(source.get(), 8, 1, 16, SHADING_LAMBERTIAN_DIFFUSE));
  ASSERT_TRUE(single);
  for (float v : Texels(single.get(), 0, GL_RGBA, 4)) EXPECT_TRUE(std::isfinite(v));
}

// numpy's split-sum estimator of the GGX model over 1024 Hammersley points
// for every texel centre (N.V = u, roughness = v): scale and bias, rows from
// the bottom.
const char *kGGXTable = R"(
import sys, numpy as np
w, h, n = (int(x) for x in sys.stdin.read().split())
i = np.arange(n, dtype=np.uint64)
bits = np.zeros(n, dtype=np.uint64)
for b in range(32):
    bits |= ((i >> np.uint64(b)) & np.uint64(1)) << np.uint64(31 - b)
xi = np.stack([i / n, bits * 2.0 ** -32], axis=1)
out = []
for y in range(h):
    r = (y + 0.5) / h
    a = r * r
    for x in range(w):
        nv = (x + 0.5) / w
        V = np.array([np.sqrt(1 - nv * nv), 0.0, nv])
        cos_t = np.sqrt((1 - xi[:, 0]) / (1 + (a * a - 1) * xi[:, 0]))
        sin_t = np.sqrt(1 - cos_t ** 2)
        phi = 2 * np.pi * (xi[:, 1] - 0.5)
        H = np.stack([np.cos(phi) * sin_t, np.sin(phi) * sin_t, cos_t], axis=1)
        vh = H @ V
        L = 2 * vh[:, None] * H - V
        nl = np.clip(L[:, 2], 0, 1)
        nh = np.clip(H[:, 2], 0, 1)
        vh = np.clip(vh, 0, 1)
        k = r * r / 2
        g = nv / (nv * (1 - k) + k) * nl / (nl * (1 - k) + k)
        vis = np.where(nl > 0, g * vh / (nh * nv), 0.0)
        fc = (1 - vh) ** 5
        out.append('%.7f %.7f' % (vis.sum() / n, (vis * fc).sum() / n))
print('\n'.join(out))
)";

TEST_F(EnvironmentMaps, TheGGXTableIsTheSplitSumEstimate) {
  const int w = 32, h = 32;
  const unsigned levels = 7;
  std::unique_ptr<Texture> table(CreatePreintegratedBRDFTable(w, h, levels, SHADING_PHYSICALLY_BASED));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->isReadOnly());
  {
    AutoBinder bound(table.get());
    EXPECT_EQ(Level(table.get(), 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGB16F);
  }
  const std::vector<float> texels = Texels(table.get(), 0, GL_RGB, 3);
  // The table always integrates 1024 samples.
  const std::vector<float> expected = ParseFloats(RunPython(kGGXTable, "32 32 1024"));
  ASSERT_EQ(expected.size(), size_t(w * h * 2));
  double worst = 0, worstBlue = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const size_t i = size_t(y) * w + x;
      worst = fmax(worst, fabs(texels[i * 3] - expected[i * 2]));
      worst = fmax(worst, fabs(texels[i * 3 + 1] - expected[i * 2 + 1]));
      worstBlue = fmax(worstBlue, fabs(texels[i * 3 + 2] - levels * (y + 0.5) / h) / (levels * (y + 0.5) / h));
    }
  }
  EXPECT_LT(worst, 2e-3);
  EXPECT_LT(worstBlue, 1e-3);  // half floats: 11 bits
}

}  // namespace
