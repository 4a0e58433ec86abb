// The ASTC reader (see pyx/gl/astcreader.h).
#include <pyx/gl/astcreader.h>

#include <limits.h>
#include <string.h>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureprocessing.h>
#include <pyx/memory.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Checks a block-compressed image in its constructor and hands its blocks to GL undecoded in load.
// The header is held from construction to destruction, the block data only during load, and each
// range got from the Memory is released once. load relies on the constructor's check that the size
// matches the header, and on failure it reports a warning and returns null.
constexpr quint64 kHeaderSize = 16;
// An ASTC block takes 16 bytes whatever its footprint, so 4x4 costs 8 bits per texel and 8x8 costs
// 2.
constexpr quint64 kBlockSize = 16;
const uchar kMagic[4] = {0x13, 0xAB, 0xA1, 0x5C};

// Low byte first: the bytes 0, 4, 0 give 1024.
quint32 read24(const uchar *p) {
  return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16;
}

// The index of a block dimension in the footprint tables, or -1.
int dimensionIndex(unsigned int texels) {
  switch (texels) {
    case 4: return 0;
    case 5: return 1;
    case 6: return 2;
    case 8: return 3;
    case 10: return 4;
    case 12: return 5;
    default: return -1;
  }
}

// By width index times 6 plus height index; 0 where ASTC has no footprint.
const GLenum kLinear[36] = {
    // width 4
    GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 0, 0, 0, 0, 0,
    // width 5
    GL_COMPRESSED_RGBA_ASTC_5x4_KHR, GL_COMPRESSED_RGBA_ASTC_5x5_KHR, 0, 0, 0, 0,
    // width 6
    0, GL_COMPRESSED_RGBA_ASTC_6x5_KHR, GL_COMPRESSED_RGBA_ASTC_6x6_KHR, 0, 0, 0,
    // width 8
    0, GL_COMPRESSED_RGBA_ASTC_8x5_KHR, GL_COMPRESSED_RGBA_ASTC_8x6_KHR,
    GL_COMPRESSED_RGBA_ASTC_8x8_KHR, 0, 0,
    // width 10
    0, GL_COMPRESSED_RGBA_ASTC_10x5_KHR, GL_COMPRESSED_RGBA_ASTC_10x6_KHR,
    GL_COMPRESSED_RGBA_ASTC_10x8_KHR, GL_COMPRESSED_RGBA_ASTC_10x10_KHR, 0,
    // width 12
    0, 0, 0, 0, GL_COMPRESSED_RGBA_ASTC_12x10_KHR, GL_COMPRESSED_RGBA_ASTC_12x12_KHR,
};
// Laid out like kLinear, because one index serves both: 8x6 is 3 * 6 + 2 = 20 in either table.
const GLenum kSRGB[36] = {
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR, 0, 0, 0, 0, 0,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5_KHR, 0, 0, 0, 0,
    0, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6_KHR, 0, 0, 0,
    0, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x5_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x6_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x8_KHR, 0, 0,
    0, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x5_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x6_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x8_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x10_KHR, 0,
    0, 0, 0, 0, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x10_KHR, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR,
};

// Blocks along one axis: texels over the block size, rounded up.
quint64 blocksAlong(quint32 texels, quint32 block) {
  // 100 texels in blocks of 8 give 107 / 8 = 13. The sum is made in 64 bits so it cannot wrap, and
  // block must not be 0.
  return (quint64(texels) + block - 1) / block;
}

}  // namespace

struct ASTCReader::Private {
  QString name;
  bool valid = true;
  // The header inside the memory, got for the reader's life.
  uchar *header = nullptr;
};

ASTCReader::ASTCReader(Memory *memory, const QString &name)
    : TextureLoader2DHelper(memory), _d(new Private) {
  _d->name = name;
  // With no memory the header stays null, which makes the reader invalid and both sizes 0.
  _d->header = memory ? memory->get(0, kHeaderSize) : nullptr;
  const uchar *h = _d->header;
  // An image of no texels (any size 0) is refused as the KTX reader refuses
  // width 0: it would load as a texture without storage.
  _d->valid = h && memcmp(h, kMagic, 4) == 0 && h[4] != 0 && h[5] != 0 && h[6] != 0 &&
              read24(h + 7) != 0 && read24(h + 10) != 0 && read24(h + 13) != 0;
  // Leaving here also keeps block sizes of 0 away from the divisions in blocksAlong.
  if (!_d->valid) return;
  // Three 24-bit sizes can multiply to nearly 2 to the 72nd, so each product is checked for
  // overflow.
  quint64 blocks = 0, bytes = 0;
  const bool fits =
      !__builtin_mul_overflow(blocksAlong(read24(h + 7), h[4]), blocksAlong(read24(h + 10), h[5]), &blocks) &&
      !__builtin_mul_overflow(blocks, blocksAlong(read24(h + 13), h[6]), &blocks) &&
      !__builtin_mul_overflow(blocks, kBlockSize, &bytes) && bytes <= ~quint64(0) - kHeaderSize;
  // The size must match exactly: 256 by 128 by 1 texels in 8x8x1 blocks make 32 * 16 = 512 blocks,
  // or 8192 bytes, and 8208 with the header.
  _d->valid = fits && memory->size() == kHeaderSize + bytes;
}

// The header is released even when the reader turned out invalid, since it was got before the
// checks.
ASTCReader::~ASTCReader() {
  if (_d->header) memory()->release(_d->header);
}

bool ASTCReader::valid() const {
  return _d->valid;
}

unsigned int ASTCReader::width() const {
  return _d->header ? read24(_d->header + 7) : 0;
}

unsigned int ASTCReader::height() const {
  return _d->header ? read24(_d->header + 10) : 0;
}

// Returns 0 both for a block size ASTC does not use and for a pair it does not combine, such as
// 4x5.
unsigned int ASTCReader::internalFormat(unsigned int blockWidth, unsigned int blockHeight, bool sRGB) {
  const int w = dimensionIndex(blockWidth), h = dimensionIndex(blockHeight);
  if (w < 0 || h < 0) return 0;
  return (sRGB ? kSRGB : kLinear)[w * 6 + h];
}

Texture *ASTCReader::load(const TextureFileInfo &info) {
  const QString failure = QStringLiteral("Texture %1 failed to load.").arg(_d->name);
  if (!_d->valid) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    return nullptr;
  }
  // A texture without storage is no texture: a footprint without a GL
  // format, or a context that cannot take ASTC blocks, fails the load.
  const GLenum format = internalFormat(_d->header[4], _d->header[5], info.sRGB);
  if (format == 0 || !hasGLExtension("GL_KHR_texture_compression_astc_ldr")) {
    if (format != 0)
      pyxReport(QtWarningMsg, __FILE__, __LINE__,
                QStringLiteral("ASTC textures need GL_KHR_texture_compression_astc_ldr"));
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    return nullptr;
  }
  const quint64 length = memory()->size() - kHeaderSize;
  uchar *blocks = length ? memory()->get(kHeaderSize, length) : nullptr;
  // GL takes the length and both sizes as signed ints, so larger values are refused before the
  // casts below.
  if ((length && !blocks) || length > quint64(INT_MAX) || width() > unsigned(INT_MAX) ||
      height() > unsigned(INT_MAX)) {
    if (blocks) memory()->release(blocks);
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    return nullptr;
  }

  auto *texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D);
  texture->bind();
  // The length covers all block layers in depth. A file with more than one has too many bytes for
  // a 2D image, which GL rejects with an error, and the load fails.
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, format, GLsizei(width()), GLsizei(height()), 0,
                         GLsizei(length), blocks);
  // Read before the filter calls, so that it reports on the upload and not on them.
  const bool success = glGetError() == GL_NO_ERROR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  // Gives the unit back while the texture still exists, ahead of the possible delete.
  texture->unbind();
  // GL has copied the data by the time the upload call returns, so the blocks can go.
  if (blocks) memory()->release(blocks);
  if (!success) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    delete texture;
    return nullptr;
  }
  RemapColorRange(texture, info.lowValue, info.highValue);
  return texture;
}

}  // namespace Velmont::Pyx
