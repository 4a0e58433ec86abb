// Depth of field on llvmpipe against the thin-lens closed form: pixels in
// focus are copied, a pixel 5 cm behind the focal plane equals numpy's
// gather over the three rings with the colour fringe and highlight boost,
// and autofocus reads the depth at the focus point.
#include <cmath>
#include <sstream>

#include <QVector2D>

#include <pyx/gl/texture.h>
#include <pyx/renderpasses/depthoffield.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 40, kH = 30;

// The depth-buffer value whose linear depth (near 0.1, far 100) is metres.
float DepthValue(double metres) { return float((100.0 - 10.0 / metres) / 99.9); }

// A smooth image with highlights (luminance above 0.5) and shadows.
std::vector<float> SmoothImage() {
  std::vector<float> rgba;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      rgba.push_back(float(0.5 + 0.45 * std::sin(x * 0.35)));
      rgba.push_back(float(0.5 + 0.45 * std::cos(y * 0.3)));
      rgba.push_back(float(0.5 + 0.4 * std::sin((x + y) * 0.2)));
      rgba.push_back(float(0.25 + 0.5 * x / kW));
    }
  return rgba;
}

std::unique_ptr<Texture> ConstantDepth(double metres) {
  return FloatTexture(kW, kH, GL_R32F, GL_RED,
                      std::vector<float>(size_t(kW * kH), DepthValue(metres)));
}

// Reads "w h L N F z" then the image (RGBA floats, rows from the bottom) and
// prints the gathered rgb per pixel: bilinear reads with the edge clamped.
const char kRingGather[] = R"(
import sys, numpy as np
v = sys.stdin.read().split()
w, h = int(v[0]), int(v[1])
L, N, F, z = (float(t) for t in v[2:6])
img = np.array([float(t) for t in v[6:]]).reshape(h, w, 4)
D = -100 * 0.1 / (z * (100 - 0.1) - 100)
d, o = F * 1000, D * 1000
a, b, c = o * L / (o - L), d * L / (d - L), (d - L) / (d * N * 0.03)
blur = min(max(abs(a - b) * c, 0), 1)
t = np.array([1 / w, 1 / h])
def tex(uv, ch):
    px, py = uv[..., 0] * w - 0.5, uv[..., 1] * h - 0.5
    x0, y0 = np.floor(px).astype(int), np.floor(py).astype(int)
    fx, fy = px - x0, py - y0
    g = lambda yy, xx: img[np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1), ch]
    return ((g(y0, x0) * (1 - fx) + g(y0, x0 + 1) * fx) * (1 - fy) +
            (g(y0 + 1, x0) * (1 - fx) + g(y0 + 1, x0 + 1) * fx) * fy)
def sample(p):
    dirs = [(0, 1), (-0.866, -0.5), (0.866, -0.5)]
    c = np.stack([tex(p + np.array(dv) * t * 0.7 * blur, ch) for ch, dv in enumerate(dirs)], -1)
    lum = c @ np.array([0.299, 0.587, 0.114])
    return c * (1 + np.maximum((lum - 0.5) * 2, 0) * blur)[..., None]
ys, xs = np.mgrid[0:h, 0:w]
uv = np.stack([(xs + 0.5) / w, (ys + 0.5) / h], -1)
col = np.stack([tex(uv, ch) for ch in range(3)], -1)
s = 1.0
step = t * blur
for i in range(1, 4):
    k = 3 * i
    for j in range(k):
        ang = j * 2 * 3.14159265 / k
        wt = 0.5 + i / 6
        col = col + wt * sample(uv + np.array([np.cos(ang) * i, np.sin(ang) * i]) * step)
        s += wt
print(blur)
print(" ".join(repr(float(x)) for x in (col / s).ravel()))
)";

struct BlurRun {
  std::vector<float> pixels;
  QVariant output;
};

BlurRun Blur(Texture *frame, Texture *depth, float focalDepth, bool autofocus, QVariant focus) {
  DepthOfFieldRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, textureVariant(frame));
  pass.setInput(2, textureVariant(depth));
  pass.setInput(3, QVariant(focalDepth));
  pass.setInput(4, QVariant(50.0f));
  pass.setInput(5, QVariant(2.8f));
  pass.setInput(6, QVariant(autofocus));
  pass.setInput(7, focus);
  pass.start(nullptr);
  BlurRun run{{}, pass.output(0)};
  if (Texture *out = readTexture(run.output)) run.pixels = ReadFloats(out);
  return run;
}

}  // namespace

TEST_F(PassTest, DepthOfFieldCopiesPixelsInFocus) {
  const std::vector<float> image = SmoothImage();
  auto frame = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, image);
  for (double metres : {2.0, 2.001}) {
    auto depth = ConstantDepth(metres);
    const BlurRun run = Blur(frame.get(), depth.get(), 2.0f, false, QVariant());
    // One linear read at the texel centre: the texel, to rounding.
    ASSERT_EQ(run.pixels.size(), image.size());
    for (size_t i = 0; i < image.size(); i++)
      ASSERT_NEAR(run.pixels[i], image[i], 1e-6) << metres << " m, value " << i;
  }
  // The frame's own filters are back after the pass.
  AutoBinder bound(frame.get());
  GLint mag = 0, min = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
  EXPECT_EQ(mag, GL_NEAREST);
  EXPECT_EQ(min, GL_NEAREST);
}

TEST_F(PassTest, DepthOfFieldGathersTheRingsAsNumpyDoes) {
  const std::vector<float> image = SmoothImage();
  auto frame = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, image);
  auto depth = ConstantDepth(2.05);
  const BlurRun run = Blur(frame.get(), depth.get(), 2.0f, false, QVariant());
  std::ostringstream in;
  in.precision(9);
  in << kW << " " << kH << " 50 2.8 2 " << DepthValue(2.05);
  for (float f : image) in << " " << f;
  const std::vector<double> want = Numbers(RunPython(kRingGather, in.str()));
  ASSERT_EQ(want.size(), size_t(1 + kW * kH * 3));
  EXPECT_NEAR(want[0], 0.372, 1e-3) << "the blur of the closed form";
  ASSERT_EQ(run.pixels.size(), size_t(kW * kH * 4));
  double largest = 0;
  for (int p = 0; p < kW * kH; p++)
    for (int c = 0; c < 3; c++)
      largest = std::max(largest, std::abs(run.pixels[size_t(p * 4 + c)] - want[size_t(1 + p * 3 + c)]));
  EXPECT_LE(largest, 2e-3);
}

TEST_F(PassTest, DepthOfFieldAutofocusReadsTheFocusPoint) {
  const std::vector<float> image = SmoothImage();
  auto frame = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, image);
  // 3 m everywhere but the lower-left texel, at 5 m.
  std::vector<float> values(size_t(kW * kH), DepthValue(3.0));
  values[0] = DepthValue(5.0);
  auto depth = FloatTexture(kW, kH, GL_R32F, GL_RED, values);
  const BlurRun centre = Blur(frame.get(), depth.get(), 0.0f, true, QVariant(QVector2D(0.5f, 0.5f)));
  ASSERT_EQ(centre.pixels.size(), image.size());
  for (size_t i = 4; i < image.size(); i++) ASSERT_NEAR(centre.pixels[i], image[i], 1e-6) << i;
  // No focus point: the lower-left corner, 5 m, puts the 3 m pixels out of focus.
  const BlurRun corner = Blur(frame.get(), depth.get(), 0.0f, true, QVariant());
  ASSERT_EQ(corner.pixels.size(), image.size());
  EXPECT_NE(corner.pixels[size_t((15 * kW + 20) * 4)], image[size_t((15 * kW + 20) * 4)]);
}

TEST_F(PassTest, DepthOfFieldWithoutFrameOrDepth) {
  DepthOfFieldRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.start(nullptr);
  EXPECT_FALSE(pass.output(0).isValid());
  EXPECT_FALSE(pass.hasGLObjects());
  // A frame with no depth to focus by goes on unchanged.
  auto frame = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, SmoothImage());
  pass.setInput(1, textureVariant(frame.get()));
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), frame.get());
}
