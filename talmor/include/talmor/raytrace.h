/*
** Ray tracing: the ray stack of a bucket, ray evaluation, volume rays and
** volumes along rays, ray batches (unit raytrace).
*/
#ifndef TALMOR_RAYTRACE_H
#define TALMOR_RAYTRACE_H

#include <brevik/mt.h>

#include "talmor/export.h"
#include "talmor/rndjob.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

/* Ray flags of "sample.ray" (rayFlags) that callers here set. */
#define RAYf_SURFACES  0x1u
#define RAYf_TWOSIDED  0x8u
#define RAYf_BACKFACES 0x10u
#define RAYf_CLIP      0x80u
#define RAYf_OPACITY   0x400u
#define RAYf_EXACT     0x800000u
#define RAYf_NOCONTINUE 0x1000000u
#define RAYf_NOSHORTCUT 0x10000000u
#define RAYf_VOLUMES     0x2u
#define RAYf_ENVIRONMENT 0x4u
#define RAYf_PARENTSURF  0x20u
#define RAYf_NOTPARENTSURF 0x40u
#define RAYf_SHADE       0x800u
#define RAYf_DETAIL      0x1f00u /* any of these bits: the full hit detail */
#define RAYf_CAMERA      0x10000u
#define RAYf_SHADOW      0x20000u
#define RAYf_REFLECTION  0x40000u
#define RAYf_REFRACTION  0x80000u
#define RAYf_INDIRECT    0x100000u
#define RAYf_SUBSURFACE  0x400000u
#define RAYf_OCCLUSION   0x2000000u

TALMOR_BEGIN_DECLS

/*
** RayPush: the sample vector of the bucket's next ray level, its
** "sample.ray" packet initialised from the parent level (level 0: the
** camera ray's defaults and cleared nesting counters), nearDistance 0 and
** farDistance 1e16, its output-mask list emptied; above level 0 every
** nodal evaluator's state is pushed.  Null, changing nothing, for a null
** bucket, one without sample vectors, or at depth 126 (the ray is then not
** shot).  Raises out of memory
** only when a mask list first gets room for 8 entries.  Every level pushed
** is given back with RayPop.
** RayPop: gives the current level back, popping the nodal evaluators'
** states; nothing at depth 0 or below.
** A raise inside shading skips the pops: whoever starts a camera sample
** sets rayDepth to -1 (and restores nodalDepth) first.
** RayEvaluate (bucket, vector): answers the level's ray ("sample.ray" of
** the vector, its origin, direction and flags set, optionally its limits):
** counts it by kind, takes a camera ray's backdrop, traces the geometry
** cache (building what it needs), clips it by the clipping volumes
** (RAYf_CLIP), and as its flags ask answers an opacity query (through
** possibly transparent surfaces, one further level each), fills the hit
** detail and shades it, or on a miss shades the environment and the
** volumes along it.  The hit distance (a back face's at its true
** distance), or -1 for a miss (or the volumes' distance) and under a matte
** backdrop.  Allocates nothing; failures of shading, the environment or
** the cache's builds go to the caller's frame.
*/
TALMOR_API GV *RayPush(Bucket *bucket);
TALMOR_API void RayPop(Bucket *bucket);
TALMOR_API float RayEvaluate(Bucket *bucket, GV *vector);

/*
** PixelToRay (bucket, x, y, ray, depthOfField): fills ray's origin and
** normalised direction with the camera ray through the image position
** (x + 0.5 + subPixelX, y + 0.5 + subPixelY) of the bucket's camera
** (cameraMatrix, cameraPos, focalLength, lensRadius, distortion at its
** time) and settings: bake modes (renderMode 5 and more: straight down onto
** the bake rectangle), film roll, the cylindrical (projection 2, 3) and
** spherical (4, 5) panoramas, and the planar projections (1 orthographic,
** else perspective) with distortion, a thin-lens sample when depthOfField
** is non-zero (disk, or a polygon of irisBlades blades) and the stereo eye
** offset.  Planar rays leave their lens point in lensOffset and
** lensOffsetWorld.  No other field of ray changes; no failure.
** PixelToDirectionPersp (bucket, x, y, direction, depthOfField): the
** normalised perspective view direction through the position, with
** distortion about the image centre, the lens sample and the stereo shift;
** clears the bucket's lens fields.
** RayBatchCreate: a new ray batch (one 32-aligned block; each ray's hit
** record is its own); raises 0x80000002 without memory.  RayBatchDestroy:
** frees it; null does nothing.
*/
typedef struct RayBatch RayBatch;
/* The bytes of one per-ray scratch slot of a bucket depth (not yet
   complete: the ray tracer sets its slot layout). */
#define RAY_SLOT_BYTES 64
TALMOR_API void PixelToRay(Bucket *bucket, float x, float y, SVPktRay *ray, int32_t depthOfField);
TALMOR_API void PixelToDirectionPersp(Bucket *bucket, float x, float y, float direction[3],
                                      int32_t depthOfField);
TALMOR_API RayBatch *RayBatchCreate(void);
TALMOR_API void RayBatchDestroy(RayBatch *batch);

/*
** Ray batches: up to 256 rays traced together through the bucket's
** geometry cache.
** RayBatchInitRay (batch, index, origin, direction, time): writes slot
** index (0 ... 255, not checked): the origin as floats, the direction
** widened, the time.
** RayBatchEvaluate (bucket, batch, count, vector): traces rays 0 to
** count - 1 (count held within 0 ... 256) with what the "sample.ray" packet of vector (the current ray
** level) gives them all: flags, limits, path length, medium and spread.
** A nearDistance of 0 gives each ray the offset its own origin asks; the
** packet keeps the offset only when every ray starts at the same point.
** Counts the rays in the bucket's statistics, gives each ray the next
** rayCounter (the packet's raySerial keeps the last).  With RAYf_CLIP (and
** the volumes switch on) each ray is then clipped along; the bucket's time
** is as it was afterwards.  The nearest hit of each ray is in its slot.
** Allocates nothing; builds surfaces and segments on first use; no failure
** is reported (a ray without a hit keeps an empty surface).
** RayBatchHitToSampleVector (bucket, batch, index, ray, position, normal,
** particle, facet, geometry packets): writes slot index's ray into the ray
** packet and, on a hit, the hit into the others (particle and facet may be
** null); 1 for a hit, 0 for none.  RayBatchHitToDeferredSample (bucket,
** batch, index, record): writes the slot's rayId and, on a hit, its hit
** fields; 1 for a hit, 0 for none.  Neither changes the slot, so a second
** conversion gives the same answer.
*/
TALMOR_API void RayBatchInitRay(RayBatch *batch, int32_t index, const double origin[3],
                                const float direction[3], float time);
TALMOR_API void RayBatchEvaluate(Bucket *bucket, RayBatch *batch, int32_t count, GV *vector);
TALMOR_API int32_t RayBatchHitToSampleVector(Bucket *bucket, RayBatch *batch, int32_t index,
                                             SVPktRay *ray, SVPktPosition *position,
                                             SVPktSurfNormal *normal, SVPktParticle *particle,
                                             SVPktFacet *facet, SVPktGeometry *geometry);
TALMOR_API int32_t RayBatchHitToDeferredSample(Bucket *bucket, RayBatch *batch, int32_t index,
                                               DeferredSample *sample);

/*
** RayStartup: counted start of the ray tracer; 1.  The first start of the
** process registers the aliases "raycast2" and "raycast", the service
** object types "render.raycast" (interface raycast2) and
** "render.lighting", fills the batch slots, and defines the "sample"
** packets "raycast" and "lighting" when the sample-vector unit does not
** hold them; every first start (count 0 to 1) makes the irradiance lock.
** A failure raises into the caller's frame (0 when there is none) with
** what was made undone and the count as before, so the next start tries
** again.  RayShutdown: the matching stop; the last destroys the lock.
** Registrations stay for the life of the process.
** RayIrradianceLock: the irradiance lock while the unit is started, else
** null.  RayRaycastPacket / RayLightingPacket: the packets' indices, -1
** before the first start.
** SVGetRaycast (vector) / SVGetLighting / SVGetRaymarch: the vector's
** "render.raycast" ("render.lighting", "render.raymarch") object, made on
** the first request with the vector as its data and kept in the vector's
** packet; null for a null vector, one without the packet, or a failure
** (the packet then stays as it was).  No reference is added.
*/
TALMOR_API int32_t RayStartup(void);
TALMOR_API void RayShutdown(void);
TALMOR_API MTLock RayIrradianceLock(void);
TALMOR_API int32_t RayRaycastPacket(void);
TALMOR_API int32_t RayLightingPacket(void);
TALMOR_API XObject SVGetRaycast(GV *vector);
TALMOR_API XObject SVGetLighting(GV *vector);
TALMOR_API XObject SVGetRaymarch(GV *vector);

/*
** VolumeStartup: counted start of the volume unit.  The first start starts
** the sample-vector and scene units, makes the volume lock and defines the
** "VolRay" packet and the "render.raymarch" object type (once per
** process); later starts only count.  1, or 0 with
** the failure raised into the caller's frame: then everything made is
** undone and the count is as before, so the next start tries again.
** VolumeShutdown: the last stop destroys the lock and stops the two units.
** VolumeLock: the volume lock while the unit is started, else null.
** SVVolRayPacket (vector): its "VolRay" packet, or null without one.
** RaymarchAllocate: a zero-filled instance of the ray-march service object
** type "render.raymarch" (its interface RAYMARCH_IID_TEXT: slot 3 adds a
** volume step, 4 a surface, 5 gives the opacity at a distance, 6 calls
** slot 3 of an object, 7 draws the bucket's next jitter value), each
** taking the service, a sample vector's exported handle and an argument,
** answering 0, and doing nothing for a vector without a volume ray or a
** bucket.  Raises 0x80000002.
*/
TALMOR_API int32_t VolumeStartup(void);
TALMOR_API void VolumeShutdown(void);
TALMOR_API MTLock VolumeLock(void);

/* The "VolRay" packet: the sample's volume ray and the evaluation mode. */
typedef struct SVPktVolRay {
  struct VRay *vray;         /* where samples of the current ray go, or null */
  int32_t mode;              /* of the current volume evaluation; 2 opacity */
  int32_t unused;
} SVPktVolRay;

/* The ray-march interface (slots after the three standard ones). */
#define RAYMARCH_IID_TEXT "1E84C5A8-C002-4120-BAB0-9EEB1722688B"
TALMOR_API SVPktVolRay *SVVolRayPacket(GV *vector);
TALMOR_API void *RaymarchAllocate(void);

/*
** SVGetRaycast (vector): the vector's "render.raycast" service object,
** made once per vector and held in its "raycast" packet; null on failure.
** SVGetRaymarch (vector): the same for its "render.raymarch" object.
*/
TALMOR_API XObject SVGetRaycast(GV *vector);
TALMOR_API XObject SVGetRaymarch(GV *vector);

/*
** VolumetricsEvaluate (vector, far limit, mode, apply): every volume the
** vector's ray meets before the far limit adds its steps to the vector's
** volume ray (made for the call when it has none); with apply, the
** flattened colour is laid over the ray's colour (and with mode bit 2 the
** opacity over "shade.opacity") and the flattened distance returned; -1
** when nothing was applied, the volume cache is empty or volumes are off.
** RayClipIntersection (bucket, position, normal, ray, out distance): the
** capping point of a clipped hit: on the near-clip plane, or where the ray
** leaves the clipping volume named in "sample.clip" (that volume is
** returned); null otherwise, the normals facing the camera.
*/
TALMOR_API float VolumetricsEvaluate(GV *vector, float farLimit, int32_t mode, int32_t apply);
TALMOR_API void *RayClipIntersection(Bucket *bucket, SVPktPosition *position,
                                     SVPktSurfNormal *normal, SVPktRay *ray, float *out);

/* ---- Volume rays ------------------------------------------------------------------------ */

/* A transparent surface a ray crosses. */
typedef struct VRaySurface {
  double distance;           /* along the ray; the sort key */
  double color[3];           /* light the surface adds */
  double transparency[3];    /* fraction of the light behind it that passes */
} VRaySurface;

/* One step of a volume marched along a ray. */
typedef struct VRayVolume {
  double distance;           /* where the step begins; the sort key */
  double color[3];           /* light the step adds, before what lies in front dims it */
  double depth[3];           /* optical depth: exp(-depth) passes */
  double length;
} VRayVolume;

/* The transparent surfaces and volume steps of one ray. */
typedef struct VRay {
  VRayVolume *volumes;
  VRayVolume *volumeSums;    /* running optical depths of the flattening */
  VRaySurface *surfaces;
  double opacity[3];         /* of the last flattening */
  double color[3];
  double nearDistance, farDistance;
  int32_t volumeCount, surfaceCount;
  int32_t surfaceCapacity, volumeCapacity;
  int32_t surfacesSorted, volumesSorted;
} VRay;

/*
** VRayCreate: a new empty volume ray (both lists known sorted); raises
** 0x80000002 (null with no frame).  VRayDestroy: frees it and its lists;
** null does nothing.  VRayClear: empties both lists, storage kept.
** VRayAddSurface / VRayAddVolume: append a copy; a distance below the
** last one's clears the list's sorted flag; a full list grows by 200
** entries, and a failure to grow raises 0x80000002 with the ray unchanged.
** VRayOrder: sorts each list not known sorted.  VRayCopy (destination,
** source): the destination holds the source's samples and results (its
** lists grown by the source's capacities; a failure raises with the
** destination unchanged).  VRayMemoryUsage: 64 bytes a volume slot and 56
** a surface slot.
** VRayFlatten (ray, colour, opacity): composites front to back (the
** volume steps, when there are any, else the surfaces), writes the two
** results, empties the ray and answers the near distance (0 when empty).
** VRayGetOpacity (ray, distance, opacity): the volume steps' opacity
** 1 - exp(-depth) reached at the distance (steps in order), and its
** luminance; the ray is not changed.
*/
TALMOR_API VRay *VRayCreate(void);
TALMOR_API void VRayDestroy(VRay *vray);
TALMOR_API void VRayClear(VRay *vray);
TALMOR_API void VRayAddSurface(VRay *vray, const VRaySurface *surface);
TALMOR_API void VRayAddVolume(VRay *vray, const VRayVolume *step);
TALMOR_API void VRayOrder(VRay *vray);
TALMOR_API void VRayCopy(VRay *destination, const VRay *source);
TALMOR_API int64_t VRayMemoryUsage(const VRay *vray);
TALMOR_API double VRayFlatten(VRay *vray, double color[3], double opacity[3]);
TALMOR_API double VRayGetOpacity(const VRay *vray, double distance, double opacity[3]);

/* ---- Global illumination of a frame ------------------------------------------------------ */

/*
** The frame's stores: the irradiance cache, the photon map and the
** environment map, and hemisphere gathering at a surface point.
** SurfaceNormals: a sample vector's "surface.normal" packet.
**
** Not yet complete: the stores are built with global illumination; until
** then a render runs with it off: the creators give null, the counts and
** memory figures of a null store are 0, IrrCachePass gives the
** process-wide pass (IrrCacheSetPass sets it), stores and estimates leave
** nothing (IrrCacheEstimateIrradiance answers 0), samplers and lookups give
** black with a pdf of 0, and RaySampleHemisphere gives black.
*/
struct GeoCache;
struct VolCache;
typedef SVPktSurfNormal SurfaceNormals;
typedef struct IrrCache IrrCache;
typedef struct PhotonMap PhotonMap;
typedef struct EnvMap EnvMap;
TALMOR_API void RaySampleHemisphere(Bucket *bucket, const float origin[3], const float direction[3],
                                    const SurfaceNormals *normals, float roughness, int32_t rayCount,
                                    int32_t ignored, float importance, float color[3],
                                    float colorNoSurfaces[3]);
TALMOR_API IrrCache *IrrCacheCreate(struct GeoCache *geometry, struct VolCache *volumes);
TALMOR_API void IrrCacheDestroy(IrrCache *cache);
TALMOR_API int32_t IrrCacheNumValues(IrrCache *cache, int32_t set);
TALMOR_API int32_t IrrCacheNumMults(IrrCache *cache);
TALMOR_API uint64_t IrrCacheMemoryUsage(IrrCache *cache);
TALMOR_API int32_t IrrCachePass(IrrCache *cache);
TALMOR_API void IrrCacheSetPass(IrrCache *cache, int32_t pass, float minSpacing, float maxSpacing, float scale);
TALMOR_API int32_t IrrCacheLock(IrrCache *cache);
TALMOR_API void IrrCacheSetLock(IrrCache *cache, int32_t locked);
TALMOR_API void IrrCacheResetPasses(IrrCache *cache);
/*
** IrrCacheSave (cache, path): writes the cache's values to the file at
** path for a later frame or render to load.  0, or 0x80000003 for a null
** or empty path.  Not yet complete: the cache has no file form yet; a
** valid path answers 0 and writes nothing.
*/
TALMOR_API KxResult IrrCacheSave(IrrCache *cache, const char *path);
TALMOR_API void IrrCacheStoreValue(IrrCache *cache, const float position[3], const float normal[3],
                                   const float tangent[3], const float irradiance[3],
                                   const float secondColour[3], const float translationGradient[3],
                                   const float rotationGradient[3], float radius, float minorRadius,
                                   int32_t set, uint32_t samplePosition);
TALMOR_API int32_t IrrCacheEstimateIrradiance(Bucket *bucket, const float position[3],
                                              const float direction[3], const SurfaceNormals *normals,
                                              float roughness, float cameraFootprint, float rayFootprint,
                                              float irradiance[3], float secondColour[3], float nearest[3]);
TALMOR_API PhotonMap *PhotonMapCreate(int32_t capacity);
TALMOR_API void PhotonMapDestroy(PhotonMap *map);
TALMOR_API int32_t PhotonMapNumPhotons(PhotonMap *map);
TALMOR_API int64_t PhotonMapMemoryUsage(PhotonMap *map);
TALMOR_API void PhotonMapStorePhoton(PhotonMap *map, const double position[3], const float direction[3],
                                     const float power[3]);
TALMOR_API void PhotonMapBalanceTree(PhotonMap *map);
TALMOR_API void PhotonMapEstimateIrradiance(PhotonMap *map, const float position[3], const float normal[3],
                                            float maxDistance, int32_t maxPhotons, float irradiance[3]);
TALMOR_API EnvMap *EnvMapCreate(void);
TALMOR_API void EnvMapDestroy(EnvMap *map);
TALMOR_API void EnvMapInit(EnvMap *map, Bucket *bucket);
TALMOR_API void EnvMapLookup(EnvMap *map, const float direction[3], float radiance[3], float *pdf);
TALMOR_API void EnvMapSample(EnvMap *map, float u1, float u2, float direction[3], float radiance[3],
                             float *pdf);

/*
** Deep shadow maps (DSMap).  DSMapCreate (key item, resolution, single
** channel, kind 0 spot, 1 sun, 2 point): a map holding one reference;
** raises out of memory (nothing kept).  DSMapDestroy (map, unused): one
** reference less, the last frees the map; null does nothing.
** DSMapSetTransform (map, position, three axes, angle) and DSMapSetQuality
** (map, quality level, softness) store the light's values.  Not yet
** complete: the maps hold no pixels, so they occlude nothing.
** DSMapRayEvaluate (map, sample, f): the deep shadow map's answer for the
** shadow ray of a sample: -1 outside the map, 0 unshadowed, else the
** occluders' filtered depth with "shade.opacity" their opacity.
** RaySampleAmbOcclusion (bucket, origin, normals, rayCount, countScale,
** maxDistance): the fraction of cosine-distributed hemisphere rays from
** origin that find no occluder (0 when none could be traced).
** Not yet complete: deep shadow maps are not built, so DSMapRayEvaluate
** answers 0 (unshadowed); RaySampleAmbOcclusion answers 1 (nothing
** occludes).
*/
typedef struct DSMap DSMap;
TALMOR_API DSMap *DSMapCreate(void *key, int32_t resolution, int32_t singleChannel, int32_t kind);
TALMOR_API void DSMapDestroy(DSMap *map, int32_t unused);
TALMOR_API void DSMapSetTransform(DSMap *map, const float position[3], const float first[3],
                                  const float second[3], const float third[3], float angle);
TALMOR_API void DSMapSetQuality(DSMap *map, int32_t quality, float softness);
TALMOR_API double DSMapRayEvaluate(DSMap *map, GV *sample, float f);
TALMOR_API float RaySampleAmbOcclusion(Bucket *bucket, const float origin[3], const SurfaceNormals *normals,
                                       int32_t rayCount, float countScale, float maxDistance);

/*
** RaySampleSubsurface (bucket, position, normal, count, importance,
** distance, depth, phase, surface flag, absorption, colour): the light
** scattered beneath the surface at the position, from count samples within
** the scatter distance, with the per-channel absorption coefficients
** (ln scale per unit, +1 a fully absorbed channel), into colour.  Not yet
** complete: black.
*/
TALMOR_API void RaySampleSubsurface(Bucket *bucket, const float position[3], const float normal[3],
                                    int32_t count, float importance, float distance, float depth,
                                    float phase, int32_t surface, const float absorption[3],
                                    float color[3]);

TALMOR_END_DECLS

#endif
