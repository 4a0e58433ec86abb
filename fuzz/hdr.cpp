/*
** Fuzzing harness: Radiance HDR files, read from a block in memory.  The
** input is recognised by the HDR recogniser; a valid reader decodes its
** scanlines into a buffer of exactly width x height RGB floats (the
** sanitizer sees a write past it) and is then loaded with GL stubbed
** (glstub.h), whose upload stub copies every byte GL would read.  The
** harness checks that the recogniser accepts exactly the inputs that start
** with the signature, that a valid reader's sizes are above 0 and within
** GL's largest texture, that decoded pixels are finite and not negative,
** and that the load gives a texture exactly when decoding succeeded.
*/
#include <math.h>
#include <string.h>

#include <new>

#include <QString>

#include <pyx/gl/hdrreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "fuzz.h"
#include "glstub.h"

namespace {

using namespace Velmont::Pyx;

// The stub's GL_MAX_TEXTURE_SIZE.
constexpr unsigned kLargest = 2048;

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
  TextureLoader *loader = HDRRecogniser().recognise(memory, QStringLiteral("fuzz"));
  const bool signed_ = size >= 11 && memcmp(data, "#?RADIANCE\n", 11) == 0;
  if (bool(loader) != signed_) FuzzFail("the recogniser accepts exactly the signature");
  if (!loader) {
    delete memory;
    return 0;
  }
  auto *reader = static_cast<HDRReader *>(loader);
  if (reader->valid()) {
    const unsigned w = reader->width(), h = reader->height();
    if (w == 0 || h == 0 || w > kLargest || h > kLargest) FuzzFail("a valid reader's sizes fit GL");
    const size_t count = size_t(w) * h * 3;
    float *pixels = new float[count]();
    const bool decoded = reader->decode(pixels);
    for (size_t i = 0; i < count; i++)
      if (!(pixels[i] >= 0.0f) || isinf(pixels[i])) FuzzFail("decoded pixels are finite and not negative");
    delete[] pixels;
    Texture *texture = reader->load(TextureFileInfo{});
    if (bool(texture) != decoded) FuzzFail("a texture comes exactly from data that decode");
    delete texture;
  } else {
    float pixel[3] = {};
    if (reader->decode(pixel)) FuzzFail("an invalid reader decodes nothing");
    if (reader->load(TextureFileInfo{})) FuzzFail("an invalid reader loads nothing");
  }
  delete reader;
  return 0;
}
