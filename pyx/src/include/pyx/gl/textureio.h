// Texture files: readers made by format recognisers, the process-wide
// registry of recognisers, the functions that identify and load a file or a
// block in memory, the fallback through Qt's image reader, and the upload
// of a QImage as a mipmapped texture.
//
// A recogniser looks at the first bytes of a Memory (pyx/memory.h); when it
// accepts them it makes its reader, which takes the memory over (and deletes
// it with itself); when it refuses, the memory stays with the caller.
// initializeGLFunctions() registers the built-in recognisers: "hdr", "ktx",
// "astc", in that order.  The registry is not locked: registration happens
// before loads run.  Every load needs a current GL context; every texture
// returned belongs to the caller.  Failures are null results and messages;
// nothing throws.
#ifndef PYX_GL_TEXTUREIO_H
#define PYX_GL_TEXTUREIO_H

#include <QColor>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class Memory;
class Texture;

// The options of a load.  After loading, every reader remaps the colours:
// rgb becomes rgb * (highValue - lowValue) + lowValue, clamped below at 0
// (the pair 0, 1 leaves the texture alone).  sRGB says the texels are
// sRGB-encoded (honoured by the image path).
struct TextureFileInfo {
  float lowValue = 0.0f;
  float highValue = 1.0f;
  bool sRGB = false;
};

// The reader of one texture file, made by a recogniser.  It owns the memory
// it was made with.  key/value and rawKey/rawValue take an index below
// numMetadataEntries(); the raw pointers point into the file's data and
// live as long as the reader.
class PYXGL_EXPORT TextureLoader {
 public:
  virtual ~TextureLoader();
  TextureLoader(const TextureLoader &) = delete;
  TextureLoader &operator=(const TextureLoader &) = delete;

  // The data were recognised and the header parsed.
  virtual bool valid() const = 0;
  virtual bool isCompressed() const = 0;
  virtual bool isArrayTexture() const = 0;
  virtual bool isCubeMapTexture() const = 0;
  virtual bool is1DTexture() const = 0;
  virtual bool is2DTexture() const = 0;
  virtual bool is3DTexture() const = 0;
  virtual bool hasMipMaps() const = 0;
  virtual unsigned int width() const = 0;
  virtual unsigned int height() const = 0;
  virtual unsigned int depth() const = 0;
  virtual unsigned int arraySize() const = 0;
  virtual unsigned int cubeFaces() const = 0;
  virtual unsigned int mipmapLevels() const = 0;
  virtual unsigned int numMetadataEntries() const = 0;
  virtual QString key(unsigned int index) = 0;
  virtual QString value(unsigned int index) = 0;
  virtual const char *rawKey(unsigned int index) const = 0;
  virtual const char *rawValue(unsigned int index) const = 0;
  // A new texture, or null.
  virtual Texture *load(const TextureFileInfo &info) = 0;

 protected:
  explicit TextureLoader(Memory *memory);
  Memory *memory() const { return _memory; }

 private:
  Memory *_memory;
};

// The answers of a single 2D image without metadata: one level, no faces,
// layers or depth; key and value are the UTF-8 texts of rawKey and rawValue
// (null strings, as those are null here).
class PYXGL_EXPORT TextureLoader2DHelper : public TextureLoader {
 public:
  bool isCompressed() const override { return false; }
  bool isArrayTexture() const override { return false; }
  bool isCubeMapTexture() const override { return false; }
  bool is1DTexture() const override { return false; }
  bool is2DTexture() const override { return true; }
  bool is3DTexture() const override { return false; }
  bool hasMipMaps() const override { return false; }
  unsigned int depth() const override { return 0; }
  unsigned int arraySize() const override { return 0; }
  unsigned int cubeFaces() const override { return 1; }
  unsigned int mipmapLevels() const override { return 1; }
  unsigned int numMetadataEntries() const override { return 0; }
  QString key(unsigned int index) override;
  QString value(unsigned int index) override;
  const char *rawKey(unsigned int) const override { return nullptr; }
  const char *rawValue(unsigned int) const override { return nullptr; }

 protected:
  explicit TextureLoader2DHelper(Memory *memory) : TextureLoader(memory) {}
};

// Looks at the first bytes of a block and makes its reader, or refuses
// (null; the memory then stays with the caller).
class PYXGL_EXPORT TextureRecogniser {
 public:
  virtual ~TextureRecogniser();
  virtual TextureLoader *recognise(Memory *memory, const QString &name) const = 0;
};

// KTX 1.1 files (pyx/gl/ktxreader.h): the 12-byte identifier.
class PYXGL_EXPORT KTXRecogniser : public TextureRecogniser {
 public:
  TextureLoader *recognise(Memory *memory, const QString &name) const override;
};

// Single-image ASTC files (pyx/gl/astcreader.h): the 4-byte magic
// 0x5CA1AB13, little-endian.
class PYXGL_EXPORT ASTCRecogniser : public TextureRecogniser {
 public:
  TextureLoader *recognise(Memory *memory, const QString &name) const override;
};

// Appends the recogniser to the registry unless that very pointer is in it
// already, then maps the lower-case extension to it (when not empty),
// replacing an earlier mapping.  Registered recognisers are never deleted.
PYXGL_EXPORT void RegisterTextureRecogniser(TextureRecogniser *recogniser,
                                            const QString &extension);

// The reader of a file: the recogniser of its lower-case suffix first, then
// every recogniser in registration order; null when none accepts.  The
// caller deletes the reader.
PYXGL_EXPORT TextureLoader *IdentifyTextureFromFile(const QString &path);
// The same for a block allocated with array new, without the suffix step.
// The block belongs to the callee from the call on, reader or not.
PYXGL_EXPORT TextureLoader *IdentifyTextureFromMemory(uchar *data, quint64 size,
                                                      const QString &name);

// Loads a file through its reader, or through Qt's image reader when no
// recogniser accepts it.  Null, with a warning "File %s not found", for a
// path that is not a file.
PYXGL_EXPORT Texture *LoadTextureFromFile(const QString &path, const TextureFileInfo &info);
// Loads a block (taken over as by IdentifyTextureFromMemory); no image
// fallback.
PYXGL_EXPORT Texture *LoadTextureFromMemory(uchar *data, quint64 size, const TextureFileInfo &info,
                                            const QString &name);
// Any image Qt reads, bottom row first, as QImageToTexture makes it.
PYXGL_EXPORT Texture *LoadTextureFromQImageFile(const QString &path, const TextureFileInfo &info);
// A GL_TEXTURE_2D of the image's 32-bit pixels (an image of another depth
// is converted to ARGB32 first), linear mipmapped filtering over at most
// five levels, clamped to the edge: GL_SRGB8_ALPHA8 with info.sRGB, else
// GL_RGBA; asRG16F takes each pixel as two half floats (GL_RG16F).  The
// colours are then remapped by info.
PYXGL_EXPORT Texture *QImageToTexture(const QImage &image, bool asRG16F,
                                      const TextureFileInfo &info);
// A 1x1 linear RGBA texture of the colour, with the image path's filtering.
PYXGL_EXPORT Texture *MakeColorTexture(const QColor &color);

}  // namespace Velmont::Pyx

#endif
