/*
** Fur guides: their preparation when a furred surface is validated (the
** guide surface of a guided surface, or the clump guides scattered over
** the surface itself) and the guide-surface search.
**
** Not yet complete: the guides themselves (scatter, curves, anchoring and
** the lookup of a surface's set) come with the fur guides; until then a
** built set holds no guides.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/xcom.h>

#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

#include "rndr/geocache_private.h"

/* GeoGuidesScatter (fur context, surface) (not yet complete): no clump guides. */
void GeoGuidesScatter(GeoFurContext *context, GeoSurface *s) {
  (void)context;
  (void)s;
}

/* GeoGuidesFromCurves (segment, surface) (not yet complete): no guides. */
void GeoGuidesFromCurves(GeoSegment *g, GeoSurface *s) {
  (void)g;
  (void)s;
}

/* GeoGuidesAnchor (surface, sample vector, interface form) (not yet complete): nothing. */
void GeoGuidesAnchor(GeoSurface *s, GV *sample, XObject form) {
  (void)s;
  (void)sample;
  (void)form;
}

/* GeoSurfaceFindGuides (surface, shader type key) (not yet complete): null. */
GeoGuideSet *GeoSurfaceFindGuides(GeoSurface *s, int32_t shaderTypeKey) {
  (void)s;
  (void)shaderTypeKey;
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
    while (first && !first->firstVert)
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
