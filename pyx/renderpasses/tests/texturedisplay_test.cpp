// The texture display passes on llvmpipe: a nearest blit into a target
// texture reproduces the source, the blit filter and the pairing of the
// rectangle lists, super-sampling against numpy's 2 x 2 block means, the
// loader against a PNG written by ImageMagick and read by PIL (and its
// white stand-in), and the background blend by material id.
#include <QTemporaryDir>
#include <QVariantList>

#include <pyx/gl/texturemanager.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/texturedisplay.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Destination for recBlit's records. The hook has to be a plain function and can't capture a
// local, so the test hands it a vector through this pointer; while it is null, recBlit only
// forwards the call.
std::vector<std::string> *g_blits = nullptr;
// Writes each blit as corner coordinates plus filter, the form the expected strings in the table
// use. Any filter other than GL_LINEAR is recorded as "nearest", and the mask is not recorded.
void APIENTRY recBlit(GLint sx0, GLint sy0, GLint sx1, GLint sy1, GLint dx0, GLint dy0, GLint dx1,
                      GLint dy1, GLbitfield mask, GLenum filter) {
  if (g_blits) {
    // Eight integers of at most 11 characters, the separators and the filter name come to 107
    // bytes with the terminator, so the text is never cut.
    char text[160];
    snprintf(text, sizeof text, "%d %d %d %d -> %d %d %d %d %s", sx0, sy0, sx1, sy1, dx0, dy0, dx1,
             dy1, filter == GL_LINEAR ? "linear" : "nearest");
    g_blits->push_back(text);
  }
  // The real blit still runs, so the pass under test does its normal work while being recorded.
  PointerSwap<&glBlitFramebuffer>::original()(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, mask, filter);
}

// Tightly packed RGBA bytes from the low 8 bits of each draw. std::mt19937 has a specified
// sequence, so a given seed yields the same image on every run and platform. Alpha is random as
// well.
std::vector<uint8_t> RandomImage(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  for (uint8_t &b : bytes) b = uint8_t(random() & 255);
  return bytes;
}

// Reads "w h hex" and groups the pixels as (h/2, 2, w/2, 2, 4), so that averaging axes 1 and 3
// leaves one RGBA mean per block; both sides must be even. Halves round up: bytes 10, 10, 11, 11
// have the mean 10.5 and give 11, where numpy's own rounding to even would give 10.
const char kBlockMeans[] = R"(
import sys, numpy as np
w, h, hexdata = sys.stdin.read().split()
w, h = int(w), int(h)
a = np.frombuffer(bytes.fromhex(hexdata), dtype=np.uint8).reshape(h, w, 4).astype(np.float64)
m = a.reshape(h // 2, 2, w // 2, 2, 4).mean(axis=(1, 3))
print(np.floor(m + 0.5).astype(np.uint8).tobytes().hex())
)";

// Creates the PNG at the path read from stdin, then prints its pixels as hex. With check=True a
// failed convert raises before anything is printed, so the caller gets no pixels to compare.
const char kPngRows[] = R"(
import sys, subprocess
from PIL import Image
path = sys.stdin.read().strip()
subprocess.run(["convert", "-size", "7x5", "-seed", "3", "plasma:", "-alpha", "set",
                "-channel", "A", "-evaluate", "set", "60%", "+channel", "PNG32:" + path], check=True)
im = Image.open(path).convert("RGBA")
# GL rows start at the bottom: the first row of the file comes last.
print(im.transpose(Image.FLIP_TOP_BOTTOM).tobytes().hex())
)";

}  // namespace

TEST_F(PassTest, NearestBlitIntoATargetTextureReproducesTheSource) {
  const std::vector<uint8_t> source = RandomImage(64, 48, 7);
  auto texture = RGBA8Texture(64, 48, source);
  // The target starts at zero, so matching the random source proves that the blit wrote it.
  // Rectangle inputs 3 and 6 stay unset, which makes this a 1:1 copy over the viewport.
  auto target = RGBA8Texture(64, 48, std::vector<uint8_t>(64 * 48 * 4, 0));
  TextureToScreenRenderPass pass;
  pass.setInput(0, QVariant(QRect(0, 0, 64, 48)));
  pass.setInput(1, textureVariant(texture.get()));
  pass.setInput(4, textureVariant(target.get()));
  pass.start(nullptr);
  EXPECT_EQ(ReadRGBA8(target.get()), source);
  EXPECT_FALSE(pass.superSampling());
  EXPECT_EQ(pass.numOutputs(), 0);
}

// QRect takes x, y, width and height while a blit takes corners, so QRect(2, 3, 8, 8) is expected
// as "2 3 10 11". Linear filtering is expected only where it is requested and the two sizes
// differ: 8 x 8 to 8 x 4 is linear, but the same size moved to (2, 3) stays nearest.
TEST_F(PassTest, BlitFilterAndRectanglePairs) {
  auto texture = RGBA8Texture(8, 8, RandomImage(8, 8, 1));
  auto target = RGBA8Texture(16, 16, std::vector<uint8_t>(16 * 16 * 4, 0));
  struct Row {
    QVariant destinations, sources;
    bool linear;
    std::vector<std::string> blits;
  } rows[] = {
      {QVariant(QRect(0, 0, 8, 4)), QVariant(QRect(0, 0, 8, 8)), true, {"0 0 8 8 -> 0 0 8 4 linear"}},
      {QVariant(QRect(2, 3, 8, 8)), QVariant(QRect(0, 0, 8, 8)), true, {"0 0 8 8 -> 2 3 10 11 nearest"}},
      {QVariant(QRect(0, 0, 16, 16)), QVariant(QRect(0, 0, 8, 8)), false, {"0 0 8 8 -> 0 0 16 16 nearest"}},
      // Three destinations, one source: one blit.
      {QVariant(QVariantList{QRect(0, 0, 4, 4), QRect(4, 4, 4, 4), QRect(8, 8, 4, 4)}),
       QVariant(QRect(0, 0, 4, 4)), false, {"0 0 4 4 -> 0 0 4 4 nearest"}},
      // A list element that is no rectangle gives the null rectangle.
      {QVariant(QVariantList{QRect(0, 0, 4, 4), QStringLiteral("x")}),
       QVariant(QVariantList{QRect(0, 0, 4, 4), QRect(1, 1, 2, 2)}), true,
       {"0 0 4 4 -> 0 0 4 4 nearest", "1 1 3 3 -> 0 0 0 0 linear"}},
      // No lists: the viewport for both.
      {QVariant(), QVariant(), true, {"0 0 6 5 -> 0 0 6 5 nearest"}},
  };
  int i = 0;
  for (const Row &row : rows) {
    // A new pass for each row, so no rectangle list or filter flag carries over from the row
    // before.
    TextureToScreenRenderPass pass;
    // No listed rectangle measures 6 x 5, so a fallback to the viewport is recognisable in the
    // record.
    pass.setInput(0, QVariant(QRect(0, 0, 6, 5)));
    pass.setInput(1, textureVariant(texture.get()));
    pass.setInput(3, row.destinations);
    pass.setInput(4, textureVariant(target.get()));
    pass.setInput(5, QVariant(row.linear));
    pass.setInput(6, row.sources);
    std::vector<std::string> blits;
    {
      PointerSwap<&glBlitFramebuffer> swap(&recBlit);
      g_blits = &blits;
      pass.start(nullptr);
      // Cleared before the local vector goes out of scope, so the global never points at a dead
      // one.
      g_blits = nullptr;
    }
    // Comparing whole vectors also checks the number of blits and their order.
    EXPECT_EQ(blits, row.blits) << "row " << i;
    i++;
  }
}

TEST_F(PassTest, SuperSamplingAveragesBlocksAsNumpyDoes) {
  const std::vector<uint8_t> source = RandomImage(128, 96, 11);
  auto texture = RGBA8Texture(128, 96, source);
  auto target = RGBA8Texture(64, 48, std::vector<uint8_t>(64 * 48 * 4, 0));
  // One pass runs all four frames below. Each frame sets only the inputs that change and relies on
  // the rest from earlier frames, so the order of these steps matters.
  TextureToScreenRenderPass pass;
  pass.setInput(0, QVariant(QRect(0, 0, 64, 48)));
  pass.setInput(1, textureVariant(texture.get()));
  pass.setInput(2, QVariant(true));
  pass.setInput(4, textureVariant(target.get()));
  pass.start(nullptr);
  EXPECT_TRUE(pass.superSampling());
  const std::vector<uint8_t> want = FromHex(RunPython(kBlockMeans, "128 96 " + ToHex(source)));
  // One step of difference is allowed, because the rounding to 8 bits on the GL side need not
  // agree with the script on every mean.
  EXPECT_LE(MaxByteDifference(ReadRGBA8(target.get()), want, 64, 48, 0), 1);
  // An empty flag keeps the mode; false leaves it, and blits again.
  pass.setInput(2, QVariant());
  pass.start(nullptr);
  EXPECT_TRUE(pass.superSampling());
  pass.setInput(2, QVariant(false));
  // Viewport and target grow to the size of the source, so the plain blit is 1:1 again and can be
  // compared exactly.
  pass.setInput(0, QVariant(QRect(0, 0, 128, 96)));
  auto big = RGBA8Texture(128, 96, std::vector<uint8_t>(128 * 96 * 4, 0));
  pass.setInput(4, textureVariant(big.get()));
  pass.start(nullptr);
  EXPECT_FALSE(pass.superSampling());
  EXPECT_EQ(ReadRGBA8(big.get()), source);
  // Super-sampling without a texture shows transparent black.
  pass.setInput(1, QVariant());
  pass.setInput(2, QVariant(true));
  pass.setInput(0, QVariant(QRect(0, 0, 64, 48)));
  // This target still holds the averaged image, so reading zeros shows that the pass overwrote it.
  pass.setInput(4, textureVariant(target.get()));
  pass.start(nullptr);
  EXPECT_EQ(ReadRGBA8(target.get()), std::vector<uint8_t>(64 * 48 * 4, 0));
}

TEST_F(PassTest, LoaderUploadsTheImageFlippedOrWhite) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString png = dir.filePath(QStringLiteral("plasma.png"));
  // Running the script also creates the file, so this has to come before the loader is given the
  // path.
  const std::vector<uint8_t> want = FromHex(RunPython(kPngRows, png.toStdString()));
  ASSERT_EQ(want.size(), 7u * 5 * 4);

  TextureLoaderRenderPass loader;
  // An empty path on the first frame loads nothing but publishes the texture.
  loader.start(nullptr);
  Texture *published = readTexture(loader.output(0));
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(TextureWidth(published), 0);

  loader.setInput(0, QVariant(png));
  loader.start(nullptr);
  // The loader fills the texture it has already published instead of replacing it, so a pointer
  // taken on the first frame stays good.
  EXPECT_EQ(readTexture(loader.output(0)), published);
  EXPECT_EQ(ReadRGBA8(published), want);
  EXPECT_TRUE(published->isReadOnly());

  loader.setInput(0, QVariant(dir.filePath(QStringLiteral("missing.png"))));
  loader.start(nullptr);
  // Four bytes in all: the texture has shrunk from 7 x 5 to a single white pixel, with nothing of
  // the earlier image left.
  EXPECT_EQ(ReadRGBA8(published), (std::vector<uint8_t>{255, 255, 255, 255}));
  loader.setInput(0, QVariant(dir.path()));  // a folder is no image either
  loader.start(nullptr);
  EXPECT_EQ(ReadRGBA8(published), (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST_F(PassTest, BackgroundBlendsByMaterialId) {
  // Colour (0.2, 0.4, 0.6, 1); normal alphas 0 (no geometry), 3 and -3
  // (material 2, the floor) and 5 (material 4).  Both images are white (no
  // file), weighed 0.25 and 0.5: the background is 0.75.
  auto make = [](const std::vector<float> &values) {
    auto t = std::make_unique<Texture>();
    // Float storage keeps the negative and larger-than-one alphas that carry the material ids; a
    // normalised 8-bit format would clamp them.
    t->create2D(GL_TEXTURE_2D, GL_RGBA32F, 4, 1);
    AutoBinder bound(t.get());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 1, GL_RGBA, GL_FLOAT, values.data());
    return t;
  };
  std::vector<float> colour, normal;
  // One texel per case. The id is the magnitude of alpha less one, so 3 and -3 both give 2 and 5
  // gives 4.
  for (float alpha : {0.0f, 3.0f, -3.0f, 5.0f}) {
    colour.insert(colour.end(), {0.2f, 0.4f, 0.6f, 1.0f});
    normal.insert(normal.end(), {0.0f, 0.0f, 1.0f, alpha});
  }
  auto colourTexture = make(colour);
  auto normalTexture = make(normal);
  const float background = 0.75f;
  // Half colour, half background, alpha included: 0.2 becomes 0.1 + 0.375 = 0.475, and an alpha of
  // 1 becomes 0.875.
  auto floor = [&](float c) { return c * 0.5f + 0.5f * background; };
  const std::vector<float> want = {
      background, background, background, background,
      floor(0.2f), floor(0.4f), floor(0.6f), floor(1.0f),
      floor(0.2f), floor(0.4f), floor(0.6f), floor(1.0f),
      0.2f, 0.4f, 0.6f, 1.0f};

  for (bool withColour : {true, false}) {
    BackgroundImageRenderPass pass;
    pass.setInput(0, QVariant(QRect(0, 0, 4, 1)));
    if (withColour) pass.setInput(1, textureVariant(colourTexture.get()));
    pass.setInput(5, QVariant(0.25));
    pass.setInput(6, QVariant(0.5));
    pass.setInput(7, textureVariant(normalTexture.get()));
    pass.setInput(8, QVariant(2));
    pass.setInput(9, QVariant(0.5));
    // Counted after the test's own textures exist and before the pass runs, so a later difference
    // comes from the pass alone.
    const PoolCounts before = CountPool();
    pass.start(nullptr);
    Texture *out = readTexture(pass.output(0));
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = ReadFloats(out);
    ASSERT_EQ(got.size(), want.size());
    // The index counts floats, four to a pixel: 0 to 3 have no geometry, 4 to 11 are the two floor
    // pixels, 12 to 15 the other material. Without colour the floor keeps only 0.5 * 0.75 = 0.375
    // and the last pixel is 0.
    for (size_t i = 0; i < want.size(); i++) {
      // Without a colour input the geometry reads transparent black.
      const float expected = withColour ? want[i] : (i < 4 ? want[i] : i < 12 ? 0.5f * background : 0.0f);
      EXPECT_NEAR(got[i], expected, 2e-3) << (withColour ? "colour " : "no colour ") << i;
    }
    // Output and stand-in depth are back in the pool (nobody consumes them).
    EXPECT_EQ(CountPool().active, before.active);
  }
}
