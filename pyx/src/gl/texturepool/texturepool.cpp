// The temporary-texture pool (see pyx/gl/texturepool.h).  Not yet complete:
// it lends nothing, so a release has nothing to take back.
#include <pyx/gl/texturepool.h>

namespace Velmont::Pyx {

void TexturePool::releaseTempTextureRef(Texture *, int) {}

}  // namespace Velmont::Pyx
