// TexturePool: the temporary textures render passes borrow, lent by exact
// description with reference counts.  Reached only through the texture
// manager (pyx/gl/texturemanager.h).
//
// Not yet complete: only the release that framebuffers call is here.  The
// pool lends nothing yet, so every texture is one it does not lend out,
// which a release ignores.
#ifndef PYX_GL_TEXTUREPOOL_H
#define PYX_GL_TEXTUREPOOL_H

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class Texture;

class PYXGL_EXPORT TexturePool {
 public:
  // Removes count references from a lent texture; at zero or below it
  // becomes free.  A null texture, or one the pool does not lend out, is
  // ignored.
  void releaseTempTextureRef(Texture *texture, int count);
};

}  // namespace Velmont::Pyx

#endif
