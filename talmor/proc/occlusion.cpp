/*
** The "occlusion" layer's evaluator "sfilt.occlusion" and its cache
** element "occlusion.elt".
**
** The evaluator traces rays from the shaded point with the ray samplers
** (directional occlusion, thickness or cavity, by type) and mixes its two
** tones by the result: full occlusion shows the first tone, an open point
** the second.  A thread keeps its last measurement (OcclusionThreadCache in
** the unit's per-thread slot) and answers a repeat at the same origin,
** direction, importance and parameters from it; Setup and the making of an
** evaluator (whose block may be a released one's) void every thread's
** record by raising the generation counter.  With useCache on the
** measurements are made at the corners of the hit polygon, kept in the
** evaluator's sample cloud and interpolated, then optionally smoothed over
** the cached corners within spot of the point (linear falloff).
**
** Re-entry: the samplers mark their rays with RAYf_OCCLUSION, and a sample
** reached by such a ray (or more than 8 levels deep) writes nothing and
** traces nothing.  That is what keeps the cloud, which measures corners
** under the shading unit's lock, from asking for the lock again on a
** thread that holds it.
**
** The cloud hands its element methods the exported sample, not the
** measurement: the query in progress is kept in a thread-local pointer
** for the corner methods (create and measure), set only around the cloud
** call of the same thread.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/heap.h>
#include <brevik/noise.h>
#include <brevik/vector.h>

#include "proc/procint.h"
#include "shdr/shdrint.h"
#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/shdr.h"

enum {
  OCC_TYPE = 19, OCC_RAYS, OCC_DIST, OCC_SPREAD, OCC_SAMESURF, OCC_MINANGLE, OCC_MAXANGLE, OCC_VARAMP,
  OCC_VARSCL, OCC_CUTOFF, OCC_USECACHE, OCC_SPOT
};

static const double kPi = 3.141592653589793, kHalfPi = 1.5707963267948966;

static std::atomic<int32_t> occlusionGeneration{1};

/* Per-thread measurement record: zero-filled on a thread's first use. */
struct OcclusionThreadCache {
  OcclusionData params;
  const void *owner; /* the evaluator block the measurement was made for */
  float origin[3], direction[3];
  float importance;
  float result;
  int32_t valid;
  int32_t generation;
};

size_t Proc_OcclusionCacheSize(void) { return sizeof(OcclusionThreadCache); }

/* The measurement whose corners the cloud is asking for on this thread. */
static thread_local OcclusionQuery *tCornerQuery;

/* ---- Creation ------------------------------------------------------------------------------------- */

/* The bounds of the float parameters, in double precision. */
static void OcclusionBound(OcclusionData *d) {
  if ((double)d->dist < 1e-7)
    d->dist = 1e-7f;
  d->spread = (float)((double)d->spread < 0.0 ? 0.0 : fmin(kPi, (double)d->spread));
  d->minAngle = (float)((double)d->minAngle < 0.0 ? 0.0 : fmin(kHalfPi, (double)d->minAngle));
  d->maxAngle = (float)((double)d->maxAngle < (double)d->minAngle ? (double)d->minAngle
                                                                  : fmin(kHalfPi, (double)d->maxAngle));
  d->cutoff = (float)((double)d->cutoff < 0.0 ? 0.0 : fmin(kHalfPi, (double)d->cutoff));
}

/* 1 for the effects that an occlusion layer never traces for. */
int32_t Proc_OcclusionSkips(const char *effect) {
  if (!effect)
    return 0;
  static const char *const exact[] = {"stencil", "RGBA", "displacement", "vectorDisplacement"};
  for (const char *e : exact)
    if (!strcmp(effect, e))
      return 1;
  return strstr(effect, "fur") || strstr(effect, "surface") ? 1 : 0;
}

static void OcclusionFree(OcclusionData *d) {
  if (d->cloud)
    XObjectRelease(d->cloud);
  if (d->element)
    XObjectRelease(d->element);
  if (d->view)
    XObjectRelease(d->view);
  FreeHeap(d, sizeof *d);
}

static void OcclusionFreeArm(void *d) { OcclusionFree((OcclusionData *)d); }

void Proc_OcclusionRef(void *data, int32_t first) {
  if (!first && data)
    OcclusionFree((OcclusionData *)data);
}

/* Proc_OcclusionMake: see procint.h. */
XObject Proc_OcclusionMake(const OcclusionData *init, XObject view) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OcclusionData *d = (OcclusionData *)StdAlloc(sizeof *d);
  *d = *init;
  d->element = d->cloud = d->view = NULL;
  CkptArm1(0, OcclusionFreeArm, d);
  OcclusionBound(d);
  d->element = XObjectAllocate("occlusion.elt", d, NULL);
  if (!d->element)
    CkptRecover(KXe_OUTOFMEMORY);
  d->cloud = SampleCloudAllocate(d->element);
  if (view)
    d->view = XObjectAddRef(view);
  XObject made = XObjectAllocate("sfilt.occlusion", d, gProc.evalIID);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the block now */
  /* The block may be one a released evaluator had: no thread's record of that one answers. */
  occlusionGeneration.fetch_add(1);
  return made;
}

static float OccFloat(CineModAttrs *attrs, int32_t first, int32_t channel) {
  return (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, channel));
}

static XObject OcclusionCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OcclusionData d; /* plain data */
  memset(&d, 0, sizeof d);
  d.textureIndex = TxtrIdxFromLayer(view);
  Proc_ReadPattern(&d.head, attrs, first);
  d.dist = OccFloat(attrs, first, OCC_DIST);
  d.spread = OccFloat(attrs, first, OCC_SPREAD);
  d.minAngle = OccFloat(attrs, first, OCC_MINANGLE);
  d.maxAngle = OccFloat(attrs, first, OCC_MAXANGLE);
  d.varAmp = OccFloat(attrs, first, OCC_VARAMP);
  d.varScl = OccFloat(attrs, first, OCC_VARSCL);
  d.cutoff = OccFloat(attrs, first, OCC_CUTOFF);
  d.spot = OccFloat(attrs, first, OCC_SPOT);
  d.type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, OCC_TYPE));
  d.rays = CineEval2AttrGetInt(attrs, PROC_ATTR(first, OCC_RAYS));
  d.sameSurf = CineEval2AttrGetInt(attrs, PROC_ATTR(first, OCC_SAMESURF));
  d.useCache = CineEval2AttrGetInt(attrs, PROC_ATTR(first, OCC_USECACHE));
  char *effect = Shade_AttrText(attrs, PROC_ATTR(first, TLAYER_CHAN_EFFECT));
  if (effect)
    CkptArm1(1, Shade_FreeTextArm, effect);
  d.skipEffect = Proc_OcclusionSkips(effect);
  XObject made = Proc_OcclusionMake(&d, view);
  CkptEnd();
  return made;
}

/* The float channels read per sample: the head, dist and spread, the angles, the noise, cutoff, spot. */
static KxResult OcclusionDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, 12, map);
  Shade_LinkChannels(context, item, OCC_DIST, 2, map);
  Shade_LinkChannels(context, item, OCC_MINANGLE, 5, map);
  Shade_LinkChannels(context, item, OCC_SPOT, 1, map);
  return 0;
}

static int32_t OcclusionNodeFree(XObject view, int32_t *map) {
  (void)view;
  if (!map)
    return 1;
  return Shade_Unmapped(map + 7, 12) ? Shade_Unmapped(map + OCC_DIST, 8) : 0;
}

static KxResult OcclusionSetup(XObject self, int32_t pass) {
  (void)self, (void)pass;
  occlusionGeneration.fetch_add(1);
  return 0;
}

static int32_t OcclusionOpaque(XObject self) {
  const OcclusionData *d = (const OcclusionData *)XObjectCastTrans(self);
  return d && d->head.alpha1 == 1.0f && d->head.alpha2 == 1.0f ? 1 : 0;
}

static KxResult OcclusionGetVType(XObject self, XObject *out) {
  (void)self;
  return Proc_VTypeOut(PROC_VT_OCCLUSION, out);
}

/* ---- Measurement ---------------------------------------------------------------------------------- */

/* OcclusionRayFrame: see procint.h. */
void OcclusionRayFrame(const OcclusionData *params, Bucket *bucket, const SVPktPosition *position,
                       const SVPktSurfNormal *normal, const SVPktRay *ray, float origin[3], float direction[3],
                       float *spread, float *cavityScale) {
  static const float kZero[3] = {0.0f, 0.0f, 0.0f};
  const float *I = ray ? ray->direction : kZero;
  const float b = -position->bias;
  for (int k = 0; k < 3; k++)
    origin[k] = (float)(position->wPos[k] + (double)(b * I[k]));
  float up[3] = {0.0f, 0.0f, 0.0f};
  const int32_t axis = bucket && bucket->settings ? bucket->settings->upAxis : 1;
  up[axis >= 0 && axis <= 2 ? axis : 1] = 1.0f;
  const float *N = normal->wNorm;
  switch (params->type) {
  case 1:
    memcpy(direction, up, sizeof up);
    break;
  case 2: {
    FVector v = {up[0] - N[0], up[1] - N[1], up[2] - N[2]};
    const FVector n = {N[0], N[1], N[2]};
    VOrthogonalizeF(&v, &n);
    VNormalizeF(&v);
    direction[0] = v.x, direction[1] = v.y, direction[2] = v.z;
    break;
  }
  case 3: {
    const float f = -2.0f * (N[0] * I[0] + N[1] * I[1] + N[2] * I[2]);
    FVector v = {I[0] + N[0] * f, I[1] + N[1] * f, I[2] + N[2] * f};
    VNormalizeF(&v);
    direction[0] = v.x, direction[1] = v.y, direction[2] = v.z;
    break;
  }
  case 4:
  case 5:
  case 6:
  case 8:
    *cavityScale = (float)((double)params->dist * 0.333);
    /* fall through */
  case 7:
    for (int k = 0; k < 3; k++)
      direction[k] = -N[k];
    break;
  default:
    memcpy(direction, N, 3 * sizeof(float));
    break;
  }
  *spread = (double)params->spread < 0.0174 ? 0.0174f : params->spread;
}

/* OcclusionTrace: see procint.h. */
float OcclusionTrace(const OcclusionData *p, OcclusionQuery *q) {
  float d = p->dist;
  if (p->varAmp != 0.0f && p->varScl != 0.0f) {
    const float *x = q->origin;
    double n;
    if (p->type == 1 || p->type == 2)
      n = PNoise3D((double)(x[0] / p->varScl), (double)x[1] * 0.001 / (double)p->varScl,
                   (double)(x[2] / p->varScl));
    else
      n = PNoise3D((double)(x[0] / p->varScl), (double)(x[1] / p->varScl), (double)(x[2] / p->varScl));
    d = (float)((double)p->dist * ((double)(2.0f * p->varAmp) * (n - 0.5) + 1.0));
  }
  switch (p->type) {
  case 4:
  case 5:
  case 6:
  case 8: {
    const float c = RaySampleCavity(q->bucket, q->origin, q->direction, q->normalPacket, p->rays, q->cavityScale,
                                    d, q->spread, p->minAngle, p->maxAngle, q->importance, p->sameSurf, 1);
    const float x = ((float)((double)c * 0.5 * (double)q->cavityScale) - p->minAngle) / (p->maxAngle - p->minAngle);
    if (p->type == 8)
      return 0.5f - 0.5f * x;
    if (p->type == 4)
      return x < 0.0f ? -x : 0.0f;
    if (p->type == 5)
      return x > 0.0f ? x : 0.0f;
    return x < 0.0f ? -x : x > 0.0f ? x : 0.0f;
  }
  case 7: {
    const float c = RaySampleThickness(q->bucket, q->origin, q->direction, q->normalPacket, p->rays, d, q->spread,
                                       p->cutoff, q->importance, p->sameSurf);
    return 1.0f - c / d;
  }
  default: {
    const float c = RaySampleDirOcclusion(q->bucket, q->origin, q->direction, q->normalPacket, p->rays, d,
                                          q->spread, p->cutoff, q->importance, p->sameSurf);
    return 1.0f - c / d;
  }
  }
}

/* Whether the thread's record answers this measurement: same evaluator, origin, direction,
   importance and every parameter the measurement depends on (floats as floats, so a
   not-a-number never matches). */
static int32_t OcclusionCached(const OcclusionThreadCache *c, const void *owner, const OcclusionData *p,
                               const OcclusionQuery *q) {
  const OcclusionData *k = &c->params;
  return c->valid && c->owner == owner && FVecEqual(q->origin, c->origin, 3) &&
         FVecEqual(q->direction, c->direction, 3) && q->importance == c->importance && p->type == k->type &&
         p->rays == k->rays && p->dist == k->dist && p->minAngle == k->minAngle && p->maxAngle == k->maxAngle &&
         p->spread == k->spread && p->sameSurf == k->sameSurf && p->varAmp == k->varAmp &&
         p->varScl == k->varScl && p->cutoff == k->cutoff && p->useCache == k->useCache && p->spot == k->spot;
}

/* The exported object of the sample vector: the bucket's own for its levels, else a new one
   (*made set; released by the caller). */
static XObject OcclusionSampleObject(Bucket *bucket, GV *vector, int32_t *made) {
  *made = 0;
  for (int32_t i = 0; i < BUCKET_DEPTHS; i++)
    if (bucket->depthVectors[i] == vector && bucket->depthExports[i])
      return bucket->depthExports[i];
  *made = 1;
  return GVToExport(vector);
}

typedef KxResult (*CloudLookupFn)(XObject, XObject, void *, int32_t, int32_t, void *);
typedef KxResult (*CloudVisitBoxFn)(XObject, const double *, void *);
enum { CLOUD_LOOKUP = 6, CLOUD_VISIT_BOX = 8 };

/* The occlusion of the polygon hit from the cloud's corners, smoothed over spot.  A sample
   without a hit polygon is measured where it is. */
static float OcclusionFromCloud(const OcclusionData *p, Bucket *bucket, GV *vector, OcclusionQuery *q) {
  int32_t made = 0;
  XObject sample = OcclusionSampleObject(bucket, vector, &made);
  float o = 0.0f;
  OcclusionQuery *outer = tCornerQuery;
  tCornerQuery = q;
  const KxResult code =
      sample ? XCOM_METHOD(p->cloud, CLOUD_LOOKUP, CloudLookupFn)(p->cloud, sample, q, 0, 0, &o) : KXe_BADARG;
  tCornerQuery = outer;
  if (made && sample)
    XObjectRelease(sample);
  if (code != 0)
    o = OcclusionTrace(p, q);
  if (p->spot != 0.0f) {
    double box[6];
    for (int k = 0; k < 3; k++) {
      box[k] = (double)q->origin[k] - (double)p->spot;
      box[3 + k] = (double)q->origin[k] + (double)p->spot;
    }
    q->sum = o, q->weight = 1.0f, q->spotSquared = p->spot * p->spot;
    XCOM_METHOD(p->cloud, CLOUD_VISIT_BOX, CloudVisitBoxFn)(p->cloud, box, q);
    if (q->weight > 1.0f)
      o = q->sum / q->weight;
  }
  return o;
}

/* The per-sample copy of the parameters (the stored values as defaults). */
static void OcclusionReread(OcclusionData *c, XObject nodal, int32_t *map) {
  Proc_RereadPattern(&c->head, nodal, map);
  c->dist = Proc_ChannelFloat(nodal, map, OCC_DIST, c->dist);
  c->spread = Proc_ChannelFloat(nodal, map, OCC_SPREAD, c->spread);
  c->minAngle = Proc_ChannelFloat(nodal, map, OCC_MINANGLE, c->minAngle);
  c->maxAngle = Proc_ChannelFloat(nodal, map, OCC_MAXANGLE, c->maxAngle);
  c->varAmp = Proc_ChannelFloat(nodal, map, OCC_VARAMP, c->varAmp);
  c->varScl = Proc_ChannelFloat(nodal, map, OCC_VARSCL, c->varScl);
  c->cutoff = Proc_ChannelFloat(nodal, map, OCC_CUTOFF, c->cutoff);
  c->spot = Proc_ChannelFloat(nodal, map, OCC_SPOT, c->spot);
  OcclusionBound(c);
}

static void OcclusionEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const OcclusionData *stored = (const OcclusionData *)XObjectCastTrans(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!stored || !out || stored->skipEffect)
    return;
  const OcclusionData *p = stored;
  OcclusionData copy; /* plain data */
  if (in && in->nodalState) {
    copy = *stored;
    OcclusionReread(&copy, nodal, Proc_Map(stored->view));
    p = &copy;
  }
  float o = 1.0f;
  Bucket *bucket = SVGetBucket(vector);
  SVPktPosition *position = SVPositionPacket(vector);
  SVPktSurfNormal *normal = SVSurfNormalPacket(vector);
  if (bucket && position && normal) {
    const SVPktRay *ray = SVRayPacket(vector);
    if (bucket->rayDepth > 8 || (ray && (ray->rayFlags & RAYf_OCCLUSION)))
      return;
    OcclusionQuery q;
    memset(&q, 0, sizeof q);
    q.params = p, q.bucket = bucket;
    q.normalPacket = normal, q.positionPacket = position, q.rayPacket = (SVPktRay *)ray;
    q.importance = ray && !p->useCache ? ray->importance : 1.0f;
    q.cavityScale = 0.000001f;
    OcclusionRayFrame(p, bucket, position, normal, ray, q.origin, q.direction, &q.spread, &q.cavityScale);
    OcclusionThreadCache *cache = gProc.occlusionSlot ? (OcclusionThreadCache *)MTSlotGet(gProc.occlusionSlot) : NULL;
    const int32_t generation = occlusionGeneration.load();
    if (cache && cache->generation < generation)
      cache->valid = 0;
    if (cache && OcclusionCached(cache, stored, p, &q)) {
      o = cache->result;
    } else {
      o = p->useCache ? OcclusionFromCloud(p, bucket, vector, &q) : OcclusionTrace(p, &q);
      if (cache) {
        cache->params = *p;
        cache->owner = stored;
        memcpy(cache->origin, q.origin, sizeof q.origin);
        memcpy(cache->direction, q.direction, sizeof q.direction);
        cache->importance = q.importance;
        cache->result = o;
        cache->valid = 1;
        cache->generation = generation;
      }
    }
  }
  Proc_TwoColor(out, &p->head, Proc_Shape(o, &p->head));
}

TextureEvalMethods gProcOcclusionMethods = {
    NULL, NULL, NULL, OcclusionSetup, Nil_Cleanup, OcclusionEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, OcclusionOpaque, OcclusionGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcOcclusionFuncs = {
    NULL, NULL, NULL, NULL, NULL, OcclusionCreate, OcclusionDeclare, OcclusionNodeFree, NULL, NULL};

/* ---- The cache element ---------------------------------------------------------------------------- */

static KxResult EltPointFactor(XObject self, XObject sample, const float point[12], float *out) {
  (void)self, (void)sample, (void)point;
  *out = 1.0f;
  return 0;
}

static KxResult EltNew(XObject self, XObject sample, XObject *out) {
  (void)self, (void)sample;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  float *payload = (float *)StdAlloc(sizeof(float));
  *payload = 0.0f;
  *out = (XObject)payload;
  if (tCornerQuery)
    tCornerQuery->created += 1.0f;
  CkptEnd();
  return 0;
}

static void EltFree(XObject self, SampleCloudElement *element) {
  (void)self;
  if (element && element->element)
    FreeHeap(element->element, sizeof(float));
}

/* The corner (values: world position 0-2, normal 6-8) measured with the sample's parameters,
   bucket and ray; the sample's position and shading normal restored bit for bit. */
static KxResult EltCompute(XObject self, XObject sample, XObject element, const float values[12], float *flag) {
  (void)self, (void)sample;
  OcclusionQuery *q = tCornerQuery;
  float *payload = (float *)element;
  *flag = 0.0f;
  if (!q || !payload || !q->positionPacket || !q->normalPacket)
    return 0;
  double savedPos[3];
  float savedNorm[3];
  memcpy(savedPos, q->positionPacket->wPos, sizeof savedPos);
  memcpy(savedNorm, q->normalPacket->wNorm, sizeof savedNorm);
  for (int k = 0; k < 3; k++) {
    q->origin[k] = values[k];
    q->positionPacket->wPos[k] = (double)values[k];
    q->normalPacket->wNorm[k] = values[6 + k];
  }
  OcclusionRayFrame(q->params, q->bucket, q->positionPacket, q->normalPacket, q->rayPacket, q->origin, q->direction,
                    &q->spread, &q->cavityScale);
  *payload = OcclusionTrace(q->params, q);
  memcpy(q->positionPacket->wPos, savedPos, sizeof savedPos);
  memcpy(q->normalPacket->wNorm, savedNorm, sizeof savedNorm);
  return 0;
}

/* EltGather: see procint.h (OcclusionGather). */
void OcclusionGather(OcclusionQuery *q, const float p[3], float value) {
  const float dx = p[0] - q->origin[0], dy = p[1] - q->origin[1], dz = p[2] - q->origin[2];
  const float d2 = dx * dx + dy * dy + dz * dz;
  if (d2 < q->spotSquared) {
    const float f = (float)(1.0 - sqrt((double)(d2 / q->spotSquared)));
    q->sum += value * f;
    q->weight += f;
  }
}

static KxResult EltGather(XObject self, void *query, const float position[3], XObject element) {
  (void)self;
  if (query && element)
    OcclusionGather((OcclusionQuery *)query, position, *(const float *)element);
  return 0;
}

static KxResult EltInterpolate(XObject self, void *query, XObject *elements, const float *weights, int32_t count,
                               void *out) {
  (void)self, (void)query;
  float sum = 0.0f;
  for (int32_t i = 0; i < count; i++)
    sum += weights[i] * *(const float *)elements[i];
  *(float *)out = sum;
  return 0;
}

/* The "cloudelement" slots after the system's three, in the cloud's order. */
typedef KxResult (*EltPointFactorFn)(XObject, XObject, const float *, float *);
typedef KxResult (*EltNewFn)(XObject, XObject, XObject *);
typedef void (*EltFreeFn)(XObject, SampleCloudElement *);
typedef KxResult (*EltComputeFn)(XObject, XObject, XObject, const float *, float *);
typedef KxResult (*EltGatherFn)(XObject, void *, const float *, XObject);
typedef KxResult (*EltInterpolateFn)(XObject, void *, XObject *, const float *, int32_t, void *);
static_assert(sizeof(EltPointFactorFn) == sizeof(XCOMMethod), "cloudelement slot");

XCOMMethod gProcOcclusionEltMethods[9] = {NULL,
                                          NULL,
                                          NULL,
                                          (XCOMMethod)(EltPointFactorFn)EltPointFactor,
                                          (XCOMMethod)(EltNewFn)EltNew,
                                          (XCOMMethod)(EltFreeFn)EltFree,
                                          (XCOMMethod)(EltComputeFn)EltCompute,
                                          (XCOMMethod)(EltGatherFn)EltGather,
                                          (XCOMMethod)(EltInterpolateFn)EltInterpolate};
