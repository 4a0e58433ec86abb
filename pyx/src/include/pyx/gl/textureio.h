// Texture files: the recogniser interface and the process-wide registry of
// recognisers, with the KTX and ASTC recognisers.
//
// Not yet complete: only what loading the entry points needs is here.  The
// readers (TextureLoader and its KTX and ASTC forms), the identification and
// load functions and the image fallback come with the texture-file work;
// until then the KTX and ASTC recognisers refuse all data.
#ifndef PYX_GL_TEXTUREIO_H
#define PYX_GL_TEXTUREIO_H

#include <QString>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class Memory;
class TextureLoader;

// Looks at the first bytes of a block and makes its reader, or refuses
// (null; the memory then stays with the caller).
class PYXGL_EXPORT TextureRecogniser {
 public:
  virtual ~TextureRecogniser();
  virtual TextureLoader *recognise(Memory *memory, const QString &name) const = 0;
};

// KTX 1.1 files.  Not yet complete: refuses all data.
class PYXGL_EXPORT KTXRecogniser : public TextureRecogniser {
 public:
  TextureLoader *recognise(Memory *memory, const QString &name) const override;
};

// Single-image ASTC files.  Not yet complete: refuses all data.
class PYXGL_EXPORT ASTCRecogniser : public TextureRecogniser {
 public:
  TextureLoader *recognise(Memory *memory, const QString &name) const override;
};

// Appends the recogniser to the registry unless that very pointer is in it
// already, then maps the lower-case extension to it (when not empty),
// replacing an earlier mapping.  Registered recognisers are never deleted.
PYXGL_EXPORT void RegisterTextureRecogniser(TextureRecogniser *recogniser,
                                            const QString &extension);

}  // namespace Velmont::Pyx

#endif
