/*
** Fur placement on segments: the first time a ray or a bucket reaches a
** segment of a furred surface, strand roots are scattered over its
** triangles by a surface cloud with the density the fur slice answers, a
** strand is grown from every root, and the strand polygons replace the
** triangles.  The same context and callbacks serve the clump guides.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/mt.h>
#include <brevik/octree.h>
#include <brevik/vector.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* The frame's fur spacing factor: the frame settings always set it to 1. */
#define FUR_SPACING_FACTOR 1.0f

static void FreeUVArrays(void *packet, int32_t n) { SVPositionUVFree((SVPktPosition *)packet, n); }
static void FreeBlock(void *block, size_t size) { FreeHeap(block, size); }
static void ReleaseForm(void *form) { XObjectRelease((XObject)form); }
static void DestroyCloud(void *cloud) { SurfaceCloudDestroy((SurfaceCloud *)cloud); }

void GeoFurEvaluate(GeoSurface *s, GV *gv) {
  if (s->furSlice)
    TBX_CALL(TBXSLICE, TbxSlice, s->furSlice, Evaluate)(s->furSlice, gv);
}


void GeoPolyRelease(GeoCache *cache, GeoPoly *p) {
  p->next = NULL;
  GeoPolyListFree(cache, p);
}

void GeoFurCorners(GeoSurface *s, GeoPoly *t, GeoFurContext *ctx) {
  const int32_t nFeat = s->nFeat > 0 ? s->nFeat : 0;
  SVPktFacet *facet = ctx->gv ? SVFacetPacket(ctx->gv) : NULL;
  for (int i = 0; i < 3; i++) {
    const GeoVert *v = t->v[i];
    float *f = ctx->cornerF[i];
    double *d = ctx->cornerD[i];
    const float *ref = v->ref ? v->ref : v->pos;
    const float *motion = v->motion ? v->motion : kGeoZeroMotion;
    for (int k = 0; k < 3; k++) {
      f[k] = v->pos[k];
      f[3 + k] = ref[k];
      f[6 + k] = v->normal[k];
      f[9 + k] = motion[k];
    }
    for (int32_t k = 0; k < nFeat; k++)
      f[12 + k] = v->features ? v->features[k] : 0.0f;
    for (int32_t k = 0; k < 12 + nFeat; k++)
      d[k] = (double)f[k];
    if (v->owned & GEOVf_REF)
      ctx->ownRef = 1;
    if (facet)
      for (int k = 0; k < 3; k++) {
        facet->facetPos[i][k] = (double)v->pos[k];
        facet->facetPosA[i][k] = (double)ref[k];
        facet->facetPosB[i][k] = (double)ref[k];
      }
  }
  if (facet)
    facet->facetFlags = 0;
}

void GeoFurFaceNormal(GeoSurface *s, GeoPoly *t, GeoFurContext *ctx) {
  (void)s;
  const float *p0 = t->v[0]->pos, *p1 = t->v[1]->pos, *p2 = t->v[2]->pos;
  FVector a = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  FVector b = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  FVector n = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  VNormalizeF(&n);
  ctx->faceNormal[0] = n.x, ctx->faceNormal[1] = n.y, ctx->faceNormal[2] = n.z;
}

/* The corner's world position: object space moved by the shutter-open transform when there is one. */
static void WorldPoint(const GeoSurface *s, const float p[3], double out[3]) {
  if (!(s->flags0 & GEOf0_HAS_XFRM)) {
    for (int k = 0; k < 3; k++)
      out[k] = (double)p[k];
    return;
  }
  const Matrix *m = &s->xfrm0;
  for (int k = 0; k < 3; k++)
    out[k] = m->m[k][0] * p[0] + m->m[k][1] * p[1] + m->m[k][2] * p[2] + (double)s->pos0[k];
}

/*
** GeoFurInView (surface, triangle): true when the fur of the triangle may
** reach the view cone (widened by 1.2): the sphere around its centroid
** holding its corners, the fur reach and half a strand width is tested
** against the cone; a camera inside the sphere, or an undefined angle,
** gives true.
*/
int32_t GeoFurInView(GeoSurface *s, GeoPoly *t) {
  const RenderSettings *f = s->frame;
  if (!f)
    return 1;
  double w[3][3], c[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    WorldPoint(s, t->v[i]->pos, w[i]);
    for (int k = 0; k < 3; k++)
      c[k] += w[i][k] / 3.0;
  }
  double r = 0.0;
  for (int i = 0; i < 3; i++) {
    const double d = sqrt((w[i][0] - c[0]) * (w[i][0] - c[0]) + (w[i][1] - c[1]) * (w[i][1] - c[1]) +
                          (w[i][2] - c[2]) * (w[i][2] - c[2]));
    r = d > r ? d : r;
  }
  FVector toC = {(float)(c[0] - f->cameraPos[0][0]), (float)(c[1] - f->cameraPos[0][1]),
                 (float)(c[2] - f->cameraPos[0][2])};
  const double d = sqrt((double)toC.x * toC.x + (double)toC.y * toC.y + (double)toC.z * toC.z);
  const double R = (double)s->furReach + (double)s->furHalfWidth + r;
  if (R > d)
    return 1;
  VNormalizeF(&toC);
  const FVector axis = {f->viewForward[0], f->viewForward[1], f->viewForward[2]};
  const double a = (double)VAngleF(&axis, &toC, 0);
  const double h = acos((double)f->cosHalfDiagonal);
  return !(a - atan(R / d) > 1.2 * h);
}

/* A density that is not a finite non-negative number scatters nothing (the cloud could not end). */
static inline float SaneDensity(double d) { return d >= 0.0 && d < 3.0e38 ? (float)d : 0.0f; }

float GeoFurDensity(void *data, const float v[]) {
  GeoFurContext *ctx = (GeoFurContext *)data;
  GeoSurface *s = ctx->surface;
  GV *gv = ctx->gv;
  SVPktSurfNormal *nrm = SVSurfNormalPacket(gv);
  SVPktPosition *pos = SVPositionPacket(gv);
  SVPktRay *ray = SVRayPacket(gv);
  SVPktParticle *ps = SVParticleSample(gv);
  FurParms *P = (FurParms *)SVFurParms(gv);
  SVPktDisplace *disp = SVDisplace(gv);
  if (!P)
    return 0.0f;
  ctx->randomCounter = s->furSeed;
  if (ps) {
    memset(ps, 0, sizeof *ps);
    ps->ID = Jitter3F(v[3], v[4], v[5], (uint32_t)s->furSeed);
  }
  ctx->randomCounter++;
  double world[3] = {(double)v[0], (double)v[1], (double)v[2]};
  float n[3] = {v[6], v[7], v[8]};
  if (s->flags0 & GEOf0_HAS_XFRM) {
    WorldPoint(s, v, world);
    const Matrix *m = &s->xfrm0;
    float t[3];
    for (int k = 0; k < 3; k++)
      t[k] = (float)(m->m[k][0] * n[0] + m->m[k][1] * n[1] + m->m[k][2] * n[2]);
    memcpy(n, t, sizeof n);
  }
  const int displaced = s->displaceSlice && s->displaceDist > 0.0f;
  if (displaced)
    memcpy(n, ctx->faceNormal, sizeof n);
  if (pos) {
    for (int k = 0; k < 3; k++) {
      pos->wPos[k] = world[k];
      pos->oPos[k] = (double)v[3 + k];
    }
    const int32_t nFeat = ctx->segment ? ctx->segment->nFeat : s->nFeat;
    if (pos->vmapValues && nFeat > 0) {
      for (int32_t k = 0; k < nFeat; k++) {
        pos->vmapValues[k] = v[12 + k];
        pos->uvDelta[k] = 0.0f;
      }
      for (int32_t j = 0; s->uvGradient && j < s->nDerivPairs; j++) {
        const int32_t k = s->uvGradient[j];
        if (k < 0 || k + 7 >= nFeat)
          continue;
        for (int h = 0; h < 2; h++) {
          const float *src = v + 12 + k + 2 + 3 * h;
          FVector dv = {src[0], src[1], src[2]};
          pos->uvDerivLen[k + h] = VMagDirF(&dv);
          pos->uvDeriv[k + h] = dv;
        }
      }
    }
    pos->spot = 0.5f * s->furSpacing;
  }
  if (nrm) {
    memcpy(nrm->gNorm, n, sizeof n);
    memcpy(nrm->wNorm0, n, sizeof n);
    memcpy(nrm->wNorm, n, sizeof n);
  }
  if (ps) {
    memcpy(ps->ptVectorA, n, sizeof n);
    memset(ps->ptWordsA, 0, sizeof ps->ptWordsA);
  }
  if (ray) {
    const double *cam = s->frame ? s->frame->cameraPos[0] : NULL;
    FVector d;
    float *dc = &d.x;
    for (int k = 0; k < 3; k++) {
      ray->origin[k] = cam ? cam[k] : 0.0;
      dc[k] = (float)(world[k] - ray->origin[k]);
    }
    ray->distance = VMagDirF(&d);
    ray->direction[0] = d.x, ray->direction[1] = d.y, ray->direction[2] = d.z;
    ray->bucketWord = ctx->threadIndex;
  }
  if (disp) {
    disp->dispVectorLock = 0;
    disp->maxDisp = s->displaceDist;
  }
  P->density = 0.0f;
  GeoFurEvaluate(s, gv);
  if (ctx->buildingGuides == 1)
    return SaneDensity((double)ctx->densityScale * P->clumpDensity * P->clumpDensity);
  if (!(P->lengthValue >= 0.001f * s->furSpacing))
    return 0.0f;
  return SaneDensity((double)ctx->densityScale * P->density);
}

int32_t GeoFurPoint(void *data, const double values[]) {
  GeoFurContext *ctx = (GeoFurContext *)data;
  if (CKPT_BEGIN())
    return (int32_t)CkptLatchCode();
  FurGrowStrand(ctx, ctx->segment, ctx->surface, ctx->gv, values, ctx->vertTail);
  CkptEnd();
  return 0;
}

/* The skip of a segment whose fur cannot be evaluated: its polygons released, its vertices kept. */
static void ReleaseAllPolygons(GeoSegment *g, GeoCache *c) {
  int32_t n = 0;
  GeoPoly *p = g->firstPoly;
  while (p) {
    GeoPoly *next = p->next;
    GeoPolyRelease(c, p);
    n++;
    p = next;
  }
  if (n != g->nPols)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", 18577, "", "");
  g->firstPoly = g->lastPoly = NULL;
  g->nPols = 0;
  GeoSegFlagsSet(g, GEOSf_FUR_DONE);
}

/* What a failed placement gives back: the strand polygons made, the counts at entry, the segment. */
typedef struct PlaceUndo {
  GeoFurContext *ctx;
  int32_t nVrts, nPols;
} PlaceUndo;

static void PlaceFailed(void *data) {
  PlaceUndo *u = (PlaceUndo *)data;
  GeoFurContext *ctx = u->ctx;
  GeoSegment *g = ctx->segment;
  if (!g)
    return;
  GeoPolyListFree(g->surface->cache, ctx->polyHead);
  ctx->polyHead = ctx->polyTail = NULL;
  if (ctx->vertTail && *ctx->vertTail)
    g->lastVert = *ctx->vertTail;
  g->nVrts = u->nVrts;
  g->nPols = u->nPols;
  GeoSegmentEvict(g);
}

/*
** GeoSegmentPlaceFur (segment, surface, sample vector, thread index,
** vertex-tail slot): the placement worker, under the cache lock.  Raises:
** the segment is then evicted (no geometry, furDone clear, the surface's
** counts lowered by what it held at entry); a render abort during the
** scatter evicts it the same way without raising.
*/
void GeoSegmentPlaceFur(GeoSegment *g, GeoSurface *s, GV *gv, int32_t threadIndex, GeoVert **tail) {
  FurParms *P = (FurParms *)SVFurParms(gv);
  if (!P || (GeoSegFlags(g) & GEOSf_FUR_DONE))
    return;
  GeoCache *c = s->cache;
  /* The frame's actions run before the jump, while these records are alive. */
  GeoFurContext context;
  PlaceUndo undoRecord;
  GeoFurContext *ctx = &context;
  PlaceUndo *undo = &undoRecord;
  memset(ctx, 0, sizeof *ctx);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  undo->ctx = ctx;
  undo->nVrts = g->nVrts;
  undo->nPols = g->nPols;
  ctx->segment = g;
  ctx->vertTail = tail;
  CkptArm1(0, PlaceFailed, undo);
  XObject form = GVToExport(gv);
  if (form)
    CkptArm1(1, ReleaseForm, form);
  int skip = !(s->furReach > 0.0f) || !(s->furSpacing > 0.0f);
  if (!skip)
    GeoFurEvaluate(s, gv);
  int32_t curves = 0, triangles = 0;
  for (GeoPoly *p = g->firstPoly; p; p = p->next)
    (GeoPolyIsCurvePiece(p) ? curves : triangles)++;
  const int guided = (s->flags3 & GEOf3_GUIDED) != 0;
  if (curves && !guided) {
    CkptEnd();
    return;
  }
  if (curves && !triangles)
    skip = 1;
  if (skip) {
    ReleaseAllPolygons(g, c);
    CkptEnd();
    return;
  }
  ctx->gv = gv;
  ctx->gvExport = form;
  ctx->surface = s;
  ctx->threadIndex = threadIndex;
  ctx->randomCounter = 123;
  const int32_t nFeat = s->nFeat > 0 ? s->nFeat : 0;
  for (int k = 0; k < 3; k++) {
    ctx->cornerF[k] = (float *)StdAlloc(((size_t)nFeat + 12) * sizeof(float));
    CkptArm2PS(1, FreeBlock, ctx->cornerF[k], ((size_t)nFeat + 12) * sizeof(float));
    ctx->cornerD[k] = (double *)StdAlloc(((size_t)nFeat + 12) * sizeof(double));
    CkptArm2PS(1, FreeBlock, ctx->cornerD[k], ((size_t)nFeat + 12) * sizeof(double));
  }
  if (guided || s->guides) {
    const SVPktShaderType *type = SVShaderType(gv);
    ctx->guides = GeoSurfaceFindGuides(s, type ? (int32_t)type->shaderSelect : 0);
  }
  P->grow = 0;
  P->clumpsLocked = 0;
  if (s->furSlice) {
    GeoFurEvaluate(s, gv);
    s->furSpacing = P->spacing * FUR_SPACING_FACTOR * ((s->flags3 & GEOf3_COARSE) ? 2.0f : 1.0f);
  }
  if (P->grow && s->furSpacing > 0.0f) {
    const float sp = s->furSpacing;
    ctx->densityScale = 1.0f / (sp * sp);
    SurfaceCloud *cloud = SurfaceCloudCreate(12 + nFeat, 3, 3.0 * sp, sp, GeoFurDensity, GeoFurPoint, ctx);
    if (!cloud)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, DestroyCloud, cloud);
    SurfaceCloudSetSeed(cloud, s->furSeed);
    if (P->style == 3)
      SurfaceCloudSetCollision(cloud, sp);
    GeoPoly *next = NULL;
    for (GeoPoly *p = g->firstPoly; p; p = next) {
      next = p->next;
      if (GeoPolyIsCurvePiece(p))
        continue;
      ctx->triangle = p;
      if (P->viewCull && !GeoFurInView(s, p)) {
        if (!(s->flags1 & GEOf1_VIEW_CULLED)) {
          s->flags1 |= GEOf1_VIEW_CULLED;
          c->viewDependent = 1;
        }
        continue;
      }
      GeoFurCorners(s, p, ctx);
      if (s->displaceSlice && s->displaceDist > 0.0f)
        GeoFurFaceNormal(s, p, ctx);
      SurfaceCloudTriangle(cloud, ctx->cornerF[0], ctx->cornerF[1], ctx->cornerF[2]);
      if (PreviewIsAborted())
        break;
    }
  }
  /* A render abort during the scatter left strands out: the segment is given back whole, so
     the next use reloads and grows it as an uninterrupted growth would. */
  if (GeoBuildAborted(c) && !(s->flags1 & GEOf1_MERGED)) {
    PlaceFailed(undo);
    CkptEnd();
    return;
  }
  /* The sampled triangles (and the curve pieces beside them) give way to the strands. */
  GeoPoly *p = g->firstPoly;
  while (p) {
    GeoPoly *next = p->next;
    GeoPolyRelease(c, p);
    g->nPols--;
    p = next;
  }
  g->firstPoly = ctx->polyHead;
  g->lastPoly = ctx->polyTail;
  ctx->polyHead = ctx->polyTail = NULL;
  GeoSegFlagsSet(g, GEOSf_FUR_DONE);
  g->loadStamp = MTIncrement(&c->loadClock);
  CkptEnd();
}

/*
** GeoSegmentGenerateFur (segment, surface, thread index): grows the fur
** of one segment once (until it is evicted), under the cache lock: an
** evicted segment is reloaded, the triangles are scattered with strand
** roots and replaced by the strands, furDone is set (a render abort
** leaves it clear: before the work the segment is untouched, during it the
** segment is evicted; a preview abort keeps the partial fur and clears the
** cache's complete), and the counts of the surface,
** its instances and the cache follow.  A surface without fur or reach
** only gets furDone.  Raises 0x80000002 or the slice's failure: the
** segment is then evicted and the lock left.
*/
void GeoSegmentGenerateFur(GeoSegment *g, GeoSurface *s, int32_t threadIndex) {
  if (!(s->flags1 & GEOf1_FUR) || !(s->furReach > 0.0f)) {
    GeoSegFlagsSet(g, GEOSf_FUR_DONE);
    return;
  }
  GeoSegmentReload(g, s);
  GeoCache *c = s->cache;
  int32_t nV = 0, nP = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSlotFor(c);
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  if ((GeoSegFlags(g) & GEOSf_FUR_DONE) || (GeoBuildAborted(c) && !(s->flags1 & GEOf1_MERGED))) {
    CkptEnd();
    return;
  }
  GV *gv = GeoSurfaceProbeVector(s, RenderBucketVectorType(), NULL);
  SVPktRay *ray = SVRayPacket(gv);
  if (ray)
    ray->bucketWord = threadIndex;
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
  GeoVert *tail = g->lastVert;
  GeoSegmentPlaceFur(g, s, gv, threadIndex, &tail);
  if (!g->firstVert) {
    /* Given back by a render abort: nothing is furred, the next call grows it again. */
    g->lastVert = NULL;
    CkptEnd();
    return;
  }
  g->lastVert = tail;
  if (!PreviewIsAborted())
    GeoSegFlagsSet(g, GEOSf_FUR_DONE);
  else
    c->complete = 0;
  nV = g->nVrts - nV, nP = g->nPols - nP;
  CkptEnd();
  if (nV || nP)
    GeoSurfaceAddCounts(s, nV, nP);
}
