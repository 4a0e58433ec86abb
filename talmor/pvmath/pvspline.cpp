/*
** Splines: the record, the encoders of the curve polygon types and of
** point lists, copies, the arc-length table and the parameter conversions.
**
** Every constructor runs in a checkpoint frame: running out of memory frees
** what it allocated and raises 0x80000002 into the caller's frame (the
** result is null when there is none).  Encoders read stored single
** precision positions, through the point-position cache on the main thread
** and from the position map on other threads, widened to double.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/cubicmeasure.h>
#include <brevik/cubicops.h>
#include <brevik/heap.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"
#include "talmor/poly.h"

static_assert(offsetof(Spline, segments) == 0 && offsetof(Spline, lengthTable) == 8 &&
                  offsetof(Spline, count) == 16 && offsetof(Spline, lengthFlag) == 20 &&
                  offsetof(Spline, cache) == 24 && offsetof(Spline, sourceMesh) == 32 &&
                  offsetof(Spline, sourcePolygon) == 40,
              "the spline's fields in order");
static_assert(offsetof(SplineParamList, count) == 8 && offsetof(SplineParamList, capacity) == 12,
              "values, count, capacity");
static_assert(offsetof(SplineParamsCache, list) == 8, "steps a segment, then the list");
static_assert(offsetof(SplineVerts, count) == 8 && offsetof(SplineVerts, closed) == 12 &&
                  offsetof(SplineVerts, capacity) == 16,
              "vertices, count, closed, capacity");
static_assert(offsetof(SplineScanSettings, initialStep) == 8 &&
                  offsetof(SplineScanSettings, smallestBracket) == 16 &&
                  offsetof(SplineScanSettings, tolerance) == 24 &&
                  offsetof(SplineScanSettings, fineTolerance) == 32,
              "the scan settings in order");
static_assert(offsetof(SplinePointVisitor, callback) == 8 && offsetof(SplinePointVisitor, data) == 16 &&
                  offsetof(SplinePointVisitor, offset) == 24 && offsetof(SplinePointVisitor, scale) == 32,
              "the visitor's fields in order");

namespace {

const int32_t kTableSteps = 200; /* length-table entries a segment */

size_t TableSize(int32_t count) { return sizeof(double) * ((size_t)kTableSteps * count + 1); }

enum CurveKind { kNone, kCurve, kBezier, kLine, kBSpline };

CurveKind KindOf(const PolyType *type) {
  if (!type || !type->name)
    return kNone;
  if (!strcmp(type->name, "curve"))
    return kCurve;
  if (!strcmp(type->name, "bezier"))
    return kBezier;
  if (!strcmp(type->name, "line"))
    return kLine;
  if (!strcmp(type->name, "BSpline"))
    return kBSpline;
  return kNone;
}

CurveKind KindOfName(const char *name) {
  if (!name)
    return kNone;
  PolyType t = {};
  t.name = name;
  return KindOf(&t);
}

/* Failure-only clean-up of a spline under construction. */
void DestroyArm(void *spline) { SplineDestroy((Spline *)spline); }

/* A new record with room for count segments (zeroed); count stays 0. */
Spline *NewSpline(int32_t room) {
  Spline *s = (Spline *)StdAlloc(sizeof(Spline));
  CkptArm1(0, DestroyArm, s);
  if (room > 0)
    s->segments = (Cubic *)StdAlloc(sizeof(Cubic) * (size_t)room);
  return s;
}

void ToV(const double *p, Vector *v) { v->x = p[0], v->y = p[1], v->z = p[2]; }

/* The polygon's positions as the encoders read them. */
struct PolyPoints {
  MeshPointPositions *positions; /* main thread only */
  Mesh *mesh;
  Polygon *polygon;
  int32_t n;
};

PolyPoints Points(Mesh *mesh, Polygon *polygon) {
  PolyPoints p = {NULL, mesh, polygon, polygon ? polygon->vertexCount : 0};
  if (mesh && MTSysMainThread())
    p.positions = MeshPPValidate(mesh);
  return p;
}

void ReadF(MeshPointPositions *positions, Mesh *mesh, Vertex *v, float out[3]) {
  const float *f = positions ? MeshPPositionV(positions, mesh, v) : NULL;
  if (f) {
    out[0] = f[0], out[1] = f[1], out[2] = f[2];
    return;
  }
  FVector fv;
  PVPosF(mesh, v, &fv);
  out[0] = fv.x, out[1] = fv.y, out[2] = fv.z;
}

void VertexD(const PolyPoints &pp, int32_t k, double out[3]) {
  float f[3];
  ReadF(pp.positions, pp.mesh, pp.polygon->vertices[k], f);
  out[0] = f[0], out[1] = f[1], out[2] = f[2];
}

/*
** The phantom point one step beyond an end from its three nearest points
** (single-precision differences, double lengths): 2A - B below three
** points, else C + factor (A - B), factor dBC / dAB + 2 when dBC > dAB,
** else 3.
*/
void Phantom(const float *a, const float *b, const float *c, int32_t n, double *out) {
  float ab[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  if (n < 3) {
    for (int i = 0; i < 3; i++)
      out[i] = 2.0 * a[i] - b[i];
    return;
  }
  float bc[3] = {b[0] - c[0], b[1] - c[1], b[2] - c[2]};
  double dab = sqrt((double)ab[0] * ab[0] + (double)ab[1] * ab[1] + (double)ab[2] * ab[2]);
  double dbc = sqrt((double)bc[0] * bc[0] + (double)bc[1] * bc[1] + (double)bc[2] * bc[2]);
  double factor = dbc > dab ? dbc / dab + 2.0 : 3.0;
  for (int i = 0; i < 3; i++)
    out[i] = c[i] + factor * ab[i];
}

/* P(k) of the encoders: vertex k, or the phantom at -1 and n. */
void CurvePoint(const PolyPoints &pp, int32_t k, double out[3]) {
  int32_t bit = pp.polygon->hdr.flags & 0x1;
  CurvePolygonPoint(pp.positions, pp.mesh, pp.polygon, k - bit, out);
}

void Hermite(Cubic *c, const double *p0, const double *p1, const double *t0, const double *t1) {
  Vector a, b, da, db;
  ToV(p0, &a), ToV(p1, &b), ToV(t0, &da), ToV(t1, &db);
  CubicFit(c, &a, &b, &da, &db);
}

void BezierD(Cubic *c, const double *b0, const double *b1, const double *b2, const double *b3) {
  Vector v0, v1, v2, v3;
  ToV(b0, &v0), ToV(b1, &v1), ToV(b2, &v2), ToV(b3, &v3);
  CubicBezier(c, &v0, &v1, &v2, &v3);
}

/* The constant spline of vertex index (clamped to the list). */
Spline *SplineFromVertex(const PolyPoints &pp, int32_t index) {
  Spline *s = NewSpline(1);
  if (pp.n > 0) {
    if (index < 0)
      index = 0;
    if (index >= pp.n)
      index = pp.n - 1;
    double p[3];
    VertexD(pp, index, p);
    s->segments[0].c0 = {p[0], p[1], p[2], 0.0};
  }
  s->count = 1;
  return s;
}

void Record(Spline *s, Mesh *mesh, Polygon *polygon) {
  s->sourceMesh = mesh;
  s->sourcePolygon = polygon;
}

/* "curve": interpolates vertices first to last (phantoms at -1 and n only). */
Spline *SplineEncodeCurve(const PolyPoints &pp, int32_t first, int32_t last) {
  int32_t count = abs(last - first), step = first < last ? 1 : -1;
  if (first < 0 || last < 0 || first >= pp.n || last >= pp.n)
    return NULL;
  if (count < 1)
    return SplineFromVertex(pp, first);
  Spline *s = NewSpline(count);
  Record(s, pp.mesh, pp.polygon);
  double prev[3], cur[3], next[3], tPrev[3], tCur[3];
  CurvePoint(pp, first - step, prev);
  CurvePoint(pp, first, cur);
  CurvePoint(pp, first + step, next);
  CurveTangent(prev, cur, next, tPrev);
  for (int32_t i = first + step;; i += step) {
    memcpy(prev, cur, sizeof prev);
    memcpy(cur, next, sizeof cur);
    CurvePoint(pp, i + step, next);
    CurveTangent(prev, cur, next, tCur);
    Hermite(&s->segments[s->count++], prev, cur, tPrev, tCur);
    memcpy(tPrev, tCur, sizeof tPrev);
    if (i == last)
      break;
  }
  return s;
}

/* "bezier": anchors every third vertex from 3 trunc(first / 3) to 3 trunc(last / 3). */
Spline *SplineEncodeBezier(const PolyPoints &pp, int32_t first, int32_t last) {
  int32_t a = 3 * (first / 3), b = 3 * (last / 3), n = pp.n;
  if (n <= 0)
    return NULL;
  Spline *s = NULL;
  int32_t step = a < b ? 3 : -3, dir = a < b ? 1 : -1;
  for (int32_t i = a; a < b ? i < b : i > b; i += step) {
    int32_t j = ((i % n) + n) % n;
    if (j + 3 * dir < 0 || j + 3 * dir >= n)
      break; /* a range reaching past the vertex list stops there */
    double v[4][3];
    for (int k = 0; k < 4; k++)
      VertexD(pp, j + k * dir, v[k]);
    Cubic c;
    BezierD(&c, v[0], v[1], v[2], v[3]);
    if (!s)
      s = NewSpline(abs(a - b) / 3);
    s->segments[s->count++] = c;
  }
  if (!s)
    return SplineFromVertex(pp, a);
  Record(s, pp.mesh, pp.polygon);
  return s;
}

/* "line": one straight, uniformly parametrised segment per edge. */
Spline *SplineEncodeLine(const PolyPoints &pp, int32_t first, int32_t last) {
  if (pp.n <= 0 || first < 0 || last < 0 || first >= pp.n || last >= pp.n)
    return NULL;
  int32_t count = abs(last - first), step = first < last ? 1 : -1;
  Spline *s = NewSpline(count);
  Record(s, pp.mesh, pp.polygon);
  for (int32_t i = first; i != last; i += step) {
    double a[3], e[3], b1[3], b2[3];
    VertexD(pp, i, a);
    VertexD(pp, i + step, e);
    for (int k = 0; k < 3; k++) {
      b1[k] = a[k] + (e[k] - a[k]) * (1.0 / 3.0);
      b2[k] = a[k] + (e[k] - a[k]) * (2.0 / 3.0);
    }
    BezierD(&s->segments[s->count++], a, b1, b2, e);
  }
  return s;
}

void ReleaseArm(void *buffer) { TempRelease(buffer); }

void DestroyCurveArm(void *curve) { NURBSCurveDestroy((NURBSCurve *)curve); }

NURBSCurve *EncodeNURBS(const PolyPoints &pp) {
  int32_t n = pp.n;
  if (n < 2)
    return NULL;
  int32_t closed = pp.polygon->vertices[0] == pp.polygon->vertices[n - 1];
  int32_t npts = closed ? n - 1 : n;
  NURBSCurve *curve = NURBSCurveCreate(NULL, NULL, npts, closed);
  if (!curve)
    return NULL;
  VMap *map = VMapByIndex(pp.mesh, VMAP_BSPL, 0);
  for (int32_t j = 0; j < curve->count; j++) {
    Vertex *v = pp.polygon->vertices[j % npts];
    double p[3];
    VertexD(pp, j % npts, p);
    const float *m = map ? VMapGet(map, v) : NULL;
    double w = 1.0 + (m ? fmax((double)m[0], -1.0) : 0.0);
    curve->points[j][0] = p[0] * w, curve->points[j][1] = p[1] * w;
    curve->points[j][2] = p[2] * w, curve->points[j][3] = w;
  }
  return curve;
}

/* "BSpline": segments first to last - 1 of the polygon's NURBS curve. */
Spline *SplineEncodeBSpline(const PolyPoints &pp, int32_t first, int32_t last) {
  NURBSCurve *curve = EncodeNURBS(pp);
  if (curve)
    CkptArm1(1, DestroyCurveArm, curve);
  int32_t segs = NURBSCurveNumSegments(curve);
  if (segs < 2) {
    first = 0, last = 1;
  } else {
    first = first < 0 ? 0 : first > segs - 1 ? segs - 1 : first;
    last = first < last ? (last < segs ? last : segs) : first + 1;
  }
  Spline *s = NULL;
  if (curve && first < segs) {
    s = NewSpline(last - first);
    for (int32_t i = first; i < last; i++) {
      Cubic c = {};
      if (NURBSCurveSegToCubic(curve, i, &c))
        s->segments[s->count++] = c;
    }
  }
  if (!s || !s->count) {
    if (s)
      SplineDestroy(s);
    return SplineFromVertex(pp, first);
  }
  Record(s, pp.mesh, pp.polygon);
  return s;
}

Spline *Dispatch(Mesh *mesh, Polygon *polygon, int32_t whole, int32_t first, int32_t last) {
  CurveKind kind = KindOf(polygon ? polygon->type : NULL);
  if (kind == kNone || !polygon->vertexCount)
    return NULL;
  PolyPoints pp = Points(mesh, polygon);
  int32_t n = pp.n;
  if (whole) {
    first = 0, last = n - 1;
    if (kind == kCurve)
      first = polygon->hdr.flags & 0x1, last = n - 1 - ((polygon->hdr.flags >> 1) & 0x1);
  }
  switch (kind) {
    case kCurve:
      return SplineEncodeCurve(pp, first, last);
    case kBezier:
      return SplineEncodeBezier(pp, first, last);
    case kLine:
      return SplineEncodeLine(pp, first, last);
    default:
      return SplineEncodeBSpline(pp, first, last);
  }
}

Spline *DispatchFramed(Mesh *mesh, Polygon *polygon, int32_t whole, int32_t first, int32_t last) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = Dispatch(mesh, polygon, whole, first, last);
  CkptEnd();
  return s;
}

/* Point lists: P(k) with phantoms at -1 and n, as for polygons. */
void ListTangentSegments(Spline *s, const double *points, int32_t n, int32_t first,
                         int32_t last) {
  int32_t step = first < last ? 1 : -1;
  double prev[3], cur[3], next[3], tPrev[3], tCur[3];
  CurvePointListPoint(points, n, first - step, prev);
  CurvePointListPoint(points, n, first, cur);
  CurvePointListPoint(points, n, first + step, next);
  CurveTangent(prev, cur, next, tPrev);
  s->count = 0;
  for (int32_t i = first + step; first != last; i += step) {
    memcpy(prev, cur, sizeof prev);
    memcpy(cur, next, sizeof cur);
    CurvePointListPoint(points, n, i + step, next);
    CurveTangent(prev, cur, next, tCur);
    Hermite(&s->segments[s->count++], prev, cur, tPrev, tCur);
    memcpy(tPrev, tCur, sizeof tPrev);
    if (i == last)
      break;
  }
}

int32_t PointListIsWrapped(const double *p, int32_t n) {
  return n >= 6 && DVecEqual(p, p + 3 * (n - 3), 3) && DVecEqual(p + 3, p + 3 * (n - 2), 3) &&
         DVecEqual(p + 6, p + 3 * (n - 1), 3);
}

int32_t SplineHasWrapRepeat(const Spline *s) {
  return s->count >= 6 && CubicEquals(&s->segments[0], &s->segments[s->count - 2]) &&
         CubicEquals(&s->segments[1], &s->segments[s->count - 1]);
}

void SplineFreeLengthTable(Spline *s) {
  if (s->lengthTable)
    FreeHeap(s->lengthTable, TableSize(s->count));
  s->lengthTable = NULL;
  s->lengthFlag = 0;
}

void FreeScratchArm(void *p, size_t size) { FreeHeap(p, size); }

/* Builds (or refills) the length table; raises 0x80000002. */
void SplineBuildLengthTable(Spline *s, int32_t flag) {
  int32_t count = s->count, N = kTableSteps * count;
  if (count <= 0)
    return;
  double *L = (double *)StdAlloc(TableSize(count));
  CkptArm2PS(1, FreeScratchArm, L, TableSize(count));
  double *T = s->lengthTable ? s->lengthTable : (double *)StdAlloc(TableSize(count));
  if (!s->lengthTable)
    CkptArm2PS(0, FreeScratchArm, T, TableSize(count));
  /* L[k]: the length up to segment position (k - 1/2) / 200; L[N] stops
  ** 1/400 short of the end. */
  CubicLengthFactors f;
  int32_t seg = 0;
  CubicLengthSetup(&s->segments[0], &f);
  double prevS = 0.0;
  L[0] = 0.0;
  for (int32_t k = 1; k <= N; k++) {
    double u = (k - 0.5) / kTableSteps;
    int32_t i = (int32_t)u;
    if (i >= count)
      i = count - 1;
    double sLocal = u - i, piece = 0.0;
    if (i != seg) {
      piece += CubicArcLengthFactored(&f, prevS, 1.0);
      seg = i;
      CubicLengthSetup(&s->segments[seg], &f);
      prevS = 0.0;
    }
    piece += CubicArcLengthFactored(&f, prevS, sLocal);
    L[k] = L[k - 1] + piece;
    prevS = sLocal;
  }
  double total = L[N];
  for (int32_t k = 0; k <= N; k++)
    L[k] = total != 0.0 ? L[k] / total : (double)k / N;
  T[0] = 0.0;
  int32_t j = 1;
  for (int32_t i = 1; i < N; i++) {
    double fr = (double)i / N;
    while (j < N && fr > L[j])
      j++;
    double d = L[j - 1] - L[j];
    T[i] = (d != 0.0) ? 0.005 * (j - (fr - L[j]) / d) : 0.005 * j;
  }
  T[N] = count;
  if (SplineHasWrapRepeat(s)) {
    int32_t base = N - 2 * kTableSteps;
    double scale = T[base] != 0.0 ? (count - 2) / T[base] : 1.0;
    for (int32_t i = 0; i <= base; i++)
      T[i] *= scale;
    for (int32_t m = 0; m <= 2 * kTableSteps; m++)
      T[base + m] = T[base] + T[m];
  }
  s->lengthTable = T;
  s->lengthFlag = flag;
}

}  // namespace

/* ---- Shared helpers ------------------------------------------------------------------ */

/* The table entry search of the reverse rule: the smallest k in 1 .. N - 1 with T[k] > u, or 0. */
int32_t SplineTableAbove(const double *T, int32_t N, double u) {
  int32_t lo = 1, hi = N; /* first index in [lo, hi) with T > u, hi when none */
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (T[mid] > u)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo < N ? lo : 0;
}


/* CurvePolygonPoint: the on-curve point index (phantoms one step past either end). */
void CurvePolygonPoint(MeshPointPositions *positions, Mesh *mesh, Polygon *polygon, int32_t index,
                       double *out) {
  int32_t n = polygon->vertexCount, r = index + (polygon->hdr.flags & 0x1);
  float v[3][3];
  if (r >= 0 && r < n) {
    ReadF(positions, mesh, polygon->vertices[r], v[0]);
    out[0] = v[0][0], out[1] = v[0][1], out[2] = v[0][2];
    return;
  }
  int32_t lastIdx = n - 1, m = n < 3 ? n : 3;
  for (int32_t k = 0; k < m; k++)
    ReadF(positions, mesh, polygon->vertices[r < 0 ? k : lastIdx - k], v[k]);
  if (n < 2) {
    out[0] = v[0][0], out[1] = v[0][1], out[2] = v[0][2];
    return;
  }
  Phantom(v[0], v[1], v[2], n, out);
}

void CurvePointListPoint(const double *points, int32_t n, int32_t index, double *out) {
  if (index >= 0 && index < n) {
    memcpy(out, points + 3 * index, 3 * sizeof(double));
    return;
  }
  float v[3][3] = {};
  int32_t m = n < 3 ? n : 3;
  for (int32_t k = 0; k < m; k++)
    for (int c = 0; c < 3; c++)
      v[k][c] = (float)points[3 * (index < 0 ? k : n - 1 - k) + c];
  if (n < 2) {
    out[0] = v[0][0], out[1] = v[0][1], out[2] = v[0][2];
    return;
  }
  Phantom(v[0], v[1], v[2], n, out);
}

void CurveTangent(const double *a, const double *b, const double *c, double *out) {
  double d0 = sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                   (b[2] - a[2]) * (b[2] - a[2]));
  double d1 = sqrt((c[0] - b[0]) * (c[0] - b[0]) + (c[1] - b[1]) * (c[1] - b[1]) +
                   (c[2] - b[2]) * (c[2] - b[2]));
  if (!DCompare(d0 + d1, 0.0)) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  for (int i = 0; i < 3; i++)
    out[i] = ((b[i] - a[i]) * d1 + (c[i] - b[i]) * d0) / (d0 + d1);
}

Cubic *BSplineEdgeCubic(Mesh *mesh, Polygon *polygon, int32_t index, Cubic *out) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return out;
  }
  PolyPoints pp = Points(mesh, polygon);
  NURBSCurve *curve = EncodeNURBS(pp);
  if (curve) {
    CkptArm1(1, DestroyCurveArm, curve);
    if (index >= 0 && index < NURBSCurveNumSegments(curve))
      NURBSCurveSegToCubic(curve, index, out);
  }
  CkptEnd();
  return out;
}

int32_t SplineLocate(const Spline *s, double t, double *local) {
  int32_t count = s->count;
  double u;
  if (!s->lengthTable || !s->lengthFlag) {
    u = count * t;
  } else {
    const double *T = s->lengthTable;
    int32_t N = kTableSteps * count;
    if (t >= 1.0) {
      u = T[N] + (t - 1.0) * (T[N] - T[N - 1]) / N;
    } else if (t < 0.0) {
      u = (T[1] - T[0]) * t / N;
    } else {
      int32_t k = (int32_t)(N * t);
      u = T[k] + (T[k + 1] - T[k]) * (N * t - k);
    }
  }
  int32_t i = u < 0.0 ? 0 : u >= count ? count - 1 : (int32_t)u;
  if (local)
    *local = u - i;
  return i;
}

/* ---- The record ------------------------------------------------------------------------ */

/* SplineCreate: takes nothing; a new empty spline.  Raises 0x80000002 (null without a frame). */
Spline *SplineCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = (Spline *)StdAlloc(sizeof(Spline));
  CkptEnd();
  return s;
}

/*
** SplineAddCubic: takes (spline or null, cubic); appends a copy, creating
** the spline when null.  Returns the spline; raises 0x80000002 with a given
** spline unchanged (null without a frame).
*/
Spline *SplineAddCubic(Spline *spline, const Cubic *cubic) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = spline ? spline : NewSpline(0);
  size_t old = sizeof(Cubic) * (size_t)s->count;
  s->segments = (Cubic *)StdRealloc(s->segments, old, old + sizeof(Cubic));
  s->segments[s->count++] = *cubic;
  CkptEnd();
  return s;
}

/* SplineDestroy: takes a spline (not null); frees it with its table, segments and cache. */
void SplineDestroy(Spline *spline) {
  if (spline->lengthTable)
    FreeHeap(spline->lengthTable, TableSize(spline->count));
  if (spline->segments)
    FreeHeap(spline->segments, sizeof(Cubic) * (size_t)spline->count);
  FreeSplineParamsCache(spline);
  FreeHeap(spline, sizeof(Spline));
}

/* FreeSplineParamsCache: takes a spline; frees its parameter list and cache record. */
void FreeSplineParamsCache(Spline *spline) {
  SplineParamsCache *c = spline->cache;
  if (!c)
    return;
  if (SplineParamList *l = c->list) {
    FreeHeap(l->values, sizeof(double) * (size_t)l->capacity);
    FreeHeap(l, sizeof(SplineParamList));
  }
  FreeHeap(c, sizeof(SplineParamsCache));
  spline->cache = NULL;
}

int32_t SplineNumSegment(const Spline *spline) { return spline->count; }
Cubic *SplineGetCubic(Spline *spline, int32_t index) { return &spline->segments[index]; }

/* SplineIsClosed: takes a spline; 1 when its ends meet within tolerance. */
int32_t SplineIsClosed(const Spline *spline) {
  if (spline->count <= 0)
    return 0;
  double a[3], b[3];
  SplineEval0(spline, 0.0, a);
  SplineEval0(spline, 1.0, b);
  return DVecEqual(a, b, 3);
}

/* ---- Polygons ------------------------------------------------------------------------------ */

/* SplineEncode: takes (mesh, polygon); a new spline of the whole curve, null for other types.
** Raises 0x80000002. */
Spline *SplineEncode(Mesh *mesh, Polygon *polygon) {
  return DispatchFramed(mesh, polygon, 1, 0, 0);
}

/* SplinePartialEncode: takes (mesh, polygon, first, last); the range's spline, null for other
** types or a range outside the vertex list.  Raises 0x80000002. */
Spline *SplinePartialEncode(Mesh *mesh, Polygon *polygon, int32_t first, int32_t last) {
  return DispatchFramed(mesh, polygon, 0, first, last);
}

/* SplineEdgeCubic: takes (mesh, polygon, edge index, out); out, or null for other types. */
Cubic *SplineEdgeCubic(Mesh *mesh, Polygon *polygon, int32_t index, Cubic *out) {
  CurveKind kind = KindOf(polygon ? polygon->type : NULL);
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (kind == kBSpline)
    return BSplineEdgeCubic(mesh, polygon, index, out);
  if ((kind != kCurve && kind != kBezier) || n <= 0)
    return NULL;
  PolyPoints pp = Points(mesh, polygon);
  if (kind == kBezier) {
    double v[4][3];
    for (int k = 0; k < 4; k++)
      VertexD(pp, (int32_t)((((int64_t)3 * index + k) % n + n) % n), v[k]);
    BezierD(out, v[0], v[1], v[2], v[3]);
    return out;
  }
  double p[4][3], t0[3], t1[3];
  for (int k = 0; k < 4; k++) {
    int32_t i = index - 1 + k;
    /* past the phantoms the nearest one stands in */
    CurvePoint(pp, i < -1 ? -1 : i > n ? n : i, p[k]);
  }
  CurveTangent(p[0], p[1], p[2], t0);
  CurveTangent(p[1], p[2], p[3], t1);
  Hermite(out, p[1], p[2], t0, t1);
  return out;
}

/* NURBSCurveEncode: takes (mesh, polygon); the BSpline polygon's curve or null. Raises. */
NURBSCurve *NURBSCurveEncode(Mesh *mesh, Polygon *polygon) {
  if (!polygon || KindOf(polygon->type) != kBSpline)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolyPoints pp = Points(mesh, polygon);
  NURBSCurve *curve = EncodeNURBS(pp);
  CkptEnd();
  return curve;
}

/* SplineUpdateEncode: takes (mesh, polygon, spline); 1 when re-encoded in place. Raises. */
int32_t SplineUpdateEncode(Mesh *mesh, Polygon *polygon, Spline *spline) {
  if (!spline || !polygon)
    return 0;
  CurveKind kind = KindOf(polygon->type);
  int32_t n = polygon->vertexCount, want;
  uint16_t fl = polygon->hdr.flags;
  switch (kind) {
    case kCurve:
      want = n - (fl & 0x1) - ((fl >> 1) & 0x1) - 1;
      break;
    case kBezier:
      want = (n - 1) / 3;
      break;
    case kBSpline:
      want = n >= 2 && polygon->vertices[0] == polygon->vertices[n - 1] ? n - 1 : n - 3;
      break;
    default:
      return 0;
  }
  if (want != spline->count || want < 1)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Spline *fresh = Dispatch(mesh, polygon, 1, 0, 0);
  int32_t done = 0;
  if (fresh && fresh->count == spline->count) {
    memcpy(spline->segments, fresh->segments, sizeof(Cubic) * (size_t)spline->count);
    FreeSplineParamsCache(spline);
    Record(spline, mesh, polygon);
    if (spline->lengthTable)
      SplineBuildLengthTable(spline, 1);
    done = 1;
  }
  if (fresh)
    SplineDestroy(fresh);
  CkptEnd();
  return done;
}

/* ---- Point lists ------------------------------------------------------------------------- */

/* SplineEncodeV: takes (points, n); the spline through them.  Raises 0x80000002. */
Spline *SplineEncodeV(const double *points, int32_t n) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = NewSpline(n >= 2 ? n - 1 : 0);
  if (n >= 2) {
    ListTangentSegments(s, points, n, 0, n - 1);
    if (PointListIsWrapped(points, n)) {
      s->segments[s->count - 2] = s->segments[0];
      s->segments[s->count - 1] = s->segments[1];
    }
  }
  CkptEnd();
  return s;
}

namespace {

Spline *Recode(Spline *s, const double *points, int32_t n, int32_t first, int32_t last) {
  int32_t count = abs(first - last);
  if (!s)
    s = NewSpline(count);
  else if (!count) {
    SplineFreeLengthTable(s);
    if (s->segments)
      FreeHeap(s->segments, sizeof(Cubic) * (size_t)s->count);
    s->segments = NULL;
    s->count = 0;
    return s;
  } else if (!s->segments || s->count != count) {
    size_t old = s->segments ? sizeof(Cubic) * (size_t)s->count : 0;
    Cubic *grown = (Cubic *)StdRealloc(s->segments, old, sizeof(Cubic) * (size_t)count);
    SplineFreeLengthTable(s); /* sized by the old count */
    s->segments = grown;
  }
  SplineFreeLengthTable(s);
  ListTangentSegments(s, points, n, first, last);
  return s;
}

}  // namespace

/* SplineRecodeV: takes (spline or null, points, n, first, last); the spline re-encoded
** through the range (cache and source kept).  Raises 0x80000002, leaving a given spline
** as it was. */
Spline *SplineRecodeV(Spline *spline, const double *points, int32_t n, int32_t first,
                      int32_t last) {
  if (n < 2 || first < 0 || last < 0 || first >= n || last >= n)
    return spline ? spline : SplineCreate();
  Spline *volatile given = spline;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = Recode(given, points, n, first, last);
  CkptEnd();
  return s;
}

/* SplineEncodeNURBS: takes a NURBS curve or null; one segment per NURBS segment. Raises. */
Spline *SplineEncodeNURBS(const NURBSCurve *curve) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  int32_t segs = curve && curve->count >= 4 ? NURBSCurveNumSegments(curve) : 0;
  Spline *s = NewSpline(segs);
  for (int32_t i = 0; i < segs; i++) {
    Cubic c = {};
    NURBSCurveSegToCubic(curve, i, &c);
    s->segments[s->count++] = c;
  }
  CkptEnd();
  return s;
}

namespace {

Spline *SplineEncodeBSplineV(const double *points, int32_t n, int32_t first, int32_t last) {
  if (n <= 2)
    return NewSpline(0);
  int32_t closed = DVecEqual(points, points + 3 * (n - 1), 3);
  int32_t span = abs(last - first);
  if (!closed) {
    if (n < 4 || span < 3 || first < 0 || last < 0 || first >= n || last >= n)
      return NewSpline(0);
    Vector *buf = (Vector *)TempAcquire(sizeof(Vector) * (size_t)(span + 1));
    CkptArm1(1, ReleaseArm, buf);
    int32_t step = first < last ? 1 : -1;
    for (int32_t k = 0; k <= span; k++)
      ToV(points + 3 * (first + k * step), &buf[k]);
    NURBSCurve *curve = NURBSCurveCreate(buf, NULL, span + 1, 0);
    CkptArm1(1, DestroyCurveArm, curve);
    return SplineEncodeNURBS(curve);
  }
  int32_t npts = n - 1;
  if (npts < 3 || span < 1)
    return NewSpline(0);
  Vector *buf = (Vector *)TempAcquire(sizeof(Vector) * (size_t)npts);
  CkptArm1(1, ReleaseArm, buf);
  for (int32_t k = 0; k < npts; k++)
    ToV(points + 3 * (last < first ? n - 2 - k : k), &buf[k]);
  NURBSCurve *curve = NURBSCurveCreate(buf, NULL, npts, 1);
  CkptArm1(1, DestroyCurveArm, curve);
  Spline *full = SplineEncodeNURBS(curve);
  CkptArm1(1, DestroyArm, full);
  int32_t lo = first < last ? first : last, hi = first < last ? last : first;
  Spline *s = NewSpline(hi - lo);
  for (int32_t i = lo; i < hi && full->count; i++)
    s->segments[s->count++] = full->segments[((i % full->count) + full->count) % full->count];
  return s;
}

/* The "curve" range first .. last of a point list, one segment per step; raises 0x80000002. */
Spline *SplineEncodeCurveV(const double *points, int32_t n, int32_t first, int32_t last) {
  int32_t ok = n >= 2 && first >= 0 && last >= 0 && first < n && last < n;
  Spline *s = NewSpline(ok ? abs(last - first) : 0);
  if (ok && first != last)
    ListTangentSegments(s, points, n, first, last);
  return s;
}

Spline *ListBezier(const double *points, int32_t n, int32_t first, int32_t last) {
  int32_t a = 3 * (first / 3), b = 3 * (last / 3);
  if (a == b || n <= 0)
    return NULL;
  Spline *s = NewSpline(abs(a - b) / 3);
  int32_t step = a < b ? 3 : -3, dir = a < b ? 1 : -1;
  for (int32_t i = a; a < b ? i < b : i > b; i += step) {
    int32_t j = ((i % n) + n) % n;
    if (j + 3 * dir < 0 || j + 3 * dir >= n)
      break;
    BezierD(&s->segments[s->count++], points + 3 * j, points + 3 * (j + dir),
            points + 3 * (j + 2 * dir), points + 3 * (j + 3 * dir));
  }
  return s;
}

/* The range of points as a spline of the kind (curve, bezier or BSpline).  Raises 0x80000002. */
Spline *EncodeKind(CurveKind kind, const double *points, int32_t n, int32_t first, int32_t last) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = NULL;
  if (kind == kCurve) {
    s = SplineEncodeCurveV(points, n, first, last);
  } else if (kind == kBezier) {
    s = ListBezier(points, n, first, last);
  } else {
    s = SplineEncodeBSplineV(points, n, first, last);
  }
  CkptEnd();
  return s;
}

}  // namespace

/* SplinePartialEncodeV: takes (points, n, type name, flags, first, last); the range as a
** "curve", "bezier" or "BSpline"; null for another type.  Raises 0x80000002. */
Spline *SplinePartialEncodeV(const double *points, int32_t n, const char *type, uint32_t flags,
                             int32_t first, int32_t last) {
  (void)flags; /* the control bits do not change which points a range uses */
  const CurveKind kind = KindOfName(type);
  if (kind != kCurve && kind != kBezier && kind != kBSpline)
    return NULL;
  return EncodeKind(kind, points, n, first, last);
}

/* SplineDuplicate: takes a spline; a copy without parameter cache.  Raises 0x80000002. */
Spline *SplineDuplicate(const Spline *spline) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Spline *s = NewSpline(spline->count);
  if (spline->count)
    memcpy(s->segments, spline->segments, sizeof(Cubic) * (size_t)spline->count);
  s->count = spline->count;
  if (spline->lengthTable) {
    s->lengthTable = (double *)StdAlloc(TableSize(s->count));
    memcpy(s->lengthTable, spline->lengthTable, TableSize(s->count));
  }
  s->lengthFlag = spline->lengthFlag;
  Record(s, spline->sourceMesh, spline->sourcePolygon);
  CkptEnd();
  return s;
}

/* SplineTransform: takes (spline, matrix); moves every segment. */
void SplineTransform(Spline *spline, const Matrix4 *m) {
  for (int32_t i = 0; i < spline->count; i++)
    CubicTransform(&spline->segments[i], m);
}

/* ---- Arc length ---------------------------------------------------------------------------- */

/* SplineReparmLen: takes a spline; builds its length table, flag set.  1, or 0 on failure. */
int32_t SplineReparmLen(Spline *spline) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  SplineBuildLengthTable(spline, 1);
  CkptEnd();
  return spline->count > 0;
}

namespace {

int32_t EnsureTable(Spline *s) {
  if (s->lengthTable)
    return 1;
  if (s->count <= 0)
    return 0;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  SplineBuildLengthTable(s, 0);
  CkptEnd();
  return 1;
}

double Clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

}  // namespace

/* SplineParmToFraction: takes (spline, t); the length fraction at t, 0 on failure. */
double SplineParmToFraction(Spline *spline, double t) {
  if (t < 0.0)
    return 0.0;
  if (t > 1.0)
    return 1.0;
  if (!EnsureTable(spline))
    return 0.0;
  int32_t N = kTableSteps * spline->count;
  const double *T = spline->lengthTable;
  double u = spline->count * t;
  int32_t k = SplineTableAbove(T, N, u);
  double f = k ? (k - 1 + (u - T[k - 1]) / (T[k] - T[k - 1])) / N : t;
  return Clamp01(f);
}

/* SplineFractionToParm: takes (spline, f); the uniform parameter at length fraction f. */
double SplineFractionToParm(Spline *spline, double f) {
  if (f < 0.0)
    return 0.0;
  if (f > 1.0)
    return 1.0;
  if (!EnsureTable(spline))
    return 0.0;
  int32_t N = kTableSteps * spline->count;
  const double *T = spline->lengthTable;
  double x = f * N;
  int32_t k = (int32_t)x;
  double r = (k >= 0 && k + 1 < N) ? (T[k] + (x - floor(x)) * (T[k + 1] - T[k])) / spline->count : f;
  return Clamp01(r);
}

/* ---- Visitors and collectors ------------------------------------------------------------ */

void SplinePointVisit(SplinePointVisitor *visitor, double t) {
  if (visitor->spline->count <= 0)
    return;
  double p[3];
  SplineEval0(visitor->spline, t, p);
  if (visitor->callback)
    visitor->callback(visitor->data, t, p);
}

void SplinePointVisitMapped(SplinePointVisitor *visitor, double t) {
  if (visitor->spline->count <= 0)
    return;
  double p[3];
  SplineEval0(visitor->spline, t, p);
  if (visitor->callback)
    visitor->callback(visitor->data, visitor->offset + visitor->scale * t, p);
}

void SplineVertexCollector(void *data, double t, const double *point) {
  SplineVertexCollect *c = (SplineVertexCollect *)data;
  SplineVerts *v = c->verts;
  if (v->count == v->capacity) {
    size_t old = sizeof(Vertex *) * (size_t)v->capacity;
    v->vertices = (Vertex **)StdRealloc(v->vertices, old, old + sizeof(Vertex *) * 100);
    v->capacity += 100;
  }
  if (c->started && t > 0.99 && DVecEqual(point, c->first, 3)) {
    v->vertices[v->count++] = v->vertices[0];
    return;
  }
  if (!c->started) {
    memcpy(c->first, point, sizeof c->first);
    c->started = 1;
  }
  Vertex *vx = MeshNewVertex(c->mesh, point);
  if (!vx)
    CkptThrow(KXe_OUTOFMEMORY);
  v->vertices[v->count++] = vx;
}

void SplineSampleCollector(void *data, double t, const double *point) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SplineSample *s = (SplineSample *)StdAlloc(sizeof(SplineSample));
  s->t = t;
  memcpy(s->point, point, sizeof s->point);
  AddTail((EList *)data, &s->link);
  CkptEnd();
}
