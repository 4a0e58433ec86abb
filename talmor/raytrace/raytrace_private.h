/*
** Ray tracing, inside the library: the traversal query of one ray
** (TraceRay), its nearest hit (TraceHit) and the intersection kernels that
** the traversal runs on the leaves of the geometry cache.
**
** A kernel takes the query, the leaf's first element entry (three GeoVert
** references per triangle, two per strand piece) and the primitive count.
** It keeps the nearest hit in ray->hit, lowering ray->tFar, and answers 1
** when the trace must end at once (an opacity query that met an opaque
** surface; tFar is then 1e-12, so that callers testing "tFar > 0" still see
** a hit), else 0.  Kernels allocate nothing and raise nothing.
**
** All primitive arithmetic is double; vertex positions are widened from
** their 32-bit values (moving vertices: pos + motion x time in 32-bit
** first).  A NaN distance is a miss and never lowers tFar.
*/
#ifndef TALMOR_RAYTRACE_PRIVATE_H
#define TALMOR_RAYTRACE_PRIVATE_H

#include <stddef.h>
#include <stdint.h>

#include "talmor/raytrace.h"
#include "talmor/svpacket.h"
#include "../rndr/geocache_private.h"

/* Bias of a back-facing hit: at equal distance a front face wins. */
#define RAY_BACKFACE_BIAS 1e-5
/* What an opacity query that ended early leaves in tFar. */
#define RAY_EARLY_END_FAR 1e-12f
/* Replaces a zero direction component inside a query. */
#define RAY_ZERO_DIRECTION 1e-12

/* The nearest hit of a query. */
typedef struct TraceHit {
  GeoSurface *surface;       /* surface hit; null for no hit */
  GeoSegment *segment;       /* segment hit */
  GeoVert *vertices[3];      /* the primitive's vertices (strands: the third repeats the second) */
  float weights[3];          /* 1 - u - v, u, v */
  double objectToWorld[3][3];
  double worldToObject[3][3];
  uint32_t particleValues[5]; /* saved by the ray batches; not used by RayEvaluate */
  int32_t backFacing;        /* 1 when the face was hit from behind */
  uint32_t coarseTwinHit;    /* 1 when the hit surface is a coarse twin */
} TraceHit;

/* The traversal query of one ray. */
typedef struct TraceRay {
  float origin[3];           /* in the space of the surface being visited */
  float inverseDirection[3]; /* 1 / direction per axis */
  float tFar;                /* far limit, lowered to each nearer hit */
  uint8_t slabIndex[6];      /* near and far box plane of x, y, z in turn */
  uint16_t octant;           /* 4 (dx >= 0) + 2 (dy >= 0) + (dz >= 0) */
  double direction[3];       /* zero components replaced by 1e-12 */
  float tNear;               /* hits closer than this are ignored */
  float time;                /* the sample's time in the shutter */
  uint32_t rayId;
  uint32_t flags;            /* RAYf_... */
  GeoSurface *surface;       /* the surface being visited */
  GeoSurface *hitSurface;    /* the surface a hit reports */
  GeoSurface *outerSurface;  /* the container being visited, or null */
  GeoSurface *originSurface; /* the surface the parent ray hit, or null */
  GeoSegment *segment;       /* the segment being visited */
  Bucket *bucket;
  double objectToWorld[3][3];
  double worldToObject[3][3];
  double worldDirection[3];
  float worldOrigin[3];
  float weights[3];          /* weights of the hit being accepted */
  float mediumIndex;
  float footprintSpread;
  int16_t backFacing;        /* back-facing state of the hit being accepted */
  uint16_t coarsePathMark;   /* the parent hit's coarseTwinHit */
  TraceHit hit;
} TraceRay;

#ifdef __cplusplus
static_assert(offsetof(TraceHit, weights) == 40, "TraceHit weights at 40");
static_assert(offsetof(TraceHit, objectToWorld) == 56, "TraceHit matrices at 56");
static_assert(offsetof(TraceHit, particleValues) == 200, "TraceHit particle values at 200");
static_assert(offsetof(TraceHit, backFacing) == 220, "TraceHit backFacing at 220");
static_assert(sizeof(TraceHit) == 232, "TraceHit is 232 bytes");
static_assert(offsetof(TraceRay, tFar) == 24, "TraceRay tFar at 24");
static_assert(offsetof(TraceRay, octant) == 34, "TraceRay octant at 34");
static_assert(offsetof(TraceRay, direction) == 40, "TraceRay direction at 40");
static_assert(offsetof(TraceRay, surface) == 80, "TraceRay surface at 80");
static_assert(offsetof(TraceRay, objectToWorld) == 128, "TraceRay matrices at 128");
static_assert(offsetof(TraceRay, weights) == 308, "TraceRay weights at 308");
static_assert(offsetof(TraceRay, backFacing) == 328, "TraceRay backFacing at 328");
static_assert(offsetof(TraceRay, hit) == 336, "TraceRay hit at 336");
#endif

TALMOR_BEGIN_DECLS

/* An intersection kernel: (ray, first element entry, primitive count). */
typedef int32_t (*RayKernel)(TraceRay *ray, GeoVert *const *entries, int32_t count);

TALMOR_API int32_t RayKernelUVTriangle(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangle(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleMoving(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleOneSided(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleOneSidedMoving(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleClipped(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleClippedMoving(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleOneSidedClipped(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelTriangleOneSidedClippedMoving(TraceRay *ray, GeoVert *const *entries,
                                                          int32_t count);
TALMOR_API int32_t RayKernelStrand(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelStrandMoving(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelStrandClipped(TraceRay *ray, GeoVert *const *entries, int32_t count);
TALMOR_API int32_t RayKernelStrandClippedMoving(TraceRay *ray, GeoVert *const *entries, int32_t count);

/*
** RayTestTriangle (ray, p0, p1, p2): the two-sided test.  1 when it accepts
** the triangle: tFar lowered to the hit (back faces 1e-5 farther), weights
** and backFacing set; 0, changing nothing, for a miss (parallel within
** 1e-12, outside, before tNear, beyond tFar, or NaN).  With RAYf_BACKFACES
** only faces seen from behind are hit.
** RayTestTriangleOneSided: the same for faces seen from the front only, no
** bias, backFacing 0, RAYf_BACKFACES not consulted.
*/
TALMOR_API int32_t RayTestTriangle(TraceRay *ray, const double p0[3], const double p1[3],
                                   const double p2[3]);
TALMOR_API int32_t RayTestTriangleOneSided(TraceRay *ray, const double p0[3],
                                           const double p1[3], const double p2[3]);

/*
** TraceRaySetup (query, bucket, ray, normalize): sets query up for the
** "sample.ray" packet ray of the bucket: origins, directions (normalised
** when normalize is non-zero; zero components of direction, not of
** worldDirection, become 1e-12), inverse direction, slab indices, octant,
** limits, medium index, spread, time and flags; clears outerSurface and
** the hit.  A nearDistance of 0 becomes max(1, |ox|, |oy|, |oz|,
** pathDistance) x the settings' rayOffset and is stored back into ray.
** The caller sets bucket, originSurface, coarsePathMark, rayId and the
** matrices.
*/
TALMOR_API void TraceRaySetup(TraceRay *query, Bucket *bucket, SVPktRay *ray, int32_t normalize);

/*
** RayHitClipMap (ray, entry): runs the hit surface's clip map on the hit the
** clip-tested kernel just accepted and fills the bucket's current level for
** it (element sample initialisation, positions, strand values, normals, map
** values and derivative vectors, facet).  1 keeps the hit, 0 drops it: the
** point is clipped (when the render clips and the surface is clipped), or
** the clip shader (the surface's stencil slice, its first own method run
** with the level's exported vector) left a stencil of 0.5 or more.  Without
** a bucket level the hit is kept.  A raise inside the shader travels to the
** caller's checkpoint; nothing here is armed.
** RayHitClipTest (ray): 1 when the hit point (written as the level's world
** position) lies in front of the camera's near-clip distance or inside a
** clipping volume (then "sample.clip" names the volume and keeps the
** nearest clipped distance from the ray origin), 0 when it stays.
*/
TALMOR_API int32_t RayHitClipMap(TraceRay *ray, GeoVert *const *entry);
TALMOR_API int32_t RayHitClipTest(TraceRay *ray);

/*
** The hit fill.  RayHitFill (query, vector): writes query->hit into the
** sample vector's "geometry", "sample.position", "surface.normal",
** "particleSample" and "sample.facet" packets (those the vector holds).  A
** back-facing hit first takes the kernels' 1e-5 bias off query->tFar.
** Allocates nothing, raises nothing; does nothing without a hit surface or
** without the position, normal or geometry packet.
**
** Field names of the packets: worldPosition wPos, motionVector wVel,
** objectPosition oPos, restPosition uPos, shadingPosition smoothPos, map
** values vmapValues, derivative vectors uvDeriv and their lengths
** uvDerivLen; geometricNormal gNorm, interpolatedNormal uNorm, smoothNormal
** wNorm0, shadingNormal wNorm, tangent strandTangent; strandId ID, the
** along copy age, strandValue length, strandU implicitU, strandV
** implicitV, strandDPdu implicitDpdu, strandDPdv implicitDpdv (the cleared
** pair is implicitDeltaU and implicitDeltaV).  A UV set j of the surface
** starts at feature uvGradient[j]; bit j of tangentFlags gives it a second
** pair of derivative vectors.
**
** The supporting operations (all weights from query->weights, w2 0 for
** strands, whose third vertex repeats the second; kind 3 triangles, 2
** strands):
** RayHitStrandSample: the strand values; cleared when vertex 0 has no
** strand record.  A triangle without an edge of equal v (u) gets a zero
** strandDPdu (strandDPdv).
** RayHitMapValues: the interpolated map values and each UV set's unit
** derivative vectors.  RayHitMapDerivative (source index, slot): one of
** them (rotated into world space on a placed surface) with its length.
** RayHitSmoothNormal: the weighted vertex normals (each through the normal
** matrix and normalised when one is given) into interpolated, normalised
** into smooth when smooth is not null.
** RayHitShadingPosition: the hit projected on the vertices' tangent planes
** (placed into world space), never below the flat primitive.
** RayHitFacet: the facet's corners and flags; rest non-zero takes rest
** corners from the undisplaced positions.
*/
TALMOR_API void RayHitFill(TraceRay *query, GV *vector);
/*
** RayHitFillSurface (query, geometry, position, normal, particle, facet,
** mode): the fill of a hit on a surface with vertex data (every step of
** RayHitFill after the geometry packet's surface, segment and side), into
** the packets given; particle and facet may be null (not filled).  Mode
** bits: RAYHIT_RAY_POSITION takes the ray's point for UV-space surfaces
** too; RAYHIT_FLOAT_POSITION rounds the world position to floats before
** it is used; RAYHIT_RAW_FALLBACK copies the smooth normal unnormalised
** into a zero geometric normal, RAYHIT_NO_FALLBACK leaves it;
** RAYHIT_MAP_TANGENT interpolates a strand's tangent unless the second map
** value lies outside (0, 1); RAYHIT_ALWAYS_FACE turns back-facing normals
** whatever RAYf_BACKFACES says.
*/
#define RAYHIT_RAY_POSITION   0x01u
#define RAYHIT_FLOAT_POSITION 0x02u
#define RAYHIT_RAW_FALLBACK   0x04u
#define RAYHIT_NO_FALLBACK    0x08u
#define RAYHIT_MAP_TANGENT    0x10u
#define RAYHIT_ALWAYS_FACE    0x20u
TALMOR_API void RayHitFillSurface(TraceRay *query, SVPktGeometry *geometry, SVPktPosition *position,
                                  SVPktSurfNormal *normal, SVPktParticle *particle, SVPktFacet *facet,
                                  uint32_t mode);
TALMOR_API void RayHitStrandSample(TraceRay *query, GeoVert *const verts[3], int32_t kind,
                                   SVPktParticle *particle, const SVPktPosition *position);
TALMOR_API void RayHitMapValues(TraceRay *query, const GeoSurface *surface, GeoVert *const verts[3],
                                SVPktPosition *position);
TALMOR_API void RayHitMapDerivative(TraceRay *query, const GeoSurface *surface,
                                    GeoVert *const verts[3], int32_t source, int32_t slot,
                                    SVPktPosition *position);
TALMOR_API void RayHitSmoothNormal(TraceRay *query, const GeoSurface *surface,
                                   GeoVert *const verts[3], const double (*normalMatrix)[3],
                                   float interpolated[3], float *smooth);
TALMOR_API void RayHitShadingPosition(TraceRay *query, const GeoSurface *surface,
                                      GeoVert *const verts[3], const SVPktSurfNormal *normal,
                                      const SVPktPosition *position, double out[3]);
TALMOR_API void RayHitFacet(GeoVert *const verts[3], int32_t kind, const SVPktPosition *position,
                            SVPktSurfNormal *normal, SVPktFacet *facet, int32_t rest);

/*
** Single-ray traversal.  The caller prepares the query (TraceRaySetup, the
** bucket, origin surface, coarse path mark) and sets both matrices to
** identity.  Each walk answers 1 when a kernel ended the trace (every level
** returns at once, nothing restored), 0 when it ran out; the nearest hit is
** then in ray->hit with ray->tFar.  Otherwise the query's geometry
** (origin, direction, inverse direction, slab indices, octant) is as it
** was.  Surfaces and segments are built on first use through the geometry
** cache; a refused build skips them for this ray.  Nothing is allocated or
** raised here.
** RayTraceSurfacesFlat (ray, nodes, items): a packed surface hierarchy
** over an array of surfaces.  RayTraceSurfacesLinked (ray, root): a
** linked one with item lists.  RayTraceSurface (ray, surface): one
** surface (filters, box, light links, instance, coarse twin, build,
** dispatch).
** RayTraceSegmentsFlat / RayTraceSegmentsLinked: the segment hierarchy of
** the current surface.  RayTraceSegment (ray, segment): one segment; the
** caller sets ray->surface and ray->hitSurface to its surface.
** RayChooseKernel (ray, top surface, segment): the segment's kernel.
*/
TALMOR_API int32_t RayTraceSurfacesFlat(TraceRay *ray, const GeoPackedNode *nodes,
                                        GeoSurface *const *items);
TALMOR_API int32_t RayTraceSurfacesLinked(TraceRay *ray, const GeoMult *root);
TALMOR_API int32_t RayTraceSurface(TraceRay *ray, GeoSurface *surface);
TALMOR_API int32_t RayTraceSegmentsFlat(TraceRay *ray, const GeoPackedNode *nodes,
                                        GeoSegment *const *items);
TALMOR_API int32_t RayTraceSegmentsLinked(TraceRay *ray, const GeoMult *root);
TALMOR_API int32_t RayTraceSegment(TraceRay *ray, GeoSegment *segment);
TALMOR_API RayKernel RayChooseKernel(const TraceRay *ray, const GeoSurface *surface,
                                     const GeoSegment *segment);

/*
** Ray batches.  A batch holds up to RAY_BATCH_RAYS queries traced together;
** a query's hit record is its own TraceRay.hit.  The group lists are the
** batch walk's scratch: one area per level (surfaces, segments,
** primitives), one list per child slot of a four-wide node, each entry a
** ray index.  A walker's pending entries (at most one stack of 64, each at
** most 256 rays) fit in RAY_BATCH_LIST entries; a walker starts its groups
** above the fill it finds, so a proxy's walk nested in a surface walk
** leaves the outer groups where they lie, as long as the bound of its
** groups still fits above them (else it walks ray by ray).  fill is the
** current top of each list, peak the highest fill seen since the batch
** was made.
*/
#define RAY_BATCH_RAYS 256
#define RAY_BATCH_LIST 16384
enum { RAY_AREA_SURFACES, RAY_AREA_SEGMENTS, RAY_AREA_PRIMITIVES };

struct RayBatch {
  TraceRay rays[RAY_BATCH_RAYS];
  uint8_t lists[3][4][RAY_BATCH_LIST];
  uint32_t fill[3][4];
  uint32_t peak;
  uint32_t serialWalks;      /* nested proxy walks taken ray by ray for want of list room */
  int32_t count;
};

/*
** The batch walkers: each takes the batch, a ray group (ray indices; null
** for a surface walker means rays 0 to count - 1) and its count, then its
** hierarchy, and returns nothing.  A kernel's request to end a ray's trace
** is not looked at: the kernel has left that ray's tFar at 1e-12.  The
** linked-form walkers are reached through the batch slots (RayBatchSlots),
** which the ray unit's start fills; the flat ones are called directly.
** RayBatchTraceSurface: one surface for the group (count at least 1).
** RayBatchTracePolygonsLinked / RayBatchTracePolygonsFlat: a segment's
** primitives with the kernel chosen for the group.
*/
typedef void (*RayBatchSurfacesFn)(RayBatch *batch, const uint8_t *group, int32_t count,
                                   const GeoMult *root);
typedef void (*RayBatchSegmentsFn)(RayBatch *batch, const uint8_t *group, int32_t count,
                                   const GeoMult *root);
typedef void (*RayBatchPolygonsFn)(RayBatch *batch, const uint8_t *group, int32_t count,
                                   const GeoMult *root, RayKernel kernel);
typedef struct RayBatchSlotTable {
  RayBatchSurfacesFn surfaces;   /* slot 0 */
  RayBatchSegmentsFn segments;   /* slot 1 */
  RayBatchPolygonsFn polygons;   /* slot 2 */
} RayBatchSlotTable;
/* The batch slots; empty until RayStartup fills them. */
extern RayBatchSlotTable RayBatchSlots;

TALMOR_API void RayBatchTraceSurfacesLinked(RayBatch *batch, const uint8_t *group, int32_t count,
                                            const GeoMult *root);
TALMOR_API void RayBatchTraceSurfacesFlat(RayBatch *batch, const uint8_t *group, int32_t count,
                                          const GeoPackedNode *nodes, GeoSurface *const *items);
TALMOR_API void RayBatchTraceSurface(RayBatch *batch, const uint8_t *group, int32_t count,
                                     GeoSurface *surface);
TALMOR_API void RayBatchTraceSegmentsLinked(RayBatch *batch, const uint8_t *group, int32_t count,
                                            const GeoMult *root);
TALMOR_API void RayBatchTracePolygonsLinked(RayBatch *batch, const uint8_t *group, int32_t count,
                                            const GeoMult *root, RayKernel kernel);
TALMOR_API void RayBatchTracePolygonsFlat(RayBatch *batch, const uint8_t *group, int32_t count,
                                          const GeoPackedNode *nodes, GeoVert *const *elements,
                                          RayKernel kernel);


/*
** The method tables of the "raycast2" and lighting interfaces (slots 0 to 2
** the object system's); RayFillServiceMethods writes the services' own
** slots, as the ray unit's start does.
*/
#define RAY_RAYCAST2_SLOTS 13
#define RAY_LIGHTING_SLOTS 8
extern XCOMMethod RayRaycast2Methods[RAY_RAYCAST2_SLOTS];
extern XCOMMethod RayLightingMethods[RAY_LIGHTING_SLOTS];
void RayFillServiceMethods(void);

/*
** Volumes along a ray.  VolumeVisitContext: the enumeration record the
** volume walks (single rays and batches) share.
*/
typedef struct VolumeVisitContext {
  GeoSurface *capRecord;     /* surface of the clipping volume whose boundary was hit, or null */
  GV *sampleVector;          /* the ray's sample vector */
  XObject levelExport;       /* the exported handle of the bucket's current level */
  XObject raycastService;
  XObject raymarchService;
  TraceRay *query;
  Bucket *bucket;
  SVPktFacet *facetPacket;
  SVPktSurfNormal *normalPacket;
  float capGeometricNormal[3];
  float capNormal[3];
  float farLimit;            /* lowered to each accepted boundary */
  float nearLimit;
  int32_t visited;           /* entries visited */
  int32_t clipMode;          /* 0 volumes contribute, 1 clipping boundaries are intersected */
  int32_t requireKind02;     /* only entries taking part in the point test */
  int32_t requireVolume;     /* only marched entries */
} VolumeVisitContext;

/*
** VolumeBoxTest (context, box): 1 when the query's slab interval meets the
** box within its limits and the context's; 0 under the volume-off switch.
** VolumeVisit (context, volume record): the record marched (volume mode)
** or its boundary intersected and, unless another clipping volume removes
** that point, accepted as the ray's new end (clip mode); always 0.
** RayClipAlong (vector, query): the ray's nearest accepted clipping
** boundary before tFar made its hit (filled by RayClipHitFill, surface the
** volume's, segment the shared clip segment); the new tFar, or 0.
** RayClipHitFill (context, query, vector): position, normal and facet of a
** boundary hit at tFar.
*/
TALMOR_API int32_t VolumeBoxTest(const void *context, const float box[6]);
TALMOR_API int32_t VolumeVisit(void *context, const void *entry);
TALMOR_API double RayClipAlong(GV *vector, TraceRay *query);
TALMOR_API void RayClipHitFill(VolumeVisitContext *context, TraceRay *query, GV *vector);

TALMOR_END_DECLS

#endif
