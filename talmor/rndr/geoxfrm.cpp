/*
** Surface placement: the element's bound, the two shutter transforms with
** inverses, scales and the moving flag, the world box over the shutter
** (seven motion samples between the ends), surface and segment bounds, the
** surface's block pools, the coarse and bake twins and the rebuild after
** an element's geometry changed.
**
** Transforms map object to world as world = M p + pos (the columns of M are
** the object's axis vectors).  Failures travel by checkpoints.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/ord.h>
#include <brevik/vector.h>
#include <brevik/zone.h>

#include "talmor/mbin.h"
#include "talmor/rndr.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

#include "rndr/geocache_private.h"

#define GEO_UNBOUNDED_HINT ((KxResult)0x05500002)
#define GEO_MARGIN 0.0001f
#define GEO_CLAMP 1e16

/* ---- Transforms ------------------------------------------------------------------------------ */

static float Clamp(double v) {
  if (v > GEO_CLAMP)
    return (float)GEO_CLAMP;
  if (v < -GEO_CLAMP)
    return (float)-GEO_CLAMP;
  return (float)v; /* a NaN stays a NaN */
}

/* One shutter end: matrix, inverse (the identity for a singular matrix) and clamped translation. */
static void StoreXfrm(const double p[3], const Matrix *m, Matrix *xfrm, Matrix *inv, float pos[3]) {
  *xfrm = *m;
  if (!MatrixInvert(inv, m))
    MatrixIdent(inv);
  for (int i = 0; i < 3; i++)
    pos[i] = Clamp(p[i]);
}

static int32_t NonZero(const float p[3]) { return !(p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f); }

static void ColumnLengths(const Matrix *m, double out[3]) {
  Vector x, y, z;
  MatrixToXYZ(m, &x, &y, &z);
  out[0] = sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
  out[1] = sqrt(y.x * y.x + y.y * y.y + y.z * y.z);
  out[2] = sqrt(z.x * z.x + z.y * z.y + z.z * z.z);
}

static void RowLengths(const Matrix *m, double out[3]) {
  for (int r = 0; r < 3; r++)
    out[r] = sqrt(m->m[r][0] * m->m[r][0] + m->m[r][1] * m->m[r][1] + m->m[r][2] * m->m[r][2]);
}

void GeoSurfaceSetupScales(GeoSurface *s) {
  const RenderSettings *f = s->frame;
  if (f && (f->motionBlur || (f->renderFlags & RENDERf_NEED_MOTION)) &&
      !MatrixEqual(&s->xfrm0, &s->xfrm1, NULL))
    s->flags0 |= GEOf0_MOVING;
  ColumnLengths(&s->xfrm0, s->scale0);
  ColumnLengths(&s->xfrm1, s->scale1);
  RowLengths(&s->invXfrm0, s->invScale0);
  RowLengths(&s->invXfrm1, s->invScale1);
}

static void Grow(float box[6], float d) {
  for (int i = 0; i < 3; i++) {
    box[i] -= d;
    box[i + 3] += d;
  }
}

static void MakePools(GeoSurface *s) {
  if (!s->refPool)
    s->refPool = BZCreateMT(12);
  if (!s->vfPool)
    s->vfPool = BZCreateMT(20);
  if (!s->featurePool)
    s->featurePool = BZCreateMT(4 * (size_t)(s->nFeat > 0 ? s->nFeat : 0));
}

void GeoSurfaceElementBound(GeoSurface *s) {
  XObject kind = TableauEltInterface(s->elt);
  if (!kind)
    CkptRecover(KXe_BADARG);
  const KxResult r = TBX_CALL(TBXKIND, TbxKind, kind, Bound)(kind, s->localBox);
  if (KX_FAILED(r))
    CkptRecover(r);
  if (r == GEO_UNBOUNDED_HINT)
    s->flags1 |= GEOf1_UNBOUNDED_HINT;
  else
    s->flags1 &= (uint8_t)~GEOf1_UNBOUNDED_HINT;
  if (!(GeoFlags5(s) & GEOf5_GROUP))
    Grow(s->localBox, GEO_MARGIN);
}

void GeoSurfaceSetupTransforms(GeoSurface *s) {
  GeoSurfaceElementBound(s);
  if (!(GeoFlags5(s) & GEOf5_GROUP)) {
    MakePools(s);
    if (s->displaceSlice)
      Grow(s->localBox, s->displaceDist + GeoSmoothLiftReachInBox(s, s->localBox));
    if (s->furSlice)
      Grow(s->localBox, s->furReach + s->furHalfWidth);
  }
  double p[3];
  Matrix m;
  TableauEltXfrm(s->elt, 0, p, &m);
  StoreXfrm(p, &m, &s->xfrm0, &s->invXfrm0, s->pos0);
  TableauEltXfrm(s->elt, 1, p, &m);
  StoreXfrm(p, &m, &s->xfrm1, &s->invXfrm1, s->pos1);
  if (!MatrixIsIdent(&s->xfrm0) || !MatrixIsIdent(&s->xfrm1) || NonZero(s->pos0) ||
      NonZero(s->pos1))
    s->flags0 |= GEOf0_HAS_XFRM;
  else
    s->flags0 &= (uint8_t)~GEOf0_HAS_XFRM;
  GeoSurfaceSetupScales(s);
}

void GeoSurfaceInstanceTransforms(GeoSurface *master, GeoSurface *s, int32_t index) {
  s->nFeat = master->nFeat;
  BBox box;
  TableauInstBox(s->elt, index, &box);
  for (int i = 0; i < 3; i++) {
    s->worldBox[i] = (float)box.minimum[i] - GEO_MARGIN;
    s->worldBox[i + 3] = (float)box.maximum[i] + GEO_MARGIN;
  }
  double p[3];
  Matrix m;
  TableauInstXfrm(s->elt, index, 0, p, &m);
  StoreXfrm(p, &m, &s->xfrm0, &s->invXfrm0, s->pos0);
  TableauInstXfrm(s->elt, index, 1, p, &m);
  StoreXfrm(p, &m, &s->xfrm1, &s->invXfrm1, s->pos1);
  s->flags0 |= GEOf0_HAS_XFRM;
  GeoSurfaceSetupScales(s);
}

/* ---- World boxes ------------------------------------------------------------------------------- */

static const double kMotionTimes[7] = {0.2, 0.35, 0.45, 0.5, 0.55, 0.65, 0.8};

/* The pose at t between the shutter ends: interpolated matrix with interpolated axis lengths. */
static void Pose(const GeoSurface *s, double t, Matrix *m, double p[3]) {
  MatrixInterpolate(m, &s->xfrm0, &s->xfrm1, t);
  Vector axis[3];
  MatrixToXYZ(m, &axis[0], &axis[1], &axis[2]);
  for (int i = 0; i < 3; i++)
    VSetLength(&axis[i], s->scale0[i] + (s->scale1[i] - s->scale0[i]) * t);
  MatrixFromXYZ(m, &axis[0], &axis[1], &axis[2]);
  for (int i = 0; i < 3; i++)
    p[i] = s->pos0[i] + ((double)s->pos1[i] - s->pos0[i]) * t;
}

static void AddPoint(double lo[3], double hi[3], const Matrix *m, const double p[3],
                     const double c[3]) {
  for (int r = 0; r < 3; r++) {
    const double w = m->m[r][0] * c[0] + m->m[r][1] * c[1] + m->m[r][2] * c[2] + p[r];
    if (w < lo[r])
      lo[r] = w;
    if (w > hi[r])
      hi[r] = w;
  }
}

void GeoSurfaceWorldBox(GeoSurface *s) {
  if (s->flags4 & GEOf4_UV_GEO_SRF) {
    memcpy(s->worldBox, s->localBox, sizeof s->worldBox);
    return;
  }
  const int moving = (s->flags0 & GEOf0_MOVING) != 0;
  Matrix mid[7];
  double midPos[7][3];
  if (moving)
    for (int k = 0; k < 7; k++)
      Pose(s, kMotionTimes[k], &mid[k], midPos[k]);
  const float *local = s->master ? s->master->localBox : s->localBox;
  if (local[0] > local[3] && local[1] > local[4] && local[2] > local[5]) {
    const float empty[6] = {GEO_EMPTY_MIN, GEO_EMPTY_MIN, GEO_EMPTY_MIN,
                            GEO_EMPTY_MAX, GEO_EMPTY_MAX, GEO_EMPTY_MAX};
    GeoBoxStore(s->worldBox, empty);
    return;
  }
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  const double p0[3] = {s->pos0[0], s->pos0[1], s->pos0[2]};
  const double p1[3] = {s->pos1[0], s->pos1[1], s->pos1[2]};
  for (int c = 0; c < 8; c++) {
    const double corner[3] = {local[(c & 1) ? 3 : 0], local[(c & 2) ? 4 : 1],
                              local[(c & 4) ? 5 : 2]};
    AddPoint(lo, hi, &s->xfrm0, p0, corner);
    if (moving)
      for (int k = 0; k < 7; k++)
        AddPoint(lo, hi, &mid[k], midPos[k], corner);
    AddPoint(lo, hi, &s->xfrm1, p1, corner);
  }
  float box[6];
  for (int i = 0; i < 3; i++) {
    box[i] = (float)lo[i];
    box[i + 3] = (float)hi[i];
  }
  GeoBoxStore(s->worldBox, box); /* rays may be testing it */
}

/* ---- Segment and surface bounds --------------------------------------------------------------- */

static void Take(float box[6], float x, float y, float z) {
  const float v[3] = {x, y, z};
  for (int i = 0; i < 3; i++) {
    if (v[i] < box[i])
      box[i] = v[i];
    if (v[i] > box[i + 3])
      box[i + 3] = v[i];
  }
}

/*
** The box of a vertex list's positions and of where they move to (position
** plus motion), each vertex taken in list order as Take takes a point (a
** NaN coordinate is never taken).  A vertex whose motion is the shared zero
** vector moves nowhere: the sum is its position again (+0 for a -0, which
** compares equal), which changes no bound, so it is not taken twice.
*/
static void PointsBox(const GeoVert *first, float box[6]) {
  float lo0 = GEO_EMPTY_MIN, lo1 = GEO_EMPTY_MIN, lo2 = GEO_EMPTY_MIN;
  float hi0 = GEO_EMPTY_MAX, hi1 = GEO_EMPTY_MAX, hi2 = GEO_EMPTY_MAX;
  for (const GeoVert *v = first; v; v = v->next) {
    /* The forms x < lo ? x : lo and x > hi ? x : hi keep Take's answer for a NaN. */
    const float x = v->pos[0], y = v->pos[1], z = v->pos[2];
    lo0 = x < lo0 ? x : lo0, lo1 = y < lo1 ? y : lo1, lo2 = z < lo2 ? z : lo2;
    hi0 = x > hi0 ? x : hi0, hi1 = y > hi1 ? y : hi1, hi2 = z > hi2 ? z : hi2;
    const float *m = v->motion;
    if (__builtin_expect(m && m != kGeoZeroMotion, 0)) {
      const float mx = x + m[0], my = y + m[1], mz = z + m[2];
      lo0 = mx < lo0 ? mx : lo0, lo1 = my < lo1 ? my : lo1, lo2 = mz < lo2 ? mz : lo2;
      hi0 = mx > hi0 ? mx : hi0, hi1 = my > hi1 ? my : hi1, hi2 = mz > hi2 ? mz : hi2;
    }
  }
  box[0] = lo0, box[1] = lo1, box[2] = lo2;
  box[3] = hi0, box[4] = hi1, box[5] = hi2;
}

static void StoreSegmentBox(GeoSegment *g, const float box[6]) {
  memcpy(g->box, box, sizeof g->box);
  for (int i = 0; i < 3; i++) {
    g->boxMin4[i] = box[i];
    g->boxMax4[i] = box[i + 3];
  }
  g->boxMin4[3] = g->boxMax4[3] = 0.0f;
}

static void LockAction(void) { GeoCacheUnlock(); }

/* How far refinement's smooth lift can carry the segment's triangles: from their longest edge. */
static float LiftReach(const GeoSegment *g, const GeoSurface *f) {
  if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) != 3 || (GeoSegFlags(g) & GEOSf_TESSELLATED))
    return 0.0f;
  float longest = 0.0f, normal = 0.0f;
  for (const GeoPoly *p = g->firstPoly; p; p = p->next)
    for (int i = 0; i < 3; i++) {
      const GeoVert *a = p->v[i], *b = p->v[(i + 1) % 3];
      float l2 = 0.0f, n2 = 0.0f;
      for (int k = 0; k < 3; k++) {
        const float e = b->pos[k] - a->pos[k];
        l2 += e * e;
        n2 += a->normal[k] * a->normal[k];
      }
      longest = fmaxf(longest, l2);
      normal = fmaxf(normal, n2);
    }
  return GeoSmoothLiftReach(f, sqrtf(longest), sqrtf(normal));
}

static void NoteSegment(const GeoSegment *g) {
  DBLSprintf(0, "rndr", "      Initializing segment %d\n", (int)g->segID);
}

/* The segment's box once (see GeoSegmentInitBounds), with the cache lock held. */
static void InitBoundsHeld(GeoSegment *g, GeoSurface *f) {
  const uint16_t flags = GeoSegFlags(g);
  const int displaced = (f->flags1 & GEOf1_DISPLACED) != 0;
  const int fur = (f->flags1 & GEOf1_FUR) != 0;
  if (flags & GEOSf_BOUNDS_READY) {
    /* nothing to do */
  } else if (flags & GEOSf_BOUNDS_GIVEN) {
    float box[6];
    memcpy(box, g->box, sizeof box);
    if (displaced)
      Grow(box, fabsf(f->displaceDist) + GeoSmoothLiftReachInBox(f, box));
    StoreSegmentBox(g, box);
    GeoSegFlagsSet(g, GEOSf_BOUNDS_READY);
  } else {
    float box[6];
    const int strands = (flags & GEOSf_VERTS_PER_POLY) == 2;
    float r = 0.0f;
    if (f->flags4 & GEOf4_UV_GEO_SRF) {
      for (int i = 0; i < 3; i++)
        box[i] = GEO_EMPTY_MIN, box[i + 3] = GEO_EMPTY_MAX;
      for (GeoVert *v = g->firstVert; v; v = v->next)
        Take(box, v->features ? v->features[0] : 0.0f, v->features ? v->features[1] : 0.0f, 0.0f);
    } else {
      PointsBox(g->firstVert, box);
    }
    if (!fur && strands)
      for (GeoVert *v = g->firstVert; v; v = v->next)
        if (v->radius > r)
          r = v->radius;
    if (!displaced)
      GeoSegFlagsSet(g, GEOSf_TESSELLATED | GEOSf_DISPLACED);
    else
      Grow(box, fabsf(f->displaceDist) + LiftReach(g, f));
    if (!fur)
      GeoSegFlagsSet(g, GEOSf_FUR_DONE);
    else
      Grow(box, fabsf(f->furReach));
    if ((flags & GEOSf_VERTS_PER_POLY) < 3)
      Grow(box, fur ? (r > f->furHalfWidth ? r : f->furHalfWidth) : r);
    StoreSegmentBox(g, box);
    GeoSegFlagsSet(g, GEOSf_BOUNDS_READY);
  }
}

void GeoSegmentInitBounds(GeoSegment *g, GeoSurface *f) {
  if (DBtest("rndr"))
    NoteSegment(g);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoCacheLock();
  CkptArm0(1, LockAction);
  InitBoundsHeld(g, f);
  CkptEnd();
}

void GeoSurfaceRefreshBounds(GeoSurface *s) {
  s->nSegs = s->nVrts = s->nPols = 0;
  if (GeoFlags5(s) & GEOf5_GROUP) {
    for (GeoSurface *c = (GeoSurface *)s->segments; c; c = c->next)
      GeoSurfaceRefreshBounds(c);
    return;
  }
  if (s->master) {
    for (GeoSegment *g = (GeoSegment *)s->master->segments; g; g = g->next) {
      s->nVrts += g->nVrts;
      s->nPols += g->nPols;
    }
  } else if (s->segments) {
    float box[6] = {GEO_EMPTY_MIN, GEO_EMPTY_MIN, GEO_EMPTY_MIN,
                    GEO_EMPTY_MAX, GEO_EMPTY_MAX, GEO_EMPTY_MAX};
    /* Each segment's box as GeoSegmentInitBounds makes it, under one hold of the lock. */
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    GeoCacheLock();
    CkptArm0(1, LockAction);
    const int noting = DBtest("rndr");
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
      if (noting)
        NoteSegment(g);
      InitBoundsHeld(g, s);
      s->nSegs++;
      s->nVrts += g->nVrts;
      s->nPols += g->nPols;
      for (int i = 0; i < 3; i++) {
        if (g->box[i] < box[i])
          box[i] = g->box[i];
        if (g->box[i + 3] > box[i + 3])
          box[i + 3] = g->box[i + 3];
      }
    }
    CkptEnd();
    GeoBoxStore(s->localBox, box); /* rays at an instance may be testing it */
  } else {
    return;
  }
  GeoSurfaceWorldBox(s);
}

/* ---- Surface records and twins ----------------------------------------------------------------- */

GeoSurface *GeoSurfaceAlloc(void) { return (GeoSurface *)StdAlloc(sizeof(GeoSurface)); }

void GeoSurfaceFree(GeoSurface *s) {
  if (s)
    FreeHeap(s, sizeof(GeoSurface));
}

static void DestroyAction(void *s) { GeoSurfaceDestroy((GeoSurface *)s); }

/*
** A copy of the record that owns nothing: the original keeps its segments,
** hierarchy, pools, guides, twins, light reference and fog, so releasing
** both never frees one thing twice.  The copy borrows the shading and is
** armed to be destroyed (with the pools made for it) should the frame fail.
*/
static GeoSurface *Copy(const GeoSurface *s) {
  GeoSurface *t = GeoSurfaceAlloc();
  memcpy(t, s, sizeof *t);
  t->flags1 |= GEOf1_SHARES_SHADING;
  t->segments = NULL;
  t->rootNode = NULL;
  t->packedNodes = NULL;
  t->flags5 = (uint8_t)(t->flags5 & ~GEOf5_SOLE_LEAF);
  t->packedSegments = NULL;
  t->guides = NULL;
  t->coarseTwin = NULL;
  t->bakeTwin = NULL;
  t->lightRef = NULL;
  t->lastChild = NULL;
  t->refPool = t->vfPool = t->featurePool = NULL;
  t->flags4 &= (uint8_t)~GEOf4_OWNS_FOG;
  t->next = NULL;
  t->prev = NULL;
  CkptArm1(0, DestroyAction, t);
  return t;
}

void GeoSurfaceMakeCoarseTwin(GeoSurface *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSurface *t = Copy(s);
  GeoFlags5Clear(t, GEOf5_VALIDATED);
  t->flags4 &= (uint8_t)~GEOf4_BAKE_TARGET;
  t->flags3 |= GEOf3_COARSE;
  t->nSegs = t->nVrts = t->nPols = 0;
  t->furSpacing *= 2.0f;
  if (!(GeoFlags5(t) & GEOf5_GROUP))
    MakePools(t);
  CkptEnd();
  s->coarseTwin = t;
}

void GeoSurfaceMakeBakeTwin(GeoSurface *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSurface *t = Copy(s);
  t->flags4 &= (uint8_t)~GEOf4_BAKE_TARGET;
  t->flags4 |= GEOf4_UV_GEO_SRF;
  /* Not yet complete: the seam map of the bake UV map comes with the UV seam maps. */
  t->uvSeamMap = NULL;
  if (!(GeoFlags5(t) & GEOf5_GROUP))
    MakePools(t);
  OrdInsertUnique(&s->cache->bakeSurfaces, s, ComparePointers);
  CkptEnd();
  s->bakeTwin = t;
}

void GeoSurfaceUpdateGeometry(GeoSurface *s) {
  const int hadBake = s->bakeTwin != NULL, hadCoarse = s->coarseTwin != NULL;
  GeoCacheSurfaceClearGeo(s);
  if (!s->elt)
    return;
  XObject vertex = TableauEltVertex(s->elt);
  typedef int32_t (*SizeFn)(XObject);
  int32_t n = (vertex ? XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, SizeFn)(vertex) : 0) - 12;
  if (s->frame && n > s->frame->extraVertexFeatures)
    s->frame->extraVertexFeatures = n;
  if (s->flags4 & GEOf4_NO_FEATURES)
    n = 0;
  else if (n < 0)
    return;
  s->nFeat = n;
  GeoSurfaceSetupTransforms(s);
  GeoSurfaceWorldBox(s);
  GeoSurfaceRefreshBounds(s);
  for (GeoSurface *i = s->next; i && i->master == s; i = i->next) {
    if (!i->elt)
      continue;
    GeoCacheSurfaceClearGeo(i);
    GeoSurfaceInstanceTransforms(s, i, i->instIndex);
    GeoSurfaceRefreshBounds(i);
  }
  if (hadCoarse && s->frame && (s->frame->renderFlags & RENDERf_MULTI_GEO) &&
      (s->flags1 & (GEOf1_UNBOUNDED_HINT | GEOf1_DISPLACED | GEOf1_FUR)))
    GeoSurfaceMakeCoarseTwin(s);
  if (hadBake && s->nFeat > 1 && TableauEltBakeOK(s->elt))
    GeoSurfaceMakeBakeTwin(s);
  GeoCacheDeoptimize(s->cache);
}

/*
** GeoCacheUpdateSurfaceXfrm (surface): after its element or instance
** moved, both shutter transforms read again (the instance's for an
** instance surface) with their inverses and clamped translations, hasXfrm
** (clear only for identity matrices and zero translations at both ends),
** the scales and the world box; the cache-level hierarchy dropped.  Raises.
*/
void GeoCacheUpdateSurfaceXfrm(GeoSurface *s) {
  if (!s->elt)
    return;
  double p[3];
  Matrix m;
  for (int32_t t = 0; t < 2; t++) {
    if (s->master)
      TableauInstXfrm(s->elt, s->instIndex, t, p, &m);
    else
      TableauEltXfrm(s->elt, t, p, &m);
    if (t == 0)
      StoreXfrm(p, &m, &s->xfrm0, &s->invXfrm0, s->pos0);
    else
      StoreXfrm(p, &m, &s->xfrm1, &s->invXfrm1, s->pos1);
  }
  if (!MatrixIsIdent(&s->xfrm0) || !MatrixIsIdent(&s->xfrm1) || NonZero(s->pos0) ||
      NonZero(s->pos1))
    s->flags0 |= GEOf0_HAS_XFRM;
  else
    s->flags0 &= (uint8_t)~GEOf0_HAS_XFRM;
  GeoSurfaceSetupScales(s);
  GeoSurfaceWorldBox(s);
  /* The coarse twin stands where its surface stands. */
  GeoSurface *t = s->coarseTwin;
  if (t) {
    t->xfrm0 = s->xfrm0, t->invXfrm0 = s->invXfrm0, t->xfrm1 = s->xfrm1, t->invXfrm1 = s->invXfrm1;
    memcpy(t->pos0, s->pos0, sizeof t->pos0);
    memcpy(t->pos1, s->pos1, sizeof t->pos1);
    t->flags0 = (uint8_t)((t->flags0 & ~GEOf0_HAS_XFRM) | (s->flags0 & GEOf0_HAS_XFRM));
    GeoSurfaceSetupScales(t);
    GeoSurfaceWorldBox(t);
  }
  if (s->cache)
    GeoCacheDeoptimize(s->cache);
}
