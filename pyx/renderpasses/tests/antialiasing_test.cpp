// FXAA on llvmpipe against numpy's measures of a rotated black square on
// white: pixels away from the edges stay as they were, the staircase of the
// edge is smoothed, alpha stays 1, and the defaults of the quality inputs.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <QDir>
#include <QTemporaryDir>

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

namespace {

// The square's image and its mask of far pixels.
struct Square {
  std::vector<uint8_t> image;
  std::string far;
};

Square MakeSquare() {
  std::istringstream lines(RunPython(kSquare, ""));
  Square s;
  std::string hex;
  lines >> hex >> s.far;
  s.image = FromHex(hex);
  return s;
}

// One SMAA frame of the pass: its output bytes (the output released).
std::vector<uint8_t> RunSMAA(SMAARenderPass &pass, Texture *frame, Texture *depth, int mode,
                             int jitterIndex, int width = kW, int height = kH) {
  pass.setInput(0, QVariant(QRect(0, 0, width, height)));
  pass.setInput(1, textureVariant(frame));
  pass.setInput(2, QVariant(mode));
  pass.setInput(5, depth ? textureVariant(depth) : QVariant());
  pass.setInput(8, QVariant(jitterIndex));
  pass.start(nullptr);
  Texture *out = readTexture(pass.output(0));
  if (!out) return {};
  std::vector<uint8_t> got = ReadRGBA8(out);
  releaseInputTexture(out);
  return got;
}

}  // namespace

TEST_F(PassTest, SMAASmoothsTheEdgeOfARotatedSquareAndLeavesTheRest) {
  const Square square = MakeSquare();
  ASSERT_EQ(square.image.size(), size_t(kW * kH * 4));
  auto frame = RGBA8Texture(kW, kH, square.image);

  SMAARenderPass pass;
  ApplyDefaults(pass);
  // Mode 1 without depth falls back to a single frame; no jitter (index
  // -1) gives the unshifted subsample position.
  const std::vector<uint8_t> got = RunSMAA(pass, frame.get(), nullptr, 1, -1);
  ASSERT_EQ(got.size(), square.image.size());
  EXPECT_EQ(pass.mode(), 0);

  int changedFar = 0, changedNear = 0;
  for (int p = 0; p < kW * kH; p++) {
    bool same = true;
    for (int c = 0; c < 4; c++)
      same = same && got[size_t(p * 4 + c)] == square.image[size_t(p * 4 + c)];
    if (square.far[size_t(p)] == '1') changedFar += !same;
    else changedNear += !same;
  }
  EXPECT_EQ(changedFar, 0) << "pixels farther than 3 pixels from an edge";
  EXPECT_GT(changedNear, 100);
  const std::vector<double> energy =
      Numbers(RunPython(kStaircase, ToHex(square.image) + " " + ToHex(got)));
  ASSERT_EQ(energy.size(), 2u);
  EXPECT_GT(energy[0], 5.0);
  EXPECT_LE(energy[1], energy[0] / 2) << "at least halved";

  // A second frame borrows a fresh output; the configuration stays.
  const int setups = pass.setups();
  EXPECT_EQ(RunSMAA(pass, frame.get(), nullptr, 1, -1), got);
  EXPECT_EQ(pass.setups(), setups);
}

TEST_F(PassTest, SMAAT2xResolvesTheMeanOfTheTwoJitteredFrames) {
  const Square square = MakeSquare();
  auto frame = RGBA8Texture(kW, kH, square.image);
  auto depth = FloatTexture(kW, kH, GL_R32F, GL_RED, std::vector<float>(size_t(kW * kH), 0.5f));

  SMAARenderPass single;
  ApplyDefaults(single);
  const std::vector<uint8_t> a = RunSMAA(single, frame.get(), nullptr, 0, 0);
  const std::vector<uint8_t> b = RunSMAA(single, frame.get(), nullptr, 0, 1);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b) << "the two subsample positions weigh the edge differently";

  SMAARenderPass temporal;
  ApplyDefaults(temporal);
  RunSMAA(temporal, frame.get(), depth.get(), 1, 0);
  EXPECT_EQ(temporal.mode(), 1);
  EXPECT_EQ(temporal.historyPosition(), 1);
  const std::vector<uint8_t> resolved = RunSMAA(temporal, frame.get(), depth.get(), 1, 1);
  EXPECT_EQ(temporal.historyPosition(), 0);
  ASSERT_EQ(resolved.size(), a.size());
  int worst = 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (i % 4 == 3) {
      EXPECT_EQ(resolved[i], 255) << "alpha at " << i / 4;
      continue;
    }
    const int mean2 = int(a[i]) + int(b[i]);
    worst = std::max(worst, std::abs(2 * int(resolved[i]) - mean2));
  }
  EXPECT_LE(worst, 4) << "within 2 LSB of the mean";
}

TEST_F(PassTest, SMAARebuildsItsObjectsWhenTheConfigurationChanges) {
  std::vector<uint8_t> grey(size_t(kW * kH * 4), 128);
  auto frame = RGBA8Texture(kW, kH, grey);
  auto depth = FloatTexture(kW, kH, GL_R32F, GL_RED, std::vector<float>(size_t(kW * kH), 0.5f));
  SMAARenderPass pass;
  ApplyDefaults(pass);
  pass.setup(nullptr);
  EXPECT_EQ(pass.setups(), 1);

  // No frame: an empty output and no rebuild.
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.start(nullptr);
  EXPECT_FALSE(pass.output(0).isValid());
  EXPECT_EQ(pass.setups(), 1);

  RunSMAA(pass, frame.get(), depth.get(), 1, 0);
  EXPECT_EQ(pass.setups(), 2) << "the size";
  RunSMAA(pass, frame.get(), depth.get(), 1, 1);
  EXPECT_EQ(pass.setups(), 2) << "same configuration";
  pass.setInput(3, QVariant(true));
  const std::vector<uint8_t> out = RunSMAA(pass, frame.get(), depth.get(), 1, 0);
  EXPECT_EQ(pass.setups(), 3) << "transparency";
  EXPECT_EQ(out[0], 128) << "a flat frame stays flat";
  pass.setInput(4, textureVariant(frame.get()));
  RunSMAA(pass, frame.get(), depth.get(), 1, 0);
  EXPECT_EQ(pass.setups(), 4) << "predication";
  RunSMAA(pass, frame.get(), nullptr, 1, 0);
  EXPECT_EQ(pass.setups(), 5) << "no depth: single frame";

  // The weights program sees the subsample indices of the jitter index.
  struct Row {
    int jitter;
    float index;
  } rows[] = {{0, 1.0f}, {1, 2.0f}, {7, 0.0f}};
  for (const Row &row : rows) {
    RunSMAA(pass, frame.get(), nullptr, 0, row.jitter);
    const unsigned id = pass.program(1)->shaderProgramID();
    GLfloat v[4] = {-1, -1, -1, -1};
    glGetUniformfv(id, glGetUniformLocation(id, "u_SubsampleIndice"), v);
    EXPECT_EQ(v[0], row.index) << row.jitter;
    EXPECT_EQ(v[3], 0.0f);
  }
  pass.teardown(nullptr);
}

TEST_F(PassTest, SMAAStagesPassTheReferenceCompiler) {
  std::vector<uint8_t> grey(size_t(8 * 8 * 4), 90);
  auto frame = RGBA8Texture(8, 8, grey);
  auto depth = FloatTexture(8, 8, GL_R32F, GL_RED, std::vector<float>(64, 0.5f));
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Temporal with transparency and predication, temporal alone, single.
  struct Row {
    const char *name;
    bool transparency, predicate, depth;
  } rows[] = {{"tpd", true, true, true}, {"t", false, false, true}, {"s", false, false, false}};
  int expected = 0;
  for (const Row &row : rows) {
    SMAARenderPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, QVariant(QRect(0, 0, 8, 8)));
    pass.setInput(1, textureVariant(frame.get()));
    pass.setInput(3, QVariant(row.transparency));
    if (row.predicate) pass.setInput(4, textureVariant(frame.get()));
    if (row.depth) pass.setInput(5, textureVariant(depth.get()));
    pass.start(nullptr);
    releaseInputTexture(readTexture(pass.output(0)));
    for (int i = 0; i < 5; i++) {
      ASSERT_NE(pass.program(i), nullptr);
      EXPECT_TRUE(pass.program(i)->isLinked()) << row.name << " " << i;
      pass.program(i)->dumpShaderSources(dir.path() + "/" + row.name + QString::number(i) +
                                         "_%1_%2");
      expected += 2;
    }
  }
  const QStringList files = QDir(dir.path()).entryList(QDir::Files);
  EXPECT_EQ(files.size(), expected);
  for (const QString &file : files) {
    const std::string stage = file.contains("_VS_") ? "vert" : "frag";
    const std::string command = "glslangValidator -S " + stage + " " +
                                (dir.path() + "/" + file).toStdString() + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << file.toStdString() << ":\n" << out;
  }
}

TEST_F(PassTest, SMAAUploadsTheGeneratedTables) {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  SMAARenderPass pass;
  pass.setup(nullptr);
  ASSERT_NE(pass.areaTexture(), nullptr);
  ASSERT_NE(pass.searchTexture(), nullptr);
  std::vector<uint8_t> bytes(size_t(160 * 560 * 2 + 64 * 16));
  GLint alignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  {
    AutoBinder bound(pass.areaTexture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_UNSIGNED_BYTE, bytes.data());
  }
  {
    AutoBinder bound(pass.searchTexture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, bytes.data() + 160 * 560 * 2);
  }
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  GLint unpack = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
  EXPECT_EQ(unpack, 4) << "the upload restores the alignment";
  // The generator's own bytes, written afresh.
  const char script[] = R"(
import os, subprocess, sys, tempfile
gen = os.path.join(os.environ['ORVAN_SOURCE_DIR'], 'pyx', 'renderpasses', 'antialiasing',
                   'smaatables.py')
p = os.path.join(tempfile.mkdtemp(), 't')
subprocess.run([sys.executable, gen, '--raw', p], check=True)
print(open(p, 'rb').read().hex())
)";
  std::istringstream lines(RunPython(script, ""));
  std::string hex;
  lines >> hex;
  EXPECT_TRUE(FromHex(hex) == bytes);
  pass.teardown(nullptr);
  EXPECT_EQ(pass.areaTexture(), nullptr);
}

TEST_F(PassTest, SMAAT2xDropsTheHistoryWhenTheCameraMoves) {
  // Frame 2 is frame 1 moved 4 pixels right by the camera: the velocities
  // say so, the velocity measures differ, and the resolve keeps frame 2.
  const Square square = MakeSquare();
  std::vector<uint8_t> moved(square.image.size());
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++)
      for (int c = 0; c < 4; c++)
        moved[size_t(((y * kW) + x) * 4 + c)] =
            square.image[size_t(((y * kW) + std::max(x - 4, 0)) * 4 + c)];
  auto first = RGBA8Texture(kW, kH, square.image);
  auto second = RGBA8Texture(kW, kH, moved);
  auto depth = FloatTexture(kW, kH, GL_R32F, GL_RED, std::vector<float>(size_t(kW * kH), 0.5f));

  SMAARenderPass single;
  ApplyDefaults(single);
  const std::vector<uint8_t> alone = RunSMAA(single, second.get(), nullptr, 0, 1);

  SMAARenderPass temporal;
  ApplyDefaults(temporal);
  RunSMAA(temporal, first.get(), depth.get(), 1, 0);
  QMatrix4x4 camera;
  camera.translate(8.0f / kW, 0.0f, 0.0f);  // 4 pixels in clip space
  temporal.setInput(6, QVariant(camera));
  const std::vector<uint8_t> got = RunSMAA(temporal, second.get(), depth.get(), 1, 1);
  ASSERT_EQ(got.size(), alone.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (i % 4 != 3) worst = std::max(worst, std::abs(int(got[i]) - int(alone[i])));
  EXPECT_LE(worst, 1) << "no ghost of the first frame";
}

namespace {

constexpr int kEdgeW = 96, kEdgeH = 64;

// Half planes y < m x + b (or, transposed, x < m y + b) through the middle
// of a 96 x 64 image, sampled at pixel centres: black inside, white out.
// Prints per case the RGBA8 image (rows from the bottom) as hex and the
// exact share of each pixel inside the plane, times 255, as hex: the
// integral over the pixel's columns of the clamped height of the line.
const char kHalfPlanes[] = R"(
import sys, numpy as np
w, h = 96, 64
def ramp(t):  # antiderivative of clamp(t, 0, 1)
    return np.where(t < 0, 0.0, np.where(t > 1, t - 0.5, t * t / 2))
for line in sys.stdin.read().split('\n'):
    if not line.strip():
        continue
    m, transposed = float(line.split()[0]), line.split()[1] == '1'
    W, H = (h, w) if transposed else (w, h)
    b = H / 2 + 0.37 - m * W / 2
    js, iS = np.mgrid[0:H, 0:W].astype(float)
    inside = js + 0.5 < m * (iS + 0.5) + b
    h0, h1 = m * iS + b - js, m * (iS + 1) + b - js
    cover = (ramp(h1) - ramp(h0)) / m
    if transposed:
        inside, cover = inside.T, cover.T
    img = np.full((h, w, 4), 255, np.uint8)
    img[inside, :3] = 0
    print(img.tobytes().hex(), np.round(np.clip(cover, 0, 1) * 255).astype(np.uint8).tobytes().hex())
)";

}  // namespace

// The output of one single-frame SMAA pass, unjittered, on an RGBA8 image.
std::vector<uint8_t> SingleFrameSMAA(SMAARenderPass &pass, const std::vector<uint8_t> &image,
                                     int width, int height) {
  auto frame = RGBA8Texture(width, height, image);
  return RunSMAA(pass, frame.get(), nullptr, 0, -1, width, height);
}

// The image turned left to right (RGBA8, rows of width pixels).
std::vector<uint8_t> Mirrored(const std::vector<uint8_t> &image, int width) {
  std::vector<uint8_t> out(image.size());
  const size_t rows = image.size() / size_t(width * 4);
  for (size_t y = 0; y < rows; y++)
    for (size_t x = 0; x < size_t(width); x++)
      for (size_t c = 0; c < 4; c++)
        out[(y * size_t(width) + x) * 4 + c] =
            image[(y * size_t(width) + size_t(width) - 1 - x) * 4 + c];
  return out;
}

TEST_F(PassTest, SMAABringsSlantedEdgesTowardsTheirCoverage) {
  // Near horizontal and near vertical edges (the two-pixel searches, the
  // area table and the corners) and near diagonal ones (both kinds of
  // diagonal staircase), each also turned left to right: the output must
  // turn with it (away from the border, where edges that run off the image
  // are clamped on one side only), and its distance from the exact coverage
  // must fall to a third or less of the aliased image's.
  struct Case {
    double slope;
    bool transposed;
  } cases[] = {{0.15, false}, {-0.4, true}, {0.85, false}, {0.8, true}};
  std::string input;
  for (const Case &c : cases) input += std::to_string(c.slope) + (c.transposed ? " 1\n" : " 0\n");
  std::istringstream lines(RunPython(kHalfPlanes, input));
  SMAARenderPass pass;
  ApplyDefaults(pass);
  for (const Case &c : cases) {
    std::string imageHex, coverHex;
    lines >> imageHex >> coverHex;
    const std::vector<uint8_t> image = FromHex(imageHex), cover = FromHex(coverHex);
    ASSERT_EQ(image.size(), size_t(kEdgeW * kEdgeH * 4));
    const std::vector<uint8_t> got = SingleFrameSMAA(pass, image, kEdgeW, kEdgeH);
    const std::vector<uint8_t> turned =
        SingleFrameSMAA(pass, Mirrored(image, kEdgeW), kEdgeW, kEdgeH);
    ASSERT_EQ(got.size(), image.size());
    EXPECT_LE(MaxByteDifference(Mirrored(turned, kEdgeW), got, kEdgeW, kEdgeH, 8), 1)
        << c.slope << (c.transposed ? " transposed" : "");
    // Mean distance from the coverage, away from the image's border.
    double before = 0, after = 0;
    for (int y = 4; y < kEdgeH - 4; y++)
      for (int x = 4; x < kEdgeW - 4; x++) {
        const int p = y * kEdgeW + x;
        const double want = 1.0 - cover[size_t(p)] / 255.0;
        before += std::abs(image[size_t(p * 4 + 1)] / 255.0 - want);
        after += std::abs(got[size_t(p * 4 + 1)] / 255.0 - want);
      }
    EXPECT_LT(after, before / 3) << c.slope << (c.transposed ? " transposed" : "");
  }
}
