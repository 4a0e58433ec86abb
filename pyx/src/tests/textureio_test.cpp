// Texture files on a real context: images that ImageMagick writes (PNG of
// grey, palette and RGBA pixels, JPEG, BMP, GIF, and TGA and TIFF through
// Qt's format plug-ins) loaded through the image
// fallback against Pillow's pixels of the same files; the upload of images
// of other layouts; colour textures; the recogniser registry's order
// (observed through recording recognisers); and the load functions'
// refusals and messages.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <pyx/gl/ktxreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "gltest.h"
#include "pyxtest.h"
#include "texturefiles.h"

using namespace Velmont::Pyx;

namespace {

// Makes the images with ImageMagick's convert and prints, per file, its
// size, Pillow's mode and Pillow's RGBA pixels with the bottom row first.
const char *kImages = R"(
import json, subprocess, sys
from PIL import Image
folder = sys.stdin.read().strip()
made = {
    'grey.png': ['-colorspace', 'Gray', '-depth', '8', '-define', 'png:color-type=0', 'PNG:'],
    'palette.png': ['-colors', '16', 'PNG8:'],
    'rgba.png': ['-alpha', 'set', '-channel', 'A', '-fx', 'i/w', '+channel', 'PNG32:'],
    'photo.jpg': ['-quality', '90', 'JPEG:'],
    'picture.bmp': ['BMP3:'],
    'frames.gif': ['-colors', '32', 'GIF:'],
    # Qt reads Targa files with the version 2.0 footer only, which
    # ImageMagick 6 does not write: Pillow turns its PNG into one.
    'targa.tga': ['-alpha', 'set', '-channel', 'A', '-fx', 'j/h', '+channel', 'PNG32:'],
    'scan.tif': ['-depth', '8', '-compress', 'lzw', 'TIFF:'],
}
for seed, (name, args) in enumerate(sorted(made.items())):
    out = args[-1] + folder + '/' + name
    subprocess.run(['convert', '-seed', str(seed + 1), '-size', '33x17', 'plasma:'] + args[:-1]
                   + [out], check=True)
    if name.endswith('.tga'):
        Image.open(folder + '/' + name, formats=['PNG']).save(folder + '/' + name, 'TGA')
    image = Image.open(folder + '/' + name)
    mode = image.mode
    pixels = image.convert('RGBA').transpose(Image.Transpose.FLIP_TOP_BOTTOM).tobytes()
    print(json.dumps(dict(file=name, mode=mode, width=image.width, height=image.height,
                          pixels=pixels.hex())))
)";

// ImageMagick refuses pictures this tall: Pillow writes it.
const char *kTall = R"(
import sys
from PIL import Image
folder, height = sys.stdin.read().split()
Image.new('RGB', (1, int(height)), 'red').save(folder + '/tall.png')
)";

// Returns -1 when GL refuses the query, since v is then left alone.
GLint Integer(GLenum name) {
  GLint v = -1;
  glGetIntegerv(name, &v);
  return v;
}

// What Read() finds in GL. The start values fit none of the expected results, so a query that GL
// refused fails its comparison instead of passing by chance.
struct Level {
  int width = 0, height = 0;
  GLint internalFormat = 0, maxLevel = -1, minFilter = 0, wrapS = 0;
  std::vector<GLubyte> rgba;
};

// Level 0 of a 2D texture as 8-bit RGBA, with its sampling state.
Level Read(Texture *t) {
  Level l;
  // The queries below address the 2D texture of the active unit, so t has to stay bound until the
  // return.
  AutoBinder bound(t);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &l.width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &l.height);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &l.internalFormat);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &l.maxLevel);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &l.minFilter);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &l.wrapS);
  // Four bytes per pixel and no padding between rows: 33 x 17 pixels need 2244 bytes. GL's default
  // pack alignment of 4 is put back afterwards.
  l.rgba.resize(size_t(l.width) * l.height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, l.rgba.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return l;
}

int MaxDifference(const std::vector<GLubyte> &a, const std::vector<GLubyte> &b) {
  // Two bytes differ by 255 at most, so 256 for unequal sizes fails every tolerance used here.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); i++) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Recognisers that write their name into a shared log and accept data that
// starts with their tag.
std::vector<std::string> g_log;
class LoggingRecogniser : public TextureRecogniser {
 public:
  LoggingRecogniser(const char *name, const char *tag) : _name(name), _tag(tag) {}
  TextureLoader *recognise(Memory *memory, const QString &name) const override {
    // Logged before any decision, so that refusals show in the order too. A null tag then refuses
    // without touching the memory.
    g_log.push_back(_name);
    if (!_tag) return nullptr;
    // The head is compared only if get() gave one, and is released before a reader is built on the
    // same memory. A tag needs at least four characters, since memcmp reads four.
    uchar *head = memory->get(0, 4);
    const bool match = head && memcmp(head, _tag, 4) == 0;
    if (head) memory->release(head);
    // A reader that reports itself invalid: the load stops there.
    return match ? new KTXReader(memory, name) : nullptr;
  }

 private:
  std::string _name;
  // The pointer is kept, not the text, so it must stay valid as long as the recogniser does, as a
  // string literal does. Null refuses everything.
  const char *_tag;
};

QString Write(const QTemporaryDir &dir, const char *name, const QByteArray &bytes) {
  const QString path = dir.filePath(name);
  // f closes when the function returns, which flushes the bytes before the caller opens the path.
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

// A failed open is recorded by the expectation and the result is then empty; the test goes on.
QByteArray ReadFile(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// Unlike NewBlock() this adds no spare byte, so the block ends where the data does; empty input
// still gets one byte. The functions it is passed to take the block over, so the tests do not
// delete it.
uchar *Block(const QByteArray &bytes) {
  auto *block = new uchar[size_t(qMax(bytes.size(), 1))];
  memcpy(block, bytes.constData(), size_t(bytes.size()));
  return block;
}

}  // namespace

class TextureFiles : public GLTest {};

TEST_F(TextureFiles, ImagesLoadAsPillowReadsThemBottomRowFirst) {
  QTemporaryDir dir;
  // One run of the script makes all eight pictures and prints a JSON line for each, in order of
  // file name.
  const QByteArray out = QByteArray::fromStdString(RunPython(kImages, dir.path().toStdString()));
  int checked = 0;
  for (const QByteArray &line : out.split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonObject image = QJsonDocument::fromJson(line).object();
    const QString file = image["file"].toString();
    SCOPED_TRACE(file.toStdString() + " (Pillow mode " + image["mode"].toString().toStdString() + ")");
    const std::vector<GLubyte> want = FromHex(image["pixels"].toString());
    // The same pixels are wanted in both rounds: sRGB changes the internal format, while the
    // readback returns the stored bytes without converting them to linear. The range 0 to 1 leaves
    // the colours as they are.
    for (bool sRGB : {false, true}) {
      std::unique_ptr<Texture> t(LoadTextureFromFile(dir.filePath(file), TextureFileInfo{0, 1, sRGB}));
      ASSERT_TRUE(t);
      EXPECT_EQ(t->target(), GLenum(GL_TEXTURE_2D));
      const Level l = Read(t.get());
      EXPECT_EQ(l.width, image["width"].toInt());
      EXPECT_EQ(l.height, image["height"].toInt());
      EXPECT_EQ(l.internalFormat, sRGB ? GL_SRGB8_ALPHA8 : GL_RGBA);
      EXPECT_EQ(l.maxLevel, 4);
      EXPECT_EQ(l.minFilter, GL_LINEAR_MIPMAP_LINEAR);
      EXPECT_EQ(l.wrapS, GL_CLAMP_TO_EDGE);
      // Qt and Pillow both decode JPEG with libjpeg-turbo.
      EXPECT_LE(MaxDifference(l.rgba, want), file.endsWith(".jpg") ? 2 : 0);
      // Read() has released its binding by now, so the query of level 4 needs a new one.
      AutoBinder bound(t.get());
      GLint mip4 = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 4, GL_TEXTURE_WIDTH, &mip4);
      EXPECT_EQ(mip4, 2) << "mipmaps generated down to level 4 (33 >> 4)";
    }
    checked++;
  }
  // Without this count a script that printed nothing would pass.
  EXPECT_EQ(checked, 8);
  // The lines are sorted by file name, so the modes below belong to frames.gif, grey.png,
  // palette.png, photo.jpg, picture.bmp, rgba.png, scan.tif and targa.tga.
  const std::vector<std::string> modes = [&] {
    std::vector<std::string> m;
    for (const QByteArray &line : out.split('\n'))
      if (!line.isEmpty()) m.push_back(QJsonDocument::fromJson(line).object()["mode"].toString().toStdString());
    return m;
  }();
  // The files hold the pixel kinds they are meant to.
  EXPECT_EQ(modes, std::vector<std::string>({"P", "L", "P", "RGB", "RGB", "RGBA", "RGB", "RGBA"}));

  // The colour range of the load is applied to what was read.
  std::unique_ptr<Texture> plain(LoadTextureFromFile(dir.filePath("rgba.png"), TextureFileInfo{}));
  std::unique_ptr<Texture> lifted(
      LoadTextureFromFile(dir.filePath("rgba.png"), TextureFileInfo{0.5f, 1.0f, false}));
  const Level a = Read(plain.get()), b = Read(lifted.get());
  ASSERT_EQ(a.rgba.size(), b.rgba.size());
  int worst = 0;
  for (size_t i = 0; i < a.rgba.size(); i++) {
    // The range 0.5 to 1 maps a colour byte c to 127.5 + c / 2: 0 gives 128, 100 gives 178 and 255
    // stays 255. Every fourth byte is alpha, which the range leaves alone. The limit of 1 below
    // allows for another way of rounding the halves.
    const int want = i % 4 == 3 ? a.rgba[i] : int(std::lround(127.5 + a.rgba[i] / 2.0));
    worst = std::max(worst, std::abs(want - int(b.rgba[i])));
  }
  EXPECT_LE(worst, 1);
}

TEST_F(TextureFiles, ImagesOfOtherLayoutsAreConvertedBeforeTheUpload) {
  // The indices alternate, 0 1 0 above 1 0 1, so a flipped row order would show in the comparison.
  QImage indexed(3, 2, QImage::Format_Indexed8);
  indexed.setColorTable({qRgba(10, 20, 30, 255), qRgba(200, 100, 50, 128)});
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) indexed.setPixel(x, y, (x + y) % 2);
  QImage rgba8888(2, 1, QImage::Format_RGBA8888);
  rgba8888.setPixelColor(0, 0, QColor(255, 0, 0, 255));
  rgba8888.setPixelColor(1, 0, QColor(0, 0, 255, 100));
  QImage premultiplied(1, 1, QImage::Format_ARGB32_Premultiplied);
  premultiplied.setPixelColor(0, 0, QColor(200, 100, 0, 128));
  for (const QImage &image : {indexed, rgba8888, premultiplied}) {
    SCOPED_TRACE(int(image.format()));
    std::unique_ptr<Texture> t(QImageToTexture(image, false, TextureFileInfo{}));
    const Level l = Read(t.get());
    // The wanted bytes come from Qt's conversion of the stored pixels, not from the colours set
    // above: premultiplied, 200 at alpha 128 is stored as about 100 and need not come back as
    // exactly 200.
    const QImage straight = image.convertToFormat(QImage::Format_RGBA8888);
    std::vector<GLubyte> want;
    // Rows are taken from the top, since QImageToTexture uploads an image as it lies; the
    // bottom-first order belongs to the loading of files.
    for (int y = 0; y < image.height(); y++)
      want.insert(want.end(), straight.constScanLine(y), straight.constScanLine(y) + image.width() * 4);
    EXPECT_EQ(l.rgba, want);
  }

  // As RG16F, each 32-bit pixel is two half floats: 0.5 and 1.
  QImage halves(1, 1, QImage::Format_ARGB32);
  // On a little-endian machine the low half, 0x3800, comes first in memory and is read as red,
  // then 0x3C00 as green. memcpy stores the bits without any colour conversion.
  const quint32 bits = 0x3C003800u;
  memcpy(halves.bits(), &bits, 4);
  std::unique_ptr<Texture> rg(QImageToTexture(halves, true, TextureFileInfo{}));
  AutoBinder bound(rg.get());
  float texel[2] = {};
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, texel);
  EXPECT_EQ(texel[0], 0.5f);
  EXPECT_EQ(texel[1], 1.0f);
  GLint format = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  EXPECT_EQ(format, GL_RG16F);
}

TEST_F(TextureFiles, ColourTextures) {
  // A 1 x 1 texture has no level beyond 0, so it is complete even with a maximum level of 4.
  std::unique_ptr<Texture> red(MakeColorTexture(QColor(255, 0, 0)));
  const Level l = Read(red.get());
  EXPECT_EQ(l.width, 1);
  EXPECT_EQ(l.height, 1);
  EXPECT_EQ(l.internalFormat, GL_RGBA);
  EXPECT_EQ(l.maxLevel, 4);
  EXPECT_EQ(l.rgba, std::vector<GLubyte>({255, 0, 0, 255}));
  // Four different values reveal swapped channels: blue first would read 30, 20, 10, 40. They also
  // show that the colour is not multiplied by its alpha.
  std::unique_ptr<Texture> clear(MakeColorTexture(QColor(10, 20, 30, 40)));
  EXPECT_EQ(Read(clear.get()).rgba, std::vector<GLubyte>({10, 20, 30, 40}));
}

TEST_F(TextureFiles, RecognisersAreAskedByExtensionFirstThenInOrder) {
  QTemporaryDir dir;
  WriteKTXFixtures(dir.path());
  const QByteArray ktx = ReadFile(dir.filePath("rgba8.ktx"));
  // Refuses everything; registered under "ktx" it is asked first, and the
  // built-in KTX recogniser still takes the file in its turn.
  static LoggingRecogniser first("first", nullptr);
  // All three are static because the registry goes on using them after this test: nothing here
  // takes them out again.
  static LoggingRecogniser twice("twice", nullptr);
  static LoggingRecogniser tagged("tagged", "TAGD");
  // Extensions match whatever their case: "BB" serves file.bb, and "ktx" serves upper.KTX. An
  // empty or null extension leaves just the place in the general list, where tagged is asked once
  // although it is registered twice.
  RegisterTextureRecogniser(&first, "ktx");
  RegisterTextureRecogniser(&twice, "aa");
  RegisterTextureRecogniser(&twice, "BB");  // one entry in the list, two extensions
  RegisterTextureRecogniser(&tagged, "");
  RegisterTextureRecogniser(&tagged, QString());

  // log names the recognisers asked, in order. For file.aa the extension step asks twice, which
  // refuses; then the list is walked from its start: first, twice again, and tagged, which
  // accepts. Its reader is invalid, so the load gives null.
  struct Case {
    const char *file;
    QByteArray bytes;
    std::vector<std::string> log;
    bool loads;
  } cases[] = {
      // The built-in KTX recogniser, registered before, accepts in its turn.
      {"upper.KTX", ktx, {"first"}, true},
      // No recogniser of "hdr" accepts KTX data: the others are asked.
      {"named.hdr", ktx, {}, true},
      {"file.aa", QByteArray("TAGD and more"), {"twice", "first", "twice", "tagged"}, false},
      {"file.bb", QByteArray("TAGD and more"), {"twice", "first", "twice", "tagged"}, false},
      // Nobody accepts: the image reader gets it and fails.
      {"file.cc", QByteArray("nothing known"), {"first", "twice", "tagged"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const QString path = Write(dir, c.file, c.bytes);
    // The recognisers append to one shared log, so it is emptied before each load.
    g_log.clear();
    MessageCapture capture;
    std::unique_ptr<Texture> t(LoadTextureFromFile(path, TextureFileInfo{}));
    EXPECT_EQ(g_log, c.log);
    EXPECT_EQ(bool(t), c.loads);
    if (QByteArray(c.file).endsWith(".cc")) {
      EXPECT_EQ(CountMessages(capture, "Failed to load " + path.toStdString()), 1);
    }
    // Matches file.aa alone, the case where an accepted file turns out to have an invalid reader.
    if (QByteArray(c.file).startsWith("file.a")) {
      EXPECT_EQ(CountMessages(capture, "Data appears invalid for texture file '" + path.toStdString() + "'"), 1);
    }
  }

  // Blocks in memory skip the extension step.
  g_log.clear();
  // The built-in KTX recogniser stands before the test's own ones in the list and takes the block,
  // hence the empty log. The returned reader is the caller's to delete.
  TextureLoader *reader = IdentifyTextureFromMemory(Block(ktx), quint64(ktx.size()), "block");
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->valid());
  EXPECT_EQ(reader->width(), 5u);
  EXPECT_TRUE(g_log.empty());
  delete reader;
  g_log.clear();
  const QByteArray unknown("not a texture at all");
  // With no taker the result is null, after each of the test's recognisers has been asked once.
  EXPECT_EQ(IdentifyTextureFromMemory(Block(unknown), quint64(unknown.size()), "x"), nullptr);
  EXPECT_EQ(g_log, std::vector<std::string>({"first", "twice", "tagged"}));
}

TEST_F(TextureFiles, LoadsFromMemoryAndTheirMessages) {
  QTemporaryDir dir;
  WriteKTXFixtures(dir.path());
  const QByteArray ktx = ReadFile(dir.filePath("rgba8.ktx"));
  MessageCapture capture;
  // The last argument is the name that the messages give the data; an empty one appears as
  // <unnamed>.
  std::unique_ptr<Texture> t(
      LoadTextureFromMemory(Block(ktx), quint64(ktx.size()), TextureFileInfo{}, "in memory"));
  ASSERT_TRUE(t);
  EXPECT_EQ(CountMessages(capture, "Texture in memory loaded in "), 1);

  // The new first four bytes are enough for the KTX recogniser to refuse. Data in memory then
  // fails at once, where a file would still go to the image reader.
  const QByteArray png = ReadFile(dir.filePath("rgba8.ktx")).replace(0, 4, "\x89PNG");
  EXPECT_EQ(LoadTextureFromMemory(Block(png), quint64(png.size()), TextureFileInfo{}, QString()), nullptr);
  EXPECT_EQ(CountMessages(capture, "Unable to recognise the file format for texture data '<unnamed>'"), 1);
  // 40 bytes keep the 12-byte KTX identifier, so the recogniser accepts, but cut the 64-byte
  // header short, so the reader is invalid. That gives another message than unknown data does.
  const QByteArray cut = ktx.left(40);
  EXPECT_EQ(LoadTextureFromMemory(Block(cut), quint64(cut.size()), TextureFileInfo{}, "cut"), nullptr);
  EXPECT_EQ(CountMessages(capture, "Data appears invalid for texture data 'cut'"), 1);
}

TEST_F(TextureFiles, PathsThatAreNoFilesAndPicturesTooLargeForGL) {
  QTemporaryDir dir;
  // A missing file and a folder are treated alike: a null result and a single warning.
  for (const QString &path : {dir.filePath("missing.png"), dir.path()}) {
    MessageCapture capture;
    EXPECT_EQ(LoadTextureFromFile(path, TextureFileInfo{}), nullptr);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].type, QtWarningMsg);
    EXPECT_EQ(CountMessages(capture, "File " + path.toStdString() + " not found"), 1);
  }
  // The picture is one pixel wide and one row over GL's limit: with a limit of 16384 it is 1 x
  // 16385, a small and valid PNG that the load still refuses.
  const int largest = Integer(GL_MAX_TEXTURE_SIZE);
  RunPython(kTall, dir.path().toStdString() + " " + std::to_string(largest + 1));
  MessageCapture capture;
  EXPECT_EQ(LoadTextureFromFile(dir.filePath("tall.png"), TextureFileInfo{}), nullptr);
  EXPECT_EQ(CountMessages(capture, "Failed to load " + dir.filePath("tall.png").toStdString()), 1);
}
