// The process-wide texture manager (see pyx/gl/texturemanager.h).  Not yet
// complete: the instance and the forwarding to the pool.
#include <pyx/gl/texturemanager.h>

#include <pyx/gl/texturepool.h>

namespace Velmont::Pyx {

TextureManager::TextureManager() : _texturePool(new TexturePool) {}

TextureManager::~TextureManager() {
  delete _texturePool;
}

TextureManager &TextureManager::Instance() {
  static TextureManager *instance = new TextureManager;
  return *instance;
}

void TextureManager::releaseTempTextureRef(Texture *texture, int count) {
  _texturePool->releaseTempTextureRef(texture, count);
}

}  // namespace Velmont::Pyx
