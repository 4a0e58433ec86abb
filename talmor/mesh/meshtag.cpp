/*
** Polygon tags: the process-wide registry of shared tag records and the
** sorted tag arrays of polygons.  Polygons with the same tags share one
** array: an array is the body of a tag set, interned by its records, that
** counts the polygons holding it and is never changed while shared (a
** change gives the polygon another set).  A tag record counts the polygons
** holding it as before, whichever set they hold it through.  The registry
** is shared by every editing thread; the mesh registry lock guards it, the
** sets and every reference count.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/btree.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"

namespace {

/* A shared tag array with its count of holders; a polygon's tags point at body. */
struct TagSet {
  uint32_t refs;
  uint32_t count;
  PTag *body[1];
};

/* The registry key of a set: its records in order. */
struct SetKey {
  uint32_t count;
  PTag *const *tags;
};

size_t SetBytes(uint32_t n) { return offsetof(TagSet, body) + sizeof(PTag *) * n; }
TagSet *SetOf(PTag **tags) { return (TagSet *)(void *)((char *)tags - offsetof(TagSet, body)); }

void ArrayFreeArm(void *array, size_t size) { FreeHeap(array, size); }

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

/*
** The body of the set of the n records (n > 0) with one more holder, made
** when missing; the caller holds the registry lock.  Raises 0x80000002
** with nothing changed.
*/
PTag **AcquireSet(PTag *const *tags, uint32_t n) {
  const SetKey key = {n, tags};
  BTPosition pos;
  if (TagSet **hit = (TagSet **)BTSearch(gMeshLib.tagSets, &key, &pos)) {
    (*hit)->refs++;
    return (*hit)->body;
  }
  TagSet *set = (TagSet *)StdAlloc(SetBytes(n));
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm2PS(0, ArrayFreeArm, set, SetBytes(n));
  set->refs = 1;
  set->count = n;
  memcpy(set->body, tags, sizeof(PTag *) * n);
  BTInsert(gMeshLib.tagSets, &set, &pos);
  CkptEnd();
  return set->body;
}

/* One holder less of the set whose body tags is (null does nothing); the caller holds the lock. */
void ReleaseSet(PTag **tags) {
  if (!tags)
    return;
  TagSet *set = SetOf(tags);
  if (--set->refs)
    return;
  const SetKey key = {set->count, set->body};
  BTPosition pos;
  if (BTSearch(gMeshLib.tagSets, &key, &pos))
    BTDelete(gMeshLib.tagSets, &pos);
  FreeHeap(set, SetBytes(set->count));
}

/* The records of p with the one at index left out (remove) or tag put there; {} when unmade. */
struct Edited {
  PTag *local[8];
  PTag **tags;
  uint32_t count;
};

/* Fills e for p; raises 0x80000002 (nothing is kept); the caller frees e with EditedFree. */
void EditedMake(Edited *e, const Polygon *p, int32_t index, PTag *tag, int replace) {
  const uint32_t n = p->tagCount;
  e->count = tag && !replace ? n + 1u : tag ? n : n - 1u;
  e->tags = e->count <= 8 ? e->local : (PTag **)StdAlloc(sizeof(PTag *) * e->count);
  uint32_t j = 0;
  for (uint32_t i = 0; i < n; i++) {
    if ((int32_t)i == index && tag)
      e->tags[j++] = tag;
    if ((int32_t)i == index && (replace || !tag))
      continue;
    e->tags[j++] = p->tags[i];
  }
  if (tag && !replace && index == (int32_t)n)
    e->tags[j++] = tag;
}
void EditedFree(Edited *e) {
  if (e->tags && e->tags != e->local)
    FreeHeap(e->tags, sizeof(PTag *) * e->count);
}
void EditedFreeArm(void *e) { EditedFree((Edited *)e); }

/* Where a record of the type goes in p's sorted array. */
int32_t InsertAt(const Polygon *p, uint32_t type) {
  uint32_t i = 0;
  while (i < p->tagCount && p->tags[i]->type < type)
    i++;
  return (int32_t)i;
}

/* One reference less of the record, freed with the last; the caller holds the registry lock. */
void DropLocked(PTag *tag) {
  if (!tag->refs || --tag->refs)
    return;
  PTag *key = tag;
  BTPosition pos;
  if (BTSearch(gMeshLib.tags, &key, &pos))
    BTDelete(gMeshLib.tags, &pos);
  StringFree(tag->text);
  FreeHeap(tag, sizeof *tag);
}

void DropArm(void *tag) { DropLocked((PTag *)tag); }

/* PTagIntern's work; the caller holds the registry lock.  Raises 0x80000002 (nothing is kept). */
PTag *InternLocked(uint32_t type, const char *text) {
  PTag probe = {(char *)text, type, 0, NULL};
  PTag *key = &probe;
  BTPosition pos;
  if (PTag **hit = (PTag **)BTSearch(gMeshLib.tags, &key, &pos)) {
    (*hit)->refs++;
    return *hit;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PTag *t = (PTag *)StdAlloc(sizeof *t);
  CkptArm2PS(0, ArrayFreeArm, t, sizeof *t);
  t->text = StringCopy(text);
  CkptArm1(0, StringFreeArm, t->text);
  t->type = type;
  t->refs = 1;
  t->scratch = NULL;
  BTInsert(gMeshLib.tags, &t, &pos);
  CkptEnd();
  return t;
}

/*
** Gives p the set of e's records (none for a count of 0) in place of its
** own; the caller holds the registry lock.  Raises 0x80000002 with p
** unchanged.
*/
void TakeSet(Polygon *p, const Edited *e) {
  PTag **body = e->count ? AcquireSet(e->tags, e->count) : NULL;
  ReleaseSet(p->tags);
  p->tags = body;
  p->tagCount = (uint16_t)e->count;
}

void RemoveType(Polygon *p, uint32_t type) {
  int32_t index = FindType(p, type);
  if (index < 0)
    return;
  Edited e = {};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRegistryEnterArmed();
  PTag *old = p->tags[index];
  EditedMake(&e, p, index, NULL, 0);
  CkptArm1(0, EditedFreeArm, &e);
  TakeSet(p, &e);
  DropLocked(old);
  CkptEnd();
  EditedFree(&e);
}

/* The order of sets: their counts, then their records' addresses (never read through). */
int SetCompare(void *, const void *key, const void *element) {
  const SetKey *k = (const SetKey *)key;
  const TagSet *s = *(TagSet *const *)element;
  if (k->count != s->count)
    return k->count < s->count ? -1 : 1;
  for (uint32_t i = 0; i < k->count; i++)
    if (k->tags[i] != s->body[i])
      return (uintptr_t)k->tags[i] < (uintptr_t)s->body[i] ? -1 : 1;
  return 0;
}

}  // namespace

BT *MeshTagSetsCreate(void) { return BTCreate(16, sizeof(TagSet *), SetCompare, NULL); }

void MeshTagSetsDestroy(BT *sets) {
  if (!sets)
    return;
  BTPosition pos;
  for (TagSet **s = (TagSet **)BTFirst(sets, &pos); s; s = (TagSet **)BTNext(sets, &pos))
    FreeHeap(*s, SetBytes((*s)->count));
  BTDestroy(sets);
}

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
  found = InternLocked(type, text);
  CkptEnd();
  return found;
}

void PTagRelease(PTag *tag) {
  if (!tag)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRegistryEnterArmed();
  DropLocked(tag);
  CkptEnd();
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

/*
** Interns the tag and gives the polygon the set with it, under one hold of
** the registry lock; raises 0x80000002 with the tags unchanged.
*/
static void SetTag(Polygon *polygon, uint32_t type, const char *text) {
  Edited e = {};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRegistryEnterArmed();
  PTag *tag = InternLocked(type, text);
  CkptArm1(0, DropArm, tag);
  int32_t index = FindType(polygon, type);
  PTag *old = index >= 0 ? polygon->tags[index] : NULL;
  if (old != tag) {
    EditedMake(&e, polygon, old ? index : InsertAt(polygon, type), tag, old != NULL);
    CkptArm1(0, EditedFreeArm, &e);
    TakeSet(polygon, &e);
  }
  if (old) /* the record replaced, or the second reference to the same one */
    DropLocked(old);
  CkptEnd();
  EditedFree(&e);
}

/*
** PTagDuplicate: takes (destination, source); the destination holds the
** source's tag set and records.  Raises nothing.
*/
void PTagDuplicate(Polygon *destination, const Polygon *source) {
  if (!destination || !source)
    return;
  PTagDelete(destination);
  if (!source->tags)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRegistryEnterArmed();
  TagSet *set = SetOf(source->tags);
  set->refs++;
  for (uint32_t i = 0; i < set->count; i++)
    set->body[i]->refs++;
  CkptEnd();
  destination->tags = set->body;
  destination->tagCount = source->tagCount;
}

void PTagDelete(Polygon *polygon) {
  if (!polygon || !polygon->tags)
    return;
  PTag **array = polygon->tags;
  uint32_t n = polygon->tagCount;
  polygon->tags = NULL;
  polygon->tagCount = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* The records go first, while the set still holds the array; under one lock hold, so that no
  ** set whose records went stays in the registry for another thread to find. */
  MeshRegistryEnterArmed();
  for (uint32_t i = 0; i < n; i++)
    DropLocked(array[i]);
  ReleaseSet(array);
  CkptEnd();
}
