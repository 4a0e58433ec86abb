/*
** Segment displacement: a displaced surface's segment is refined against
** the camera, then every vertex is moved from its base position by the
** clamped offset its displacement slice answers, once per segment until it
** is evicted or invalidated.  Also the iterator over a root surface's
** instances and shading dependants.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/matrix.h>
#include <brevik/mt.h>
#include <brevik/vector.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

static void FreeUVArrays(void *packet, int32_t n) { SVPositionUVFree((SVPktPosition *)packet, n); }

/* The world position of a vertex's base, as sampling sees it. */
static void BaseWorld(const GeoSurface *s, const GeoVert *v, double out[3]) {
  if (!(s->flags0 & GEOf0_HAS_XFRM)) {
    for (int k = 0; k < 3; k++)
      out[k] = (double)v->base[k];
    return;
  }
  FVector p = {v->base[0], v->base[1], v->base[2]}, w;
  MatrixMultiplyF(&w, &s->xfrm0, &p);
  out[0] = (double)(w.x + s->pos0[0]);
  out[1] = (double)(w.y + s->pos0[1]);
  out[2] = (double)(w.z + s->pos0[2]);
}

/* Normalises a feature triple into a derivative vector; its former length returned. */
static float Derivative(const float *f, FVector *out) {
  out->x = f[0], out->y = f[1], out->z = f[2];
  return VMagDirF(out);
}

/*
** GeoVertSetSample (vertex, surface, sample vector, thread index,
** footprint): fills the vector's normal, position and ray packets for the
** vertex (packets the vector lacks are skipped).  Raises nothing.
*/
void GeoVertSetSample(const GeoVert *v, const GeoSurface *s, GV *gv, int32_t threadIndex,
                      float footprint) {
  SVPktSurfNormal *n = SVSurfNormalPacket(gv);
  SVPktPosition *p = SVPositionPacket(gv);
  SVPktRay *r = SVRayPacket(gv);
  double world[3];
  BaseWorld(s, v, world);
  if (p) {
    for (int k = 0; k < 3; k++) {
      p->wPos[k] = world[k];
      p->oPos[k] = (double)v->ref[k];
    }
    const int32_t nFeat = s->nFeat;
    if (p->vmapValues && v->features) {
      for (int32_t i = 0; i < nFeat; i++) {
        p->vmapValues[i] = v->features[i];
        p->uvDelta[i] = 0.0f;
      }
      /* A map's derivatives sit in the features after its UV pair: read them only where they are. */
      for (int32_t j = 0; s->uvGradient && j < s->nDerivPairs; j++) {
        const int32_t k = s->uvGradient[j];
        if (k < 0 || k + 7 >= nFeat)
          continue;
        p->uvDerivLen[k] = Derivative(v->features + k + 2, &p->uvDeriv[k]);
        p->uvDerivLen[k + 1] = Derivative(v->features + k + 5, &p->uvDeriv[k + 1]);
      }
    }
    p->spot = footprint;
  }
  if (n) {
    memcpy(n->gNorm, v->normal, 12);
    memcpy(n->wNorm0, v->normal, 12);
    memcpy(n->wNorm, v->normal, 12);
  }
  if (r) {
    const double *cam = s->frame ? s->frame->cameraPos[0] : NULL;
    FVector d;
    float *dc = &d.x;
    for (int k = 0; k < 3; k++) {
      r->origin[k] = cam ? cam[k] : 0.0;
      dc[k] = (float)(world[k] - r->origin[k]);
    }
    r->distance = VMagDirF(&d);
    r->direction[0] = d.x, r->direction[1] = d.y, r->direction[2] = d.z;
    r->bucketWord = threadIndex; /* the thread index is its bucket record's */
  }
}

/*
** GeoSurfaceAddCounts (surface, vertices, polygons): a segment's count
** changes added to the surface, to each instance that follows it and, for
** each of them, to the cache's totals, under the render lock.
*/
void GeoSurfaceAddCounts(GeoSurface *s, int32_t dv, int32_t dp) {
  GeoCache *c = s->cache;
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  s->nVrts += dv;
  s->nPols += dp;
  c->nVrts += dv;
  c->nPols += dp;
  GeoIterator it;
  GeoIteratorInit(&it, s, 0);
  for (GeoSurface *i = GeoIteratorNext(&it); i; i = GeoIteratorNext(&it)) {
    i->nVrts += dv;
    i->nPols += dp;
    c->nVrts += dv;
    c->nPols += dp;
  }
  if (lock)
    MTLockUnlock(lock);
}

/*
** Refines the segment until a pass adds nothing, an abort, or a merged
** surface (never refined).  A refinement that alone has grown the cache by
** more than its whole memory limit cannot fit: it stops with 0x80000002
** (so a zero rate cannot split until memory runs out).
*/
static void Refine(GeoSegment *g, GeoSurface *s) {
  GeoCache *c = s->cache;
  GeoVert *cursor = g->lastVert;
  const uint64_t start = GeoCacheMemoryUsage(c);
  for (;;) {
    if (PreviewIsAborted() || GeoBuildAborted(c) || (s->flags1 & GEOf1_MERGED))
      break;
    const int32_t more = GeoSegmentSplitPass(g, s->frame, &cursor);
    g->lastVert = cursor;
    if (!more)
      break;
    if (c->memLimit && GeoCacheMemoryUsage(c) - start > c->memLimit)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  g->lastVert = cursor;
  GeoSegFlagsSet(g, GEOSf_TESSELLATED);
  g->loadStamp = MTIncrement(&c->loadClock);
}

/*
** GeoSegmentDisplace (segment, surface, bucket or null, thread index):
** once per segment, under the cache lock: an evicted segment reloaded (first), its
** triangles refined (when not yet), every vertex moved from its base by the
** displacement slice's offset clamped to displaceDist per component, the
** displaced flag set (left clear by an abort), the counts of the surface,
** its instances and the cache raised by what refinement added.  Raises
** 0x80000002 or the slice's failure: the lock is left, the flag stays
** clear and the counts unchanged.
*/
void GeoSegmentDisplace(GeoSegment *g, GeoSurface *s, void *bucket, int32_t threadIndex) {
  if (!s->elt)
    return;
  /* Returns once the segment is loaded: a reload on another thread is waited for. */
  GeoSegmentReload(g, s);
  const float d = s->displaceDist;
  if (d == 0.0f) {
    GeoSegFlagsSet(g, GEOSf_DISPLACED);
    return;
  }
  GeoCache *c = s->cache;
  int32_t nV = 0, nP = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSlotFor(c);
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  if ((GeoSegFlags(g) & GEOSf_DISPLACED) || GeoBuildAborted(c)) {
    CkptEnd();
    return;
  }
  XObject form = NULL;
  GV *gv = GeoSurfaceProbeVector(s, RenderBucketVectorType(), &form);
  SVPktRay *ray = SVRayPacket(gv);
  if (ray)
    ray->bucketWord = threadIndex;
  if (bucket)
    SVSetBucket(gv, (Bucket *)bucket);
  SVPktGeometry *geo = SVGeometryPacket(gv);
  if (geo)
    geo->surface = s;
  SVPktPosition *pos = SVPositionPacket(gv);
  const int32_t nFeat = g->nFeat > 0 ? g->nFeat : 0;
  if (pos) {
    SVPositionUVNew(pos, nFeat);
    CkptArm2PI(1, FreeUVArrays, pos, nFeat);
  }
  SVPktXfrm *x = SVTransformPacket(gv);
  if (x) {
    MatrixCopy(&x->matrix, &s->xfrm0);
    MatrixCopy(&x->invMatrix, &s->invXfrm0);
    for (int k = 0; k < 3; k++) {
      x->scale[k] = s->scale0[k];
      x->offset[k] = (double)s->pos0[k];
    }
  }
  nV = g->nVrts, nP = g->nPols;
  if (!(GeoSegFlags(g) & GEOSf_TESSELLATED))
    Refine(g, s);
  SVPktDisplace *disp = SVDisplace(gv);
  const int merged = (s->flags1 & GEOf1_MERGED) != 0;
  for (GeoVert *v = g->firstVert; v; v = v->next) {
    if (!merged && (PreviewIsAborted() || GeoBuildAborted(c)))
      break;
    GeoVertSetSample(v, s, gv, threadIndex, 0.0f);
    float off[3] = {0.0f, 0.0f, 0.0f};
    if (disp) {
      memset(disp->dispVector, 0, sizeof disp->dispVector);
      memset(disp->dispVectorDir, 0, sizeof disp->dispVectorDir);
      disp->dispHeight = 0.0f;
      disp->dispVectorLock = 0;
      disp->maxDisp = d;
      if (s->displaceSlice)
        TBX_CALL(TBXSLICE, TbxSlice, s->displaceSlice, Evaluate)(s->displaceSlice, gv);
      memcpy(off, disp->dispVector, sizeof off);
    }
    for (int k = 0; k < 3; k++) {
      const float o = off[k] > d ? d : (off[k] > -d ? off[k] : -d);
      v->pos[k] = v->base[k] + o;
    }
  }
  nV = g->nVrts - nV, nP = g->nPols - nP;
  if (!PreviewIsAborted()) {
    if (merged || !GeoBuildAborted(c))
      GeoSegFlagsSet(g, GEOSf_DISPLACED);
  } else {
    c->complete = 0;
  }
  CkptEnd();
  if (nV || nP)
    GeoSurfaceAddCounts(s, nV, nP);
}

void GeoIteratorInit(GeoIterator *it, GeoSurface *root, int32_t mode) {
  it->root = root;
  it->current = NULL;
  it->index = 0;
  it->mode = mode;
}

GeoSurface *GeoIteratorNext(GeoIterator *it) {
  if (it->mode == 0) {
    GeoSurface *next = (it->current ? it->current : it->root)->next;
    it->current = next && next->master == it->root ? next : NULL;
    return it->current;
  }
  if (it->mode != 1)
    return NULL;
  GeoCache *c = it->root->cache;
  if (!it->current)
    it->index = 0;
  while (c && (uint32_t)it->index < c->surfaces.count) {
    GeoSurface *s = (GeoSurface *)c->surfaces.elements[it->index++];
    it->current = s;
    if (s->master == it->root || s->shadingSource == it->root)
      return s;
  }
  it->current = NULL;
  return NULL;
}

/*
** GeoCacheDisplace (cache): the cache's abort word reset, then every
** segment of every surface displaced and furred.  Raises.
*/
void GeoCacheDisplace(GeoCache *c) {
  if (c->abortFlag)
    __atomic_store_n(c->abortFlag, 0, __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < c->surfaces.count; i++)
    GeoSurfaceDisplaceAndFurAll((GeoSurface *)c->surfaces.elements[i]);
}
