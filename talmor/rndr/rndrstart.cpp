/*
** The render system's start-up: the units the renderer builds on, the
** bucket interface objects, the two packets every render sample carries,
** the render bucket and geometry vector types and the two geometry
** outputs.
**
** Types, interfaces and packets stay defined for the process (defined on
** the first start only); the vector types are made per start and released
** by the last stop, as are the default environment object and the
** geometry cache's locks and per-thread scratch slot.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"
#include "tblx/tblxint.h"

static int32_t gStarts;
static int32_t gGeometryIndex = -1, gBucketIndex = -1;
static XObject gBucketType, gGeometryType;
static XObject gDefaultEnv; /* the default environment object */
static MTLock gRenderLock, gUVExtentLock;
static MTSlot gScratchSlot;

/* ---- The bucket interface ------------------------------------------------------------------------ */

static const GUID *BucketIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, BUCKET_IID_TEXT) != NULL;
  return decoded ? &iid : NULL;
}

static Bucket *BucketOf(XObject self) {
  return (Bucket *)((XCOMInstance *)self->instance)->data;
}

/* "def.bucket": the packet's default object; every method calls the crash hook. */
static int32_t D_RayTag(XObject) {
  Crash();
  return 0;
}
static KxResult D_EnvExport(XObject, XObject *) {
  Crash();
  return KXe_NOTIMPL;
}
static KxResult D_Ray(XObject) {
  Crash();
  return KXe_NOTIMPL;
}
static int32_t D_Nesting(XObject) {
  Crash();
  return -1;
}
static int32_t D_Pixel(XObject, int32_t *, int32_t *) { return Crash(); }
static int32_t D_SubPixel(XObject, float *, float *) { return Crash(); }
static float D_Time(XObject) {
  Crash();
  return -1.0f;
}

static XCOMMethod gDefaultMethods[BUCKET_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)D_RayTag,
    (XCOMMethod)D_EnvExport,
    (XCOMMethod)D_Ray,
    (XCOMMethod)D_Ray,
    (XCOMMethod)D_Nesting,
    (XCOMMethod)D_Pixel,
    (XCOMMethod)D_SubPixel,
    (XCOMMethod)D_Time,
};

/* "wrap.bucket": one Bucket, not owned. */
static int32_t W_RayTag(XObject self) { return BucketOf(self)->rayTag; }
static KxResult W_EnvExport(XObject self, XObject *out) {
  *out = BucketOf(self)->envExport ? XObjectAddRef(BucketOf(self)->envExport) : NULL;
  return 0;
}
static KxResult W_RayPush(XObject self) {
  RayPush(BucketOf(self));
  return 0;
}
static KxResult W_RayPop(XObject self) {
  RayPop(BucketOf(self));
  return 0;
}
static int32_t W_Nesting(XObject self) { return BucketOf(self)->shadeNesting; }
static int32_t W_Pixel(XObject self, int32_t *x, int32_t *y) {
  *x = BucketOf(self)->pixelX;
  *y = BucketOf(self)->pixelY;
  return 0;
}
static int32_t W_SubPixel(XObject self, float *x, float *y) {
  *x = BucketOf(self)->subPixelX;
  *y = BucketOf(self)->subPixelY;
  return 0;
}
static float W_Time(XObject self) { return BucketOf(self)->time; }

static XCOMMethod gWrapMethods[BUCKET_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)W_RayTag,
    (XCOMMethod)W_EnvExport,
    (XCOMMethod)W_RayPush,
    (XCOMMethod)W_RayPop,
    (XCOMMethod)W_Nesting,
    (XCOMMethod)W_Pixel,
    (XCOMMethod)W_SubPixel,
    (XCOMMethod)W_Time,
};

static void DefineBucketTypes(void) {
  const GUID *iid = BucketIID();
  if (!iid)
    CkptRecover(KXe_FAILED);
  if (!XCOMObjectDefined(BUCKET_DEFAULT_TYPE)) {
    XCOMDefineObject(BUCKET_DEFAULT_TYPE, NULL);
    XCOMAddInterface(BUCKET_DEFAULT_TYPE, iid, gDefaultMethods);
  }
  if (!XCOMObjectDefined(BUCKET_WRAP_TYPE)) {
    XCOMDefineObject(BUCKET_WRAP_TYPE, NULL);
    XCOMAddInterface(BUCKET_WRAP_TYPE, iid, gWrapMethods);
  }
}

/* ---- Packets, vector types and the geometry outputs ---------------------------------------------- */

static void DefinePackets(void) {
  VPacketDefine("sample", "geometry", NULL, (int32_t)sizeof(SVPktGeometry));
  gGeometryIndex = VPacketOffset("sample", "geometry");
  VPacketDefine("sample", "renderBucket", NULL, 0);
  VPacketSetObject(BucketIID(), BUCKET_DEFAULT_TYPE, NULL);
  gBucketIndex = VPacketOffset("sample", "renderBucket");
  if (gGeometryIndex < 0 || gBucketIndex < 0)
    CkptRecover(KXe_FAILED);
}

/* The packets a render sample reads, in layout order ("environment.shape" last, when switched on). */
static const char *const kBucketPackets[] = {
    "renderBucket", "geometry", "displace", "shaderType", "groupLayer", "sample.mask",
    "sample.ray", "sample.clip", "sample.position", "sample.parms", "sample.parmsRecolor",
    "sample.facet", "sample.xfrm", "sample.bump", "sample.volume", "sample.fluid",
    "sample.dissolve", "sample.groupMask", "sample.driver", "shade.output", "shade.opacity",
    "shade.components", "camera.frustum", "camera.frustum_T1", "camera.ray", "camera.ray_T1",
    "camera.resolution", "camera.pixel", "camera.uvBake", "global.lighting",
    "global.displacement", "global.indirect", "global.caustics", "global.rendering",
    "environment.color", "environment.visibility", "surface.normal", "surfFlags",
    "texture.input", "texture.output", "texture.value", "texture.locator", "light.source",
    "light.color", "light.quality", "light.shadowing", "VolRay", "particleSample", "raymarch",
    "raycast", "lighting",
};

static XObject NewType(void) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  return type;
}

/* Packets that no unit has defined yet are left out (VTypeAddPacket answers 0). */
static void MakeVectorTypes(void) {
  gBucketType = NewType();
  for (const char *name : kBucketPackets)
    VTypeAddPacket(gBucketType, name, VTYPE_READ);
  if (RenderEnvSphereIsEnabled())
    VTypeAddPacket(gBucketType, "environment.shape", VTYPE_READ);
  gGeometryType = NewType();
  VTypeAddPacket(gGeometryType, "geometry", VTYPE_READ);
}

/* The default environment: black, of radiance 1 (the packet's word), so that what a ray
** sees of the visible distant lights is kept where the scene has no environment. */
static void MakeDefaultEnvironment(void) {
  TxConRegister(); /* the layered shader and Tableau objects, once per life of the object model */
  XObject shader = LShaderAllocate("sample", NULL, NULL, NULL);
  if (!shader)
    CkptRecover(KXe_OUTOFMEMORY);
  gDefaultEnv = shader;
  EnvColorPacket black = {};
  const float radiance = 1.0f;
  memcpy(&black.word, &radiance, sizeof black.word);
  LShaderAddStatic(shader, 1, "environment.color", &black, sizeof black);
}

static void ReleaseDefaultEnvironment(void) {
  if (gDefaultEnv)
    XObjectRelease(gDefaultEnv);
  gDefaultEnv = NULL;
}

static void ReleaseVectorTypes(void) {
  if (gBucketType)
    XObjectRelease(gBucketType);
  if (gGeometryType)
    XObjectRelease(gGeometryType);
  gBucketType = gGeometryType = NULL;
}

/* The two geometry outputs: three channels, mode 0, the geometry cache's accumulators. */
static void DefineGeometryOutputs(void) {
  static const RenderBufferCallbacks callbacks[2] = {{GeoSurfaceOutputAccum},
                                                     {GeoSegmentOutputAccum}};
  static const char *const names[2] = {"geo.surface", "geo.segment"};
  for (int i = 0; i < 2; i++)
    FloatBufferDefine(names[i], 1, 0, gGeometryType, &callbacks[i]);
}

/* ---- The geometry cache's locks and scratch slot ------------------------------------------------- */

static void DestroyCacheLocks(void) {
  if (gScratchSlot)
    MTSlotDestroy(gScratchSlot);
  if (gUVExtentLock)
    MTDestroyLock(gUVExtentLock);
  if (gRenderLock)
    MTDestroyLock(gRenderLock);
  gScratchSlot = NULL;
  gRenderLock = gUVExtentLock = NULL;
}

static void MakeCacheLocks(void) {
  gRenderLock = MTCreateLock();
  gUVExtentLock = MTCreateLock();
  gScratchSlot = MTSlotCreate(RENDER_SCRATCH_BYTES, NULL, NULL);
  if (!gRenderLock || !gUVExtentLock || !gScratchSlot)
    CkptRecover(KXe_OUTOFMEMORY);
}

/* ---- Start and stop ---------------------------------------------------------------------------------- */

static void LowerCount(void) { gStarts--; }

/*
** RenderStartup: see rndr.h.  Each unit started is armed to be stopped, and
** the vector types to be released, when a later step fails; the count is
** lowered again then.
*/
int32_t RenderStartup(void) {
  if (gStarts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, LowerCount);
  CkptStartUnit(RenderJobStartup, RenderJobShutdown);
  CkptStartUnit(TableauStartup, TableauShutdown);
  CkptStartUnit(ShaderStartup, ShaderShutdown);
  CkptStartUnit(VolumeStartup, VolumeShutdown);
  CkptStartUnit(RayStartup, RayShutdown);
  /* At every start: the types live as long as the object model, which may
     have stopped and started again since the last one. */
  DefineBucketTypes();
  /* The vector packets belong to the sample-vector unit, which forgets them when it
     stops: a later start defines them again. */
  DefinePackets();
  (void)RenderCacheSize(); /* set from the installed memory when still 0 */
  CkptArm0(0, ReleaseDefaultEnvironment);
  MakeDefaultEnvironment();
  CkptArm0(0, ReleaseVectorTypes);
  MakeVectorTypes();
  DefineGeometryOutputs();
  CkptArm0(0, DestroyCacheLocks);
  MakeCacheLocks();
  RenderDefineConfig();
  if (!GlobalPortAcquire("rendersystem", NULL, NULL, NULL))
    CkptRecover(KXe_FAILED);
  /* The parked pool comes up with the render units, so a render's parallel passes wake its
     threads instead of starting their own (without it they run as before). */
  (void)MTPoolPrepare();
  CkptEnd();
  return 1;
}

/* RenderShutdown: see rndr.h. */
void RenderShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  DestroyCacheLocks();
  ReleaseVectorTypes();
  GeoPurposeVTypesRelease();
  VolCacheReleaseSliceTypes();
  ReleaseDefaultEnvironment();
  RayShutdown();
  VolumeShutdown();
  ShaderShutdown();
  TableauShutdown();
  RenderJobShutdown();
}

XObject RenderBucketVectorType(void) { return gStarts > 0 ? gBucketType : NULL; }
XObject RenderDefaultEnvironment(void) { return gStarts > 0 ? gDefaultEnv : NULL; }
MTLock RenderLock(void) { return gStarts > 0 ? gRenderLock : NULL; }
MTLock RenderUVExtentLock(void) { return gStarts > 0 ? gUVExtentLock : NULL; }
MTSlot RenderScratchSlot(void) { return gStarts > 0 ? gScratchSlot : NULL; }
