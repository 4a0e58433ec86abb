// The temporary-texture pool (see pyx/gl/texturepool.h).
#include <pyx/gl/texturepool.h>

#include <QString>

#include <pyx/gl/glutilities.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The enumerator names, the diagnostics' names of the formats.
const char *const kFormatNames[] = {
    "R",       "RG",      "RGB",      "RGBA",     "R16F",     "RG16F",
    "RGB16F",  "RGBA16F", "R32F",     "RG32F",    "RGB32F",   "RGBA32F",
    "R16I",    "RG16I",   "RGB16I",   "RGBA16I",  "R32I",     "RG32I",
    "RGB32I",  "RGBA32I", "DEPTH32F", "DEPTH24_STENCIL8", "DEPTH32F_STENCIL8",
};

// The name padded with blanks to eight characters (longer names as they
// are); a value outside the list prints as its number.
QString displayName(TextureFormat format) {
  const int i = int(format);
  // The format's value is the index, so the names have to stay in the order of the enumerators.
  const QString name = i >= 0 && i < int(sizeof kFormatNames / sizeof kFormatNames[0])
                           ? QString::fromLatin1(kFormatNames[i])
                           : QString::number(i);
  return name.leftJustified(8, QLatin1Char(' '));
}

// The result depends on the order of the fields, so that sizes such as 256x512 and 512x256 tend to
// hash apart.
void fold(uint &hash, int field) {
  hash ^= uint(field) + 0x9E3779B9u + (hash << 6) + (hash >> 2);
}

}  // namespace

uint qHash(const TexturePoolKey &key, uint seed) {
  uint hash = uint(key.format);
  fold(hash, key.width);
  fold(hash, key.height);
  fold(hash, key.depth);
  return hash ^ seed;
}

TexturePool::~TexturePool() {
  // Textures still lent out are not deleted.
  deleteUnusedTempTextures();
}

Texture *TexturePool::tempTexture(TextureFormat format, int width, int height, int depth) {
  PYX_ASSERT(0 < width && 0 < height,
             QString::asprintf("TexturePool asked for texture of size (%dx%d)", width, height));
  // A depth of -1 asks for a plain 2D texture and a depth of 1 or more for an array of that many
  // layers. Both kinds share the pool, kept apart by the key.
  const TexturePoolKey key{format, width, height, depth};
  Texture *texture = nullptr;
  auto free = _freeTextures.find(key);
  if (free != _freeTextures.end()) {
    // A reused texture keeps the contents and parameters its last borrower left; only new ones get
    // the settings below.
    texture = free->takeLast();
    // No empty list stays in the map, so a key that is found has a texture to take.
    if (free->isEmpty()) _freeTextures.erase(free);
  } else {
    // Only new textures need this check, since no key with such a depth gets into the pool.
    if (depth == 0 || depth < -1) return nullptr;
    const unsigned int target = depth == -1 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY;
    texture = new Texture(nullptr);
    texture->setTarget(target);
    {
      AutoBinder bound(texture);
      glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      if (depth == -1)
        glTexImage2D(target, 0, internalFormat(format), width, height, 0, externalFormat(format),
                     externalType(format), nullptr);
      else
        glTexImage3D(target, 0, internalFormat(format), width, height, depth, 0,
                     externalFormat(format), externalType(format), nullptr);
    }
    // A release passes only the pointer, so the key is kept to find the right free list.
    _textureKeys.insert(texture, key);
  }
  // An entry in _refCounts marks a texture as lent, and its removal marks it as free.
  _refCounts.insert(texture, 1);
  return texture;
}

void TexturePool::addTempTextureRef(Texture *texture, int count) {
  if (!texture || count < 1) return;
  auto lent = _refCounts.find(texture);
  // Textures that are free or foreign to the pool are ignored.
  if (lent != _refCounts.end()) *lent += count;
}

void TexturePool::releaseTempTextureRef(Texture *texture, int count) {
  if (!texture) return;
  auto lent = _refCounts.find(texture);
  // This also ignores a second release, which would otherwise put the texture in the free list
  // twice.
  if (lent == _refCounts.end()) return;
  // With 3 references, releasing 2 leaves 1 and the texture stays lent. Releasing 5 gives -2,
  // which counts as none left.
  const int left = *lent - count;
  if (left > 0) {
    *lent = left;
    return;
  }
  // The texture is kept for reuse; deleteUnusedTempTextures is what deletes it.
  _freeTextures[_textureKeys.value(texture)].append(texture);
  _refCounts.erase(lent);
}

void TexturePool::deleteUnusedTempTextures() {
  for (const QVector<Texture *> &textures : qAsConst(_freeTextures)) {
    for (Texture *texture : textures) {
      // The key goes along with the texture, as a later texture could get the same address.
      _textureKeys.remove(texture);
      delete texture;
    }
  }
  _freeTextures.clear();
}

void TexturePool::printTempTextureSummary() const {
  int free = 0;
  for (const QVector<Texture *> &textures : _freeTextures) free += textures.size();
  qDebug("%d managed textures:", int(_textureKeys.size()));
  qDebug("- %d active textures", int(_refCounts.size()));
  qDebug("- %d free textures", free);
  qDebug("- breakdown by texture format, width and height:");
  // The lent textures are added to a copy, leaving the free lists untouched. Per key, active is
  // then the total less the free ones: 5 in all with 2 free gives 3. Keys that differ only in
  // depth print as separate lines that look alike.
  QHash<TexturePoolKey, QVector<Texture *>> all = _freeTextures;
  for (auto lent = _refCounts.constBegin(); lent != _refCounts.constEnd(); ++lent)
    all[_textureKeys.value(lent.key())].append(lent.key());
  for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
    const int freeOfKey = int(_freeTextures.value(it.key()).size());
    const QByteArray name = displayName(it.key().format).toLatin1();
    qDebug("  - %s %dx%d: %d free, %d active", name.constData(), it.key().width, it.key().height,
           freeOfKey, int(it->size()) - freeOfKey);
  }
}

}  // namespace Velmont::Pyx
