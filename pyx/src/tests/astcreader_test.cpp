// The ASTC reader on a real context: files that Debian's astcenc encodes
// from seeded pictures (tests/data/astcfiles.py) load with the format of
// their footprint and profile, hold the file's blocks as they stand, and
// decode on the GPU to what astcenc decodes; the header's size check and
// footprints without a format.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <pyx/gl/astcreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "gltest.h"
#include "pyxtest.h"
#include "texturefiles.h"

using namespace Velmont::Pyx;

namespace {

// The instance is made on the first call of get and is never destroyed, so the encoder runs once
// per process and the paths stay good for each test that asks later.
class Fixtures {
 public:
  static const Fixtures &get() {
    static Fixtures *f = new Fixtures;
    return *f;
  }
  QString path(const QString &name) const { return _dir.filePath(name); }

 private:
  // _dir is initialised before this body runs, although it is declared below, so the directory
  // exists when the fixtures are written to it.
  Fixtures() { WriteFixtures("astcfiles", _dir.path()); }
  QTemporaryDir _dir;
};

// Reads level 0 of whatever is bound to GL_TEXTURE_2D, so the caller must have bound its texture.
// A query that GL refuses writes nothing and leaves -1, which no real size or format equals.
GLint LevelParameter(GLenum name) {
  GLint v = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &v);
  return v;
}

// Runs the recogniser on bytes in memory, with no file involved. The memory passes to the loader
// when there is one; on null it is still owned here and has to be deleted. The name "test" is the
// one that load's warning repeats.
std::unique_ptr<TextureLoader> Reader(const QByteArray &bytes) {
  auto *memory = new RawMemory(NewBlock(bytes), quint64(bytes.size()));
  TextureLoader *loader = ASTCRecogniser().recognise(memory, "test");
  if (!loader) delete memory;
  return std::unique_ptr<TextureLoader>(loader);
}

// A header of the footprint and sizes, and blocks of the given bytes.
QByteArray File(int bx, int by, int bz, quint32 w, quint32 h, quint32 d, qint64 blockBytes) {
  QByteArray b("\x13\xAB\xA1\x5C", 4);
  b.append(char(bx)).append(char(by)).append(char(bz));
  // Each size takes three bytes, lowest first: 0x030201 is stored as 01 02 03 and must read back
  // as 197121. With the 4 magic bytes and the 3 footprint bytes, the header comes to 16.
  for (quint32 v : {w, h, d}) b.append(char(v & 255)).append(char(v >> 8 & 255)).append(char(v >> 16 & 255));
  b.append(QByteArray(int(blockBytes), '\0'));
  return b;
}

}  // namespace

class ASTCFiles : public GLTest {};

// The 37 x 23 pictures are a multiple of none of these footprints in either direction, so the last
// column and row of blocks are partial. In 4x4 blocks that makes 10 x 6 blocks of 16 bytes, 960 in
// all.
TEST_F(ASTCFiles, EncodedFilesLoadAndDecodeAsTheEncoderDoes) {
  // Without the extension the case fails here; it is not skipped.
  ASSERT_TRUE(hasGLExtension("GL_KHR_texture_compression_astc_ldr")) << "llvmpipe lists ASTC";
  const Fixtures &fixtures = Fixtures::get();
  const struct {
    const char *footprint;
    GLenum linear, srgb;
  } cases[] = {
      {"4x4", GL_COMPRESSED_RGBA_ASTC_4x4_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR},
      {"6x6", GL_COMPRESSED_RGBA_ASTC_6x6_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6_KHR},
      {"8x5", GL_COMPRESSED_RGBA_ASTC_8x5_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x5_KHR},
      {"10x10", GL_COMPRESSED_RGBA_ASTC_10x10_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x10_KHR},
      {"12x12", GL_COMPRESSED_RGBA_ASTC_12x12_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR},
  };
  for (const auto &c : cases) {
    // The header has no field for the colour profile, so the srgb flag given to the load has to
    // select the format; the file name's suffix merely picks the matching picture.
    for (const bool srgb : {false, true}) {
      const QString name = QString("%1-%2.astc").arg(c.footprint, srgb ? "s" : "l");
      SCOPED_TRACE(name.toStdString());
      const QByteArray file = ReadFileBytes(fixtures.path(name));
      std::unique_ptr<TextureLoader> reader(IdentifyTextureFromFile(fixtures.path(name)));
      ASSERT_TRUE(reader);
      EXPECT_TRUE(reader->valid());
      EXPECT_TRUE(reader->isCompressed());
      EXPECT_EQ(reader->width(), 37u);
      EXPECT_EQ(reader->height(), 23u);
      EXPECT_EQ(reader->mipmapLevels(), 1u);

      MessageCapture quiet;
      std::unique_ptr<Texture> t(LoadTextureFromFile(fixtures.path(name), TextureFileInfo{0.0f, 1.0f, srgb}));
      ASSERT_TRUE(t);
      // Declared after t, so it is destroyed before the texture it refers to.
      AutoBinder bound(t.get());
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), 37);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT), 23);
      EXPECT_EQ(GLenum(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT)), srgb ? c.srgb : c.linear);
      GLint filter = 0;
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
      // GL's default minifying filter expects mipmaps, and the file brings a single level.
      EXPECT_EQ(filter, GL_NEAREST);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
      EXPECT_EQ(filter, GL_NEAREST);

      // The blocks as the file holds them.
      QByteArray blocks(LevelParameter(GL_TEXTURE_COMPRESSED_IMAGE_SIZE), '\0');
      glGetCompressedTexImage(GL_TEXTURE_2D, 0, blocks.data());
      // Skips the 16-byte header. Comparing whole arrays also checks that GL's compressed size
      // equals the file's block data.
      EXPECT_EQ(blocks, file.mid(16));

      // Decoded by the driver, rows from the top as the blocks hold them
      // (no flip): astcenc's own decoding within one step.
      const QByteArray expected = ReadFileBytes(fixtures.path(name + ".expected"));
      // Raw RGBA bytes without a header, 3404 of them; the loop below indexes this array by texel,
      // so a wrong length must stop the case first.
      ASSERT_EQ(expected.size(), 37 * 23 * 4);
      std::vector<unsigned char> texels(37 * 23 * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
      // Back to GL's default, since the context's pixel-store state outlasts this read.
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      int worst = 0, differing = 0;
      for (size_t i = 0; i < texels.size(); i++) {
        // QByteArray holds char, which may be signed: without the uchar cast 255 would read as -1
        // and differ from itself by 256.
        const int d = std::abs(int(texels[i]) - int(uchar(expected[int(i)])));
        worst = std::max(worst, d);
        differing += d != 0;
      }
      EXPECT_LE(worst, 1) << differing << " channels differ";
    }
  }
}

// Recognition depends on the magic alone, validity on the length being exactly 16 + 16 x blocks,
// with each direction rounded up: 11 x 5 in 5x4 blocks is 3 x 2 blocks, 96 bytes. The overflow
// case has nearly 2^72 blocks, more than 64 bits can count.
TEST_F(ASTCFiles, TheSizeMustMatchTheHeader) {
  struct Case {
    const char *what;
    QByteArray file;
    bool recognised, valid;
    unsigned width, height;
  } cases[] = {
      {"256 x 256 in 4x4 blocks", File(4, 4, 1, 256, 256, 1, 4096 * 16), true, true, 256, 256},
      {"one byte more", File(4, 4, 1, 256, 256, 1, 4096 * 16 + 1), true, false, 256, 256},
      {"one byte short", File(4, 4, 1, 256, 256, 1, 4096 * 16 - 1), true, false, 256, 256},
      {"partial blocks round up", File(5, 4, 1, 11, 5, 1, 3 * 2 * 16), true, true, 11, 5},
      {"depth counts", File(4, 4, 2, 8, 4, 3, 2 * 2 * 16), true, true, 8, 4},
      {"24-bit sizes", File(12, 12, 1, 0x030201, 1, 1, 0), true, false, 197121, 1},
      {"block width 0", File(0, 4, 1, 8, 8, 1, 4 * 16), true, false, 8, 8},
      {"block depth 0", File(4, 4, 0, 8, 8, 1, 4 * 16), true, false, 8, 8},
      {"an image of 0 x 0 x 0", File(4, 4, 1, 0, 0, 0, 0), true, false, 0, 0},
      {"width 0", File(4, 4, 1, 0, 8, 1, 0), true, false, 0, 8},
      {"height 0", File(4, 4, 1, 8, 0, 1, 0), true, false, 8, 0},
      {"depth 0", File(4, 4, 1, 8, 8, 0, 0), true, false, 8, 8},
      {"sizes whose block count overflows", File(1, 1, 1, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0), true, false,
       0xFFFFFF, 0xFFFFFF},
      {"the magic alone", QByteArray("\x13\xAB\xA1\x5C", 4), true, false, 0, 0},
      {"15 bytes", File(4, 4, 1, 4, 4, 1, 0).left(15), true, false, 0, 0},
      {"3 bytes", QByteArray("\x13\xAB\xA1", 3), false, false, 0, 0},
      {"another magic", QByteArray("\x13\xAB\xA1\x5D").append(File(4, 4, 1, 4, 4, 1, 16).mid(4)), false, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TextureLoader> reader = Reader(c.file);
    ASSERT_EQ(bool(reader), c.recognised);
    if (!reader) continue;
    EXPECT_EQ(reader->valid(), c.valid);
    // Sizes are compared for invalid files too: they come from the header as it stands, and are 0
    // when the header is incomplete.
    EXPECT_EQ(reader->width(), c.width);
    EXPECT_EQ(reader->height(), c.height);
  }
}

TEST_F(ASTCFiles, FootprintsWithoutAFormatLoadNothing) {
  // The table's footprints are the fourteen of ASTC's 2D profile; the
  // mirrored ones and other sizes have none.
  const std::pair<int, int> named[] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                       {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
  // Collects the linear formats, so two footprints sharing one would leave fewer than fourteen.
  std::set<unsigned> formats;
  for (int w = 0; w <= 13; w++)
    for (int h = 0; h <= 13; h++) {
      const bool listed = std::find(std::begin(named), std::end(named), std::make_pair(w, h)) != std::end(named);
      const unsigned linear = ASTCReader::internalFormat(w, h, false), srgb = ASTCReader::internalFormat(w, h, true);
      EXPECT_EQ(linear != 0, listed) << w << "x" << h;
      EXPECT_EQ(srgb != 0, listed) << w << "x" << h;
      if (listed) {
        EXPECT_EQ(srgb - linear, 0x20u) << w << "x" << h;  // the sRGB forms follow at 0x93D0
        formats.insert(linear);
      }
    }
  EXPECT_EQ(formats.size(), 14u);
  // The loop checks presence, distinctness and the sRGB offset, but would accept formats swapped
  // between footprints; these fixed values pin the table down.
  EXPECT_EQ(ASTCReader::internalFormat(5, 4, false), unsigned(GL_COMPRESSED_RGBA_ASTC_5x4_KHR));
  EXPECT_EQ(ASTCReader::internalFormat(5, 4, true), unsigned(GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4_KHR));
  EXPECT_EQ(ASTCReader::internalFormat(12, 12, false), unsigned(GL_COMPRESSED_RGBA_ASTC_12x12_KHR));

  // A valid 4x5 file: a warning and null, no texture left behind.
  const QByteArray file = File(4, 5, 1, 8, 5, 1, 2 * 16);
  std::unique_ptr<TextureLoader> reader = Reader(file);
  // Being valid shows that the size check ignores whether the footprint has a format, so the null
  // below comes from load itself.
  ASSERT_TRUE(reader && reader->valid());
  MessageCapture capture;
  const int alive = Texture::NumAlive();
  EXPECT_EQ(reader->load(TextureFileInfo{}), nullptr);
  EXPECT_EQ(Texture::NumAlive(), alive);
  EXPECT_EQ(CountMessages(capture, "Texture test failed to load."), 1);
  // A 3D file passes the size check, but GL refuses its blocks as a 2D
  // image: the same failure.
  std::unique_ptr<TextureLoader> deep = Reader(File(4, 4, 1, 4, 4, 2, 2 * 16));
  // Two 4x4x1 blocks, 32 bytes, match a depth of 2, whereas a 4 x 4 2D image takes 16.
  ASSERT_TRUE(deep && deep->valid());
  EXPECT_EQ(deep->load(TextureFileInfo{}), nullptr);
  EXPECT_EQ(Texture::NumAlive(), alive);
  // The capture still holds the first warning, so the second failure brings the count to 2.
  EXPECT_EQ(CountMessages(capture, "Texture test failed to load."), 2);
}
