// Camera jitter against numpy's translation matrices and scipy's uniformity
// test, and the temporal accumulation on llvmpipe against numpy's mean of
// the frames, its restarts and its output size.
#include <random>
#include <sstream>

#include <pyx/gl/texturemanager.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/temporal.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Reads "w h m00 .. m33 (row-major) x1 y1 x2 y2 ..." and prints the row-major
// entries of T(2x / w, 2y / h, 0) @ P for each offset.
const char kJitteredProjections[] = R"(
import sys, numpy as np
v = sys.stdin.read().split()
w, h = float(v[0]), float(v[1])
P = np.array([float(t) for t in v[2:18]], dtype=np.float64).reshape(4, 4)
offsets = [float(t) for t in v[18:]]
out = []
for x, y in zip(offsets[0::2], offsets[1::2]):
    T = np.eye(4)
    T[0, 3], T[1, 3] = 2 * x / w, 2 * y / h
    out.extend((T @ P).ravel())
print(" ".join(repr(float(e)) for e in out))
)";

// Kolmogorov-Smirnov of each half of the values against U(-0.5, 0.5):
// prints both p-values, the minimum and the maximum.
const char kUniformity[] = R"(
import sys, numpy as np
from scipy import stats
v = np.array([float(t) for t in sys.stdin.read().split()])
xs, ys = v[0::2], v[1::2]
print(stats.kstest(xs, stats.uniform(loc=-0.5, scale=1).cdf).pvalue,
      stats.kstest(ys, stats.uniform(loc=-0.5, scale=1).cdf).pvalue, v.min(), v.max())
)";

// Reads "w h n hex0 .. hexn-1" (RGBA8 images) and prints the rounded mean of
// images 1 to n-1 as hex.
const char kMeanOfFrames[] = R"(
import sys, numpy as np
v = sys.stdin.read().split()
frames = [np.frombuffer(bytes.fromhex(t), dtype=np.uint8).astype(np.float64) for t in v[3:]]
print(np.floor(np.mean(frames[1:], axis=0) + 0.5).astype(np.uint8).tobytes().hex())
)";

QMatrix4x4 Perspective() {
  QMatrix4x4 p;
  p.perspective(45.0f, 2.0f, 0.1f, 100.0f);
  return p;
}

std::vector<uint8_t> RandomImage(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  for (uint8_t &b : bytes) b = uint8_t(random() & 255);
  return bytes;
}

}  // namespace

TEST(CameraJitter, FixedPositionsAlternateAsNumpyTranslates) {
  const QMatrix4x4 p = Perspective();
  CameraJitterPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 100, 50)));
  pass.setInput(1, QVariant(p));
  const std::vector<double> want =
      Numbers(RunPython(kJitteredProjections, "100 50 " + MatrixText(p) + "0.25 -0.25 -0.25 0.25"));
  ASSERT_EQ(want.size(), 32u);
  for (int frame = 0; frame < 4; frame++) {
    pass.start(nullptr);
    EXPECT_EQ(pass.output(1).toInt(), frame % 2) << "frame " << frame;
    const QMatrix4x4 got = pass.output(0).value<QMatrix4x4>();
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++)
        EXPECT_NEAR(got(r, c), want[size_t((frame % 2) * 16 + r * 4 + c)], 1e-7)
            << "frame " << frame << " entry " << r << "," << c;
  }
}

TEST(CameraJitter, ModeOneJittersThirtyFramesAfterAChange) {
  const QMatrix4x4 p = Perspective();
  CameraJitterPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 100, 50)));
  pass.setInput(1, QVariant(p));
  pass.setInput(3, QVariant(false));
  pass.setInput(4, QVariant(1));
  auto jittered = [&] {
    pass.start(nullptr);
    EXPECT_EQ(pass.output(1).toInt(), -1);
    return pass.output(0).value<QMatrix4x4>() != p;
  };
  // The first frame is a change (nothing stored yet), then 29 still frames.
  for (int frame = 0; frame < 30; frame++) EXPECT_TRUE(jittered()) << "frame " << frame;
  for (int frame = 30; frame < 40; frame++) EXPECT_FALSE(jittered()) << "frame " << frame;
  // Moving the camera starts another 30 frames.
  QMatrix4x4 moved;
  moved.translate(0.0f, 0.0f, -1.0f);
  pass.setInput(2, QVariant(moved));
  for (int frame = 0; frame < 30; frame++) EXPECT_TRUE(jittered()) << "after the move " << frame;
  EXPECT_FALSE(jittered());

  // Dirty left at its default (true) jitters every frame.
  CameraJitterPass always;
  ApplyDefaults(always);
  always.setInput(0, QVariant(QRect(0, 0, 100, 50)));
  always.setInput(4, QVariant(1));
  for (int frame = 0; frame < 40; frame++) {
    always.start(nullptr);
    EXPECT_NE(always.output(0).value<QMatrix4x4>(), QMatrix4x4()) << "frame " << frame;
  }
}

TEST(CameraJitter, ModeZeroAndAnEmptyViewportPassTheProjection) {
  const QMatrix4x4 p = Perspective();
  struct Row {
    QVariant viewport;
    int mode;
  } rows[] = {{QVariant(QRect(0, 0, 100, 50)), 0},
              {QVariant(), 2},
              {QVariant(), 5},
              {QVariant(QRect(0, 0, 100, 0)), 2}};
  for (const Row &row : rows) {
    CameraJitterPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, row.viewport);
    pass.setInput(1, QVariant(p));
    pass.setInput(4, QVariant(row.mode));
    pass.start(nullptr);
    EXPECT_EQ(pass.output(0).value<QMatrix4x4>(), p) << "mode " << row.mode;
    EXPECT_EQ(pass.output(1).toInt(), row.mode == 2 ? 0 : -1);
  }
}

TEST(CameraJitter, RandomOffsetsAreUniformInsideHalfAPixel) {
  CameraJitterPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 100, 50)));
  pass.setInput(4, QVariant(3));
  std::ostringstream offsets;
  offsets.precision(9);
  for (int frame = 0; frame < 10000; frame++) {
    pass.start(nullptr);
    const QMatrix4x4 m = pass.output(0).value<QMatrix4x4>();
    // With P the identity, the shift is (2x / 100, 2y / 50) in clip space.
    offsets << m(0, 3) * 50.0 << " " << m(1, 3) * 25.0 << " ";
  }
  const std::vector<double> result = Numbers(RunPython(kUniformity, offsets.str()));
  ASSERT_EQ(result.size(), 4u);
  EXPECT_GT(result[0], 1e-3) << "x offsets";
  EXPECT_GT(result[1], 1e-3) << "y offsets";
  EXPECT_GE(result[2], -0.5);
  EXPECT_LE(result[3], 0.5);
}

class TemporalAATest : public PassTest {};

TEST_F(TemporalAATest, StillViewConvergesToTheMeanOfTheFramesAfterTheRestart) {
  const int w = 32, h = 24, n = 8;
  std::vector<std::vector<uint8_t>> images;
  std::string input = std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(n);
  for (int i = 0; i < n; i++) {
    images.push_back(RandomImage(w, h, unsigned(100 + i)));
    input += " " + ToHex(images.back());
  }
  const std::vector<uint8_t> want = FromHex(RunPython(kMeanOfFrames, input));
  TemporalAARenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, w, h)));
  pass.setInput(4, QVariant(false));
  Texture *first = nullptr;
  for (int i = 0; i < n; i++) {
    auto frame = RGBA8Texture(w, h, images[size_t(i)]);
    pass.setInput(1, textureVariant(frame.get()));
    pass.start(nullptr);
    Texture *out = readTexture(pass.output(0));
    ASSERT_NE(out, nullptr);
    if (i == 0) {
      first = out;
      EXPECT_EQ(ReadRGBA8(out), images[0]) << "the restart frame is written alone";
    }
    EXPECT_EQ(out, first) << "one accumulation texture while the size holds";
  }
  EXPECT_EQ(pass.blendedFrames(), n - 1);
  // Each blend rounds to 8 bits and the earlier rounding carries on with the
  // weight k: after 7 frames up to 0.5 x (1 + 2 + .. + 7) / 7 = 2 LSB, and
  // the rounded mean adds half of one more.
  const std::vector<uint8_t> got = ReadRGBA8(pass.accumulation());
  EXPECT_LE(MaxByteDifference(got, want, w, h, 0), 3);
  double total = 0;
  for (size_t i = 0; i < got.size(); i++) total += std::abs(int(got[i]) - int(want[i]));
  EXPECT_LT(total / double(got.size()), 1.0);
}

TEST_F(TemporalAATest, DirtyPassesThroughAndCameraChangesRestartInPlace) {
  const int w = 16, h = 8;
  const std::vector<uint8_t> a = RandomImage(w, h, 1), b = RandomImage(w, h, 2),
                             c = RandomImage(w, h, 3);
  auto ta = RGBA8Texture(w, h, a), tb = RGBA8Texture(w, h, b), tc = RGBA8Texture(w, h, c);
  TemporalAARenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, w, h)));

  // Dirty by default: the frame itself goes out.
  pass.setInput(1, textureVariant(ta.get()));
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), ta.get());
  EXPECT_EQ(pass.accumulation(), nullptr);

  pass.setInput(4, QVariant(false));
  pass.start(nullptr);  // restart: a alone
  pass.setInput(1, textureVariant(tb.get()));
  pass.start(nullptr);  // k = 0: b alone
  EXPECT_EQ(ReadRGBA8(pass.accumulation()), b);
  Texture *accumulation = pass.accumulation();

  // A dirty frame resets the count: the next still frame overwrites (k = 0).
  pass.setInput(4, QVariant(true));
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), tb.get());
  pass.setInput(4, QVariant(false));
  pass.setInput(1, textureVariant(tc.get()));
  pass.start(nullptr);
  EXPECT_EQ(ReadRGBA8(pass.accumulation()), c);

  // Moving the camera restarts without a new texture.
  QMatrix4x4 moved;
  moved.translate(1.0f, 0.0f, 0.0f);
  pass.setInput(3, QVariant(moved));
  pass.setInput(1, textureVariant(ta.get()));
  pass.start(nullptr);
  EXPECT_EQ(pass.blendedFrames(), 0);
  EXPECT_EQ(pass.accumulation(), accumulation);
  EXPECT_EQ(ReadRGBA8(pass.accumulation()), a);

  // Without a frame: transparent black.
  pass.setInput(1, QVariant());
  pass.start(nullptr);
  EXPECT_EQ(ReadRGBA8(pass.accumulation()), std::vector<uint8_t>(size_t(w * h * 4), 0));
}

TEST_F(TemporalAATest, ViewportScaleSetsTheOutputSize) {
  struct Row {
    QVariant scale, enable;
    int width, height;
  } rows[] = {
      {QVariant(2.0f), QVariant(true), 50, 25},         {QVariant(2.0f), QVariant(false), 100, 51},
      {QVariant(3.0f), QVariant(true), 33, 17},     {QVariant(0.0f), QVariant(true), 100, 51},
      {QVariant(2.0f), QVariant(), 100, 51},  // no value reads as false
      {QVariant(-2.0f), QVariant(true), 100, 51},
  };
  auto frame = RGBA8Texture(4, 4, RandomImage(4, 4, 9));
  for (const Row &row : rows) {
    TemporalAARenderPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, QVariant(QRect(0, 0, 100, 51)));
    pass.setInput(1, textureVariant(frame.get()));
    pass.setInput(4, QVariant(false));
    pass.setInput(5, row.scale);
    pass.setInput(6, row.enable);
    pass.start(nullptr);
    ASSERT_NE(pass.accumulation(), nullptr);
    EXPECT_EQ(TextureWidth(pass.accumulation()), row.width) << row.scale.toFloat();
    EXPECT_EQ(TextureHeight(pass.accumulation()), row.height) << row.scale.toFloat();
  }
}
