// TextureManager: the process-wide registry of texture tokens, owner of the
// temporary-texture pool.
//
// Not yet complete: only the process-wide instance and the pool's release
// are here (framebuffers give detached temporary textures back through
// them); tokens, the concrete managers and the pool's other operations come
// with the texture-manager work.
#ifndef PYX_GL_TEXTUREMANAGER_H
#define PYX_GL_TEXTUREMANAGER_H

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class Texture;
class TexturePool;

class PYXGL_EXPORT TextureManager {
 public:
  // The process-wide manager, made on the first call and never deleted.
  static TextureManager &Instance();

  // Forwards to the pool.
  void releaseTempTextureRef(Texture *texture, int count);

 protected:
  TextureManager();
  virtual ~TextureManager();

 private:
  TextureManager(const TextureManager &) = delete;
  TextureManager &operator=(const TextureManager &) = delete;

  TexturePool *_texturePool;
};

}  // namespace Velmont::Pyx

#endif
