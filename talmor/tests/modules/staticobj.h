/*
** The static XCOM objects of the saver test modules: the module, tag-list
** and saver interface identifiers and an object of a few interfaces that is
** never freed.  Test modules include it; it needs brevik/guid.h and
** brevik/xcom.h first and E_NOIFC defined.
*/
#ifndef TESTMODULES_STATICOBJ_H
#define TESTMODULES_STATICOBJ_H

static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
/* HOST_SAVER_GUID */
static const GUID kSaver = {0x75AD8F36, 0x5B69, 0x413B, {0xA7, 0x7B, 0x5A, 0x78, 0xD3, 0x9A, 0xEF, 0x51}};

/* ---- Static objects: a few interfaces each, never freed -------------------------------------- */

typedef struct Obj {
  XObjectPair pairs[2];
  const GUID *iids[2];
  int count;
  int32_t refs;
} Obj;

static KxResult Query(XObject self, const GUID *iid, XObject *out) {
  Obj *o = (Obj *)self->instance;
  for (int i = 0; i < o->count; i++)
    if (memcmp(iid, o->iids[i], sizeof *iid) == 0) {
      __atomic_add_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
      *out = &o->pairs[i];
      return 0;
    }
  *out = NULL;
  return E_NOIFC;
}

static int32_t AddRef(XObject self) {
  return __atomic_add_fetch(&((Obj *)self->instance)->refs, 1, __ATOMIC_SEQ_CST);
}

static int32_t Release(XObject self) {
  return __atomic_sub_fetch(&((Obj *)self->instance)->refs, 1, __ATOMIC_SEQ_CST);
}

#define BASE (XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release

#endif
