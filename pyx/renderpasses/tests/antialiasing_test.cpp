// FXAA on llvmpipe against numpy's measures of a rotated black square on
// white: pixels away from the edges stay as they were, the staircase of the
// edge is smoothed, alpha stays 1, and the defaults of the quality inputs.
#include <sstream>

#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/renderpasses/antialiasing.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 160, kH = 120;

// The square: centre (80, 60), half side 35, turned by 20 degrees.  Prints
// the RGBA8 image (rows from the bottom) as hex and then, per pixel, 1 when
// its centre lies farther than 3 pixels from every edge.
const char kSquare[] = R"(
import numpy as np
w, h, a = 160, 120, np.radians(20)
ys, xs = np.mgrid[0:h, 0:w] + 0.5
u = (xs - 80) * np.cos(a) + (ys - 60) * np.sin(a)
v = -(xs - 80) * np.sin(a) + (ys - 60) * np.cos(a)
inside = (np.abs(u) <= 35) & (np.abs(v) <= 35)
img = np.full((h, w, 4), 255, np.uint8)
img[inside, :3] = 0
# Distance to the square's outline (inside or out).
du, dv = np.abs(u) - 35, np.abs(v) - 35
outside = np.hypot(np.maximum(du, 0), np.maximum(dv, 0))
far = np.where(inside, np.minimum(-du, -dv) > 3, outside > 3)
print(img.tobytes().hex())
print("".join("1" if f else "0" for f in far.ravel()))
)";

// Reads two RGBA8 images (hex) and prints the staircase energy of each:
// along the square's upper edge (v = 35), the edge's row in each column is
// the bottom of a 9-row window around it plus the darkness in the window
// (the inside, black, lies below the edge); the energy is the sum of the
// absolute second differences of those rows over the middle of the edge.
const char kStaircase[] = R"(
import sys, numpy as np
w, h, a = 160, 120, np.radians(20)
out = []
for t in sys.stdin.read().split():
    img = np.frombuffer(bytes.fromhex(t), np.uint8).reshape(h, w, 4)[..., 1] / 255.0
    rows = []
    for x in range(w):
        xc = x + 0.5
        yc = 60 + (35 + (xc - 80) * np.sin(a)) / np.cos(a)
        u = (xc - 80) * np.cos(a) + (yc - 60) * np.sin(a)
        if abs(u) > 25:
            continue
        r0 = int(yc) - 4
        rows.append(r0 + (1 - img[r0:r0 + 9, x]).sum())
    out.append(np.abs(np.diff(np.array(rows), 2)).sum())
print(out[0], out[1])
)";

}  // namespace

TEST_F(PassTest, FXAASmoothsTheEdgeOfARotatedSquareAndLeavesTheRest) {
  std::istringstream lines(RunPython(kSquare, ""));
  std::string hex, far;
  lines >> hex >> far;
  const std::vector<uint8_t> image = FromHex(hex);
  ASSERT_EQ(image.size(), size_t(kW * kH * 4));
  ASSERT_EQ(far.size(), size_t(kW * kH));
  auto frame = RGBA8Texture(kW, kH, image);

  FastApproximateAntiAliasingRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, textureVariant(frame.get()));
  pass.start(nullptr);
  Texture *out = readTexture(pass.output(0));
  ASSERT_NE(out, nullptr);
  const std::vector<uint8_t> got = ReadRGBA8(out);
  releaseInputTexture(out);

  int changedFar = 0, changedNear = 0;
  for (int p = 0; p < kW * kH; p++) {
    bool same = true;
    for (int c = 0; c < 4; c++) same = same && got[size_t(p * 4 + c)] == image[size_t(p * 4 + c)];
    if (far[size_t(p)] == '1') changedFar += !same;
    else changedNear += !same;
    EXPECT_EQ(got[size_t(p * 4 + 3)], 255) << "alpha at " << p;
  }
  EXPECT_EQ(changedFar, 0) << "pixels farther than 3 pixels from an edge";
  EXPECT_GT(changedNear, 100);

  const std::vector<double> energy = Numbers(RunPython(kStaircase, ToHex(image) + " " + ToHex(got)));
  ASSERT_EQ(energy.size(), 2u);
  EXPECT_GT(energy[0], 5.0) << "the hard edge has a staircase";
  EXPECT_LE(energy[1], energy[0] / 2) << "at least halved";

  // The frame keeps its own (nearest) filters.
  AutoBinder bound(frame.get());
  GLint mag = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
  EXPECT_EQ(mag, GL_NEAREST);
}

TEST_F(PassTest, FXAAQualityDefaultsAndNoFrame) {
  FastApproximateAntiAliasingRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 8, 8)));
  pass.start(nullptr);
  EXPECT_FALSE(pass.output(0).isValid());
  EXPECT_EQ(pass.program(), nullptr);

  auto frame = RGBA8Texture(8, 8, std::vector<uint8_t>(256, 200));
  pass.setInput(1, textureVariant(frame.get()));
  pass.start(nullptr);
  releaseInputTexture(readTexture(pass.output(0)));
  ASSERT_NE(pass.program(), nullptr);
  const unsigned id = pass.program()->shaderProgramID();
  struct Row {
    const char *uniform;
    float value;
  } rows[] = {{"u_SubPixelQuality", 0.75f},
              {"u_RcpFrameQuality", 1.0f},
              {"u_EdgeThresholdQuality", 0.166f},
              {"u_EdgeThresholdMinQuality", 0.0f}};
  for (const Row &row : rows) {
    GLfloat value = -1;
    glGetUniformfv(id, glGetUniformLocation(id, row.uniform), &value);
    EXPECT_EQ(value, row.value) << row.uniform;
  }
}
