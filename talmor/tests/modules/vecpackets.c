/*
** The sample vectors' test module: packets a plug-in defines, and the
** packet service, vector type and vector objects as a plug-in uses them.
** Every call goes through the slot's typed prototype.
*/
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/plug.h>

#include "vecpackets.h"

/* Defines a set of packets and objects whose callbacks leave recognisable data behind and count
   their calls in gVecTest, then exercises them through interface slots. VecTestDefine registers
   the object types, descriptor tables and allocators; from then on the callbacks are reached
   through those registrations. VecTestService and VecTestStack work from the other side: they make
   calls as a client would and return the results in a report by value, leaving the checks to their
   caller. The counters start at zero and nothing here sets them back. */
VecTestCounts gVecTest;

/* ---- "test.plain" ------------------------------------------------------------------ */

static int32_t PlainInit(void *data) {
  VecTestPlain *p = (VecTestPlain *)data;
  p->value[0] = p->value[1] = p->value[2] = 7.0f;
  /* The count is raised before it is stored, so the first packet initialised gets serial 1, the
     second 2. */
  p->serial = ++gVecTest.inits;
  p->weight = 0.0;
  return 1;
}

static void PlainReset(void *data) {
  gVecTest.resets++;
  /* The fill differs from what PlainInit leaves, so a reset packet cannot be mistaken for an
     initialised one. */
  memset(data, 0xEE, sizeof(VecTestPlain));
}

static int32_t PlainCopy(void *dest, const void *src) {
  gVecTest.copies++;
  /* The whole struct is copied, serial included, so a copy carries its source's init number and
     not one of its own. */
  memmove(dest, src, sizeof(VecTestPlain));
  return 1;
}

static void PlainFree(void *data) {
  (void)data;
  gVecTest.frees++;
}

/* Each result is a + (b - a) * weight: with a = 2, b = 6 and weight 0.25 it is 3. Each element is
   read before it is written, so dest may be the same packet as a or b. The weight field of dest is
   left as it was. */
static void PlainBlend(void *dest, void *a, void *b, float weight, int32_t mode) {
  VecTestPlain *r = (VecTestPlain *)dest, *pa = (VecTestPlain *)a, *pb = (VecTestPlain *)b;
  int i;
  gVecTest.blends++;
  for (i = 0; i < 3; i++)
    r->value[i] = pa->value[i] + (pb->value[i] - pa->value[i]) * weight;
  r->serial = mode;
}

/* Inverting maps v to 1 - v, so the initial 7 becomes -6 and a second call brings 7 back. */
static void PlainInvert(void *data) {
  VecTestPlain *p = (VecTestPlain *)data;
  int i;
  gVecTest.inverts++;
  for (i = 0; i < 3; i++)
    p->value[i] = 1.0f - p->value[i];
}

/* Returns 0 where PlainInit returns 1, and neither touches the data nor counts the call. */
static int32_t FailInit(void *data) {
  (void)data;
  return 0;
}

/* ---- "test.objpkt" objects ---------------------------------------------------------- */

typedef struct VecTestObject {
  int32_t value;
} VecTestObject;

/* The value -1 tells the shared object from those made with a value of their own, and from the -2
   that VecTestObjectValue gives for no object. */
static VecTestObject gShared = {-1};

static int32_t ObjValue(XObject self) {
  /* Here self->instance is an XCOMInstance whose data is the VecTestObject. The "test.old" methods
     below differ: they cast self directly. */
  return ((const VecTestObject *)((XCOMInstance *)self->instance)->data)->value;
}

/* The position is the slot number: VecTestObjectValue calls slot 3, so ObjValue must stay fourth.
   Both object types use this table. */
static XCOMMethod gObjMethods[4] = {NULL, NULL, NULL, (XCOMMethod)ObjValue};

/* Registered for both "test.objpkt" and "test.objinst", so liveObjects is their sum: up one when
   first is non-zero, down one when it is 0. */
static void ObjRef(void *data, int32_t first) {
  (void)data;
  gVecTest.liveObjects += first ? 1 : -1;
}

/* Each call returns the same static object, so its storage must not be freed. */
static void *SharedData(void) { return &gShared; }

/* The value is copied into the object's own packet. */
XObject VecTestNewObject(int32_t value) {
  VecTestObject o;
  o.value = value;
  return XObjectAllocate("test.objinst", &o, GUIDLookup(VECTEST_OBJ_IID_TEXT));
}

int32_t VecTestObjectValue(XObject object) {
  return object ? XCOM_METHOD(object, 3, VecTestValueMethod)(object) : -2;
}

/* ---- "test.old": a foreign object offering only the older interface ---------------- */

typedef struct OldPacket {
  /* Every Old method casts self to OldPacket, which holds only while the pair is at offset 0. */
  XObjectPair pair; /* first: the object is the address of the pair */
  int32_t refs;
} OldPacket;

/* Answers for one interface only, the older packet one. Success adds a reference that the caller
   must release; any other id sets *out to NULL and returns a non-zero code. */
static KxResult OldQuery(XObject self, const GUID *iid, XObject *out) {
  if (GUIDCompare(iid, GUIDLookup(VPACKET1_IID_TEXT)) == 0) {
    ((OldPacket *)self)->refs++;
    *out = self;
    return 0;
  }
  *out = NULL;
  return (KxResult)0x80000004u;
}
static int32_t OldAddRef(XObject self) { return ++((OldPacket *)self)->refs; }
static int32_t OldRelease(XObject self) {
  OldPacket *p = (OldPacket *)self;
  /* The count is kept in a local because p may be freed before it is returned. */
  int32_t n = --p->refs;
  if (n == 0) {
    gVecTest.oldLive--;
    free(p);
  }
  return n;
}
static int32_t OldSize(XObject self) { return VECTEST_OLD_SIZE; }
static const GUID *OldObject(XObject self) { return NULL; }
static KxResult OldInit(XObject self, void *data) {
  gVecTest.oldInits++;
  memset(data, VECTEST_OLD_FILL, VECTEST_OLD_SIZE);
  return 0;
}
static KxResult OldReset(XObject self, void *data) {
  memset(data, 0, VECTEST_OLD_SIZE);
  return 0;
}
/* Counts the call, leaves dest untouched and returns a non-zero code, so a caller can be seen to
   meet a failing copy. */
static KxResult OldCopy(XObject self, void *dest, const void *src) {
  gVecTest.oldCopies++;
  return (KxResult)0x80000001u;
}
static KxResult OldCleanup(XObject self, void *data) { return 0; }
/* Only byte 0 changes, to the low byte of mode (260 would give 4). OldInvert marks byte 1 instead,
   so the traces of the two calls can be told apart. */
static KxResult OldBlend(XObject self, void *dest, void *a, void *b, float w, int32_t mode) {
  gVecTest.oldBlends++;
  ((uint8_t *)dest)[0] = (uint8_t)mode;
  return 0;
}
static KxResult OldInvert(XObject self, void *data) {
  gVecTest.oldInverts++;
  ((uint8_t *)data)[1] = 0xFF;
  return 0;
}

/* Callers pick methods by position, so the three NULL entries must stay to keep OldBlend in slot
   12 and OldInvert in slot 13. */
static XCOMMethod gOldMethods[14] = {
    (XCOMMethod)OldQuery, (XCOMMethod)OldAddRef, (XCOMMethod)OldRelease, (XCOMMethod)OldSize,
    (XCOMMethod)OldObject, (XCOMMethod)OldInit, (XCOMMethod)OldReset, (XCOMMethod)OldCopy,
    (XCOMMethod)OldCleanup, NULL, NULL, NULL, (XCOMMethod)OldBlend, (XCOMMethod)OldInvert};

/* The new object starts with one reference, owned by the caller; OldRelease frees it when the
   count reaches 0. Both "test.old" and "test.notag" use this allocator, so oldLive counts the
   objects of both. */
static XObject AllocOld(void *data, Server *server) {
  OldPacket *p = (OldPacket *)calloc(1, sizeof *p);
  if (!p)
    return NULL;
  p->pair.methods = gOldMethods;
  p->pair.instance = p;
  p->refs = 1;
  gVecTest.oldLive++;
  return &p->pair;
}

/* ---- Definitions --------------------------------------------------------------------- */

static const VPacketDesc kPlain = {PlainInit, PlainReset, PlainCopy, PlainFree, NULL, NULL,
                                   NULL, PlainBlend, PlainInvert, NULL, NULL, NULL, NULL,
                                   NULL, NULL, NULL};
/* FailInit is the sole callback, so a use of this packet leaves no trace in gVecTest. */
static const VPacketDesc kFail = {FailInit, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                                  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

int32_t VecTestDefine(void) {
  const GUID *objIID = GUIDLookup(VECTEST_OBJ_IID_TEXT);
  Server *s;
  if (!XCOMDefineObject("test.objpkt", ObjRef) ||
      !XCOMAddInterface("test.objpkt", objIID, gObjMethods))
    return 0;
  /* Objects made by the test: the same interface, the value copied in. */
  if (!XCOMDefineObject("test.objinst", ObjRef) ||
      !XCOMAddInterface("test.objinst", objIID, gObjMethods) ||
      !XCOMSetPacket("test.objinst", sizeof(VecTestObject), NULL, NULL))
    return 0;
  VPacketDefine(VECTEST_CATEGORY, "test.plain", &kPlain, (int32_t)sizeof(VecTestPlain));
  VPacketDefine(VECTEST_CATEGORY, "test.bytes", NULL, 13);
  /* The VPacketSetObject call that follows names no packet, so keep it directly after this
     definition and before the next one. */
  VPacketDefine(VECTEST_CATEGORY, "test.object", NULL, 0);
  if (!VPacketSetObject(objIID, "test.objpkt", SharedData))
    return 0;
  VPacketDefine(VECTEST_CATEGORY, "test.failinit", &kFail, 8);
  VPacketDefine("other", "test.wrongcat", NULL, 4);
  s = HostAddBuiltIn("vectorPacket", "test.old", AllocOld, NULL);
  /* The literals join to "other vtest": the tag lists two categories separated by a space, and the
     wanted one is not the first. */
  if (!s || !HostAddTag(s, VPACKET_CATEGORY_TAG, "other " VECTEST_CATEGORY))
    return 0;
  return HostAddBuiltIn("vectorPacket", "test.notag", AllocOld, NULL) != NULL;
}

void VecTestDefineLate(void) { VPacketDefine("sample", "test.late", NULL, 8); }

/* ---- Use through the objects --------------------------------------------------------- */

static XObject Query(XObject obj, const char *iidText) {
  /* The query's result code is dropped, so out starts as NULL and callers test the pointer
     instead. */
  XObject out = NULL;
  XCOM_METHOD(obj, XCOM_SLOT_QUERY, XCOMQueryFunc)(obj, GUIDLookup(iidText), &out);
  return out;
}

static XObject PacketService(void) {
  XObject global = XObjectAllocate("global", NULL, NULL), service;
  if (!global)
    return NULL;
  service = Query(global, VPACKETSVC_IID_TEXT);
  /* The global object is needed only for the query. The service carries its own reference, which
     the caller of PacketService must release. */
  XObjectRelease(global);
  return service;
}

VecTestServiceReport VecTestService(void) {
  VecTestServiceReport r;
  XObject svc = PacketService(), type = NULL;
  int32_t missing = 0;
  const char *unnamed = NULL;
  memset(&r, 0, sizeof r);
  /* Without a service the report comes back with every code 0, which also reads as success; index
     -1 is what shows that nothing was looked up. */
  r.index = -1;
  if (!svc)
    return r;
  r.lookupCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_LOOKUP, VPacketSvcLookupMethod)(
      svc, VECTEST_CATEGORY, "test.plain", &r.index);
  r.missingCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_LOOKUP, VPacketSvcLookupMethod)(
      svc, VECTEST_CATEGORY, "test.none", &missing);
  r.nameCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_NAME, VPacketSvcNameMethod)(
      svc, VECTEST_CATEGORY, r.index, &r.name);
  r.rangeCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_NAME, VPacketSvcNameMethod)(
      svc, VECTEST_CATEGORY, 100000, &unnamed);
  r.allocCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_ALLOCATE, VPacketSvcAllocateMethod)(
      svc, VECTEST_CATEGORY, &type);
  /* When no type was made, the add codes and the type's fields keep their zeros from the memset. */
  if (type) {
    r.addCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_ADD, VPacketSvcAddMethod)(svc, type,
                                                                          "test.plain", 3);
    r.addMissingCode = XCOM_METHOD(svc, VPACKETSVC_SLOT_ADD, VPacketSvcAddMethod)(
        svc, type, "test.none", 3);
    r.category = XCOM_METHOD(type, VTYPE_SLOT_CATEGORY, VTypeCategoryMethod)(type);
    r.typeTest = (int32_t)XCOM_METHOD(type, VTYPE_SLOT_TEST, VTypeTestMethod)(type, r.index);
    r.typeCount = XCOM_METHOD(type, VTYPE_SLOT_COUNT, VTypeCountMethod)(type, 0);
    r.byIndex = XCOM_METHOD(type, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(type, 0, 0,
                                                                        &r.byIndexFlags);
    /* The type is released only after its slots have been read, and the service after that. */
    XObjectRelease(type);
  }
  XObjectRelease(svc);
  return r;
}

/* With value 2.5, the float is 2.5 at level 0 and 3.5 after the push; a stack that keeps its
   levels apart then gives atLevel1 3.5 and afterPop 2.5. A read that yields no address is reported
   as -1, so pass a value for which neither expected result is -1. */
VecTestStackReport VecTestStack(XObject stack, int32_t plainIndex, float value) {
  VecTestStackReport r;
  VecTestPlain *p = NULL;
  XObject svc = PacketService();
  memset(&r, 0, sizeof r);
  r.writeCode = XCOM_METHOD(stack, GVOBJ_SLOT_WRITE, GVObjAccessMethod)(stack, plainIndex,
                                                                        (void **)&p);
  if (p)
    p->value[0] = value;
  r.pushCode = XCOM_METHOD(stack, GVSTACK_SLOT_PUSH, GVObjVoidMethod)(stack);
  /* Cleared before each access, so that a call which sets no address cannot leave the previous one
     to be used. */
  p = NULL;
  XCOM_METHOD(stack, GVOBJ_SLOT_WRITE, GVObjAccessMethod)(stack, plainIndex, (void **)&p);
  if (p)
    p->value[0] = value + 1.0f;
  p = NULL;
  XCOM_METHOD(stack, GVOBJ_SLOT_READ, GVObjAccessMethod)(stack, plainIndex, (void **)&p);
  r.atLevel1 = p ? p->value[0] : -1.0f;
  /* Both addresses are taken at the same level, between push and pop, so that they can be compared
     with each other. */
  r.viaSlot3 = XCOM_METHOD(stack, GVOBJ_SLOT_PACKET, GVObjPacketMethod)(stack, plainIndex);
  if (svc) {
    r.viaService = XCOM_METHOD(svc, VPACKETSVC_SLOT_ADDRESS, VPacketSvcAddressMethod)(
        svc, stack, plainIndex);
    XObjectRelease(svc);
  }
  r.popCode = XCOM_METHOD(stack, GVSTACK_SLOT_POP, GVObjVoidMethod)(stack);
  p = NULL;
  XCOM_METHOD(stack, GVOBJ_SLOT_READ, GVObjAccessMethod)(stack, plainIndex, (void **)&p);
  r.afterPop = p ? p->value[0] : -1.0f;
  /* One pop more than there were pushes: for a stack handed in at its lowest level, this records
     what popping below it returns. */
  r.popLowCode = XCOM_METHOD(stack, GVSTACK_SLOT_POP, GVObjVoidMethod)(stack);
  r.badIndexCode = XCOM_METHOD(stack, GVOBJ_SLOT_READ, GVObjAccessMethod)(stack, 100000,
                                                                          (void **)&p);
  return r;
}
