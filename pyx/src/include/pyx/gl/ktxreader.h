// KTXReader: textures stored in KTX 1.1 files, made by KTXRecogniser
// (pyx/gl/textureio.h): 1D, 2D, 3D and cube-map textures, compressed or not,
// with their mipmap levels and key/value metadata, uploaded level by level
// with the GL format fields the file carries.  Array textures are refused.
//
// A file in the opposite byte order is read through private copies: the
// memory may be a read-only mapping and is never written.  Every read is
// bounds-checked against the memory's size: a header or key/value block
// that does not fit makes the reader invalid, and a level whose bytes do
// not fit (or are fewer than GL reads for its size) fails the load.
// Uncompressed 2D textures are turned upside down after the upload, so that
// the file's first row becomes GL's top row; compressed blocks are uploaded
// as they stand (flipping them on the GPU would decompress them).
#ifndef PYX_GL_KTXREADER_H
#define PYX_GL_KTXREADER_H

#include <memory>

#include <pyx/gl/export.h>
#include <pyx/gl/textureio.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT KTXReader : public TextureLoader {
 public:
  // Parses the header and the key/value block of the memory, which the
  // reader takes over.
  KTXReader(Memory *memory, const QString &name);
  ~KTXReader() override;

  bool valid() const override;
  bool isCompressed() const override;
  bool isArrayTexture() const override;
  bool isCubeMapTexture() const override;
  bool is1DTexture() const override;
  bool is2DTexture() const override;
  bool is3DTexture() const override;
  // Any level count but 1: with 0 the one stored level gets generated
  // mipmaps.
  bool hasMipMaps() const override;
  unsigned int width() const override;
  unsigned int height() const override;
  unsigned int depth() const override;
  unsigned int arraySize() const override;
  unsigned int cubeFaces() const override;
  unsigned int mipmapLevels() const override;
  unsigned int numMetadataEntries() const override;
  // The pair's key and value, read at most to the pair's end; null strings
  // for an index out of range.
  QString key(unsigned int index) override;
  QString value(unsigned int index) override;
  // The pair's first byte; the byte after the key's NUL, or the pair's end
  // when it holds no NUL.  Null for an index out of range.
  const char *rawKey(unsigned int index) const override;
  const char *rawValue(unsigned int index) const override;
  // The texture, or null: arrays are refused with a warning, a file without
  // image data silently, and a failed upload with "%s %s failed to load.".
  Texture *load(const TextureFileInfo &info) override;

 private:
  struct Private;
  std::unique_ptr<Private> _d;
};

}  // namespace Velmont::Pyx

#endif
