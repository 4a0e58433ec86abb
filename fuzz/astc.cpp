/*
** Fuzzing harness: ASTC files, read from a block in memory.  The input is
** recognised by the ASTC recogniser; a reader is queried and, when valid,
** loaded once linear and once sRGB with GL stubbed (glstub.h, which lists
** the ASTC extension), whose upload stub copies every byte GL would read.
** The harness checks that the recogniser accepts exactly the inputs that
** start with the magic, that the sizes are the header's 24-bit numbers,
** that a valid reader's blocks fill the input exactly, that a load gives a
** texture exactly for a footprint with a format and then uploads exactly
** the blocks after the header, and that an invalid reader loads nothing.
*/
#include <string.h>

#include <QString>

#include <pyx/gl/astcreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "fuzz.h"
#include "glstub.h"

namespace {

using namespace Velmont::Pyx;

const uint8_t kMagic[4] = {0x13, 0xAB, 0xA1, 0x5C};

unsigned Read24(const uint8_t *p) {
  return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16;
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
  TextureLoader *reader = ASTCRecogniser().recognise(memory, QStringLiteral("fuzz"));
  const bool magic = size >= 4 && memcmp(data, kMagic, 4) == 0;
  if (bool(reader) != magic) FuzzFail("the recogniser accepts exactly the magic");
  if (!reader) {
    delete memory;
    return 0;
  }
  if (!reader->isCompressed() || !reader->is2DTexture()) FuzzFail("ASTC files are compressed 2D images");
  if (size >= 16 && (reader->width() != Read24(data + 7) || reader->height() != Read24(data + 10)))
    FuzzFail("the sizes are the header's");
  if (reader->valid()) {
    if (size < 16 || !data[4] || !data[5] || !data[6]) FuzzFail("a valid reader has a whole header");
    const unsigned long long blocks = (Read24(data + 7) + data[4] - 1ull) / data[4] *
                                      ((Read24(data + 10) + data[5] - 1ull) / data[5]) *
                                      ((Read24(data + 13) + data[6] - 1ull) / data[6]);
    if (16 + 16 * blocks != size) FuzzFail("a valid reader's blocks fill the input");
    for (const bool srgb : {false, true}) {
      FuzzInstallGLStubs();
      Texture *texture = reader->load(TextureFileInfo{0.0f, 1.0f, srgb});
      const bool format = ASTCReader::internalFormat(data[4], data[5], srgb) != 0;
      if (bool(texture) != format) FuzzFail("a texture comes exactly from a footprint with a format");
      const std::vector<FuzzUpload> &uploads = FuzzUploads();
      if (texture && size > 16 && (uploads.size() != 1 || uploads[0].data != block + 16 || uploads[0].size != size - 16))
        FuzzFail("the upload reads the blocks after the header");
      if (!texture && !uploads.empty()) FuzzFail("nothing is uploaded for a failed load");
      delete texture;
    }
  } else if (reader->load(TextureFileInfo{})) {
    FuzzFail("an invalid reader loads nothing");
  }
  delete reader;
  return 0;
}
