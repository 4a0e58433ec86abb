/*
** The curve polygon types: "curve" (a smooth spline through its points),
** "bezier" (cubic Bezier segments, on-curve points every third vertex),
** "BSpline" (a uniform cubic B-spline with per-vertex weights) and "line"
** (straight segments), drawn as lines.  Each mesh keeps, per type, the
** spline of every polygon (encoded once per change), the sampling level
** and angles and the buffers its tessellation fills.
**
** Buffers: the point and pair buffers belong to the type's entry and serve
** one thread per mesh at a time.  Their capacity is the largest point count
** of any polygon at the finer of the two working angles, counted with both
** the fixed and the adaptive sampler on every mesh; a writer never writes
** past it.  Changing a working angle makes the kind count again.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "pvmath/pvint.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/spline.h"

namespace {

/* A type's static block: its record and, beside it, its meta-data callbacks. */
struct TypeBlock {
  PolyType record;
  // Handed over by address when the record is filled, so the callbacks must live as long as the
  // record. Keeping both in one static block gives them the same lifetime.
  MeshMetaCallbacks callbacks;
};
// Static storage starts out zeroed, so a null record.name marks a type that has not been built
// yet. The record addresses also serve as type identity: polygons are matched by comparing p->type
// with them.
TypeBlock gCurve, gBezier, gLine, gBSpline;

const double kDegree = M_PI / 180.0;
const double kMinAngle = 0.002617993877991494; /* 0.15 degrees */
const double kMaxAngle = 1.5533430342749532;   /* 89 degrees */
// 6, 5 and 3 degrees for levels 0, 1 and 2, so a higher level samples more finely. LevelOf repeats
// the 3 and 5 degree limits, and a change here has to be made there too.
const double kLevelAngle[3] = {0.10471975511965978, 0.08726646259971647, 0.05235987755982989};

/* Process defaults: modelling and render angle of the curve and the Bezier family. */
double gDefault[2][2] = {{kLevelAngle[0], kLevelAngle[1]}, {kLevelAngle[0], kLevelAngle[1]}};

// A NaN fails the comparison and fmin then returns its other argument, so it comes out as
// kMaxAngle and does not reach the samplers.
double ClampAngle(double a) { return a < kMinAngle ? kMinAngle : fmin(a, kMaxAngle); }
int32_t ClampLevel(int32_t level) { return level < 0 ? 0 : level > 2 ? 2 : level; }
int32_t LevelOf(double a) { return a <= 3 * kDegree ? 2 : a <= 5 * kDegree ? 1 : 0; }

enum Family { kCurve, kBezier, kBSpline };

// Null as long as the type's record has no metaKind, which is why Entry tests the result before
// validating.
MeshMeta *Kind(Family f) {
  PolyType *t = f == kCurve ? &gCurve.record : f == kBezier ? &gBezier.record : &gBSpline.record;
  return (MeshMeta *)t->metaKind;
}

// Registered with the splines table in CreateEntry, which makes the table the owner of the splines
// put into it. Code that reads a spline from the table must not destroy it.
void SplineValueFree(void *value, void *) {
  if (value)
    SplineDestroy((Spline *)value);
}

// FreeHeap takes the block size, so the sizes here must match those in Grow exactly. A capacity of
// 0 means that neither buffer was ever allocated.
void FreeEntry(CurveMeshData *e) {
  if (e->capacity) {
    FreeHeap(e->points, sizeof(float) * 3 * (size_t)e->capacity);
    FreeHeap(e->pairs, sizeof(uint32_t) * 2 * (size_t)e->capacity);
  }
  XtraFree(e->splines);
  FreeHeap(e, sizeof *e);
}

void FreeEntryArm(void *e) { FreeEntry((CurveMeshData *)e); }

// Builds the per-mesh entry of one family. The buffers and the capacity are not set here: the
// first validation reads capacity as the old size, so the entry relies on StdAlloc returning
// zeroed memory.
void *CreateEntry(Mesh *mesh, Family f) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CurveMeshData *e = (CurveMeshData *)StdAlloc(sizeof *e);
  // From here on a failing call, such as the table allocation below, unwinds to the checkpoint and
  // frees the half-built entry instead of leaking it.
  CkptArm1(0, FreeEntryArm, e);
  e->mesh = mesh;
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  if (l) {
    // The Bezier and B-spline families share one pair of angles, in the mesh levels as well as in
    // the process defaults. The index f != kCurve below makes the same choice: 0 for the curve, 1
    // for the other two.
    e->angle = f == kCurve ? l->curvAngle : l->bezrAngle;
    e->renderAngle = f == kCurve ? l->curvRenderAngle : l->bezrRenderAngle;
  } else {
    e->angle = gDefault[f != kCurve][0];
    e->renderAngle = gDefault[f != kCurve][1];
  }
  e->level = LevelOf(e->angle);
  e->splines = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh), 0,
                         SplineValueFree, NULL);
  CkptEnd();
  return e;
}

void *CurveCreate(Mesh *mesh) { return CreateEntry(mesh, kCurve); }
void *BezierCreate(Mesh *mesh) { return CreateEntry(mesh, kBezier); }
void *BSplineCreate(Mesh *mesh) { return CreateEntry(mesh, kBSpline); }
// Shared by the three spline types, whose entries have the same layout.
void CurveFree(void *data) {
  if (data)
    FreeEntry((CurveMeshData *)data);
}

// The fewest vertices from which the family can build one segment. A B-spline whose first and last
// vertex are the same counts as closed and needs 3 instead of 4. The test n >= 2 comes first so
// that vertices[n - 1] is not read on an empty polygon.
int32_t MinimumCount(Family f, const Polygon *p) {
  int32_t n = p->vertexCount;
  if (f == kCurve)
    return 2;
  if (f == kBSpline && n >= 2 && p->vertices[0] == p->vertices[n - 1])
    return 3;
  return 4;
}

/* The bezier type's segments: j = 0, 1, ... while j = 0 or 3j < n - 2, wrapping. */
Spline *EncodeBezierType(Mesh *mesh, Polygon *p) {
  int32_t n = p->vertexCount;
  Spline *s = NULL;
  // Consecutive segments share an anchor, so j advances by three vertices. With n = 7 the segments
  // use vertices 0-3 and 3-6. With n = 6 the second uses 3, 4, 5 and, through the modulo, 0, which
  // closes the loop. With n = 5 the test 3 < 3 fails and one segment remains.
  for (int32_t j = 0; j == 0 || 3 * j < n - 2; j++) {
    Vector v[4];
    for (int k = 0; k < 4; k++)
      MeshVertexPos(mesh, p->vertices[(3 * j + k) % n], &v[k].x);
    Cubic c;
    CubicBezier(&c, &v[0], &v[1], &v[2], &v[3]);
    s = SplineAddCubic(s, &c);
  }
  if (s)
    s->sourceMesh = mesh, s->sourcePolygon = p;
  return s;
}

/* Counts the points a sampler writes: per segment, the first point only for segment 0. */
struct Counter {
  int32_t count;
  // The whole-spline samplers need no filtering, while the segment samplers report a joint twice:
  // as the end of one segment and as t = 0 of the next.
  int32_t all; /* 1: every point counts (the curve's whole-spline samplers) */
};
void CountPoint(void *data, double t, const double *) {
  Counter *c = (Counter *)data;
  // Must stay the same test as in WritePoint. The buffers are sized from this count, and a writer
  // that kept more points than were counted would lose the tail of the polyline at the capacity
  // check.
  if (c->all || t > 0.0 || c->count == 0)
    c->count++;
}

// Runs both samplers without storing anything and takes the larger count, because one buffer
// serves fixed and adaptive requests alike. Segments are scanned one by one for the Bezier and
// B-spline families, just as Sample does it.
int32_t PointCount(Spline *s, Family f, double a) {
  Counter fixed = {0, f == kCurve}, adaptive = {0, f == kCurve};
  if (f == kCurve) {
    SplineScanFixed(s, CountPoint, &fixed, a);
    SplineScanF(s, CountPoint, &adaptive, a);
  } else {
    for (int32_t j = 0; j < s->count; j++) {
      SplineScanSegmentFixed(s, CountPoint, &fixed, a, j);
      SplineScanFSegment(s, CountPoint, &adaptive, a, j);
    }
  }
  return fixed.count > adaptive.count ? fixed.count : adaptive.count;
}

struct EncodeWalk {
  CurveMeshData *e;
  Family f;
  int32_t partial;
  // Starts at the current capacity, so a validation can enlarge the buffers but does not shrink
  // them.
  int32_t needed; /* the largest point count met */
};

// Brings one polygon's stored spline up to date and raises the walk's needed count. It runs for
// the polygons the enumeration passes in, whatever their type, so it filters by type itself.
int32_t EncodePolygon(Polygon *p, void *data, void *) {
  EncodeWalk *w = (EncodeWalk *)data;
  CurveMeshData *e = w->e;
  Mesh *mesh = e->mesh;
  PolyType *own = w->f == kCurve ? &gCurve.record : w->f == kBezier ? &gBezier.record : &gBSpline.record;
  // A polygon that changed type or lost vertices may still have a spline from an earlier pass.
  // Clearing it makes PolygonSpline return null, and the callers then treat the polygon as having
  // no curve.
  if (p->type != own || p->vertexCount < MinimumCount(w->f, p)) {
    if (XtraOptGetDB(e->splines, p))
      XtraSet(e->splines, p, NULL);
    return 0;
  }
  Spline *s = NULL;
  // Only the curve type tries to refresh its spline in place. If there is no old spline, or
  // SplineUpdateEncode returns 0, the polygon is encoded from scratch below.
  if (w->f == kCurve && w->partial) {
    Spline *old = (Spline *)XtraOptGetDB(e->splines, p);
    if (old && SplineUpdateEncode(mesh, p, old))
      s = old;
  }
  if (!s)
    s = w->f == kBezier ? EncodeBezierType(mesh, p) : SplineEncode(mesh, p);
  if (!s)
    return 0;
  // A spline updated in place is already the table's value. Only a newly encoded one is stored,
  // which hands it to the table.
  if (s != (Spline *)XtraOptGetDB(e->splines, p))
    XtraSet(e->splines, p, s);
  // The finer of the two angles yields the larger point count, so one capacity covers modelling
  // and render requests.
  double a = fmin(e->angle, e->renderAngle);
  // The cached parameters belong to the spline's former shape or angle, so they are dropped before
  // the new ones are computed. The count below then runs on the refreshed spline.
  FreeSplineParamsCache(s);
  CacheSplineParamsFixed(s, a);
  int32_t count = PointCount(s, w->f, a);
  if (count > w->needed)
    w->needed = count;
  return 0;
}

// StdRealloc needs the old byte sizes, so both are computed before capacity changes. The pair
// buffer has room for one pair per point, one more than a polyline of that many points uses.
void Grow(CurveMeshData *e, int32_t capacity) {
  size_t oldP = sizeof(float) * 3 * (size_t)e->capacity, oldI = sizeof(uint32_t) * 2 * (size_t)e->capacity;
  e->points = (float *)StdRealloc(e->points, oldP, sizeof(float) * 3 * (size_t)capacity);
  e->pairs = (uint32_t *)StdRealloc(e->pairs, oldI, sizeof(uint32_t) * 2 * (size_t)capacity);
  e->capacity = capacity;
}

// Shared validation of the three spline types. It refreshes the mesh pointer, walks the polygons
// and enlarges the buffers afterwards, when the largest count is known, so they are reallocated at
// most once per pass.
int32_t ValidateEntry(void *data, Mesh *mesh, uint32_t bits, Family f) {
  CurveMeshData *e = (CurveMeshData *)data;
  if (!e)
    return 0;
  e->mesh = mesh;
  // Looked up again on each validation, before the polygons are encoded, so the entry does not
  // keep a map pointer from an earlier state of the mesh.
  if (f == kBSpline)
    e->weights = VMapByIndex(mesh, VMAP_BSPL, 0);
  // Partial work needs bit 0x80 set and both low bits clear: 0x80 is partial, while 0x82 forces
  // the full walk in which each matching polygon is encoded anew.
  int32_t partial = (bits & 0x80) && !(bits & 0x3);
  EncodeWalk w = {e, f, partial, e->capacity};
  MeshEnumeratePols(mesh, partial ? 0x400 : 0, NULL, EncodePolygon, &w, NULL, NULL);
  if (w.needed > e->capacity)
    Grow(e, w.needed);
  return 1;
}

int32_t CurveValidate(void *d, Mesh *m, uint32_t b) { return ValidateEntry(d, m, b, kCurve); }
int32_t BezierValidate(void *d, Mesh *m, uint32_t b) { return ValidateEntry(d, m, b, kBezier); }
int32_t BSplineValidate(void *d, Mesh *m, uint32_t b) { return ValidateEntry(d, m, b, kBSpline); }

// There is no failure value: a type that is neither curve nor bezier is taken for a B-spline. Call
// it only for polygons of the three spline types.
Family FamilyOf(const Polygon *p) {
  return p->type == &gCurve.record ? kCurve : p->type == &gBezier.record ? kBezier : kBSpline;
}

// The way to reach a mesh's entry. It goes through MeshMetaValidate, so it may encode splines and
// reallocate the buffers; do not keep e->points or e->pairs from before such a call.
CurveMeshData *Entry(Mesh *mesh, Family f) {
  MeshMeta *kind = Kind(f);
  return kind && mesh ? (CurveMeshData *)MeshMetaValidate(kind, mesh) : NULL;
}

Spline *PolygonSpline(CurveMeshData *e, Polygon *p) {
  return e ? (Spline *)XtraOptGetDB(e->splines, p) : NULL;
}

/* The point writer: stores at the counter, never past the capacity. */
struct Writer {
  CurveMeshData *e;
  int32_t counter;
  int32_t all;
};
void WritePoint(void *data, double t, const double *p) {
  Writer *w = (Writer *)data;
  CurveMeshData *e = w->e;
  // Points beyond the capacity are dropped rather than written, and the counter stays at the
  // capacity.
  if (w->counter >= e->capacity)
    return;
  float *o = e->points + 3 * w->counter;
  o[0] = (float)p[0], o[1] = (float)p[1], o[2] = (float)p[2];
  // At a joint, t = 0 of a later segment stores its point but leaves the counter alone, so the
  // next point overwrites it. Two segments of 5 samples thus give 5 + 4 = 9 points.
  if (w->all || t > 0.0 || w->counter == 0)
    w->counter++;
}

/* Samples the polygon's spline into the point buffer; the point count. */
int32_t Sample(CurveMeshData *e, Polygon *p, Family f, uint32_t request) {
  Spline *s = PolygonSpline(e, p);
  if (!s || !e->capacity)
    return 0;
  // Only the render angle and the adaptive sampler depend on the request. Both angles are covered
  // by the capacity, which was counted at the finer one.
  double a = (request & POLYTESS_RENDER) ? e->renderAngle : e->angle;
  int32_t adaptive = (request & POLYTESS_ADAPTIVE) != 0;
  Writer w = {e, 0, f == kCurve};
  if (f == kCurve) {
    if (adaptive)
      SplineScanF(s, WritePoint, &w, a);
    else
      SplineScanFixed(s, WritePoint, &w, a);
  } else {
    int32_t segs = SplineNumSegment(s);
    int32_t n = p->vertexCount;
    // The number of encoded segments is the tighter limit here: EncodeBezierType stops at 3j < n -
    // 2, which implies 3j < n - 1.
    for (int32_t j = 0; j < segs && (f != kBezier || 3 * j < n - 1 || j == 0); j++) {
      if (adaptive)
        SplineScanFSegment(s, WritePoint, &w, a, j);
      else
        SplineScanSegmentFixed(s, WritePoint, &w, a, j);
    }
  }
  e->counter = w.counter;
  return w.counter;
}

// Shared by tessellation and size query. The outputs are cleared first, so each early return
// leaves an empty result. The pointers handed out belong to the entry and are overwritten by the
// next sampling on the same mesh, so a caller that needs them longer has to copy.
void Tess(Polygon *p, Mesh *mesh, PolyTess *tess, int32_t sizeOnly) {
  Family f = FamilyOf(p);
  tess->primSize = tess->vertexCount = tess->primCount = 0;
  tess->influences = 0;
  tess->indices = NULL, tess->positions = tess->normals = tess->weights = NULL;
  tess->sources = NULL;
  if (p->vertexCount < MinimumCount(f, p))
    return;
  CurveMeshData *e = Entry(mesh, f);
  if (!e)
    return;
  // A size query runs the sampler too, so it overwrites the entry's point buffer and counter even
  // though it returns no pointers.
  int32_t n = Sample(e, p, f, sizeOnly ? (tess->request & POLYTESS_ADAPTIVE) : tess->request);
  if (n < 1)
    return;
  tess->primSize = 2;
  tess->vertexCount = n;
  tess->primCount = n - 1;
  if (sizeOnly)
    return;
  // Links neighbouring points to an open polyline: n = 4 gives the pairs (0,1), (1,2) and (2,3).
  // The loop ends at n - 1 pairs, which fits because n is at most the capacity.
  for (int32_t i = 0; i + 1 < n; i++)
    e->pairs[2 * i] = (uint32_t)i, e->pairs[2 * i + 1] = (uint32_t)(i + 1);
  tess->positions = e->points;
  tess->indices = e->pairs;
}

void CurveTessellate(Polygon *p, Mesh *mesh, PolyTess *tess) { Tess(p, mesh, tess, 0); }
void CurveTessSize(Polygon *p, Mesh *mesh, PolyTess *tess) { Tess(p, mesh, tess, 1); }

// Samples one segment with the fixed sampler at the modelling angle. The result lies in the same
// point buffer that Tess fills, so it replaces the points of an earlier tessellation.
void CurveSegment(Polygon *p, Mesh *mesh, PolyCurveSeg *seg) {
  Family f = FamilyOf(p);
  seg->count = 0;
  seg->positions = NULL;
  CurveMeshData *e = p->vertexCount >= MinimumCount(f, p) ? Entry(mesh, f) : NULL;
  Spline *s = PolygonSpline(e, p);
  if (!s || !e->capacity || seg->segment < 0 || seg->segment >= SplineNumSegment(s))
    return;
  Writer w = {e, 0, 1};
  SplineScanSegmentFixed(s, WritePoint, &w, e->angle, seg->segment);
  seg->count = w.counter;
  seg->positions = e->points;
}

// Also used by the line type, where two vertices are the minimum as well.
int32_t CurveIsValid(Polygon *p) { return p->vertexCount >= 2; }
int32_t BezierIsValid(Polygon *p) { return p->vertexCount >= 4; }
int32_t BSplineIsValid(Polygon *p) { return p->vertexCount >= MinimumCount(kBSpline, p); }

// The box holds the minimum in elements 0 to 2 and the maximum in 3 to 5. The first point sets
// both, so the box needs no initial values from the caller.
void Expand(float *box, const Vector &v, int32_t first) {
  float f[3] = {(float)v.x, (float)v.y, (float)v.z};
  for (int i = 0; i < 3; i++) {
    if (first || f[i] < box[i])
      box[i] = f[i];
    if (first || f[i] > box[3 + i])
      box[3 + i] = f[i];
  }
}

// Bounds the curve by the Bezier control points of its segments. A cubic lies within the hull of
// its control points, so the box contains the curve but can be larger than it. Without a spline
// the bound is taken from the polygon's positions.
void CurveBound(Polygon *p, Mesh *mesh, MeshPointPositions *positions, float *box) {
  CurveMeshData *e = p->vertexCount >= 2 ? Entry(mesh, kCurve) : NULL;
  Spline *s = PolygonSpline(e, p);
  if (!s || !box) {
    PolyTypeBoundPositions(p, mesh, positions, box);
    return;
  }
  int32_t segs = SplineNumSegment(s);
  for (int32_t j = 0; j < segs; j++) {
    Vector b[4];
    CubicGetBezier(SplineGetCubic(s, j), &b[0], &b[1], &b[2], &b[3]);
    // The fourth control point of a segment is the first of the next, so it is taken only for the
    // last segment: two segments contribute 3 + 4 = 7 points.
    for (int k = 0; k < (j == segs - 1 ? 4 : 3); k++)
      Expand(box, b[k], j == 0 && k == 0);
  }
}

/* ---- Vertex buffers of the spline types ------------------------------------------------------ */

struct CurveVBuf {
  // Fetched once at creation and used by the count and generate passes without another validation.
  // It may be null, in which case Segments makes both passes skip the polygon.
  CurveMeshData *entry;
  Mesh *mesh;
  // Borrowed from the caller, not copied: the passes move the cursors in the caller's array, and
  // CurveVBufDestroy leaves it alone.
  PolyVBufAttr *attributes;
  int32_t count;
};

void *CurveVBufCreate(Mesh *mesh, PolyVBufAttr *attributes, int32_t count, Family f) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CurveMeshData *e = Entry(mesh, f);
  CurveVBuf *b = (CurveVBuf *)StdAlloc(sizeof *b);
  b->entry = e, b->mesh = mesh, b->attributes = attributes, b->count = count;
  CkptEnd();
  return b;
}
void *CurveVBufCreateC(Mesh *m, PolyVBufAttr *a, int32_t n) { return CurveVBufCreate(m, a, n, kCurve); }
void *CurveVBufCreateB(Mesh *m, PolyVBufAttr *a, int32_t n) { return CurveVBufCreate(m, a, n, kBezier); }
void *CurveVBufCreateS(Mesh *m, PolyVBufAttr *a, int32_t n) { return CurveVBufCreate(m, a, n, kBSpline); }
void CurveVBufDestroy(void *data) {
  if (data)
    FreeHeap(data, sizeof(CurveVBuf));
}

// Grabs a range of the attribute's buffer for writing. It returns null if there is no buffer or
// the range is empty, and callers then skip the writing but still advance their cursors. Pass the
// result to EndRun, which drops only what was grabbed.
void *Run(PolyVBufAttr *a, int32_t first, int32_t count) {
  return a->buffer && count > 0 ? AVBGrab(a->buffer, (uint32_t)first, (uint32_t)count) : NULL;
}
void EndRun(PolyVBufAttr *a, void *run) {
  if (run)
    AVBDrop(a->buffer);
}

/* The polygon's spline, its segment count S and the fixed points m of one segment. */
Spline *Segments(CurveVBuf *b, Polygon *p, int32_t *S, int32_t *m) {
  CurveMeshData *e = b->entry;
  if (!e || !e->capacity || p->vertexCount < MinimumCount(FamilyOf(p), p))
    return NULL;
  Spline *s = PolygonSpline(e, p);
  if (!s || SplineNumSegment(s) < 1)
    return NULL;
  // Here every sample counts, including t = 0, because a segment gets its own run of vertices and
  // joints are stored twice. The count is taken on segment 0 at the modelling angle and used for
  // all the segments.
  Counter c = {0, 1};
  SplineScanSegmentFixed(s, CountPoint, &c, e->angle, 0);
  *S = SplineNumSegment(s);
  *m = c.count;
  return *m > 0 ? s : NULL;
}

// Count and generate share this filter, so an attribute skipped in one pass is skipped in the
// other and its cursors stay in step.
int32_t SplineServed(const PolyVBufAttr *a) {
  return a->mode == POLYVB_WIRE && a->kind != POLYVB_TRIANGLES && a->kind != POLYVB_NORMAL &&
         a->kind != POLYVB_FACENORMAL && a->kind <= POLYVB_VALUE;
}

// Advances the cursors by what CurveVBufGenerate will write, so the two must change together. With
// S = 3 and m = 5 an outline takes 15 vertices and 12 lines. An edge attribute also takes 15
// vertices but only the 4 lines of its chosen segment, or none if that segment does not exist.
void CurveVBufCount(void *data, Polygon *p) {
  CurveVBuf *b = (CurveVBuf *)data;
  int32_t S = 0, m = 0;
  if (!Segments(b, p, &S, &m))
    return;
  for (int32_t i = 0; i < b->count; i++) {
    PolyVBufAttr *a = &b->attributes[i];
    if (!SplineServed(a))
      continue;
    for (int32_t s = 0; s < S; s++) {
      a->vertexCursor += m;
      if (a->kind == POLYVB_EDGE)
        a->primCursor += s == a->segment ? m - 1 : 0;
      else if (a->kind == POLYVB_POINT)
        a->primCursor += s == a->segment ? 1 : 0;
      else if (a->kind == POLYVB_OUTLINE)
        a->primCursor += m - 1;
    }
  }
}

/* The end vertices of segment s for interpolated values. */
void Ends(const Polygon *p, Family f, int32_t s, Vertex **A, Vertex **B) {
  int32_t n = p->vertexCount, ia, ib;
  if (f == kCurve) {
    // The low header flag shifts the curve by one vertex: with it set, segment 0 runs from vertex
    // 1 to 2, otherwise from 0 to 1. At the end of the list ib stays on ia instead of running past
    // it.
    ia = s + (p->hdr.flags & 0x1);
    ib = ia + 1 < n ? ia + 1 : ia;
  } else if (f == kBezier) {
    /* the segment's anchors: vertex 3s + 1 is a handle, off the curve */
    ia = (3 * s) % n;
    // The modulo closes a loop: with n = 6, segment 1 runs from vertex 3 to 0. With n = 7 it runs
    // from 3 to 6.
    ib = (3 * s + 3) % n;
  } else {
    // Each segment starts at the vertex where the one before ended: with n = 6 the pairs are
    // (0,3), (3,4) and (4,5), and a fourth segment wraps to (5,0).
    ia = s == 0 ? 0 : (s + 2) % n;
    ib = s == 0 ? 3 % n : (s + 3) % n;
  }
  *A = p->vertices[ia < n ? ia : n - 1];
  *B = p->vertices[ib < n ? ib : n - 1];
}

// Writes one segment as m - 1 index pairs starting at vertex vc: vc = 10 and m = 4 give (10,11),
// (11,12) and (12,13). The primitive cursor moves even if nothing was grabbed, as the count pass
// does.
void Lines(PolyVBufAttr *a, int32_t vc, int32_t m) {
  int32_t *out = (int32_t *)Run(a, a->primCursor, m - 1);
  for (int32_t k = 0; out && k < m - 1; k++)
    out[2 * k] = vc + k, out[2 * k + 1] = vc + k + 1;
  EndRun(a, out);
  a->primCursor += m - 1;
}

/* Writes m fixed samples of one segment into a grabbed run. */
struct RunWriter {
  float *out;
  int32_t count, limit;
};
void RunPoint(void *data, double, const double *p) {
  RunWriter *w = (RunWriter *)data;
  // The run was grabbed for exactly limit points. If a segment yields more samples than segment 0
  // did, the surplus is dropped instead of being written outside the run.
  if (w->count >= w->limit)
    return;
  float *o = w->out + 3 * w->count++;
  o[0] = (float)p[0], o[1] = (float)p[1], o[2] = (float)p[2];
}

// Writes the segments one after another from the current cursors. The positions argument is
// ignored because the points come from the encoded spline.
void CurveVBufGenerate(void *data, Polygon *p, MeshPointPositions *) {
  CurveVBuf *b = (CurveVBuf *)data;
  int32_t S = 0, m = 0;
  Spline *spline = Segments(b, p, &S, &m);
  if (!spline)
    return;
  Family f = FamilyOf(p);
  for (int32_t i = 0; i < b->count; i++) {
    PolyVBufAttr *a = &b->attributes[i];
    if (!SplineServed(a))
      continue;
    for (int32_t s = 0; s < S; s++) {
      int32_t vc = a->vertexCursor;
      switch (a->kind) {
        case POLYVB_OUTLINE:
          Lines(a, vc, m);
          break;
        case POLYVB_EDGE:
          if (s == a->segment)
            Lines(a, vc, m);
          break;
        case POLYVB_POINT:
          if (s == a->segment) {
            int32_t *out = (int32_t *)Run(a, a->primCursor, 1);
            if (out)
              out[0] = vc;
            EndRun(a, out);
            a->primCursor += 1;
          }
          break;
        case POLYVB_POSITION: {
          float *out = (float *)Run(a, vc, m);
          if (out) {
            RunWriter w = {out, 0, m};
            // Uses the angle that Segments counted with. Another angle would give a sample count
            // that does not match m.
            SplineScanSegmentFixed(spline, RunPoint, &w, b->entry->angle, s);
          }
          EndRun(a, out);
          break;
        }
        case POLYVB_VMAP:
        case POLYVB_VALUE: {
          // For value attributes the segment field holds the number of components, not a segment
          // index. A missing map or a dimension of 0 grabs nothing, but the vertex cursor still
          // advances below.
          int32_t d = a->kind == POLYVB_VMAP ? (a->vmap ? VMapDimension(a->vmap) : 0) : a->segment;
          float *out = d > 0 ? (float *)Run(a, vc, m) : NULL;
          if (out) {
            Vertex *A, *B;
            Ends(p, f, s, &A, &B);
            const float *va, *vb;
            if (a->kind == POLYVB_VMAP) {
              va = VMapEval(a->vmap, A, p), vb = VMapEval(a->vmap, B, p);
            } else {
              va = a->value ? a->value(a->valueData, A, p) : NULL;
              vb = a->value ? a->value(a->valueData, B, p) : NULL;
            }
            for (int32_t k = 0; k < m; k++) {
              // Values are blended linearly between the end vertices by sample index, not along
              // the cubic: with m = 5, sample 1 has t = 0.25 and takes three quarters of A and one
              // quarter of B. The test on m avoids dividing by zero for a single sample. If either
              // end has no value, the run is filled with zeros.
              double t = m > 1 ? (double)k / (m - 1) : 0.0;
              for (int32_t c = 0; c < d; c++)
                out[(size_t)k * d + c] = va && vb ? (float)(vb[c] * t + (1 - t) * va[c]) : 0.0f;
            }
          }
          EndRun(a, out);
          break;
        }
        default:
          break;
      }
      // Moves for each segment and each served kind, even those that write indices only, because
      // those indices refer to this vertex numbering.
      a->vertexCursor += m;
    }
  }
}

/* ---- The line type ------------------------------------------------------------------------- */

/* The line type's entry: the positions, buffers for the longest line, a segment's two points. */
struct LineMeshData {
  Mesh *mesh;
  MeshPointPositions *positions;
  float *points;    /* 3 x capacity */
  uint32_t *pairs;  /* 2 x capacity - 2 */
  int32_t capacity; /* the largest line vertex count, at least 2 */
  // Scratch for LineValidate: the walk raises it, and capacity follows once both buffers have been
  // enlarged.
  int32_t nextCapacity;
  // Kept apart from points so that a segment query does not overwrite a tessellation still in use.
  float segment[6];
};

// A line of n points has n - 1 pairs: capacity 5 needs 8 integers. Do not call it with capacity 0,
// where the unsigned subtraction wraps to a huge size; both the free and the grow path test for
// that first.
size_t LinePairBytes(int32_t capacity) { return sizeof(uint32_t) * (2 * (size_t)capacity - 2); }

void LineFreeData(LineMeshData *e) {
  if (e->capacity) {
    FreeHeap(e->points, sizeof(float) * 3 * (size_t)e->capacity);
    FreeHeap(e->pairs, LinePairBytes(e->capacity));
  }
  FreeHeap(e, sizeof *e);
}

// Needs no checkpoint, since a single allocation leaves nothing to undo on failure. Like the
// spline entries, it relies on zeroed memory for capacity and the buffers.
void *LineCreate(Mesh *mesh) {
  LineMeshData *e = (LineMeshData *)StdAlloc(sizeof *e);
  e->mesh = mesh;
  return e;
}
void LineFree(void *data) {
  if (data)
    LineFreeData((LineMeshData *)data);
}

int32_t LongestLine(Polygon *p, void *data, void *) {
  LineMeshData *e = (LineMeshData *)data;
  if (p->type == &gLine.record && p->vertexCount > e->nextCapacity)
    e->nextCapacity = p->vertexCount;
  return 0;
}

int32_t LineValidate(void *data, Mesh *mesh, uint32_t bits) {
  LineMeshData *e = (LineMeshData *)data;
  if (!e)
    return 0;
  e->mesh = mesh;
  // Refreshed on each validation, whatever the bits, while the vertex counts are walked only if
  // one of the two low bits is set.
  e->positions = MeshPPValidate(mesh);
  if (bits & 0x3) {
    // Starts at no less than 2, so the first walk allocates buffers even on a mesh without lines.
    // It also starts at no less than the current capacity, so the buffers do not shrink.
    e->nextCapacity = e->capacity > 2 ? e->capacity : 2;
    MeshEnumeratePols(mesh, 0, NULL, LongestLine, e, NULL, NULL);
    if (e->nextCapacity > e->capacity) {
      int32_t c = e->nextCapacity;
      e->points = (float *)StdRealloc(e->points, sizeof(float) * 3 * (size_t)e->capacity,
                                      sizeof(float) * 3 * (size_t)c);
      e->pairs = (uint32_t *)StdRealloc(e->pairs, e->capacity ? LinePairBytes(e->capacity) : 0,
                                        LinePairBytes(c));
      e->capacity = c;
    }
  }
  return 1;
}

LineMeshData *LineEntry(Mesh *mesh) {
  MeshMeta *kind = (MeshMeta *)gLine.record.metaKind;
  return kind && mesh ? (LineMeshData *)MeshMetaValidate(kind, mesh) : NULL;
}

// Prefers the mesh's point position table and falls back to the vertex itself, converted from
// double to float, if the table or its value is missing.
void LinePosition(LineMeshData *e, Vertex *v, float *out) {
  const float *f = e->positions ? MeshPPosition(e->positions, v) : NULL;
  if (f) {
    memcpy(out, f, sizeof(float) * 3);
  } else {
    double d[3];
    MeshVertexPos(e->mesh, v, d);
    out[0] = (float)d[0], out[1] = (float)d[1], out[2] = (float)d[2];
  }
}

void LineTessAny(Polygon *p, Mesh *mesh, PolyTess *tess, int32_t sizeOnly) {
  int32_t n = p->vertexCount;
  tess->primSize = tess->vertexCount = tess->primCount = 0;
  tess->influences = 0;
  tess->indices = NULL, tess->positions = tess->normals = tess->weights = NULL;
  tess->sources = NULL;
  if (n < 2)
    return;
  // The size of a line follows from its vertex count alone, so a size query returns without
  // touching the mesh entry.
  tess->primSize = 2, tess->vertexCount = n, tess->primCount = n - 1;
  if (sizeOnly)
    return;
  LineMeshData *e = LineEntry(mesh);
  // The counts were already filled in above, so they are taken back when no points can be
  // delivered; otherwise the caller would see counts with null pointers.
  if (!e || e->capacity < n) {
    tess->primSize = tess->vertexCount = tess->primCount = 0;
    return;
  }
  for (int32_t i = 0; i < n; i++)
    LinePosition(e, p->vertices[i], e->points + 3 * i);
  for (int32_t i = 0; i + 1 < n; i++)
    e->pairs[2 * i] = (uint32_t)i, e->pairs[2 * i + 1] = (uint32_t)(i + 1);
  tess->positions = e->points;
  tess->indices = e->pairs;
}
void LineTessellate(Polygon *p, Mesh *mesh, PolyTess *tess) { LineTessAny(p, mesh, tess, 0); }
void LineTessSize(Polygon *p, Mesh *mesh, PolyTess *tess) { LineTessAny(p, mesh, tess, 1); }

void LineSegment(Polygon *p, Mesh *mesh, PolyCurveSeg *seg) {
  int32_t n = p->vertexCount, i = seg->segment;
  seg->count = 0;
  seg->positions = NULL;
  // A line of n vertices has segments 0 to n - 2. Other indices leave the result empty and do not
  // validate the mesh.
  LineMeshData *e = n >= 2 && i >= 0 && i < n - 1 ? LineEntry(mesh) : NULL;
  if (!e)
    return;
  LinePosition(e, p->vertices[i], e->segment);
  LinePosition(e, p->vertices[i + 1], e->segment + 3);
  seg->count = 2;
  seg->positions = e->segment;
}

struct LineVBuf {
  LineMeshData *entry;
  Mesh *mesh;
  PolyVBufAttr *attributes;
  int32_t count;
};

void *LineVBufCreate(Mesh *mesh, PolyVBufAttr *attributes, int32_t count) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // As with the spline buffers, the entry is taken once here and may be null; the generate pass
  // then writes nothing.
  LineMeshData *e = LineEntry(mesh);
  LineVBuf *b = (LineVBuf *)StdAlloc(sizeof *b);
  b->entry = e, b->mesh = mesh, b->attributes = attributes, b->count = count;
  CkptEnd();
  return b;
}
void LineVBufDestroy(void *data) {
  if (data)
    FreeHeap(data, sizeof(LineVBuf));
}

void LineVBufCount(void *data, Polygon *p) {
  LineVBuf *b = (LineVBuf *)data;
  int32_t n = p->vertexCount;
  if (n < 2)
    return;
  for (int32_t i = 0; i < b->count; i++) {
    PolyVBufAttr *a = &b->attributes[i];
    if (a->mode != POLYVB_WIRE)
      continue;
    // Lines share their vertices between segments, so a line takes n vertices and n - 1 pairs,
    // unlike the spline types with their doubled joints.
    a->vertexCursor += n;
    a->primCursor += (a->kind == POLYVB_EDGE || a->kind == POLYVB_POINT) ? 1 : n - 1;
  }
}

void LineVBufGenerate(void *data, Polygon *p, MeshPointPositions *positions) {
  LineVBuf *b = (LineVBuf *)data;
  LineMeshData *e = b->entry;
  int32_t n = p->vertexCount;
  if (n < 2 || !e || !e->capacity)
    return;
  for (int32_t i = 0; i < b->count; i++) {
    PolyVBufAttr *a = &b->attributes[i];
    if (a->mode != POLYVB_WIRE)
      continue;
    int32_t vc = a->vertexCursor;
    switch (a->kind) {
      case POLYVB_OUTLINE: {
        int32_t *out = (int32_t *)Run(a, a->primCursor, n - 1);
        for (int32_t k = 0; out && k < n - 1; k++)
          out[2 * k] = vc + k, out[2 * k + 1] = vc + (k + 1) % n;
        EndRun(a, out);
        a->primCursor += n - 1;
        break;
      }
      case POLYVB_EDGE:
      case POLYVB_POINT: {
        // Brings the index into 0 to n - 1. The remainder of a negative number is not positive in
        // C++, hence the added n: with n = 4, -1 becomes 3 and 5 becomes 1.
        int32_t s = ((a->segment % n) + n) % n;
        int32_t *out = (int32_t *)Run(a, a->primCursor, 1);
        if (out) {
          out[0] = vc + s;
          if (a->kind == POLYVB_EDGE)
            out[1] = vc + (s + 1) % n;
        }
        EndRun(a, out);
        a->primCursor += 1;
        break;
      }
      case POLYVB_POSITION: {
        float *out = (float *)Run(a, vc, n);
        for (int32_t k = 0; out && k < n; k++) {
          // Positions passed in by the caller take precedence, for example deformed ones; a vertex
          // they do not cover falls back to the entry's own lookup.
          const float *f = positions ? MeshPPosition(positions, p->vertices[k]) : NULL;
          if (f)
            memcpy(out + 3 * k, f, sizeof(float) * 3);
          else
            LinePosition(e, p->vertices[k], out + 3 * k);
        }
        EndRun(a, out);
        break;
      }
      case POLYVB_VMAP:
      case POLYVB_VALUE: {
        int32_t d = a->kind == POLYVB_VMAP ? (a->vmap ? VMapDimension(a->vmap) : 0) : a->segment;
        float *out = d > 0 ? (float *)Run(a, vc, n) : NULL;
        if (out) {
          int32_t missing = 0;
          for (int32_t k = 0; k < n; k++) {
            const float *v = a->kind == POLYVB_VMAP
                                 ? VMapEval(a->vmap, p->vertices[k], p)
                                 : (a->value ? a->value(a->valueData, p->vertices[k], p) : NULL);
            if (v)
              memcpy(out + (size_t)k * d, v, sizeof(float) * (size_t)d);
            else
              memset(out + (size_t)k * d, 0, sizeof(float) * (size_t)d), missing = 1;
          }
          // Unless the map has flag 0x4, one vertex without a value clears the whole line, so no
          // partly mapped line reaches the buffer. With the flag set, only the vertices without a
          // value are zero.
          if (missing && a->kind == POLYVB_VMAP && !(VMapFlags(a->vmap) & 0x4))
            memset(out, 0, sizeof(float) * (size_t)d * (size_t)n);
        }
        EndRun(a, out);
        break;
      }
      default:
        break;
    }
    a->vertexCursor += n;
  }
}

}  // namespace

/* ---- Records ----------------------------------------------------------------------------- */

/* The builders fill their record once; later calls return it as registered. */
PolyType *CURVPolyType(void) {
  if (gCurve.record.name)
    return &gCurve.record;
  // Filled before the record is, because the record receives its address. The functions below are
  // stored cast to PolyTypeOp, so the compiler does not check them: their signatures must match
  // what each slot's caller passes.
  gCurve.callbacks = {CurveCreate, CurveFree, CurveValidate, NULL, 0};
  PolyType *t = PolyTypeStandIn(&gCurve.record, "curve", POLYTYPE_CODE('C', 'U', 'R', 'V'), 0x4,
                                0xA3, &gCurve.callbacks);
  t->bound = (PolyTypeOp)CurveBound;
  t->tessellate = (PolyTypeOp)CurveTessellate;
  t->tessSize = (PolyTypeOp)CurveTessSize;
  t->curveSegment = (PolyTypeOp)CurveSegment;
  t->isValid = (PolyTypeOp)CurveIsValid;
  t->vbufCreate = (PolyTypeOp)CurveVBufCreateC;
  t->vbufDestroy = (PolyTypeOp)CurveVBufDestroy;
  t->vbufCount = (PolyTypeOp)CurveVBufCount;
  t->vbufGenerate = (PolyTypeOp)CurveVBufGenerate;
  return t;
}

PolyType *BEZRPolyType(void) {
  // The Bezier record shares its operations with the curve type. They tell the families apart by
  // the polygon's type through FamilyOf, so only creation, validation and the validity test
  // differ.
  if (gBezier.record.name)
    return &gBezier.record;
  gBezier.callbacks = {BezierCreate, CurveFree, BezierValidate, NULL, 0};
  PolyType *t = PolyTypeStandIn(&gBezier.record, "bezier", POLYTYPE_CODE('B', 'E', 'Z', 'R'), 0xC,
                                0xA3, &gBezier.callbacks);
  t->tessellate = (PolyTypeOp)CurveTessellate;
  t->tessSize = (PolyTypeOp)CurveTessSize;
  t->curveSegment = (PolyTypeOp)CurveSegment;
  t->isValid = (PolyTypeOp)BezierIsValid;
  t->vbufCreate = (PolyTypeOp)CurveVBufCreateB;
  t->vbufDestroy = (PolyTypeOp)CurveVBufDestroy;
  t->vbufCount = (PolyTypeOp)CurveVBufCount;
  t->vbufGenerate = (PolyTypeOp)CurveVBufGenerate;
  return t;
}

PolyType *BSPLPolyType(void) {
  if (gBSpline.record.name)
    return &gBSpline.record;
  gBSpline.callbacks = {BSplineCreate, CurveFree, BSplineValidate, NULL, 0};
  PolyType *t = PolyTypeStandIn(&gBSpline.record, "BSpline", POLYTYPE_CODE('B', 'S', 'P', 'L'),
                                0xC, 0x8A3, &gBSpline.callbacks);
  t->tessellate = (PolyTypeOp)CurveTessellate;
  t->tessSize = (PolyTypeOp)CurveTessSize;
  t->curveSegment = (PolyTypeOp)CurveSegment;
  t->isValid = (PolyTypeOp)BSplineIsValid;
  t->meshInit = BSPLMeshInit; /* the public "B-Spline" weight map of every new mesh */
  t->vbufCreate = (PolyTypeOp)CurveVBufCreateS;
  t->vbufDestroy = (PolyTypeOp)CurveVBufDestroy;
  t->vbufCount = (PolyTypeOp)CurveVBufCount;
  t->vbufGenerate = (PolyTypeOp)CurveVBufGenerate;
  return t;
}

PolyType *LINEPolyType(void) {
  if (gLine.record.name)
    return &gLine.record;
  gLine.callbacks = {LineCreate, LineFree, LineValidate, NULL, 0};
  PolyType *t = PolyTypeStandIn(&gLine.record, "line", POLYTYPE_CODE('L', 'I', 'N', 'E'), 0x4, 0xA3,
                                &gLine.callbacks);
  t->tessellate = (PolyTypeOp)LineTessellate;
  t->tessSize = (PolyTypeOp)LineTessSize;
  t->curveSegment = (PolyTypeOp)LineSegment;
  // Shares the two-vertex minimum of the curve type.
  t->isValid = (PolyTypeOp)CurveIsValid;
  t->vbufCreate = (PolyTypeOp)LineVBufCreate;
  t->vbufDestroy = (PolyTypeOp)LineVBufDestroy;
  t->vbufCount = (PolyTypeOp)LineVBufCount;
  t->vbufGenerate = (PolyTypeOp)LineVBufGenerate;
  return t;
}

/* ---- Settings ------------------------------------------------------------------------------- */

CurveMeshData *CurveEntry(Mesh *mesh, int32_t which) {
  // 0 selects the curve and 2 the B-spline; other non-zero values select the bezier.
  return Entry(mesh, which == 2 ? kBSpline : which ? kBezier : kCurve);
}

void CurveEntryInvalidate(Mesh *mesh, int32_t bezier) {
  // Both types take their angles from the Bezier pair, so a change there has to invalidate both
  // entries.
  if (bezier) {
    MeshMetaInvalidate(Kind(kBezier), mesh, 0);
    MeshMetaInvalidate(Kind(kBSpline), mesh, 0);
  } else {
    MeshMetaInvalidate(Kind(kCurve), mesh, 0);
  }
}

// Out-of-range levels are clamped: 7 gives the 3 degrees of level 2.
double CurveLevelAngle(int32_t level) { return kLevelAngle[ClampLevel(level)]; }
double CurveClampAngle(double angle) { return ClampAngle(angle); }

/* CURVSpline, BEZRSpline, BSPLSpline: take (mesh, polygon); its spline, or null. */
Spline *CURVSpline(Mesh *mesh, Polygon *polygon) {
  return polygon && polygon->type == &gCurve.record ? PolygonSpline(Entry(mesh, kCurve), polygon) : NULL;
}
Spline *BEZRSpline(Mesh *mesh, Polygon *polygon) {
  return polygon && polygon->type == &gBezier.record ? PolygonSpline(Entry(mesh, kBezier), polygon)
                                                     : NULL;
}
Spline *BSPLSpline(Mesh *mesh, Polygon *polygon) {
  return polygon && polygon->type == &gBSpline.record
             ? PolygonSpline(Entry(mesh, kBSpline), polygon)
             : NULL;
}

/* The process defaults (render non-zero: the render angle). */
double CURVGetDefaultAngle(int32_t render) { return gDefault[0][render != 0]; }
double BEZRGetDefaultAngle(int32_t render) { return gDefault[1][render != 0]; }
// Stores and returns the clamped angle. The defaults are read when an entry is created for a mesh
// without its own levels, so entries that already exist keep their angles.
double CURVSetDefaultAngle(double angle, int32_t render) {
  return gDefault[0][render != 0] = ClampAngle(angle);
}
double BEZRSetDefaultAngle(double angle, int32_t render) {
  return gDefault[1][render != 0] = ClampAngle(angle);
}
namespace {
double DefaultLevelAngle(int32_t level) {
  // Values other than 1 and 2 fall back to level 0, so unlike in CurveLevelAngle a level of 7
  // gives 6 degrees.
  return level == 2 ? kLevelAngle[2] : level == 1 ? kLevelAngle[1] : kLevelAngle[0];
}
}  // namespace
void CURVSetDefaultLevel(int32_t level, int32_t render) {
  gDefault[0][render != 0] = DefaultLevelAngle(level);
}
void BEZRSetDefaultLevel(int32_t level, int32_t render) {
  gDefault[1][render != 0] = DefaultLevelAngle(level);
}
// Derived from the stored angle, as no level is kept: after setting a default of 4 degrees it
// returns 1.
int32_t CURVGetDefaultLevel(int32_t render) { return LevelOf(gDefault[0][render != 0]); }
int32_t BEZRGetDefaultLevel(int32_t render) { return LevelOf(gDefault[1][render != 0]); }

/* ---- Sampling settings ------------------------------------------------------------------ */

namespace {

int32_t FillSettings(SplineScanSettings *settings, const Spline *spline, int32_t steps,
                     double tolerance) {
  // Steps are given per segment but the step size spans the whole spline, so it is divided by the
  // segment count. 10 steps on 4 segments give 1/40 = 0.025 and a smallest bracket of 0.00125. A
  // null or empty spline counts as one segment, which avoids dividing by zero.
  int32_t count = spline && spline->count > 0 ? spline->count : 1;
  settings->spline = spline;
  settings->initialStep = 1.0 / ((double)steps * count);
  settings->smallestBracket = settings->initialStep / 20.0;
  settings->tolerance = tolerance;
  settings->fineTolerance = tolerance / 10.0;
  return steps;
}

}  // namespace

/* SplineScanSetAngle: takes (settings, spline, angle in radians); the steps a segment. */
int32_t SplineScanSetAngle(SplineScanSettings *settings, const Spline *spline, double angle) {
  // Falls linearly from 32 steps at 0.15 degrees to 4 near 89 degrees, and the next line holds
  // angles outside that range to the same limits. 30 degrees gives 32 - 29.85 / 89 * 28, about
  // 22.6, cut to 22 steps.
  double steps = trunc(32.0 - (angle - 0.15 * kDegree) / (89.0 * kDegree) * 28.0);
  steps = fmax(fmin(steps, 32.0), 4.0);
  // The tolerance is the squared sine, about 0.25 at 30 degrees. Above pi the sine would turn
  // negative, so 1 is used there instead.
  double tol = angle > M_PI ? 1.0 : sin(angle);
  return FillSettings(settings, spline, (int32_t)steps, tol * tol);
}

/* SplineScanSetLevel: takes (settings, spline, level 0 .. 2, clamped); the steps a segment. */
int32_t SplineScanSetLevel(SplineScanSettings *settings, const Spline *spline, int32_t level) {
  static const int32_t kSteps[3] = {10, 12, 18};
  static const double kTolerance[3] = {0.011, 0.0076, 0.0027};
  // Clamped before it indexes the two tables. Level 1 on a spline of two segments gives 12 steps
  // each and an initial step of 1/24.
  level = level < 0 ? 0 : level > 2 ? 2 : level;
  return FillSettings(settings, spline, kSteps[level], kTolerance[level]);
}
