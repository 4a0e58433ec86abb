/*
** Ray batches: the batch walk's entries, which take its AVX form where
** the processor has AVX and the plain form elsewhere (the walk itself is in
** raybatchwalk.h), and the batch set-up and its clip pass.
*/
#include <assert.h>

#include "raywalk.h"
#include "talmor/svpacket.h"

#define RAYBATCH_FORM batchplain
#include "raybatchwalk.h"
#undef RAYBATCH_FORM

/* The AVX form (raybatchavx.cpp). */
namespace batchavx {
void RayBatchTraceSurface(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s);
void RayBatchTraceSurfacesFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoSurface *const *items);
void RayBatchTraceSurfacesLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root);
void RayBatchTraceSegmentsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root);
void RayBatchTracePolygonsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root,
                                 RayKernel kernel);
void RayBatchTracePolygonsFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoVert *const *elements, RayKernel kernel);
}  // namespace batchavx

/* Filled again by RayStartup; set here so that a walker is never null. */
RayBatchSlotTable RayBatchSlots = {RayBatchTraceSurfacesLinked, RayBatchTraceSegmentsLinked,
                                   RayBatchTracePolygonsLinked};

namespace {

/* Set by the test hook: the plain form even where AVX is there. */
int gPlainWalk = 0;

/* Whether the walk takes its AVX form: the processor has AVX and the system
   keeps its state (the check of __builtin_cpu_supports). */
inline bool Avx() {
  static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0);
  return avx && !__atomic_load_n(&gPlainWalk, __ATOMIC_RELAXED);
}

}  // namespace

/* RayBatchUsePlainWalk: see raytrace_private.h. */
int32_t RayBatchUsePlainWalk(int32_t on) {
  return __atomic_exchange_n(&gPlainWalk, on ? 1 : 0, __ATOMIC_RELAXED);
}

/* RayBatchTraceSurface: see raytrace_private.h. */
void RayBatchTraceSurface(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s) {
  Avx() ? batchavx::RayBatchTraceSurface(b, group, count, s) : batchplain::RayBatchTraceSurface(b, group, count, s);
}

/* RayBatchTraceSurfacesFlat: see raytrace_private.h. */
void RayBatchTraceSurfacesFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoSurface *const *items) {
  Avx() ? batchavx::RayBatchTraceSurfacesFlat(b, group, count, nodes, items)
        : batchplain::RayBatchTraceSurfacesFlat(b, group, count, nodes, items);
}

/* RayBatchTraceSurfacesLinked: see raytrace_private.h. */
void RayBatchTraceSurfacesLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root) {
  Avx() ? batchavx::RayBatchTraceSurfacesLinked(b, group, count, root)
        : batchplain::RayBatchTraceSurfacesLinked(b, group, count, root);
}

/* RayBatchTraceSegmentsLinked: see raytrace_private.h. */
void RayBatchTraceSegmentsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root) {
  Avx() ? batchavx::RayBatchTraceSegmentsLinked(b, group, count, root)
        : batchplain::RayBatchTraceSegmentsLinked(b, group, count, root);
}

/* RayBatchTracePolygonsLinked: see raytrace_private.h. */
void RayBatchTracePolygonsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root,
                                 RayKernel kernel) {
  Avx() ? batchavx::RayBatchTracePolygonsLinked(b, group, count, root, kernel)
        : batchplain::RayBatchTracePolygonsLinked(b, group, count, root, kernel);
}

/* RayBatchTracePolygonsFlat: see raytrace_private.h. */
void RayBatchTracePolygonsFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoVert *const *elements, RayKernel kernel) {
  Avx() ? batchavx::RayBatchTracePolygonsFlat(b, group, count, nodes, elements, kernel)
        : batchplain::RayBatchTracePolygonsFlat(b, group, count, nodes, elements, kernel);
}

using namespace raywalk;

/* ---- Batches ------------------------------------------------------------------------------ */

/* RayBatchInitRay: see raytrace.h. */
void RayBatchInitRay(RayBatch *batch, int32_t index, const double origin[3], const float direction[3],
                     float time) {
  TraceRay *r = &batch->rays[index];
  for (int k = 0; k < 3; k++) {
    r->origin[k] = r->worldOrigin[k] = (float)origin[k];
    r->direction[k] = r->worldDirection[k] = (double)direction[k];
  }
  r->time = time;
}

namespace {

/* The ray statistics counter of the first kind flag set. */
int32_t *KindCounter(Bucket *bucket, uint32_t flags) {
  if (flags & RAYf_CAMERA)
    return &bucket->numCameraRays;
  if (flags & RAYf_SHADOW)
    return &bucket->numShadowRays;
  if (flags & RAYf_INDIRECT)
    return &bucket->numIndirectRays;
  if (flags & RAYf_REFLECTION)
    return &bucket->numReflectionRays;
  if (flags & RAYf_REFRACTION)
    return &bucket->numRefractionRays;
  if (flags & RAYf_OCCLUSION)
    return &bucket->numOcclusionRays;
  return nullptr;
}

/* The start offset of a ray whose packet gives no near limit. */
inline float StartOffset(const TraceRay *r, const SVPktRay *packet, float factor) {
  float m = 1.0f; /* as fmaxf over NaNs, without its library call */
  for (int k = 0; k < 3; k++) {
    const float a = fabsf(r->origin[k]);
    m = a > m ? a : m;
  }
  m = packet->pathDistance > m ? packet->pathDistance : m;
  return m * factor;
}

/*
** The clip pass: each ray in slot order is clipped along as a single ray
** would be, through the level's packets.  A boundary hit keeps the
** boundary's normal in the hit's weights and five words of the
** "particleSample" packet in its particle values, for the conversions.
** The bucket's time is the sample's again afterwards.
*/
void ClipPass(Bucket *bucket, RayBatch *batch, int32_t count, GV *vector, SVPktRay *packet) {
  if (!VolCacheHoldsRecords(bucket->volumeCache)) {
    /* No boundary to meet: the packet holds the last ray, as the pass leaves it. */
    const TraceRay *r = &batch->rays[count - 1];
    for (int k = 0; k < 3; k++) {
      packet->origin[k] = (double)r->origin[k];
      packet->direction[k] = (float)r->direction[k];
    }
    return;
  }
  const float time = bucket->time;
  SVPktSurfNormal *normal = SVSurfNormalPacket(vector);
  SVPktParticle *particle = SVParticleSample(vector);
  for (int32_t i = 0; i < count; i++) {
    TraceRay *r = &batch->rays[i];
    for (int k = 0; k < 3; k++) {
      packet->origin[k] = (double)r->origin[k];
      packet->direction[k] = (float)r->direction[k];
    }
    bucket->time = r->time;
    if (RayClipAlong(vector, r) == 0.0)
      continue;
    if (r->tFar != 0.0f && normal)
      memcpy(r->hit.weights, normal->wNorm, sizeof r->hit.weights);
    if (particle) {
      const uint32_t *w = (const uint32_t *)particle;
      static const int kWords[5] = {18, 12, 0, 1, 2};
      for (int k = 0; k < 5; k++)
        r->hit.particleValues[k] = w[kWords[k]];
    }
  }
  bucket->time = time;
}

}  // namespace

/*
** RayBatchEvaluate: see raytrace.h.  Each ray gets the start offset of its
** own origin: a batch's rays need not share one (depth of field, fans of
** gather rays over a surface), and the first ray's offset would be too
** small far from the world origin and too large near it.
*/
void RayBatchEvaluate(Bucket *bucket, RayBatch *batch, int32_t count, GV *vector) {
  /* A batch holds RAY_BATCH_RAYS rays: a larger count traces those. */
  count = count < 0 ? 0 : count > RAY_BATCH_RAYS ? RAY_BATCH_RAYS : count;
  batch->count = count;
  GeoCache *cache = (GeoCache *)bucket->geometryCache;
  if (cache && !Acquire(&cache->rootNode) && !Acquire(&cache->packedNodes))
    GeoCacheOptimize(cache);
  SVPktRay *packet = SVRayPacket(vector);
  const RenderSettings *rs = bucket->settings;
  if (!rs->volumesOn)
    packet->rayFlags &= ~(RAYf_VOLUMES | RAYf_CLIP);
  const uint32_t flags = packet->rayFlags;
  if (int32_t *counter = KindCounter(bucket, flags))
    *counter += count;

  GeoSurface *originSurface = nullptr;
  uint16_t coarseMark = 0;
  if (bucket->rayDepth > 0) {
    SVPktGeometry *below = SVGeometryPacket(bucket->depthVectors[bucket->rayDepth - 1]);
    if (below) {
      originSurface = below->surface;
      coarseMark = (uint16_t)below->coarseTwinHit;
    }
  }
  /* The packet's terms read once (the rays' stores could alias them), and
     the ray counter kept in a register.  The rays' matrices are not set:
     the walk writes them on entering a placed surface, and a hit on any
     other surface records the identity. */
  const float nearDistance = packet->nearDistance, farDistance = packet->farDistance;
  const float mediumIndex = packet->mediumIndex, spread = packet->spread;
  const float offsetFactor = rs->rayOffset;
  const int offsetEach = nearDistance == 0.0f;
  int sameOrigin = 1;
  int32_t serial = bucket->rayCounter;
  for (int32_t i = 0; i < count; i++) {
    TraceRay *r = &batch->rays[i];
    /* The offset is a function of the origin: a ray from the first ray's
       origin takes its offset. */
    const int shared = i > 0 && memcmp(r->origin, batch->rays[0].origin, sizeof r->origin) == 0;
    if (i > 0 && !shared)
      sameOrigin = 0;
    r->tNear = !offsetEach ? nearDistance : shared ? batch->rays[0].tNear : StartOffset(r, packet, offsetFactor);
    r->tFar = farDistance;
    r->mediumIndex = mediumIndex;
    r->footprintSpread = spread;
    r->rayId = (uint32_t)++serial;
    r->bucket = bucket;
    r->flags = flags;
    r->outerSurface = nullptr;
    r->hit.surface = nullptr;
    r->originSurface = originSurface;
    r->coarsePathMark = coarseMark;
    for (int k = 0; k < 3; k++)
      if (r->direction[k] == 0.0)
        r->direction[k] = RAY_ZERO_DIRECTION;
    InverseDirection(r);
    SetSlabs(r);
    NodeRaySet(&batch->terms[i], r);
  }
  bucket->rayCounter = serial;
  if (count > 0) {
    packet->raySerial = (int32_t)batch->rays[count - 1].rayId;
    if (offsetEach && sameOrigin)
      packet->nearDistance = batch->rays[0].tNear;
  }
  if ((flags & RAYf_SURFACES) && cache && count > 0) {
    /* The walk's node terms, made above (see the surface walkers). */
    batch->termsOneOrigin = sameOrigin;
    batch->termsMoved = batch->moved;
    batch->termsSet = 1;
    GeoPackedNode *nodes = Acquire(&cache->packedNodes);
    if (nodes)
      RayBatchTraceSurfacesFlat(batch, nullptr, count, nodes, cache->packedSurfaces);
    else if (GeoMult *root = Acquire(&cache->rootNode))
      RayBatchSlots.surfaces(batch, nullptr, count, root);
    batch->termsSet = 0;
  }
  if ((flags & RAYf_CLIP) && count > 0)
    ClipPass(bucket, batch, count, vector, packet);
}
