/*
** Fur guides: the guide sets of furred surfaces, either clump guides
** scattered over the surface itself and grown by the strand generator, or
** guide curves chained from the curve pieces of a guide surface, moved
** onto the nearest furred vertex of their mesh bin and measured; their
** preparation when a furred surface is validated, the lookup of the set a
** surface uses and the guide dump on "geoGuides".
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/octree.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <brevik/xcom.h>
#include <brevik/zone.h>

#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

#include "rndr/geocache_private.h"

static void DestroyCloud(void *cloud) { SurfaceCloudDestroy((SurfaceCloud *)cloud); }

/* A guide vertex from the calling thread's slot owning its ref, motion and vf blocks. */
static GeoVert *GuideVertex(GeoSurface *s) {
  GeoVert *v = GeoVertAlloc(s->cache);
  v->ref = (float *)BZAlloc(s->refPool);
  if (!v->ref) {
    v->ref = v->pos;
    GeoVertListFree(s->cache, v);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  v->owned |= GEOVf_REF;
  v->motion = (float *)BZAlloc(s->refPool);
  v->vf = (float *)BZAlloc(s->vfPool);
  if (v->motion)
    v->owned |= GEOVf_MOTION;
  if (v->vf)
    v->owned |= GEOVf_VF;
  if (!v->motion || !v->vf) {
    GeoVertRelease(s->cache, s, v);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  return v;
}

/*
** GeoGuideAddRoot (surface, 12 values: position, reference position,
** normal, motion): a root vertex appended to the surface's set (which
** exists): the roots array made (100 entries) or doubled when full, the
** octree made on the first root and the root entered by its reference
** position.  Raises 0x80000002 (the set as before, but for a made array).
*/
GeoVert *GeoGuideAddRoot(GeoSurface *s, const double values[]) {
  GeoGuideSet *set = s->guides;
  if (!set->roots) {
    set->roots = (GeoVert **)StdAlloc(100 * sizeof *set->roots);
    set->capacity = 100;
    set->count = set->builtCount = 0;
  }
  if (set->count >= set->capacity) {
    set->roots = (GeoVert **)StdRealloc(set->roots, (size_t)set->capacity * sizeof *set->roots,
                                        (size_t)set->capacity * 2 * sizeof *set->roots);
    set->capacity *= 2;
  }
  if (!set->octree) {
    set->octree = OctreeCreate(4, NULL);
    if (!set->octree)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  GeoVert *v = GuideVertex(s);
  for (int k = 0; k < 3; k++) {
    v->pos[k] = (float)values[k];
    v->ref[k] = (float)values[3 + k];
    v->normal[k] = (float)values[6 + k];
    v->motion[k] = (float)values[9 + k];
    v->base[k] = v->pos[k];
  }
  set->roots[set->count++] = v;
  const FVector p = {v->ref[0], v->ref[1], v->ref[2]};
  OctreeAddPoint(set->octree, &p, v);
  return v;
}

int32_t GeoGuidePoint(void *data, const double values[]) {
  GeoFurContext *ctx = (GeoFurContext *)data;
  *ctx->vertTail = GeoGuideAddRoot(ctx->surface, values);
  if (!ctx->triangleActive)
    return 0;
  if (CKPT_BEGIN())
    return (int32_t)CkptLatchCode();
  FurGrowStrand(ctx, ctx->segment, ctx->surface, ctx->gv, values, ctx->vertTail);
  CkptEnd();
  return 0;
}

void GeoGuidesScatterSegment(GeoFurContext *ctx, SurfaceCloud *cloud, GeoSegment *g, GeoSurface *s) {
  GeoPoly *next = NULL;
  for (GeoPoly *p = g->firstPoly; p; p = next) {
    next = p->next;
    ctx->triangle = p;
    GeoFurCorners(s, p, ctx);
    if (s->displaceSlice && s->displaceDist > 0.0f)
      GeoFurFaceNormal(s, p, ctx);
    if (!GeoPolyIsCurvePiece(p)) {
      ctx->triangleActive = 1;
      SurfaceCloudTriangle(cloud, ctx->cornerF[0], ctx->cornerF[1], ctx->cornerF[2]);
    }
  }
}

/* The guide dump: every guide from its root, positions and fur vectors. */
static void DumpGuides(const GeoGuideSet *set) {
  if (!DBtest("geoGuides"))
    return;
  DBprintf("GeoSurface guides:%d\n", set->count);
  for (int32_t i = 0; i < set->count; i++) {
    DBprintf("guide:%d\n", i);
    for (const GeoVert *v = set->roots[i]; v; v = v->next) {
      const float *f = v->vf;
      DBprintf("    %f %f %f\t%f %f %f\n", (double)v->pos[0], (double)v->pos[1], (double)v->pos[2],
               f ? (double)f[0] : 0.0, f ? (double)f[1] : 0.0, f ? (double)f[2] : 0.0);
    }
  }
}

/* A failed scatter: the surface keeps no set; one this call made is freed. */
typedef struct ScatterUndo {
  GeoSurface *surface;
  int32_t made;
} ScatterUndo;
static void ScatterFailed(void *data) {
  ScatterUndo *u = (ScatterUndo *)data;
  GeoGuideSet *set = u->surface->guides;
  u->surface->guides = NULL;
  if (u->made)
    GeoGuideSetFree(u->surface, set);
}

/*
** GeoGuidesScatter (context, surface): the clump guides of a surface whose
** set has none yet: roots scattered over its triangles with the guide
** spacing (clumpDensity^2 / guideSpacing^2 per unit area, no collision),
** each grown into a guide curve by the strand generator; the set marked
** complete and dumped.  Raises (the surface then holds no set).
*/
void GeoGuidesScatter(GeoFurContext *ctx, GeoSurface *s) {
  if (s->guides && s->guides->count > 0)
    return;
  GeoSegment *entry = ctx->segment;
  GeoVert *rootSlot = NULL;
  ScatterUndo undo = {s, 0};
  if (CKPT_BEGIN()) {
    ctx->segment = entry;
    CkptPropagate();
    return;
  }
  CkptArm1(0, ScatterFailed, &undo);
  if (!s->guides) {
    s->guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
    undo.made = 1;
  }
  ctx->buildingGuides = 1;
  ctx->vertTail = &rootSlot;
  const float gsp = s->guideSpacing;
  ctx->densityScale = gsp > 0.0f ? 1.0f / (gsp * gsp) : 0.0f;
  const int32_t nFeat = s->nFeat > 0 ? s->nFeat : 0;
  if (gsp > 0.0f) {
    SurfaceCloud *cloud =
        SurfaceCloudCreate(12 + nFeat, 3, (double)gsp, 0.2 * (double)gsp, GeoFurDensity, GeoGuidePoint, ctx);
    if (!cloud)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, DestroyCloud, cloud);
    SurfaceCloudSetSeed(cloud, s->furSeed);
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
      ctx->segment = g;
      GeoGuidesScatterSegment(ctx, cloud, g, s);
    }
  }
  s->guides->flags |= GEO_GUIDES_COMPLETE;
  DumpGuides(s->guides);
  CkptEnd();
  ctx->segment = entry;
}

/* Reference positions equal within the comparison tolerance. */
static int SameRef(const GeoVert *a, const GeoVert *b) {
  const float *ra = a->ref ? a->ref : a->pos, *rb = b->ref ? b->ref : b->pos;
  return a == b || FVecEqual(ra, rb, 3);
}

/* A copy of x appended behind the guide's last vertex l; l's normal and the copy's point from l to it. */
static GeoVert *AppendCopy(GeoSurface *s, GeoVert *l, const GeoVert *x) {
  GeoVert *v = GuideVertex(s);
  const float *rx = x->ref ? x->ref : x->pos;
  const float *mx = x->motion ? x->motion : kGeoZeroMotion;
  for (int k = 0; k < 3; k++) {
    v->pos[k] = x->pos[k];
    v->ref[k] = rx[k];
    v->normal[k] = x->normal[k];
    v->motion[k] = mx[k];
    v->base[k] = x->base[k];
  }
  l->next = v;
  FVector d = {v->pos[0] - l->pos[0], v->pos[1] - l->pos[1], v->pos[2] - l->pos[2]};
  VNormalizeF(&d);
  l->normal[0] = v->normal[0] = d.x;
  l->normal[1] = v->normal[1] = d.y;
  l->normal[2] = v->normal[2] = d.z;
  return v;
}

static GeoVert *NewGuide(GeoSurface *s, const GeoVert *a) {
  const float *ra = a->ref ? a->ref : a->pos;
  const float *ma = a->motion ? a->motion : kGeoZeroMotion;
  double values[12];
  for (int k = 0; k < 3; k++) {
    values[k] = a->pos[k];
    values[3 + k] = ra[k];
    values[6 + k] = a->normal[k];
    values[9 + k] = ma[k];
  }
  return GeoGuideAddRoot(s, values);
}

/*
** GeoGuidesFromCurves (segment, surface): the curve pieces of one segment
** of a guide surface chained into guide curves (a piece continues into the
** next polygon when that starts at its end or at an equal reference
** position; anything else ends the chain), appended to the surface's set.
** Raises 0x80000002.
*/
void GeoGuidesFromCurves(GeoSegment *g, GeoSurface *s) {
  if (!s->guides)
    return;
  const GeoPoly *prevPiece = NULL;
  GeoVert *last = NULL;
  for (GeoPoly *p = g->firstPoly; p; p = p->next) {
    if (!GeoPolyIsCurvePiece(p)) {
      prevPiece = NULL;
      continue;
    }
    GeoVert *a = p->v[0], *b = p->v[1];
    const GeoPoly *q = p->next;
    const int continues = q && SameRef(q->v[0], b);
    if (prevPiece && last && SameRef(prevPiece->v[1], a))
      last = AppendCopy(s, last, a);
    else
      last = NewGuide(s, a);
    if (!continues)
      last = AppendCopy(s, last, b);
    prevPiece = continues ? p : NULL;
  }
}

/*
** GeoGuidesAnchor (guide surface, vector, interface form): every guide of
** the surface's set moved so its root lands on the nearest vertex (by
** reference position) of another surface of its mesh bin whose segment box
** holds the root, the root's normal that vertex's, the length and arc
** parameters measured, and the root entered in the emptied octree again;
** a guide without such a vertex stays, unmeasured and not entered.
*/
void GeoGuidesAnchor(GeoSurface *S, GV *sample, XObject form) {
  (void)sample;
  (void)form;
  GeoGuideSet *set = S->guides;
  GeoCache *c = S->cache;
  if (!set)
    return;
  if (set->octree)
    OctreeClear(set->octree);
  for (int32_t i = 0; i < set->count; i++) {
    GeoVert *r = set->roots[i];
    const float *rr = r->ref ? r->ref : r->pos;
    GeoVert *best = NULL;
    float bestD = 0.0f;
    int exact = 0;
    for (uint32_t j = 0; c && j < c->surfaces.count && !exact; j++) {
      GeoSurface *T = (GeoSurface *)c->surfaces.elements[j];
      if (T == S || !GeoSameObject(T->meshBin, S->meshBin) || (GeoFlags5(T) & GEOf5_GROUP))
        continue;
      for (GeoSegment *g = (GeoSegment *)T->segments; g && !exact; g = g->next) {
        if (!GeoSegmentLoaded(g)) /* a reload may be filling it without the lock */
          continue;
        int inside = 1;
        for (int k = 0; k < 3; k++)
          inside &= !(g->box[k] > r->pos[k]) && !(g->box[3 + k] < r->pos[k]);
        if (!inside)
          continue;
        for (GeoVert *v = g->firstVert; v; v = v->next) {
          const float *rv = v->ref ? v->ref : v->pos;
          const float dx = rv[0] - rr[0], dy = rv[1] - rr[1], dz = rv[2] - rr[2];
          const float d = dx * dx + dy * dy + dz * dz;
          if (!best || d < bestD) {
            best = v;
            bestD = d;
          }
          if (d == 0.0f) {
            exact = 1;
            break;
          }
        }
      }
    }
    if (!best)
      continue;
    FVector n = {best->normal[0], best->normal[1], best->normal[2]};
    VNormalizeF(&n);
    r->normal[0] = n.x, r->normal[1] = n.y, r->normal[2] = n.z;
    const float *wr = best->ref ? best->ref : best->pos;
    float dp[3], dr[3];
    for (int k = 0; k < 3; k++)
      dp[k] = best->pos[k] - r->pos[k], dr[k] = wr[k] - rr[k];
    for (GeoVert *v = r; v; v = v->next)
      for (int k = 0; k < 3; k++) {
        v->pos[k] += dp[k];
        if (v->ref != v->pos)
          v->ref[k] += dr[k];
      }
    double L = 0.0;
    for (GeoVert *v = r; v->next; v = v->next) {
      const double dx = v->next->pos[0] - v->pos[0], dy = v->next->pos[1] - v->pos[1],
                   dz = v->next->pos[2] - v->pos[2];
      L += sqrt(dx * dx + dy * dy + dz * dz);
    }
    double along = 0.0;
    for (GeoVert *v = r; v; v = v->next) {
      /* A guide of no length keeps arc parameter 0 throughout. */
      if (v->vf)
        v->vf[1] = L > 0.0 ? (float)(along / L) : 0.0f;
      if (v->next) {
        const double dx = v->next->pos[0] - v->pos[0], dy = v->next->pos[1] - v->pos[1],
                     dz = v->next->pos[2] - v->pos[2];
        along += sqrt(dx * dx + dy * dy + dz * dz);
      }
    }
    if (r->vf)
      r->vf[0] = (float)L;
    if (set->octree) {
      const FVector p = {r->ref[0], r->ref[1], r->ref[2]};
      OctreeAddPoint(set->octree, &p, r);
    }
    if ((float)L > set->maxGuideLength)
      set->maxGuideLength = (float)L;
  }
  set->flags |= GEO_GUIDES_ANCHORED;
}

/*
** GeoSurfaceFindGuides (surface, shader type key): the surface's own set
** when it has guides (a set not complete is reported and still used); else
** the set of the first candidate (its proxy parent's children, or the
** cache's root surfaces) of the same mesh bin and shader type key whose set
** has guides; else null.
*/
GeoGuideSet *GeoSurfaceFindGuides(GeoSurface *s, int32_t shaderTypeKey) {
  if (s->guides && s->guides->count > 0) {
    if (!(s->guides->flags & GEO_GUIDES_COMPLETE))
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", 18238, "", "");
    return s->guides;
  }
  GeoSurface *c = s->proxyParent ? (GeoSurface *)s->proxyParent->segments
                                 : (s->cache ? s->cache->firstSurface : NULL);
  for (; c; c = c->next)
    if (GeoSameObject(c->meshBin, s->meshBin) && c->guides && c->guides->count > 0 &&
        c->shaderTypeKey == shaderTypeKey)
      return c->guides;
  return NULL;
}

int32_t GeoSameObject(const void *a, const void *b) { return a == b; }

/* The guide-surface search met a set still being built: reported, and the set is used. */
static void IncompleteSetCheck(void) { DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", 18290, "", ""); }

/* A candidate's set whose building failed: freed, and the candidate holds none. */
static void DropGuidesAction(void *surface) {
  GeoSurface *c = (GeoSurface *)surface;
  GeoGuideSet *set = c->guides;
  c->guides = NULL;
  GeoGuideSetFree(c, set);
}

/* The guide set of a guided candidate made from its curve pieces.  Raises; the candidate keeps none. */
static void BuildCurveGuides(GeoSurface *c, GV *gv, XObject form) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  c->guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
  CkptArm1(0, DropGuidesAction, c);
  if (!c->segments)
    GeoSurfaceGenerateSegments(c);
  for (GeoSegment *g = (GeoSegment *)c->segments; g; g = g->next) {
    if (!(GeoSegFlags(g) & GEOSf_DISPLACED))
      GeoSegmentDisplace(g, c, NULL, 0);
    GeoGuidesFromCurves(g, c);
  }
  c->guides->builtCount = c->guides->count;
  GeoGuidesAnchor(c, gv, form);
  c->guides->flags |= GEO_GUIDES_COMPLETE;
  c->guides->source = c;
  CkptEnd();
}

/*
** GeoSurfaceFindGuideSurface (guided surface, sample vector, its interface
** form): the set the surface uses when it has one (reported when not
** complete); else the candidates in order (the children of the surface's
** proxy parent, else the cache's surfaces): non-instances of the surface's
** mesh bin, a guided one without a set getting its set from its curves
** now; the first whose set has guides and whose shader type key is the
** surface's answers.  Null otherwise.  Raises 0x80000002.
*/
GeoGuideSet *GeoSurfaceFindGuideSurface(GeoSurface *s, GV *gv, XObject form) {
  if (!(s->flags3 & GEOf3_GUIDED))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SVPktShaderType *type = gv ? SVShaderType(gv) : NULL;
  if (type)
    type->shaderSelect = (uint32_t)s->shaderTypeKey;
  GeoGuideSet *found = GeoSurfaceFindGuides(s, s->shaderTypeKey);
  if (found) {
    if (!(found->flags & GEO_GUIDES_COMPLETE))
      IncompleteSetCheck();
    CkptEnd();
    return found;
  }
  GeoSurface *c = s->proxyParent ? (GeoSurface *)s->proxyParent->segments
                                 : (s->cache ? s->cache->firstSurface : NULL);
  for (; c; c = c->next) {
    if (c->master || !GeoSameObject(c->meshBin, s->meshBin))
      continue;
    if (!c->guides && (c->flags3 & GEOf3_GUIDED))
      BuildCurveGuides(c, gv, form);
    if (c->guides && c->guides->builtCount != 0 && c->shaderTypeKey == s->shaderTypeKey) {
      found = c->guides;
      break;
    }
  }
  CkptEnd();
  return found;
}

static void FreeUVArrays(void *packet, int32_t n) { SVPositionUVFree((SVPktPosition *)packet, n); }
static void FreeCorner(void *block, size_t size) { FreeHeap(block, size); }

/* A block of n values of size bytes, freed when the frame ends.  Raises. */
static void *FrameBlock(size_t n, size_t size) {
  void *b = StdAlloc(n * size);
  CkptArm2PS(1, FreeCorner, b, n * size);
  return b;
}

/*
** GeoSurfacePrepareFurGuides (surface): in a checkpoint frame, a sample
** vector of the surface (geometry packet, per-UV arrays, shutter-open
** transform; all released at the end); a guided surface without a complete
** set looks for its guide surface, any other with a segment holding
** vertices scatters its clump guides.  Raises 0x80000002.
*/
void GeoSurfacePrepareFurGuides(GeoSurface *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject form = NULL;
  GV *gv = GeoSurfaceProbeVector(s, RenderBucketVectorType(), &form);
  SVPktGeometry *geo = SVGeometryPacket(gv);
  if (geo)
    geo->surface = s;
  const int32_t nFeat = s->nFeat > 0 ? s->nFeat : 0;
  SVPktPosition *pos = SVPositionPacket(gv);
  if (pos) {
    SVPositionUVNew(pos, nFeat);
    CkptArm2PI(1, FreeUVArrays, pos, nFeat);
  }
  SVPktXfrm *x = SVTransformPacket(gv);
  if (x) {
    x->matrix = s->xfrm0;
    x->invMatrix = s->invXfrm0;
    for (int k = 0; k < 3; k++) {
      x->scale[k] = s->scale0[k];
      x->offset[k] = s->pos0[k];
    }
  }
  const GeoGuideSet *g = s->guides;
  if ((s->flags3 & GEOf3_GUIDED) && (!g || !(g->flags & GEO_GUIDES_COMPLETE))) {
    GeoSurfaceFindGuideSurface(s, gv, form);
  } else {
    GeoSegment *first = (GeoSegment *)s->segments;
    while (first && !GeoSegmentLoaded(first))
      first = first->next;
    if (first) {
      GeoFurContext ctx;
      memset(&ctx, 0, sizeof ctx);
      ctx.gv = gv;
      ctx.gvExport = form;
      ctx.segment = first;
      ctx.surface = s;
      for (int k = 0; k < 3; k++) {
        ctx.cornerF[k] = (float *)FrameBlock((size_t)nFeat + 12, sizeof(float));
        ctx.cornerD[k] = (double *)FrameBlock((size_t)nFeat + 12, sizeof(double));
      }
      ctx.threadIndex = 0;
      ctx.randomCounter = 123;
      GeoGuidesScatter(&ctx, s);
    }
  }
  CkptEnd();
}
