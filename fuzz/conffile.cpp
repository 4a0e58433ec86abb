/*
** Fuzzing harness: configuration files as the database reads them.  The
** input is the file.  It is opened as a direct level, so the reader takes
** it with all it does (the root's conditions and kit attributes, "import"
** and "nokit" elements, values nested to any depth, parms it names and no
** code defines); safe mode is on, so the imports are recorded but no folder
** of the machine is scanned.  Popping the level writes the file back; it is
** then opened and written once more, and the second writing must give the
** same bytes as the first: what the database writes reads back as written.
** A file that cannot be read whole (its conditions reject it) is not opened
** and must keep its bytes; one the database wrote always opens.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>

#include "fuzz.h"

namespace {

char gPath[512];

/* The bytes of the file at path, in a block of the caller's frame; *size gets their number. */
char *ReadBack(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f)
    FuzzFail("the written file cannot be opened");
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *bytes = (char *)FuzzBlock((size_t)n + 1);
  *size = fread(bytes, 1, (size_t)n, f);
  fclose(f);
  return bytes;
}

/* Opens the file as a direct level and writes it back; 0 when it was not
** opened (and must then be as it was). */
int PushAndPop(const uint8_t *data, size_t size) {
  if (!ConfigPushDirect(gPath)) {
    if (!data)
      FuzzFail("a written file could not be opened as a direct level");
    size_t n = 0;
    const char *bytes = ReadBack(gPath, &n);
    if (n != size || memcmp(bytes, data, size) != 0)
      FuzzFail("a file that was not opened was changed");
    return 0;
  }
  /* Every value of the level, through the calls a client makes. */
  for (int32_t i = 0; i < ConfigParmCount(nullptr); i++)
    ConfigRawGet(ConfigFindAtom(nullptr, ConfigParmByIndex(nullptr, i), 0));
  if (ConfigPopDirect() != 1)
    FuzzFail("a direct level was not written");
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  snprintf(gPath, sizeof gPath, "%s/direct.cfg", FuzzScratchFolder());
  ConfigSetSafeMode(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzWriteFile(gPath, data, size);
  if (!ConfigStartup())
    FuzzFail("the configuration did not start");
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    ConfigShutdown();
    return 0;
  }
  CkptArm0(1, ConfigShutdown);
  ConfigMasterEnable();
  if (!PushAndPop(data, size)) {
    CkptEnd();
    return 0;
  }
  size_t firstSize = 0, secondSize = 0;
  const char *first = ReadBack(gPath, &firstSize);
  PushAndPop(NULL, 0);
  const char *second = ReadBack(gPath, &secondSize);
  if (firstSize != secondSize || memcmp(first, second, firstSize) != 0) {
    fprintf(stderr, "first writing:\n%.*s\nsecond writing:\n%.*s\n", (int)firstSize, first, (int)secondSize,
            second);
    FuzzFail("a written file does not read back as it was written");
  }
  CkptEnd();
  return 0;
}
