/*
** Volumes and clipping volumes along a ray: the marched volumes a ray that
** hit nothing passes through, the clipping boundaries that can end a ray
** before its surface hit, and the capping point of a clipped hit.  All of
** it runs on the bucket's worker and only reads the volume cache.
*/
#include <math.h>
#include <string.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "raytrace_private.h"

/* The one segment every clipping-boundary hit names: no vertices, three corners. */
static GeoSegment gClipSegment;

static VolCache *CacheOf(const Bucket *b) { return b ? (VolCache *)b->volumeCache : NULL; }

static int32_t VolumesOff(const Bucket *b) {
  return b && b->settings && b->settings->volumesOff != 0;
}

/* The exported handle of vector among the bucket's levels (the current level first), or null. */
static XObject LevelExport(const Bucket *b, GV *vector) {
  if (b->rayDepth >= 0 && b->rayDepth < BUCKET_DEPTHS && b->depthVectors[b->rayDepth] == vector)
    return b->depthExports[b->rayDepth];
  for (int32_t d = 0; d < BUCKET_DEPTHS; d++)
    if (b->depthVectors[d] == vector)
      return b->depthExports[d];
  return NULL;
}

/* Entry and exit of the query's slab test of box; 1 when the axis intervals overlap. */
static int32_t Slab(const TraceRay *q, const float box[6], float *entry, float *exit) {
  float t0 = -INFINITY, t1 = INFINITY;
  for (int k = 0; k < 3; k++) {
    const float n = (box[q->slabIndex[2 * k]] - q->origin[k]) * q->inverseDirection[k];
    const float f = (box[q->slabIndex[2 * k + 1]] - q->origin[k]) * q->inverseDirection[k];
    t0 = n > t0 ? n : t0;
    t1 = f < t1 ? f : t1;
  }
  *entry = t0;
  *exit = t1;
  return t0 <= t1;
}

/* VolumeBoxTest: see raytrace_private.h. */
int32_t VolumeBoxTest(const void *context, const float box[6]) {
  const VolumeVisitContext *c = (const VolumeVisitContext *)context;
  if (VolumesOff(c->bucket))
    return 0;
  const TraceRay *q = c->query;
  float entry, exit;
  if (!Slab(q, box, &entry, &exit))
    return 0;
  return entry < q->tFar && exit > q->tNear && entry <= c->farLimit && exit >= c->nearLimit;
}

/* The ray's point at distance t, in world space. */
static void PointAt(const TraceRay *q, double t, double p[3]) {
  for (int k = 0; k < 3; k++)
    p[k] = (double)q->worldOrigin[k] + t * q->direction[k];
}

static void ClipBoundary(VolumeVisitContext *c, const VolObject *e, XObject ifc) {
  double t = 0.0;
  int32_t own = 1;
  TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipIntersect)(ifc, e->densitySlice, c->levelExport,
                                                     c->raycastService, &t, &own);
  if (!(t > 0.0 && t < (double)c->farLimit))
    return;
  TraceRay *q = c->query;
  double p[3];
  PointAt(q, t, p);
  /* Only the other volumes are asked: the boundary's own point test may
     answer for it first (a point on it rounds either way) and hide them. */
  void *clipper = NULL;
  if (VolCacheEvalClippingOthers(CacheOf(c->bucket), c->levelExport, p, e->element, &clipper)) {
    /* The boundary point is itself cut away: it only counts as the nearest
       clipped distance, measured from the ray's origin to that point. */
    SVPktClip *clip = SVClipPacket(c->sampleVector);
    const SVPktRay *ray = SVRayPacket(c->sampleVector);
    if (clip && ray) {
      double dd = 0.0;
      for (int k = 0; k < 3; k++)
        dd += (p[k] - ray->origin[k]) * (p[k] - ray->origin[k]);
      const float dist = (float)sqrt(dd);
      if (clip->clipHitDist == 0.0f || clip->clipHitDist > dist) {
        clip->clipHitDist = dist;
        clip->clipItem = clipper;
      }
    }
    return;
  }
  c->farLimit = (float)t;
  q->tFar = (float)t;
  c->capRecord = e->surface;
  if (c->normalPacket) {
    memcpy(c->capGeometricNormal, c->normalPacket->gNorm, sizeof c->capGeometricNormal);
    memcpy(c->capNormal, c->normalPacket->wNorm, sizeof c->capNormal);
  }
}

/* VolumeVisit: see raytrace_private.h. */
int32_t VolumeVisit(void *context, const void *entry) {
  VolumeVisitContext *c = (VolumeVisitContext *)context;
  const VolObject *e = (const VolObject *)entry;
  if (VolumesOff(c->bucket) || (c->requireKind02 && !(e->flags & VOLf_CLIPS)) ||
      (c->clipMode && !(e->flags & VOLf_SURFACE_VOLUME)) ||
      (c->requireVolume && !(e->flags & VOLf_MARCHED)))
    return 0;
  if (!(e->flags & VOLf_UNBOUNDED) && !VolumeBoxTest(c, e->box))
    return 0;
  c->visited++;
  XObject ifc = TableauEltInterface(e->element);
  if (!ifc)
    return 0;
  if (!c->clipMode)
    TBX_CALL(TBXVOLUME, TbxVolume, ifc, March)(ifc, e->densitySlice, e->volumeSlice, c->levelExport,
                                               c->raycastService, c->raymarchService);
  else
    ClipBoundary(c, e, ifc);
  return 0;
}

/* Offers the cache's unbounded records with all of the bits to the visit (when it has any). */
static void OfferUnbounded(VolumeVisitContext *c, const VolCache *cache, uint8_t bits) {
  if (!cache->hasUnbounded)
    return;
  for (const VolObject *o = cache->objects; o; o = o->next)
    if ((o->flags & bits) == bits)
      VolumeVisit(c, o);
}

static void Cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

/* RayClipHitFill: see raytrace_private.h. */
void RayClipHitFill(VolumeVisitContext *c, TraceRay *q, GV *vector) {
  SVPktPosition *pos = SVPositionPacket(vector);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(vector);
  SVPktFacet *facet = SVFacetPacket(vector);
  const SVPktRay *ray = SVRayPacket(vector);
  const float f = ray ? ray->spread * q->tFar + ray->footprint : 0.0f;
  double P[3], O[3];
  PointAt(q, q->tFar, P);
  memcpy(O, P, sizeof O);
  const GeoSurface *s = c->capRecord;
  if (s && (s->flags0 & GEOf0_HAS_XFRM)) {
    /* The boundary's inverse placement at the ray's time, less its moving translation. */
    Matrix inv;
    MatrixInterpolate(&inv, &s->invXfrm0, &s->invXfrm1, q->time);
    double d[3];
    for (int k = 0; k < 3; k++)
      d[k] = P[k] - ((double)s->pos0[k] + ((double)s->pos1[k] - (double)s->pos0[k]) * q->time);
    for (int i = 0; i < 3; i++)
      O[i] = inv.m[i][0] * d[0] + inv.m[i][1] * d[1] + inv.m[i][2] * d[2];
  }
  if (pos) {
    pos->spot = f;
    memcpy(pos->wPos, P, sizeof P);
    memcpy(pos->oPos, O, sizeof O);
  }
  if (nrm) {
    memset(nrm, 0, sizeof *nrm);
    for (int k = 0; k < 3; k++)
      nrm->gNorm[k] = nrm->uNorm[k] = nrm->wNorm0[k] = nrm->wNorm[k] = c->capNormal[k];
  }
  if (facet) {
    FVector a = {c->capNormal[0], c->capNormal[1], c->capNormal[2]};
    FVector dir = {(float)q->direction[0], (float)q->direction[1], (float)q->direction[2]};
    VMagDirF(&dir);
    VOrthogonalizeF(&a, &dir);
    VMagDirF(&a);
    float A[3] = {a.x, a.y, a.z}, B[3];
    Cross(A, c->capNormal, B);
    for (int k = 0; k < 3; k++) {
      facet->facetPos[0][k] = P[k];
      facet->facetPos[1][k] = P[k] + f * A[k];
      facet->facetPos[2][k] = P[k] + f * B[k];
      facet->facetPosA[0][k] = O[k];
      facet->facetPosA[1][k] = O[k] + f * A[k];
      facet->facetPosA[2][k] = O[k] + f * B[k];
    }
    facet->facetFlags = 1;
  }
}

/* RayClipAlong: see raytrace_private.h. */
double RayClipAlong(GV *vector, TraceRay *q) {
  Bucket *b = q->bucket ? q->bucket : SVGetBucket(vector);
  VolCache *cache = CacheOf(b);
  /* Without records there is no boundary to meet: every camera ray of a
     scene without volumes ends here, before the context's set-up. */
  if (!VolCacheHoldsRecords(cache) || !cache->boxTree)
    return 0.0;
  VolumeVisitContext c;
  memset(&c, 0, sizeof c);
  c.sampleVector = vector;
  c.levelExport = LevelExport(b, vector);
  c.raycastService = SVGetRaycast(vector);
  c.bucket = b;
  c.query = q;
  c.farLimit = q->tFar;
  c.nearLimit = q->tNear;
  c.clipMode = 1;
  c.facetPacket = SVFacetPacket(vector);
  c.normalPacket = SVSurfNormalPacket(vector);
  OfferUnbounded(&c, cache, VOLf_SURFACE_VOLUME | VOLf_UNBOUNDED);
  BoxTreeEnumerate(cache->boxTree, &c, VolumeBoxTest, VolumeVisit);
  if (!c.capRecord)
    return 0.0;
  RayClipHitFill(&c, q, vector);
  q->hit.surface = c.capRecord;
  q->hit.segment = &gClipSegment;
  q->hit.backFacing = 0;
  q->hit.coarseTwinHit = 0;
  memset(q->hit.vertices, 0, sizeof q->hit.vertices);
  memset(q->hit.objectToWorld, 0, sizeof q->hit.objectToWorld);
  memset(q->hit.worldToObject, 0, sizeof q->hit.worldToObject);
  for (int i = 0; i < 3; i++)
    q->hit.objectToWorld[i][i] = q->hit.worldToObject[i][i] = 1.0;
  return q->tFar;
}

/* ---- Marched volumes -------------------------------------------------------------------- */

typedef struct VolumetricsState {
  SVPktRay *ray;
  SVPktVolRay *packet;
  float farDistance;       /* the caller's, restored at the end */
  int32_t created;         /* the volume ray was made here */
} VolumetricsState;

/* The end of an evaluation, also when a volume's method raised. */
static void VolumetricsEnd(void *state) {
  VolumetricsState *st = (VolumetricsState *)state;
  if (st->created && st->packet) {
    VRayDestroy(st->packet->vray);
    st->packet->vray = NULL;
  }
  st->created = 0;
  st->ray->farDistance = st->farDistance;
}

static int32_t Finite3(const float c[3]) {
  return isfinite(c[0]) && isfinite(c[1]) && isfinite(c[2]);
}

/* Walks the volumes the ray meets before F into the packet's volume ray; the count visited. */
static int32_t MarchAll(Bucket *b, GV *S, TraceRay *q, float F) {
  VolCache *cache = CacheOf(b);
  SVPktRay *R = SVRayPacket(S);
  VolumeVisitContext c;
  memset(&c, 0, sizeof c);
  c.sampleVector = S;
  c.levelExport = LevelExport(b, S);
  c.raycastService = SVGetRaycast(S);
  c.raymarchService = SVGetRaymarch(S);
  c.query = q;
  c.bucket = b;
  c.facetPacket = SVFacetPacket(S);
  c.normalPacket = SVSurfNormalPacket(S);
  c.farLimit = F;
  c.nearLimit = R->nearDistance;
  c.requireVolume = 1;
  if (cache->boxTree) {
    OfferUnbounded(&c, cache, VOLf_MARCHED | VOLf_UNBOUNDED);
    BoxTreeEnumerate(cache->boxTree, &c, VolumeBoxTest, VolumeVisit);
  } else {
    for (const VolObject *o = cache->objects; o; o = o->next)
      if (o->flags & VOLf_MARCHED)
        VolumeVisit(&c, o);
  }
  return c.visited;
}

/* Lays the flattened volumes over the ray: colour, fog, components, opacity. */
static float Apply(Bucket *b, GV *S, VRay *vray, int32_t mode) {
  SVPktRay *R = SVRayPacket(S);
  double C[3], A[3];
  const double d = VRayFlatten(vray, C, A);
  for (int k = 0; k < 3; k++)
    R->color[k] = (float)((1.0 - A[k]) * R->color[k] + C[k]);
  if (b->fogActive) {
    const float hit = R->distance;
    R->distance = (float)d;
    FogEvaluate(b, R, (const SVPktShadeFog *)b->fog, R->color);
    R->distance = hit;
  }
  SVPktShadeComponents *comp = SVShadeComponentsPacket(S);
  if (comp)
    for (int k = 0; k < 3; k++)
      comp->volumeScattering[k] = (float)C[k];
  if (!Finite3(R->color))
    R->color[0] = R->color[1] = R->color[2] = 0.0f;
  if (mode & 2) {
    SVPktShadeOpacity *op = SVShadeOpacityPacket(S);
    if (op)
      for (int k = 0; k < 3; k++)
        op->opacity[k] = (float)(1.0 - (1.0 - A[k]) * (1.0 - op->opacity[k]));
    if (comp)
      for (int k = 0; k < 3; k++)
        comp->volumeOpacity[k] = (float)A[k];
  }
  return (float)d;
}

/* VolumetricsEvaluate: see raytrace.h. */
float VolumetricsEvaluate(GV *S, float F, int32_t mode, int32_t apply) {
  Bucket *b = S ? SVGetBucket(S) : NULL;
  VolCache *cache = CacheOf(b);
  SVPktRay *R = S ? SVRayPacket(S) : NULL;
  if (!cache || cache->objectCount == 0 || VolumesOff(b) || !R)
    return -1.0f;
  SVPktVolRay *packet = SVVolRayPacket(S);
  if (!packet)
    return -1.0f; /* nowhere for the volumes to add their steps */
  VolumetricsState st = {R, packet, R->farDistance, 0};
  volatile float result = -1.0f;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1.0f;
  }
  CkptArm1(1, VolumetricsEnd, &st);
  R->farDistance = F;
  TraceRay q;
  memset(&q, 0, sizeof q);
  TraceRaySetup(&q, b, R, 0);
  q.tFar = F;
  q.bucket = b;
  q.rayId = (uint32_t)++b->rayCounter;
  if (!packet->vray) {
    packet->vray = VRayCreate();
    st.created = 1;
  }
  packet->mode = mode;
  if (MarchAll(b, S, &q, F) > 0 && apply)
    result = Apply(b, S, packet->vray, mode);
  CkptEnd();
  return result;
}

/* ---- The capping point of a clipped hit ------------------------------------------------- */

/* RayClipIntersection: see raytrace.h. */
void *RayClipIntersection(Bucket *b, SVPktPosition *pos, SVPktSurfNormal *nrm, SVPktRay *R,
                          float *out) {
  const RenderSettings *s = b->settings;
  double depth = 0.0;
  for (int k = 0; k < 3; k++)
    depth += (pos->wPos[k] - s->cameraPosMid[k]) * (double)s->viewForward[k];
  float t = -1.0f;
  /* A point in front of the near-clip plane (the hit acceptance's own test) is capped on it. */
  if (s->clipping != 0.0f && s->clipDistance != 0.0f && depth < (double)s->clipDistance) {
    double dv = 0.0, len = 0.0, u[3];
    for (int k = 0; k < 3; k++) {
      dv += (double)R->direction[k] * (double)s->viewForward[k];
      u[k] = pos->wPos[k] - s->cameraPosMid[k];
      len += u[k] * u[k];
    }
    len = sqrt(len);
    t = (float)((double)s->clipDistance / dv);
    for (int k = 0; k < 3; k++) {
      const double p = s->cameraPosMid[k] + (double)t * (len > 0.0 ? u[k] / len : 0.0);
      pos->wPos[k] = pos->oPos[k] = pos->smoothPos[k] = p;
    }
  } else {
    GV *level = b->rayDepth >= 0 ? b->depthVectors[b->rayDepth] : NULL;
    SVPktClip *clip = level ? SVClipPacket(level) : NULL;
    void *object = clip ? clip->clipItem : NULL;
    GeoSurface *surface = NULL;
    double tt = object ? VolCacheEvalClippingIntersection(CacheOf(b), b->depthExports[b->rayDepth],
                                                          (TableauElt *)object, &surface)
                       : -1.0;
    if (tt != -1.0) {
      t = (float)tt;
      clip->clipDist = t - clip->clipHitDist;
      for (int k = 0; k < 3; k++) {
        const double p = R->origin[k] + tt * (double)R->direction[k];
        pos->wPos[k] = pos->oPos[k] = pos->smoothPos[k] = p;
      }
      float along = 0.0f;
      for (int k = 0; k < 3; k++)
        along += nrm->wNorm[k] * R->direction[k];
      for (int k = 0; k < 3; k++) {
        if (along > 0.0f)
          nrm->wNorm[k] = -nrm->wNorm[k];
        nrm->gNorm[k] = nrm->wNorm0[k] = nrm->wNorm[k];
      }
      *out = t;
      return object;
    }
  }
  for (int k = 0; k < 3; k++)
    nrm->wNorm[k] = nrm->gNorm[k] = nrm->wNorm0[k] = -s->viewForward[k];
  *out = t;
  return NULL;
}
