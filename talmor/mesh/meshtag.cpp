/*
** Polygon tags: the process-wide registry of shared tag records and the
** sorted tag arrays of polygons.  The registry is shared by every editing
** thread; the mesh registry lock guards it and the reference counts.
*/
#include <string.h>

#include <brevik/btree.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"

namespace {

void ArrayFreeArm(void *array, size_t size) { FreeHeap(array, size); }
void ReleaseArm(void *tag) { PTagRelease((PTag *)tag); }

int32_t FindType(const Polygon *p, uint32_t type) {
  for (uint32_t i = 0; i < p->tagCount; i++) {
    if (p->tags[i]->type == type)
      return (int32_t)i;
    if (p->tags[i]->type > type)
      break;
  }
  return -1;
}

/* The normal form of a smoothing-group text: its distinct bytes in ascending order. */
__attribute__((noinline)) void SmoothingForm(const char *text, char *out) {
  unsigned char seen[256] = {0};
  for (const unsigned char *c = (const unsigned char *)text; *c; c++)
    seen[*c] = 1;
  int n = 0;
  for (int b = 1; b < 256 && n < 127; b++)
    if (seen[b])
      out[n++] = (char)b;
  out[n] = 0;
}

void RemoveType(Polygon *p, uint32_t type) {
  int32_t index = FindType(p, type);
  if (index < 0)
    return;
  PTag *old = p->tags[index];
  if (p->tagCount == 1) {
    FreeHeap(p->tags, sizeof(PTag *));
    p->tags = NULL;
    p->tagCount = 0;
  } else {
    uint32_t n = p->tagCount - 1u;
    PTag **array = (PTag **)StdAlloc(sizeof(PTag *) * n);
    for (uint32_t i = 0, j = 0; i < p->tagCount; i++)
      if ((int32_t)i != index)
        array[j++] = p->tags[i];
    FreeHeap(p->tags, sizeof(PTag *) * p->tagCount);
    p->tags = array;
    p->tagCount = (uint16_t)n;
  }
  PTagRelease(old);
}

}  // namespace

/* The registry's order: type code ascending, then the text as unsigned bytes. */
int MeshTagCompare(void *, const void *key, const void *element) {
  const PTag *a = *(PTag *const *)key, *b = *(PTag *const *)element;
  if (a->type != b->type)
    return a->type < b->type ? -1 : 1;
  return strcmp(a->text, b->text);
}

/*
** PTagIntern: takes (type, text); the shared record with one more
** reference, made when missing.  Raises 0x80000002 (nothing is kept).
*/
PTag *PTagIntern(uint32_t type, const char *text) {
  PTag *volatile found = NULL;
  if (!text)
    return PTagIntern(type, "");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshRegistryEnterArmed();
  PTag probe = {(char *)text, type, 0, NULL};
  PTag *key = &probe;
  BTPosition pos;
  PTag **hit = (PTag **)BTSearch(gMeshLib.tags, &key, &pos);
  if (hit) {
    (*hit)->refs++;
    found = *hit;
  } else {
    PTag *t = (PTag *)StdAlloc(sizeof *t);
    CkptArm2PS(0, ArrayFreeArm, t, sizeof *t);
    t->text = StringCopy(text);
    CkptArm1(0, StringFreeArm, t->text);
    t->type = type;
    t->refs = 1;
    BTInsert(gMeshLib.tags, &t, &pos);
    found = t;
  }
  CkptEnd();
  return found;
}

void PTagRelease(PTag *tag) {
  if (!tag)
    return;
  volatile int32_t last = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRegistryEnterArmed();
  if (tag->refs && --tag->refs == 0) {
    last = 1;
    PTag *key = tag;
    BTPosition pos;
    if (BTSearch(gMeshLib.tags, &key, &pos))
      BTDelete(gMeshLib.tags, &pos);
  }
  CkptEnd();
  if (last) {
    StringFree(tag->text);
    FreeHeap(tag, sizeof *tag);
  }
}

uint32_t PTagRegistryCount(void) {
  volatile uint32_t n = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MeshRegistryEnterArmed();
  BTPosition pos;
  for (void *e = BTFirst(gMeshLib.tags, &pos); e; e = BTNext(gMeshLib.tags, &pos))
    n = n + 1;
  CkptEnd();
  return n;
}

/*
** PTagSet: takes (polygon, type, text); sets or replaces the polygon's tag
** of the type, or removes it for a null text; 0.  Raises 0x80000002, the
** polygon keeping its previous tags.
*/
static void SetTag(Polygon *polygon, uint32_t type, const char *text);

KxResult PTagSet(Polygon *polygon, uint32_t type, const char *text) {
  if (!polygon)
    return 0;
  if (!text) {
    RemoveType(polygon, type);
    return 0;
  }
  if (type == PTAG_SMGP) {
    char normal[128];
    SmoothingForm(text, normal);
    SetTag(polygon, type, normal);
  } else {
    SetTag(polygon, type, text);
  }
  return 0;
}

/* Interns the tag and puts it in the polygon's array; raises 0x80000002 with the tags unchanged. */
static void SetTag(Polygon *polygon, uint32_t type, const char *text) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PTag *tag = PTagIntern(type, text);
  CkptArm1(0, ReleaseArm, tag);
  int32_t index = FindType(polygon, type);
  if (index >= 0) {
    PTag *old = polygon->tags[index];
    polygon->tags[index] = tag;
    CkptEnd();
    PTagRelease(old);
    return;
  }
  uint32_t n = polygon->tagCount + 1u;
  PTag **array = (PTag **)StdAlloc(sizeof(PTag *) * n);
  if (polygon->tags)
    memcpy(array, polygon->tags, sizeof(PTag *) * polygon->tagCount);
  int32_t i = (int32_t)n - 1;
  while (i > 0 && array[i - 1]->type > type) {
    array[i] = array[i - 1];
    i--;
  }
  array[i] = tag;
  if (polygon->tags)
    FreeHeap(polygon->tags, sizeof(PTag *) * polygon->tagCount);
  polygon->tags = array;
  polygon->tagCount = (uint16_t)n;
  CkptEnd();
}

/*
** PTagDuplicate: takes (destination, source); the destination shares the
** source's tag records.  Raises 0x80000002 (the destination has no tags then).
*/
void PTagDuplicate(Polygon *destination, const Polygon *source) {
  if (!destination || !source)
    return;
  PTagDelete(destination);
  if (!source->tags)
    return;
  uint32_t n = source->tagCount;
  PTag **array = (PTag **)StdAlloc(sizeof(PTag *) * n);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2PS(0, ArrayFreeArm, array, sizeof(PTag *) * n);
  MeshRegistryEnterArmed();
  for (uint32_t i = 0; i < n; i++) {
    array[i] = source->tags[i];
    array[i]->refs++;
  }
  CkptEnd();
  destination->tags = array;
  destination->tagCount = (uint16_t)n;
}

void PTagDelete(Polygon *polygon) {
  if (!polygon || !polygon->tags)
    return;
  PTag **array = polygon->tags;
  uint32_t n = polygon->tagCount;
  polygon->tags = NULL;
  polygon->tagCount = 0;
  for (uint32_t i = 0; i < n; i++)
    PTagRelease(array[i]);
  FreeHeap(array, sizeof(PTag *) * n);
}
