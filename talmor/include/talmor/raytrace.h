/*
** Ray tracing: the ray stack of a bucket, ray evaluation, volume rays and
** volumes along rays, ray batches, and the services through which shaders
** and plug-ins reach them (unit raytrace).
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
** PixelToRayPinhole (bucket, depthOfField, terms): 1 when PixelToRay of
** the bucket's camera and settings is the plain perspective ray (no bake
** mode, film roll, panorama, orthographic projection, distortion, lens
** sample or stereo eye), with the lens fields cleared as PixelToRay clears
** them and the camera's terms in terms; else 0 and nothing changes.
** PixelToDirectionPinhole (bucket, terms, x, y, direction): for such a
** camera, the direction PixelToRay gives, bit for bit, without the tests
** and without writing the lens fields again (the ray's origin is the
** camera position); terms keeps the last image row's terms.  The camera
** and settings must be as they were at PixelToRayPinhole (the same time).
** RayBatchPinholeRays (bucket, terms, batch, count, px, py, records): for
** i = 0 ... count - 1 (at most 256) the ray of image position (px[i],
** py[i]), that is x + 0.5 + subPixelX and y + 0.5 + subPixelY as
** PixelToDirectionPinhole adds them: its direction into records[i] and the
** camera position as its origin, and slot i of batch as RayBatchInitRay
** writes it from those with records[i]'s time.  The bucket's sub-pixel
** fields are not read.
** PixelToDirectionPersp (bucket, x, y, direction, depthOfField): the
** normalised perspective view direction through the position, with the
** film roll and the distortion of PixelToRay's planar rays, the lens sample
** and the stereo shift; clears the bucket's lens fields.
** RayBatchCreate: a new ray batch (one 32-aligned block; each ray's hit
** record is its own); raises 0x80000002 without memory.  RayBatchDestroy:
** frees it; null does nothing.
*/
typedef struct RayBatch RayBatch;
/* The bytes of one per-ray scratch slot of a bucket depth (not yet
   complete: the ray tracer sets its slot layout). */
#define RAY_SLOT_BYTES 64
TALMOR_API void PixelToRay(Bucket *bucket, float x, float y, SVPktRay *ray, int32_t depthOfField);
typedef struct PinholeTerms {
  double depth[3]; /* the camera matrix's z column times -focalLength */
  double row[3];   /* its y column times the film y of image row rowPy */
  float rowPy;     /* y + 0.5 + subPixelY of the row terms; NaN for none */
} PinholeTerms;
TALMOR_API int32_t PixelToRayPinhole(Bucket *bucket, int32_t depthOfField, PinholeTerms *terms);
TALMOR_API void PixelToDirectionPinhole(const Bucket *bucket, PinholeTerms *terms, float x, float y,
                                        float direction[3]);
TALMOR_API void RayBatchPinholeRays(const Bucket *bucket, PinholeTerms *terms, RayBatch *batch, int32_t count,
                                    const float *px, const float *py, DeferredSample *const *records);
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
** null; the facet's corners only where the batch's bucket's shading may
** read them); 1 for a hit, 0 for none.  RayBatchHitToDeferredSample (bucket,
** batch, index, record): writes the slot's rayId and, on a hit, its hit
** fields; 1 for a hit, 0 for none.  Neither changes the slot, so a second
** conversion gives the same answer.  RayBatchHitsToDeferredSamples (bucket,
** batch, count, records): RayBatchHitToDeferredSample of slots 0 ... count
** - 1 into records[0 ... count - 1]; the number of hits.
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
TALMOR_API int32_t RayBatchHitsToDeferredSamples(Bucket *bucket, RayBatch *batch, int32_t count,
                                                 DeferredSample *const *records);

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
** last one's clears the list's sorted flag; a full list grows by 200 or its
** capacity if larger; a failed growth raises 0x80000002, the ray unchanged.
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
/*
** VRayDistanceCompare (a, b): two records of one volume-ray list, each
** beginning with its distance: 1 when a's is greater, -1 when smaller, 0
** when equal or when either is not a number.  Not a strict weak order
** with a NaN present: fit for qsort (which ends and keeps every record),
** never for std::sort.  No failure, no state.
*/
TALMOR_API int32_t VRayDistanceCompare(const void *a, const void *b);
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
** depth raised, at time 0; JG and CM keep the bucket's hemiSamples of
** their entry depth (0 or 1) as scratch.  At the first gather level, with
** envMIS (any value, as the environment light's samples take it) and an
** environment map, rays that leave the scene weigh against the map's
** sampling, without secondColour.  A radius below 0 means no value:
** the ray stack was full (or, for JG and CM, the depth has no stratum
** array); irradiance is then black.  A non-finite irradiance gives magenta (1, 0, 1) with zero
** gradients and radius 0.
** RaySampleHemisphereGradJG: irrRays rays (the secondary count irrRays2
** outside the pre-passes and inside gathers; 1 to 4096) over rings of
** equal projected area and sectors, one a cell, high-contrast cells
** refined by four more (indirectSuper; indirectReject leaves out the
** brightest and the darkest); tangent the axis of the major radius
** (returned), minorRadius the other: the nearest hits along each tangent
** axis (1e16 without hits).
** RaySampleHemisphereGradPD: irrRays cosine-distributed rays (irrRays2
** outside the pre-passes and inside gathers) from the Poisson-disk
** sequence of the sample pixel, from index samplePosition on (in and out:
** then that plus the rays of the first pass), sorted into 12 rings of
** equal projected area by 24 sectors, cells that differ from a neighbour
** by the irradiance's luminance or more refined by as many rays again
** (indirectSuper, without secondColour; a refined cell keeps the share of
** the irradiance its first-round samples gave it); from 16 rays on through
** the ray batch (batchSize not 1, no secondColour, not nested, rayAccel bit
** 0x100 clear).  Rays that hit light geometry weigh against the light's own
** sampling with directMIS bit 1, else count black.  One radius for both
** axes: the nearest hit (1e16 without hits).
** RaySampleHemisphereGradCM: an n x n grid of cosine-distributed strata
** (n the rounded square root of irrRays, or irrRays2 as above, of 1 to
** 4096 rays, at least 6), one jittered ray a stratum, high-contrast strata
** refined by four more (indirectSuper; indirectReject leaves out the
** brightest and the darkest); its records in hemiSamples.  The
** translational gradient and the radii come from the triangulated grid of
** the hits (RayHemisphereGridDerivatives): the returned (major) radius
** lies along tangent, minorRadius across; without the translational
** gradient, and inside another gather, both are the nearest hit.
** PD and CM test the irradiance, the gradients and the radii together: a
** non-finite one gives magenta with zero gradients and radius 0.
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
** The derivatives of a triangulated hemisphere grid.  HemiEdge: the terms
** of the edge from hit point p to hit point q seen from the gather point
** x: a = p - x, b = q - x, e = q - p (each difference in single
** precision), m = a x b, Gv = alpha e + beta a, the angle between a and b
** over |m|, and beta.
** RayHemisphereGridDerivatives (samples, n, position, normal, axisT,
** axisB, radii, gradient): the irradiance gradient and Hessian at position
** of the polygonal environment whose corners are the hitPositions of the
** n x n records (row x n + column): every grid cell two triangles, each of
** the luminance of its farthest corner (smallest inverseDistance), summed
** by Lambert's polygon formula edge by edge.  gradient (may be null): its
** components along the axes; radii (may be null): r0 <= r1, (4 / |l|)^1/4
** of the eigenvalues l of the Hessian projected into the plane of normal
** (1e6 for a vanishing or indefinite one), the axes (B = N x T) then
** turned onto its principal directions, axisB along the eigenvalue of the
** smaller magnitude, unless the projected Hessian is already diagonal
** within 1e-6.  Nothing without both outputs; edges between coincident
** points or points in line with position add nothing.
** RayHemisphereEdgeTerms (edge, samples, position, first, second): the
** terms of the edge from record first to record second (beyond a, b and
** e all 0 for such an edge).  RayHemisphereEdgeHessian (hessian, edge,
** normal): the edge's symmetric 3 x 3 Hessian, row by row (0 for such an
** edge).  None allocates or fails.
*/
typedef struct HemiEdge {
  double first[3];
  double second[3];
  double edge[3];
  double cross[3];
  double gradientTerm[3];
  double angleFactor;
  double beta;
} HemiEdge;
TALMOR_API void RayHemisphereGridDerivatives(const HemiSample *samples, int32_t n, const float position[3],
                                             const float normal[3], float axisT[3], float axisB[3], float radii[2],
                                             float gradient[2]);
TALMOR_API void RayHemisphereEdgeTerms(HemiEdge *edge, const HemiSample *samples, const float position[3],
                                       int32_t first, int32_t second);
TALMOR_API void RayHemisphereEdgeHessian(double hessian[9], const HemiEdge *edge, const float normal[3]);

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
** file; a path that is not a regular file (a pipe, a device) is written as
** it stands.  0; 0x80000003 for a null cache or a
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
** Radiance maps: the radiance arriving at a point in 384 directions, the
** cells of a cube's six faces (0 +x, 1 -x, 2 +y, 3 -y, 4 +z, 5 -z) of 8
** rows (u) by 8 columns (v); u and v come from y and z on the x faces, z
** and x on the y faces, y and x on the z faces.  A cell holds a sum of
** radiance and a weight; its radiance is the sum over the weight.  The
** record is the caller's; nothing here allocates.
** RadMapClear: every sum and weight 0.
** RadMapDirectionToIndices (direction, face, u, v): the cell of a
** direction (its largest component names the face: ties go to y over x
** and z over y; on a cube edge the index 8 is held to 7); face, u and v -1
** for a zero or not finite direction.
** RadMapIndicesToDirection (face, u, v, direction): the cell's unit centre
** direction; (0, 0, 0) for a cell outside the map.
** RadMapAddRadiance (map, direction, radiance): the sample added to its
** cell's sum, its weight raised by 1; nothing for a direction without a
** cell.  RadMapGetRadiance (map, direction, radiance): 1 with the cell's
** radiance, 0 (radiance untouched) for an empty cell or no cell.
** RadMapAddMap (target, source, weight): every cell of source with a
** weight above 0 added to target's, its sum and weight times weight.
** RaySampleRadMap (bucket, origin, normal, map): one shaded ray (the
** indirect depth raised, importance 1/192) through the centre of every
** cell facing the normal, each ray's colour added to its cell; nothing
** when the ray stack is full.
*/
typedef struct RadMap {
  float radiance[6][8][8][3]; /* per cell: the sum of the radiance added */
  float weight[6][8][8];      /* per cell: the weight of that sum; 0 empty */
} RadMap;
TALMOR_API void RadMapClear(RadMap *map);
TALMOR_API void RadMapDirectionToIndices(const float direction[3], int32_t *face, int32_t *u, int32_t *v);
TALMOR_API void RadMapIndicesToDirection(int32_t face, int32_t u, int32_t v, float direction[3]);
TALMOR_API void RadMapAddRadiance(RadMap *map, const float direction[3], const float radiance[3]);
TALMOR_API int32_t RadMapGetRadiance(RadMap *map, const float direction[3], float radiance[3]);
TALMOR_API void RadMapAddMap(RadMap *target, const RadMap *source, float weight);
TALMOR_API void RaySampleRadMap(Bucket *bucket, const float origin[3], const float normal[3], RadMap *map);

/*
** Deep shadow maps (DSMap): per light a grid of pixels seen from the light
** (kind 0 a perspective face along its third axis, 1 a parallel window
** across its first two axes, 2 a cube of six perspective faces), each
** pixel a visibility curve: the opacity met along its ray against the
** distance from the light.  Pixels are computed once, when first needed.
** Maps are made, set up and destroyed where light elements change, on the
** texture context's thread between frames; lookups run on every render
** worker at once (see raytrace_private.h for the locking).
**
** DSMapCreate (key item, resolution, single channel, kind): a map holding
** one reference, all pixels uncomputed (a kind above 2 has no face; a
** resolution below 1 no pixel), entered in the map list by key; out of
** memory raises into the caller's frame, nothing kept.
** DSMapDestroy (map, unused): one reference less; the last takes the map
** out of the list and frees it with its curves.  Null does nothing.
** DSMapLookup (key): a live map of the key, or null.
** DSMapKeyCompare (key, map) / DSMapCompare (map, map): the list's order,
** keys compared as unsigned addresses; negative, 0 or positive.
** DSMapLoad / DSMapSave: kept entry points that do nothing.
** DSMapSetTransform (map, position, first, second, third axis, angle):
** the light's frame; kinds 0 and 1 give it to their face with the angle
** (the field of view s = sin angle of the perspective face, the half-width
** of the parallel window), the cube's faces take the position and their
** own axes.  Computed pixels keep their curves.
** DSMapSetQuality (map, quality level, softness): softness above 1 makes
** lookups soft (up to 16 jittered samples).
** DSMapRes: the resolution; DSMapSizeOf: the bytes the map accounts for
** (32 a pixel, and 20, single channel 12, a node of every computed curve).
** DSMapProject (map, direction from the light, u, v, x, y, face): the face
** and its coordinates u, v in [0, 1) and pixel (x, y) that holds the
** direction (for kind 1 the offset from the light's position); 1 when it
** lies on the face; 0, with u, v, x, y -1 off the face, for a perspective
** face it is not in front of, or a map without pixels.
** DSMapPixelToRay (map, x, y, face, origin, direction): the ray through
** the centre of pixel (x, y) (x and y its corner); a face outside the map
** gives the light's position and third axis.
** DSMapSampleCount (map, x, y, face): -2 for a pixel outside the map, -1
** for one not computed, else its node count.
**
** DSPixelCompute (map, volume ray, pixel): the pixel's curve from the
** surfaces (a step each: the opacity before it and behind it) and volume
** steps (1 - exp(-optical depth) at each step's start and at the last
** step's end) of the volume ray, merged in depth order (at equal depths
** the surface's nodes first), luminances in a single-channel map; a curve
** above 32767 nodes is reduced first (and thinned if still longer).  Sorts
** the volume ray, marks the pixel computed, returns its node count.  The
** caller holds the volume lock.  Out of memory raises with the pixel empty
** and uncomputed.
** DSMapSetVRay (map, volume ray, x, y, face): under the volume lock,
** computes that pixel from the volume ray unless it is computed; its
** depth (0 for a pixel outside the map).
** DSMapRender (map, vector): every uncomputed pixel from the volumes along
** its ray (marched into the vector's volume ray; no surfaces), under the
** volume lock pixel by pixel; the vector is destroyed at the end.
** DSMapEvaluate (map, vector, face, u, v, depth, opacity): the bilinear
** filter of the four pixels about (u, v): their curves' opacity at depth
** into opacity and their mean depth (0 when no pixel that met something
** is there); missing pixels are computed on demand with the vector.
** DSMapRayEvaluate (map, vector, f): the map's answer for the shadow ray
** of the vector's point ("light.source": direction and distance from the
** light; "sample.position" for kind 1): -1 when the point lies off the
** map, 0 when nothing occludes it, else the occluders' filtered depth with
** their opacity in "shade.opacity".  The lookup depth is the point's less
** a bias of about two pixels (divided by -f when that is above 0).  A
** pixel it needs is traced first (surfaces until 99.9 % opaque, then the
** volumes), outside the volume lock.  The vector's packets are as they
** were but for that opacity; failures of the traces go to the caller's
** frame.
**
** DSMapToImage (map): an RGB image of face 0, a pixel's grey the opacity
** at its curve's end (a colour curve's luminance), red (255, 0, 0) where
** nothing is computed or met.  DSMap_PixelDebugImage (map, width, height,
** x, y): the curve of pixel (x, y) of face 0 plotted above its reduction
** (the pixel keeps the reduced curve); only the frame for a pixel outside
** the map, uncomputed or of a colour map.  Both new images belong to the
** caller; failures raise into the caller's frame.
** DSPixelReduce (map, pixel): the pixel's curve reduced to fewer nodes
** within 0.02 (opacities held to 0 ... 1); its new node count.
*/
typedef struct DSMap DSMap;
typedef struct DSPixel DSPixel;
TALMOR_API DSMap *DSMapCreate(void *key, int32_t resolution, int32_t singleChannel, int32_t kind);
TALMOR_API void DSMapDestroy(DSMap *map, int32_t unused);
TALMOR_API DSMap *DSMapLookup(void *key);
TALMOR_API int DSMapKeyCompare(const void *key, const void *map);
TALMOR_API int DSMapCompare(const void *mapA, const void *mapB);
TALMOR_API void DSMapLoad(DSMap *map, const char *path);
TALMOR_API void DSMapSave(DSMap *map, const char *path);
TALMOR_API void DSMapSetTransform(DSMap *map, const float position[3], const float first[3],
                                  const float second[3], const float third[3], float angle);
TALMOR_API void DSMapSetQuality(DSMap *map, int32_t quality, float softness);
TALMOR_API int32_t DSMapRes(DSMap *map);
TALMOR_API int64_t DSMapSizeOf(DSMap *map);
TALMOR_API int32_t DSMapProject(DSMap *map, const double direction[3], float *u, float *v, int32_t *x,
                                int32_t *y, int32_t *face);
TALMOR_API void DSMapPixelToRay(DSMap *map, float x, float y, int32_t face, double origin[3],
                                float direction[3]);
TALMOR_API int32_t DSMapSampleCount(DSMap *map, int32_t x, int32_t y, int32_t face);
TALMOR_API int32_t DSPixelCompute(DSMap *map, VRay *vray, DSPixel *pixel);
TALMOR_API double DSMapSetVRay(DSMap *map, VRay *vray, int32_t x, int32_t y, int32_t face);
TALMOR_API void DSMapRender(DSMap *map, GV *sample);
TALMOR_API double DSMapEvaluate(DSMap *map, GV *sample, int32_t face, float u, float v, float depth,
                                float opacity[3]);
TALMOR_API double DSMapRayEvaluate(DSMap *map, GV *sample, float f);
TALMOR_API XObject DSMapToImage(DSMap *map);
TALMOR_API XObject DSMap_PixelDebugImage(DSMap *map, int32_t width, int32_t height, int32_t x, int32_t y);
TALMOR_API int32_t DSPixelReduce(DSMap *map, DSPixel *pixel);

/*
** The occlusion samplers at a surface point.  Each traces from origin
** (already off the surface) one ray-stack level up with the indirect depth
** raised, with the occlusion ray kind, shading nothing, and answers 0 when
** the ray stack is full (or without a bucket or normals), tracing nothing.
** rayCount x countScale rays (rounded, at least 1) are traced; the ray
** footprint comes from rayCount alone.
** RaySampleAmbOcclusion (bucket, origin, normals, rayCount, countScale,
** maxDistance): the fraction of cosine-distributed rays about the shading
** normal that hit nothing (opacity queries; bounded by maxDistance when it
** is above 0), of those above the geometric normal (0 when none is).  The
** points are the surface sample sequence of (samplePixelX, samplePixelY)
** without scramble from rayCount x importanceTotal, so the camera samples
** of a pixel take successive points.
** RaySampleDirOcclusion (bucket, origin, axis, normals, rayCount,
** maxDistance, spread, cutoffAngle, countScale, sameSurfaceOnly): the mean
** hit distance, each capped at maxDistance (a miss counts maxDistance),
** over rays in the cone of full angle spread about axis (made unit) that
** leave the surface (geometric normal . d >= 0); a cutoffAngle other than
** 0 counts hits on surfaces whose geometric normal lies within it of the
** point's as misses; sameSurfaceOnly lets the rays meet only the surface
** the point lies on.  Directions inside the cone that point the wrong way
** count towards the rays but are not traced.  The points come from the
** level's occlusionCounters, which advance by the points drawn.  1 for a
** zero axis, without pushing; maxDistance when no ray counted (also when
** no point passed the cone test within 16 x rays + 64 draws, as for a
** spread near 0 or of 2 pi).
** RaySampleThickness: the same with rays that enter the surface (geometric
** normal . d <= 0), meeting faces from behind too.
** RaySampleCavity (bucket, origin, axis, normals, rayCount, lift,
** maxDistance, spread, minAngle, maxAngle, countScale, sameSurfaceOnly,
** mode): rays from origins lifted 0.8 x lift against the cone about axis
** (the inverted normal in practice), each shot along the next point's
** cone direction; hits up to 4 x lift count.  Mode 0: the mean of n . h +
** lift (n the point's smooth normal, h the ray's vector to the hit); mode
** 1: the bend angle between n and the hit's smooth normal, signed negative
** where the surface rises about the point (a hollow) and positive where it
** falls away (a ridge), held to [minAngle, maxAngle] in magnitude (an angle
** of 0 becomes -minAngle), per unit of tangential distance, weighted by
** (4 lift - t) / (4 lift); hits straight below the point (no tangential
** distance) are left out.  Other modes trace and answer 0.  The count is
** scaled by countScale only inside another sampler (indirect depth above
** 0); the points come from the occlusionCounters of (pixelX, pixelY).  0
** for a zero axis (nothing drawn), a full ray stack, no valid hit, or when
** no point passed the cone test within 16 x rays + 64 draws.
** None allocates; failures of ray evaluation go to the caller's frame.
*/
TALMOR_API float RaySampleAmbOcclusion(Bucket *bucket, const float origin[3], const SurfaceNormals *normals,
                                       int32_t rayCount, float countScale, float maxDistance);
TALMOR_API float RaySampleDirOcclusion(Bucket *bucket, const float origin[3], const float axis[3],
                                       const SurfaceNormals *normals, int32_t rayCount, float maxDistance,
                                       float spread, float cutoffAngle, float countScale, int32_t sameSurfaceOnly);
TALMOR_API float RaySampleThickness(Bucket *bucket, const float origin[3], const float axis[3],
                                    const SurfaceNormals *normals, int32_t rayCount, float maxDistance,
                                    float spread, float cutoffAngle, float countScale, int32_t sameSurfaceOnly);
TALMOR_API float RaySampleCavity(Bucket *bucket, const float origin[3], const float axis[3],
                                 const SurfaceNormals *normals, int32_t rayCount, float lift, float maxDistance,
                                 float spread, float minAngle, float maxAngle, float countScale,
                                 int32_t sameSurfaceOnly, int32_t mode);

/*
** RaySampleSubsurface (bucket, origin, normal, rayCount, countScale,
** depth, exitLimit, bias, sameSurfaceOnly, attenuation, color): the light
** scattered beneath the surface at origin (normal its outward shading
** normal) into color: rays of the subsurface kind start depth below the
** surface (at most half way to where a ray straight in leaves the
** object), go out in every direction (bias 0.5 evenly over the sphere,
** above it leaning outward, below inward), and at each exit they find
** bring back the irradiance arriving there (SurfaceSampleIrradiance)
** times exp(k x path) per channel, k of attenuation (0 for k > 0), the
** path the distance from origin to the exit but at least depth; the sum
** over rayCount x countScale rays (rounded, at least 1), misses and
** dropped exits included, divided by their number.  exitLimit (0: off)
** drops exits more than that far below the point's tangent plane, or with
** the point more than that far behind theirs; sameSurfaceOnly lets the
** rays meet only the point's own surface.  Exits whose transmission makes
** an importance below 1e-6 are not shaded.  The points come from the
** level's subsurfaceCounters at the sample pixel shifted by 47 and 101
** pixels a ray level.  The indirect depth is not raised.  Black, tracing
** nothing, when the ray stack is full or without a bucket.  Allocates
** nothing; failures of evaluation and shading go to the caller's frame.
*/
TALMOR_API void RaySampleSubsurface(Bucket *bucket, const float origin[3], const float normal[3], int32_t rayCount,
                                    float countScale, float depth, float exitLimit, float bias,
                                    int32_t sameSurfaceOnly, const float attenuation[3], float color[3]);

/* ---- Ray services of a sample ------------------------------------------------------------ */

/*
** The ray-cast, lighting and legacy ray-cast interfaces offered to shaders
** and plug-ins.  Every method takes the interface and then the exported
** handle of the sample vector being shaded (a bucket level's depthExports
** entry); it finds the bucket through that vector.  Without a bucket, at
** rayDepth -1 for the methods that work on the current level, after a miss
** for HitShaderType, and for a light index outside the lights, a method
** traces nothing and answers its failure value: 0x80000000 (KxResult), -1
** for a hit distance, null for a handle, 0xFFFFFFFF for an integer query.
** A raise inside a method (shading, the geometry cache's builds) never
** leaves it: the method answers its failure value with every level it
** pushed popped.
**
** Each list has one line per slot: X(slot, Name, result type, parameters);
** it gives the slot constant and the prototype (RayCast2<Name>Func,
** RayLighting<Name>Func, RayCast<Name>Func), and the system's method tables
** are built from the same lists.
*/
#define RAYCAST2_IID_TEXT "7E2C439F-3B4D-4C3A-9B4A-18307EF9FC36"
#define RAYCAST_IID_TEXT  "7B13E5D2-D0D9-427A-A1D4-6DAEB192B8B0"
#define LIGHTING_IID_TEXT "2F6C2A6C-68AF-4E58-B567-A92D5EB732F4"

/* What CameraHit fills; CameraHitEx adds the segment. */
typedef struct CameraHitRecord {
  float smoothNormal[3];
  float position[3];         /* worldPosition in single precision */
  float objectPosition[3];
  float distance;            /* along the camera ray */
  void *item;                /* the capping clipping object, else the GeoSurface hit */
} CameraHitRecord;
typedef struct CameraHitRecordEx {
  float smoothNormal[3];
  float position[3];
  float objectPosition[3];
  float distance;
  void *item;
  void *segment;             /* the GeoSegment hit; null with a clipping object */
} CameraHitRecordEx;

/*
** "raycast2": 3 pushes a ray level (its handle, null when the stack is
** full), 4 pops it; 5 and 6 trace the current level's ray from origin
** along direction (6 with the caller's flags; RAYf_INDIRECT raises the
** indirect depth while it runs), answering the hit distance; 7 shades the
** vector's own hit with the default shading model; 8 and 9 the current
** level's hit surface and its shader type; 10 the camera ray through an
** image position (absolute 0: relative to the current sample's pixel
** centre) written as origin and direction of a "sample.ray"-shaped
** record; 11 and 12 trace it on a level of their own and fill the record
** (cleared; left clear for a miss or a full stack).
*/
/* Slots 3 to 7, the same in "raycast2" and the legacy "raycast". */
#define RAY_PUSH_EVALUATE_METHODS(X)                                                               \
  X(3, PushRay, XObject, (XObject self, XObject vector))                                           \
  X(4, PopRay, KxResult, (XObject self, XObject vector))                                           \
  X(5, EvaluateRay, float, (XObject self, XObject vector, const double origin[3], const float direction[3])) \
  X(6, EvaluateRayFlags, float,                                                                    \
    (XObject self, XObject vector, const double origin[3], const float direction[3], uint32_t flags)) \
  X(7, ShadeHit, KxResult, (XObject self, XObject vector))
#define RAYCAST2_METHODS(X)                                                                        \
  RAY_PUSH_EVALUATE_METHODS(X)                                                                     \
  X(8, HitSurface, KxResult, (XObject self, XObject vector, void **surface))                       \
  X(9, HitShaderType, uint32_t, (XObject self, XObject vector))                                    \
  X(10, CameraRay, KxResult, (XObject self, XObject vector, int32_t absolute, float x, float y, SVPktRay *ray)) \
  X(11, CameraHit, KxResult,                                                                       \
    (XObject self, XObject vector, int32_t absolute, float x, float y, CameraHitRecord *hit))      \
  X(12, CameraHitEx, KxResult,                                                                     \
    (XObject self, XObject vector, int32_t absolute, float x, float y, CameraHitRecordEx *hit))
#define RAYCAST2_SLOTS 13

/*
** The lighting interface: 3 the light samples of the lights linked to the
** vector's hit surface (a light counts max(its samples, 1)); 4 sample
** index (numbered across those lights) placed into a "light.source"
** record (cleared first; its weight 1 / max(samples, 1)); 5 that sample's
** colour times its weight at the vector's point, black when the light does
** not reach it; 6 the indirect light gathered by ray count x importance
** (at least 4) cosine-distributed rays from the vector's point; 7 whether
** another indirect bounce is allowed (1 or 0).
*/
struct LightSourcePacket;
#define LIGHTING_METHODS(X)                                                                        \
  X(3, LightSampleCount, KxResult, (XObject self, XObject vector, uint32_t *count))                \
  X(4, LightSample, KxResult, (XObject self, XObject vector, int32_t index, struct LightSourcePacket *record)) \
  X(5, LightShade, KxResult,                                                                       \
    (XObject self, XObject vector, const struct LightSourcePacket *record, float color[3]))        \
  X(6, GatherIndirect, KxResult, (XObject self, XObject vector, int32_t rays, uint32_t flags, float color[3])) \
  X(7, IndirectAllowed, int32_t, (XObject self, XObject vector))
#define LIGHTING_SLOTS 8

/*
** The legacy "raycast" interface, presented on every object that offers
** "raycast2": its twins forward to the raycast2 slots (push 3, pop 4,
** evaluate 5 and 6, shade 7, hit surface 17, camera ray 18, camera hit 19,
** shader type 26); slots 9, 12 and 21 answer 0x80000001.  Lights by index
** (8 to 14, 27) are those linked to the hit surface (27: in list order);
** an index outside them answers 0xFFFFFFFF (10, 11) or 0x80000015.  14
** places a light sample and answers 0 when a shadow ray towards the
** light (out direction, flags) is to be traced, 1 when none is needed;
** 15 and 16 draw a direction over the sphere or cosine-weighted about the
** shading normal with the indirect ray flags; 20 a 2D sample; 22 to 25
** copy the bucket's indirect depth, pixel, sub-pixel offset and time.
*/
#define RAYCAST_METHODS(X)                                                                         \
  RAY_PUSH_EVALUATE_METHODS(X)                                                                     \
  X(8, LinkedLightCount, uint32_t, (XObject self, XObject vector))                                 \
  X(9, Unused9, KxResult, (XObject self, XObject vector))                                          \
  X(10, LightShadowType, uint32_t, (XObject self, XObject vector, int32_t index))                  \
  X(11, LightSampleTotal, uint32_t, (XObject self, XObject vector, int32_t index))                 \
  X(12, Unused12, KxResult, (XObject self, XObject vector))                                        \
  X(13, LightColor, KxResult, (XObject self, XObject vector, int32_t index, float color[3], float *visibility)) \
  X(14, LightRay, KxResult,                                                                        \
    (XObject self, XObject vector, int32_t index, const double position[3], float direction[3], uint32_t *flags)) \
  X(15, SphereDirection, KxResult, (XObject self, XObject vector, float direction[3], uint32_t *flags)) \
  X(16, CosineDirection, KxResult, (XObject self, XObject vector, float direction[3], uint32_t *flags)) \
  X(17, HitSurface, KxResult, (XObject self, XObject vector, void **surface))                      \
  X(18, CameraRay, KxResult, (XObject self, XObject vector, int32_t absolute, float x, float y, SVPktRay *ray)) \
  X(19, CameraHit, KxResult,                                                                       \
    (XObject self, XObject vector, int32_t absolute, float x, float y, CameraHitRecord *hit))      \
  X(20, SurfaceSample2D, KxResult, (XObject self, XObject vector, float *u, float *v))             \
  X(21, Unused21, KxResult, (XObject self, XObject vector))                                        \
  X(22, GetIndirectDepth, KxResult, (XObject self, XObject vector, int32_t *depth))                \
  X(23, GetPixel, KxResult, (XObject self, XObject vector, int32_t *x, int32_t *y))                \
  X(24, GetSubPixelOffset, KxResult, (XObject self, XObject vector, float *x, float *y))           \
  X(25, GetSampleTime, KxResult, (XObject self, XObject vector, float *time))                      \
  X(26, HitShaderType, uint32_t, (XObject self, XObject vector))                                   \
  X(27, LightDirection, KxResult,                                                                  \
    (XObject self, XObject vector, int32_t index, const double position[3], float direction[3]))
#define RAYCAST_SLOTS 28

#define RAYCAST2_DECLARE_(slot, name, result, params) \
  enum { RAYCAST2_SLOT_##name = slot };               \
  typedef result(*RayCast2##name##Func) params;
#define LIGHTING_DECLARE_(slot, name, result, params) \
  enum { LIGHTING_SLOT_##name = slot };               \
  typedef result(*RayLighting##name##Func) params;
#define RAYCAST_DECLARE_(slot, name, result, params) \
  enum { RAYCAST_SLOT_##name = slot };               \
  typedef result(*RayCast##name##Func) params;
RAYCAST2_METHODS(RAYCAST2_DECLARE_)
LIGHTING_METHODS(LIGHTING_DECLARE_)
RAYCAST_METHODS(RAYCAST_DECLARE_)

/* The method Name of an interface pointer, typed: RAYCAST2_CALL(obj, Name)(obj, vector, ...). */
#define RAYCAST2_CALL(obj, name) XCOM_METHOD(obj, RAYCAST2_SLOT_##name, RayCast2##name##Func)
#define LIGHTING_CALL(obj, name) XCOM_METHOD(obj, LIGHTING_SLOT_##name, RayLighting##name##Func)
#define RAYCAST_CALL(obj, name) XCOM_METHOD(obj, RAYCAST_SLOT_##name, RayCast##name##Func)

TALMOR_END_DECLS

#endif
