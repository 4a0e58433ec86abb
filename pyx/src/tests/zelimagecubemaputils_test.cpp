// Cube-map utilities on a real context.  Every face texel is checked
// against the direction GL's cube-map lookup gives that texel (the face
// selection table of OpenGL): a panorama and a sphere image of
// analytic colours, crosses of random texels in both layouts, and the
// marker colour of a face left undrawn.  The convolutions are compared with
// numpy's evaluation of the same sample grid over a cube with a white +Y
// face, and must keep a constant cube constant.
#include <math.h>

#include <memory>
#include <random>
#include <sstream>

#include <pyx/gl/texture.h>
#include <pyx/gl/zelimagecubemaputils.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;
using namespace Velmont::Pyx::ZelImageCubemapUtils;

namespace {

constexpr double kPi = 3.14159265358979;

// The direction through texel (i, j) of face f of a size x size face: the
// (sc, tc, ma) table of OpenGL's face selection inverted at the texel centre.
void FaceDirection(int f, int i, int j, int size, double d[3]) {
  const double sc = 2.0 * (i + 0.5) / size - 1.0, tc = 2.0 * (j + 0.5) / size - 1.0;
  const double table[6][3] = {{1, -tc, -sc}, {-1, -tc, sc}, {sc, 1, tc}, {sc, -1, -tc}, {sc, -tc, 1}, {-sc, -tc, -1}};
  const double n = sqrt(table[f][0] * table[f][0] + table[f][1] * table[f][1] + table[f][2] * table[f][2]);
  for (int c = 0; c < 3; c++) d[c] = table[f][c] / n;
}

std::unique_ptr<Texture> Texture2D(int w, int h, GLenum internalFormat, GLenum type, const void *data) {
  auto t = std::make_unique<Texture>();
  t->setTarget(GL_TEXTURE_2D);
  AutoBinder bound(t.get());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), w, h, 0, GL_RGBA, type, data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  return t;
}

GLint CubeLevel(Texture *t, GLenum name) {
  AutoBinder bound(t);
  GLint v = 0;
  glGetTexLevelParameteriv(t->target() == GL_TEXTURE_CUBE_MAP ? GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X) : t->target(), 0,
                           name, &v);
  return v;
}

// Level 0 of face f (of a cube map) or of every layer (of an array), RGBA.
template <typename T>
std::vector<T> Face(Texture *t, int f, GLenum type) {
  AutoBinder bound(t);
  const size_t size = size_t(CubeLevel(t, GL_TEXTURE_WIDTH));
  const bool array = t->target() == GL_TEXTURE_CUBE_MAP_ARRAY;
  std::vector<T> v(size * size * 4 * (array ? size_t(CubeLevel(t, GL_TEXTURE_DEPTH)) : 1));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(array ? GLenum(GL_TEXTURE_CUBE_MAP_ARRAY) : GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f), 0, GL_RGBA,
                type, v.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return v;
}

bool Logged(const MessageCapture &capture, const std::string &text) {
  for (const std::string &t : capture.texts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Every texel of every face of a float cube within 2/255 of the colour that
// expected gives its direction (false: not checked); the count checked.
template <typename Expected>
int ExpectFaceColours(Texture *cube, Expected expected) {
  const int size = CubeLevel(cube, GL_TEXTURE_WIDTH);
  int checked = 0;
  for (int f = 0; f < 6; f++) {
    const std::vector<float> face = Face<float>(cube, f, GL_FLOAT);
    double worst = 0;
    for (int j = 0; j < size; j++) {
      for (int i = 0; i < size; i++) {
        double d[3], rgb[3];
        FaceDirection(f, i, j, size, d);
        if (!expected(d, rgb)) continue;
        checked++;
        for (int c = 0; c < 3; c++) worst = fmax(worst, fabs(face[(size_t(j) * size + i) * 4 + c] - rgb[c]));
      }
    }
    EXPECT_LT(worst, 2.0 / 255) << "face " << f;
  }
  return checked;
}

TEST(CubemapTypes, TextsAndFileTypes) {
  const char *texts[] = {"None", "Cubemap", "Sphere", "LatLong", "Linear", "Cross"};
  for (int t = 0; t < 6; t++) {
    EXPECT_EQ(typeAsString(ZelImageCubemapSourceType(t)).toStdString(), texts[t]);
    EXPECT_EQ(typeFromString(QString::fromLatin1(texts[t])), t);
  }
  EXPECT_EQ(typeFromString("cross"), SourceNone);
  EXPECT_EQ(typeAsString(ZelImageCubemapSourceType(9)).toStdString(), "Unknown");
  EXPECT_EQ(supportedTypes(), (QList<ZelImageCubemapSourceType>{SourceNone, SourceLatLong, SourceCross}));
  EXPECT_TRUE(canFileSupport3DCubemap("/maps/sky.DDS"));
  EXPECT_TRUE(canFileSupport3DCubemap("sky.dds"));
  EXPECT_FALSE(canFileSupport3DCubemap("sky.ktx"));
  EXPECT_FALSE(canFileSupport3DCubemap("dds"));
}

class Cubemaps : public GLTest {};

// A panorama whose texel holds (d + 1) / 2 of its own direction.
TEST_F(Cubemaps, APanoramaGivesEveryFaceTexelItsDirection) {
  const int w = 1024, h = 512;
  std::vector<float> texels;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const double u = (x + 0.5) / w, v = (y + 0.5) / h;
      const double d[3] = {sin(kPi * v) * cos(2 * kPi * u), cos(kPi * v), sin(kPi * v) * sin(2 * kPi * u)};
      for (double c : d) texels.push_back(float((c + 1) / 2));
      texels.push_back(1.0f);
    }
  }
  std::unique_ptr<Texture> source = Texture2D(w, h, GL_RGBA32F, GL_FLOAT, texels.data());
  std::unique_ptr<Texture> cube(createGLCubemapFromTexture(source.get(), SourceLatLong, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear));
  ASSERT_TRUE(cube);
  EXPECT_EQ(cube->target(), GLenum(GL_TEXTURE_CUBE_MAP));
  const int size = CubeLevel(cube.get(), GL_TEXTURE_WIDTH);
  ASSERT_EQ(size, 256);
  EXPECT_EQ(CubeLevel(cube.get(), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F);
  const int checked = ExpectFaceColours(cube.get(), [](const double d[3], double rgb[3]) {
    if (fabs(d[1]) > 0.95 || (d[0] > 0 && fabs(atan2(d[2], d[0])) < 0.02)) return false;  // poles, seam
    for (int c = 0; c < 3; c++) rgb[c] = (d[c] + 1) / 2;
    return true;
  });
  EXPECT_GT(checked, 6 * size * size * 3 / 4);
  // Faces are a quarter of the width, at most 512.
  std::unique_ptr<Texture> wide = Texture2D(2048 * 2, 2, GL_RGBA8, GL_UNSIGNED_BYTE, nullptr);
  std::unique_ptr<Texture> wideCube(createGLCubemapFromTexture(wide.get(), SourceLatLong, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear));
  ASSERT_TRUE(wideCube);
  EXPECT_EQ(CubeLevel(wideCube.get(), GL_TEXTURE_WIDTH), 512);
  EXPECT_EQ(CubeLevel(wideCube.get(), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA8);
}

// A sphere image whose texel holds its own (u, v).
TEST_F(Cubemaps, ASphereImageGivesEveryFaceTexelItsSphereCoordinate) {
  const int n = 256;
  std::vector<float> texels;
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) texels.insert(texels.end(), {(x + 0.5f) / n, (y + 0.5f) / n, 0.25f, 1.0f});
  std::unique_ptr<Texture> source = Texture2D(n, n, GL_RGBA32F, GL_FLOAT, texels.data());
  std::unique_ptr<Texture> cube(createGLCubemapFromTexture(source.get(), SourceSphere, GL_TEXTURE_CUBE_MAP, ColorSpaceSRGB));
  ASSERT_TRUE(cube);
  const int size = CubeLevel(cube.get(), GL_TEXTURE_WIDTH);
  ASSERT_EQ(size, 512);
  ExpectFaceColours(cube.get(), [](const double d[3], double rgb[3]) {
    rgb[0] = 0.5 * d[0] + 0.5;
    rgb[1] = 0.5 * d[1] + 0.5;
    rgb[2] = 0.25;
    return true;
  });
}

// Crosses of random texels: each face texel is the cross texel that the
// face's cell and terms name, exactly (nearest filtering at texel centres).
TEST_F(Cubemaps, CrossesGiveEachFaceItsCell) {
  struct Case {
    int w, h, layout;
  } cases[] = {{32, 24, 0}, {24, 32, 1}};
  std::mt19937 random(106);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    std::vector<unsigned char> texels(size_t(c.w) * c.h * 4);
    for (auto &t : texels) t = static_cast<unsigned char>(random());
    std::unique_ptr<Texture> source = Texture2D(c.w, c.h, GL_RGBA8, GL_UNSIGNED_BYTE, texels.data());
    std::unique_ptr<Texture> cube(createGLCubemapFromTexture(source.get(), SourceCross, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear));
    ASSERT_TRUE(cube);
    const int size = CubeLevel(cube.get(), GL_TEXTURE_WIDTH);
    ASSERT_EQ(size, 8);
    const int columns = c.layout ? 3 : 4, rows = c.layout ? 4 : 3;
    // Cells and the terms (a, b) from the unnormalised direction n.
    const int cells[2][6][2] = {{{2, 1}, {0, 1}, {1, 0}, {1, 2}, {1, 1}, {3, 1}},
                                {{2, 1}, {0, 1}, {1, 0}, {1, 2}, {1, 1}, {1, 3}}};
    for (int f = 0; f < 6; f++) {
      const std::vector<unsigned char> face = Face<unsigned char>(cube.get(), f, GL_UNSIGNED_BYTE);
      int wrong = 0;
      for (int j = 0; j < size; j++) {
        for (int i = 0; i < size; i++) {
          double d[3];
          FaceDirection(f, i, j, size, d);
          const double m = fmax(fabs(d[0]), fmax(fabs(d[1]), fabs(d[2])));
          const double n[3] = {d[0] / m, d[1] / m, d[2] / m};
          const double ab[6][2] = {{-n[2], -n[1]}, {n[2], -n[1]}, {n[0], n[2]}, {n[0], -n[2]}, {n[0], -n[1]},
                                   {c.layout ? n[0] : -n[0], c.layout ? n[1] : -n[1]}};
          const double u = (2 * cells[c.layout][f][0] + 1 + ab[f][0]) / (2 * columns);
          const double v = (2 * cells[c.layout][f][1] + 1 + ab[f][1]) / (2 * rows);
          const size_t texel = size_t(floor(v * c.h)) * c.w + size_t(floor(u * c.w));
          for (int k = 0; k < 3; k++) wrong += face[(size_t(j) * size + i) * 4 + k] != texels[texel * 4 + k];
        }
      }
      EXPECT_EQ(wrong, 0) << "face " << f;
    }
  }
  // Face sizes: a quarter of the larger side, at most 512; a square image
  // is refused.
  std::unique_ptr<Texture> large = Texture2D(4096, 3072, GL_RGBA8, GL_UNSIGNED_BYTE, nullptr);
  std::unique_ptr<Texture> largeCube(createGLCubemapFromTexture(large.get(), SourceCross, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear));
  ASSERT_TRUE(largeCube);
  EXPECT_EQ(CubeLevel(largeCube.get(), GL_TEXTURE_WIDTH), 512);
  std::unique_ptr<Texture> tall = Texture2D(768, 1024, GL_RGBA8, GL_UNSIGNED_BYTE, nullptr);
  std::unique_ptr<Texture> tallCube(createGLCubemapFromTexture(tall.get(), SourceCross, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear));
  ASSERT_TRUE(tallCube);
  EXPECT_EQ(CubeLevel(tallCube.get(), GL_TEXTURE_WIDTH), 256);
  std::unique_ptr<Texture> square = Texture2D(64, 64, GL_RGBA8, GL_UNSIGNED_BYTE, nullptr);
  std::unique_ptr<Texture> narrow = Texture2D(3, 2, GL_RGBA8, GL_UNSIGNED_BYTE, nullptr);
  MessageCapture capture;
  const int alive = Texture::NumAlive();
  EXPECT_EQ(createGLCubemapFromTexture(square.get(), SourceCross, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear), nullptr);
  EXPECT_TRUE(Logged(capture, "[ !! ] Texture(64,64) not a 4:3 or 3:4 image. Cannot load cubemap."));
  // A source too narrow for faces of a texel makes nothing.
  EXPECT_EQ(createGLCubemapFromTexture(narrow.get(), SourceLatLong, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear), nullptr);
  EXPECT_TRUE(Logged(capture, "[ !! ] Texture(3,2) too small for a cubemap."));
  for (ZelImageCubemapSourceType t : {SourceNone, SourceCubemap, SourceLinear})
    EXPECT_EQ(createGLCubemapFromTexture(large.get(), t, GL_TEXTURE_CUBE_MAP, ColorSpaceLinear), nullptr);
  EXPECT_EQ(Texture::NumAlive(), alive);
}

// A sphere renderer that skips one face.
class SkipNegativeY : public ZelRenderCubemap_Sphere {
 public:
  bool setFaceUniforms(int face) override {
    ZelRenderCubemap_Sphere::setFaceUniforms(face);
    return face != 3;
  }
};

TEST_F(Cubemaps, AnUndrawnFaceKeepsItsMarkerAndOtherTargetsFail) {
  std::vector<unsigned char> grey(16 * 16 * 4, 128);
  std::unique_ptr<Texture> source = Texture2D(16, 16, GL_RGBA8, GL_UNSIGNED_BYTE, grey.data());
  {
    SkipNegativeY renderer;
    renderer._sourceTexture = source.get();
    std::unique_ptr<Texture> cube(renderToNewCubemap(&renderer, 4, GL_RGBA8, GL_TEXTURE_CUBE_MAP));
    ASSERT_TRUE(cube);
    for (int f = 0; f < 6; f++) {
      const std::vector<unsigned char> face = Face<unsigned char>(cube.get(), f, GL_UNSIGNED_BYTE);
      const std::vector<unsigned char> texel(face.begin(), face.begin() + 4);
      const std::vector<unsigned char> yellow{255, 255, 0, 255}, grey128{128, 128, 128, 255};
      EXPECT_EQ(texel, f == 3 ? yellow : grey128) << "face " << f;
    }
  }
  MessageCapture capture;
  const int alive = Texture::NumAlive();
  ZelRenderCubemap_Sphere renderer;
  renderer._sourceTexture = source.get();
  EXPECT_EQ(renderToNewCubemap(&renderer, 4, GL_RGBA8, GL_TEXTURE_2D), nullptr);
  int unhandled = 0;
  for (const std::string &t : capture.texts()) unhandled += t.find("[ !! ] Unhandled Texture Type 0xDE1") != std::string::npos;
  EXPECT_EQ(unhandled, 2);
  EXPECT_EQ(Texture::NumAlive(), alive);
}

// A cube map of size x size faces, RGBA32F, mipmapped: face f's colour.
std::unique_ptr<Texture> Cube(int size, const float colors[6][3]) {
  auto t = std::make_unique<Texture>();
  t->setTarget(GL_TEXTURE_CUBE_MAP);
  AutoBinder bound(t.get());
  for (int f = 0; f < 6; f++) {
    std::vector<float> texels;
    for (int i = 0; i < size * size; i++) texels.insert(texels.end(), {colors[f][0], colors[f][1], colors[f][2], 1.0f});
    glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA32F, size, size, 0, GL_RGBA, GL_FLOAT, texels.data());
  }
  glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
  return t;
}

TEST_F(Cubemaps, ConvolutionsKeepAConstantCube) {
  const float constant[6][3] = {{0.2f, 0.4f, 0.6f}, {0.2f, 0.4f, 0.6f}, {0.2f, 0.4f, 0.6f},
                                {0.2f, 0.4f, 0.6f}, {0.2f, 0.4f, 0.6f}, {0.2f, 0.4f, 0.6f}};
  std::unique_ptr<Texture> source = Cube(16, constant);
  struct Case {
    bool blur;
    GLenum target;
    int cubes;
  } cases[] = {{true, GL_TEXTURE_CUBE_MAP, 1}, {true, GL_TEXTURE_CUBE_MAP_ARRAY, 6},
               {false, GL_TEXTURE_CUBE_MAP, 1}, {false, GL_TEXTURE_CUBE_MAP_ARRAY, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.blur) + " " + std::to_string(c.cubes));
    std::unique_ptr<Texture> result(c.blur ? createGLCubemapBlurFromGLCubemap(source.get(), c.target, 4, c.cubes)
                                           : createGLCubemapNDotLFromGLCubemap(source.get(), c.target, 4, c.cubes, 1.0f));
    ASSERT_TRUE(result);
    EXPECT_EQ(CubeLevel(result.get(), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F);
    if (c.target == GL_TEXTURE_CUBE_MAP_ARRAY) {
      EXPECT_EQ(CubeLevel(result.get(), GL_TEXTURE_DEPTH), 6 * c.cubes);
    }
    double worst = 0;
    for (int f = 0; f < (c.target == GL_TEXTURE_CUBE_MAP ? 6 : 1); f++) {
      const std::vector<float> texels = Face<float>(result.get(), f, GL_FLOAT);
      for (size_t i = 0; i < texels.size(); i++) worst = fmax(worst, fabs(texels[i] - (i % 4 == 3 ? 1.0f : constant[0][i % 4])));
    }
    EXPECT_LT(worst, 1e-3);
  }
}

// numpy: the convolutions' estimate at the six face centres of a cube whose
// +Y face is white and the others black, over the grid of m steps per axis.
// A grid point on an edge reads the mean of the faces meeting there (1/2 on
// an edge, 1/3 at a corner: seamless filtering of texels of 1 and 0).
const char *kWhiteTop = R"(
import sys, numpy as np
words = sys.stdin.read().split()
mode, m, values = words[0], int(words[1]), [float(x) for x in words[2:]]
g = -1 + 2 * np.arange(m + 1) / m
x, y = [a.ravel() for a in np.meshgrid(g, g, indexing='ij')]
one = np.ones_like(x)
d = np.concatenate([np.stack(p, 1) for p in [(x, y, one), (x, y, -one), (one, x, y), (-one, x, y), (y, one, x), (y, -one, x)]])
on = np.abs(d) == 1
white = np.where(d[:, 1] == 1, 1.0 / on.sum(1), 0.0)
d = d / np.linalg.norm(d, axis=1)[:, None]
centres = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], dtype=float)
for s in values:
    for n in centres:
        c = d @ n
        centre = 1.0 if n[1] == 1 else 0.0
        if mode == 'blur':
            keep = c >= 1 + (0.707 - 1) * s
            print((centre + white[keep].sum()) / (1 + keep.sum()))
        else:
            w = np.where(c > 0, np.maximum(c, 0) ** (2 ** (13 * s)), 0)
            print((centre + (w * white).sum()) / (1 + w.sum()))
)";

std::vector<double> WhiteTop(const std::string &mode, const std::vector<double> &strengths) {
  std::string input = mode + " 32";
  for (double s : strengths) input += " " + std::to_string(s);
  std::istringstream out(RunPython(kWhiteTop, input));
  std::vector<double> v;
  for (double x; out >> x;) v.push_back(x);
  return v;
}

TEST_F(Cubemaps, ConvolutionsOfAWhiteTopFaceMatchTheSampleGrid) {
  const float top[6][3] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  std::unique_ptr<Texture> source = Cube(32, top);  // 33 grid points per axis
  struct Case {
    bool blur;
    int cubes;
    float levelPow;
    std::vector<double> strengths;
  } cases[] = {
      {false, 1, 1.0f, {0.0}},
      {false, 4, 2.0f, {0.0, sqrt(1.0 / 3), sqrt(2.0 / 3), 1.0}},
      {false, 5, 2.0f, {0.0, sqrt(0.25), sqrt(0.5), sqrt(0.75), 1.0}},
      {true, 2, 1.0f, {0.0, 1.0}},
  };
  const int size = 3;  // texel (1, 1) is the face centre
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.blur) + " " + std::to_string(c.cubes));
    const GLenum target = c.cubes == 1 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_CUBE_MAP_ARRAY;
    std::unique_ptr<Texture> result(c.blur ? createGLCubemapBlurFromGLCubemap(source.get(), target, size, c.cubes)
                                           : createGLCubemapNDotLFromGLCubemap(source.get(), target, size, c.cubes, c.levelPow));
    ASSERT_TRUE(result);
    const std::vector<double> expected = WhiteTop(c.blur ? "blur" : "ndotl", c.strengths);
    ASSERT_EQ(expected.size(), size_t(6 * c.cubes));
    const size_t centre = (1 * size + 1) * 4;
    // A cube map is read face by face, an array all its layers at once.
    std::vector<std::vector<float>> faces;
    for (int f = 0; f < (c.cubes == 1 ? 6 : 1); f++) faces.push_back(Face<float>(result.get(), f, GL_FLOAT));
    for (int k = 0; k < c.cubes; k++) {
      for (int f = 0; f < 6; f++) {
        const float value = c.cubes == 1 ? faces[size_t(f)][centre] : faces[0][size_t(k * 6 + f) * size * size * 4 + centre];
        EXPECT_NEAR(value, expected[size_t(k) * 6 + f], 3e-3) << "cube " << k << " face " << f;
      }
    }
  }
}

}  // namespace
