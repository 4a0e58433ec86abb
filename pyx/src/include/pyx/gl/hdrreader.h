// Radiance HDR files.
//
// Not yet complete: the recogniser refuses all data until the Radiance
// reader is built.
#ifndef PYX_GL_HDRREADER_H
#define PYX_GL_HDRREADER_H

#include <pyx/gl/textureio.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT HDRRecogniser : public TextureRecogniser {
 public:
  TextureLoader *recognise(Memory *memory, const QString &name) const override;
};

}  // namespace Velmont::Pyx

#endif
