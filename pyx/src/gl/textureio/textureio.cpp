// Texture files: the recogniser registry, identification and loading, the
// image fallback and the upload of images (see pyx/gl/textureio.h).
#include <pyx/gl/textureio.h>

#include <string.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QVector>

#include <pyx/gl/astcreader.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/ktxreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureprocessing.h>
#include <pyx/memory.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The registry: recognisers in registration order and by extension.  It
// lives until the process ends, and so do the recognisers in it.
struct Registry {
  QVector<TextureRecogniser *> recognisers;
  QHash<QString, TextureRecogniser *> byExtension;
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

// The first registered recogniser that accepts the memory, after the one
// given (which is asked first, and again in its turn).
TextureLoader *recognise(Memory *memory, const QString &name, TextureRecogniser *first) {
  if (first)
    if (TextureLoader *loader = first->recognise(memory, name)) return loader;
  for (TextureRecogniser *recogniser : qAsConst(registry().recognisers))
    if (TextureLoader *loader = recogniser->recognise(memory, name)) return loader;
  return nullptr;
}

QString printedName(const QString &name) {
  return name.isEmpty() ? QStringLiteral("<unnamed>") : name;
}

const QByteArray kKTXIdentifier("\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A", 12);
// 0x5CA1AB13, little-endian.
const uchar kASTCMagic[4] = {0x13, 0xAB, 0xA1, 0x5C};

}  // namespace

TextureLoader::TextureLoader(Memory *memory) : _memory(memory) {}

TextureLoader::~TextureLoader() {
  delete _memory;
}

QString TextureLoader2DHelper::key(unsigned int index) {
  const char *raw = rawKey(index);
  return raw ? QString::fromUtf8(raw) : QString();
}

QString TextureLoader2DHelper::value(unsigned int index) {
  const char *raw = rawValue(index);
  return raw ? QString::fromUtf8(raw) : QString();
}

TextureRecogniser::~TextureRecogniser() = default;

TextureLoader *KTXRecogniser::recognise(Memory *memory, const QString &name) const {
  if (!memory) return nullptr;
  uchar *head = memory->get(0, 12);
  if (!head) return nullptr;
  const bool match = memcmp(head, kKTXIdentifier.constData(), 12) == 0;
  memory->release(head);
  return match ? new KTXReader(memory, name) : nullptr;
}

TextureLoader *ASTCRecogniser::recognise(Memory *memory, const QString &name) const {
  if (!memory) return nullptr;
  uchar *head = memory->get(0, 4);
  if (!head) return nullptr;
  const bool match = memcmp(head, kASTCMagic, 4) == 0;
  memory->release(head);
  return match ? new ASTCReader(memory, name) : nullptr;
}

void RegisterTextureRecogniser(TextureRecogniser *recogniser, const QString &extension) {
  if (!recogniser) return;
  Registry &r = registry();
  if (!r.recognisers.contains(recogniser)) r.recognisers.append(recogniser);
  if (!extension.isEmpty()) r.byExtension.insert(extension.toLower(), recogniser);
}

TextureLoader *IdentifyTextureFromFile(const QString &path) {
  auto *memory = new MemoryMappedFile(path);
  TextureRecogniser *bySuffix = registry().byExtension.value(QFileInfo(path).suffix().toLower());
  TextureLoader *loader = recognise(memory, path, bySuffix);
  if (!loader) delete memory;
  return loader;
}

TextureLoader *IdentifyTextureFromMemory(uchar *data, quint64 size, const QString &name) {
  auto *memory = new RawMemory(data, size);
  TextureLoader *loader = recognise(memory, name, nullptr);
  if (!loader) delete memory;
  return loader;
}

Texture *LoadTextureFromFile(const QString &path, const TextureFileInfo &info) {
  if (!QFileInfo(path).isFile()) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("File %1 not found").arg(path));
    return nullptr;
  }
  QElapsedTimer timer;
  timer.start();
  TextureLoader *loader = IdentifyTextureFromFile(path);
  Texture *texture = nullptr;
  if (loader) {
    if (!loader->valid())
      qDebug("Data appears invalid for texture file '%s'", path.toLocal8Bit().constData());
    else
      texture = loader->load(info);
  } else {
    texture = LoadTextureFromQImageFile(path, info);
  }
  if (texture)
    qDebug("Texture %s loaded in %lld ms", path.toLocal8Bit().constData(),
           static_cast<long long>(timer.elapsed()));
  delete loader;
  return texture;
}

Texture *LoadTextureFromMemory(uchar *data, quint64 size, const TextureFileInfo &info,
                               const QString &name) {
  const QByteArray printed = printedName(name).toLocal8Bit();
  QElapsedTimer timer;
  timer.start();
  TextureLoader *loader = IdentifyTextureFromMemory(data, size, name);
  Texture *texture = nullptr;
  if (!loader)
    qDebug("Unable to recognise the file format for texture data '%s'", printed.constData());
  else if (!loader->valid())
    qDebug("Data appears invalid for texture data '%s'", printed.constData());
  else
    texture = loader->load(info);
  if (texture)
    qDebug("Texture %s loaded in %lld ms", printed.constData(),
           static_cast<long long>(timer.elapsed()));
  delete loader;
  return texture;
}

Texture *LoadTextureFromQImageFile(const QString &path, const TextureFileInfo &info) {
  // An image wider or taller than GL takes could not be uploaded (an empty
  // texture would be handed out as loaded); it is refused before it is
  // decoded, when its header tells the size, so that a small file claiming
  // a huge picture costs no memory.
  GLint largest = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
  auto fits = [largest](const QSize &size) {
    return size.width() <= largest && size.height() <= largest;
  };
  QImageReader reader(path);
  QImage image;
  const QSize announced = reader.size();
  if ((announced.isValid() && !fits(announced)) || !reader.read(&image) || !fits(image.size())) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("Failed to load %1").arg(path));
    return nullptr;
  }
  // GL's first row is the bottom of the picture.
  image = image.mirrored(false, true);
  if (image.depth() != 32) image = image.convertToFormat(QImage::Format_ARGB32);
  return QImageToTexture(image, false, info);
}

Texture *QImageToTexture(const QImage &source, bool asRG16F, const TextureFileInfo &info) {
  // The upload reads four bytes a pixel, in the byte order B, G, R, A for
  // colours: other layouts (fewer bits, R first, premultiplied alpha) are
  // converted, so that no read passes the image's end and no channel is
  // swapped or darkened.
  QImage image = source;
  const QImage::Format format = image.format();
  if (asRG16F ? image.depth() != 32
              : format != QImage::Format_ARGB32 && format != QImage::Format_RGB32)
    image = image.convertToFormat(QImage::Format_ARGB32);

  auto *texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D);
  texture->bind();
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 4);
  if (asRG16F) {
    qDebug("Loading image as GL_RG16F...");
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG16F, image.width(), image.height(), 0, GL_RG, GL_HALF_FLOAT,
                 image.constBits());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, info.sRGB ? GL_SRGB8_ALPHA8 : GL_RGBA, image.width(),
                 image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE, image.constBits());
  }
  glGenerateMipmap(texture->target());
  texture->unbind();
  RemapColorRange(texture, info.lowValue, info.highValue);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  return texture;
}

Texture *MakeColorTexture(const QColor &color) {
  QImage image(1, 1, QImage::Format_ARGB32);
  image.fill(color);
  return QImageToTexture(image, false, TextureFileInfo{0.0f, 1.0f, false});
}

}  // namespace Velmont::Pyx
