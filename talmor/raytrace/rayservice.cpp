/*
** The ray-cast ("raycast2"), lighting and legacy ray-cast ("raycast")
** services of a sample vector: the objects through which shaders and
** plug-ins push, evaluate and pop rays, make camera rays, query and sample
** lights and gather indirect light.  Each method takes the interface and
** the exported handle of the sample vector being shaded and runs in its
** own checkpoint frame: a raise inside it (shading, the cache's builds)
** answers the method's failure value, every level it pushed popped by an
** armed action.  Without a bucket a method traces nothing and answers its
** failure value (0x80000000, -1 for a hit distance, null for a handle,
** 0xFFFFFFFF for an integer query).
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "raytrace_private.h"

namespace {

// Failures have the top bit set and success is 0. Legacy_LightRay also answers 1, which is not a
// failure, so its callers must tell three outcomes apart. The integer queries have no result code,
// and kNoAnswer takes that role there because 0 is a valid count or type.
const KxResult kFailed = (KxResult)0x80000000u;
const KxResult kNotImplemented = (KxResult)0x80000001u;
const KxResult kBadIndex = (KxResult)0x80000015u;
const uint32_t kNoAnswer = 0xFFFFFFFFu;
/* surfaces, clipping, 0x100, a detail bit, the camera kind */
const uint32_t kServiceRayFlags = 0x10181u;
/* surfaces, environment, clipping, shading, the indirect kind */
const uint32_t kIndirectRayFlags = 0x100885u;
const uint32_t kShadowRayFlags = 0x2048Bu;

// CKPT_BEGIN gives zero on the first pass and nonzero when a raise comes back to it. The raise
// path therefore latches the code and leaves with the failure value. A plain return between this
// and SERVICE_END would leave the frame open, so argument checks belong before it.
#define SERVICE_BEGIN(failure) \
  if (CKPT_BEGIN()) {          \
    CkptLatchCode();           \
    return (failure);          \
  }
// The frame is closed before the result expression is evaluated. Anything that can raise must be
// computed beforehand, as Cast2_EvaluateRayFlags does with its distance, or the raise would pass
// this method by.
#define SERVICE_END(result) \
  CkptEnd();                \
  return (result);

// A null handle gives a null vector, and BucketOf then gives a null bucket. Callers rely on the
// reverse: once the bucket has tested non-null, the vector from the same handle is non-null too
// and is used without a second check.
GV *VectorOf(XObject handle) { return handle ? (GV *)XObjectCastTrans(handle) : NULL; }
Bucket *BucketOf(XObject handle) {
  GV *v = VectorOf(handle);
  return v ? SVGetBucket(v) : NULL;
}
/* The bucket's current level, or null at depth -1 (no ray in flight). */
GV *CurrentLevel(Bucket *b) { return b && b->rayDepth >= 0 ? b->depthVectors[b->rayDepth] : NULL; }

// These two are actions for CkptArm1, hence the void pointer argument. They run when a raise
// abandons the method. The normal path does the same step itself, so each armed action must match
// exactly one push or one increment.
void PopLevel(void *bucket) { RayPop((Bucket *)bucket); }
void LowerIndirect(void *bucket) { ((Bucket *)bucket)->nestingCounters[3]--; }

// Null covers a null vector, a vector without a geometry packet and a ray that hit nothing. The
// light link tests below receive this null as their surface.
GeoSurface *HitOf(GV *v) {
  const SVPktGeometry *g = v ? SVGeometryPacket(v) : NULL;
  return g ? g->surface : NULL;
}

LgtCache *LightsOf(Bucket *b) { return (LgtCache *)b->lightCache; }

/* ---- "raycast2" ---------------------------------------------------------------------------- */

XObject Cast2_PushRay(XObject, XObject vector) {
  // The new level outlives this call, unlike the levels pushed inside CameraHitAt and
  // Light_GatherIndirect. The caller owns it and must balance it with Cast2_PopRay. The returned
  // handle belongs to the level at the new depth, not to the vector passed in.
  Bucket *b = BucketOf(vector);
  if (!b)
    return NULL;
  SERVICE_BEGIN(NULL);
  GV *level = RayPush(b);
  SERVICE_END(level ? b->depthExports[b->rayDepth] : NULL);
}

KxResult Cast2_PopRay(XObject, XObject vector) {
  Bucket *b = BucketOf(vector);
  SERVICE_BEGIN(0);
  RayPop(b);
  SERVICE_END(0);
}

float Cast2_EvaluateRayFlags(XObject, XObject vector, const double origin[3], const float direction[3],
                             uint32_t flags) {
  Bucket *b = BucketOf(vector);
  // The vector passed in serves only to find the bucket. The ray is written to and evaluated on
  // the bucket's current level, so a push must come first. At depth -1 the answer is -1, the same
  // as for a null origin or direction.
  GV *level = CurrentLevel(b);
  if (!level || !origin || !direction)
    return -1.0f;
  SERVICE_BEGIN(-1.0f);
  SVPktRay *ray = SVRayPacket(level);
  for (int k = 0; k < 3; k++) {
    ray->origin[k] = origin[k];
    ray->direction[k] = direction[k];
  }
  ray->nearDistance = 0.0f;
  ray->rayFlags = flags;
  // The indirect depth is raised only while the ray is being evaluated, so that
  // Light_IndirectAllowed, called from shading further down, sees the nesting. The counter is
  // lowered by hand after a normal return and by the armed action after a raise, never by both.
  const int32_t indirect = (flags & RAYf_INDIRECT) != 0;
  if (indirect) {
    b->nestingCounters[3]++;
    CkptArm1(0, LowerIndirect, b);
  }
  const float t = RayEvaluate(b, level);
  if (indirect)
    b->nestingCounters[3]--;
  SERVICE_END(t);
}

float Cast2_EvaluateRay(XObject self, XObject vector, const double origin[3], const float direction[3]) {
  return Cast2_EvaluateRayFlags(self, vector, origin, direction, kServiceRayFlags);
}

// This shades the vector passed in, not the bucket's current level, and needs no bucket. A null
// vector answers 0, not a failure.
KxResult Cast2_ShadeHit(XObject, XObject vector) {
  GV *v = VectorOf(vector);
  if (!v)
    return 0;
  SERVICE_BEGIN(kFailed);
  SVPktParms *parms = SVParmsPacket(v);
  // The parameters are updated before DefaultShader runs, so the shader works from the current
  // values. A vector without a parameter packet is still shaded.
  if (parms)
    SampleParms_UpdateSpecExp(parms);
  DefaultShader(v);
  SERVICE_END(0);
}

KxResult Cast2_HitSurface(XObject, XObject vector, void **surface) {
  // The output is cleared before any check, so a failing call leaves null and not a stale pointer.
  // With a ray in flight that hit nothing, the answer is success with a null surface.
  if (surface)
    *surface = NULL;
  GV *level = CurrentLevel(BucketOf(vector));
  if (!level)
    return kFailed;
  if (surface)
    *surface = HitOf(level);
  return 0;
}

uint32_t Cast2_HitShaderType(XObject, XObject vector) {
  const GeoSurface *s = HitOf(CurrentLevel(BucketOf(vector)));
  return s ? (uint32_t)s->shaderType : kNoAnswer;
}

KxResult CameraRayAt(Bucket *b, const float *at, SVPktRay *ray) {
  SERVICE_BEGIN(kFailed);
  /* PixelToRay writes origin and direction only. */
  PixelToRay(b, at[0], at[1], ray, 0);
  SERVICE_END(0);
}

KxResult Cast2_CameraRay(XObject, XObject vector, int32_t absolute, float x, float y, SVPktRay *ray) {
  Bucket *b = BucketOf(vector);
  if (!b || !ray)
    return kFailed;
  // Relative coordinates are offsets from the centre of the current pixel: with pixelX 10, x =
  // 0.25 gives 10 + 0.25 + 0.5 = 10.75. Absolute ones are raster positions used unchanged.
  const float at[2] = {absolute ? x : x + (float)b->pixelX + 0.5f, absolute ? y : y + (float)b->pixelY + 0.5f};
  return CameraRayAt(b, at, ray);
}

KxResult CameraHitAt(Bucket *b, const float *at, CameraHitRecord *hit, void **segment);

/* CameraHit and CameraHitEx: segment is null for the short record. */
KxResult CameraHitInto(XObject vector, int32_t absolute, float rx, float ry, CameraHitRecord *hit, void **segment) {
  Bucket *b = BucketOf(vector);
  if (!b || !hit)
    return kFailed;
  // The record is zeroed first, and a miss still answers 0. Callers must therefore test for
  // distance > 0 and not rely on the result code.
  memset(hit, 0, sizeof *hit);
  if (segment)
    *segment = NULL;
  const int32_t floating = b->settings && (b->settings->renderFlags & RENDERf_SUBPIXEL);
  // No half pixel is added here, unlike in Cast2_CameraRay. With RENDERf_SUBPIXEL the base is the
  // sample's own subpixel position, otherwise the integer pixel: pixelX 10 and rx 0.5 give 10.5.
  const float at[2] = {absolute ? rx : rx + (floating ? b->subPixelX : (float)b->pixelX),
                       absolute ? ry : ry + (floating ? b->subPixelY : (float)b->pixelY)};
  // Near the end of the level stack nothing is traced, and the caller gets success with the zeroed
  // record, which reads as a miss.
  if (b->rayDepth >= BUCKET_DEPTHS - 2)
    return 0;
  return CameraHitAt(b, at, hit, segment);
}

KxResult CameraHitAt(Bucket *b, const float *at, CameraHitRecord *hit, void **segment) {
  SERVICE_BEGIN(kFailed);
  GV *level = RayPush(b);
  if (level) {
    CkptArm1(0, PopLevel, b);
    SVPktRay *ray = SVRayPacket(level);
    PixelToRay(b, at[0], at[1], ray, 0);
    ray->rayFlags = kServiceRayFlags;
    // The packet may hold a distance from an earlier ray on this level. It is reset so that a
    // positive value after RayEvaluate can only come from this ray.
    SVPktClip *clip = SVClipPacket(level);
    if (clip)
      clip->clipHitDist = 0.0f;
    float t = RayEvaluate(b, level);
    void *capping = NULL;
    // A positive clip distance means the ray met a clipping volume. RayClipIntersection then gets
    // the level's position and normal packets and the distance to work on, so the record must be
    // filled after this step and not straight after RayEvaluate.
    if (clip && clip->clipHitDist > 0.0f)
      capping = RayClipIntersection(b, SVPositionPacket(level), SVSurfNormalPacket(level), ray, &t);
    if (t > 0.0f) {
      const SVPktSurfNormal *n = SVSurfNormalPacket(level);
      const SVPktPosition *p = SVPositionPacket(level);
      const SVPktGeometry *g = SVGeometryPacket(level);
      for (int k = 0; k < 3; k++) {
        hit->smoothNormal[k] = n->wNorm0[k];
        hit->position[k] = (float)p->wPos[k];
        hit->objectPosition[k] = (float)p->oPos[k];
      }
      hit->distance = t;
      // The item is either the capping element or the surface, so its type depends on the hit. A
      // capped hit has no segment, and *segment is null then even if the geometry packet names
      // one.
      hit->item = capping ? capping : (void *)(g ? g->surface : NULL);
      if (segment)
        *segment = capping || !g ? NULL : g->segment;
    }
    RayPop(b);
  }
  SERVICE_END(0);
}

KxResult Cast2_CameraHit(XObject, XObject vector, int32_t absolute, float x, float y, CameraHitRecord *hit) {
  return CameraHitInto(vector, absolute, x, y, hit, NULL);
}

KxResult Cast2_CameraHitEx(XObject, XObject vector, int32_t absolute, float x, float y, CameraHitRecordEx *hit) {
  // CameraHitRecordEx is passed on as a CameraHitRecord, so the fields up to item must lie at the
  // same offsets. The segment comes after this shared head and is cleared and written through its
  // own pointer.
  static_assert(offsetof(CameraHitRecordEx, item) == offsetof(CameraHitRecord, item), "the records share a head");
  if (!hit)
    return kFailed;
  return CameraHitInto(vector, absolute, x, y, (CameraHitRecord *)hit, &hit->segment);
}

/* ---- Lighting ------------------------------------------------------------------------------ */

int32_t SampleShare(const LgtSource *light) { return light->samples > 1 ? light->samples : 1; }

KxResult Light_LightSampleCount(XObject, XObject vector, uint32_t *count) {
  Bucket *b = BucketOf(vector);
  if (!b || !count)
    return kFailed;
  const GeoSurface *surface = HitOf(VectorOf(vector));
  uint32_t n = 0;
  // The count is of samples, not lights, and a light with fewer than two still counts once. Linked
  // lights with 4, 0 and 1 samples give 4 + 1 + 1 = 6. Light_LightSample walks the list by the
  // same rule, so both must change together.
  for (LgtSource *l = LightsOf(b) ? LightsOf(b)->firstSource : NULL; l; l = l->next)
    if (TestLightLink(surface, l))
      n += (uint32_t)SampleShare(l);
  *count = n;
  return 0;
}

/* The sample's frame of its own: a function that sets a checkpoint is not
   inlined, so the search's locals of the caller never live across it. */
static KxResult EvaluateSample(LgtSource *light, int32_t sample, GV *v, LightSourcePacket *record) {
  SERVICE_BEGIN(kFailed);
  LightSourceEvaluate(light, sample, v, SVPositionPacket(v)->wPos, SVSurfNormalPacket(v)->wNorm, record);
  // The weight makes the samples of one light add up to its average: a light with 4 samples gets
  // 0.25 on each. Light_LightShade multiplies it in, so callers simply add the colours.
  record->weight = 1.0f / (float)SampleShare(light);
  SERVICE_END(0);
}

KxResult Light_LightSample(XObject, XObject vector, int32_t index, LightSourcePacket *record) {
  Bucket *b = BucketOf(vector);
  if (!b || !record)
    return kFailed;
  memset(record, 0, sizeof *record);
  GV *v = VectorOf(vector);
  const GeoSurface *surface = HitOf(v);
  int32_t start = 0;
  LgtSource *chosen = NULL;
  for (LgtSource *l = LightsOf(b) ? LightsOf(b)->firstSource : NULL; l && index >= 0; l = l->next) {
    if (!TestLightLink(surface, l))
      continue;
    // Here start is the index of this light's first sample among the linked ones. With shares 4, 1
    // and 1, index 5 skips the first two lights, reaches start 5 and chooses sample 0 of the
    // third. An index of 6 or more, or a negative one, finds no light and fails.
    if (index < start + SampleShare(l)) {
      chosen = l;
      break;
    }
    start += SampleShare(l);
  }
  if (!chosen)
    return kFailed;
  return EvaluateSample(chosen, index - start, v, record);
}

KxResult Light_LightShade(XObject, XObject vector, const LightSourcePacket *record, float color[3]) {
  Bucket *b = BucketOf(vector);
  if (!b || !record || !record->source || !color)
    return kFailed;
  GV *v = VectorOf(vector);
  SERVICE_BEGIN(kFailed);
  const double *p = SVPositionPacket(v)->wPos;
  const float point[3] = {(float)p[0], (float)p[1], (float)p[2]};
  float cosine = 0.0f;
  /* A light that does not reach the point leaves "light.color" as the last
     light that did wrote it: only a lit answer reads the packet. */
  const int32_t lit =
      LightEvaluate(record->source, record->sampleIndex, v, point, SVSurfNormalPacket(v)->wNorm, &cosine);
  const LightColorPacket *c = (const LightColorPacket *)SVLightColorPacket(v);
  // An unlit point is a success with black, so the caller can add the result without testing it.
  for (int k = 0; k < 3; k++)
    color[k] = lit && c->intensity > 0.0f ? c->color[k] * record->weight : 0.0f;
  SERVICE_END(0);
}

/* The axis frame of a shading normal, and direction = frame x local, normalised. */
void FrameDirection(const float normal[3], const float local[3], float direction[3]) {
  Matrix frame;
  RayAxisFrame(&frame, normal);
  RayFrameDirection(&frame, local, direction);
  FVector d = {direction[0], direction[1], direction[2]};
  VMagDirF(&d);
  direction[0] = d.x, direction[1] = d.y, direction[2] = d.z;
}

/* The next point of the level's sequence of counters at the sample pixel. */
void NextPoint(Bucket *b, uint16_t *counters, float *u, float *v) {
  RaySequence q;
  RaySequenceBegin(&q, b, counters, b->samplePixelX, b->samplePixelY);
  RaySequencePoint(&q, 0, u, v);
  RaySequenceEnd(&q, 1);
}

// The square root on v makes the density proportional to the cosine with the local z axis, so
// gathered colours need only a plain average. The result has unit length because v + (1 - v) = 1.
// For example, v = 0.25 gives radius 0.5 and z about 0.866.
void CosineLocal(float u, float v, float local[3]) {
  const float phi = (float)(2.0 * M_PI * (double)u), r = sqrtf(v);
  local[0] = r * cosf(phi), local[1] = r * sinf(phi), local[2] = sqrtf(1.0f - v);
}

/*
** The rays start at the shaded point (its worldPosition, nearDistance 0 so
** that the start offset is computed), not from whatever origin the pushed
** level held before.
*/
KxResult Light_GatherIndirect(XObject, XObject vector, int32_t rays, uint32_t flags, float color[3]) {
  Bucket *b = BucketOf(vector);
  GV *v = VectorOf(vector);
  if (!b || !color)
    return kFailed;
  color[0] = color[1] = color[2] = 0.0f;
  // Too deep a level contributes black and answers success, so shading goes on without the
  // indirect part.
  if (b->rayDepth >= BUCKET_DEPTHS - 2)
    return 0;
  SERVICE_BEGIN(kFailed);
  GV *level = RayPush(b);
  if (level) {
    CkptArm1(0, PopLevel, b);
    memcpy(SVSurfNormalPacket(level), SVSurfNormalPacket(v), sizeof(SVPktSurfNormal));
    memcpy(SVPositionPacket(level), SVPositionPacket(v), sizeof(SVPktPosition));
    // The ray count shrinks with the importance of the ray being shaded, down to at least 4: 64
    // rays at importance 0.5 give 32, while 8 at 0.25 give 2, raised to 4. The weight uses the
    // final n, so the average stays right after the clamp.
    int32_t n = (int32_t)((float)rays * SVRayPacket(v)->importance);
    if (n < 4)
      n = 4;
    const float w = 1.0f / (float)n;
    /* Copies: a ray that misses clears the level's position and normals. */
    float normal[3];
    memcpy(normal, SVSurfNormalPacket(level)->wNorm, sizeof normal);
    double origin[3];
    memcpy(origin, SVPositionPacket(level)->wPos, sizeof origin);
    uint32_t rayFlags = kIndirectRayFlags | flags;
    if (b->settings && (b->settings->renderFlags & RENDERf_GI_VOLUMES))
      rayFlags |= RAYf_VOLUMES;
    SVPktRay *ray = SVRayPacket(level);
    for (int32_t i = 0; i < n; i++) {
      float u, s, local[3];
      NextPoint(b, b->gatherCounters, &u, &s);
      CosineLocal(u, s, local);
      FrameDirection(normal, local, ray->direction);
      // All the rays share one level, and evaluation may change its packets. Origin, near distance
      // and flags are therefore set again for each ray.
      for (int k = 0; k < 3; k++)
        ray->origin[k] = origin[k];
      ray->nearDistance = 0.0f;
      ray->rayFlags = rayFlags;
      RayEvaluate(b, level);
      for (int k = 0; k < 3; k++) {
        ray->color[k] *= w;
        color[k] += ray->color[k];
      }
    }
    RayPop(b);
  }
  SERVICE_END(0);
}

int32_t Light_IndirectAllowed(XObject, XObject vector) {
  Bucket *b = BucketOf(vector);
  if (!b || !b->settings)
    return 0;
  // The counter must be strictly below the limit: with indirectLimit 1, indirect light is allowed
  // at depth 0 and refused once one indirect ray is in flight.
  return (b->settings->renderFlags & RENDERf_INDIRECT) && b->nestingCounters[3] < b->settings->indirectLimit;
}

/* ---- Legacy "raycast" ---------------------------------------------------------------------- */

XObject Other(XObject self) { return XTransOther(self); }

/* The typed forwarders to the wrapped "raycast2" slot of the same name. */
#define FORWARD(name, result, params, args)                  \
  result Legacy_##name params {                              \
    XObject o = Other(self);                                 \
    return RAYCAST2_CALL(o, name) args;                      \
  }
// The wrapped object is passed on as the callee's self in place of the legacy one. Arguments and
// results go through unchanged, so a forwarded method keeps the raycast2 failure values.
FORWARD(PushRay, XObject, (XObject self, XObject vector), (o, vector))
FORWARD(PopRay, KxResult, (XObject self, XObject vector), (o, vector))
FORWARD(EvaluateRay, float, (XObject self, XObject vector, const double origin[3], const float direction[3]),
        (o, vector, origin, direction))
FORWARD(EvaluateRayFlags, float,
        (XObject self, XObject vector, const double origin[3], const float direction[3], uint32_t flags),
        (o, vector, origin, direction, flags))
FORWARD(ShadeHit, KxResult, (XObject self, XObject vector), (o, vector))
FORWARD(HitSurface, KxResult, (XObject self, XObject vector, void **surface), (o, vector, surface))
FORWARD(CameraRay, KxResult, (XObject self, XObject vector, int32_t absolute, float x, float y, SVPktRay *ray),
        (o, vector, absolute, x, y, ray))
FORWARD(CameraHit, KxResult,
        (XObject self, XObject vector, int32_t absolute, float x, float y, CameraHitRecord *hit),
        (o, vector, absolute, x, y, hit))
FORWARD(HitShaderType, uint32_t, (XObject self, XObject vector), (o, vector))
#undef FORWARD

KxResult Legacy_Unused9(XObject, XObject) { return kNotImplemented; }
KxResult Legacy_Unused12(XObject, XObject) { return kNotImplemented; }
KxResult Legacy_Unused21(XObject, XObject) { return kNotImplemented; }

// This counts lights, where Light_LightSampleCount counts samples. The legacy indices checked
// against it in LinkedLight run over the linked lights only.
uint32_t LinkedCount(Bucket *b, const GeoSurface *surface) {
  uint32_t n = 0;
  for (LgtSource *l = LightsOf(b) ? LightsOf(b)->firstSource : NULL; l; l = l->next)
    if (TestLightLink(surface, l))
      n++;
  return n;
}

uint32_t Legacy_LinkedLightCount(XObject, XObject vector) {
  Bucket *b = BucketOf(vector);
  return b ? LinkedCount(b, HitOf(VectorOf(vector))) : kNoAnswer;
}

/* The linked light by index, or null outside 0 ... linked count - 1. */
LgtSource *LinkedLight(Bucket *b, GV *v, int32_t index) {
  const GeoSurface *surface = HitOf(v);
  if (index < 0 || (uint32_t)index >= LinkedCount(b, surface) || !LightsOf(b))
    return NULL;
  return GetLightSourceByIndex(LightsOf(b)->firstSource, surface, index);
}

uint32_t Legacy_LightShadowType(XObject, XObject vector, int32_t index) {
  Bucket *b = BucketOf(vector);
  LgtSource *l = b ? LinkedLight(b, VectorOf(vector), index) : NULL;
  return l ? (uint32_t)l->shadType : kNoAnswer;
}

uint32_t Legacy_LightSampleTotal(XObject, XObject vector, int32_t index) {
  Bucket *b = BucketOf(vector);
  LgtSource *l = b ? LinkedLight(b, VectorOf(vector), index) : NULL;
  return l ? (uint32_t)l->samples : kNoAnswer;
}

/* The light's evaluator: its shader into the vector's "light.color". */
void RunEvaluator(LgtSource *light, GV *v) {
  if (light->colorSlice)
    TBX_CALL(TBXSLICE, TbxSlice, light->colorSlice, Evaluate)(light->colorSlice, v);
}

int32_t ListCount(Bucket *b) { return LightsOf(b) ? LightsOf(b)->nSources : 0; }

KxResult Legacy_LightColor(XObject, XObject vector, int32_t index, float color[3], float *visibility) {
  Bucket *b = BucketOf(vector);
  GV *v = VectorOf(vector);
  if (!b)
    return kFailed;
  LgtSource *l = index >= 0 && index < ListCount(b) ? LinkedLight(b, v, index) : NULL;
  if (!l)
    return kBadIndex;
  SERVICE_BEGIN(kFailed);
  RunEvaluator(l, v);
  const LightColorPacket *c = (const LightColorPacket *)SVLightColorPacket(v);
  if (color)
    memcpy(color, c->color, 3 * sizeof(float));
  // What is returned as visibility is the intensity the evaluator left in "light.color". Either
  // output may be null when the caller does not want it.
  if (visibility)
    *visibility = c->intensity;
  SERVICE_END(0);
}

/* Places the light's sample for position into the vector's "light.source" (steps shared by LightRay and
   LightDirection); writeDistance 0 leaves a point light's distance. */
void PlaceLegacy(Bucket *b, LgtSource *l, GV *v, const double position[3], float scratch[3], int32_t writeDistance) {
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(v);
  // A light without samples or a sampling interface is placed at its stored position and takes no
  // point from the sequence.
  if (l->samples < 1 || !l->iface) {
    memcpy(src->position, l->pos, sizeof src->position);
    memset(src->local, 0, sizeof src->local);
  } else {
    float u, s;
    RaySequence q;
    RaySequenceAt(&q, b, b->samplePixelX, b->samplePixelY, 0, 0);
    // Outside any ray the depth is -1, which cannot index the counters, so level 0 is used. Start
    // and counter are redirected to the light counters of that level, which keeps light sampling
    // apart from the gather sequence.
    const int32_t level = b->rayDepth < 0 ? 0 : b->rayDepth;
    q.start = b->lightCounters[level];
    q.counter = &b->lightCounters[level];
    RaySequencePoint(&q, 0, &u, &s);
    RaySequenceEnd(&q, 1);
    TBX_CALL(TBXLIGHT, TbxLight, l->iface, Sample)(l->iface, u, s, scratch, src->position, src->local,
                                                    src->lightNormal, b->time);
  }
  FVector d;
  // For a directional light the position packet serves as a vector, and the direction is its
  // reverse with a distance of 1e16. Otherwise the direction runs from the light to the point: a
  // light at (1, 5, 3) and a point at (1, 2, 3) give direction (0, -1, 0) and distance 3.
  if (l->directional) {
    d = {-src->position[0], -src->position[1], -src->position[2]};
    src->distance = 1e16f;
    VMagDirF(&d);
  } else {
    d = {(float)position[0] - src->position[0], (float)position[1] - src->position[1],
         (float)position[2] - src->position[2]};
    const float length = VMagDirF(&d);
    if (writeDistance)
      src->distance = length;
  }
  src->direction[0] = d.x, src->direction[1] = d.y, src->direction[2] = d.z;
}

KxResult Legacy_LightRay(XObject, XObject vector, int32_t index, const double position[3], float direction[3],
                         uint32_t *flags) {
  // Defaults are written before the checks, so a call that they reject leaves no flags and the
  // unit x direction.
  if (flags)
    *flags = 0;
  if (direction)
    direction[0] = 1.0f, direction[1] = direction[2] = 0.0f;
  Bucket *b = BucketOf(vector);
  GV *v = VectorOf(vector);
  if (!b)
    return kFailed;
  LgtSource *l = index >= 0 && index < ListCount(b) ? LinkedLight(b, v, index) : NULL;
  if (!l || !position || !direction || !flags)
    return kBadIndex;
  SERVICE_BEGIN(kFailed);
  // The caller's direction array doubles as the scratch buffer for the light's sampler. The real
  // direction overwrites it below, once the packet is filled. The packet must also be filled
  // before the evaluator runs on the same vector.
  PlaceLegacy(b, l, v, position, direction, 1);
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(v);
  memset(c->unshadowedColor, 0, sizeof c->unshadowedColor);
  RunEvaluator(l, v);
  const GeoSurface *surface = HitOf(v);
  const int32_t wanted = l->shadType != 0 && (!surface || GeoSurfaceShadingFlag(surface, 5)) && b->settings &&
                         b->settings->rayShadow != 0;
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(v);
  // The packet's direction points from the light to the surface. It is negated so that the
  // caller's ray runs towards the light.
  for (int k = 0; k < 3; k++)
    direction[k] = -src->direction[k];
  if (wanted)
    *flags = kShadowRayFlags;
  const float *n = SVSurfNormalPacket(v)->wNorm;
  const float facing = n[0] * direction[0] + n[1] * direction[1] + n[2] * direction[2];
  // An answer of 0 means a shadow ray is worth tracing: shadows are wanted, the light has
  // intensity and the normal faces it. Otherwise the answer is 1, and the flags may be set even
  // then, so they do not replace the result.
  SERVICE_END(wanted && c->intensity != 0.0f && facing > 0.0f ? 0 : 1);
}

KxResult Legacy_LightDirection(XObject, XObject vector, int32_t index, const double position[3],
                               float direction[3]) {
  Bucket *b = BucketOf(vector);
  GV *v = VectorOf(vector);
  if (!b)
    return kFailed;
  // The index counts every light in the list, whether linked to the surface or not. In
  // Legacy_LightRay it counts linked lights only, so the same index can name different lights in
  // the two.
  LgtSource *l = LightsOf(b) && index >= 0 && index < ListCount(b) ? LightsOf(b)->firstSource : NULL;
  for (int32_t i = 0; l && i < index; i++)
    l = l->next;
  if (!l || !position || !direction)
    return kBadIndex;
  SERVICE_BEGIN(kFailed);
  float scratch[3] = {0, 0, 0};
  // A point light's distance in the packet stays as it was, and no evaluator runs: only the
  // direction is wanted here.
  PlaceLegacy(b, l, v, position, scratch, 0);
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(v);
  memset(c->unshadowedColor, 0, sizeof c->unshadowedColor);
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(v);
  for (int k = 0; k < 3; k++)
    direction[k] = -src->direction[k];
  SERVICE_END(0);
}

uint32_t SecondaryFlags(const Bucket *b) {
  return b->settings && (b->settings->renderFlags & RENDERf_GI_VOLUMES) ? kIndirectRayFlags | RAYf_VOLUMES
                                                                        : kIndirectRayFlags;
}

KxResult Legacy_SphereDirection(XObject, XObject vector, float direction[3], uint32_t *flags) {
  Bucket *b = BucketOf(vector);
  GV *v = VectorOf(vector);
  if (!b || !direction || !flags)
    return kFailed;
  *flags = SecondaryFlags(b);
  float u, s;
  NextPoint(b, b->gatherCounters, &u, &s);
  // A uniform z from -1 to 1 with a uniform angle spreads directions evenly over the whole sphere,
  // including below the surface. For s = 0.75, z is 0.5 and r about 0.866. The fmaxf keeps
  // rounding from putting a negative number under the root.
  const float z = 2.0f * s - 1.0f, r = sqrtf(fmaxf(0.0f, 1.0f - z * z));
  const float phi = (float)(2.0 * M_PI * (double)u);
  const float local[3] = {r * cosf(phi), r * sinf(phi), z};
  FrameDirection(SVSurfNormalPacket(v)->wNorm, local, direction);
  return 0;
}

KxResult Legacy_CosineDirection(XObject, XObject vector, float direction[3], uint32_t *flags) {
  Bucket *b = BucketOf(vector);
  GV *v = VectorOf(vector);
  if (!b || !direction || !flags)
    return kFailed;
  *flags = SecondaryFlags(b);
  float u, s, local[3];
  // The counters are shared with Legacy_SphereDirection and Light_GatherIndirect, so mixed calls
  // go on through one sequence.
  NextPoint(b, b->gatherCounters, &u, &s);
  CosineLocal(u, s, local);
  FrameDirection(SVSurfNormalPacket(v)->wNorm, local, direction);
  return 0;
}

KxResult Legacy_SurfaceSample2D(XObject, XObject vector, float *u, float *v) {
  Bucket *b = BucketOf(vector);
  if (!b || !u || !v)
    return kFailed;
  // The raw point is handed out unmapped, from the occlusion counters, so it does not advance the
  // gather sequence.
  NextPoint(b, b->occlusionCounters, u, v);
  return 0;
}

KxResult Legacy_GetIndirectDepth(XObject, XObject vector, int32_t *depth) {
  Bucket *b = BucketOf(vector);
  if (!b || !depth)
    return kFailed;
  *depth = b->nestingCounters[3];
  return 0;
}

KxResult Legacy_GetPixel(XObject, XObject vector, int32_t *x, int32_t *y) {
  Bucket *b = BucketOf(vector);
  if (!b || !x || !y)
    return kFailed;
  *x = b->pixelX, *y = b->pixelY;
  return 0;
}

KxResult Legacy_GetSubPixelOffset(XObject, XObject vector, float *x, float *y) {
  Bucket *b = BucketOf(vector);
  if (!b || !x || !y)
    return kFailed;
  *x = b->subPixelX, *y = b->subPixelY;
  return 0;
}

KxResult Legacy_GetSampleTime(XObject, XObject vector, float *time) {
  Bucket *b = BucketOf(vector);
  if (!b || !time)
    return kFailed;
  *time = b->time;
  return 0;
}

/* A method as a table entry, checked against its slot's prototype. */
template <class Prototype>
XCOMMethod Slot(Prototype method) {
  // The argument has already been converted to the slot's prototype when this cast drops its type.
  // A method whose signature differs fails to compile, while a bare cast at the table would accept
  // it.
  return (XCOMMethod)method;
}

#define CAST2_ENTRY(slot, name, result, params) Slot<RayCast2##name##Func>(Cast2_##name),
#define LIGHT_ENTRY(slot, name, result, params) Slot<RayLighting##name##Func>(Light_##name),
#define LEGACY_ENTRY(slot, name, result, params) Slot<RayCast##name##Func>(Legacy_##name),

/* Every list runs from slot 3 without a gap and fills its table. */
#define SLOT_NUMBER(slot, name, result, params) slot,
constexpr int32_t kCast2Slots[] = {RAYCAST2_METHODS(SLOT_NUMBER)};
constexpr int32_t kLightSlots[] = {LIGHTING_METHODS(SLOT_NUMBER)};
constexpr int32_t kLegacySlots[] = {RAYCAST_METHODS(SLOT_NUMBER)};
// Entry i must carry the number XCOM_SLOT_FIRST + i, and the last must end the table. With a first
// slot of 3, the list {3, 4, 5} passes for a total of 6, while {3, 5} fails at i = 1. The tables
// are filled by position, so a gap would shift every later method.
template <size_t N>
constexpr bool Dense(const int32_t (&slots)[N], int32_t total) {
  for (size_t i = 0; i < N; i++)
    if (slots[i] != (int32_t)i + XCOM_SLOT_FIRST)
      return false;
  return (int32_t)N + XCOM_SLOT_FIRST == total;
}
static_assert(Dense(kCast2Slots, RAY_RAYCAST2_SLOTS) && RAY_RAYCAST2_SLOTS == RAYCAST2_SLOTS, "raycast2 slot list");
static_assert(Dense(kLightSlots, RAY_LIGHTING_SLOTS) && RAY_LIGHTING_SLOTS == LIGHTING_SLOTS, "lighting slot list");
static_assert(Dense(kLegacySlots, RAYCAST_SLOTS), "raycast slot list");

}  // namespace

XCOMMethod RayRaycast2Methods[RAY_RAYCAST2_SLOTS];
XCOMMethod RayLightingMethods[RAY_LIGHTING_SLOTS];
XCOMMethod RayLegacyMethods[RAYCAST_SLOTS] = {NULL, NULL, NULL, RAYCAST_METHODS(LEGACY_ENTRY)};

/* RayFillServiceMethods: see raytrace_private.h. */
void RayFillServiceMethods(void) {
  // RayFillServiceMethods must run before the first two tables are used, since until then they
  // hold only nulls. It leaves the slots below XCOM_SLOT_FIRST untouched. The Dense assertions
  // guarantee that each list is exactly as long as its loop. The legacy table needs no such step
  // because it is initialised in place.
  const XCOMMethod raycast[] = {RAYCAST2_METHODS(CAST2_ENTRY)};
  for (int i = 0; i < RAY_RAYCAST2_SLOTS - XCOM_SLOT_FIRST; i++)
    RayRaycast2Methods[XCOM_SLOT_FIRST + i] = raycast[i];
  const XCOMMethod lighting[] = {LIGHTING_METHODS(LIGHT_ENTRY)};
  for (int i = 0; i < RAY_LIGHTING_SLOTS - XCOM_SLOT_FIRST; i++)
    RayLightingMethods[XCOM_SLOT_FIRST + i] = lighting[i];
}
