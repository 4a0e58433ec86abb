/*
** Batch hits to shading input: one slot of a ray batch written into the
** packets of a sample vector, or into a deferred sample of bucket
** rendering.  Both follow the single-ray hit fill, with these differences:
** the world position is always the ray's point (UV-space surfaces too, and
** the geometry packet's side flag with it); the detail is filled whatever
** the ray flags; an element surface's normal comes from the hit.  The
** deferred form keeps floats, takes no strand values or facet, leaves a
** zero geometric normal as it is and always turns back-facing normals.
**
** A conversion works on the slot in place (a copy of its 570 bytes per
** hit cost more than the rest of the element path): the kernels' back-face
** bias comes off the distance, and the distance and the weights the hit
** fill writes are put back before it returns, so converting the slot again
** gives the same answer.
*/
#include <string.h>

#include "talmor/svpacket.h"
#include "raytrace_private.h"

namespace {

/* The element words of the "particleSample" packet a clip or element hit
   keeps, in the order of TraceHit.particleValues. */
const int kParticleWords[5] = {18, 12, 0, 1, 2};

/* What a conversion changes in its slot, put back by Restore. */
struct SlotKeep {
  float tFar;
  float weights[3];
};

/* The slot's query with the back-face bias taken off its distance. */
inline TraceRay *Unbiased(RayBatch *batch, int32_t index, SlotKeep *keep) {
  TraceRay *q = &batch->rays[index];
  keep->tFar = q->tFar;
  memcpy(keep->weights, q->weights, sizeof keep->weights);
  if (q->hit.backFacing)
    q->tFar = (float)((double)q->tFar - RAY_BACKFACE_BIAS);
  return q;
}

inline void Restore(TraceRay *q, const SlotKeep *keep) {
  q->tFar = keep->tFar;
  memcpy(q->weights, keep->weights, sizeof q->weights);
}

/* An element surface's normal: the hit's, into world space on a placed
   surface (the transpose of worldToObject, in doubles). */
inline void ElementNormal(const TraceRay *q, float n[3]) {
  const TraceHit *h = &q->hit;
  if (!(h->surface->flags0 & GEOf0_HAS_XFRM)) {
    memcpy(n, h->weights, 3 * sizeof(float));
    return;
  }
  double r[3];
  for (int i = 0; i < 3; i++)
    r[i] = h->worldToObject[0][i] * (double)h->weights[0] + h->worldToObject[1][i] * (double)h->weights[1] +
           h->worldToObject[2][i] * (double)h->weights[2];
  for (int i = 0; i < 3; i++)
    n[i] = (float)r[i];
}

inline void RayPoint(const TraceRay *q, double p[3]) {
  for (int k = 0; k < 3; k++)
    p[k] = (double)q->origin[k] + (double)q->tFar * q->direction[k];
}

}  // namespace

/* RayBatchHitToSampleVector: see raytrace.h. */
int32_t RayBatchHitToSampleVector(Bucket *bucket, RayBatch *batch, int32_t index, SVPktRay *ray,
                                  SVPktPosition *pos, SVPktSurfNormal *nrm, SVPktParticle *ps,
                                  SVPktFacet *facet, SVPktGeometry *geo) {
  (void)bucket;
  const TraceRay *slot = &batch->rays[index];
  for (int k = 0; k < 3; k++) {
    ray->origin[k] = (double)slot->origin[k];
    ray->direction[k] = (float)slot->direction[k];
  }
  GeoSurface *s = slot->hit.surface;
  if (!s)
    return 0;
  SlotKeep keep;
  TraceRay *q = Unbiased(batch, index, &keep);
  geo->surface = s;
  geo->segment = q->hit.segment;
  geo->sideFlag = (uint32_t)q->hit.backFacing;
  if (!(s->flags4 & GEOf4_OWN_NORMAL)) {
    RayHitFillSurface(q, geo, pos, nrm, ps, facet, RAYHIT_RAY_POSITION | RAYHIT_RAW_FALLBACK);
    Restore(q, &keep);
    return 1;
  }
  RayPoint(q, pos->wPos);
  memcpy(pos->oPos, pos->wPos, sizeof pos->oPos);
  memcpy(pos->smoothPos, pos->wPos, sizeof pos->smoothPos);
  memset(pos->wVel, 0, sizeof pos->wVel);
  memset(nrm->strandTangent, 0, sizeof nrm->strandTangent);
  float n[3];
  ElementNormal(q, n);
  memcpy(nrm->gNorm, n, sizeof n);
  memcpy(nrm->uNorm, n, sizeof n);
  memcpy(nrm->wNorm0, n, sizeof n);
  memcpy(nrm->wNorm, n, sizeof n);
  if (ps) {
    uint32_t *w = (uint32_t *)ps;
    for (int k = 0; k < 5; k++)
      w[kParticleWords[k]] = q->hit.particleValues[k];
  }
  Restore(q, &keep);
  return 1;
}

namespace {

/* The conversion of one slot, inlined into both entries. */
__attribute__((always_inline)) inline int32_t HitToDeferred(Bucket *bucket, RayBatch *batch, int32_t index,
                                                            DeferredSample *d) {
  const TraceRay *slot = &batch->rays[index];
  d->rayId = slot->rayId;
  GeoSurface *s = slot->hit.surface;
  if (!s)
    return 0;
  SlotKeep keep;
  TraceRay *q = Unbiased(batch, index, &keep);
  d->surface = s;
  d->segment = q->hit.segment;
  d->backFacing = (int16_t)q->hit.backFacing;
  if (s->flags4 & GEOf4_OWN_NORMAL) {
    double p[3];
    RayPoint(q, p);
    /* An element's own words, as the packet holds them for a single ray. */
    memcpy(d->particleValues, q->hit.particleValues, sizeof d->particleValues);
    memset(d->particleVelocity, 0, sizeof d->particleVelocity);
    memset(d->vertices, 0, sizeof d->vertices);
    for (int k = 0; k < 3; k++)
      d->worldPosition[k] = d->objectPosition[k] = d->shadingPosition[k] = (float)p[k];
    memset(d->motionVector, 0, sizeof d->motionVector);
    memset(d->tangent, 0, sizeof d->tangent);
    ElementNormal(q, d->smoothNormal);
    memcpy(d->geometricNormal, d->smoothNormal, sizeof d->geometricNormal);
    Restore(q, &keep);
    return 1;
  }
  (void)bucket;
  RayHitFillDeferred(q, d);
  Restore(q, &keep);
  return 1;
}

}  // namespace

/* RayBatchHitToDeferredSample: see raytrace.h. */
int32_t RayBatchHitToDeferredSample(Bucket *bucket, RayBatch *batch, int32_t index, DeferredSample *d) {
  return HitToDeferred(bucket, batch, index, d);
}

/* RayBatchHitsToDeferredSamples: see raytrace.h. */
int32_t RayBatchHitsToDeferredSamples(Bucket *bucket, RayBatch *batch, int32_t count, DeferredSample *const *records) {
  int32_t hits = 0;
  for (int32_t i = 0; i < count; i++)
    hits += HitToDeferred(bucket, batch, i, records[i]);
  return hits;
}
