// Radiance HDR files (RGBE): a text header, a resolution line and
// scanlines that are run-length encoded by component (the "new" form,
// starting 2, 2), run-length encoded with pixel markers ahead of their
// pixel (starting 1, 1, 1), or pixels in the Radiance format's old form,
// where a pixel 1, 1, 1, n repeats the one before it (n << 8 after such a
// marker, n << 16 after two, ...; a flat scanline has no markers; a count
// of 0 repeats nothing).  HDRRecogniser accepts data that begin with
// "#?RADIANCE\n" and makes an HDRReader; the reader loads the image as a
// GL_TEXTURE_2D of GL_RGB32F.
//
// An RGBE pixel (m_r, m_g, m_b, E) decodes to m * 2^(E - 136), or black
// when E is 0.  The FORMAT and EXPOSURE lines are checked but not applied:
// XYZE data load as if they were RGB, and no exposure correction is made.
// A file whose resolution line starts with "-Y" ends with its first
// scanline in GL's last (top) row; with "+Y" the scanlines keep file order.
//
// Every read stays inside the data: a header without its blank line makes
// the reader invalid, and scanlines past the data, a run past the end of
// its row or a marker run of zero pixels fail the load (a warning "Texture %s
// failed to load." and null; no partial texture).  A size of 0, or one
// above the context's GL_MAX_TEXTURE_SIZE, makes the reader invalid before
// anything is allocated.
#ifndef PYX_GL_HDRREADER_H
#define PYX_GL_HDRREADER_H

#include <memory>

#include <pyx/gl/textureio.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT HDRRecogniser : public TextureRecogniser {
 public:
  // A new HDRReader of the memory when its first 11 bytes are
  // "#?RADIANCE\n", else null (shorter data included).
  TextureLoader *recognise(Memory *memory, const QString &name) const override;
};

class PYXGL_EXPORT HDRReader : public TextureLoader2DHelper {
 public:
  // The colour formats of the FORMAT line.
  enum ColorFormat { UnknownFormat = 0, RGBEFormat = 1, XYZEFormat = 2 };

  // Takes the memory over and parses the header and the resolution line.
  HDRReader(Memory *memory, const QString &name);
  ~HDRReader() override;

  bool valid() const override;
  // The second and the first size of the resolution line, whatever their
  // axis letters.
  unsigned int width() const override;
  unsigned int height() const override;
  ColorFormat colorFormat() const;
  // 1 times every EXPOSURE value of the header.
  float exposure() const;

  // Decodes every scanline into pixels, height rows of width RGB floats in
  // GL row order (see above); rows a scanline does not write keep what
  // they held.  False, with a warning for a run past its row, when the
  // data end early or hold a run that does not fit; also false for an
  // invalid reader.  Needs no GL context.
  bool decode(float *pixels) const;
  // The texture (linear filtering, clamped to the edge, one level), its
  // colours remapped by info; null with "Texture %s failed to load." when
  // decoding or the upload fails.
  Texture *load(const TextureFileInfo &info) override;

 private:
  struct Private;
  std::unique_ptr<Private> _d;
};

}  // namespace Velmont::Pyx

#endif
