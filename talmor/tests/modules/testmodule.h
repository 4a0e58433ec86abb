/*
** The module object of a loadable test module, for the module's one C
** file to include after it defines TESTMODULE_DRIVER_IID_TEXT (its driver
** interface) and TESTMODULE_DRIVE (the function of the driver's one slot,
** 3, declared before), and the two helpers the drivers call objects with.  The object is
** static (its count is kept but it is never freed); it offers the module
** interface with no servers, an empty tag list and the driver interface,
** and the module's exported entry _IKxModule_Create answers it.
*/
#ifndef TALMOR_TESTS_TESTMODULE_H
#define TALMOR_TESTS_TESTMODULE_H

#include <string.h>

#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
static GUID gDriver;

/* The interface of obj whose GUID the text (or alias) names, with one reference, or null. */
static XObject Ask(XObject obj, const char *iidText) {
  XObject out = NULL;
  const GUID *iid = GUIDLookup(iidText);
  if (!obj || !iid || XCOM_METHOD(obj, XCOM_SLOT_QUERY, XCOMQueryFunc)(obj, iid, &out) < 0)
    return NULL;
  return out;
}

static void Drop(XObject obj) {
  if (obj)
    XCOM_METHOD(obj, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(obj);
}

typedef struct Module {
  XObjectPair pairs[3];
  const GUID *iids[3];
  int32_t refs;
} Module;

static KxResult Query(XObject self, const GUID *iid, XObject *out);
static int32_t AddRef(XObject self) {
  return __atomic_add_fetch(&((Module *)self->instance)->refs, 1, __ATOMIC_SEQ_CST);
}
static int32_t Release(XObject self) {
  return __atomic_sub_fetch(&((Module *)self->instance)->refs, 1, __ATOMIC_SEQ_CST);
}

static KxResult ModuleInstance(XObject self, const char *server, const char *guidText, XObject *out) {
  *out = NULL;
  return (KxResult)0x80000017u;
}

static KxResult ModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  *out = NULL;
  return (KxResult)0x80000001u;
}

static int32_t TagCount(XObject self) { return 0; }

static KxResult TagEntry(XObject self, int32_t index, HostTagEntry *out) {
  return (KxResult)0x80000015u;
}

#define BASE (XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release
static XCOMMethod gModuleMethods[] = {BASE, (XCOMMethod)ModuleInstance, (XCOMMethod)ModuleTags};
static XCOMMethod gTagMethods[] = {BASE, (XCOMMethod)TagCount, (XCOMMethod)TagEntry};
static XCOMMethod gDriverMethods[] = {BASE, (XCOMMethod)TESTMODULE_DRIVE};
#undef BASE

static Module gModule = {.pairs = {{gModuleMethods, &gModule}, {gTagMethods, &gModule},
                                   {gDriverMethods, &gModule}},
                         .iids = {&kModule2, &kTagList, &gDriver}};

static KxResult Query(XObject self, const GUID *iid, XObject *out) {
  for (int i = 0; i < 3; i++) {
    if (memcmp(gModule.iids[i], iid, sizeof *iid) == 0) {
      AddRef(self);
      *out = &gModule.pairs[i];
      return 0;
    }
  }
  *out = NULL;
  return (KxResult)0x80000004u;
}

__attribute__((visibility("default"))) XObject _IKxModule_Create(void) {
  GUIDDecode(&gDriver, TESTMODULE_DRIVER_IID_TEXT);
  AddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}

#endif
