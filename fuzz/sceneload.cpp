/*
** Fuzzing harness: scene files (CinemaRawLoad) read from any bytes.  The
** bytes are written to a file of the scratch folder and loaded as a scene
** file, with a few item types and packages defined.  A load fails cleanly
** or gives a scene; a scene that loaded must save, and the saved file must
** load into a scene that saves byte for byte the same file again.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/item.h>

#include "fuzz.h"

namespace {

char gIn[512], gOut[512], gAgain[512];

void StartOnce(void) {
  static bool started = false;
  if (started)
    return;
  FuzzStartup();
  const char *folder = FuzzScratchFolder();
  snprintf(gIn, sizeof gIn, "%s/in.ovx", folder);
  snprintf(gOut, sizeof gOut, "%s/out.ovx", folder);
  snprintf(gAgain, sizeof gAgain, "%s/again.ovx", folder);
  if (!MTStartup() || !VMathStartup() || UndoSysStartup() != 1)
    FuzzFail("the thread layer, math unit or undo system did not start");
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  if (CinemaStartup() != 1)
    FuzzFail("the scene core did not start");
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("the item types were not defined");
  }
  CinePackageDefine("tLocator");
  CineDefineType(0, 0, "tLocator");
  CinePackageDefine("tLight");
  CineDefineType(0, CineLookupType("tLocator"), "tLight");
  CinePackageDefine("tExtra");
  CinePackageAddChannel("tExtra", CINE_CHANNEL("ea", 0, "float"), CINE_CHANNEL_END);
  CinemaGraphDefault("tGog", CINE_GRAPH_GOG);
  CkptEnd();
  PortProcessQueued();
  HostNumServers("package2");
  started = true;
}

void WriteFile(const char *path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path, "wb");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
    FuzzFail("the input file was not written");
}

/* The bytes of a file, in a buffer the caller frees. */
char *ReadFile(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f)
    FuzzFail("a saved file cannot be read");
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *bytes = (char *)malloc((size_t)n + 1);
  if (!bytes || fread(bytes, 1, (size_t)n, f) != (size_t)n)
    FuzzFail("a saved file cannot be read");
  fclose(f);
  *size = (size_t)n;
  return bytes;
}

Cinema *Load(const char *path) {
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  Cinema *scene = CinemaRawLoad(path, nullptr, nullptr);
  UndoBlock_End();
  return scene;
}

void Save(Cinema *scene, const char *path) {
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  int32_t saved = CinemaExport(scene, "$Cinema", path, nullptr, nullptr);
  UndoBlock_End();
  if (saved != 1)
    FuzzFail("a loaded scene did not save");
}

void Destroy(Cinema *scene) {
  UndoSuspendBegin();
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
  } else {
    CinemaDestroy(scene);
    CkptEnd();
  }
  UndoSuspendEnd();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StartOnce();
  WriteFile(gIn, data, size);
  Cinema *scene = Load(gIn);
  if (scene) {
    Save(scene, gOut);
    Cinema *again = Load(gOut);
    if (!again)
      FuzzFail("a saved scene did not load");
    Save(again, gAgain);
    size_t n1 = 0, n2 = 0;
    char *a = ReadFile(gOut, &n1);
    char *b = ReadFile(gAgain, &n2);
    if (n1 != n2 || memcmp(a, b, n1) != 0)
      FuzzFail("a saved and reloaded scene saved another file");
    free(a);
    free(b);
    Destroy(again);
    Destroy(scene);
  }
  UndoSysClear();
  return 0;
}
