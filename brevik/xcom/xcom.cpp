/*
** Object types, instances, reference counting, the query and the model's
** start-up and shut-down.
**
** An instance is one zero-filled heap block: the header, one interface pair
** {table, header} per interface of its type, then the packet copy of a
** packet type.  An interface pointer is the address of a pair, so query by
** index, add reference and release touch nothing but the block and the
** type's short interface list.
**
** Merging.  A merging type finds instances by data in its merge map, under
** its own lock, and takes the new reference there too.  A release that would
** bring the count to 0 therefore makes that last step under the same lock
** and removes the instance from the map before leaving it: no allocation can
** pick up an instance whose count has already reached 0.  Releases above the
** last one stay lock-free (a compare-and-swap that never goes below 1).
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "xcom/xcomint.h"

XcomState gXcom;

/* Minimum degree of the merge maps' trees. */
static const int kMergeDegree = 16;

/* ---- Types ------------------------------------------------------------------- */

static XCOMObjectType *FindType(const char *name) {
  if (!gXcom.types || !name)
    return NULL;
  return (XCOMObjectType *)StrHashLookup(gXcom.types, name);
}

/* The type of that name; an unknown name prints the failed-check line and raises. */
static XCOMObjectType *NeedType(const char *name) {
  XCOMObjectType *type = FindType(name);
  if (!type)
    XCOM_CHECK_FAILED(KXe_NOTFOUND, "unknown object type:", name ? name : "");
  return type;
}

static void LeaveTypeLock(void *type) {
  MTLeaveCS(((XCOMObjectType *)type)->lock);
}

/* Arms the release of the type's lock for the end of the frame, then enters it. */
static void EnterTypeLockArmed(XCOMObjectType *type) {
  CkptArm1(1, LeaveTypeLock, type);
  MTEnterCS(type->lock);
}

static size_t InstanceSize(const XCOMObjectType *type) {
  return sizeof(XCOMInstance) + type->interfaces.count * sizeof(XObjectPair) + type->packetSize;
}

static void FreeTypeArm(void *type) {
  FreeHeap(type, sizeof(XCOMObjectType));
}

static void DestroyTypeLockArm(void *type) {
  MTDestroyCriticalSection(((XCOMObjectType *)type)->lock);
}

int32_t XCOMObjectDefined(const char *name) { return FindType(name) ? 1 : 0; }

/* XCOMInterfaceDefined: (type name, identifier) 1 when the type offers it; read as start-up leaves it. */
int32_t XCOMInterfaceDefined(const char *name, const GUID *iid) {
  XCOMObjectType *type = FindType(name);
  for (uint32_t i = 0; type && iid && i < type->interfaces.count; i++)
    if (GUIDCompare(((XCOMInterface *)type->interfaces.elements[i])->iid, iid) == 0)
      return 1;
  return 0;
}

int32_t XCOMDefineObject(const char *name, XCOMRefFunc ref) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (!gXcom.types || !name)
    XCOM_CHECK_FAILED(KXe_BADARG, "object type defined without a name or start-up", "");
  if (FindType(name)) {
    XCOM_FAIL_LINE("redefinition of object type: ", name);
  } else {
    XCOMObjectType *type = (XCOMObjectType *)StdAlloc(sizeof(XCOMObjectType));
    CkptArm1(0, FreeTypeArm, type);
    type->name = name;
    type->ref = ref;
    OrdInit(&type->interfaces);
    type->lock = MTCreateCriticalSection();
    if (!type->lock)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, DestroyTypeLockArm, type);
    StrHashAdd(gXcom.types, name, type, 0);
  }
  CkptEnd();
  return 1;
}

static void FreeInterfaceArm(void *ifc) {
  FreeHeap(ifc, sizeof(XCOMInterface));
}

int32_t XCOMAddInterface(const char *name, const GUID *iid, XCOMMethod *methods) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  XCOMObjectType *type = NeedType(name);
  if (!iid || !methods)
    XCOM_CHECK_FAILED(KXe_BADARG, "interface without identifier or methods:", name);
  EnterTypeLockArmed(type);
  /* The pairs of a block are fixed when it is made. */
  if (type->live != 0)
    XCOM_CHECK_FAILED(KXe_BADARG, "interface added to a type with live instances:", name);
  /* A unit started again while this type lives on adds its interface once
  ** more: the methods are taken, the record stays one. */
  XCOMInterface *ifc = NULL;
  for (uint32_t i = 0; i < type->interfaces.count && !ifc; i++) {
    XCOMInterface *had = (XCOMInterface *)type->interfaces.elements[i];
    if (GUIDCompare(had->iid, iid) == 0)
      ifc = had;
  }
  if (!ifc) {
    ifc = (XCOMInterface *)StdAlloc(sizeof(XCOMInterface));
    CkptArm1(0, FreeInterfaceArm, ifc);
    ifc->type = type;
    ifc->iid = iid;
    OrdAppend(&type->interfaces, ifc);
  }
  ifc->methods = methods;
  methods[XCOM_SLOT_QUERY] = (XCOMMethod)XcomSystemQuery;
  methods[XCOM_SLOT_ADDREF] = (XCOMMethod)XcomSystemAddRef;
  methods[XCOM_SLOT_RELEASE] = (XCOMMethod)XcomSystemRelease;
  CkptEnd();
  return 1;
}

/*
** NeedType in a frame of its own, for the settings below: an unknown name is
** passed to the caller's frame; null when there is none.
*/
static XCOMObjectType *NeedTypeFramed(const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XCOMObjectType *type = NeedType(name);
  CkptEnd();
  return type;
}

int32_t XCOMSetPacket(const char *name, size_t size, XCOMPacketCompareFunc compare,
                      XCOMPacketFreeFunc free) {
  XCOMObjectType *type = NeedTypeFramed(name);
  if (!type)
    return 0;
  type->packetSize = size;
  type->packetCompare = compare;
  type->packetFree = free;
  return 1;
}

int32_t XCOMSetContainer(const char *name, XCOMContainerFunc container) {
  XCOMObjectType *type = NeedTypeFramed(name);
  if (!type)
    return 0;
  type->container = container;
  return 1;
}

int32_t XCOMSetContainer2(const char *name, XCOMContainer2Func container) {
  XCOMObjectType *type = NeedTypeFramed(name);
  if (!type)
    return 0;
  type->container2 = container;
  return 1;
}

/*
** The merge map's order: the packet compare, else the packet bytes, else
** the data pointers.
*/
static int MergeCompare(void *typeData, const void *a, const void *b) {
  const XCOMObjectType *type = (const XCOMObjectType *)typeData;
  if (type->packetCompare)
    return type->packetCompare(a, b);
  if (type->packetSize)
    return memcmp(a, b, type->packetSize);
  return ComparePointers(a, b);
}

void XCOMMergeInst(const char *name, int32_t on) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XCOMObjectType *type = NeedType(name);
  EnterTypeLockArmed(type);
  if (on && !type->merge) {
    LMap *map = LMapCreate(kMergeDegree);
    LMapSetCompare(map, MergeCompare, type);
    type->merge = map;
  } else if (!on && type->merge) {
    LMapDestroy(type->merge);
    type->merge = NULL;
  }
  CkptEnd();
}

/* ---- The system's slots 0 to 2 ------------------------------------------------- */

static inline XCOMInstance *InstanceOf(XObject p) {
  return (XCOMInstance *)p->instance;
}

static inline void *DataOf(XCOMInstance *inst) {
  return __atomic_load_n(&inst->data, __ATOMIC_RELAXED);
}

int32_t XcomSystemAddRef(XObject p) {
  XCOMInstance *inst = InstanceOf(p);
  int32_t n = MTIncrement(&inst->refCount);
  if (n == 1 && inst->type->ref)
    inst->type->ref(DataOf(inst), 1);
  return n;
}

/* The final steps of a release, the count having reached 0 (type lock held). */
static size_t RetireLocked(XCOMObjectType *type, XCOMInstance *inst) {
  type->live--;
  if (inst->detached) {
    type->detached--;
  } else if (type->merge) {
    void *mapped = NULL;
    void *data = DataOf(inst);
    if (LMapGet(type->merge, data, &mapped) && mapped == inst)
      LMapUnset(type->merge, data);
  }
  return InstanceSize(type);
}

static int32_t FreeInstance(XCOMObjectType *type, XCOMInstance *inst, size_t size) {
  void *data = DataOf(inst);
  if (type->packetFree && data)
    type->packetFree(data);
  FreeHeap(inst, size);
  return 0;
}

int32_t XcomSystemRelease(XObject p) {
  XCOMInstance *inst = InstanceOf(p);
  XCOMObjectType *type = inst->type;
  int32_t n;
  if (!type->merge) {
    n = MTDecrement(&inst->refCount);
    if (n != 0)
      return n;
    if (type->ref)
      type->ref(DataOf(inst), 0);
    MTEnterCS(type->lock);
    size_t size = RetireLocked(type, inst);
    MTLeaveCS(type->lock);
    return FreeInstance(type, inst, size);
  }
  /* Merging: every step but the last without the lock. */
  for (;;) {
    n = __atomic_load_n(&inst->refCount, __ATOMIC_RELAXED);
    if (n <= 1)
      break;
    if (MTIntegerCompareAndSwap(&inst->refCount, n, n - 1))
      return n - 1;
  }
  MTEnterCS(type->lock);
  n = MTDecrement(&inst->refCount);
  if (n != 0) {
    MTLeaveCS(type->lock);
    return n;
  }
  if (type->ref)
    type->ref(DataOf(inst), 0);
  size_t size = RetireLocked(type, inst);
  MTLeaveCS(type->lock);
  return FreeInstance(type, inst, size);
}

/* Calls a container callback in a frame of its own; its failure is the result. */
static KxResult CallContainer(XCOMObjectType *type, int second, void *data, const GUID *iid,
                              XObject self, XObject *got) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *got = second ? type->container2(data, iid, self) : type->container(data, iid);
  CkptEnd();
  return 0;
}

KxResult XcomSystemQuery(XObject p, const GUID *iid, XObject *out) {
  XCOMInstance *inst = InstanceOf(p);
  XCOMObjectType *type = inst->type;
  XObjectPair *pairs = XcomPairs(inst);
  XCOMInterface **ifcs = (XCOMInterface **)type->interfaces.elements;
  uint32_t count = type->interfaces.count;

  for (uint32_t i = 0; i < count; i++) {
    if (XcomGuidEqual(ifcs[i]->iid, iid)) {
      XCOM_METHOD(&pairs[i], XCOM_SLOT_ADDREF, XCOMAddRefFunc)(&pairs[i]);
      *out = &pairs[i];
      return 0;
    }
  }
  for (int second = 1; second >= 0; second--) {
    if (second ? !type->container2 : !type->container)
      continue;
    XObject got = NULL;
    KxResult code = CallContainer(type, second, DataOf(inst), iid, p, &got);
    if (code < 0) {
      *out = NULL;
      return code;
    }
    if (got) {
      *out = got;
      return 0;
    }
  }
  XObject master = __atomic_load_n(&inst->master, __ATOMIC_RELAXED);
  if (master)
    return XCOM_METHOD(master, XCOM_SLOT_QUERY, XCOMQueryFunc)(master, iid, out);

  KxResult code = XcomTranslate(p, iid, out, 1);
  if (code != KXe_NOINTERFACE)
    return code;
  if (count && XcomGuidEqual(iid, gXcom.anyInterface)) {
    XCOM_METHOD(&pairs[0], XCOM_SLOT_ADDREF, XCOMAddRefFunc)(&pairs[0]);
    *out = &pairs[0];
    return 0;
  }
  *out = NULL;
  return KXe_NOINTERFACE;
}

int XcomIsSystemObject(XObject p) {
  return p && p->methods[XCOM_SLOT_QUERY] == (XCOMMethod)XcomSystemQuery;
}

/* ---- Instances ----------------------------------------------------------------- */

/* The index of the type's interface iid (its first when null); one it lacks prints the
   failed-check line and raises. */
static uint32_t InterfaceIndex(const XCOMObjectType *type, const GUID *iid) {
  uint32_t count = type->interfaces.count, k = 0;
  if (iid) {
    while (k < count && !XcomGuidEqual(((XCOMInterface *)type->interfaces.elements[k])->iid, iid))
      k++;
  }
  if (k >= count)
    XCOM_CHECK_FAILED(KXe_NOINTERFACE, "", "");
  return k;
}

/* A new instance's type and its interface pairs; the pairs. */
static XObjectPair *SetPairs(XCOMObjectType *type, XCOMInstance *inst) {
  inst->type = type;
  XObjectPair *pairs = XcomPairs(inst);
  for (uint32_t i = 0; i < type->interfaces.count; i++) {
    pairs[i].methods = ((XCOMInterface *)type->interfaces.elements[i])->methods;
    pairs[i].instance = inst;
  }
  return pairs;
}

XObject XObjectSubAllocate(const char *name, void *data, XObject master, const GUID *iid) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XCOMObjectType *type = NeedType(name);
  uint32_t count = type->interfaces.count;
  uint32_t k = InterfaceIndex(type, iid);
  if (type->packetSize && !data)
    XCOM_CHECK_FAILED(KXe_BADARG, "packet object allocated without data:", name);

  EnterTypeLockArmed(type);
  void *found = NULL;
  if (type->merge)
    LMapGet(type->merge, data, &found);
  XCOMInstance *inst = (XCOMInstance *)found;
  if (!inst) {
    size_t size = InstanceSize(type);
    inst = (XCOMInstance *)StdAlloc(size);
    CkptArm2PS(0, StdFreeArm, inst, size);
    XObjectPair *pairs = SetPairs(type, inst);
    if (type->packetSize) {
      void *packet = (char *)(pairs + count);
      memcpy(packet, data, type->packetSize);
      inst->data = packet;
    } else {
      inst->data = data;
    }
    if (type->merge && LMapSet(type->merge, inst->data, inst) < 0)
      CkptRecover(KXe_OUTOFMEMORY);
    type->live++;
  }
  __atomic_store_n(&inst->master, master, __ATOMIC_RELAXED);
  /* The new reference is taken under the lock: see the note on merging. */
  XObjectPair *pair = &XcomPairs(inst)[k];
  XCOM_METHOD(pair, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(pair);
  CkptEnd();
  return pair;
}

XObject XObjectAllocate(const char *name, void *data, const GUID *iid) {
  return XObjectSubAllocate(name, data, NULL, iid);
}

/* The new instances of a failed XObjectAllocateEach (type lock held): none was handed out. */
typedef struct EachMade {
  XCOMObjectType *type;
  XObject *out;
  volatile int32_t count; /* made so far */
} EachMade;

static void FreeEachArm(void *p) {
  EachMade *made = (EachMade *)p;
  size_t size = InstanceSize(made->type);
  for (int32_t i = 0; i < made->count; i++) {
    XCOMInstance *inst = InstanceOf(made->out[i]);
    made->type->live--;
    FreeHeap(inst, size);
    made->out[i] = NULL;
  }
}

int32_t XObjectAllocateEach(const char *name, void *const *data, int32_t n, const GUID *iid,
                            XObject *out) {
  /* The count is read after the frame opens through a copy a raise cannot clobber. */
  const volatile int32_t wanted = n;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  const int32_t count = wanted;
  if (count < 0 || (count > 0 && (!data || !out)))
    XCOM_CHECK_FAILED(KXe_BADARG, "object batch without its arrays:", name ? name : "");
  for (int32_t i = 0; i < count; i++)
    out[i] = NULL;
  XCOMObjectType *type = NeedType(name);
  uint32_t k = InterfaceIndex(type, iid);
  if (type->packetSize || type->merge)
    XCOM_CHECK_FAILED(KXe_BADARG, "object batch of a packet or merging type:", name);
  const size_t size = InstanceSize(type);
  EachMade made = {type, out, 0};
  EnterTypeLockArmed(type);
  CkptArm1(0, FreeEachArm, &made);
  for (int32_t i = 0; i < count; i++) {
    XCOMInstance *inst = (XCOMInstance *)StdAlloc(size);
    XObjectPair *pairs = SetPairs(type, inst);
    inst->data = data[i];
    type->live++;
    out[i] = &pairs[k];
    made.count = i + 1;
  }
  CkptEnd();
  /* The first references, outside the lock: no one else can see these instances yet. */
  for (int32_t i = 0; i < count; i++)
    XCOM_METHOD(out[i], XCOM_SLOT_ADDREF, XCOMAddRefFunc)(out[i]);
  return count;
}

void XObjectDelete(const char *name, void *data) {
  XCOMObjectType *type = FindType(name);
  if (!type || !type->merge || (type->packetSize && !data))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  EnterTypeLockArmed(type);
  void *found = NULL;
  if (type->merge && LMapGet(type->merge, data, &found)) {
    XCOMInstance *inst = (XCOMInstance *)found;
    /*
     * All of it under the lock, so that a final release on another thread
     * sees either the attached or the detached instance, never half of it.
     */
    void *old = DataOf(inst);
    type->detached++;
    inst->detached = 1;
    LMapUnset(type->merge, old);
    __atomic_store_n(&inst->data, (void *)NULL, __ATOMIC_RELAXED);
    if (type->packetFree && old)
      type->packetFree(old);
  }
  CkptEnd();
}

const char *XObjectType(XObject obj) {
  return XcomIsSystemObject(obj) ? InstanceOf(obj)->type->name : NULL;
}

void XObjectSetMaster(XObject obj, XObject master) {
  if (XcomIsSystemObject(obj))
    __atomic_store_n(&InstanceOf(obj)->master, master, __ATOMIC_RELAXED);
}

XObject XObjectAddRef(XObject obj) {
  if (obj)
    XCOM_METHOD(obj, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(obj);
  return obj;
}

int32_t XObjectRelease(XObject obj) {
  if (!obj)
    return 0;
  return XCOM_METHOD(obj, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(obj);
}

/*
** The query of any interface pointer: its own slot 0; for a foreign object
** that lacks the interface, then every translator.
*/
static KxResult FullQuery(XObject p, const GUID *iid, XObject *out) {
  KxResult code = XCOM_METHOD(p, XCOM_SLOT_QUERY, XCOMQueryFunc)(p, iid, out);
  if (code != KXe_NOINTERFACE || XcomIsSystemObject(p))
    return code;
  return XcomTranslate(p, iid, out, 0);
}

/*
** XObjectQuery and XObjectMorph open no frame of their own: whatever the
** query raises goes to the caller's frame just as a frame of theirs would
** pass it on, and a failure it returns is raised there by them.
*/
XObject XObjectQuery(XObject obj, const GUID *iid) {
  XObject out = NULL;
  if (!obj)
    return NULL;
  KxResult code = FullQuery(obj, iid, &out);
  if (code == KXe_NOINTERFACE)
    return NULL;
  if (code < 0) {
    CkptRecover(code);
    return NULL;
  }
  return out;
}

XObject XObjectMorph(XObject obj, const GUID *iid) {
  XObject out = NULL;
  if (!obj) {
    CkptRecover(KXe_BADARG);
    return NULL;
  }
  KxResult code = FullQuery(obj, iid, &out);
  if (code < 0) {
    CkptRecover(code);
    return NULL;
  }
  return out;
}

/* ---- Start-up and shut-down ------------------------------------------------------ */

static void FreeType(void *data, const char *key, void *value) {
  XCOMObjectType *type = (XCOMObjectType *)value;
  if (type->live != 0)
    DBLprintf(1, "unreleased objects: %-20s (%d/%d)\n", type->name, (int)type->live,
              (int)type->detached);
  for (uint32_t i = 0; i < type->interfaces.count; i++)
    FreeHeap(type->interfaces.elements[i], sizeof(XCOMInterface));
  if (type->merge)
    LMapDestroy(type->merge);
  OrdFree(&type->interfaces);
  if (type->lock)
    MTDestroyCriticalSection(type->lock);
  FreeHeap(type, sizeof(XCOMObjectType));
}

/* Frees whatever exists of the model; also undoes a failed start-up. */
static void Teardown(void) {
  XcomTranslatorsFree();
  if (gXcom.types) {
    StrHashEnumerate(gXcom.types, FreeType, NULL);
    StrHashDestroy(gXcom.types);
    gXcom.types = NULL;
  }
  XcomRegistryFree();
}

static const char kAnyInterface[] = "00000000-0000-0000-0000-0000000000C4";
static const char kGuidService[] = "B11826F1-A6BC-48B4-909B-5F6D01938327";

int32_t XCOMStartup(void) {
  if (gXcom.startCount > 0) {
    gXcom.startCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, Teardown);
  NewList(&gXcom.translators);
  gXcom.translatorsReady = 1;
  gXcom.types = StrHashCreate(0);
  XcomRegistryCreate();
  gXcom.anyInterface = GUIDLookup(kAnyInterface);
  const GUID *service = GUIDSetAlias("guidservice", kGuidService);
  if (!gXcom.anyInterface || !service)
    CkptRecover(KXe_FAILED);
  XCOMDefineObject("global", NULL);
  XCOMMergeInst("global", 1);
  XCOMAddInterface("global", service, gXcomGuidService);
  CkptEnd();
  gXcom.startCount = 1;
  return 1;
}

void XCOMShutdown(void) {
  if (gXcom.startCount <= 0)
    return;
  if (--gXcom.startCount > 0)
    return;
  Teardown();
}
