/*
** Fuzzing harness: saved channel bakes.  The input is a record store file
** of bakes ('CHAN' records).  It is loaded; what loads is saved into a
** fresh store and loaded again, and must come back with the same records
** (names, type, start, rate, sample count), in whatever order the store
** keeps them.  Whatever the file holds,
** nothing may crash, overrun or leak; malformed records are refused.
*/
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/recstore.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>

#include "../talmor/eval/evalint.h"
#include "fuzz.h"

namespace {

char gInput[512];
char gAgain[512];

void ReleaseArm(void *object) { XObjectRelease(static_cast<XObject>(object)); }
void DestroyArm(void *list) { CineBakeDestroy(static_cast<EList *>(list)); }

/* The store of the file, released by the frame. */
RecordStore Open(const char *path, int32_t flags) {
  RecordStore store = NULL;
  RecordStoreOpen(path, "bakes", flags, &store);
  CkptArm1(1, ReleaseArm, store);
  return store;
}

bool Same(const CineBakeTransfer *a, const CineBakeTransfer *b) {
  return strcmp(a->uniqueName, b->uniqueName) == 0 && strcmp(a->ident, b->ident) == 0 &&
         strcmp(a->channelName, b->channelName) == 0 &&
         a->type == b->type && a->start == b->start && a->rate == b->rate &&
         a->samples.count == b->samples.count;
}

/* Each record of a has its own like it in b, and b has no others. */
bool SameSet(EList *a, EList *b) {
  std::vector<const CineBakeTransfer *> left;
  for (ENode *n = b->head; n->succ; n = n->succ)
    left.push_back(reinterpret_cast<const CineBakeTransfer *>(n));
  for (ENode *n = a->head; n->succ; n = n->succ) {
    const CineBakeTransfer *t = reinterpret_cast<const CineBakeTransfer *>(n);
    auto match = std::find_if(left.begin(), left.end(),
                              [t](const CineBakeTransfer *u) { return Same(t, u); });
    if (match == left.end())
      return false;
    left.erase(match);
  }
  return left.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  ExoTypeStartup();
  snprintf(gInput, sizeof gInput, "%s/input.isis", FuzzScratchFolder());
  snprintf(gAgain, sizeof gAgain, "%s/again.isis", FuzzScratchFolder());
  return 0;
}

/* Saves the list into a fresh store, released (so written) on return. */
void SaveAgain(EList *list) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  unlink(gAgain);
  CineBakeSave(list, Open(gAgain, RECSTORE_WRITE));
  CkptEnd();
}

/* The bakes of the input, or null when it is refused. */
EList *LoadInput(void) {
  EList *volatile list = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  list = CineBakeLoad(Open(gInput, 0));
  CkptEnd();
  return list;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzWriteFile(gInput, data, size);
  EList *first = LoadInput();
  if (!first)
    return 0;
  /* What loaded saves and loads back the same. */
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FuzzFail("a loaded bake could not be saved and loaded again");
  }
  CkptArm1(1, DestroyArm, first);
  SaveAgain(first);
  EList *again = CineBakeLoad(Open(gAgain, 0));
  CkptArm1(1, DestroyArm, again);
  if (!SameSet(first, again))
    FuzzFail("a bake changed, came or went through a save and a load");
  CkptEnd();
  return 0;
}
