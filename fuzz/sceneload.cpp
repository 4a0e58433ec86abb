/*
** Fuzzing harness: scene files (CinemaRawLoad, CinemaRawImport) read from
** any bytes.  The bytes are written to a file of the scratch folder and
** loaded as a scene file, with a few item types and packages defined.  A
** load fails cleanly or gives a scene; a scene that loaded must save, and
** the saved file must load into a scene that saves byte for byte the same
** file again.  The file is also imported, inside an undo block, into a
** scene holding items, actions and envelopes: a failed import leaves that
** scene, the open scenes and the block as they were, and the undo of an
** import that succeeded gives the scene back.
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
#include <talmor/eval.h>
#include <talmor/item.h>

#include "fuzz.h"

namespace {

char gIn[512], gOut[512], gAgain[512];
Cinema *gHost;                /* the scene every input is imported into */

/* The host scene: a hierarchy of items of both types, a channel of an
** added package, tags and a graph link; a constant, keys (an envelope) in
** the scene action and a second action with a parent. */
Cinema *MakeHost(void) {
  Cinema *scene = CinemaCreate(0);
  CineItem *root = CineItemCreate(scene, CineLookupType("tLocator"));
  CineItem *lamp = CineItemCreate(scene, CineLookupType("tLight"));
  CineItem *leaf = CineItemCreate(scene, CineLookupType("tLocator"));
  CineItemSetName(lamp, "lamp");
  CineItemSetTag(root, 0x54414741u, "a");
  CineItemSetParent(lamp, root, -1);
  CineItemSetParent(leaf, lamp, -1);
  CineItemAddPackage(lamp, CinePackageFind("tExtra"));
  CineItemAddPackage(leaf, CinePackageFind("tExtra"));
  CineAction *sceneAction = CineActionGetDefault(scene, CINE_ACTION_SCENE);
  CineAction *take = CineActionCreate(scene, sceneAction);
  CineActionSetName(take, "take");
  int32_t ea = CineItemLookupChannel(lamp, "ea");
  CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_SETUP), lamp, ea, 0.5);
  CineActionSetValue(sceneAction, lamp, ea, 1.0, 0.0, 0);
  CineActionSetValue(sceneAction, lamp, ea, 3.0, 1.0, 0);
  CineActionSetValue(take, leaf, CineItemLookupChannel(leaf, "ea"), -2.0, 0.5, 0);
  return scene;
}

/* FNV-1a over bytes. */
uint64_t Mix(uint64_t h, const void *data, size_t size) {
  const uint8_t *p = (const uint8_t *)data;
  for (size_t i = 0; i < size; i++)
    h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint64_t MixText(uint64_t h, const char *text) { return Mix(h, text ? text : "", strlen(text ? text : "") + 1); }

/* What an import may not leave changed when it fails: the items (idents,
** types, names, tags, channels, links of every graph), the actions (names,
** value counts, every channel's value at a few times), the open scenes. */
uint64_t Summary(Cinema *scene) {
  uint64_t h = 14695981039346656037ull;
  int32_t items = CineItemCount(scene, -1);
  uint32_t scenes = CinemaCount();
  h = Mix(h, &items, sizeof items);
  h = Mix(h, &scenes, sizeof scenes);
  for (int32_t i = 0; i < items; i++) {
    CineItem *item = CineItemByIndex(scene, -1, i);
    h = MixText(h, CineItemIdentString(item));
    h = MixText(h, CineTypeName(CineItemType(item)));
    h = MixText(h, CineItemName(item));
    int32_t counts[2] = {CineItemLocalNumTags(item), CineChannelCount(item)};
    h = Mix(h, counts, sizeof counts);
    for (int32_t g = 0; g < CinemaGraphCount(scene); g++) {
      CinemaGraph *graph = CinemaGraphByIndex(scene, g);
      if (CinemaGraphType(graph) & CINE_GRAPH_ITEMS) {
        int32_t links = HyGraphFwdCount(CinemaGraphHyGraph(graph), item);
        h = Mix(h, &links, sizeof links);
      }
    }
  }
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a)) {
    h = MixText(h, CineActionName(a));
    int32_t values = CineActionValueCount(a);
    h = Mix(h, &values, sizeof values);
    for (int32_t i = 0; i < items; i++) {
      CineItem *item = CineItemByIndex(scene, -1, i);
      for (int32_t c = 0; c < CineChannelCount(item); c++) {
        if (CineChannelType(item, c) != CINE_KIND_FLOAT)
          continue;
        for (int t = 0; t < 4; t++) {
          double v = CineActionValue(a, item, c, 0.4 * t - 0.2);
          h = Mix(h, &v, sizeof v);
        }
      }
    }
  }
  return h;
}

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
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("the host scene was not made");
  }
  UndoSuspendBegin();
  gHost = MakeHost();
  UndoSuspendEnd();
  CkptEnd();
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

/* The input imported into the host scene inside an undo block. */
void Import(void) {
  uint64_t before = Summary(gHost);
  int32_t undos = UndoNumUndo(), redos = UndoNumRedo();
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  int32_t imported = CinemaRawImport(gIn, gHost, nullptr, nullptr);
  int32_t empty = UndoBlockIsEmpty();
  int32_t undosInside = UndoNumUndo(), redosInside = UndoNumRedo();
  UndoBlock_End();
  if (!imported) {
    if (!empty || undosInside != undos || redosInside != redos)
      FuzzFail("a failed import left something in the undo history");
    if (Summary(gHost) != before)
      FuzzFail("a failed import changed the scene");
    return;
  }
  int32_t undone = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
  } else {
    undone = UndoSysUndo(0);
    CkptEnd();
  }
  if (undone != 1)
    FuzzFail("an import could not be undone");
  if (Summary(gHost) != before)
    FuzzFail("the undo of an import left the scene changed");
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
  Import();
  UndoSysClear();
  return 0;
}
