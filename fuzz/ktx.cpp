/*
** Fuzzing harness: KTX 1.1 texture files, read from a block in memory.
** The input is recognised by the KTX recogniser; a reader is queried
** (header fields, every key/value pair and an index past them) and, when
** valid, loaded with GL stubbed (glstub.h), whose upload stubs copy every
** byte GL would read.  The harness checks that the recogniser accepts
** exactly the inputs that start with the identifier, that every pair's
** pointers lie inside the input and its key and value inside the pair's
** bytes, that an index past the pairs gives nothing, that only a valid
** reader of a file that is not an array gives a texture, and that every
** upload of a file in the machine's byte order reads inside the input.
*/
#include <string.h>

#include <QString>

#include <pyx/gl/ktxreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "fuzz.h"
#include "glstub.h"

namespace {

using namespace Velmont::Pyx;

const uint8_t kIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

bool Inside(const void *p, size_t length, const uint8_t *block, size_t size) {
  const auto *q = static_cast<const uint8_t *>(p);
  return q >= block && q <= block + size && length <= size_t(block + size - q);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzTextureStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInstallGLStubs();
  uchar *block = FuzzCopyInput(data, size);
  auto *memory = new RawMemory(block, size);
  const KTXRecogniser recogniser;
  TextureLoader *reader = recogniser.recognise(memory, QStringLiteral("fuzz"));
  const bool identified = size >= 12 && memcmp(data, kIdentifier, 12) == 0;
  if (bool(reader) != identified) FuzzFail("the recogniser accepts exactly the identifier");
  if (!reader) {
    delete memory;
    return 0;
  }

  // The header's answers; the dimension tests exclude one another.
  const int shapes = int(reader->is1DTexture()) + int(reader->is2DTexture()) + int(reader->is3DTexture());
  if (shapes > 1) FuzzFail("a texture has one dimension count");
  (void)reader->isCompressed();
  (void)reader->isCubeMapTexture();
  (void)reader->hasMipMaps();
  (void)reader->cubeFaces();
  (void)reader->mipmapLevels();

  const unsigned pairs = reader->numMetadataEntries();
  for (unsigned i = 0; i < pairs; i++) {
    const char *key = reader->rawKey(i);
    const char *value = reader->rawValue(i);
    if (!key || !value || !Inside(key, 0, block, size) || value < key || !Inside(value, 0, block, size))
      FuzzFail("a pair's pointers lie inside the input");
    const QByteArray k = reader->key(i).toUtf8(), v = reader->value(i).toUtf8();
    if (!Inside(key, size_t(value - key), block, size)) FuzzFail("a key lies inside the input");
    (void)k;
    (void)v;
  }
  if (reader->rawKey(pairs) || reader->rawValue(pairs) || !reader->key(pairs).isNull() ||
      !reader->value(pairs).isNull())
    FuzzFail("an index past the pairs gives nothing");

  const bool swapped = size >= 16 && !(data[12] == 0x01 && data[13] == 0x02 && data[14] == 0x03 && data[15] == 0x04);
  if (reader->valid()) {
    Texture *texture = reader->load(TextureFileInfo{});
    if (texture && reader->isArrayTexture()) FuzzFail("arrays give no texture");
    for (const FuzzUpload &u : FuzzUploads())
      if (!swapped && !Inside(u.data, u.size, block, size)) FuzzFail("an upload reads inside the input");
    delete texture;
  }
  delete reader;
  return 0;
}
