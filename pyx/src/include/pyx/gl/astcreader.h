// ASTCReader: single-image ASTC files as the reference encoder writes them
// (a 16-byte header: the magic 0x5CA1AB13, the block width, height and
// depth in texels, the image width, height and depth as 24-bit
// little-endian numbers; then 16-byte blocks), made by ASTCRecogniser
// (pyx/gl/textureio.h).  The blocks are uploaded still compressed as the
// one level of a GL_TEXTURE_2D, linear or sRGB as the load's info asks,
// with nearest filtering and rows as they stand (compressed blocks are not
// flipped).
//
// The reader is valid when the data hold the whole header and exactly
// 16 + 16 * blocks bytes, blocks being the product of the three image
// sizes each divided by its block size, rounded up; a block size or an
// image size of 0 makes it invalid.  A load fails (the warning "Texture %s failed to
// load." and null) when the footprint names no GL format, the context
// lacks "GL_KHR_texture_compression_astc_ldr", or GL refuses the upload.
#ifndef PYX_GL_ASTCREADER_H
#define PYX_GL_ASTCREADER_H

#include <memory>

#include <pyx/gl/export.h>
#include <pyx/gl/textureio.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT ASTCReader : public TextureLoader2DHelper {
 public:
  // Takes the memory over and checks the header against its size.
  ASTCReader(Memory *memory, const QString &name);
  ~ASTCReader() override;

  bool valid() const override;
  bool isCompressed() const override { return true; }
  // The image width and height of the header (0 without a header).
  unsigned int width() const override;
  unsigned int height() const override;
  Texture *load(const TextureFileInfo &info) override;

  // The GL internal format of a footprint of blockWidth x blockHeight
  // texels: GL_COMPRESSED_RGBA_ASTC_<w>x<h>_KHR, or with sRGB its
  // GL_COMPRESSED_SRGB8_ALPHA8 form; 0 for a footprint ASTC lacks.
  static unsigned int internalFormat(unsigned int blockWidth, unsigned int blockHeight, bool sRGB);

 private:
  struct Private;
  std::unique_ptr<Private> _d;
};

}  // namespace Velmont::Pyx

#endif
