// The KTX 1.1 reader (see pyx/gl/ktxreader.h).
#include <pyx/gl/ktxreader.h>

#include <limits.h>
#include <string.h>

#include <vector>

#include <QByteArray>
#include <QVector>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureprocessing.h>
#include <pyx/memory.h>
#include <pyx/report.h>

// Formats of the compatibility profile that files still carry; the core
// profile refuses them at upload, but their sizes are known.
#ifndef GL_LUMINANCE
#define GL_LUMINANCE 0x1909
#define GL_LUMINANCE_ALPHA 0x190A
#define GL_ALPHA 0x1906
#endif

namespace Velmont::Pyx {

namespace {

const uchar kIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// The endianness word reads as this value when the file has the reader's byte order. A file in the
// opposite order yields 0x01020304, which becomes this value once swapped.
constexpr quint32 kNativeOrder = 0x04030201u;
// The 12 identifier bytes plus 13 words of 4 bytes: 12 + 52 = 64. The key/value block starts right
// after it.
constexpr quint64 kHeaderSize = 64;

// The header words after the identifier, in file order.
enum Field {
  Endianness,
  GlType,
  GlTypeSize,
  GlFormat,
  GlInternalFormat,
  GlBaseInternalFormat,
  PixelWidth,
  PixelHeight,
  PixelDepth,
  NumberOfArrayElements,
  NumberOfFaces,
  NumberOfMipmapLevels,
  BytesOfKeyValueData,
  // Number of words above, 13, which sizes the field array and ends the read loop. An enumerator's
  // value is also its place in the file: PixelWidth is 6, so its word lies at byte 12 + 4 * 6 =
  // 36. Reordering the list would misread the header.
  FieldCount
};

quint32 swap32(quint32 v) {
  return __builtin_bswap32(v);
}

quint32 readWord(const uchar *p, bool swapped) {
  // Copied rather than read through a cast pointer, since p need not be aligned for a quint32.
  quint32 v;
  memcpy(&v, p, 4);
  return swapped ? swap32(v) : v;
}

// The padding after n bytes up to a multiple of 4.
quint64 padding(quint64 n) {
  // For n = 5 this is 3 - 8 % 4 = 3, for n = 6 it is 2, and for n = 4 it is 3 - 7 % 4 = 0, so
  // aligned sizes get no padding.
  return 3 - ((n + 3) % 4);
}

// A position past the end gives 0 instead of wrapping to a huge unsigned number. Callers rely on
// this, because adding padding can carry their position beyond the length.
quint64 remaining(quint64 position, quint64 length) {
  return position <= length ? length - position : 0;
}

// Bytes per pixel of a pixel format and type, 0 for a pair whose size is
// not known.
quint64 pixelBytes(GLenum format, GLenum type) {
  quint64 components = 0;
  switch (format) {
    case GL_RED: case GL_GREEN: case GL_BLUE: case GL_ALPHA: case GL_LUMINANCE:
    case GL_RED_INTEGER: case GL_GREEN_INTEGER: case GL_BLUE_INTEGER:
    case GL_DEPTH_COMPONENT: case GL_STENCIL_INDEX:
      components = 1;
      break;
    case GL_RG: case GL_RG_INTEGER: case GL_LUMINANCE_ALPHA: case GL_DEPTH_STENCIL:
      components = 2;
      break;
    case GL_RGB: case GL_BGR: case GL_RGB_INTEGER: case GL_BGR_INTEGER:
      components = 3;
      break;
    case GL_RGBA: case GL_BGRA: case GL_RGBA_INTEGER: case GL_BGRA_INTEGER:
      components = 4;
      break;
    default:
      // An unlisted format gives 0, which makes uncompressedBytes fail and load refuse the level
      // rather than upload data of unknown size.
      return 0;
  }
  // The plain types multiply the component count by the size of one component: GL_RGB with
  // GL_HALF_FLOAT is 3 * 2 = 6 bytes. The packed types below ignore the count.
  switch (type) {
    case GL_UNSIGNED_BYTE: case GL_BYTE:
      return components;
    case GL_UNSIGNED_SHORT: case GL_SHORT: case GL_HALF_FLOAT:
      return components * 2;
    case GL_UNSIGNED_INT: case GL_INT: case GL_FLOAT:
      return components * 4;
    // Packed types hold a whole pixel.
    case GL_UNSIGNED_BYTE_3_3_2: case GL_UNSIGNED_BYTE_2_3_3_REV:
      return 1;
    case GL_UNSIGNED_SHORT_5_6_5: case GL_UNSIGNED_SHORT_5_6_5_REV:
    case GL_UNSIGNED_SHORT_4_4_4_4: case GL_UNSIGNED_SHORT_4_4_4_4_REV:
    case GL_UNSIGNED_SHORT_5_5_5_1: case GL_UNSIGNED_SHORT_1_5_5_5_REV:
      return 2;
    case GL_UNSIGNED_INT_8_8_8_8: case GL_UNSIGNED_INT_8_8_8_8_REV:
    case GL_UNSIGNED_INT_10_10_10_2: case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_24_8: case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
      return 4;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
      return 8;
    default:
      return 0;
  }
}

// The bytes glTexImage reads for one image of w x h x d pixels with rows
// aligned to 4 bytes; false when the size is not known or too large.
bool uncompressedBytes(GLenum format, GLenum type, quint64 w, quint64 h, quint64 d,
                       quint64 *bytes) {
  const quint64 pixel = pixelBytes(format, type);
  if (pixel == 0) return false;
  quint64 row, image;
  if (__builtin_mul_overflow(w, pixel, &row)) return false;
  // Three GL_RGB pixels of GL_UNSIGNED_BYTE take 9 bytes, rounded up to 12, so two such rows take
  // 24. This must agree with the unpack alignment of 4 that load sets.
  row = (row + 3) / 4 * 4;
  // Sizes up to INT_MAX in each dimension can still overflow 64 bits when multiplied. A wrapped,
  // small product would pass the size check in load and let GL read past the data.
  if (__builtin_mul_overflow(row, h, &image) || __builtin_mul_overflow(image, d, bytes))
    return false;
  return true;
}

}  // namespace

struct KTXReader::Private {
  QString name;
  bool valid = true;
  // Stays all zero when the header cannot be read, so the accessors then return 0.
  quint32 fields[FieldCount] = {};
  // The key/value block, mapped for the reader's life; null when empty.
  uchar *keyValueData = nullptr;
  // Pointers into keyValueData, one per pair, each to the first byte of its key. They share their
  // index with entrySizes and are usable only until the destructor releases the block.
  QVector<const uchar *> entries;
  QVector<quint32> entrySizes;
  bool swapped = false;

  quint32 field(Field f) const { return fields[f]; }
};

KTXReader::KTXReader(Memory *memory, const QString &name) : TextureLoader(memory), _d(new Private) {
  _d->name = name;
  uchar *header = memory ? memory->get(0, kHeaderSize) : nullptr;
  if (!header) {
    _d->valid = false;
    return;
  }
  _d->valid = memcmp(header, kIdentifier, 12) == 0;
  // The words are first read unswapped, because the file's byte order is known only from the first
  // of them. They are filled in even if the identifier did not match.
  for (int f = 0; f < FieldCount; f++) _d->fields[f] = readWord(header + 12 + 4 * f, false);
  memory->release(header);
  if (_d->valid && _d->fields[Endianness] != kNativeOrder) {
    _d->swapped = true;
    // Swaps the endianness word along with the rest, so the next line can tell a file in the
    // opposite order from one whose word is wrong in both orders.
    for (quint32 &word : _d->fields) word = swap32(word);
    _d->valid = _d->fields[Endianness] == kNativeOrder;
  }
  const quint64 blockLength = _d->field(BytesOfKeyValueData);
  if (!_d->valid || blockLength == 0) return;

  _d->keyValueData = memory->get(kHeaderSize, blockLength);
  if (!_d->keyValueData) {
    _d->valid = false;
    return;
  }
  // Each pair: its byte size, its bytes, padding to a multiple of 4.  A pair
  // that reaches past the block is not recorded.
  quint64 position = 0;
  while (position < blockLength) {
    if (remaining(position, blockLength) < 4) break;
    const quint32 size = readWord(_d->keyValueData + position, _d->swapped);
    // Tested before the pair is recorded, so the key and value readers can trust entrySizes to
    // stay inside the block.
    if (size > remaining(position + 4, blockLength)) break;
    _d->entries.append(_d->keyValueData + position + 4);
    _d->entrySizes.append(size);
    position += 4 + quint64(size) + padding(size);
  }
  // The pairs and their padding must fill the block exactly. A pair of size 5 advances by 4 + 5 +
  // 3 = 12, so a block of 12 bytes is valid and one of 9 is not. Leaving the loop early also ends
  // here as invalid.
  _d->valid = position == blockLength;
}

KTXReader::~KTXReader() {
  // The base class destructor deletes the memory object and runs after this one, so the block can
  // still be released here.
  if (_d->keyValueData) memory()->release(_d->keyValueData);
}

bool KTXReader::valid() const {
  return _d->valid;
}

bool KTXReader::isCompressed() const {
  // A GL type of 0 marks compressed data, which has no per-pixel type.
  return _d->field(GlType) == 0;
}

bool KTXReader::isArrayTexture() const {
  return _d->field(NumberOfArrayElements) > 0;
}

bool KTXReader::isCubeMapTexture() const {
  return _d->field(NumberOfFaces) == 6;
}

bool KTXReader::is1DTexture() const {
  return width() != 0 && height() == 0 && depth() == 0;
}

bool KTXReader::is2DTexture() const {
  return width() != 0 && height() != 0 && depth() == 0;
}

bool KTXReader::is3DTexture() const {
  return width() != 0 && height() != 0 && depth() != 0;
}

bool KTXReader::hasMipMaps() const {
  // A level count of 0 also counts as having mipmaps: the file then stores just the base level and
  // load generates the others.
  return _d->field(NumberOfMipmapLevels) != 1;
}

unsigned int KTXReader::width() const {
  return _d->field(PixelWidth);
}

unsigned int KTXReader::height() const {
  return _d->field(PixelHeight);
}

unsigned int KTXReader::depth() const {
  return _d->field(PixelDepth);
}

unsigned int KTXReader::arraySize() const {
  return _d->field(NumberOfArrayElements);
}

unsigned int KTXReader::cubeFaces() const {
  return _d->field(NumberOfFaces);
}

unsigned int KTXReader::mipmapLevels() const {
  return _d->field(NumberOfMipmapLevels);
}

unsigned int KTXReader::numMetadataEntries() const {
  return unsigned(_d->entries.size());
}

const char *KTXReader::rawKey(unsigned int index) const {
  // Callers treat null as "no such entry". The bytes returned need not end in a zero, so their
  // length must be bounded by entrySizes.
  if (index >= unsigned(_d->entries.size())) return nullptr;
  return reinterpret_cast<const char *>(_d->entries[int(index)]);
}

const char *KTXReader::rawValue(unsigned int index) const {
  const char *key = rawKey(index);
  if (!key) return nullptr;
  const quint32 size = _d->entrySizes[int(index)];
  const size_t keyLength = strnlen(key, size);
  // The value starts after the zero that ends the key: for a 6-byte pair of "ab", a zero and
  // "xyz", it is at offset 3. Without a zero the whole pair is the key, and the result points just
  // past it, where nothing may be read.
  return keyLength < size ? key + keyLength + 1 : key + size;
}

QString KTXReader::key(unsigned int index) {
  const char *key = rawKey(index);
  if (!key) return QString();
  return QString::fromUtf8(key, int(strnlen(key, _d->entrySizes[int(index)])));
}

QString KTXReader::value(unsigned int index) {
  const char *value = rawValue(index);
  if (!value) return QString();
  const char *end = rawKey(index) + _d->entrySizes[int(index)];
  // Bounded by the end of the pair, so a value without a closing zero is taken up to there and a
  // pair without a value gives an empty string.
  return QString::fromUtf8(value, int(strnlen(value, size_t(end - value))));
}

Texture *KTXReader::load(const TextureFileInfo &info) {
  // Tested before plain arrays, which would otherwise catch this case with the less exact message.
  if (isCubeMapTexture() && isArrayTexture()) {
    qWarning("Cubemap arrays not supported yet, sorry!");
    return nullptr;
  }
  if (isArrayTexture()) {
    qWarning("Array textures not supported yet, sorry!");
    return nullptr;
  }
  if (!_d->valid) return nullptr;
  const QString failure =
      QStringLiteral("%1 %2 failed to load.")
          .arg(isCompressed() ? QStringLiteral("Compressed texture") : QStringLiteral("Texture"),
               _d->name.isEmpty() ? QStringLiteral("<unnamed>") : _d->name);

  // Added in 64 bits, as the block length alone may come close to the 32-bit limit.
  const quint64 dataOffset = kHeaderSize + _d->field(BytesOfKeyValueData);
  const quint64 dataLength = remaining(dataOffset, memory()->size());
  uchar *data = memory()->get(dataOffset, dataLength);
  if (!data) return nullptr;

  GLenum target = 0;
  // Cube maps go first because their width and height would also match the 2D test.
  if (isCubeMapTexture())
    target = GL_TEXTURE_CUBE_MAP;
  else if (is1DTexture())
    target = GL_TEXTURE_1D;
  else if (is2DTexture())
    target = GL_TEXTURE_2D;
  else if (is3DTexture())
    target = GL_TEXTURE_3D;
  // GL takes sizes as signed ints.
  const bool sized = width() <= unsigned(INT_MAX) && height() <= unsigned(INT_MAX) &&
                     depth() <= unsigned(INT_MAX);
  // No target fits a width of 0, or a depth without a height.
  if (target == 0 || !sized) {
    memory()->release(data);
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    return nullptr;
  }

  const bool compressed = isCompressed();
  const GLenum glType = _d->field(GlType), glFormat = _d->field(GlFormat);
  const GLint glInternalFormat = GLint(_d->field(GlInternalFormat));
  const quint32 typeSize = _d->field(GlTypeSize);
  const quint32 levels = _d->field(NumberOfMipmapLevels);

  Texture *texture = new Texture(nullptr);
  texture->setTarget(target);
  texture->bind();
  // With 3 levels the maximum level is 2. With 0 it is left alone, so that glGenerateMipmap below
  // is not limited to the base level.
  if (levels != 0) {
    glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, GLint(levels - 1));
  }
  GLint alignment = 4;
  // The caller's alignment is kept and put back before returning, since it is state of the whole
  // context.
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

  // Byte-swapped level data of a file in the opposite order.
  std::vector<uchar> swappedLevel;
  const bool swapElements = _d->swapped && (typeSize == 2 || typeSize == 4);
  const uchar *levelData = nullptr;
  // Points levelData at the bytes to upload: the mapped data itself, or a swapped copy that lasts
  // until the next level. Each face is swapped from its own start, so padding between faces never
  // shifts the elements.
  auto prepare = [&](const uchar *bytes, quint64 faceBytes, quint64 stride, int faces) {
    if (!swapElements) {
      levelData = bytes;
      return;
    }
    // The last face's padding is left out, as the data may end without it.
    swappedLevel.assign(bytes, bytes + stride * quint64(faces - 1) + faceBytes);
    for (int face = 0; face < faces; face++) {
      uchar *p = swappedLevel.data() + stride * quint64(face);
      for (quint64 i = 0; i + typeSize <= faceBytes; i += typeSize)
        for (quint32 a = 0, b = typeSize - 1; a < b; a++, b--) std::swap(p[i + a], p[i + b]);
    }
    levelData = swappedLevel.data();
  };

  bool fits = true;
  quint64 position = 0;
  quint64 w = width(), h = height(), d = depth();
  const quint32 count = levels ? levels : 1;
  for (quint32 level = 0; level < count && fits; level++) {
    if (remaining(position, dataLength) < 4) {
      fits = false;
      break;
    }
    const quint64 imageSize = readWord(data + position, _d->swapped);
    position += 4;
    const quint64 stride = imageSize + padding(imageSize);
    const int faces = target == GL_TEXTURE_CUBE_MAP ? 6 : 1;
    // The faces' bytes lie inside the data, and an uncompressed image holds
    // at least what GL reads for its size.
    quint64 needed = 0;
    // Cannot overflow, as imageSize comes from a 32-bit word. For a cube map the word gives the
    // size of one face: 5 bytes mean a stride of 8 and 5 * 8 + 5 = 45 bytes required.
    fits = stride * quint64(faces - 1) + imageSize <= remaining(position, dataLength);
    if (fits && !compressed)
      fits = uncompressedBytes(glFormat, glType, w, qMax<quint64>(h, 1), qMax<quint64>(d, 1),
                               &needed) &&
             needed <= imageSize;
    if (!fits) break;
    prepare(data + position, imageSize, stride, faces);
    // GL takes the size as a signed int, so a larger one is capped instead of turning negative.
    const GLsizei size = GLsizei(qMin<quint64>(imageSize, quint64(INT_MAX)));
    const GLint lv = GLint(level);
    if (target == GL_TEXTURE_CUBE_MAP) {
      for (int face = 0; face < 6; face++) {
        const uchar *faceData = levelData + stride * quint64(face);
        if (compressed)
          glCompressedTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, lv, glInternalFormat,
                                 GLsizei(w), GLsizei(h), 0, size, faceData);
        else
          glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, lv, glInternalFormat, GLsizei(w),
                       GLsizei(h), 0, glFormat, glType, faceData);
      }
    } else if (target == GL_TEXTURE_1D) {
      if (compressed)
        glCompressedTexImage1D(GL_TEXTURE_1D, lv, glInternalFormat, GLsizei(w), 0, size, levelData);
      else
        glTexImage1D(GL_TEXTURE_1D, lv, glInternalFormat, GLsizei(w), 0, glFormat, glType,
                     levelData);
    } else if (target == GL_TEXTURE_2D) {
      if (compressed)
        glCompressedTexImage2D(GL_TEXTURE_2D, lv, glInternalFormat, GLsizei(w), GLsizei(h), 0, size,
                               levelData);
      else
        glTexImage2D(GL_TEXTURE_2D, lv, glInternalFormat, GLsizei(w), GLsizei(h), 0, glFormat,
                     glType, levelData);
    } else {
      if (compressed)
        glCompressedTexImage3D(GL_TEXTURE_3D, lv, glInternalFormat, GLsizei(w), GLsizei(h),
                               GLsizei(d), 0, size, levelData);
      else
        glTexImage3D(GL_TEXTURE_3D, lv, glInternalFormat, GLsizei(w), GLsizei(h), GLsizei(d), 0,
                     glFormat, glType, levelData);
    }
    // May pass the end when the last padding is absent; remaining then gives 0 and a further level
    // is refused.
    position += stride * quint64(faces);
    // A size of 5 goes 5, 2, 1 and stays at 1. The unused dimensions of 1D and 2D textures stay 0.
    if (w > 1) w /= 2;
    if (h > 1) h /= 2;
    if (d > 1) d /= 2;
  }

  bool success = fits && glGetError() == GL_NO_ERROR;
  if (success && hasMipMaps()) {
    glGenerateMipmap(target);
    success = glGetError() == GL_NO_ERROR;
  }
  texture->unbind();
  if (success) {
    // Both calls take the pointer by reference and may delete the texture and put a redrawn copy
    // in its place, so no other copy of the pointer may be kept across them. They leave textures
    // that are not 2D as they are.
    RemapColorRange(texture, info.lowValue, info.highValue);
    if (!compressed) FlipY(texture);
  }
  // Not earlier, because levelData points straight into this mapping when nothing is swapped.
  memory()->release(data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  if (success) return texture;
  pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
  delete texture;
  return nullptr;
}

}  // namespace Velmont::Pyx
