/*
** The ray stack of a bucket, the traversal query set-up of a ray, and ray
** evaluation.
*/
#include <math.h>
#include <string.h>

#include <brevik/iutils.h>
#include <brevik/ord.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "raytrace_private.h"
#include "raywalk.h"
#include "svec/svecint.h"
#include "../rndr/geopacket_private.h"

/* The parts of a push most pushes skip: the first level of a camera sample (the nesting
** counters cleared, the ray's inherited terms at their start values), the nodal evaluators'
** states and the level's output masks (emptied, or room for eight made once and kept from
** the level's earlier pushes).  Answers vector. */
static __attribute__((noinline)) GV *PushRest(Bucket *bucket, GV *vector, SVPktRay *ray, int32_t level) {
  if (level == 0) {
    const RenderSettings *s = bucket->settings;
    for (int k = 0; k < 4; k++)
      bucket->nestingCounters[k] = 0;
    for (int k = 0; k < 3; k++)
      ray->absorption[k] = 0.0f;
    ray->pathDistance = 0.0f;
    ray->importance = 1.0f;
    ray->mediumIndex = 1.0f;
    ray->wavelength = 0.0f;
    if (s->projection == 1) {
      ray->footprint = s->focusDistance * s->pixelAngle;
      ray->spread = 0.0f;
    } else {
      ray->footprint = 0.0f;
      ray->spread = s->pixelAngle;
    }
  } else {
    for (uint32_t i = 0; i < bucket->nodalEvaluators.count; i++)
      NodalEvaluatorPush((NodalEvaluator *)bucket->nodalEvaluators.elements[i]);
  }
  Ord *masks = &bucket->outputMasks[level];
  if (masks->count != 0)
    BucketFreeOutputMasks(masks);
  else if (masks->capacity < 8)
    OrdSetMax(masks, 8);
  return vector;
}

static __attribute__((noinline)) void PopNodal(Bucket *bucket) {
  for (uint32_t i = 0; i < bucket->nodalEvaluators.count; i++)
    NodalEvaluatorPop((NodalEvaluator *)bucket->nodalEvaluators.elements[i]);
}

/* RayPush: see raytrace.h.  The common push (a level above the first, no nodal evaluators, the
** level's masks empty with their room made) calls nothing: the rest is PushRest's. */
GV *RayPush(Bucket *bucket) {
  if (!bucket || bucket->rayDepth >= BUCKET_DEPTHS - 2)
    return NULL;
  GV *vector = bucket->depthVectors[bucket->rayDepth + 1];
  if (!vector)
    return NULL; /* a bucket without its sample vectors has no stack */
  int32_t level = ++bucket->rayDepth;
  SVPktRay *ray = SVRayPacketIn(vector);
  ray->nearDistance = 0.0f;
  ray->farDistance = 1e16f;
  if (level == 0)
    return PushRest(bucket, vector, ray, level);
  const SVPktRay *parent = SVRayPacketIn(bucket->depthVectors[level - 1]);
  for (int k = 0; k < 3; k++)
    ray->absorption[k] = parent->absorption[k];
  ray->pathDistance = parent->pathDistance + parent->distance;
  ray->importance = parent->importance;
  ray->footprint = parent->footprint + parent->distance * parent->spread;
  ray->spread = parent->spread;
  ray->mediumIndex = parent->mediumIndex;
  ray->wavelength = parent->wavelength;
  bucket->nodalDepth++;
  const Ord *masks = &bucket->outputMasks[level];
  if (masks->count != 0 || masks->capacity < 8 || bucket->nodalEvaluators.count != 0)
    return PushRest(bucket, vector, ray, level);
  return vector;
}

/* RayPop: see raytrace.h. */
void RayPop(Bucket *bucket) {
  if (!bucket || bucket->rayDepth <= 0)
    return;
  bucket->nodalDepth--;
  if (bucket->nodalEvaluators.count != 0)
    PopNodal(bucket);
  bucket->rayDepth--;
}

/* TraceRaySetup's body, in line in RayEvaluate (every shadow ray takes it). */
static inline __attribute__((always_inline)) void SetUpQuery(TraceRay *query, Bucket *bucket, SVPktRay *ray,
                                                             int32_t normalize) {
  double d[3];
  for (int k = 0; k < 3; k++) {
    query->origin[k] = query->worldOrigin[k] = (float)ray->origin[k];
    d[k] = query->worldDirection[k] = (double)ray->direction[k];
  }
  if (normalize) {
    double length = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length > 0.0)
      for (int k = 0; k < 3; k++)
        d[k] /= length;
  }
  if (ray->nearDistance == 0.0f) {
    /* The largest of 1, |origin| and the path distance, NaNs passed over as fmaxf does (without
       its library call on every ray). */
    float m = 1.0f;
    for (int k = 0; k < 3; k++) {
      const float a = fabsf(query->origin[k]);
      m = a > m ? a : m;
    }
    m = ray->pathDistance > m ? ray->pathDistance : m;
    ray->nearDistance = m * bucket->settings->rayOffset;
  }
  query->tNear = ray->nearDistance;
  query->tFar = ray->farDistance;
  query->mediumIndex = ray->mediumIndex;
  query->footprintSpread = ray->spread;
  query->time = bucket->time;
  query->flags = ray->rayFlags;
  query->outerSurface = NULL;
  query->hit.surface = NULL;
  raywalk::SetDirection(query, d);
}

/* TraceRaySetup: see raytrace_private.h. */
void TraceRaySetup(TraceRay *query, Bucket *bucket, SVPktRay *ray, int32_t normalize) {
  SetUpQuery(query, bucket, ray, normalize);
}

/* ---- Ray evaluation ----------------------------------------------------------------------- */

/* The backdrop of a camera ray: what it leaves for the blends of a hit or a miss. */
typedef struct Backdrop {
  float alpha;     /* 0: no blend */
  float color[3];
} Backdrop;

static void CountRay(Bucket *b, uint32_t flags) {
  if (flags & RAYf_CAMERA)
    b->numCameraRays++;
  else if (flags & RAYf_SHADOW)
    b->numShadowRays++;
  else if (flags & RAYf_INDIRECT)
    b->numIndirectRays++;
  else if (flags & RAYf_REFLECTION)
    b->numReflectionRays++;
  else if (flags & RAYf_REFRACTION)
    b->numRefractionRays++;
  else if (flags & RAYf_OCCLUSION)
    b->numOcclusionRays++;
}

/*
** The backdrop under a camera ray's pixel.  1 when it answers the ray by
** itself (R's colour set), 0 when the ray is traced, bd holding the blend.
*/
static inline __attribute__((always_inline)) int32_t SampleBackdrop(const Bucket *b, SVPktRay *R, Backdrop *bd) {
  const RenderSettings *rs = b->settings;
  bd->alpha = 0.0f;
  MIPmap *map = (MIPmap *)rs->mipMaps[1];
  if (!(R->rayFlags & RAYf_CAMERA) || !map)
    return 0;
  double u = (double)b->pixelX * rs->invWidth, v = (double)b->pixelY * rs->invHeight;
  if (rs->backdropZoom != 0.0f) {
    u = (u - 0.5) / rs->backdropZoom + 0.5;
    v = (v - 0.5) / rs->backdropZoom + 0.5;
  }
  float rgba[4] = {0, 0, 0, 0};
  MIPmapSample(map, u, v, rs->invWidth, rgba);
  if (rs->backdropMode == 0) {
    if (rgba[3] > 0.0f) {
      memcpy(R->color, rgba, sizeof R->color);
      return 1;
    }
    return 0;
  }
  const float L = 0.3f * rgba[0] + 0.59f * rgba[1] + 0.11f * rgba[2];
  if (L == 0.0f) {
    R->color[0] = R->color[1] = R->color[2] = 0.0f;
    return 1;
  }
  bd->color[0] = bd->color[1] = bd->color[2] = 0.0f;
  bd->alpha = fminf(fmaxf(1.0f - L, 0.0f), 1.0f);
  return 0;
}

static void Blend(SVPktRay *R, const Backdrop *bd) {
  for (int k = 0; k < 3; k++)
    R->color[k] += bd->alpha * (bd->color[k] - R->color[k]);
}

static void FillOpacity(SVPktShadeOpacity *op, float value) {
  if (op)
    op->opacity[0] = op->opacity[1] = op->opacity[2] = value;
}

static void SetOpacity(GV *S, float value) { FillOpacity(SVShadeOpacityPacketIn(S), value); }

static int32_t Opaque(const float o[3]) { return o[0] == 1.0f && o[1] == 1.0f && o[2] == 1.0f; }

static int32_t MaybeTransparent(const GeoSurface *s) { return (s->flags4 & GEOf4_TRANSPARENT) != 0; }

/* The hit's distance as reported: a back face's bias taken off (the hit fill takes it off itself). */
static float Reported(const TraceRay *q, int32_t filled) {
  if (!q->hit.backFacing || filled || q->tFar <= RAY_EARLY_END_FAR)
    return q->tFar; /* an early end keeps its marker distance */
  return (float)(q->tFar - RAY_BACKFACE_BIAS);
}

/* The opacity query's continuation through a possibly transparent surface (step T). */
static void Continue(Bucket *b, GV *S, SVPktRay *R, GeoSurface *surface, float tFar) {
  SurfaceSampleOpacity(surface, b, S);
  SVPktShadeOpacity *op = SVShadeOpacityPacketIn(S);
  if (!op || Opaque(op->opacity) || (R->rayFlags & (RAYf_EXACT | RAYf_NOCONTINUE)))
    return;
  GV *child = RayPush(b);
  if (!child)
    return; /* a full stack: the opacity found so far is the answer */
  SVPktRay *C = SVRayPacketIn(child);
  const SVPktPosition *pos = SVPositionPacketIn(S);
  for (int k = 0; k < 3; k++) {
    C->origin[k] = pos ? pos->wPos[k] : R->origin[k] + (double)tFar * R->direction[k];
    C->direction[k] = R->direction[k];
  }
  C->farDistance = R->farDistance - tFar;
  C->rayFlags = R->rayFlags;
  if (RayEvaluate(b, child) > 0.0f) {
    const SVPktShadeOpacity *cop = SVShadeOpacityPacketIn(child);
    const float *o2 = cop ? cop->opacity : op->opacity;
    if (Opaque(o2)) {
      op->opacity[0] = op->opacity[1] = op->opacity[2] = 1.0f;
    } else {
      for (int k = 0; k < 3; k++)
        op->opacity[k] = 1.0f - (1.0f - op->opacity[k]) * (1.0f - o2[k]);
    }
  }
  RayPop(b);
}

/* Shading of the hit (step 18): the medium's absorption, the shading, the backdrop blend. */
static float Shade(Bucket *b, GV *S, SVPktRay *R, GeoSurface *surface, float tFar,
                   const Backdrop *bd) {
  float f[3] = {1.0f, 1.0f, 1.0f};
  const int32_t absorbs = R->absorption[0] != 0.0f || R->absorption[1] != 0.0f ||
                          R->absorption[2] != 0.0f;
  if (absorbs) {
    for (int k = 0; k < 3; k++)
      f[k] = R->absorption[k] <= 0.0f ? expf(tFar * R->absorption[k]) : 0.0f;
    R->importance *= 0.3f * f[0] + 0.59f * f[1] + 0.11f * f[2];
  }
  SurfaceSampleShade(surface, b, S);
  if (absorbs)
    for (int k = 0; k < 3; k++)
      R->color[k] *= f[k];
  if (bd->alpha > 0.0f) {
    Blend(R, bd);
    return -1.0f;
  }
  return tFar;
}

/* The miss path: cleared hit detail, the environment and the volumes, the backdrop blend (in
** line: most shadow rays take it). */
static inline __attribute__((always_inline)) float Miss(Bucket *b, GV *S, SVPktRay *R, const Backdrop *bd) {
  /* The packets are found before any is cleared: a clear could write the vector's own fields as
     far as the compiler knows, so a look-up after it would read them again. */
  SVPktPosition *pos = SVPositionPacketIn(S);
  SVPktSurfNormal *nrm = SVSurfNormalPacketIn(S);
  SVPktShadeOpacity *op = SVShadeOpacityPacketIn(S);
  if (pos)
    memset(pos, 0, 13 * sizeof(double)); /* the positions and motion a hit writes */
  if (nrm)
    memset(nrm, 0, sizeof *nrm);
  FillOpacity(op, 0.0f);
  float result = -1.0f;
  if (R->rayFlags & RAYf_ENVIRONMENT) {
    /* Environment shading lays the volumes along the ray over the environment itself. */
    EnvironmentShade(b, S);
    if (R->rayFlags & RAYf_VOLUMES)
      result = SVShadeOutputPacketIn(S)->volumeDepth;
  } else {
    R->color[0] = R->color[1] = R->color[2] = 0.0f;
    /* Without volume records (the buckets of a frame share one cache) the march answers -1: a
       missed shadow ray of a scene without volumes does not look its bucket up to find that. */
    if ((R->rayFlags & RAYf_VOLUMES) && VolCacheHoldsRecords(b->volumeCache)) {
      const int32_t mode = ((R->rayFlags & RAYf_SHADE) ? 1 : 0) + ((R->rayFlags & RAYf_OPACITY) ? 2 : 0);
      result = VolumetricsEvaluate(S, R->farDistance, mode, 1);
    }
  }
  /* The miss distance is written also under a backdrop: the level must not keep an earlier ray's. */
  R->distance = result;
  if (bd->alpha > 0.0f) {
    Blend(R, bd);
    return -1.0f;
  }
  return result;
}

/* Level 0 in the bake modes: every surface tested alone, without the cache-level hierarchy. */
static int32_t TraceEachSurface(GeoCache *cache, TraceRay *q) {
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = (GeoSurface *)cache->surfaces.elements[i];
    if (!s || s->master || !GeoSurfaceValidate(s))
      continue;
    if (RayTraceSurface(q, s))
      break;
  }
  return q->hit.surface != NULL;
}

/* The last-hit shortcut of shadow rays at levels 1 and 2: 1 when the last occluder is hit again.
** Occluders kept from before the cache was last cleared (an earlier pass, frame or eye) are
** forgotten: their surfaces are gone. */
static inline __attribute__((always_inline)) int32_t TraceLastOccluder(Bucket *b, const GeoCache *cache, TraceRay *q,
                                                                int32_t level) {
  if (b->lastHitGeneration != cache->generation) {
    memset(b->lastHitSurface, 0, sizeof b->lastHitSurface);
    memset(b->lastHitSegment, 0, sizeof b->lastHitSegment);
    b->lastHitGeneration = cache->generation;
  }
  if (!(q->flags & RAYf_SHADOW) || (level != 1 && level != 2) ||
      (q->flags & (RAYf_EXACT | RAYf_NOSHORTCUT)) || b->excludedSurface ||
      !b->lastHitSegment[level])
    return 0;
  GeoSurface *last = b->lastHitSurface[level];
  if (((q->flags & RAYf_NOTPARENTSURF) && last == q->originSurface) ||
      ((q->flags & RAYf_PARENTSURF) && last != q->originSurface))
    return 0;
  q->surface = q->hitSurface = last;
  RayTraceSegment(q, b->lastHitSegment[level]);
  return q->hit.surface != NULL;
}

/* The walk of the cache (step 12): the parent's surface only, the flat or the linked hierarchy. */
static inline __attribute__((always_inline)) void TraceCache(GeoCache *cache, TraceRay *q) {
  GeoPackedNode *nodes = __atomic_load_n(&cache->packedNodes, __ATOMIC_ACQUIRE);
  GeoMult *root = __atomic_load_n(&cache->rootNode, __ATOMIC_ACQUIRE);
  if (!nodes && !root) {
    GeoCacheOptimize(cache);
    nodes = __atomic_load_n(&cache->packedNodes, __ATOMIC_ACQUIRE);
    root = __atomic_load_n(&cache->rootNode, __ATOMIC_ACQUIRE);
  }
  if (q->flags & RAYf_PARENTSURF) {
    if (q->originSurface)
      RayTraceSurface(q, q->originSurface);
  } else if (nodes) {
    RayTraceCacheFlat(q, cache, nodes);
  } else if (root) {
    RayTraceSurfacesLinked(q, root);
  }
}

/*
** RayEvaluate's body (R, clip: S's ray and clip packets; b's settings set).
** The query lives on this frame for the whole trace; failures inside
** shading, the environment or the geometry cache travel to the caller's
** frame (nothing here is armed: the levels a raise skips are reset by
** whoever starts the next camera sample).
*/
static inline __attribute__((always_inline)) float RayEvaluateBody(Bucket *b, GV *S, SVPktRay *R, SVPktClip *clip) {
  const RenderSettings *rs = b->settings;
  GeoCache *cache = (GeoCache *)b->geometryCache;
  VolCache *volumes = (VolCache *)b->volumeCache;
  CountRay(b, R->rayFlags);
  Backdrop bd;
  if (SampleBackdrop(b, R, &bd))
    return -1.0f;
  TraceRay q;
  SetUpQuery(&q, b, R, 0);
  q.bucket = b;
  q.rayId = (uint32_t)++b->rayCounter;
  R->raySerial = (int32_t)q.rayId;
  SVPktGeometry *geo = SVGeometryPacketIn(S);
  if (geo)
    geo->surface = NULL;
  if (clip)
    memset(clip, 0, sizeof *clip);
  if (!rs->volumesOn)
    R->rayFlags &= ~(RAYf_VOLUMES | RAYf_CLIP);
  const int32_t level = b->rayDepth;
  q.originSurface = NULL;
  q.coarsePathMark = 0;
  if (level > 0) {
    const SVPktGeometry *parent = SVGeometryPacketIn(b->depthVectors[level - 1]);
    if (parent) {
      q.originSurface = parent->surface;
      q.coarsePathMark = (uint16_t)parent->coarseTwinHit;
    }
  }
  if (!(R->rayFlags & RAYf_SURFACES) || !cache)
    return Miss(b, S, R, &bd);
  if (level == 0 && rs->renderMode >= 5) {
    if (!TraceEachSurface(cache, &q)) {
      R->color[0] = R->color[1] = R->color[2] = 0.0f;
      return -1.0f;
    }
  } else if (!TraceLastOccluder(b, cache, &q, level)) {
    TraceCache(cache, &q);
    GeoSurface *hit = q.hit.surface;
    if ((q.flags & RAYf_SHADOW) && !(q.flags & RAYf_EXACT) && (level == 1 || level == 2)) {
      if (!hit) {
        /* An unblocked shadow ray forgets its level's occluder: the rays after it (most of them
           in a lit region) go straight to the walk, not through a failed test of it first. */
        b->lastHitSegment[level] = NULL;
      } else if (!(hit->flags0 & GEOf0_HAS_XFRM) && !MaybeTransparent(hit)) {
        b->lastHitSurface[level] = hit;
        b->lastHitSegment[level] = q.hit.segment;
      }
    }
    if (volumes && volumes->objectCount > 0 && (q.flags & RAYf_CLIP))
      RayClipAlong(S, &q);
    if (!q.hit.surface)
      return Miss(b, S, R, &bd);
  }
  GeoSurface *surface = q.hit.surface;
  const uint32_t flags = R->rayFlags;
  const int32_t shadowOpaque = (flags & RAYf_SHADOW) && rs->opaqueShadows;
  if (!(flags & RAYf_NOSHORTCUT) &&
      (((flags & RAYf_OPACITY) && !MaybeTransparent(surface)) || shadowOpaque)) {
    SetOpacity(S, 1.0f);
    if (geo) {
      geo->surface = surface;
      geo->segment = q.hit.segment;
    }
    return Reported(&q, 0);
  }
  if (!(flags & RAYf_DETAIL)) {
    if (shadowOpaque)
      SetOpacity(S, 1.0f);
    return Reported(&q, 0);
  }
  RayHitFill(&q, S);
  const float t = q.tFar;
  if (flags & RAYf_OPACITY) {
    if (!MaybeTransparent(surface) || shadowOpaque) {
      SetOpacity(S, 1.0f);
      return t;
    }
    if (flags & RAYf_SHADE)
      return Shade(b, S, R, surface, t, &bd);
    Continue(b, S, R, surface, t);
    return t;
  }
  if (shadowOpaque) {
    SetOpacity(S, 1.0f);
    return t;
  }
  if (flags & RAYf_SHADE)
    return Shade(b, S, R, surface, t, &bd);
  return t;
}

/* RayEvaluate: see raytrace.h. */
float RayEvaluate(Bucket *b, GV *S) {
  SVPktRay *R = S ? SVRayPacketIn(S) : NULL;
  if (!b || !R || !b->settings)
    return -1.0f;
  return RayEvaluateBody(b, S, R, SVClipPacketIn(S));
}

/* RayEvaluatePackets: see raytrace_private.h. */
float RayEvaluatePackets(Bucket *b, GV *S, SVPktRay *R, SVPktClip *clip) {
  return b->settings ? RayEvaluateBody(b, S, R, clip) : -1.0f;
}
