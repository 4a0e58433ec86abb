// The separable blurs on llvmpipe: the weight tables against the published
// values, the Gaussian pass against numpy's convolution with the raw
// Gaussian, the stencil, the blur-and-blend and glow passes, and every stage
// through glslangValidator.
#include <cmath>
#include <sstream>

#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/renderpasses/blur.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Feeds small float images to the blur passes and compares the pixels read back with a numpy
// convolution, within 2e-3. An image test passes its radii to kConvolve and then takes the printed
// lines through Row: first the image, then one blur per radius, so reads must keep that order.
// Cases that skip the work are checked by pointer, since the pass then publishes the very texture
// it was given. One pass object serves several frames, and a port not set again is relied on to
// keep its value. kConvolve repeats 40 and 32 as literals, so they must change together with kW
// and kH.
constexpr int kW = 40, kH = 32;

// Prints a kW x kH RGBA image of smooth noise in [0, 1] (rows from the
// bottom), then for each radius given on the input its blur: the image
// convolved along x and then y with the normalised weights
// exp(-i^2 / (2 sigma^2)), sigma = r + 0.0001, |i| below the smallest odd
// n >= 2 r, the edges repeated.
const char kConvolve[] = R"(
import sys, numpy as np
w, h = 40, 32
rng = np.random.default_rng(7)
img = rng.random((h // 4 + 1, w // 4 + 1, 4))
img = np.kron(img, np.ones((4, 4, 1)))[:h, :w]
img = (img + np.roll(img, 1, 0) + np.roll(img, 1, 1) + np.roll(img, (1, 1), (0, 1))) / 4
print(' '.join('%.6f' % v for v in img.ravel()))
for r in map(float, sys.stdin.read().split()):
    s = r + 0.0001
    n = 1
    while n < 2 * r:
        n += 2
    i = np.arange(-(n - 1), n)
    k = np.exp(-i * i / (2 * s * s))
    k /= k.sum()
    pad = n - 1
    out = img
    for axis in (1, 0):
        p = np.pad(out, [(pad, pad) if a == axis else (0, 0) for a in range(3)], mode='edge')
        out = sum(k[j] * np.take(p, range(j, j + out.shape[axis]), axis=axis)
                  for j in range(len(k)))
    print(' '.join('%.6f' % v for v in out.ravel()))
)";

// Lists of different length give 1e9, so a short or empty read-back fails the caller's bound
// instead of passing on the part that overlaps.
float MaxDifference(const std::vector<float> &a, const std::vector<float> &b) {
  float worst = a.size() == b.size() ? 0.0f : 1e9f;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Each call consumes one line of the script's output, so the number and order of calls must match
// what the script prints. The numbers are parsed as doubles and narrowed to float for comparison
// with the texture data.
std::vector<float> Row(std::istringstream &lines) {
  std::string line;
  std::getline(lines, line);
  std::vector<double> numbers = Numbers(line);
  return std::vector<float>(numbers.begin(), numbers.end());
}

}  // namespace

TEST_F(PassTest, BlurTablesMatchThePublishedWeights) {
  struct Case {
    float radius;
    std::vector<float> weights, offsets;
  } cases[] = {{0.0f, {1.0f}, {0.0f}},
               {0.5f, {1.0f}, {0.0f}},
               {1.0f, {0.4026f, 0.2987f}, {0.0f, 1.1825f}},
               {2.0f, {0.2042f, 0.3040f, 0.0939f}, {0.0f, 1.4073f, 3.2942f}},
               {3.0f, {0.1370f, 0.2393f, 0.1394f, 0.0527f}, {0.0f, 1.4584f, 3.4040f, 5.3518f}}};
  GaussianBlurRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 4, 4)));
  for (const Case &c : cases) {
    pass.setInput(2, QVariant(c.radius));
    pass.start(nullptr);
    ASSERT_EQ(pass.weights().size(), int(c.weights.size())) << c.radius;
    ASSERT_EQ(pass.offsets().size(), int(c.offsets.size())) << c.radius;
    // The centre weight counts once and each later one twice, for its two sides: at radius 1,
    // 0.4026 + 2 x 0.2987 = 1. A sum other than 1 would brighten or darken the image.
    double sum = pass.weights()[0];
    for (int i = 0; i < pass.weights().size(); i++) {
      EXPECT_NEAR(pass.weights()[i], c.weights[size_t(i)], 0.5e-4) << c.radius << " " << i;
      EXPECT_NEAR(pass.offsets()[i], c.offsets[size_t(i)], 0.5e-4) << c.radius << " " << i;
      if (i > 0) sum += 2.0 * pass.weights()[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << c.radius;
  }
  // 2 r = 2.02 still fits under n = 3, so the table keeps one centre and one pair; the next size,
  // n = 5, would give three entries.
  pass.setInput(2, QVariant(1.01f));
  pass.start(nullptr);
  EXPECT_EQ(pass.weights().size(), 2) << "n = 3 just above 1";
}

TEST_F(PassTest, GaussianBlurEqualsTheConvolutionWithTheRawGaussian) {
  // The radii must be the same, and in the same order, as in the loop below, which reads one
  // expected image per turn.
  std::istringstream lines(RunPython(kConvolve, "1.5 3"));
  const std::vector<float> image = Row(lines);
  ASSERT_EQ(image.size(), size_t(kW * kH * 4));
  auto input = FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, image);
  GaussianBlurRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  for (float radius : {1.5f, 3.0f}) {
    const std::vector<float> want = Row(lines);
    pass.setInput(1, textureVariant(input.get()));
    pass.setInput(2, QVariant(radius));
    EXPECT_LE(MaxDifference(StartAndReadFloats(pass), want), 2e-3f) << radius;
  }

  // Radius 1 publishes the input itself; a divider of 2 halves the size,
  // and one below 0.01 counts as 0.01 (a 1 x 1 viewport gives 100 x 100).
  pass.setInput(1, textureVariant(input.get()));
  pass.setInput(2, QVariant(1.0f));
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), input.get());
  pass.setInput(1, textureVariant(input.get()));
  pass.setInput(2, QVariant(2.0f));
  pass.setInput(3, QVariant(2.0f));
  pass.start(nullptr);
  Texture *half = readTexture(pass.output(0));
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(TextureWidth(half), kW / 2);
  EXPECT_EQ(TextureHeight(half), kH / 2);
  // This output is a target the pass made, so the test hands it back; the output checked before it
  // was the test's own texture, which its unique_ptr frees.
  releaseInputTexture(half);
  pass.setInput(0, QVariant(QRect(0, 0, 1, 1)));
  pass.setInput(1, textureVariant(input.get()));
  pass.setInput(3, QVariant(-3.0f));
  pass.start(nullptr);
  Texture *tiny = readTexture(pass.output(0));
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(TextureWidth(tiny), 100);
  releaseInputTexture(tiny);
  // No viewport: nothing to blur into, the input itself.
  pass.setInput(0, QVariant());
  // The radius is still 2, so the shortcut for small radii does not apply and only the empty
  // viewport can cause the pass-through.
  pass.setInput(1, textureVariant(input.get()));
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), input.get());
}

// The same image is blurred twice, first without a stencil and then with one, and the first result
// is the reference for the masked half.
TEST_F(PassTest, GaussianBlurWithAStencilBlursOnlyThatMaterial) {
  // Left half material 2 (stencil 3), right half material 0 (stencil 1);
  // the image is a vertical ramp, so the blur changes it everywhere.
  std::vector<float> image(size_t(kW * kH * 4));
  std::vector<uint32_t> depthStencil(size_t(kW * kH));
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const size_t p = size_t(y * kW + x);
      // The rows step through 0, 0.25, 0.5, 0.75, 1 and start again every five rows; the value
      // does not depend on x.
      const float v = (y % 5) / 4.0f;
      for (int c = 0; c < 4; c++) image[p * 4 + size_t(c)] = c == 3 ? 1.0f : v;
      // GL_UNSIGNED_INT_24_8 keeps the depth in the upper 24 bits and the stencil in the low 8, so
      // the left half holds 0x80000003: a depth of about 0.5 and stencil 3.
      depthStencil[p] = (0x800000u << 8) | (x < kW / 2 ? 3u : 1u);
    }
  auto input = FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, image);
  auto stencil = std::make_unique<Texture>();
  stencil->setTarget(GL_TEXTURE_2D);
  {
    AutoBinder bound(stencil.get());
    // There is only mip level 0, and the default minifying filter expects a full mip chain,
    // without which the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, kW, kH, 0, GL_DEPTH_STENCIL,
                 GL_UNSIGNED_INT_24_8, depthStencil.data());
  }
  GaussianBlurRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(2, QVariant(2.0f));
  pass.setInput(1, textureVariant(input.get()));
  const std::vector<float> everywhere = StartAndReadFloats(pass);
  pass.setInput(1, textureVariant(input.get()));
  pass.setInput(4, textureVariant(stencil.get()));
  pass.setInput(5, QVariant(2));
  const std::vector<float> masked = StartAndReadFloats(pass);
  ASSERT_EQ(masked.size(), image.size());
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const size_t p = size_t(y * kW + x) * 4;
      // At radius 2 the blur reaches four texels (n = 5). Column 15 reads no further than column
      // 19, inside the material, while columns 16 to 19 can take in texels across the border at 20
      // and are left unchecked.
      if (x < kW / 2 - 4) {
        EXPECT_NEAR(masked[p], everywhere[p], 2e-3) << x << "," << y;
      } else if (x >= kW / 2) {
        EXPECT_EQ(masked[p], 0.0f) << x << "," << y;
        EXPECT_EQ(masked[p + 3], 1.0f) << "the vertical step's clear colour";
      }
    }
}

TEST_F(PassTest, BlurAndBlendAddsTheBlurWhereItsAlphaIsSet) {
  std::istringstream lines(RunPython(kConvolve, "2"));
  std::vector<float> blur = Row(lines);
  const std::vector<float> want = Row(lines);
  std::vector<float> normal(blur.size(), 0.25f);
  auto normalTexture = FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, normal);
  glViewport(0, 0, kW, kH);
  StencilBlurAndBlendRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(2, QVariant(2.0f));

  // Alpha 0 everywhere: added unblurred.  Alpha 1 everywhere (in the
  // frame and so in its blur): added blurred.
  for (float alpha : {0.0f, 1.0f}) {
    std::vector<float> frame = blur;
    // Index 3 and every fourth after it is an alpha, so the colours stay those of the noise image
    // that the script blurred.
    for (size_t i = 3; i < frame.size(); i += 4) frame[i] = alpha;
    auto blurTexture = FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, frame);
    pass.setInput(1, textureVariant(normalTexture.get()));
    pass.setInput(3, textureVariant(blurTexture.get()));
    const std::vector<float> got = StartAndReadFloats(pass);
    ASSERT_EQ(got.size(), blur.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); i++) {
      // A constant alpha is unchanged by a normalised blur, so that channel is 0.25 + alpha in
      // both cases, and the noise alpha in want goes unused. With alpha 1 the sum is 1.25, so the
      // output must not clamp at 1.
      const float expected = i % 4 == 3 ? 0.25f + alpha : 0.25f + (alpha > 0 ? want[i] : blur[i]);
      worst = std::max(worst, std::abs(got[i] - expected));
    }
    EXPECT_LE(worst, 2e-3f) << "alpha " << alpha;
  }
  pass.setInput(1, textureVariant(normalTexture.get()));
  pass.setInput(2, QVariant(0.0f));
  pass.setInput(3, QVariant());
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), normalTexture.get()) << "radius 0";
}

// Port 3 is the luma threshold and port 4 the amount. Threshold 0 lets the whole image through,
// and amount 0.5 scales its blur by 0.5 x 0.5 = 0.25, in alpha as well as in colour.
TEST_F(PassTest, GlowAddsTheBlurScaledByTheSquareOfTheAmount) {
  std::istringstream lines(RunPython(kConvolve, "2"));
  const std::vector<float> blur = Row(lines);
  const std::vector<float> want = Row(lines);
  std::vector<float> normal(blur.size(), 0.125f);
  auto normalTexture = FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, normal);
  auto blurTexture = FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, blur);
  glViewport(0, 0, kW, kH);
  BlurAndCombineRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, textureVariant(normalTexture.get()));
  pass.setInput(2, QVariant(2.0f));
  pass.setInput(3, QVariant(0.0f));
  pass.setInput(4, QVariant(0.5f));
  pass.setInput(5, textureVariant(blurTexture.get()));
  const std::vector<float> got = StartAndReadFloats(pass);
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  for (size_t i = 0; i < got.size(); i++)
    worst = std::max(worst, std::abs(got[i] - (0.125f + 0.25f * want[i])));
  EXPECT_LE(worst, 2e-3f);

  // A threshold above every pixel's luma leaves no glow.
  pass.setInput(1, textureVariant(normalTexture.get()));
  // The image's channels lie in 0 to 1, so no luma can reach 2.
  pass.setInput(3, QVariant(2.0f));
  pass.setInput(5, textureVariant(blurTexture.get()));
  EXPECT_LE(MaxDifference(StartAndReadFloats(pass), normal), 1e-6f);
  // Amount 0 publishes the normal frame itself.
  pass.setInput(1, textureVariant(normalTexture.get()));
  pass.setInput(4, QVariant(0.0f));
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), normalTexture.get());

  // These two passes run once on a 4 x 4 viewport without any image, just so that their programs
  // exist when the stages are validated below.
  GaussianBlurRenderPass gaussian(1.0f);
  ApplyDefaults(gaussian);
  gaussian.setInput(0, QVariant(QRect(0, 0, 4, 4)));
  gaussian.setInput(2, QVariant(2.0f));
  StartAndReadFloats(gaussian);
  StencilBlurAndBlendRenderPass blend;
  ApplyDefaults(blend);
  blend.setInput(0, QVariant(QRect(0, 0, 4, 4)));
  blend.setInput(2, QVariant(2.0f));
  StartAndReadFloats(blend);
  // The amount was left at 0, which publishes the frame unchanged, so both values are raised again
  // before the last run.
  pass.setInput(3, QVariant(0.5f));
  pass.setInput(4, QVariant(0.5f));
  StartAndReadFloats(pass);
  // Six programs with a vertex and a fragment stage each make 12; a lower count means that a stage
  // did not get through.
  EXPECT_EQ(ExpectStagesValidate({gaussian.program(), blend.program(), blend.blurAndAddProgram(),
                                  pass.program(), pass.blurAndAddProgram(),
                                  pass.thresholdProgram()}),
            12);
}
