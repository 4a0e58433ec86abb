/*
** The start-ups of the ray tracer and of the volume unit, and the volume
** unit's ray-march service: the object through which shaders and volume
** items add samples to the volume ray of a sample vector and query it.
**
** Not yet complete: the ray tracer registers nothing yet, so its start and
** stop only count; the volume unit does not yet register the "raymarch"
** object packet that would hold each sample vector's service object.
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

static int32_t gRayStarts, gVolumeStarts;
static MTLock gVolumeLock;
static int32_t gVolRayIndex = -1;

#define RAYMARCH_TYPE "render.raymarch"

/* RayStartup: not yet complete, counts and answers 1. */
int32_t RayStartup(void) {
  gRayStarts++;
  return 1;
}

/* RayShutdown: not yet complete, counts down. */
void RayShutdown(void) {
  if (gRayStarts > 0)
    gRayStarts--;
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

/* A packet the sample-vector unit already holds (found without a message). */
static int PacketKnown(const char *name) {
  VPacketCategory *cat = SVec_FindCategory("sample");
  return cat && SVec_FindInfo(cat, name, 0) != NULL;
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
  DestroyVolumeLock();
  CinemaShutdown();
  SVecShutdown();
}

/* VolumeLock: see raytrace.h. */
MTLock VolumeLock(void) { return gVolumeStarts > 0 ? gVolumeLock : NULL; }

/* SVVolRayPacket: see raytrace.h. */
SVPktVolRay *SVVolRayPacket(GV *vector) {
  if (!vector || gVolRayIndex < 0)
    return NULL;
  return (SVPktVolRay *)SVec_CheckedFast(vector, gVolRayIndex);
}
