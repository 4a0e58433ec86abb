/*
** Scene contents lists: the items a scene file holds, with their types,
** idents, names, boxes and sub-items, as a loader lists them without
** loading the file.  A list is a reference-counted "sceneContents" object
** with one interface; it owns its entries, their texts, boxes and
** sub-entries, and frees them all with its last reference.
**
** The interface's methods run in frames of their own: an allocation
** failure comes back as the method's result and leaves the list as it was.
*/
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>
#include <parlo/compare.h>

#include "talmor/proxy.h"
#include "proxy/proxyint.h"

namespace {

/* A sub-entry: the item's part as the loader reports it (no box). */
struct SubEntry {
  uint32_t type;
  char *ident, *name;
};

struct Entry {
  uint32_t type;
  char *ident, *name;
  BBox *box; /* own block, or null */
  Ord subs;  /* SubEntry records */
};

struct Contents {
  Ord entries; /* Entry records, in the order they were added */
};

const GUID *gContentsIID;

Contents *Of(XObject self) { return (Contents *)((XCOMInstance *)self->instance)->data; }

void FreeSub(void *p) {
  SubEntry *s = (SubEntry *)p;
  StringFree(s->ident);
  StringFree(s->name);
  FreeHeap(s, sizeof *s);
}

void FreeEntry(void *p) {
  Entry *e = (Entry *)p;
  StringFree(e->ident);
  StringFree(e->name);
  FreeHeap(e->box, sizeof *e->box);
  OrdFreeAll(&e->subs, FreeSub);
  FreeHeap(e, sizeof *e);
}

/* The entry at index, or null when out of range. */
Entry *At(Contents *c, int32_t index) {
  return index >= 0 && (uint32_t)index < c->entries.count ? (Entry *)c->entries.elements[index] : NULL;
}

/* Copies text into buffer, cut to size - 1 characters and terminated. */
KxResult CopyText(const char *text, char *buffer, uint32_t size) {
  if (!text || !buffer || !size)
    return KXe_FAILED;
  size_t n = strlen(text);
  if (n > size - 1)
    n = size - 1;
  memcpy(buffer, text, n);
  buffer[n] = 0;
  return 0;
}

KxResult AddItem(XObject self, uint32_t type, const char *ident, const char *name) {
  Contents *c = Of(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Entry *e = (Entry *)StdAlloc(sizeof *e);
  CkptArm1(0, FreeEntry, e);
  e->type = type;
  e->ident = StringCopy(ident);
  e->name = StringCopy(name);
  OrdAppend(&c->entries, e);
  CkptEnd();
  return 0;
}

KxResult SetItemBox(XObject self, double x0, double y0, double z0, double x1, double y1, double z1) {
  Contents *c = Of(self);
  if (!c->entries.count)
    return KXe_FAILED;
  Entry *e = (Entry *)c->entries.elements[c->entries.count - 1];
  if (!e->box) {
    if (CKPT_BEGIN())
      return CkptLatchCode();
    e->box = (BBox *)StdAlloc(sizeof *e->box);
    CkptEnd();
  }
  const double lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
  for (int i = 0; i < 3; i++) {
    e->box->minimum[i] = lo[i];
    e->box->maximum[i] = hi[i];
    e->box->extent[i] = hi[i] - lo[i];
    e->box->centre[i] = (lo[i] + hi[i]) * 0.5;
  }
  return 0;
}

KxResult AddSubItem(XObject self, uint32_t type, const char *ident, const char *name) {
  Contents *c = Of(self);
  if (!c->entries.count)
    return KXe_FAILED;
  Entry *e = (Entry *)c->entries.elements[c->entries.count - 1];
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SubEntry *s = (SubEntry *)StdAlloc(sizeof *s);
  CkptArm1(0, FreeSub, s);
  s->type = type;
  s->ident = StringCopy(ident);
  s->name = StringCopy(name);
  OrdAppend(&e->subs, s);
  CkptEnd();
  return 0;
}

int32_t ItemCount(XObject self) { return (int32_t)Of(self)->entries.count; }

KxResult ItemIdent(XObject self, int32_t index, char *buffer, uint32_t size) {
  Entry *e = At(Of(self), index);
  return e ? CopyText(e->ident, buffer, size) : KXe_FAILED;
}

KxResult ItemName(XObject self, int32_t index, char *buffer, uint32_t size) {
  Entry *e = At(Of(self), index);
  return e ? CopyText(e->name, buffer, size) : KXe_FAILED;
}

KxResult ItemBox(XObject self, int32_t index, BBox *out) {
  Entry *e = At(Of(self), index);
  if (!e || !e->box || !out)
    return KXe_FAILED;
  *out = *e->box;
  return 0;
}

KxResult ItemType(XObject self, int32_t index, uint32_t *out) {
  Entry *e = At(Of(self), index);
  if (!e || !out)
    return KXe_FAILED;
  *out = e->type;
  return 0;
}

/* The first entry whose ident (exact) or name (language order) is text. */
KxResult Find(XObject self, const char *text, int32_t *out, int byName) {
  Contents *c = Of(self);
  if (!text || !*text)
    return KXe_NOTFOUND;
  for (uint32_t i = 0; i < c->entries.count; i++) {
    const Entry *e = (const Entry *)c->entries.elements[i];
    const char *key = byName ? e->name : e->ident;
    if (key && (byName ? ParloCompare(key, text) == 0 : strcmp(key, text) == 0)) {
      if (out)
        *out = (int32_t)i;
      return 0;
    }
  }
  return KXe_NOTFOUND;
}

KxResult FindByIdent(XObject self, const char *text, int32_t *out) { return Find(self, text, out, 0); }
KxResult FindByName(XObject self, const char *text, int32_t *out) { return Find(self, text, out, 1); }

KxResult Clear(XObject self) {
  OrdFreeAll(&Of(self)->entries, FreeEntry);
  return 0;
}

int32_t SubItemCount(XObject self, int32_t index) {
  Entry *e = At(Of(self), index);
  return e ? (int32_t)e->subs.count : (int32_t)KXe_FAILED;
}

XCOMMethod gContentsMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)AddItem, (XCOMMethod)SetItemBox, (XCOMMethod)AddSubItem,
    (XCOMMethod)ItemCount, (XCOMMethod)ItemIdent, (XCOMMethod)ItemName,
    (XCOMMethod)ItemBox, (XCOMMethod)ItemType, (XCOMMethod)FindByIdent,
    (XCOMMethod)FindByName, (XCOMMethod)Clear, (XCOMMethod)SubItemCount,
};

/* The last reference frees the entries and the record. */
void ContentsRef(void *data, int32_t first) {
  if (first)
    return;
  Contents *c = (Contents *)data;
  OrdFreeAll(&c->entries, FreeEntry);
  FreeHeap(c, sizeof *c);
}

void FreeContents(void *c) { FreeHeap(c, sizeof(Contents)); }

}  // namespace

void Proxy_DefineSceneContents(void) {
  if (!(gContentsIID = GUIDLookup(SCENECONTENTS_IID_TEXT)))
    CkptRecover(KXe_FAILED);
  if (!XCOMObjectDefined(SCENECONTENTS_TYPE)) {
    XCOMDefineObject(SCENECONTENTS_TYPE, ContentsRef);
    XCOMAddInterface(SCENECONTENTS_TYPE, gContentsIID, gContentsMethods);
  }
}

/* SceneContentsCreate: see proxy.h. */
XObject SceneContentsCreate(void) {
  if (!gContentsIID || !XCOMObjectDefined(SCENECONTENTS_TYPE))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Contents *c = (Contents *)StdAlloc(sizeof *c);
  CkptArm1(0, FreeContents, c);
  XObject object = XObjectAllocate(SCENECONTENTS_TYPE, c, gContentsIID);
  if (!object)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return object;
}
