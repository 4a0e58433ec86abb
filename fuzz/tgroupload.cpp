/*
** Fuzzing harness: triangle groups saved in channel bakes.  The input is a
** record store file of bakes whose samples are "tgroup" values (TAGS, TRIS,
** SURF and VECT records below each sample).  It is loaded; every loaded
** group must be sound (triangle indices below the vertex count, every
** vector of its feature's dimension), and saving it into a fresh store and
** loading that must give the same groups bit for bit.  Whatever the file
** holds, nothing may crash, overrun or leak; malformed records are refused.
*/
#include <string.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/recstore.h>
#include <brevik/strmunit.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/tsurf.h>
#include <talmor/vertex.h>

#include "../talmor/eval/evalint.h"
#include "fuzz.h"

namespace {

char gInput[512];
char gAgain[512];

void ReleaseArm(void *object) { XObjectRelease(static_cast<XObject>(object)); }
void DestroyArm(void *list) { CineBakeDestroy(static_cast<EList *>(list)); }

RecordStore Open(const char *path, int32_t flags) {
  RecordStore store = NULL;
  RecordStoreOpen(path, "bakes", flags, &store);
  CkptArm1(1, ReleaseArm, store);
  return store;
}

void CheckSound(TriGroup *g) {
  for (int32_t i = 0; i < TriGroupCount(g); i++) {
    TriSurf *s = TriGroupByIndex(g, i);
    const uint32_t *t = TriSurfTriangleData(s);
    for (uint64_t k = 0; k < 3ull * TriSurfNumTris(s); k++)
      if (t[k] >= TriSurfNumVrts(s))
        FuzzFail("a loaded triangle names a vertex past the surface's");
    for (uint32_t j = 0; j < TriSurfNumVectors(s); j++) {
      const char *ident = VertexFeatureIdent(TriSurfVecType(s, j), TriSurfVecName(s, j));
      if (!ident || VertexFeatureDimension(ident) != (int32_t)TriSurfVecDimension(s, j))
        FuzzFail("a loaded vector differs from its vertex feature");
    }
  }
}

bool SameSurface(TriSurf *a, TriSurf *b) {
  if (TriSurfNumVrts(a) != TriSurfNumVrts(b) || TriSurfNumTris(a) != TriSurfNumTris(b) ||
      TriSurfNumVectors(a) != TriSurfNumVectors(b) || TriSurfTagCount(a) != TriSurfTagCount(b))
    return false;
  if (memcmp(TriSurfTriangleData(a), TriSurfTriangleData(b), 12 * (size_t)TriSurfNumTris(a)))
    return false;
  for (uint32_t j = 0; j < TriSurfNumVectors(a); j++) {
    int32_t k = j ? TriSurfLookupVec(b, TriSurfVecType(a, j), TriSurfVecName(a, j)) : 0;
    if (k < 0 || memcmp(TriSurfVectorData(a, j), TriSurfVectorData(b, (uint32_t)k),
                        4 * (size_t)TriSurfNumVrts(a) * TriSurfVecDimension(a, j)))
      return false;
  }
  for (uint32_t k = 0; k < TriSurfTagCount(a); k++) {
    uint32_t x = 0, y = 0;
    const char *p = TriSurfTagByIndex(a, k, &x), *q = TriSurfTagByIndex(b, k, &y);
    if (x != y || strcmp(p ? p : "", q ? q : "") != 0)
      return false;
  }
  return true;
}

/* The same bakes in the same order (one store, one order), sample by sample. */
bool SameGroups(EList *a, EList *b) {
  ENode *m = a->head, *n = b->head;
  for (; m->succ && n->succ; m = m->succ, n = n->succ) {
    const CineBakeTransfer *s = reinterpret_cast<const CineBakeTransfer *>(m);
    const CineBakeTransfer *t = reinterpret_cast<const CineBakeTransfer *>(n);
    if (s->type != t->type || s->samples.count != t->samples.count)
      return false;
    if (strcmp(s->type->name, "tgroup") != 0)
      continue;
    for (uint32_t i = 0; i < s->samples.count; i++) {
      TriGroup *g = TriGroupExoExtract(s->samples.elements[i]);
      TriGroup *h = TriGroupExoExtract(t->samples.elements[i]);
      if (TriGroupCount(g) != TriGroupCount(h))
        return false;
      for (int32_t k = 0; k < TriGroupCount(g); k++)
        if (!SameSurface(TriGroupByIndex(g, k), TriGroupByIndex(h, k)))
          return false;
    }
  }
  return !m->succ && !n->succ;
}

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!TriSurfStartup() || !StreamStartup())
    FuzzFail("the triangle-surface unit did not start");
  snprintf(gInput, sizeof gInput, "%s/input.isis", FuzzScratchFolder());
  snprintf(gAgain, sizeof gAgain, "%s/again.isis", FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzWriteFile(gInput, data, size);
  EList *first = LoadInput();
  if (!first)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FuzzFail("loaded triangle groups could not be saved and loaded again");
  }
  CkptArm1(1, DestroyArm, first);
  for (ENode *n = first->head; n->succ; n = n->succ) {
    const CineBakeTransfer *t = reinterpret_cast<const CineBakeTransfer *>(n);
    if (strcmp(t->type->name, "tgroup") == 0)
      for (uint32_t i = 0; i < t->samples.count; i++)
        CheckSound(TriGroupExoExtract(t->samples.elements[i]));
  }
  unlink(gAgain);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CineBakeSave(first, Open(gAgain, RECSTORE_WRITE));
  CkptEnd();
  EList *again = CineBakeLoad(Open(gAgain, 0));
  CkptArm1(1, DestroyArm, again);
  if (!SameGroups(first, again))
    FuzzFail("a triangle group changed through a save and a load");
  CkptEnd();
  return 0;
}
