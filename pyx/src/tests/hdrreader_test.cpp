// The Radiance HDR reader on a real context: files written by ImageMagick
// and OpenImageIO from seeded images (tests/data/hdrfiles.py) load texel
// for texel as OpenImageIO's own reader decodes them, in GL row order; the
// pixel-marker form gives its runs, and the Radiance format's old form the
// pixels OpenImageIO reads from its flat twin; header cases and damaged
// scanlines are tables, the damaged ones refused without a read past their
// bytes.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/hdrreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "gltest.h"
#include "pyxtest.h"
#include "texturefiles.h"

using namespace Velmont::Pyx;

namespace {

std::vector<float> Floats(const QByteArray &bytes) {
  std::vector<float> v(size_t(bytes.size()) / 4);
  memcpy(v.data(), bytes.constData(), v.size() * 4);
  return v;
}

// The files and their expected pixels, written once for the program.
class Fixtures {
 public:
  // The object is made on the first call and kept until the process ends, so WriteFixtures runs
  // once however many tests ask for files.
  static const Fixtures &get() {
    static Fixtures *f = new Fixtures;
    return *f;
  }
  QString path(const char *name) const { return _dir.filePath(name); }
  // Raw floats stand beside each file under its name plus .expected, three per pixel with the
  // bottom row first, so they compare directly with what Texels returns.
  std::vector<float> expected(const char *name) const {
    return Floats(ReadFileBytes(path(name) + ".expected"));
  }

 private:
  Fixtures() { WriteFixtures("hdrfiles", _dir.path()); }
  QTemporaryDir _dir;
};

// Asks about whatever texture is bound to GL_TEXTURE_2D, so the caller binds first. The -1
// survives when GL rejects the query, which keeps an error apart from the 0 that an undefined
// level reports.
GLint LevelParameter(GLenum name, int level = 0) {
  GLint v = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &v);
  return v;
}

GLint Parameter(GLenum name) {
  GLint v = -1;
  glGetTexParameteriv(GL_TEXTURE_2D, name, &v);
  return v;
}

// Level 0 as RGB floats, rows from the bottom.
std::vector<float> Texels(Texture *t) {
  AutoBinder bound(t);
  std::vector<float> v(size_t(LevelParameter(GL_TEXTURE_WIDTH)) * size_t(LevelParameter(GL_TEXTURE_HEIGHT)) * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_FLOAT, v.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return v;
}

// Null means that the recogniser did not claim the bytes. In that case the memory is still ours
// and is deleted here; once a loader exists, it is left to that loader. A reader may come back for
// a file whose header is bad, so callers check valid() as a separate step.
std::unique_ptr<HDRReader> Reader(const QByteArray &bytes) {
  auto *memory = new RawMemory(NewBlock(bytes), quint64(bytes.size()));
  TextureLoader *loader = HDRRecogniser().recognise(memory, "test");
  if (!loader) delete memory;
  return std::unique_ptr<HDRReader>(dynamic_cast<HDRReader *>(loader));
}

const QByteArray kSignature("#?RADIANCE\n");

// Takes ints so that values above 127 can be written in braces without a narrowing error; 200
// becomes the byte 0xC8.
QByteArray Bytes(std::initializer_list<int> values) {
  QByteArray b;
  for (int v : values) b.append(char(v));
  return b;
}

}  // namespace

class HDRFiles : public GLTest {};

TEST_F(HDRFiles, WrittenFilesLoadAsOpenImageIOReadsThem) {
  const Fixtures &fixtures = Fixtures::get();
  struct Case {
    const char *file;
    int width, height;
  } cases[] = {
      {"convert-rle.hdr", 37, 23}, {"convert-flat.hdr", 5, 4},  {"oiio-rle.hdr", 37, 23},
      {"oiio-flat.hdr", 5, 4},     {"oiio-rle-up.hdr", 37, 23}, {"markers.hdr", 300, 3},
      {"radiance-old-rle.hdr", 300, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    MessageCapture quiet;
    std::unique_ptr<Texture> t(LoadTextureFromFile(fixtures.path(c.file), TextureFileInfo{}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->target(), unsigned(GL_TEXTURE_2D));
    {
      AutoBinder bound(t.get());
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), c.width);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT), c.height);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), GL_RGB32F);
      // A level with no image has width 0. With a single level the linear minifying filter matters
      // too: GL's initial one uses mipmaps and would leave the texture incomplete.
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, 1), 0) << "one level";
      EXPECT_EQ(Parameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
      EXPECT_EQ(Parameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
      EXPECT_EQ(Parameter(GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
      EXPECT_EQ(Parameter(GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    }
    const std::vector<float> expected = fixtures.expected(c.file);
    // Must stop the test on a mismatch, since the row comparison after the loop indexes the
    // expected data by these sizes: 37 * 23 * 3 = 2553 floats.
    ASSERT_EQ(expected.size(), size_t(c.width) * c.height * 3);
    EXPECT_EQ(Texels(t.get()), expected);
  }
  // The "+Y" file holds the scanlines of the "-Y" one: its rows come out
  // reversed.
  const std::vector<float> down = fixtures.expected("oiio-rle.hdr"), up = fixtures.expected("oiio-rle-up.hdr");
  const size_t row = 37 * 3;
  for (size_t r = 0; r < 23; r++)
    EXPECT_TRUE(std::equal(down.begin() + r * row, down.begin() + (r + 1) * row, up.begin() + (22 - r) * row)) << r;
}

TEST_F(HDRFiles, HeaderCases) {
  // Two rows of three RGBE pixels, stored flat. A component is its byte times 2^(exponent - 136):
  // 128 with exponent 129 gives 128 / 128 = 1, and 1 with exponent 130 gives 2^-6. Exponent 0
  // means black whatever the other bytes are, which the 10, 20, 30 pixel checks.
  const QByteArray pixels = Bytes({128, 64, 0, 129, 10, 20, 30, 0, 1, 2, 4, 130,  // first scanline
                                   255, 0, 0, 128, 0, 255, 0, 128, 0, 0, 255, 128});
  const QByteArray comment("# made by hand\nFORMAT=32-bit_rle_rgbe\n");
  struct Case {
    const char *what;
    // A QByteArray with an explicit length is needed for the NUL case, whose 17 bytes a C string
    // would cut at the zero.
    QByteArray header;
    bool valid;
    // Checked for refused headers as well, and shows how far parsing came: a bad axis after a
    // FORMAT line still reports RGBEFormat. A header without FORMAT is accepted as UnknownFormat,
    // while one naming another format is refused.
    HDRReader::ColorFormat format;
    // Repeated EXPOSURE lines multiply, so 2 and 1.5 give 3, and the blank before the number and
    // the word after it are tolerated. Without such a line the value is 1.
    float exposure;
  } cases[] = {
      {"plain", comment + "\n-Y 2 +X 3\n", true, HDRReader::RGBEFormat, 1.0f},
      {"bottom-up", comment + "\n+Y 2 +X 3\n", true, HDRReader::RGBEFormat, 1.0f},
      {"two exposures", "EXPOSURE=2\nEXPOSURE= 1.5 stops\n\n-Y 2 +X 3\n", true, HDRReader::UnknownFormat, 3.0f},
      {"xyze", "FORMAT=32-bit_rle_xyze\n\n-Y 2 +X 3\n", true, HDRReader::XYZEFormat, 1.0f},
      {"no variables", "\n-Y 2 +X 3\n", true, HDRReader::UnknownFormat, 1.0f},
      {"equal axes", comment + "\n-Y 2 -Y 3\n", false, HDRReader::RGBEFormat, 1.0f},
      {"bad axis", comment + "\n-Q 2 +X 3\n", false, HDRReader::RGBEFormat, 1.0f},
      {"bad sign", comment + "\n*Y 2 +X 3\n", false, HDRReader::RGBEFormat, 1.0f},
      {"short resolution line", comment + "\n-Y 2 +X\n", false, HDRReader::RGBEFormat, 1.0f},
      {"zero size", comment + "\n-Y 0 +X 3\n", false, HDRReader::RGBEFormat, 1.0f},
      {"no blank line", comment + "-Y 2 +X 3\n", false, HDRReader::RGBEFormat, 1.0f},
      {"exposure not a number", "EXPOSURE=bright\n\n-Y 2 +X 3\n", false, HDRReader::UnknownFormat, 1.0f},
      {"other format", "FORMAT=32-bit_rle_rgba\n\n-Y 2 +X 3\n", false, HDRReader::UnknownFormat, 1.0f},
      {"NUL in the header", QByteArray("# a\n\0\n\n-Y 2 +X 3\n", 17), false, HDRReader::UnknownFormat, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<HDRReader> reader = Reader(kSignature + c.header + pixels);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->valid(), c.valid);
    EXPECT_EQ(reader->colorFormat(), c.format);
    EXPECT_EQ(reader->exposure(), c.exposure);
    if (!c.valid) continue;
    EXPECT_EQ(reader->width(), 3u);
    EXPECT_EQ(reader->height(), 2u);
    std::unique_ptr<Texture> t(reader->load(TextureFileInfo{}));
    ASSERT_TRUE(t);
    // The first scanline decodes to (1, 0.5, 0), black (exponent 0) and
    // (1, 2, 4) * 2^-6; no exposure or colour-space change.
    const std::vector<float> first = {1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0x1p-6f, 0x1p-5f, 0x1p-4f};
    const std::vector<float> second = {1.0f - 0x1p-8f, 0, 0, 0, 1.0f - 0x1p-8f, 0, 0, 0, 1.0f - 0x1p-8f};
    const std::vector<float> texels = Texels(t.get());
    const bool bottomUp = QByteArray(c.what) == "bottom-up";
    // GL's row 0 is the bottom one. With -Y the first scanline is the top row and lands in the
    // last nine floats; with +Y it is the bottom row and comes first.
    EXPECT_EQ(std::vector<float>(texels.begin(), texels.begin() + 9), bottomUp ? first : second);
    EXPECT_EQ(std::vector<float>(texels.begin() + 9, texels.end()), bottomUp ? second : first);
  }

  // Sizes above what GL takes are refused before anything is allocated.
  GLint largest = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
  const std::pair<QByteArray, bool> sizes[] = {
      {"-Y 1 +X " + QByteArray::number(largest + 1), false},
      {"-Y " + QByteArray::number(largest + 1) + " +X 1", false},
      {"-Y 1 +X " + QByteArray::number(largest), true},
  };
  for (const auto &[line, valid] : sizes) {
    SCOPED_TRACE(line.toStdString());
    // No pixels follow, since valid() is settled by the header alone and load is not called.
    std::unique_ptr<HDRReader> reader = Reader(kSignature + "\n" + line + "\n");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->valid(), valid);
  }

  // The recogniser wants the whole signature; the signature alone is not a
  // valid file.
  EXPECT_FALSE(Reader("#?RADIANCE"));
  EXPECT_FALSE(Reader("#?RGBE\n\n-Y 2 +X 3\n"));
  // Recognition needs no more than the signature, so a reader exists here; with no blank line and
  // no resolution it is not valid.
  std::unique_ptr<HDRReader> bare = Reader(kSignature);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->valid());
}

TEST_F(HDRFiles, DamagedScanlinesFailWithoutAPartialTexture) {
  // A 37-pixel row (wide enough for either run-length form) of one colour.
  const QByteArray header = kSignature + "FORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 37\n";
  // In this form a count above 128 repeats the next byte count - 128 times, and a count up to 128
  // is followed by that many literal bytes; {165, 200} is thus 37 times 200.
  auto component = [](std::initializer_list<int> runs) { return Bytes(runs); };
  // One component: a run of 37 copies.
  const QByteArray fill = component({128 + 37, 200});
  // One correct run-length row: the bytes 2, 2, the width as high and low byte (0, 37), then the
  // four components one after another, the exponent last. Cases that put their damage after it
  // fail when a row has already been decoded.
  const QByteArray good = Bytes({2, 2, 0, 37}) + fill + fill + fill + Bytes({128 + 37, 129});
  const QByteArray overflow = "Bad scanline: RLE run starting at 30 ends at 40, but width is only 37";
  struct Case {
    const char *what;
    QByteArray scanlines;
    // Null where only the general failure message is checked. In the huge old-form case the ninth
    // marker in a row would weigh 2^64 under Radiance's scheme of eight more bits per marker,
    // beyond any 64-bit count.
    const char *warning;
  } cases[] = {
      {"flat data ending early", QByteArray(37 * 4 * 2 - 1, char(100)), nullptr},
      {"the second scanline missing", good, nullptr},
      {"a scanline cut in its header", good + Bytes({2, 2, 0}), nullptr},
      {"a repeat run without its value", good + Bytes({2, 2, 0, 37, 128 + 37}), nullptr},
      {"a literal run cut short", good + Bytes({2, 2, 0, 37, 37, 1, 2, 3}), nullptr},
      {"a repeat run past the row", good + Bytes({2, 2, 0, 37, 30}) + QByteArray(30, 'a') + Bytes({128 + 10, 1}),
       overflow.constData()},
      {"a literal run past the row", good + Bytes({2, 2, 0, 37, 30}) + QByteArray(30, 'a') + Bytes({10}) + QByteArray(10, 'b'),
       overflow.constData()},
      {"a zero count", good + Bytes({2, 2, 0, 37, 0}) + fill + fill + fill + fill, nullptr},
      {"a literal of 128 past the row", good + Bytes({2, 2, 0, 37, 128}) + QByteArray(128, 'c'),
       "Bad scanline: RLE run starting at 0 ends at 128, but width is only 37"},
      {"a marker run past the row",
       good + Bytes({1, 1, 1, 30, 9, 9, 9, 130, 1, 1, 1, 8, 9, 9, 9, 130}),
       "Bad scanline: RLE run starting at 30 ends at 38, but width is only 37"},
      {"a huge marker run",
       good + Bytes({1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 9, 9, 9, 130}),
       nullptr},
      {"a zero marker count", good + Bytes({1, 1, 1, 0, 9, 9, 9, 130, 1, 1, 1, 37, 9, 9, 9, 130}), nullptr},
      {"a marker row without its pixel", good + Bytes({1, 1, 1, 37, 9, 9}), nullptr},
      {"an old-form repeat past the row", good + Bytes({9, 9, 9, 130, 1, 1, 1, 40}),
       "Bad scanline: RLE run starting at 1 ends at 41, but width is only 37"},
      {"a huge old-form repeat",
       good + Bytes({9, 9, 9, 130, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0,
                     1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1}),
       "Bad scanline: RLE run starting at 1 ends at more than 37, but width is only 37"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QByteArray file = header + c.scanlines;
    MessageCapture capture;
    // Taken before the load, so that the comparison shows a texture made and not destroyed.
    const int alive = Texture::NumAlive();
    EXPECT_EQ(LoadTextureFromMemory(NewBlock(file), quint64(file.size()), TextureFileInfo{}, "damaged"), nullptr);
    EXPECT_EQ(Texture::NumAlive(), alive) << "no texture is left behind";
    EXPECT_EQ(CountMessages(capture, "Texture damaged failed to load."), 1);
    if (c.warning) {
      EXPECT_EQ(CountMessages(capture, c.warning), 1);
    }
  }

  // A scanline naming another width leaves its row unwritten (black), and
  // the next scanline is read from the same place.
  const QByteArray narrow = Bytes({2, 2, 0, 36}) + fill + fill + fill + Bytes({128 + 37, 129});
  const QByteArray file = header + narrow + good;
  MessageCapture capture;
  std::unique_ptr<Texture> t(LoadTextureFromMemory(NewBlock(file), quint64(file.size()), TextureFileInfo{}, "narrow"));
  ASSERT_TRUE(t);
  // Two rows, two warnings: the first row stops at the header naming 36 pixels and does not move
  // on, and the second row meets the same bytes again. The good row is never decoded, so all 222
  // floats are zero.
  EXPECT_EQ(CountMessages(capture, "HDR format error: bad scanline width"), 2);
  const std::vector<float> texels = Texels(t.get());
  EXPECT_EQ(texels, std::vector<float>(texels.size(), 0.0f));
}

TEST_F(HDRFiles, ColoursAreRemappedByTheInfo) {
  const QByteArray file = kSignature + "\n-Y 1 +X 2\n" + Bytes({128, 64, 0, 129, 0, 0, 0, 0});
  MessageCapture quiet;
  std::unique_ptr<Texture> t(LoadTextureFromMemory(NewBlock(file), quint64(file.size()), TextureFileInfo{0.5f, 2.5f, false}, "remapped"));
  ASSERT_TRUE(t);
  // rgb * (2.5 - 0.5) + 0.5, read back from the copy's level 0.
  AutoBinder bound(t.get());
  std::vector<float> rgba(8);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, rgba.data());
  // The green 0.5 gives 0.5 * 2 + 0.5 = 1.5 and black gives 0.5; alpha is not remapped and stays
  // 1.
  EXPECT_EQ(rgba, std::vector<float>({2.5f, 1.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f}));
}
