/*
** The start-ups of the ray tracer and of the volume unit, and the volume
** unit's ray-march service: the object through which shaders and volume
** items add samples to the volume ray of a sample vector and query it.
**
** The ray tracer's start also starts the mesh meta-data server, defines
** the "accessibility" kind (rayaccess.cpp), and registers the ray-cast,
** lighting and legacy ray-cast services and their packets (rayservice.cpp
** holds their methods).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/xcom.h>

#include "talmor/item.h"
#include "talmor/raytrace.h"
#include "talmor/svec.h"
#include "svec/svecint.h"
#include "raytrace_private.h"

static int32_t gRayStarts, gVolumeStarts;
static MTLock gVolumeLock, gIrradianceLock;
static int32_t gVolRayIndex = -1, gRaymarchIndex = -1;
static int32_t gRaycastIndex = -1, gLightingIndex = -1;
static const GUID *gRaycast2IID, *gRaycastIID, *gLightingIID;
static MeshMeta *gAccessKind;
static int32_t gPVMathStarts;  /* the meta-data server's starts made here, less its stops */
/* The live deep shadow maps, ordered by key; their storage goes with the last stop. */
static Ord gMapList;

#define RAYMARCH_TYPE "render.raymarch"
#define RAYCAST_TYPE "render.raycast"
#define LIGHTING_TYPE "render.lighting"

/* A packet the sample-vector unit already holds (found without a message). */
static int PacketKnown(const char *name) {
  VPacketCategory *cat = SVec_FindCategory("sample");
  return cat && SVec_FindInfo(cat, name, 0) != NULL;
}

/* The reference callback of the ray-cast and lighting services: their data
   is the sample vector, which owns them. */
static void ServiceReference(void *data, int32_t first) {
  (void)data;
  (void)first;
}

/* An object packet of "sample" holding objects of type through iid (its
   shared object over data(), given back by dataFree when the object cannot
   be made, or over the definition's own field without data), defined when
   the sample-vector unit does not hold it; its index. */
static int32_t DefineObjectPacket(const char *name, const GUID *iid, const char *type, VPacketDataFunc data,
                                  VPacketDataFreeFunc dataFree) {
  if (!PacketKnown(name)) {
    VPacketDefine("sample", name, NULL, 0);
    VPacketSetObject(iid, type, data);
    VPacketSetObjectFree(dataFree);
  }
  int32_t index = VPacketOffset("sample", name);
  if (index < 0)
    CkptRecover(KXe_FAILED);
  return index;
}

static void LowerRayCount(void) { gRayStarts--; }
static void LowerPVMathStarts(void) { gPVMathStarts--; }

static void DestroyIrradianceLock(void) {
  if (gIrradianceLock)
    MTDestroyLock(gIrradianceLock);
  gIrradianceLock = NULL;
}

/*
** RayStartup: see raytrace.h.  The count is raised first and lowered again
** by an armed action when a later step fails.  The object types and the
** older interface's translator are made once per life of the object model;
** the packets whenever the sample-vector unit lost them.
*/
int32_t RayStartup(void) {
  if (gRayStarts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, LowerRayCount);
  CkptStartUnit(PVMathStartup, PVMathShutdown);
  gPVMathStarts++;
  CkptArm0(0, LowerPVMathStarts);
  gRaycast2IID = GUIDSetAlias("raycast2", RAYCAST2_IID_TEXT);
  gRaycastIID = GUIDSetAlias("raycast", RAYCAST_IID_TEXT);
  gLightingIID = GUIDLookup(LIGHTING_IID_TEXT);
  if (!gRaycast2IID || !gRaycastIID || !gLightingIID)
    CkptRecover(KXe_FAILED);
  /* The kinds go with the server's last stop, so every first start defines it again. */
  gAccessKind = MeshMetaDefine("accessibility", &RayAccessibilityCallbacks, 3, 0);
  if (!gAccessKind)
    CkptRecover(KXe_FAILED);
  RayFillServiceMethods();
  if (!XCOMObjectDefined(RAYCAST_TYPE)) {
    XCOMDefineObject(RAYCAST_TYPE, ServiceReference);
    XCOMAddInterface(RAYCAST_TYPE, gRaycast2IID, RayRaycast2Methods);
  }
  gRaycastIndex = DefineObjectPacket("raycast", gRaycast2IID, RAYCAST_TYPE, NULL, NULL);
  if (!XCOMObjectDefined(LIGHTING_TYPE)) {
    XCOMDefineObject(LIGHTING_TYPE, ServiceReference);
    XCOMAddInterface(LIGHTING_TYPE, gLightingIID, RayLightingMethods);
  }
  gLightingIndex = DefineObjectPacket("lighting", gLightingIID, LIGHTING_TYPE, NULL, NULL);
  /* The object model keeps one record of a translator added again. */
  XCOMAddTranslator(gRaycastIID, gRaycast2IID, RayLegacyMethods, XCOM_TRANS_EXPORT);
  RayBatchSlots.surfaces = RayBatchTraceSurfacesLinked;
  RayBatchSlots.segments = RayBatchTraceSegmentsLinked;
  RayBatchSlots.polygons = RayBatchTracePolygonsLinked;
  CkptArm0(0, DestroyIrradianceLock);
  gIrradianceLock = MTCreateLock();
  if (!gIrradianceLock)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return 1;
}

/* RayShutdown: see raytrace.h. */
void RayShutdown(void) {
  if (gRayStarts <= 0 || --gRayStarts > 0)
    return;
  DestroyIrradianceLock();
  gAccessKind = NULL;
  gPVMathStarts--;
  PVMathShutdown();
}

/* RayAccessibilityKind: see raytrace_private.h. */
MeshMeta *RayAccessibilityKind(void) { return gRayStarts > 0 ? gAccessKind : NULL; }

/* RayPVMathStarts: see raytrace_private.h. */
int32_t RayPVMathStarts(void) { return gPVMathStarts; }

/* RayIrradianceLock: see raytrace.h. */
MTLock RayIrradianceLock(void) { return gRayStarts > 0 ? gIrradianceLock : NULL; }

/* RayRaycastPacket: see raytrace.h. */
int32_t RayRaycastPacket(void) { return gRaycastIndex; }

/* RayLightingPacket: see raytrace.h. */
int32_t RayLightingPacket(void) { return gLightingIndex; }

/*
** The service object in a vector's object packet: the one stored there
** (with own, only when it was made over data: a reset packet holds the
** type's shared object), else a new one over data, stored (freeData, when
** given, frees data if the object cannot be made).  A failure returns null with the
** packet as it was.
*/
/* A new object of type over data; a failure frees data with freeData (when
   given) and travels to the caller's frame. */
static XObject NewService(const char *type, void *data, const GUID *iid, void (*freeData)(void *)) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (freeData)
    CkptArm1(0, freeData, data);
  XObject made = XObjectAllocate(type, data, iid);
  if (!made)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return made;
}

static XObject PacketService(GV *vector, int32_t index, const char *type, void *data, const GUID *iid,
                             int32_t own, void (*freeData)(void *)) {
  if (!vector || index < 0)
    return NULL;
  XObject held = (XObject)GVPacket(vector, index, GV_READ);
  if (held && (!own || (held->instance && ((XCOMInstance *)held->instance)->data == data)))
    return held;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return NULL;
  }
  XObject made = NewService(type, data, iid, freeData);
  CkptArm1(0, [](void *p) { XObjectRelease((XObject)p); }, made);
  if (GVSetPacket(vector, index, made) != 0)
    CkptRecover(KXe_FAILED);
  XObjectRelease(made); /* the packet holds its own reference */
  CkptEnd();
  return (XObject)GVPacket(vector, index, GV_READ);
}

/* SVGetRaycast: see raytrace.h. */
XObject SVGetRaycast(GV *vector) {
  return PacketService(vector, gRaycastIndex, RAYCAST_TYPE, vector, gRaycast2IID, 1, NULL);
}

/* SVGetLighting: see raytrace.h. */
XObject SVGetLighting(GV *vector) {
  return PacketService(vector, gLightingIndex, LIGHTING_TYPE, vector, gLightingIID, 1, NULL);
}

/* ---- The ray-march service --------------------------------------------------------------- */

static const GUID *RaymarchIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, RAYMARCH_IID_TEXT) != NULL;
  return decoded ? &iid : NULL;
}

/* The volume ray of the sample vector behind an exported handle, or null. */
static VRay *HandleVRay(XObject handle) {
  if (!handle || !handle->instance)
    return NULL;
  GV *vector = (GV *)((XCOMInstance *)handle->instance)->data;
  SVPktVolRay *p = vector ? SVVolRayPacket(vector) : NULL;
  return p ? p->vray : NULL;
}

static KxResult M_AddVolume(XObject self, XObject handle, const VRayVolume *step) {
  (void)self;
  VRay *v = HandleVRay(handle);
  if (v && step)
    VRayAddVolume(v, step);
  return 0;
}

static KxResult M_AddSurface(XObject self, XObject handle, const VRaySurface *surface) {
  (void)self;
  VRay *v = HandleVRay(handle);
  if (v && surface)
    VRayAddSurface(v, surface);
  return 0;
}

static KxResult M_GetOpacity(XObject self, XObject handle, double distance, double opacity[3]) {
  (void)self;
  VRay *v = HandleVRay(handle);
  if (!opacity)
    return 0;
  if (v)
    VRayGetOpacity(v, distance, opacity);
  else
    opacity[0] = opacity[1] = opacity[2] = 0.0;
  return 0;
}

typedef KxResult (*CallBackFunc)(XObject self, XObject handle);

static KxResult M_CallBack(XObject self, XObject handle, XObject object) {
  (void)self;
  if (object)
    XCOM_METHOD(object, XCOM_SLOT_FIRST, CallBackFunc)(object, handle);
  return 0;
}

static KxResult M_Jitter(XObject self, XObject handle, float *out) {
  (void)self;
  GV *vector = handle && handle->instance ? (GV *)((XCOMInstance *)handle->instance)->data : NULL;
  Bucket *b = vector ? SVGetBucket(vector) : NULL;
  if (!b || !out)
    return 0;
  *out = Jitter((uint32_t)b->pixelX, (uint32_t)b->pixelY, (uint32_t)b->jitterCounter);
  b->jitterCounter++;
  return 0;
}

static XCOMMethod gRaymarchMethods[8] = {
    NULL, NULL, NULL,
    (XCOMMethod)M_AddVolume, (XCOMMethod)M_AddSurface, (XCOMMethod)M_GetOpacity,
    (XCOMMethod)M_CallBack, (XCOMMethod)M_Jitter,
};

/* RaymarchAllocate: see raytrace.h. */
void *RaymarchAllocate(void) { return StdAlloc(8); }

/* Gives back an instance no object was made over. */
static void FreeRaymarchInstance(void *instance) { FreeHeap(instance, 8); }

/* The type's reference callback: the instance goes with its last reference. */
static void RaymarchFree(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, 8);
}

/* ---- The volume unit ---------------------------------------------------------------------- */

static void LowerVolumeCount(void) { gVolumeStarts--; }

static void DestroyVolumeLock(void) {
  if (gVolumeLock)
    MTDestroyLock(gVolumeLock);
  gVolumeLock = NULL;
}

/* The packets go with the sample-vector unit's last stop, so a first start
   defines those it does not hold; the object type is made once per
   process. */
static void DefineVolumePackets(void) {
  const GUID *iid = RaymarchIID();
  if (!iid)
    CkptRecover(KXe_FAILED);
  if (!PacketKnown("VolRay"))
    VPacketDefine("sample", "VolRay", NULL, (int32_t)sizeof(SVPktVolRay));
  gVolRayIndex = VPacketOffset("sample", "VolRay");
  if (!XCOMObjectDefined(RAYMARCH_TYPE)) {
    XCOMDefineObject(RAYMARCH_TYPE, RaymarchFree);
    XCOMAddInterface(RAYMARCH_TYPE, iid, gRaymarchMethods);
  }
  if (gVolRayIndex < 0)
    CkptRecover(KXe_FAILED);
  gRaymarchIndex = DefineObjectPacket("raymarch", iid, RAYMARCH_TYPE, RaymarchAllocate, FreeRaymarchInstance);
}

/*
** VolumeStartup: see raytrace.h.  The count is raised first and lowered
** again by an armed action when a later step fails, so that the next start
** tries again.
*/
int32_t VolumeStartup(void) {
  if (gVolumeStarts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, LowerVolumeCount);
  CkptStartUnit(SVecStartup, SVecShutdown);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptArm0(0, DestroyVolumeLock);
  gVolumeLock = MTCreateLock();
  DefineVolumePackets();
  CkptEnd();
  return 1;
}

/* VolumeShutdown: see raytrace.h. */
void VolumeShutdown(void) {
  if (gVolumeStarts <= 0 || --gVolumeStarts > 0)
    return;
  OrdFree(&gMapList); /* the maps themselves belong to their lights */
  DestroyVolumeLock();
  CinemaShutdown();
  SVecShutdown();
}

/* VolumeLock: see raytrace.h. */
MTLock VolumeLock(void) { return gVolumeStarts > 0 ? gVolumeLock : NULL; }

/* VolumeMapList: see raytrace_private.h. */
Ord *VolumeMapList(void) { return &gMapList; }

/* SVVolRayPacket: see raytrace.h. */
SVPktVolRay *SVVolRayPacket(GV *vector) {
  if (!vector || gVolRayIndex < 0)
    return NULL;
  return (SVPktVolRay *)SVec_CheckedFast(vector, gVolRayIndex);
}


/* SVGetRaymarch: see raytrace.h.  Its data is an instance of its own. */
XObject SVGetRaymarch(GV *vector) {
  if (!vector || gRaymarchIndex < 0)
    return NULL;
  XObject held = (XObject)GVPacket(vector, gRaymarchIndex, GV_READ);
  if (held)
    return held;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return NULL;
  }
  void *instance = RaymarchAllocate();
  CkptEnd();
  /* The object owns the instance once made (RaymarchFree at its last
     reference); until then a failure frees it here. */
  XObject made = PacketService(vector, gRaymarchIndex, RAYMARCH_TYPE, instance, NULL, 0, FreeRaymarchInstance);
  return made;
}
