// The background passes on llvmpipe: the gradient against numpy's row mix,
// the lat-long sky against numpy's view directions through the inverse
// projection and camera, cube maps from PNGs written by ImageMagick seen
// along the six axes, and the loader's cache of path sets.
#include <cmath>
#include <sstream>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/texture.h>
#include <pyx/renderpasses/background.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Reads "w h top(r g b a) bottom(r g b a)" (0-255) and prints the rows'
// colours, bottom row first, mixed at the row centres.
const char kGradientRows[] = R"(
import sys, numpy as np
v = [float(t) for t in sys.stdin.read().split()]
w, h = int(v[0]), int(v[1])
top, bottom = np.array(v[2:6]) / 255, np.array(v[6:10]) / 255
t = (np.arange(h) + 0.5) / h
rows = bottom[None, :] * (1 - t[:, None]) + top[None, :] * t[:, None]
print(" ".join(repr(float(x)) for x in rows.astype(np.float32).ravel()))
)";

// Reads "w h P(16, row-major) C(16)" and prints, per pixel from the bottom
// row, the lat-long coordinates of its view direction.
const char kLatLongOfPixels[] = R"(
import sys, numpy as np
v = [float(t) for t in sys.stdin.read().split()]
w, h = int(v[0]), int(v[1])
P = np.array(v[2:18]).reshape(4, 4)
C = np.array(v[18:34]).reshape(4, 4)
invP, invC = np.linalg.inv(P), np.linalg.inv(C)
ys, xs = np.mgrid[0:h, 0:w]
ndc = np.stack([(xs + 0.5) / w * 2 - 1, (ys + 0.5) / h * 2 - 1, np.zeros_like(xs, float),
                np.ones_like(xs, float)], axis=-1)
eye = ndc @ invP.T
d = eye[..., :3] / eye[..., 3:]
d /= np.linalg.norm(d, axis=-1, keepdims=True)
world = d @ invC[:3, :3].T
world /= np.linalg.norm(world, axis=-1, keepdims=True)
phi = np.arctan2(-world[..., 2], world[..., 0]) + np.pi / 2
theta = np.arcsin(world[..., 1])
uv = np.stack([phi / 2, theta], axis=-1) / np.pi + 0.5
print(" ".join(repr(float(x)) for x in uv.ravel()))
)";

// Writes six solid-colour PNGs with ImageMagick into the folder given and
// prints their names.
const char kSolidFaces[] = R"(
import sys, subprocess
folder, *colors = sys.stdin.read().split()
names = []
for i, c in enumerate(colors):
    name = "%s/face%d.png" % (folder, i)
    subprocess.run(["convert", "-size", "4x4", "xc:" + c, "PNG32:" + name], check=True)
    names.append(name)
print(" ".join(names))
)";

}  // namespace

TEST_F(PassTest, GradientMixesTheColoursByRowAsNumpyDoes) {
  struct Row {
    QVariant top, bottom;
    QColor wantTop, wantBottom;
  } rows[] = {
      // The defaults.
      {QVariant(), QVariant(), QColor(64, 64, 64, 255), QColor(153, 153, 153, 255)},
      {QVariant(QColor(255, 0, 10, 40)), QVariant(QColor(0, 200, 30, 255)),
       QColor(255, 0, 10, 40), QColor(0, 200, 30, 255)},
  };
  const int w = 7, h = 40;
  for (const Row &row : rows) {
    GradientRenderPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, QVariant(QRect(0, 0, w, h)));
    if (row.top.isValid()) pass.setInput(1, row.top);
    if (row.bottom.isValid()) pass.setInput(2, row.bottom);
    pass.start(nullptr);
    Texture *out = readTexture(pass.output(0));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(pass.errorCode(), 0u);
    std::ostringstream in;
    const QColor &t = row.wantTop, &b = row.wantBottom;
    in << w << " " << h << " " << t.red() << " " << t.green() << " " << t.blue() << " "
       << t.alpha() << " " << b.red() << " " << b.green() << " " << b.blue() << " " << b.alpha();
    const std::vector<double> want = Numbers(RunPython(kGradientRows, in.str()));
    const std::vector<float> got = ReadFloats(out);
    ASSERT_EQ(got.size(), size_t(w * h * 4));
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        for (int c = 0; c < 4; c++)
          ASSERT_NEAR(got[size_t((y * w + x) * 4 + c)], want[size_t(y * 4 + c)], 1e-6)
              << "pixel " << x << "," << y << " channel " << c;
  }
}

TEST_F(PassTest, GradientFlatFillAndNoTopColour) {
  GradientRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 4, 3)));
  pass.setInput(1, QVariant(QColor(51, 102, 204, 0)));
  pass.setInput(2, QVariant());
  pass.start(nullptr);
  Texture *out = readTexture(pass.output(0));
  ASSERT_NE(out, nullptr);
  const std::vector<float> got = ReadFloats(out);
  for (size_t i = 0; i < got.size(); i += 4) {
    EXPECT_FLOAT_EQ(got[i], 0.2f);
    EXPECT_FLOAT_EQ(got[i + 1], 0.4f);
    EXPECT_FLOAT_EQ(got[i + 2], 0.8f);
    EXPECT_FLOAT_EQ(got[i + 3], 1.0f) << "the top colour's alpha is not used";
  }
  // No top colour: nothing drawn, the same texture published with what it held.
  pass.setInput(1, QVariant());
  pass.start(nullptr);
  EXPECT_EQ(readTexture(pass.output(0)), out);
  EXPECT_EQ(ReadFloats(out), got);
  // A new size gives a new texture of that size.
  pass.setInput(0, QVariant(QRect(0, 0, 9, 5)));
  pass.start(nullptr);
  EXPECT_EQ(TextureWidth(readTexture(pass.output(0))), 9);
  EXPECT_EQ(TextureHeight(readTexture(pass.output(0))), 5);
}

TEST_F(PassTest, LatLongSkyLooksUpTheViewDirectionAsNumpyDoes) {
  const int w = 48, h = 32, mw = 64, mh = 32;
  // Each texel holds its own centre's coordinates.
  std::vector<float> coordinates;
  for (int j = 0; j < mh; j++)
    for (int i = 0; i < mw; i++) {
      coordinates.push_back((float(i) + 0.5f) / float(mw));
      coordinates.push_back((float(j) + 0.5f) / float(mh));
    }
  auto map = FloatTexture(mw, mh, GL_RG32F, GL_RG, coordinates);
  {
    // The pass sets the minification filter; magnification is the map's own.
    AutoBinder bound(map.get());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  auto frame = FloatTexture(w, h, GL_RGBA32F, GL_RGBA, {});
  QMatrix4x4 projection;
  projection.perspective(70.0f, float(w) / float(h), 0.1f, 100.0f);
  QMatrix4x4 camera;
  camera.rotate(30.0f, 0.3f, 1.0f, 0.2f);
  camera.translate(1.0f, -2.0f, 3.0f);

  SkyboxRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, w, h)));
  pass.setInput(1, QVariant(projection));
  pass.setInput(2, QVariant(camera));
  pass.setInput(4, textureVariant(map.get()));
  pass.setInput(6, textureVariant(frame.get()));
  pass.start(nullptr);
  ASSERT_EQ(readTexture(pass.output(0)), frame.get());

  const std::vector<double> uv = Numbers(RunPython(
      kLatLongOfPixels, std::to_string(w) + " " + std::to_string(h) + " " + MatrixText(projection) +
                            MatrixText(camera)));
  ASSERT_EQ(uv.size(), size_t(w * h * 2));
  const std::vector<float> got = ReadFloats(frame.get());
  int compared = 0;
  for (int p = 0; p < w * h; p++) {
    const double u = uv[size_t(p * 2)] - std::floor(uv[size_t(p * 2)]), v = uv[size_t(p * 2 + 1)];
    // Filtering across the seam or the clamped rows mixes other texels.
    if (u < 1.0 / mw || u > 1.0 - 1.0 / mw || v < 0.5 / mh || v > 1.0 - 0.5 / mh) continue;
    EXPECT_NEAR(got[size_t(p * 4)], u, 1e-3) << "pixel " << p;
    EXPECT_NEAR(got[size_t(p * 4 + 1)], v, 1e-3) << "pixel " << p;
    compared++;
  }
  EXPECT_GT(compared, w * h * 3 / 4);
  EXPECT_EQ(pass.programsBuilt(), 3);
  pass.setInput(0, QVariant(QRect(0, 0, w / 2, h / 2)));
  pass.setInput(6, QVariant());
  pass.start(nullptr);
  EXPECT_EQ(pass.programsBuilt(), 6) << "a new size rebuilds the programs";
  releaseInputTexture(readTexture(pass.output(0)));
}

namespace {

// The colour the sky box shows at the centre of a view along the direction.
std::vector<float> CentreColour(Texture *cubemap, const QVector3D &direction) {
  QMatrix4x4 projection, camera;
  projection.perspective(30.0f, 1.0f, 0.1f, 10.0f);
  const QVector3D up = std::abs(direction.y()) > 0.5f ? QVector3D(0, 0, 1) : QVector3D(0, 1, 0);
  camera.lookAt(QVector3D(0, 0, 0), direction, up);
  auto frame = FloatTexture(8, 8, GL_RGBA32F, GL_RGBA, {});
  SkyboxRenderPass sky;
  ApplyDefaults(sky);
  sky.setInput(0, QVariant(QRect(0, 0, 8, 8)));
  sky.setInput(1, QVariant(projection));
  sky.setInput(2, QVariant(camera));
  sky.setInput(3, textureVariant(cubemap));
  sky.setInput(6, textureVariant(frame.get()));
  sky.start(nullptr);
  const std::vector<float> pixels = ReadFloats(frame.get());
  const size_t centre = size_t((4 * 8 + 4) * 4);
  return {pixels[centre], pixels[centre + 1], pixels[centre + 2], pixels[centre + 3]};
}

struct Face {
  QVector3D direction;
  std::vector<float> colour;
};

// The six faces in input order (+X, -X, +Y, -Y, +Z, -Z) and their colours.
const char *const kColours[6] = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff"};
const Face kFaces[6] = {{{1, 0, 0}, {1, 0, 0, 1}},  {{-1, 0, 0}, {0, 1, 0, 1}},
                        {{0, 1, 0}, {0, 0, 1, 1}},  {{0, -1, 0}, {1, 1, 0, 1}},
                        {{0, 0, 1}, {1, 0, 1, 1}},  {{0, 0, -1}, {0, 1, 1, 1}}};

std::vector<std::string> WriteFaces(const QString &folder, bool reversed) {
  std::string in = folder.toStdString();
  for (int i = 0; i < 6; i++) in += std::string(" ") + kColours[reversed ? 5 - i : i];
  std::istringstream names(RunPython(kSolidFaces, in));
  std::vector<std::string> list;
  for (std::string n; names >> n;) list.push_back(n);
  return list;
}

void SetPaths(CubemapLoaderRenderPass &pass, const std::vector<std::string> &paths) {
  for (int i = 0; i < 6; i++) pass.setInput(i, QVariant(QString::fromStdString(paths[size_t(i)])));
}

void ExpectFaces(Texture *cubemap, bool reversed, const char *what) {
  for (int i = 0; i < 6; i++) {
    const std::vector<float> got = CentreColour(cubemap, kFaces[i].direction);
    const std::vector<float> &want = kFaces[reversed ? 5 - i : i].colour;
    for (int c = 0; c < 4; c++) EXPECT_NEAR(got[size_t(c)], want[size_t(c)], 1e-3) << what << " face " << i;
  }
}

}  // namespace

TEST_F(PassTest, CubemapsFromImageMagickFacesAreReadOncePerPathSet) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
  const std::vector<std::string> a = WriteFaces(dir.path() + "/a", false);
  const std::vector<std::string> b = WriteFaces(dir.path() + "/b", true);
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);

  CubemapLoaderRenderPass loader;
  ApplyDefaults(loader);
  SetPaths(loader, a);
  loader.start(nullptr);
  Texture *first = readTexture(loader.output(0));
  ASSERT_NE(first, nullptr);
  ExpectFaces(first, false, "set a");
  loader.start(nullptr);
  EXPECT_EQ(readTexture(loader.output(0)), first);
  SetPaths(loader, b);
  loader.start(nullptr);
  Texture *second = readTexture(loader.output(0));
  ExpectFaces(second, true, "set b");
  EXPECT_EQ(loader.cubemapsBuilt(), 2);

  // The files are gone: switching back and forth reads nothing again.
  for (const auto &p : a) QFile::remove(QString::fromStdString(p));
  for (const auto &p : b) QFile::remove(QString::fromStdString(p));
  SetPaths(loader, a);
  loader.start(nullptr);
  EXPECT_EQ(readTexture(loader.output(0)), first);
  ExpectFaces(first, false, "set a from the cache");
  SetPaths(loader, b);
  loader.start(nullptr);
  EXPECT_EQ(readTexture(loader.output(0)), second);
  EXPECT_EQ(loader.cubemapsBuilt(), 2);

  // Paths that join to the same text when the cut moves are another set;
  // as none exists, every face is transparent.
  std::vector<std::string> moved = a;
  moved[0] = a[0].substr(0, a[0].size() - 3);      // +X loses "png"
  moved[2] = "png" + a[2];                          // +Y, next in key order, gains it
  SetPaths(loader, moved);
  loader.start(nullptr);
  EXPECT_EQ(loader.cubemapsBuilt(), 3);
  EXPECT_EQ(CentreColour(readTexture(loader.output(0)), {1, 0, 0}),
            (std::vector<float>{0, 0, 0, 0}));
}

TEST_F(PassTest, SkyBackgroundWinsOverTheCubemapAndIsMadeLinear) {
  auto image = RGBA8Texture(2, 2, std::vector<uint8_t>(16, 128));
  auto cubemap = RGBA8Texture(1, 1, {255, 0, 0, 255});  // never sampled
  auto frame = FloatTexture(4, 4, GL_RGBA32F, GL_RGBA, {});
  SkyboxRenderPass sky;
  ApplyDefaults(sky);
  sky.setInput(0, QVariant(QRect(0, 0, 4, 4)));
  sky.setInput(3, textureVariant(cubemap.get()));
  sky.setInput(5, textureVariant(image.get()));
  sky.setInput(6, textureVariant(frame.get()));
  sky.start(nullptr);
  const float linear = float(std::pow(128.0 / 255.0, 2.2));
  const std::vector<float> got = ReadFloats(frame.get());
  for (size_t i = 0; i < got.size(); i += 4) {
    EXPECT_NEAR(got[i], linear, 1e-4);
    EXPECT_NEAR(got[i + 3], 128.0 / 255.0, 1e-4) << "alpha stays as it is";
  }
}
