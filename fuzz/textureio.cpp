/*
** Fuzzing harness: texture files through identification and loading, GL
** stubbed (glstub.h).  The input is identified as a block in memory and
** loaded from memory; then written to a file whose suffix the first byte
** picks ("ktx", "KTX", "hdr", "png", "jpg", "gif", "bmp" or none) and
** loaded from the file, through the mapped file, the recognisers and,
** when none accepts it, Qt's image reader and the image upload.  The
** harness checks that a block starting with the KTX identifier, the
** Radiance signature or the ASTC magic gets its reader and one that no
** recogniser accepts gets nothing, that loads from memory and from the
** file agree on recognised data, and that the upload stubs, which copy
** every byte GL would read, read nothing past a block.
*/
#include <string.h>

#include <QByteArray>
#include <QString>

#include <pyx/gl/astcreader.h>
#include <pyx/gl/hdrreader.h>
#include <pyx/gl/ktxreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>

#include "fuzz.h"
#include "glstub.h"

namespace {

using namespace Velmont::Pyx;

const uint8_t kIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kASTCMagic[4] = {0x13, 0xAB, 0xA1, 0x5C};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzTextureStartup();
  // The built-in recognisers, as loading the entry points registers them.
  RegisterTextureRecogniser(new HDRRecogniser, QStringLiteral("hdr"));
  RegisterTextureRecogniser(new KTXRecogniser, QStringLiteral("ktx"));
  RegisterTextureRecogniser(new ASTCRecogniser, QStringLiteral("astc"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInstallGLStubs();
  const bool isKTX = size >= 12 && memcmp(data, kIdentifier, 12) == 0;
  const bool isHDR = size >= 11 && memcmp(data, "#?RADIANCE\n", 11) == 0;
  const bool isASTC = size >= 4 && memcmp(data, kASTCMagic, 4) == 0;
  const bool recognised = isKTX || isHDR || isASTC;
  TextureLoader *reader =
      IdentifyTextureFromMemory(FuzzCopyInput(data, size), size, QStringLiteral("fuzz"));
  if (isKTX && !dynamic_cast<KTXReader *>(reader)) FuzzFail("KTX data gets the KTX reader");
  if (isHDR && !dynamic_cast<HDRReader *>(reader)) FuzzFail("Radiance data gets the HDR reader");
  if (isASTC && !dynamic_cast<ASTCReader *>(reader)) FuzzFail("ASTC data gets the ASTC reader");
  if (!recognised && reader) FuzzFail("unrecognised data get no reader");
  delete reader;

  Texture *fromMemory =
      LoadTextureFromMemory(FuzzCopyInput(data, size), size, TextureFileInfo{}, QString());
  if (fromMemory && !recognised) FuzzFail("only a recognised block loads from memory");

  static const char *const suffixes[] = {"ktx", "KTX", "hdr", "png", "jpg", "gif", "bmp", ""};
  const char *suffix = suffixes[size ? data[0] % 8 : 0];
  const QString path = QString::fromLocal8Bit(FuzzScratchFolder()) + QStringLiteral("/input") +
                       (*suffix ? QStringLiteral(".") + QString::fromLatin1(suffix) : QString());
  FuzzWriteFile(path.toLocal8Bit().constData(), data, size);
  Texture *fromFile = LoadTextureFromFile(path, TextureFileInfo{});
  if (recognised && bool(fromFile) != bool(fromMemory)) FuzzFail("a recognised file loads as its block does");
  delete fromMemory;
  delete fromFile;
  return 0;
}
