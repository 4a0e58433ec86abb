/*
** Blob iso-surfaces: the field of a blob element (one smooth bump per
** primitive solid), the stepping through a ray's primitive hits to a
** segment that holds a crossing of the element's level, the bisection of
** that segment, and the blob's answer to the surface query.
**
** Threads: all of this runs on a render worker for one ray; the element is
** only read, the search state lives on the worker's stack and only the
** ray's own sample vector is written.  Failures travel by checkpoints: the
** hit list of a query is freed by an armed clean-up.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/matrix.h>
#include <brevik/polytest.h>
#include <brevik/prim.h>
#include <talmor/rndjob.h>
#include <talmor/svpacket.h>

#include "rvolume/rvolumeint.h"

namespace {

const double kLevelBand = 0.0001;   /* the band around the level a crossing is taken in */
const double kOriginReject = 0.00001;
const int32_t kSampleLimit = 1000, kHalvings = 100;
const uint32_t kRayShading = 0x1900u, kRayInside = 0x400000u, kRayBackOnly = 0x10u;

uint32_t RayFlags(const VBlobSearch *b) { return b->s.ray ? b->s.ray->rayFlags : 0u; }

/* The ray point at distance t. */
void RayPoint(const VBlobSearch *b, double t, double p[3]) {
  const SVPktRay *r = b->s.ray;
  for (int k = 0; k < 3; k++)
    p[k] = r->origin[k] + t * (double)r->direction[k];
}

/* The field at the ray point of distance t (the intervals holding t count). */
double FieldAt(VolumeElt *e, VBlobSearch *b, double t, int32_t early) {
  double p[3];
  RayPoint(b, t, p);
  b->at = t;
  return b->field = VolumeFieldValue(e, b, p, early, 0);
}

/* Hands out the segment [from, to]: the sample's distance and step, the position. */
int32_t Segment(VBlobSearch *b, double from, double to, VolumeSample *sample) {
  sample->distance = from, sample->step = to - from;
  b->s.dist = (float)from, b->s.step = (float)(to - from);
  double p[3];
  RayPoint(b, from, p);
  for (int k = 0; k < 3; k++)
    b->s.pos[k] = (float)p[k];
  b->count++;
  return 1;
}

/* The starting hit and whether the ray starts outside the blob. */
void Start(VolumeElt *e, VBlobSearch *b) {
  const VolumeIntervals *iv = b->s.intervals;
  const VolumeHit *h = iv->primHits;
  const int32_t n = iv->primHitCount;
  int32_t first = 0;
  for (int32_t i = 1; i < n; i++)
    if (h[i].distance > 0.0) {
      first = i - 1;
      break;
    }
  b->hitIndex = first, b->started = 1, b->prevDistance = 0.0;
  if (RayFlags(b) & kRayInside) {
    b->outside = 0;
  } else if (h[first].distance == 0.0) {
    const double next = first + 1 < n ? h[first + 1].distance : 0.0;
    const double here = FieldAt(e, b, 0.0, 0), ahead = FieldAt(e, b, 0.01 * next, 0);
    b->outside = ahead < here;
  } else {
    b->outside = FieldAt(e, b, 0.0, 0) < b->s.level;
  }
}

/* The primitive hits of a ray: each solid's crossings with slice records. */
struct HitWalk {
  VolumeHitList *list;
  BBoxFastRay fast;
  Vector origin, dir;
  float time;
};

int32_t WalkTest(const void *a, const float box[6]) {
  return BBoxRayIntersectTestFast(box, &((const HitWalk *)a)->fast);
}

int32_t WalkVisit(void *a, const void *element) {
  HitWalk *w = (HitWalk *)a;
  const VolumePrim *prim = (const VolumePrim *)element;
  if (!prim->solid)
    return 0;
  PrimHit hits[3];
  const int32_t n = PrimObjIntersectM(prim->solid, &w->origin, &w->dir, w->time, hits, 1);
  for (int32_t i = 0; i < n; i++)
    if (!Volume_AddPrimHit(w->list, (const VolumeHit *)&hits[i]))
      return 1;
  return 0;
}

void FreeHitListArm(void *list) { VolumeHitListFree((VolumeHitList *)list); }

}  // namespace

/*
** VolumeFieldValue: the blob field at the point, the sum over the primitive
** intervals that hold the state's distance of each primitive's bump
** (1 - |q|^2)^3, q being the point in the primitive's frame in units of its
** size (its centre moved by its velocity over a positive motion time).
** With a texture amplitude A the state's density texture (1 without one)
** gives v at q and the bump becomes 2w - 1 + Av - (A - 1); only positive
** bumps count.  earlyExit stops the sum above the level plus the band;
** gather adds each bump's weight times its primitive's values and velocity
** to the particle sample and the weights to the state's weight.
*/
double VolumeFieldValue(VolumeElt *e, VBlobSearch *b, const double point[3], int32_t earlyExit,
                        int32_t gather) {
  (void)e;
  const VolumeIntervals *iv = b->s.intervals;
  if (!iv)
    return 0.0;
  const double limit = b->s.level + kLevelBand, t = b->at;
  const double amplitude = b->s.texAmplitude;
  const float time = b->s.motionTime;
  SVPktParticle *pt = gather ? b->s.particle : NULL;
  double sum = 0.0;
  for (int32_t i = 0; i < iv->primIntervalCount; i++) {
    const VolumePrimInterval *v = &iv->primIntervals[i];
    const VolumePrim *prim = v->prim;
    if (!prim || !prim->solid || prim->size <= 0.0f || t < v->entry || t > v->exit)
      continue;
    Vector c, vel;
    PrimObjPos(prim->solid, &c);
    PrimObjVel(prim->solid, &vel);
    if (time > 0.0f)
      c.x += vel.x * time, c.y += vel.y * time, c.z += vel.z * time;
    Vector d = {point[0] - c.x, point[1] - c.y, point[2] - c.z}, q = d;
    if (PrimObjRotated(prim->solid))
      MatrixMultiply(&q, PrimObjIXfrm(prim->solid), &d);
    q.x /= prim->size, q.y /= prim->size, q.z /= prim->size;
    const double f = 1.0 - (q.x * q.x + q.y * q.y + q.z * q.z);
    if (f <= 0.0)
      continue;
    double w = f * f * f;
    if (amplitude != 0.0) {
      double tex = 1.0;
      if (b->s.densityTexture) {
        const double shift = b->s.offset ? 1024.0 * prim->random : 0.0;
        if (b->s.position)
          b->s.position->oPos[0] = q.x + shift, b->s.position->oPos[1] = q.y + shift,
          b->s.position->oPos[2] = q.z + shift;
        /* The texture sees this primitive's size and id; the gathered sums are kept. */
        SVPktParticle *seen = b->s.particle;
        const float keptSize = seen ? seen->size : 0.0f, keptID = seen ? seen->ID : 0.0f;
        if (seen)
          seen->size = prim->size, seen->ID = prim->random;
        if (b->s.densityPkt)
          b->s.densityPkt->volDensity = 0.0f;
        b->s.densityTexture(b->s.shadeData, b->s.vector);
        if (seen)
          seen->size = keptSize, seen->ID = keptID;
        tex = b->s.densityPkt ? b->s.densityPkt->volDensity : 1.0;
      }
      w = 2.0 * w - 1.0 + amplitude * tex - (amplitude - 1.0);
    }
    if (w <= 0.0)
      continue;
    sum += w;
    if (gather) {
      b->weight += w;
      if (pt) {
        pt->age += (float)(w * prim->time), pt->dissolve += (float)(w * prim->dissolve);
        pt->ID += (float)(w * prim->random), pt->length += (float)(w * prim->third);
        pt->size += (float)(w * prim->size);
        pt->velocity[0] += (float)(w * vel.x), pt->velocity[1] += (float)(w * vel.y);
        pt->velocity[2] += (float)(w * vel.z);
      }
    } else if (earlyExit && sum > limit) {
      break;
    }
  }
  return sum;
}

/*
** VolumeBlobNext: the next segment of the ray between primitive hits (or
** their midpoints) across which the field crosses the level: its start as
** the sample's distance and its length as the step.  The first call picks
** the starting hit and decides whether the ray starts outside.  0 when the
** hits run out or more than 1000 segments were handed out.
*/
int32_t VolumeBlobNext(VolumeElt *e, VBlobSearch *b, VolumeSample *sample) {
  const VolumeIntervals *iv = b->s.intervals;
  if (b->count > kSampleLimit || !iv || iv->primHitCount <= 0)
    return 0;
  if (!b->started)
    Start(e, b);
  const VolumeHit *h = iv->primHits;
  const int32_t n = iv->primHitCount;
  if (b->outside) {
    const double level = b->s.level + kLevelBand;
    for (; b->hitIndex < n; b->hitIndex++) {
      const double d = h[b->hitIndex].distance, prev = b->prevDistance;
      if (d <= 0.0)
        continue;
      if (FieldAt(e, b, d, 1) >= level) {
        b->hitIndex++, b->prevDistance = d;
        return Segment(b, prev, d, sample);
      }
      const double mid = 0.5 * (prev + d);
      if (FieldAt(e, b, mid, 1) >= level) {
        b->hitIndex++, b->prevDistance = d;
        return Segment(b, prev, mid, sample);
      }
      b->prevDistance = d;
    }
    return 0;
  }
  const double level = b->s.level - kLevelBand;
  if (!b->inside) {
    while (b->hitIndex < n && FieldAt(e, b, fmax(h[b->hitIndex].distance, 0.0), 1) < level)
      b->hitIndex++;
    if (b->hitIndex >= n)
      return 0;
    b->prevDistance = fmax(h[b->hitIndex].distance, 0.0);
    b->hitIndex++;
  }
  for (; b->hitIndex < n; b->hitIndex++) {
    const double d = h[b->hitIndex].distance, prev = b->prevDistance;
    const double mid = 0.5 * (prev + d);
    if (FieldAt(e, b, mid, 1) <= level) {
      b->hitIndex++, b->prevDistance = d;
      return Segment(b, prev, mid, sample);
    }
    if (FieldAt(e, b, d, 1) <= level) {
      b->hitIndex++, b->prevDistance = d;
      return Segment(b, prev, d, sample);
    }
    b->prevDistance = d;
  }
  return 0;
}

/*
** SegmentFindRoot: bisects the stepper's segment to the crossing of the
** level (within the band, at most 100 halvings) and records its distance
** and position; for rays that shade (flags 0x1900) also the particle
** values gathered there and the normal, the field's falling gradient by
** one-sided differences over a thousandth of the segment, turned toward
** the ray for a crossing seen from inside unless the ray has flag
** 0x400000.  Returns 1 with a crossing, 0 without: the hits run out, the
** bisection does not settle, the crossing lies at the ray's origin, the
** gradient vanishes, or a back-faces-only ray (0x10) meets a front face.
** A crossing at the origin ends the search at once: the stepper would only
** offer the same segment again.
*/
int32_t SegmentFindRoot(VolumeElt *e, VBlobSearch *b) {
  b->inside = 0, b->field = 0.0;
  VolumeSample sample;
  memset(&sample, 0, sizeof sample);
  if (!VolumeBlobNext(e, b, &sample))
    return 0;
  b->inside = 1;
  const double level = b->s.level;
  double lo = sample.distance, hi = sample.distance + sample.step, mid = lo;
  int32_t settled = 0;
  for (int32_t k = 0; k < kHalvings && !settled; k++) {
    mid = 0.5 * (lo + hi);
    const double f = FieldAt(e, b, mid, 1);
    if (fabs(f - level) < kLevelBand)
      settled = 1;
    else if (b->outside ? f < level : f > level)
      lo = mid;
    else
      hi = mid;
  }
  if (!settled || mid < kOriginReject) {
    b->inside = 0;
    return 0;
  }
  b->hitDistance = mid;
  RayPoint(b, mid, b->hitPos);
  const uint32_t flags = RayFlags(b);
  if (!(flags & kRayShading))
    return 1;
  SVPktParticle *pt = b->s.particle;
  if (pt) {
    memset(pt->velocity, 0, sizeof pt->velocity);
    pt->ID = pt->length = pt->size = pt->dissolve = pt->age = 0.0f;
  }
  b->weight = 0.0, b->at = mid;
  const double here = VolumeFieldValue(e, b, b->hitPos, 0, 1);
  const double h = 0.001 * sample.step;
  double n[3] = {0, 0, 0};
  for (int k = 0; k < 3 && h != 0.0; k++) {
    double p[3] = {b->hitPos[0], b->hitPos[1], b->hitPos[2]};
    p[k] -= h;
    n[k] = (here - VolumeFieldValue(e, b, p, 0, 0)) / -h;
  }
  const double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  const float *dir = b->s.context->dir;
  const double facing = n[0] * dir[0] + n[1] * dir[1] + n[2] * dir[2];
  if (facing < 0.0 && (flags & kRayBackOnly))
    return 0;
  b->facing = facing < 0.0 ? 0 : 1;
  if (b->weight > 0.0 && pt) {
    const float inv = (float)(1.0 / b->weight);
    for (int k = 0; k < 3; k++)
      pt->velocity[k] *= inv;
    pt->ID *= inv, pt->length *= inv, pt->size *= inv, pt->dissolve *= inv, pt->age *= inv;
  }
  if (len == 0.0)
    return 0;
  const double sign = b->facing && !(flags & kRayInside) ? -1.0 : 1.0;
  for (int k = 0; k < 3; k++)
    b->hitNormal[k] = sign * n[k] / len;
  return 1;
}

/*
** Voxel_ISurfRender: the distance along the context's ray to the blob's
** first crossing of its level over the intervals (0 without one); for rays
** that shade, the crossing's normal in the first four normals of the
** cleared surface normal packet.  The context's density slice (its first
** caller value), when it has one, is the field's density texture.
*/
double Voxel_ISurfRender(VolumeElt *e, VolumeRayContext *c, VolumeIntervals *iv) {
  VBlobSearch b;
  memset(&b, 0, sizeof b);
  GV *vector = c->vector;
  b.s.vector = vector, b.s.bucket = c->bucket, b.s.element = e, b.s.intervals = iv;
  b.s.context = c, b.s.ray = c->ray;
  b.s.position = vector ? SVPositionPacket(vector) : NULL;
  b.s.densityPkt = vector ? SVDensityPacket(vector) : NULL;
  b.s.particle = vector ? SVParticleSample(vector) : NULL;
  b.s.normal = vector ? SVSurfNormalPacket(vector) : NULL;
  b.s.level = fminf(fmaxf(c->level, 0.001f), 0.999f);
  b.s.texAmplitude = c->texAmplitude, b.s.texScale = c->texScale, b.s.offset = c->offset;
  b.s.motionTime = c->bucket ? c->bucket->time : 0.0f;
  if (c->callerValue1)
    b.s.densityTexture = VolumeDensityTexture, b.s.shadeData = c;
  if (!SegmentFindRoot(e, &b))
    return 0.0;
  if ((RayFlags(&b) & kRayShading) && b.s.normal) {
    SVPktSurfNormal *n = b.s.normal;
    memset(n, 0, sizeof *n);
    float *four[4] = {n->gNorm, n->uNorm, n->wNorm0, n->wNorm};
    for (float *v : four)
      for (int k = 0; k < 3; k++)
        v[k] = (float)b.hitNormal[k];
  }
  return b.hitDistance;
}

/*
** VolumeBlobClipHit: a blob's surface query.  Nothing when the element has
** no main primitive or the ray may not see it; otherwise the primitive hits
** along the sample's ray (the particle primitives whose boxes it crosses,
** or the main primitive), paired into intervals, give the iso-surface's
** distance (0 when it misses) and the own-surface flag 1.  The caller
** value is the element's density slice (the field's texture) or null.  A failure to
** grow the hit list propagates with the list freed.
*/
void VolumeBlobClipHit(VolumeElt *e, GV *vector, void *callerValue, double *distance,
                       int32_t *own) {
  SVPktRay *ray = vector ? SVRayPacket(vector) : NULL;
  if (!e || !e->mainPrim || !ray || VolumeRayIgnored(e, ray, SVGetBucket(vector)))
    return;
  VolumeRayContext c;
  VolumeRayContextInit(&c, e, vector, callerValue, NULL);
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  list.context = &c;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeHitListArm, &list);
  VolumeHitListInit(&list);
  HitWalk w;
  memset(&w, 0, sizeof w);
  w.list = &list;
  memcpy(w.fast.origin, c.origin, sizeof c.origin), memcpy(w.fast.invDir, c.invDir, sizeof c.invDir);
  memcpy(w.fast.dir, c.dir, sizeof c.dir), memcpy(w.fast.slot, c.slot, sizeof c.slot);
  w.fast.farLimit = c.farDistance > 0.0f ? c.farDistance : 1e30f, w.fast.nearLimit = 0.0f;
  w.origin.x = ray->origin[0], w.origin.y = ray->origin[1], w.origin.z = ray->origin[2];
  w.dir.x = ray->direction[0], w.dir.y = ray->direction[1], w.dir.z = ray->direction[2];
  w.time = c.bucket ? c.bucket->time : 0.0f;
  if (e->prims)
    BoxTreeEnumerate(e->prims, &w, WalkTest, WalkVisit);
  else
    WalkVisit(&w, e->mainPrim);
  if (list.primHitCount > 0) {
    VolumeIntervals iv;
    VolumeHitIntervals(&list, &iv, c.dir);
    if (distance)
      *distance = Voxel_ISurfRender(e, &c, &iv);
  }
  CkptEnd();
  if (own)
    *own = 1;
}
