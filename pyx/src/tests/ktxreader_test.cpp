// The KTX reader on a real context: the project's fixtures (written from
// the published KTX 1.1 layout by tests/data/ktxfiles.py) load with what
// that script's own reader expects of each file (target, size, levels,
// internal format, level 0 as GL holds it), key/value pairs, the uploads
// of every level, and damaged files that must be refused without a read
// past their bytes.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>

#include <pyx/gl/ktxreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>

#include "gltest.h"
#include "pyxtest.h"
#include "texturefiles.h"

using namespace Velmont::Pyx;

namespace {

// Stands in for glTexImage2D while a PointerSwap is alive. It logs target, level, size and whether
// texel data was passed, then forwards the arguments unchanged, so the texture is still really
// made and can be queried afterwards.
void APIENTRY recTexImage2D(GLenum target, GLint level, GLint format, GLsizei w, GLsizei h,
                            GLint border, GLenum pixelFormat, GLenum type, const void *data) {
  CallRecorder::record("glTexImage2D(" + Hex(target) + ", " + std::to_string(level) + ", " +
                       std::to_string(w) + "x" + std::to_string(h) + (data ? ", data" : ", null") + ")");
  PointerSwap<&glTexImage2D>::original()(target, level, format, w, h, border, pixelFormat, type, data);
}
// Logs the byte size as well, since a compressed upload's size cannot be read off its width and
// height alone.
void APIENTRY recCompressedTexImage2D(GLenum target, GLint level, GLenum format, GLsizei w,
                                      GLsizei h, GLint border, GLsizei size, const void *data) {
  CallRecorder::record("glCompressedTexImage2D(" + Hex(target) + ", " + std::to_string(level) + ", " +
                       std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(size) + ")");
  PointerSwap<&glCompressedTexImage2D>::original()(target, level, format, w, h, border, size, data);
}

// Writes the fixtures into a temporary directory and keeps the script's record of each, keyed by
// file name. The directory goes with the object, so a Fixtures must outlive every use of its
// paths.
class Fixtures {
 public:
  Fixtures() {
    WriteKTXFixtures(_dir.path());
    std::vector<QString> paths;
    for (const QString &name : QDir(_dir.path()).entryList({"*.ktx"}, QDir::Files, QDir::Name))
      paths.push_back(_dir.filePath(name));
    for (const QJsonObject &r : ReadKTXFixtures(paths)) _records[r["file"].toString()] = r;
  }
  QString path(const QString &name) const { return _dir.filePath(name); }
  const std::map<QString, QJsonObject> &records() const { return _records; }
  QByteArray bytes(const QString &name) const {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // Truncates, so one name can be reused for case after case. The QFile closes as the function
  // returns, so the bytes are on disk before the caller opens the path.
  QString write(const QString &name, const QByteArray &bytes) const {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path(name);
  }

 private:
  QTemporaryDir _dir;
  std::map<QString, QJsonObject> _records;
};

// Needs the texture bound. The -1 stays if GL rejects the query, which keeps an error apart from
// the 0 that GL gives for a level that does not exist.
GLint LevelParameter(GLenum target, GLenum name, int level = 0) {
  GLint v = -1;
  glGetTexLevelParameteriv(target, level, name, &v);
  return v;
}

// Level 0 of one image of a bound texture as the file's format and type
// (rows without padding), or the compressed blocks.
std::vector<unsigned char> Level0(GLenum image, const QJsonObject &r) {
  // GL pads rows to 4 bytes by default. A row of 15 bytes would then take 16, and the result would
  // neither fit the buffer nor match the expected bytes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<unsigned char> bytes;
  if (r["compressed"].toBool()) {
    bytes.resize(size_t(LevelParameter(image, GL_TEXTURE_COMPRESSED_IMAGE_SIZE)));
    glGetCompressedTexImage(image, 0, bytes.data());
  } else {
    // The buffer takes its size from the expected bytes, so the comparison in the caller is
    // between vectors of equal length.
    bytes.resize(FromHex(r["level0"].toArray()[0].toString()).size());
    glGetTexImage(image, 0, GLenum(r["glFormat"].toInt()), GLenum(r["glType"].toInt()), bytes.data());
  }
  // Back to GL's default, which later reads in the same context rely on.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return bytes;
}

// The array comes in by value and data() detaches it from the shared copy, so the caller's bytes
// stay as they were and one fixture can serve many cases.
QByteArray SetWord(QByteArray bytes, int offset, quint32 value) {
  qToLittleEndian(value, bytes.data() + offset);
  return bytes;
}

}  // namespace

class KTXFiles : public GLTest {};

TEST_F(KTXFiles, FixturesLoadAsAnIndependentReaderExpects) {
  Fixtures fixtures;
  // Thirteen files that load and two array files that the loop skips. A new fixture changes this
  // number and the count after the loop.
  ASSERT_EQ(fixtures.records().size(), 15u);
  int loaded = 0;
  for (const auto &[name, r] : fixtures.records()) {
    if (r["arrays"].toInt() > 0) continue;
    SCOPED_TRACE(name.toStdString());
    MessageCapture quiet;
    std::unique_ptr<Texture> t(LoadTextureFromFile(fixtures.path(name), TextureFileInfo{}));
    ASSERT_TRUE(t);
    const GLenum target = GLenum(r["target"].toInt());
    EXPECT_EQ(t->target(), target);
    // Declared after the texture, so it is destroyed first and the texture is still alive when it
    // is unbound.
    AutoBinder bound(t.get());
    // GL answers level queries for a cube map per face, not for the cube map target itself.
    const GLenum image = target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : target;
    EXPECT_EQ(LevelParameter(image, GL_TEXTURE_WIDTH), r["width"].toInt());
    // A record may hold 0 for a dimension the texture does not use, where GL reports 1.
    EXPECT_EQ(LevelParameter(image, GL_TEXTURE_HEIGHT), std::max(r["height"].toInt(), 1));
    EXPECT_EQ(LevelParameter(image, GL_TEXTURE_DEPTH), std::max(r["depth"].toInt(), 1));
    EXPECT_EQ(LevelParameter(image, GL_TEXTURE_INTERNAL_FORMAT), r["internalFormat"].toInt());
    EXPECT_EQ(LevelParameter(image, GL_TEXTURE_COMPRESSED), r["compressed"].toBool() ? 1 : 0);
    GLint maxLevel = -1;
    glGetTexParameteriv(target, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    const int levels = r["levels"].toInt();
    // Three levels in the file give a maximum level of 2. A file with 0 levels leaves the mipmaps
    // to be generated, and the maximum stays at GL's default of 1000.
    EXPECT_EQ(maxLevel, levels ? levels - 1 : 1000);
    const QJsonArray faces = r["level0"].toArray();
    for (int face = 0; face < faces.size(); face++) {
      // The six face targets are consecutive enum values, so the face index can simply be added.
      const GLenum which = target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : target;
      EXPECT_EQ(Level0(which, r), FromHex(faces[face].toString())) << "face " << face;
    }
    loaded++;
  }
  EXPECT_EQ(loaded, 13);
  // Files in the opposite byte order give the same texels.
  for (const char *name : {"rgba8", "rgba32f"}) {
    const QString be = QString(name) + "-be.ktx";
    // This compares only the script's records. The loop above has already matched each of them
    // with what GL holds, so the two loaded textures agree as well.
    EXPECT_EQ(fixtures.records().at(be)["level0"], fixtures.records().at(QString(name) + ".ktx")["level0"]);
  }
}

TEST_F(KTXFiles, ArraysAreRefusedWithAWarning) {
  Fixtures fixtures;
  const std::pair<const char *, const char *> cases[] = {
      {"array2d.ktx", "Array textures not supported yet, sorry!"},
      {"cubearray.ktx", "Cubemap arrays not supported yet, sorry!"},
  };
  for (const auto &[file, warning] : cases) {
    MessageCapture capture;
    // A null result alone would not show a texture that was made and then leaked, so the live
    // count is compared too.
    const int alive = Texture::NumAlive();
    EXPECT_EQ(LoadTextureFromFile(fixtures.path(file), TextureFileInfo{}), nullptr) << file;
    EXPECT_EQ(Texture::NumAlive(), alive) << "nothing is made";
    const std::vector<std::string> texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), warning), texts.end()) << file;
  }
}

TEST_F(KTXFiles, KeyValuePairsAndTheirPointers) {
  Fixtures fixtures;
  std::unique_ptr<TextureLoader> reader(IdentifyTextureFromFile(fixtures.path("keyvalue.ktx")));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->valid());
  const QJsonArray pairs = fixtures.records().at("keyvalue.ktx")["pairs"].toArray();
  ASSERT_EQ(reader->numMetadataEntries(), unsigned(pairs.size()));
  for (unsigned i = 0; i < reader->numMetadataEntries(); i++) {
    EXPECT_EQ(reader->key(i), pairs[int(i)].toArray()[0].toString());
    EXPECT_EQ(reader->value(i), pairs[int(i)].toArray()[1].toString());
    // The value follows directly after the key's terminating NUL, inside the same block.
    EXPECT_EQ(reader->rawValue(i), reader->rawKey(i) + strlen(reader->rawKey(i)) + 1);
  }
  // 23 bytes and one of padding: the next pair starts 28 bytes after the
  // first one's size word.
  EXPECT_EQ(reader->rawKey(1) - reader->rawKey(0), 28);
  // Index 2 is one past the last pair. The accessors answer it with null instead of reading on.
  EXPECT_EQ(reader->rawKey(2), nullptr);
  EXPECT_EQ(reader->key(2), QString());
  EXPECT_TRUE(reader->value(2).isNull());

  // A pair whose bytes hold no NUL: the value starts at the pair's end, and
  // the key is read no further.
  QByteArray bytes = fixtures.bytes("keyvalue.ktx");
  // The second pair's size word: 64 bytes of header, then the 28 bytes that the first pair takes.
  // Its key starts 4 bytes later, and four bytes replace four, so no offset or size in the file
  // changes.
  const int second = 64 + 28;
  bytes.replace(second + 4, 4, "abcd");
  std::unique_ptr<TextureLoader> open(IdentifyTextureFromFile(fixtures.write("nonul.ktx", bytes)));
  ASSERT_TRUE(open->valid());
  EXPECT_EQ(open->key(1), QString("abcd"));
  EXPECT_EQ(open->rawValue(1), open->rawKey(1) + 4);
  EXPECT_EQ(open->value(1), QString());
}

TEST_F(KTXFiles, EveryLevelIsUploadedAtItsSize) {
  Fixtures fixtures;
  // A level 1 width of 0 means there is no such level. The 8-wide file brings its own level 1 of
  // width 4, while the 6-wide file with 0 levels gets one generated at 6 / 2 = 3. The 8x8
  // compressed image is four 4x4 blocks of 8 bytes, hence 32.
  struct Case {
    const char *file;
    std::vector<std::string> uploads;  // before the flip's copy
    int generatedLevel1Width;          // GL_TEXTURE_WIDTH of level 1 afterwards
  } cases[] = {
      {"rgba8-3levels.ktx",
       {"glTexImage2D(0xDE1, 0, 8x4, data)", "glTexImage2D(0xDE1, 1, 4x2, data)",
        "glTexImage2D(0xDE1, 2, 2x1, data)"},
       4},
      {"rgba8-0levels.ktx", {"glTexImage2D(0xDE1, 0, 6x4, data)"}, 3},
      {"rgba8.ktx", {"glTexImage2D(0xDE1, 0, 5x3, data)"}, 0},
      {"etc2.ktx", {"glCompressedTexImage2D(0xDE1, 0, 8x8, 32)"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    CallRecorder recorder;
    std::unique_ptr<Texture> t;
    {
      // The swaps last for the load only, so GL calls made by the checks below are not recorded.
      PointerSwap<&glTexImage2D> a(&recTexImage2D);
      PointerSwap<&glCompressedTexImage2D> b(&recCompressedTexImage2D);
      MessageCapture quiet;
      t.reset(LoadTextureFromFile(fixtures.path(c.file), TextureFileInfo{}));
    }
    ASSERT_TRUE(t);
    // Only as many calls as expected are compared, because the flip may add more after them. The
    // min keeps the range valid when fewer were recorded, and the comparison then fails instead of
    // reading past the end.
    std::vector<std::string> uploads(recorder.calls().begin(),
                                     recorder.calls().begin() +
                                         std::min(recorder.calls().size(), c.uploads.size()));
    EXPECT_EQ(uploads, c.uploads);
    AutoBinder bound(t.get());
    EXPECT_EQ(LevelParameter(GL_TEXTURE_2D, GL_TEXTURE_WIDTH, 1), c.generatedLevel1Width);
  }
}

TEST_F(KTXFiles, TheColourRangeOfTheLoadIsApplied) {
  Fixtures fixtures;
  std::unique_ptr<Texture> plain(LoadTextureFromFile(fixtures.path("rgba8.ktx"), TextureFileInfo{}));
  std::unique_ptr<Texture> dark(
      LoadTextureFromFile(fixtures.path("rgba8.ktx"), TextureFileInfo{0.0f, 0.5f, false}));
  // 5 x 3 texels of 4 bytes. A row is 20 bytes, so the default pack alignment adds no padding.
  std::vector<GLubyte> a(60), b(60);
  {
    AutoBinder bound(plain.get());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, a.data());
  }
  {
    AutoBinder bound(dark.get());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, b.data());
  }
  for (size_t i = 0; i < a.size(); i++) {
    // The range 0 to 0.5 halves the colour channels and leaves every fourth byte, alpha, alone. A
    // value of 201 gives 100.5, rounded to 101, and the tolerance of 1 also accepts 100 or 102.
    const int want = i % 4 == 3 ? a[i] : int(std::lround(a[i] / 2.0));
    EXPECT_LE(std::abs(want - int(b[i])), 1) << i;
  }
}

TEST_F(KTXFiles, DamagedFilesAreRefusedWithoutReadingPastTheirBytes) {
  Fixtures fixtures;
  const QByteArray rgba8 = fixtures.bytes("rgba8.ktx"), kv = fixtures.bytes("keyvalue.ktx");
  const QByteArray levels3 = fixtures.bytes("rgba8-3levels.ktx");
  const int imageSize = 64;  // offset of the first level's imageSize in rgba8.ktx
  // Invalid means the data is rejected as a texture file, Failed that it is recognised but the
  // load gives up, and Silent that null comes back with no message at all.
  enum Outcome { Invalid, Failed, Silent };
  // The level in rgba8.ktx has 60 bytes, so an imageSize of 56 is one texel short and 1000 runs
  // past the file. The last level of the 3-level file is 2x1, 8 bytes behind a 4-byte size:
  // cutting 4 bytes halves its texels, cutting 12 removes it with its size word.
  struct Case {
    const char *what;
    QByteArray bytes;
    Outcome outcome;
  } cases[] = {
      {"the header cut", rgba8.left(40), Invalid},
      {"a foreign byte-order word", SetWord(rgba8, 12, 0x11223344), Invalid},
      {"a key/value block past the data", SetWord(kv, 60, 0x7FFFFFF0), Invalid},
      {"a pair past its block", SetWord(kv, 64, 200), Invalid},
      {"pairs that do not end at the block's end", SetWord(kv, 60, 30), Invalid},
      {"no image data", rgba8.left(64), Silent},
      {"an imageSize past the data", SetWord(rgba8, imageSize, 1000), Failed},
      {"an imageSize short of the level's texels", SetWord(rgba8, imageSize, 56), Failed},
      {"the data cut inside the last level", levels3.left(levels3.size() - 4), Failed},
      {"no imageSize for a level", levels3.left(levels3.size() - 12), Failed},
      {"width 0", SetWord(rgba8, 36, 0), Failed},
      {"a width GL cannot take", SetWord(rgba8, 36, 0x80000000u), Failed},
      {"a pixel type of unknown size", SetWord(rgba8, 16, 0x1234), Failed},
  };
  // From a file (a mapping) and from a block on the heap, whose bounds the
  // address sanitizer watches, also where GL copies from it.
  for (const Case &c : cases) {
    for (bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (fromFile ? " (file)" : " (block)"));
      const QString path = fixtures.write("damaged.ktx", c.bytes);
      const std::string name = fromFile ? path.toStdString() : "block";
      const int alive = Texture::NumAlive();
      MessageCapture capture;
      if (fromFile) {
        EXPECT_EQ(LoadTextureFromFile(path, TextureFileInfo{}), nullptr);
      } else {
        // Exactly as large as the data, with no slack, so that a read of even one byte too many
        // leaves the allocation.
        auto *block = new uchar[size_t(c.bytes.size())];
        memcpy(block, c.bytes.constData(), size_t(c.bytes.size()));
        EXPECT_EQ(LoadTextureFromMemory(block, quint64(c.bytes.size()), TextureFileInfo{}, "block"),
                  nullptr);
      }
      EXPECT_EQ(Texture::NumAlive(), alive);
      // The wording differs between file and memory loads, and the quoted name is the path or the
      // label passed in.
      const int invalid = CountMessages(
          capture, "Data appears invalid for texture " + std::string(fromFile ? "file" : "data") +
                       " '" + name + "'");
      const int failed = CountMessages(capture, "Texture " + name + " failed to load.");
      // Both counts are checked for every case, so a file refused at the wrong stage, or reported
      // twice, fails the test.
      EXPECT_EQ(invalid, c.outcome == Invalid ? 1 : 0);
      EXPECT_EQ(failed, c.outcome == Failed ? 1 : 0);
      if (c.outcome == Silent) {
        EXPECT_TRUE(capture.messages().empty());
      }
      // A refused upload may leave GL errors behind. They are drained here, one flag per call, so
      // that they do not carry over into the next case.
      while (glGetError() != GL_NO_ERROR) {
      }
    }
  }
}
