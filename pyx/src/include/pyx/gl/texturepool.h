// TexturePool: the temporary textures render passes borrow, lent by exact
// description (format, width, height, layers) with reference counts, and
// kept between frames so that a steady frame allocates nothing.  The
// process-wide texture manager owns one (pyx/gl/texturemanager.h) and is
// the way to it.
//
// A texture is made lent with one reference; its holder adds one per
// consumer of its output, every holder releases its own, and at zero the
// texture goes back to the pool, where the next request of its description
// takes the one returned last.  Only deleteUnusedTempTextures deletes
// textures, and only free ones.  Unlocked: all calls come from the thread
// whose GL context is current.
#ifndef PYX_GL_TEXTUREPOOL_H
#define PYX_GL_TEXTUREPOOL_H

#include <QHash>
#include <QVector>

#include <pyx/gl/export.h>
#include <pyx/gl/texture.h>

namespace Velmont::Pyx {

// The description of a pooled texture; depth -1 is a plain 2D texture, a
// positive depth the layer count of a 2D array texture.
struct TexturePoolKey {
  TextureFormat format = TextureFormat::RGBA;
  int width = 0;
  int height = 0;
  int depth = -1;

  bool operator==(const TexturePoolKey &other) const {
    return format == other.format && width == other.width && height == other.height &&
           depth == other.depth;
  }
  bool operator!=(const TexturePoolKey &other) const { return !(*this == other); }
};

// Starts from the format and folds in width, height and depth, each step
// hash ^= field + 0x9E3779B9 + (hash << 6) + (hash >> 2) (unsigned 32-bit),
// then exclusive-or the seed.
PYXGL_EXPORT uint qHash(const TexturePoolKey &key, uint seed = 0);

class PYXGL_EXPORT TexturePool {
 public:
  TexturePool() = default;
  // Deletes the free textures; lent ones stay with their holders.
  ~TexturePool();
  TexturePool(const TexturePool &) = delete;
  TexturePool &operator=(const TexturePool &) = delete;

  // Lends a texture of exactly that description with one reference: a
  // free one when there is one, else a new one (nearest filtering, no
  // data).  Width or height below 1 is reported and the request goes on.
  // Null, recording nothing, for a depth of 0 or below -1.
  Texture *tempTexture(TextureFormat format, int width, int height, int depth);
  // Adds count references to a lent texture; a null texture, one not lent
  // out, or a count below 1 is ignored.
  void addTempTextureRef(Texture *texture, int count);
  // Removes count references; at zero or below the texture becomes free.  A
  // null texture, or one the pool does not lend out, is ignored.
  void releaseTempTextureRef(Texture *texture, int count);
  // Deletes every free texture; lent ones stay.
  void deleteUnusedTempTextures();
  // Writes the counts of textures, lent and free, and one line per
  // description (without its depth) to the debug output.
  void printTempTextureSummary() const;

 private:
  QHash<TexturePoolKey, QVector<Texture *>> _freeTextures;
  QHash<Texture *, int> _refCounts;
  QHash<Texture *, TexturePoolKey> _textureKeys;
};

}  // namespace Velmont::Pyx

#endif
