/*
** The scene interfaces' loadable test module: C against the public headers
** only, opened by the plug-in host's module loader and entered through
** _IKxModule_Create.  The module object is static (its count is kept but it
** is never freed); it offers the module interface with no servers, an empty
** tag list and the driver interface of ikxmodule.h.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/plug.h>
#include <talmor/ikxitem.h>

#include "ikxmodule.h"

#define EXPORT __attribute__((visibility("default")))

static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
static GUID gDriver;

/* ---- Driving the scene interfaces ------------------------------------------------------- */

/* The interface iidText of obj with one reference, or null. */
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

/* Keeps the first unexpected failure. */
static KxResult Note(IkxModuleReport *r, KxResult rc) {
  if (rc < 0 && r->failed == 0)
    r->failed = rc;
  return rc;
}

static KxResult Drive(XObject self, XObject scene, int32_t type, const char *name,
                      const char *channel, IkxModuleReport *r) {
  memset(r, 0, sizeof *r);
  XObject s2 = Ask(scene, IKXSCENE2_IID_TEXT);
  if (!s2)
    return (KxResult)0x80000004u;
  XObject made[2] = {NULL, NULL}, items[2] = {NULL, NULL}, tags = NULL, graph = NULL, chans = NULL;
  XObject a, b, none = NULL;
  for (int i = 0; i < 2; i++) {
    Note(r, XCOM_METHOD(s2, 21, IKxSceneTypeObjFunc)(s2, type, &made[i]));
    items[i] = Ask(made[i], IKXITEM_IID_TEXT);
  }
  r->first = made[0];
  r->second = made[1];
  if (!items[0] || !items[1]) {
    Note(r, (KxResult)0x80000004u);
    goto done;
  }
  a = items[0];
  b = items[1];
  Note(r, IKXITEM_CALL(a, SetName)(a, name));
  Note(r, IKXITEM_CALL(b, SetParent)(b, a));
  Note(r, IKXITEM_CALL(a, Name)(a, &r->name));
  Note(r, IKXITEM_CALL(b, Parent)(b, &r->parent));
  Note(r, IKXITEM_CALL(a, ChildCount)(a, &r->children));
  tags = Ask(a, IKXTAGS_IID_TEXT);
  if (tags) {
    Note(r, IKXTAGS_CALL(tags, Set)(tags, IKXMODULE_TAG_CODE, "set from C"));
    Note(r, IKXTAGS_CALL(tags, Get)(tags, IKXMODULE_TAG_CODE, &r->tag));
  }
  r->itemTag = IKXITEM_CALL(a, Tag)(a, IKXMODULE_TAG_CODE);
  Note(r, IKXITEM_CALL(a, ChannelLookup)(a, channel, &r->channel));

  Note(r, XCOM_METHOD(s2, 24, IKxSceneNameObjFunc)(s2, "chanLinks", &graph));
  chans = Ask(graph, IKXCHANNELGRAPH_IID_TEXT);
  if (chans) {
    int32_t c = r->channel;
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_ADDLINK, IKxChannelGraphLinkFunc)(chans, a, c, b, c));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_FWDCOUNT, IKxChannelGraphCountFunc)(chans, a, c,
                                                                                       &r->linked));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_DELETELINK, IKxChannelGraphLinkFunc)(chans, a, c, b,
                                                                                        c));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_FWDCOUNT, IKxChannelGraphCountFunc)(chans, a, c,
                                                                                       &r->unlinked));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_ADDLINK, IKxChannelGraphLinkFunc)(chans, a, c, b, c));
  } else {
    Note(r, (KxResult)0x80000004u);
  }

  r->unknownName = XCOM_METHOD(s2, 16, IKxSceneNameObjFunc)(s2, "no item has this name", &none);
  Drop(none);
  none = NULL;
  r->pastEnd = XCOM_METHOD(s2, 26, IKxSceneIndexObjFunc)(s2, 1 << 20, &none);
  Drop(none);
  r->badPackage = IKXITEM_CALL(a, AddPackage)(a, "no such package");
  r->identity = IKXITEM_CALL(a, SetIdent)(a, "plugIdent");
done:
  Drop(chans);
  Drop(graph);
  Drop(tags);
  Drop(items[0]);
  Drop(items[1]);
  Drop(s2);
  return r->failed;
}

/* ---- The module object ------------------------------------------------------------------ */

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
static XCOMMethod gDriverMethods[] = {BASE, (XCOMMethod)Drive};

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

EXPORT XObject _IKxModule_Create(void) {
  GUIDDecode(&gDriver, IKXMODULE_DRIVER_IID_TEXT);
  AddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}
