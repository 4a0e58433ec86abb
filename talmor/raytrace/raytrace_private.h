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
#include <xmmintrin.h>

#include <brevik/ord.h>

#include "talmor/raytrace.h"
#include "talmor/svpacket.h"
#include "talmor/pvmath.h"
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
** The leaf forms of the four static triangle kernels: the triangle in lane
** (0-3) of a segment's leaf group, whose corner-table entry is entry.  The
** same test and answer as the kernel given entry and a count of 1, the
** corners read from the group's copy of the vertices' positions; entry is
** read only for a hit.
*/
typedef int32_t (*RayLeafKernel)(TraceRay *ray, const GeoLeafGroup *group, int32_t lane,
                                 GeoVert *const *entry);

TALMOR_API int32_t RayLeafTriangle(TraceRay *ray, const GeoLeafGroup *group, int32_t lane,
                                   GeoVert *const *entry);
TALMOR_API int32_t RayLeafTriangleOneSided(TraceRay *ray, const GeoLeafGroup *group, int32_t lane,
                                           GeoVert *const *entry);
TALMOR_API int32_t RayLeafTriangleClipped(TraceRay *ray, const GeoLeafGroup *group, int32_t lane,
                                          GeoVert *const *entry);
TALMOR_API int32_t RayLeafTriangleOneSidedClipped(TraceRay *ray, const GeoLeafGroup *group, int32_t lane,
                                                  GeoVert *const *entry);

/*
** RayLeafTriangleAvx, RayLeafTriangleOneSidedAvx: RayLeafTriangle and
** RayLeafTriangleOneSided built for AVX (the same answers, bit for bit);
** called only where SystemHasAVX() is true.
*/
TALMOR_API int32_t RayLeafTriangleAvx(TraceRay *ray, const GeoLeafGroup *group, int32_t lane, GeoVert *const *entry);
TALMOR_API int32_t RayLeafTriangleOneSidedAvx(TraceRay *ray, const GeoLeafGroup *group, int32_t lane,
                                              GeoVert *const *entry);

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
** The caller sets bucket, originSurface, coarsePathMark and rayId.
*/
TALMOR_API void TraceRaySetup(TraceRay *query, Bucket *bucket, SVPktRay *ray, int32_t normalize);

/*
** RayEvaluatePackets (bucket, vector, ray, clip): RayEvaluate for a caller
** that holds the vector's "sample.ray" packet (ray, not null) and its
** "sample.clip" packet (clip: null when the vector holds none), on a bucket
** (not null): the same answer, without looking either up again.
*/
float RayEvaluatePackets(Bucket *bucket, GV *vector, SVPktRay *ray, SVPktClip *clip);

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
** "particleSample" and "sample.facet" packets (those the vector holds; the
** facet as RayHitFillSurface writes it).  A back-facing hit first takes the
** kernels' 1e-5 bias off query->tFar.  Allocates nothing, raises nothing;
** does nothing without a hit surface or without the position, normal or
** geometry packet.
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
** the packets given; particle and facet may be null (not filled).  The
** facet's corners are written only where shading in the query's bucket may
** read them (GeoFacetRead; always without a bucket); the normal map offset
** is cleared either way.  Mode bits: RAYHIT_RAY_POSITION takes the ray's
** point for UV-space surfaces too; RAYHIT_FLOAT_POSITION rounds the world
** position to floats before it is used; RAYHIT_RAW_FALLBACK copies the
** smooth normal unnormalised into a zero geometric normal,
** RAYHIT_NO_FALLBACK leaves it; RAYHIT_MAP_TANGENT interpolates a strand's
** tangent unless the second map value lies outside (0, 1);
** RAYHIT_ALWAYS_FACE turns back-facing normals whatever RAYf_BACKFACES
** says.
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
/*
** RayHitFillDeferred (query, record): the fill of a hit on a surface with
** vertex data (not an element surface) into a deferred sample's hit
** fields: RayHitFillSurface with RAYHIT_RAY_POSITION,
** RAYHIT_FLOAT_POSITION, RAYHIT_NO_FALLBACK, RAYHIT_MAP_TANGENT and
** RAYHIT_ALWAYS_FACE, the side from the hit, into packets of its own; the
** record takes the hit's vertices and weights, the positions and normals
** as floats, the tangent, and the particle packet's words and velocity.
** The map values and derivative lengths go into the record's arrays.
** The query's weights are the hit's afterwards, as RayHitFillSurface
** leaves them.  Surface, segment, side, ray word and the level's values
** are the caller's to write.
*/
TALMOR_API void RayHitFillDeferred(TraceRay *query, DeferredSample *record);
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
** bucket, origin surface, coarse path mark); the matrices need no setting:
** the walk writes them on entering a placed surface, and a hit on any other
** surface records the identity.  Each walk answers 1 when a kernel ended
** the trace (every level returns at once, nothing restored), 0 when it ran
** out; the nearest hit is then in ray->hit with ray->tFar.  Otherwise the query's geometry
** (origin, direction, inverse direction, slab indices, octant) is as it
** was.  Surfaces and segments are built on first use through the geometry
** cache; a refused build skips them for this ray.  Nothing is allocated or
** raised here.
** RayTraceSurfacesFlat (ray, nodes, items): a packed surface hierarchy
** over an array of surfaces.  RayTraceCacheFlat (ray, cache, nodes): the
** cache's packed hierarchy, nodes as its packedNodes were just loaded,
** over its packedSurfaces: the same walk, its sole surface known by the
** cache's soleRoot.  RayTraceSurfacesLinked (ray, root): a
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
TALMOR_API int32_t RayTraceCacheFlat(TraceRay *ray, const GeoCache *cache, const GeoPackedNode *nodes);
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

/* The terms of a ray's node tests that do not change while one hierarchy
   is walked: origin and inverse direction in all four lanes, and the
   offsets (in floats) of the plane groups the ray enters and leaves each
   axis by, and the octant that orders a node's children. */
struct RayNodeTerms {
  __m128 o[3], inv[3];
  int enter[3], leave[3];
  int octant;
};

struct RayBatch {
  TraceRay rays[RAY_BATCH_RAYS];
  uint8_t lists[3][4][RAY_BATCH_LIST];
  uint32_t fill[3][4];
  uint32_t peak;
  uint32_t serialWalks;      /* nested proxy walks taken ray by ray for want of list room */
  int32_t count;
  /* The node terms of the rays a top surface walk takes, by ray slot,
     made by the walk (RayBatchEvaluate's, or else the exported surface
     walkers' where termsSet is 0), in the rays' space as it found them:
     read only while termsSet and the walk is inside as many instance
     moves (moved) as it was then (termsMoved).  termsOneOrigin: those rays
     start at one origin, bit for bit. */
  int32_t termsSet, termsOneOrigin, termsMoved, moved;
  RayNodeTerms terms[RAY_BATCH_RAYS];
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
/* RayBatchUsePlainWalk: a test hook; while on is not 0 the batch walkers
   take their plain form where they would take the AVX one.  Returns the
   setting before. */
TALMOR_API int32_t RayBatchUsePlainWalk(int32_t on);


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
/* The legacy "raycast" translator's constant table (slots 0 to 2 the object system's). */
extern XCOMMethod RayLegacyMethods[RAYCAST_SLOTS];
/* The "accessibility" kind's callbacks (rayaccess.cpp) and its handle, set by RayStartup. */
extern const MeshMetaCallbacks RayAccessibilityCallbacks;
MeshMeta *RayAccessibilityKind(void);
/* RayPVMathStarts: a test hook, starts of the mesh meta-data server less its stops made here. */
TALMOR_API int32_t RayPVMathStarts(void);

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


/* ---- The global-illumination stores ----------------------------------------------------------- */

/*
** The irradiance cache: an octree whose nodes hold, per value set (the
** first-bounce set, for points reached from the camera, and the secondary
** set, for points inside a gather), lists of value blocks of four values in
** structure-of-arrays form.
**
** Readers take no lock and run while a writer inserts under the irradiance
** lock (RayIrradianceLock): a writer fills a lane whole before it raises
** the block's count with a release store, and fills a block or a node
** whole before it links it (list head or parent's child, release stores);
** readers load counts and links with acquire.  A block holding 4 values
** never changes again, so it is tested four lanes at once; a head block
** still filling is tested lane by lane, below its count.  Values are never
** removed; every block and node goes when the cache is destroyed.
*/
#define IRR_SLAB_BLOCKS 16384 /* blocks of one slab allocation */
#define IRR_MAX_DEPTH   10    /* deepest octree level a value is placed at */

typedef struct IrrCacheBlock IrrCacheBlock;
struct IrrCacheBlock {
  float position[3][4];          /* x[4], y[4], z[4] */
  float normal[3][4];            /* unit normal n of the value */
  float tangent[3][4];           /* unit major axis t of its ellipse */
  float irradiance[3][4];        /* RGB */
  float secondColour[3][4];      /* RGB; the irradiance when the producer gave none */
  float translationGradient[3][4]; /* relative: per unit distance, over E's luminance */
  float rotationGradient[3][4];  /* relative: per unit of rotation */
  float radius[4];               /* major radius R1, along t */
  float minorRadius[4];          /* R2, along n x t */
  uint8_t passMark[4];           /* the pass the value was stored in */
  uint32_t samplePosition[4];    /* the PD variant's sample position, else 0 */
  int32_t count;                 /* lanes in use, 1 to 4 (release store, acquire load) */
  IrrCacheBlock *next;           /* next block of the same node and set */
} __attribute__((aligned(16)));

typedef struct IrrCacheNode IrrCacheNode;
struct IrrCacheNode {
  IrrCacheNode *children[8];     /* octant 1 (x > centre) + 2 (y >) + 4 (z >); release, acquire */
  float boxMin[3], boxMax[3], centre[3];
  float halfSize;
  IrrCacheBlock *firstBounceBlocks; /* newest first; release, acquire */
  IrrCacheBlock *secondaryBlocks;
};

struct IrrCache {
  IrrCacheNode root;
  int32_t firstBounceCount;      /* values stored into the first-bounce set, loaded ones too */
  int32_t secondaryCount;
  int32_t blockCount;            /* blocks taken from the slabs */
  int32_t nodeCount;             /* the root included */
  int32_t overlapPlacement;      /* 1: a value sits in every node of its level its square touches */
  int32_t locked;                /* non-zero: no new values are computed */
  void *slabs;                   /* newest first; the link to the previous follows the blocks */
  IrrCacheBlock *freeBlocks;     /* next free block of the newest slab */
};

#ifdef __cplusplus
static_assert(sizeof(IrrCacheBlock) == 400, "a value block is 400 bytes");
static_assert(sizeof(IrrCacheNode) == 120, "an octree node is 120 bytes");
#endif

/*
** IrrCacheCandidates4 (block, query, radii): bit k set for lane k of a
** full block whose squared distance to the query point is below
** radii[k]^2, four lanes at once; IrrCacheCandidatesScalar: its one-lane
** twin for lane k.  radii[k] = min(max(low, 0.5 s R1), high), with the
** value second in each comparison so that a NaN radius or position
** rejects.  Exposed for the tests.
*/
TALMOR_API uint32_t IrrCacheCandidates4(const IrrCacheBlock *block, const float query[3], float low,
                                        float high, float scale);
TALMOR_API uint32_t IrrCacheCandidatesScalar(const IrrCacheBlock *block, int32_t lane, const float query[3],
                                             float low, float high, float scale);

/* One photon, ten words; plane is its splitting axis once balanced. */
typedef struct Photon {
  float position[3];
  float direction[3];            /* of travel when it arrived */
  float power[3];                /* RGB */
  int32_t plane;                 /* 0 x, 1 y, 2 z */
} Photon;

/*
** The photon map: slots 1 to min(count, capacity) of photons hold the
** photons (slot 0 is never used); after balancing a left-balanced kd-tree
** in heap order (children of slot i at 2i and 2i + 1).  count is claimed
** by atomic increments and may pass capacity under concurrent stores (a
** store past the capacity is dropped).  The box of the stored positions
** grows by atomic minimum and maximum.
*/
struct PhotonMap {
  Photon *photons;               /* capacity + 1 slots */
  float boxMin[3];               /* 1e16 while empty */
  float boxMax[3];               /* -1e16 while empty */
  int32_t capacity;
  int32_t count;
  int32_t lastInner;             /* stored / 2 after balancing: the last slot with a child */
};

#ifdef __cplusplus
static_assert(sizeof(Photon) == 40, "a photon is ten words");
#endif

/*
** The environment map: per row (pitch) and column (heading) the
** environment colour x pi x cos(row-centre pitch), and the row and
** per-row column distributions it is sampled by.
*/
#define ENVMAP_ROWS 256
#define ENVMAP_COLUMNS 512
struct EnvMap {
  float radiance[ENVMAP_ROWS][ENVMAP_COLUMNS][3];
  float columnPdf[ENVMAP_ROWS][ENVMAP_COLUMNS];
  float columnCdf[ENVMAP_ROWS][ENVMAP_COLUMNS + 1];
  float rowPdf[ENVMAP_ROWS];
  float rowCdf[ENVMAP_ROWS + 1];
  float rowSum[ENVMAP_ROWS];
};

/* ---- Deep shadow maps ---------------------------------------------------------------------- */

/*
** A light's deep shadow map: faces of width x height pixels seen from the
** light, each pixel holding a visibility curve, the opacity met along its
** ray as a function of the distance from the light.  A colour map keeps
** three opacities a node, a single-channel map one (the luminance).
**
** A pixel is computed once: its nodes, count and depth are written, then
** computed is set with a release store; readers load computed with
** acquire and read a curve only once it is set, without a lock.  Only the
** check of computed, DSPixelCompute and the size accounting run under the
** volume lock (VolumeLock, a leaf); the traces that gather a pixel's
** samples run outside it.  A curve never changes once computed, but for
** the debug image's reduction (DSMap_PixelDebugImage, never while a render
** fills the map).
**
** Maps are made, set up and destroyed where light elements change, on the
** texture context's thread between frames; the map list (VolumeMapList,
** ordered by key) changes only there, and renders only read it.
*/
typedef struct DSColorNode {
  float opacity[3];          /* red, green, blue */
  float depth;
  uint8_t step;              /* 1 for the node just behind a surface */
} DSColorNode;

typedef struct DSMonoNode {
  float opacity;
  float depth;
  uint8_t step;
} DSMonoNode;

struct DSPixel {
  DSColorNode *colorNodes;   /* colour maps; null in single-channel maps */
  DSMonoNode *greyNodes;     /* single-channel maps; null in colour maps */
  float depth;               /* nearest sample met from the light; 0 for none */
  int32_t nodeCount;         /* at most DSMAP_MAX_NODES */
  uint8_t computed;          /* release store once the curve is complete */
};

typedef struct DSMapFace {
  DSPixel *pixels;           /* width x height, row by row */
  float position[3];
  float axes[3][3];          /* first, second, third (the view direction) */
  float angle;               /* perspective: field of view; parallel: half-width */
  /* Of the angle, for the lookups: cos(pi/2 - angle), the perspective
  ** face's half-width at depth 1, and sin(2 angle / resolution), its bias
  ** per unit of depth; set with the angle. */
  double spread, biasSine;
} DSMapFace;

struct DSMap {
  void *key;                 /* the light item; the map list's order */
  DSMapFace **faces;
  float position[3];
  float axes[3][3];          /* the light's first, second and third axes */
  float softness;
  int32_t resolution, width, height;
  int32_t singleChannel;
  int64_t byteSize;          /* 32 bytes a pixel, and 20 (12) a node computed */
  uint32_t kind;             /* 0 spot (perspective), 1 sun (parallel), 2 point (cube) */
  int32_t faceCount;
  int32_t refs;
  int32_t quality;           /* kept for the light, not read here */
};

#ifdef __cplusplus
static_assert(sizeof(DSColorNode) == 20 && sizeof(DSMonoNode) == 12, "curve nodes");
static_assert(sizeof(DSPixel) == 32, "a map pixel is 32 bytes");
static_assert(offsetof(DSMap, key) == 0, "the key leads the map");
#endif

/* The longest curve a pixel keeps; longer ones are reduced first. */
#define DSMAP_MAX_NODES 32767

/* The list of live deep shadow maps, ordered by key (the volume unit's). */
Ord *VolumeMapList(void);

/* ---- What the surface samplers share --------------------------------------------------------- */

/*
** A surface sample sequence: per-pixel offsets, the start index (the
** sampler's counter for the current ray level) and the scramble (0 at
** level 1, else 1 to 15 by the pixel's jitter).  RaySequenceBegin (q,
** bucket, counters, pixel x, pixel y): starts it at the bucket's current
** level; RaySequenceAt (q, bucket, pixel x, pixel y, start, scrambled):
** one without a counter, from the start index given, scrambled as above
** when scrambled is non-zero, else not; RaySequencePoint (q, k, u, v):
** point k; RaySequenceEnd (q, used): advances the level's counter by the
** points used (16 bits, wrapping); nothing without a counter.
*/
typedef struct RaySequence {
  float ox, oy;
  uint32_t start, scramble;
  uint16_t *counter;
} RaySequence;
TALMOR_API void RaySequenceBegin(RaySequence *q, const Bucket *bucket, uint16_t *counters, int32_t x,
                                 int32_t y);
TALMOR_API void RaySequenceAt(RaySequence *q, const Bucket *bucket, int32_t x, int32_t y, uint32_t start,
                              int32_t scrambled);
TALMOR_API void RaySequencePoint(const RaySequence *q, int32_t k, float *u, float *v);
TALMOR_API void RaySequenceEnd(RaySequence *q, int32_t used);

/*
** The axis frame of the samplers at a point: RayAxisFrame (frame, axis):
** the rotation that carries local +z onto the axis's direction (the
** identity turned about x by the axis's pitch, then about y by its
** heading).  RayFrameDirection (frame, local, d): frame x local in double
** precision, stored as floats.  RayCosineDirection (frame, u, v, d): the
** cosine-distributed direction of sample point (u, v) (phi = 2 pi u,
** r = sqrt v); RayConeDirection (frame, u, v, spread, d): the direction
** of the cone of full angle spread, its polar angle asin(sqrt v) x
** spread / pi (spread pi gives the cosine hemisphere again).
*/
TALMOR_API void RayAxisFrame(Matrix *frame, const float axis[3]);
TALMOR_API void RayFrameDirection(const Matrix *frame, const float local[3], float d[3]);
TALMOR_API void RayCosineDirection(const Matrix *frame, float u, float v, float d[3]);
TALMOR_API void RayConeDirection(const Matrix *frame, float u, float v, float spread, float d[3]);

/*
** RayHemisphereGridSums: RayHemisphereGridDerivatives (raytrace.h), and
** in *majorAxis which axis after the call the larger radius r1 lies along:
** 1 axisB (always when the frame was turned), 0 axisT (a frame left as it
** was whose first axis has the smaller curvature).
*/
TALMOR_API void RayHemisphereGridSums(const HemiSample *samples, int32_t n, const float position[3],
                                      const float normal[3], float axisT[3], float axisB[3], float radii[2],
                                      float gradient[2], int32_t *majorAxis);

/*
** RayOcclusionPush (bucket, rayCount): the level of an occlusion sampler:
** RayPush, the indirect depth raised, the ray's footprint spread
** sqrt(2 pi / rayCount); null (nothing changed) when the stack is full.
** RayOcclusionPop: the depth lowered again and the level popped.
*/
TALMOR_API GV *RayOcclusionPush(Bucket *bucket, int32_t rayCount);
TALMOR_API void RayOcclusionPop(Bucket *bucket);

/*
** A gradient sampler's gather.  RayGatherEnter (bucket, saved): after its
** push, raises the indirect depth (the raised depth returned) and saves
** and clears the second nesting counter and the bucket's time (gather rays
** run at time 0); RayGatherLeave restores them, lowers the depth and pops.
** RayGatherRay (bucket, ray, position, depth, origin): the gather's ray
** from position (also into origin): nearDistance 1e-12, farDistance
** indirectRange when above 0, the base flags (surfaces, environment,
** clipping, shading, the indirect kind; volumes with RENDERf_GI_VOLUMES;
** no environment when envSample and depth is 1) set and returned.
** RayStratumMerge (record, radiance, inverse, luminance, m, reject, sum):
** a refined stratum: its m entries (the first its own ray) averaged into
** the record's radiance and inverse distance, leaving out the brightest
** and the darkest with reject, its luminance again, the sum moved from the
** old radiance to the new; 0, nothing changed, for fewer than 2 entries
** (3 with reject).
*/
/*
** RayInverseDistance (vector, t): 1 / t for the hit of the vector's
** level, times (1 - transparency) (1 - dissolve) of its material (each
** held to [0, 1]) when either is not 0, in double precision then.
*/
TALMOR_API double RayInverseDistance(GV *vector, float t);
typedef struct RayGatherSaved {
  int32_t nesting;
  float time;
} RayGatherSaved;
TALMOR_API int32_t RayGatherEnter(Bucket *bucket, RayGatherSaved *saved);
TALMOR_API void RayGatherLeave(Bucket *bucket, const RayGatherSaved *saved);
TALMOR_API uint32_t RayGatherRay(const Bucket *bucket, SVPktRay *ray, const float position[3], int32_t depth,
                                 double origin[3]);
TALMOR_API int32_t RayStratumMerge(HemiSample *record, const float (*radiance)[3], const float *inverse,
                                   const float *luminance, int32_t m, int32_t reject, float sum[3]);

/* RayPowerHeuristic (a, b): a^2 / (a^2 + b^2), 0 when both are 0. */
TALMOR_API float RayPowerHeuristic(float a, float b);

/*
** Oren-Nayar weighting of gather samples.  RayRoughBegin (r, roughness,
** n, g, direction): prepares it for the view -direction, n the frame's
** normal, g the geometric normal; a roughness of 0 or less weighs every
** sample 1.  RayRoughWeight (r, d): the weight of sample direction d.
*/
typedef struct RayRough {
  int32_t on;
  double A, B;
  double thetaR;
  float vt[3];
  float n[3], g[3];
} RayRough;
TALMOR_API void RayRoughBegin(RayRough *r, float roughness, const float n[3], const float g[3],
                              const float direction[3]);
TALMOR_API float RayRoughWeight(const RayRough *r, const float d[3]);

/*
** RayEmitterWeight (vector, d, c, t): for a gather ray of the vector's
** level that hit light geometry at t along d, c^2 / (c^2 + pL^2) with
** pL = t^2 / (-(hit gNorm . d) x the light's area) (1 when pL is 0);
** -1 when the hit surface emits nothing.
** RayGatherEmitter (bucket, vector, d, c, t, origin, flags): the weighting
** of a gather ray of the vector's level that hit light geometry at t along
** d: the ray colour times c^2 / (c^2 + pL^2), pL = t^2 / (-(hit gNorm . d)
** x the light's area); behind a possibly transparent emitter the ray goes
** on from the hit (with the environment) and its colour is added, the
** ray's origin and flags are then origin and flags again.  Nothing for a
** surface that emits nothing.
** RayGatherEnvironment (map, d, c, color): a gather ray that left the
** scene: the map's radiance along d times c^2 / (c^2 + pE^2); nothing
** without a map.
*/
TALMOR_API float RayEmitterWeight(GV *vector, const float d[3], float c, float t);
TALMOR_API void RayGatherEmitter(Bucket *bucket, GV *vector, const float d[3], float c, float t,
                                 const double origin[3], uint32_t flags);
TALMOR_API void RayGatherEnvironment(EnvMap *map, const float d[3], float c, float color[3]);

TALMOR_END_DECLS

#endif
