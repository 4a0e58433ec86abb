/*
** Fuzzing harness: the mesh blocks of scene files (the "mesh" client of the
** render meshes) read from any bytes.  The bytes are loaded as a scene file
** with the render-mesh unit started (its "mesh" and "meshInst" item types
** and the "mesh" client).  A load fails cleanly, leaving no mesh behind, or
** gives a scene; a scene that loaded must save, and the saved file must
** load into a scene that saves a file of the same size with as many mesh
** blocks.  (A vertex map's values are written in the order of its table,
** which a reload may change, so the bytes themselves may differ.)
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/imesh.h>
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
  if (IMeshStartup() != 1)
    FuzzFail("the render meshes did not start");
  PortProcessQueued();
  started = true;
}

/* The size and number of top-level "mesh" blocks of a saved file. */
void Measure(const char *path, long *size, size_t *blocks) {
  FILE *f = fopen(path, "rb");
  if (!f)
    FuzzFail("a saved file cannot be read");
  *size = 0;
  *blocks = 0;
  const char *pattern = "\n  <mesh ";
  size_t matched = 0;
  for (int c; (c = fgetc(f)) != EOF; ++*size) {
    matched = c == pattern[matched] ? matched + 1 : c == pattern[0] ? 1 : 0;
    if (!pattern[matched]) {
      ++*blocks;
      matched = 0;
    }
  }
  fclose(f);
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
  FuzzWriteFile(gIn, data, size);
  Cinema *scene = Load(gIn);
  if (scene) {
    Save(scene, gOut);
    Cinema *again = Load(gOut);
    if (!again)
      FuzzFail("a saved scene did not load");
    Save(again, gAgain);
    long n1 = 0, n2 = 0;
    size_t b1 = 0, b2 = 0;
    Measure(gOut, &n1, &b1);
    Measure(gAgain, &n2, &b2);
    if (n1 != n2 || b1 != b2)
      FuzzFail("a saved and reloaded scene saved another file");
    Destroy(again);
    Destroy(scene);
  }
  UndoSysClear();
  PortProcessQueued();
  return 0;
}
