// The blend pass on llvmpipe: every mode on random premultiplied RGBA16F
// pairs against numpy's W3C compositing (Porter-Duff by the coefficients
// Fa, Fb; the separable modes as cs (1 - ab) + cb (1 - as) + as ab B(Cb, Cs)
// on unpremultiplied colours), modes outside the table, brightness, a mode
// that persists, and missing operands.
#include <pyx/renderpasses/blend.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 16, kH = 8;

// Prints the operands (float16 values, premultiplied, alphas in [0.05, 1])
// and then, per mode -1 to 26, the expected image.
const char kCompositing[] = R"(
import numpy as np
rng = np.random.default_rng(7)
n = 16 * 8
def operand():
    a = rng.uniform(0.05, 1.0, n)
    c = rng.uniform(0.0, 1.0, (n, 3)) * a[:, None]
    return np.column_stack([c, a]).astype(np.float16).astype(np.float64)
S, D = operand(), operand()
sc, sa, dc, da = S[:, :3], S[:, 3:], D[:, :3], D[:, 3:]
Cs, Cb = sc / sa, dc / da
def pd(fa, fb):  # Porter-Duff: co = Fa cs + Fb cb, ao = Fa as + Fb ab
    return np.column_stack([fa * sc + fb * dc, fa * sa + fb * da])
def sep(B):
    co = sc * (1 - da) + dc * (1 - sa) + sa * da * B
    return np.column_stack([co, sa + da - sa * da])
one, zero = np.ones_like(sa), np.zeros_like(sa)
def hard(cb, cs):
    return np.where(cs <= 0.5, cb * 2 * cs, cb + (2 * cs - 1) - cb * (2 * cs - 1))
def dodge(cb, cs):
    with np.errstate(divide='ignore', invalid='ignore'):
        return np.where(cb == 0, 0.0, np.where(cs >= 1, 1.0, np.minimum(1.0, cb / (1 - cs))))
def burn(cb, cs):
    with np.errstate(divide='ignore', invalid='ignore'):
        return np.where(cb >= 1, 1.0, np.where(cs == 0, 0.0, 1 - np.minimum(1.0, (1 - cb) / cs)))
def soft(cb, cs):
    d = np.where(cb <= 0.25, ((16 * cb - 12) * cb + 4) * cb, np.sqrt(cb))
    return np.where(cs <= 0.5, cb - (1 - 2 * cs) * cb * (1 - cb), cb + (2 * cs - 1) * (d - cb))
modes = {
    0: pd(zero, zero), 1: pd(one, zero), 2: pd(zero, one),
    3: pd(one, 1 - sa), 4: pd(1 - da, one), 5: pd(da, zero), 6: pd(zero, sa),
    7: pd(1 - da, zero), 8: pd(zero, 1 - sa), 9: pd(da, 1 - sa), 10: pd(1 - da, sa),
    11: pd(1 - da, 1 - sa), 12: pd(one, one),
    13: sep(Cs * Cb), 14: sep(Cs + Cb - Cs * Cb), 15: sep(hard(Cs, Cb)),
    16: sep(np.minimum(Cs, Cb)), 17: sep(np.maximum(Cs, Cb)), 18: sep(dodge(Cb, Cs)),
    19: sep(burn(Cb, Cs)), 20: sep(hard(Cb, Cs)), 21: sep(soft(Cb, Cs)),
    22: sep(Cs + Cb - 2 * Cs * Cb), 23: sep(np.abs(Cs - Cb)),
    24: np.column_stack([sc * (1 - da) + dc * (1 - sa) + (0.5 - 0.5 * (dc - sc)) * sa * da,
                         sa + da - sa * da]),
    25: np.column_stack([sc * dc, sa * da]),
}
out = [' '.join('%.9g' % v for v in S.ravel()), ' '.join('%.9g' % v for v in D.ravel())]
for m in range(-1, 27):
    want = modes.get(m, np.zeros((n, 4)))
    out.append(' '.join('%.9g' % v for v in want.ravel()))
print('\n'.join(out))
)";

std::vector<float> ToFloats(const std::vector<double> &values) {
  return std::vector<float>(values.begin(), values.end());
}

// One frame of the pass; the output read back as floats.
std::vector<float> Blend(BlendRenderPass &pass) {
  pass.setNumOutputUsers(0, 1);
  return StartAndReadFloats(pass);
}

std::unique_ptr<Texture> HalfTexture(const std::vector<float> &rgba) {
  return FloatTexture(kW, kH, GL_RGBA16F, GL_RGBA, rgba);
}

}  // namespace

class BlendTest : public PassTest {};

TEST_F(BlendTest, EveryModeMatchesW3CCompositing) {
  const std::vector<std::string> lines = SplitLines(RunPython(kCompositing, ""));
  ASSERT_EQ(lines.size(), 2u + 28u);
  auto a = HalfTexture(ToFloats(Numbers(lines[0])));
  auto b = HalfTexture(ToFloats(Numbers(lines[1])));
  BlendRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, textureVariant(a.get()));
  pass.setInput(2, textureVariant(b.get()));
  for (int mode = -1; mode <= 26; mode++) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    pass.setInput(3, QVariant(mode));
    const std::vector<double> want = Numbers(lines[size_t(mode + 3)]);
    const std::vector<float> got = Blend(pass);
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
      const double tolerance = 1e-3 * std::max(1.0, std::fabs(want[i]));
      if (std::fabs(got[i] - want[i]) > tolerance && bad++ < 3)
        ADD_FAILURE() << "value " << i << ": " << got[i] << " against " << want[i];
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(BlendTest, BrightnessModeAndMissingOperands) {
  // Opaque red over opaque blue, as 2 x 1 images of one pixel kind.
  const std::vector<float> red = {1, 0, 0, 1, 1, 0, 0, 1}, blue = {0, 0, 1, 1, 0, 0, 1, 1};
  auto a = FloatTexture(2, 1, GL_RGBA16F, GL_RGBA, red);
  auto b = FloatTexture(2, 1, GL_RGBA16F, GL_RGBA, blue);
  BlendRenderPass pass;
  EXPECT_EQ(pass.blendMode(), BlendRenderPass::blendDstOver);
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 2, 1)));
  pass.setInput(1, textureVariant(a.get()));
  pass.setInput(2, textureVariant(b.get()));
  EXPECT_EQ(Blend(pass), blue);  // the default lays FrameB over FrameA
  pass.setInput(3, QVariant(int(BlendRenderPass::blendSrcOver)));
  EXPECT_EQ(Blend(pass), red);

  struct Row {
    const char *name;
    QVariant brightness;
    std::vector<float> want;  // mode 2: FrameB times brightness
  };
  const std::vector<Row> rows = {
      {"empty", QVariant(), blue},
      {"float 0.5", QVariant(0.5f), {0, 0, .5f, .5f, 0, 0, .5f, .5f}},
      {"double 0.25", QVariant(0.25), {0, 0, .25f, .25f, 0, 0, .25f, .25f}},
      {"text that is no number", QVariant(QStringLiteral("bright")), {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  pass.setInput(3, QVariant(int(BlendRenderPass::blendDst)));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pass.setInput(4, row.brightness);
    EXPECT_EQ(Blend(pass), row.want);
  }
  pass.setInput(4, QVariant());

  // A mode given once persists after the port is emptied.
  pass.setInput(3, QVariant(int(BlendRenderPass::blendAdd)));
  Blend(pass);
  pass.setInput(3, QVariant());
  EXPECT_EQ(Blend(pass), (std::vector<float>{1, 0, 1, 2, 1, 0, 1, 2}));
  EXPECT_EQ(pass.blendMode(), int(BlendRenderPass::blendAdd));

  // A missing operand is transparent black.
  pass.setInput(2, QVariant());
  EXPECT_EQ(Blend(pass), red);
  pass.setInput(1, QVariant());
  EXPECT_EQ(Blend(pass), std::vector<float>(8, 0.0f));
}
