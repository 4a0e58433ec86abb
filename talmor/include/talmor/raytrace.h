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
** environment map, and the samplers at a surface point that gather
** indirect light.  SurfaceNormals: a sample vector's "surface.normal"
** packet (gNorm the geometric, wNorm0 the smooth, wNorm the shading
** normal).  The render settings read are named by their fields.
**
** Threads: a bucket's samplers run on the worker that owns the bucket.
** The stores are read by any number of workers at once; the irradiance
** cache also takes insertions meanwhile (under RayIrradianceLock, a leaf
** lock: nothing but the heap is taken under it), the photon map
** concurrent stores.  The irradiance cache's pass parameters are
** process-wide and are written only between passes, while no worker runs.
*/
struct GeoCache;
struct VolCache;
typedef SVPktSurfNormal SurfaceNormals;
typedef struct IrrCache IrrCache;
typedef struct PhotonMap PhotonMap;
typedef struct EnvMap EnvMap;

/*
** RaySampleHemisphere (bucket, origin, direction, normals, roughness,
** rayCount, ignored, importance, color, colorNoSurfaces): the mean
** radiance arriving at origin (already off the surface; direction is that
** of the ray that reached it) over the hemisphere of the shading normal,
** from cosine-distributed rays of the bucket's surface sample sequence
** (gatherCounters at the pushed level, the offsets of samplePixelX and
** samplePixelY): rayCount x importance rays (at least 1; 1 inside another
** gather; at most 16 during an irradiance pass), up to four times as many
** adaptively while sampleThreshold is below 1 and no pass runs; directions
** below the geometric normal are not traced.  With a roughness above 0 at
** the first gather level each sample takes its Oren-Nayar weight.  Rays
** that find light geometry are weighed against the light's own sampling
** (the power heuristic over the light's area), with envMIS and an
** environment map rays that leave the scene against the map's.  From 16
** rays on (batchSize not 1, rayAccel bit 0x100 clear, no colorNoSurfaces)
** rays go through the bucket's ray batch.  colorNoSurfaces (may be null):
** the same rays traced without surfaces and clipping.  Both outputs are
** black when the ray stack is full.  Allocates nothing; failures of ray
** evaluation and shading go to the caller's frame.
*/
TALMOR_API void RaySampleHemisphere(Bucket *bucket, const float origin[3], const float direction[3],
                                    const SurfaceNormals *normals, float roughness, int32_t rayCount,
                                    int32_t ignored, float importance, float color[3],
                                    float colorNoSurfaces[3]);

/*
** BasisFromNormal (n, u, v): a tangent frame of the unit normal n: u =
** normalise(e x n) for the first axis e, in the order z, y, x, whose
** component of n lies strictly between -0.6 and 0.6; v = n x u.
*/
TALMOR_API void BasisFromNormal(const float n[3], float u[3], float v[3]);

/*
** The gradient samplers: a new irradiance-cache value at position, with
** the arguments IrrCacheEstimateIrradiance received, into irradiance (the
** mean radiance), secondColour (may be null: the environment alone, rays
** traced without surfaces) and the gradients relative to the irradiance's
** luminance (per unit distance, per unit of rotation; only those
** irrGradients asks for, bit 1 rotational, 2 translational; the caller
** zeroes them).  Each traces one ray-stack level up with the indirect
** depth raised, at time 0, and keeps the bucket's hemiSamples of its
** entry depth (0 or 1) as scratch.  A radius below 0 means no value: the
** ray stack was full (or the depth has no stratum array); irradiance is
** then black.  A non-finite irradiance gives magenta (1, 0, 1) with zero
** gradients and radius 0.
** RaySampleHemisphereGradJG: irrRays rays (the secondary count irrRays2
** outside the pre-passes and inside gathers; 1 to 4096) over rings of
** equal projected area and sectors, one a cell, high-contrast cells
** refined by four more (indirectSuper; indirectReject leaves out the
** brightest and the darkest); tangent the axis of the major radius
** (returned), minorRadius the other: the nearest hits along each tangent
** axis (1e16 without hits).
** RaySampleHemisphereGradPD: one radius for both axes; samplePosition
** (in and out) the first Poisson-disk index it used, then that plus its
** first pass.  Not yet complete: no value (-1).
** RaySampleHemisphereGradCM: as JG's outputs, from an n x n grid with the
** radii of its hits' Hessian.  Not yet complete: no value (-1).
*/
TALMOR_API float RaySampleHemisphereGradJG(Bucket *bucket, const float position[3], const float direction[3],
                                           const SurfaceNormals *normals, float roughness, float irradiance[3],
                                           float secondColour[3], float translationGradient[3],
                                           float rotationGradient[3], float tangent[3], float *minorRadius);
TALMOR_API float RaySampleHemisphereGradPD(Bucket *bucket, const float position[3], const float direction[3],
                                           const SurfaceNormals *normals, float roughness, float irradiance[3],
                                           float secondColour[3], float translationGradient[3],
                                           float rotationGradient[3], uint32_t *samplePosition);
TALMOR_API float RaySampleHemisphereGradCM(Bucket *bucket, const float position[3], const float direction[3],
                                           const SurfaceNormals *normals, float roughness, float irradiance[3],
                                           float secondColour[3], float translationGradient[3],
                                           float rotationGradient[3], float tangent[3], float *minorRadius);

/*
** The irradiance cache of a frame: irradiance values at surface points,
** each with a second colour, translational and rotational gradients and
** an elliptical region (major radius along a tangent, minor across), in
** two sets (first-bounce: indirect depth 0; secondary: inside a gather),
** in the nodes of an octree over the scene's box.
** IrrCacheCreate (geometry, volumes): a new cache over the union of the
** geometry and volume caches' boxes (a unit cube about the origin when
** both are empty), placing values once (single placement) or, when the
** geometry cache's settings have irrData, in every node of their level
** their square touches (overlap placement).  Null for a null geometry
** cache; out of memory raises into the caller's frame (nothing kept).
** IrrCacheDestroy: frees it; null does nothing.
** IrrCacheNumValues (cache, set): values stored into set 0 (first-bounce)
** or any other (secondary), loaded ones included; IrrCacheNumMults: value
** blocks taken; IrrCacheMemoryUsage: 400 bytes a block and 120 a node.
** All 0 for null.
** IrrCachePass: the process-wide pass number (the cache is not
** consulted).  IrrCacheSetPass (cache, pass, minSpacing, maxSpacing,
** scale): sets the pass, the normal tolerance (20 degrees at pass 0, else
** 10), the radius scale and the spacings (in footprints, times the scale).
** IrrCacheLock / IrrCacheSetLock: the locked flag (no new values are
** computed while it is set); 0 and nothing for null.
** IrrCacheResetPasses: every stored value's pass mark becomes 0; null
** does nothing.
** IrrCacheStoreValue (cache, position, normal, tangent, irradiance,
** secondColour (null: the irradiance), the gradients, radius, minor
** radius, set, sample position): stores one value under the irradiance
** lock, counted in its set's count first; single placement limits the
** radius to 0.375 x the root's half size.  Out of memory stores nothing
** (the count stays raised) and raises nothing.  Null does nothing.
** IrrCacheEstimateIrradiance (bucket, position, direction, normals,
** roughness, camera footprint, ray footprint, irradiance, secondColour
** (may be null), nearest (may be null)): the interpolated irradiance of
** the bucket's cache (the set of its indirect depth) at the point, from
** the values whose region holds it (lookup radius from the spacings times
** the ray footprint; normals within the pass's tolerance; weights
** corrected by the gradients); 1 when irradiance was written.  Too few
** values (irrValues at depth 0, at least 2 during a pass, and a weight
** sum above 0.5; one value at a depth above 0) and an unlocked cache: a
** new value from the variant of irrSampling (0 JG, 1 PD, else CM), its
** radii bounded by the spacings times the camera footprint and by its
** gradient, with direct light added at depth 1 under irrDirect2, is
** stored and returned (blended with the partial neighbourhood at pass 0);
** at depth 0 nearest is then that value and irradianceCreated is set.
** 0, irradiance untouched and secondColour black, when the cache is
** locked, when the variant made no value, or without a cache.
*/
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
TALMOR_API void IrrCacheStoreValue(IrrCache *cache, const float position[3], const float normal[3],
                                   const float tangent[3], const float irradiance[3],
                                   const float secondColour[3], const float translationGradient[3],
                                   const float rotationGradient[3], float radius, float minorRadius,
                                   int32_t set, uint32_t samplePosition);
TALMOR_API int32_t IrrCacheEstimateIrradiance(Bucket *bucket, const float position[3],
                                              const float direction[3], const SurfaceNormals *normals,
                                              float roughness, float cameraFootprint, float rayFootprint,
                                              float irradiance[3], float secondColour[3], float nearest[3]);

/*
** The irradiance-cache file: big-endian 32-bit words; the header "KXIR"
** (0x4B584952), version 2, 0, the record count; then per value 24 words:
** position, normal, tangent, irradiance, second colour, translational and
** rotational gradients (three floats each), major and minor radius, and
** the set (0 first-bounce, 1 secondary).  Version 1 records (20 words)
** have no tangent (0) and no minor radius (the radius), version 0 (17
** words) no second colour either (the irradiance).
** IrrCacheSave (cache, path): writes every value once (in overlap
** placement by the node on its position's octree path), the count being
** the values written, to a new temporary file beside path (never a file
** that exists), then renames it over path, so a failed save leaves the old
** file.  0; 0x80000003 for a null cache or a
** null or empty path; 0x84000001 when the file cannot be made or written,
** 0x80000000 when it cannot be renamed (the temporary file is removed).
** IrrCacheLoad (cache, path): stores the file's values with pass mark and
** sample position 0 (the pass is 0 meanwhile) by the cache's own
** placement; records with a non-finite position or radius are skipped.
** 1 when the header was accepted and count records were read; 0 for a
** null cache or path, a file that cannot be opened, another magic or a
** version above 2, and when the file ends before count records (the
** values of the whole records read so far stay stored).
*/
TALMOR_API KxResult IrrCacheSave(IrrCache *cache, const char *path);
TALMOR_API int32_t IrrCacheLoad(IrrCache *cache, const char *path);

/*
** The photon map of a frame: photons (position, direction of travel,
** power) in a kd-tree balanced once, estimating irradiance from the
** nearest ones.
** PhotonMapCreate (capacity): a new empty map of that many slots (below 0
** counts as 0); out of memory raises into the caller's frame (nothing
** kept).  PhotonMapDestroy: frees it; null does nothing.
** PhotonMapNumPhotons: the photons stored (never above the capacity);
** PhotonMapMemoryUsage: 40 bytes a slot, capacity + 1 slots.  0 for null.
** PhotonMapStorePhoton (map, position, direction, power): stores one
** photon unless the map is full (from any number of threads at once: a
** slot claimed past the capacity is dropped).
** PhotonMapBalanceTree: arranges the stored photons into the balanced
** tree (its box taken again from them); once, after the stores, alone.
** Out of memory raises into the caller's frame, the map as it was.
** PhotonMapEstimateIrradiance (map, position, normal, maxDistance,
** maxPhotons, irradiance): the power of the nearest photons (at most
** maxPhotons, at most 1024, nearer than maxDistance) that arrive on the
** normal's side, over pi^2 r^2, r the distance of the farthest held when
** more than that many lie nearer than maxDistance, else maxDistance;
** black with fewer than 4 found, for a null map or nothing stored.  Any
** number of threads at once.
*/
TALMOR_API PhotonMap *PhotonMapCreate(int32_t capacity);
TALMOR_API void PhotonMapDestroy(PhotonMap *map);
TALMOR_API int32_t PhotonMapNumPhotons(PhotonMap *map);
TALMOR_API int64_t PhotonMapMemoryUsage(PhotonMap *map);
TALMOR_API void PhotonMapStorePhoton(PhotonMap *map, const double position[3], const float direction[3],
                                     const float power[3]);
TALMOR_API void PhotonMapBalanceTree(PhotonMap *map);
TALMOR_API void PhotonMapEstimateIrradiance(PhotonMap *map, const float position[3], const float normal[3],
                                            float maxDistance, int32_t maxPhotons, float irradiance[3]);

/*
** The environment map of a frame: the environment's colour in 512
** headings by 256 pitches (rows of pitch (r - 128 + 0.5) pi / 256 from
** straight down, columns of heading (c - 256 + 0.5) pi / 256, directions
** by AnglesToVector), with the distributions that sample it by
** brightness.  Densities are pi x the solid-angle density, to compare
** with the cosine of cosine-weighted sampling.
** EnvMapCreate: a new zero-filled map; out of memory raises into the
** caller's frame.  EnvMapDestroy: frees it; null does nothing.
** EnvMapInit (map, bucket): shades the environment in every cell's
** centre direction with the bucket's level-0 sample vector (the indirect
** depth raised meanwhile) and builds the distributions (every cell weighs
** its luminance x pi cos(pitch) + 1e-6).  Nothing for a null map or a
** bucket without sample vectors.
** EnvMapLookup (map, direction, radiance, pdf): the colour of the cell
** the direction falls in (straight up in the top row) and the density of
** sampling it; black and 0 for a null map or a zero direction.
** EnvMapSample (map, u1, u2, direction, radiance, pdf): the direction for
** uniform numbers u1 (column) and u2 (row) in [0, 1], its cell's colour
** over 2 pi x its solid-angle density, and its density; (0, 0, 1), black
** and 0 for a null map.  Both only read the map: any number of threads.
*/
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
