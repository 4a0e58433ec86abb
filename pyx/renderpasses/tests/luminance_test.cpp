// The luminance pass on llvmpipe: the mean colour and BT.709 luminance of
// a random 1920 x 1080 image against numpy's mean of 8 x 8 block means, a
// uniform grey, a viewport too small to reduce, and no input at all.
#include <QFile>
#include <QTemporaryDir>

#include <pyx/renderpasses/blend.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Writes a random RGBA float32 image (rows from the bottom) to the path
// given and prints the mean of its 8 x 8 block means, per channel, then
// the BT.709 luminance of that mean.
const char kBlockMean[] = R"(
import sys, numpy as np
path, w, h = sys.stdin.read().split()
w, h = int(w), int(h)
a = np.random.default_rng(11).uniform(0.0, 2.0, (h, w, 4)).astype(np.float32)
a.tofile(path)
blocks = a.astype(np.float64).reshape(h // 8, 8, w // 8, 8, 4).mean(axis=(1, 3))
m = blocks.mean(axis=(0, 1))
print(' '.join('%.9g' % v for v in m), '%.9g' % (0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2]))
)";

struct Result {
  float luminance = -1;
  std::vector<float> colour;
};

Result Average(LuminanceAverageRenderPass &pass, const QRect &viewport, Texture *texture) {
  pass.setInput(0, QVariant(viewport));
  pass.setInput(1, texture ? textureVariant(texture) : QVariant());
  pass.start(nullptr);
  Result r;
  r.luminance = pass.output(1).toFloat();
  if (Texture *out = readTexture(pass.output(0))) r.colour = ReadFloats(out);
  return r;
}

}  // namespace

class LuminanceTest : public PassTest {};

TEST_F(LuminanceTest, MeanOfBlockMeans) {
  constexpr int kW = 1920, kH = 1080;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("image.raw"));
  const std::vector<double> want = Numbers(RunPython(
      kBlockMean, path.toStdString() + " " + std::to_string(kW) + " " + std::to_string(kH)));
  ASSERT_EQ(want.size(), 5u);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  ASSERT_EQ(bytes.size(), kW * kH * 16);
  std::vector<float> pixels(size_t(kW) * kH * 4);
  memcpy(pixels.data(), bytes.constData(), size_t(bytes.size()));
  auto image = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, pixels);

  LuminanceAverageRenderPass pass;
  ApplyDefaults(pass);
  const Result r = Average(pass, QRect(0, 0, kW, kH), image.get());
  EXPECT_NEAR(r.luminance, want[4], 1e-4);
  ASSERT_EQ(r.colour.size(), 4u);
  for (int c = 0; c < 4; c++) EXPECT_NEAR(r.colour[size_t(c)], want[size_t(c)], 1e-4) << c;

  // A uniform grey gives itself, at full size and at a size whose step is
  // exactly 8 (1000 / 125); a second frame at a new size remakes the
  // reduction target.
  auto grey = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, std::vector<float>(pixels.size(), 0.5f));
  EXPECT_NEAR(Average(pass, QRect(0, 0, kW, kH), grey.get()).luminance, 0.5, 1e-6);
  auto square = FloatTexture(1000, 1000, GL_RGBA32F, GL_RGBA, std::vector<float>(4000000, 0.5f));
  EXPECT_NEAR(Average(pass, QRect(0, 0, 1000, 1000), square.get()).luminance, 0.5, 1e-6);
}

TEST_F(LuminanceTest, NothingToAverageGivesZero) {
  auto grey = FloatTexture(64, 64, GL_RGBA32F, GL_RGBA, std::vector<float>(64 * 64 * 4, 0.5f));
  LuminanceAverageRenderPass pass;
  ApplyDefaults(pass);
  EXPECT_NEAR(Average(pass, QRect(0, 0, 64, 64), grey.get()).luminance, 0.5, 1e-6);
  struct Row {
    const char *name;
    QRect viewport;
    Texture *texture;
  };
  const std::vector<Row> rows = {
      {"7 x 7 viewport", QRect(0, 0, 7, 7), grey.get()},
      {"64 x 7 viewport", QRect(0, 0, 64, 7), grey.get()},
      {"no input texture", QRect(0, 0, 64, 64), nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Result r = Average(pass, row.viewport, row.texture);
    EXPECT_EQ(r.luminance, 0.0f);
    EXPECT_EQ(r.colour, std::vector<float>(4, 0.0f));
  }
}
