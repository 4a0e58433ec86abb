/*
** The sample-vector unit: its state, start-up and shut-down, the unit lock,
** the packet service of "global", the standard packets' accessors and the
** shared render sample vector type.
**
** Start-up defines the 41 standard packets and looks them up in a fixed
** order, so they take the indices 0 to 40 of "sample"; every other unit
** defines and looks up its "sample" packets in its own start-up, before the
** first RenderSampleVType (debug builds name "sample" packets that were
** defined but not looked up by then: that type never holds them).
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/heap.h>

#include "svec/svecint.h"

SVecUnit gSV;

struct SVecRetired {
  SVecRetired *next;
  void *a, *b;
  size_t aSize, bSize;
};

/* ---- The unit lock and retired tables ------------------------------------------------ */

static void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

void SVec_LockArmed(void) {
  CkptArm1(1, LeaveArm, gSV.lock);
  MTEnterCS(gSV.lock);
}

void SVec_Lock(void) { MTEnterCS(gSV.lock); }

void SVec_Unlock(void) { MTLeaveCS(gSV.lock); }

/* Keeps one or two replaced blocks until shut-down (lock held); raises before keeping any. */
void SVec_Retire(void *a, size_t aSize, void *b, size_t bSize) {
  SVecRetired *r = (SVecRetired *)StdAlloc(sizeof(SVecRetired));
  r->a = a, r->aSize = aSize, r->b = b, r->bSize = bSize;
  r->next = gSV.retired;
  gSV.retired = r;
}

static void FreeRetired(void) {
  for (SVecRetired *r = gSV.retired, *next; r; r = next) {
    next = r->next;
    FreeHeap(r->a, r->aSize);
    FreeHeap(r->b, r->bSize);
    FreeHeap(r, sizeof *r);
  }
  gSV.retired = NULL;
}

/* ---- The packet service of "global" ----------------------------------------------------- */

static KxResult S_Reserved(XObject self) { return KXe_NOTIMPL; }

static KxResult S_Lookup(XObject self, const char *category, const char *name, int32_t *index) {
  if (index)
    *index = -1;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t i = VPacketOffset(category, name);
  CkptEnd();
  if (index)
    *index = i;
  return i < 0 ? KXe_NOTFOUND : 0;
}

static KxResult S_Name(XObject self, const char *category, int32_t index, const char **name) {
  if (name)
    *name = NULL;
  if (index < 0 || index >= VPacketDefCount(category))
    return SVEC_E_RANGE;
  if (name)
    *name = VPacketName(category, index);
  return 0;
}

static void *S_Address(XObject self, XObject vector, int32_t index) {
  GV *v = SVec_VectorOf(vector);
  if (!v)
    return NULL;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  void *p = SVec_CheckedFast(v, index);
  CkptEnd();
  return p;
}

static KxResult S_Allocate(XObject self, const char *category, XObject *type) {
  if (type)
    *type = NULL;
  if (!type)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *type = VTypeAllocate(category);
  CkptEnd();
  return *type ? 0 : KXe_FAILED;
}

static KxResult S_Add(XObject self, XObject type, const char *name, uint32_t flags) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  VTypeAddPacket(type, name, flags);
  CkptEnd();
  return 0;
}

static XCOMMethod gServiceMethods[9] = {
    NULL, NULL, NULL,
    (XCOMMethod)S_Reserved, (XCOMMethod)S_Lookup, (XCOMMethod)S_Name, (XCOMMethod)S_Address,
    (XCOMMethod)S_Allocate, (XCOMMethod)S_Add,
};

/* ---- Start-up and shut-down ------------------------------------------------------------------ */

/* The standard packets in the order of their lookup, by index slot. */
static const char *const kLookupOrder[SV_IDX_COUNT] = {
    "sample.position", "sample.ray", "sample.clip", "sample.xfrm", "sample.parms",
    "sample.parmsRecolor", "sample.parmsUE", "sample.parmsUT", "sample.parmsGLTF",
    "sample.mask", "sample.groupMask", "sample.driver", "sample.stencil", "sample.volume",
    "sample.fluid", "sample.density", "sample.facet", "sample.bump", "sample.dissolve",
    "texture.input", "texture.output", "texture.value", "texture.locator", "surface.normal",
    "shade.opacity", "shade.components", "shade.output", "shade.diffuse", "shade.specular",
    "shade.mirror", "shade.transparency", "shade.subsurface", "shade.luminosity", "displace",
    "surfFlags", "shadeFog", "fur", "particleSample", "shaderType", "groupLayer",
    "surface.smoothing",
};

static void DestroyLockArm(void) {
  MTDestroyCriticalSection(gSV.lock);
  gSV.lock = NULL;
}

static void FreeTables(void) {
  if (gSV.objects)
    StrHashDestroy(gSV.objects);
  gSV.objects = NULL;
  SVec_FreePools();
  OrdFree(&gSV.sampleFree);
}

/* Takes back what the packet steps made: records, categories, pool, retired tables. */
static void StopRunning(void) {
  gSV.running = 0;
  gSV.lastDefined = NULL;
  SVec_FreePools();
  SVec_FreeCategories();
  FreeRetired();
}

/* What other units keep of this life's types, released at its last stop (SVecOnLastStop). */
#define SVEC_STOP_ACTIONS 8
static SVecStopAction gStopActions[SVEC_STOP_ACTIONS];
static int32_t gStopActionCount;

static void FailedStart(void) {
  gSV.starts = 0;
  gStopActionCount = 0;
}

/*
** The standard packets' definitions: static, so that a failed first start
** leaves none behind and a later start registers the same records again
** (the servers of a host that outlives the unit keep valid data).
*/
static VPacket gStandardDefs[41];

int32_t SVecStartup(void) {
  if (++gSV.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  CkptArm0(0, FailedStart);
  /* 1: the services. */
  CkptStartUnit(HostStartup, HostShutdown);
  CkptStartUnit(MTStartup, MTShutdown);
  CkptStartUnit(LogStartup, LogShutdown);
  /* 2: interface aliases and classes. */
  gSV.packetIID = GUIDSetAlias("vectorPacket", VPACKET_IID_TEXT);
  gSV.packet1IID = GUIDSetAlias("vectorPacket1", VPACKET1_IID_TEXT);
  GUIDSetAlias("packetEffect", PACKETEFFECT_IID_TEXT);
  GUIDSetAlias("textureEffect", TXTREFFECT_IID_TEXT);
  GUIDSetClass(NULL, "vectorPacket");
  GUIDSetClass(NULL, "packetEffect");
  GUIDSetClass(NULL, "textureEffect");
  GUIDSetClass("vectorPacket1", "vectorPacket");
  gSV.vtypeIID = GUIDLookup(VTYPE_IID_TEXT);
  gSV.stackIID = GUIDLookup(GVSTACK_IID_TEXT);
  gSV.listIID = GUIDLookup(GVLIST_IID_TEXT);
  gSV.serviceIID = GUIDLookup(VPACKETSVC_IID_TEXT);
  if (!gSV.packetIID || !gSV.packet1IID || !gSV.vtypeIID || !gSV.stackIID || !gSV.listIID ||
      !gSV.serviceIID)
    CkptRecover(KXe_FAILED);
  /* 3 to 5: the lock and the tables. */
  gSV.categories.store(NULL);
  gSV.geometryIndex.store(-1, std::memory_order_relaxed);
  gSV.bucketIndex.store(-1, std::memory_order_relaxed);
  gSV.lock = MTCreateCriticalSectionForSure();
  CkptArm0(0, DestroyLockArm);
  CkptArm0(0, FreeTables);
  OrdInit(&gSV.sampleFree);
  gSV.pools = StrHashCreate(1);
  gSV.objects = StrHashCreate(1);
  /* 6: the log. */
  gSV.sampleLog = LogRegisterSubSystem("sampleVector");
  if (!DBtest("sampleVectorToEventLog"))
    LogSysEnableLogging("sampleVector", 0);
  /* 7 to 13: interfaces and object types. */
  XCOMAddInterface("global", gSV.serviceIID, gServiceMethods);
  SVec_DefinePacketObjects();
  SVec_DefineTypeObjects();
  SVec_DefineTextureEffectWrapper();
  SVec_DefineVectorObjects();
  SVec_DefinePacketEffectWrapper();
  SVec_DefineTranslator();
  /* 14 and 15: the standard packets and their indices. */
  gSV.running = 1;
  CkptArm0(0, StopRunning);
  for (int i = 0; i < 41; i++) {
    VPacket *def = &gStandardDefs[i];
    *def = VPacket();
    def->name = kSVecStandard[i].name;
    def->category = "sample";
    def->desc = kSVecStandard[i].desc;
    def->size = kSVecStandard[i].size;
    SVec_RegisterDefinition(def);
  }
  gSV.lastDefined = NULL;
  for (int i = 0; i < SV_IDX_COUNT; i++)
    if ((gSV.index[i] = VPacketOffset("sample", kLookupOrder[i])) < 0)
      CkptRecover(KXe_FAILED);
  /* 16 and 17: the texture-effect state. */
  SVec_EffectListsInit();
  SVec_EffectsQueue();
  CkptEnd();
  return 1;
}

int32_t SVecOnLastStop(SVecStopAction action) {
  if (gSV.starts <= 0 || !action)
    return 0;
  for (int32_t i = 0; i < gStopActionCount; i++)
    if (gStopActions[i] == action)
      return 1;
  if (gStopActionCount == SVEC_STOP_ACTIONS)
    return 0;
  gStopActions[gStopActionCount++] = action;
  return 1;
}

void SVecShutdown(void) {
  if (gSV.starts <= 0 || --gSV.starts > 0)
    return;
  while (gStopActionCount > 0)
    gStopActions[--gStopActionCount]();
  SVec_EffectsRelease();
  XObjectRelease(gSV.renderType.exchange(NULL));
  EvalStackPurgeLimbo();
  gSV.running = 0;
  gSV.lastDefined = NULL;
  FreeTables();
  SVec_FreeCategories();
  FreeRetired();
  DestroyLockArm();
  HostShutdown();
  LogShutdown();
  MTShutdown();
}

/* ---- Accessors ------------------------------------------------------------------------------------ */

#define SVEC_ACCESSOR(name, type, fields, bytes, accessor, slot) \
  type *accessor(GV *vector) { return accessor##In(vector); }
SVPKT_TABLE(SVEC_ACCESSOR)
#undef SVEC_ACCESSOR

/* ---- The render sample vector type ---------------------------------------------------------------- */

#ifndef NDEBUG
/* Names the "sample" packets defined but not yet looked up: the type will lack them. */
static void CheckSamplePackets(VPacketCategory *sample) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return;
  }
  int32_t n = HostNumServers("vectorPacket");
  for (int32_t i = 0; i < n; i++) {
    Server *s = ServerByIndex("vectorPacket", i);
    const char *tag = s ? ServerGetInfoTag(s, VPACKET_CATEGORY_TAG) : NULL;
    if (!tag || !SVec_ListHasWord(tag, "sample"))
      continue;
    const char *name = ServerName(s);
    if (!sample || !SVec_FindInfo(sample, name, 0))
      SVEC_FAIL_LINE("sample packet missing from the render sample vector type:", name);
  }
  CkptEnd();
}
#endif

XObject RenderAllocSampleVType(void) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  XObject t = VTypeAllocate("sample");
  if (!t)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, [](void *p) { XObjectRelease((XObject)p); }, t);
  VTypeAddCategoryPackets(t);
  CkptEnd();
  return t;
}

XObject RenderSampleVType(void) {
  XObject t = gSV.renderType.load(std::memory_order_acquire);
  if (t || !gSV.running)
    return t;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  SVec_LockArmed();
  t = gSV.renderType.load(std::memory_order_relaxed);
  if (!t) {
    t = RenderAllocSampleVType();
    if (!t)
      CkptRecover(KXe_FAILED);
#ifndef NDEBUG
    CheckSamplePackets(SVec_FindCategory("sample"));
#endif
    if (DBtest("rndr"))
      DBSprintf_SkipDBtest("rndr", "Sample Vector Max Size: %d bytes \n", (int)VTypeSize(t));
    gSV.renderType.store(t, std::memory_order_release);
  }
  CkptEnd();
  return t;
}
