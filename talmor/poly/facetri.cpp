/*
** Face triangulation: n - 2 triangles numbering a face's points, cached in
** its FacePolyData until the face entry's validation clears them.
**
** Faces of up to 1024 points are ear-clipped in the plane of their
** dominant axis: the first corner that turns as the polygon does and holds
** no other point of the ring (compared by position) is cut.  Larger faces
** are first cut by chords through their centre at random angles into
** pieces, recursively, and the pieces ear-clipped.  The angles come from a
** generator state of the call, seeded from the vertex count and the index
** of the first point, so the triangles are the same on every thread and in
** every process.
**
** The work runs under MeshMetaLock, after a second look at the valid bit;
** the valid bit is stored with release once the list is complete.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/scratch.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

const int32_t kSplitAbove = 1024;
const int32_t kMaxSplits = 50;
const int32_t kAttempts = 50;
const int32_t kMaxCrossings = 128;
const float kOrigin[3] = {0, 0, 0};

struct P2 {
  double u, v;
};

/* The state of one triangulation. */
struct Work {
  FacePolyData *data;
  int32_t n;
  const float **corners; /* 3D positions by vertex number */
  P2 *uv;                /* plane positions by vertex number */
  AxisTest axis;
  int32_t orientation; /* 1: the ring winds counter-clockwise (or flat) */
  int32_t flip;
  int32_t out; /* triangles written */
  int32_t splits;
  int32_t random;
  double tolerance;
};

void UnlockArm(void) { MeshMetaUnlock(NULL); }
void ReleaseArm(void *p) { TempRelease(p); }

void *Scratch(size_t bytes) {
  void *p = TempAcquireFast(bytes ? bytes : 1);
  CkptArm1(1, ReleaseArm, p);
  return p;
}

inline double Cross(P2 a, P2 b, P2 c) { return (b.u - a.u) * (c.v - b.v) - (b.v - a.v) * (c.u - b.u); }

void Emit(Work &w, uint32_t a, uint32_t b, uint32_t c) {
  if (w.out >= w.n - 2)
    return;
  uint16_t *l = w.data->list + 3 * w.out++;
  l[0] = (uint16_t)a, l[1] = (uint16_t)b, l[2] = (uint16_t)c;
}

/* A triangle in the face's winding: (a, b, c), or (a, c, b) when the projection flips it. */
void EmitWound(Work &w, uint32_t a, uint32_t b, uint32_t c) {
  if (w.flip)
    Emit(w, a, c, b);
  else
    Emit(w, a, b, c);
}

int32_t SamePosition(const Work &w, uint32_t a, uint32_t b) {
  const float *p = w.corners[a], *q = w.corners[b];
  return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

/* Whether p lies inside or on the triangle (a, b, c) of the ring's orientation. */
int32_t InsideOrOn(const Work &w, P2 p, P2 a, P2 b, P2 c) {
  double d1 = (b.u - a.u) * (p.v - a.v) - (b.v - a.v) * (p.u - a.u);
  double d2 = (c.u - b.u) * (p.v - b.v) - (c.v - b.v) * (p.u - b.u);
  double d3 = (a.u - c.u) * (p.v - c.v) - (a.v - c.v) * (p.u - c.u);
  return w.orientation ? d1 >= 0 && d2 >= 0 && d3 >= 0 : d1 <= 0 && d2 <= 0 && d3 <= 0;
}

int32_t IsEar(const Work &w, const uint32_t *ring, int32_t m, int32_t i) {
  uint32_t prev = ring[(i + m - 1) % m], cur = ring[i], next = ring[(i + 1) % m];
  P2 a = w.uv[prev], b = w.uv[cur], c = w.uv[next];
  double turn = Cross(a, b, c);
  if (w.orientation ? !(turn > 0) : !(turn < 0))
    return 0;
  double lu = fmin(a.u, fmin(b.u, c.u)), hu = fmax(a.u, fmax(b.u, c.u));
  double lv = fmin(a.v, fmin(b.v, c.v)), hv = fmax(a.v, fmax(b.v, c.v));
  for (int32_t j = 0; j < m; j++) {
    uint32_t q = ring[j];
    P2 p = w.uv[q];
    if (p.u < lu || p.u > hu || p.v < lv || p.v > hv || q == prev || q == cur || q == next ||
        !InsideOrOn(w, p, a, b, c))
      continue;
    if (!SamePosition(w, q, prev) && !SamePosition(w, q, cur) && !SamePosition(w, q, next))
      return 0;
  }
  return 1;
}

/* |(cur - prev) x (next - prev)|^2 of a corner, in 3D. */
double CornerArea2(const Work &w, uint32_t prev, uint32_t cur, uint32_t next) {
  const float *a = w.corners[prev], *b = w.corners[cur], *c = w.corners[next];
  double e[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
  double f[3] = {(double)c[0] - a[0], (double)c[1] - a[1], (double)c[2] - a[2]};
  double x = e[1] * f[2] - e[2] * f[1], y = e[2] * f[0] - e[0] * f[2], z = e[0] * f[1] - e[1] * f[0];
  double s = x * x + y * y + z * z;
  return s > 0 ? s : 0;
}

void Remove(uint32_t *ring, int32_t &m, int32_t i) {
  memmove(ring + i, ring + i + 1, sizeof(uint32_t) * (size_t)(m - i - 1));
  m--;
}

/* Ear clipping of a face of up to 1024 points (the ring 0 .. n - 1). */
void ClipSmall(Work &w, uint32_t *ring, int32_t m) {
  while (m > 3) {
    int32_t tries = m == 4 ? 2 : m, found = -1;
    double area = 0;
    for (int32_t i = 0; i < tries && found < 0; i++) {
      if (IsEar(w, ring, m, i))
        found = i;
      else
        area += CornerArea2(w, ring[(i + m - 1) % m], ring[i], ring[(i + 1) % m]);
    }
    if (found < 0 && area > 4e-16) {
      /* No ear, yet corners with area: the rest becomes a fan from its first point. */
      for (int32_t k = 1; k + 1 < m; k++) {
        EmitWound(w, ring[k], ring[k + 1], ring[0]);
      }
      return;
    }
    if (found < 0)
      found = 0;
    uint32_t prev = ring[(found + m - 1) % m], cur = ring[found], next = ring[(found + 1) % m];
    EmitWound(w, cur, next, prev);
    Remove(ring, m, found);
  }
  EmitWound(w, ring[1], ring[2], ring[0]);
}

/* Ear clipping of a piece of the splitting procedure. */
void ClipPiece(Work &w, uint32_t *ring, int32_t m) {
  while (m > 3) {
    int32_t tries = m == 4 ? 2 : m, found = 0;
    for (int32_t i = 0; i < tries; i++)
      if (IsEar(w, ring, m, i)) {
        found = i;
        break;
      }
    uint32_t prev = ring[(found + m - 1) % m], cur = ring[found], next = ring[(found + 1) % m];
    EmitWound(w, prev, cur, next);
    Remove(ring, m, found);
  }
  if (m == 3) {
    EmitWound(w, ring[0], ring[1], ring[2]);
  }
}

struct Crossing {
  int32_t edge;
  double s;
};

int CompareCrossings(const void *a, const void *b) {
  double x = ((const Crossing *)a)->s, y = ((const Crossing *)b)->s;
  return x < y ? 1 : x > y ? -1 : 0;
}

/* The distance of p from segment a-b. */
double SegmentDistance(P2 p, P2 a, P2 b) {
  double du = b.u - a.u, dv = b.v - a.v, l = du * du + dv * dv;
  double t = l > 0 ? ((p.u - a.u) * du + (p.v - a.v) * dv) / l : 0;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  double x = a.u + t * du - p.u, y = a.v + t * dv - p.v;
  return sqrt(x * x + y * y);
}

/* Whether the chord between ring positions a and b passes every test. */
int32_t ChordFits(Work &w, const uint32_t *ring, int32_t m, int32_t a, int32_t b) {
  if (a == b)
    return 0;
  int32_t k = a < b ? b - a + 1 : m - a + 1 + b;
  if (k <= 3 || m - k + 2 <= 3)
    return 0;
  uint32_t va = ring[a], vb = ring[b];
  int32_t na = 0, nb = 0;
  for (int32_t j = 0; j < m; j++)
    na += ring[j] == va, nb += ring[j] == vb;
  if (na != 1 || nb != 1)
    return 0;
  P2 pa = w.uv[va], pb = w.uv[vb];
  double a3[3] = {0, 0, 0}, b3[3] = {0, 0, 0};
  a3[w.axis.uAxis] = pa.u, a3[w.axis.vAxis] = pa.v;
  b3[w.axis.uAxis] = pb.u, b3[w.axis.vAxis] = pb.v;
  P2 mid = {(pa.u + pb.u) / 2, (pa.v + pb.v) / 2};
  int32_t crossings = 0;
  for (int32_t j = 0; j < m; j++) {
    uint32_t e0 = ring[j], e1 = ring[(j + 1) % m];
    P2 p = w.uv[e0], q = w.uv[e1];
    if (e0 != va && e0 != vb && e1 != va && e1 != vb) {
      double p3[3] = {0, 0, 0}, q3[3] = {0, 0, 0}, t;
      p3[w.axis.uAxis] = p.u, p3[w.axis.vAxis] = p.v;
      q3[w.axis.uAxis] = q.u, q3[w.axis.vAxis] = q.v;
      if (EdgeIntersectTolByPos(&w.axis, a3, b3, p3, q3, w.tolerance, &t) != 3)
        return 0;
    }
    if (SegmentDistance(mid, p, q) <= w.tolerance)
      return 0;
    if ((p.v > mid.v) != (q.v > mid.v)) {
      double u = p.u + (mid.v - p.v) * (q.u - p.u) / (q.v - p.v);
      if (u > mid.u)
        crossings++;
    }
  }
  return crossings & 1;
}

/* A chord of the ring: its two ring positions, or 0 when no attempt found one. */
int32_t FindChord(Work &w, const uint32_t *ring, int32_t m, int32_t *ca, int32_t *cb) {
  P2 c = {0, 0};
  for (int32_t j = 0; j < m; j++)
    c.u += w.uv[ring[j]].u, c.v += w.uv[ring[j]].v;
  c.u /= m, c.v /= m;
  Crossing found[kMaxCrossings + 1];
  for (int32_t attempt = 0; attempt < kAttempts; attempt++) {
    double theta = NextRandom(&w.random) * 2.0 * M_PI;
    P2 d = {cos(theta), sin(theta)};
    int32_t count = 0;
    for (int32_t j = 0; j < m && count <= kMaxCrossings; j++) {
      P2 p = w.uv[ring[j]], q = w.uv[ring[(j + 1) % m]];
      P2 e = {q.u - p.u, q.v - p.v}, r = {p.u - c.u, p.v - c.v};
      double den = d.u * e.v - d.v * e.u;
      if (den == 0)
        continue;
      double s = (r.u * e.v - r.v * e.u) / den;
      double u = (r.u * d.v - r.v * d.u) / den;
      if (u >= 0 && u <= 1)
        found[count++] = {j, s};
    }
    if (count == 0 || count > kMaxCrossings || (count & 1))
      continue;
    qsort(found, (size_t)count, sizeof(Crossing), CompareCrossings);
    for (int32_t k = 0; k + 1 < count; k += 2)
      if (ChordFits(w, ring, m, found[k].edge, found[k + 1].edge)) {
        *ca = found[k].edge, *cb = found[k + 1].edge;
        return 1;
      }
  }
  return 0;
}

/* The splitting procedure on a ring of m entries. */
void Split(Work &w, uint32_t *ring, int32_t m) {
  int32_t a, b;
  if (m >= kSplitAbove && w.splits <= kMaxSplits && FindChord(w, ring, m, &a, &b)) {
    w.splits++;
    int32_t k = a < b ? b - a + 1 : m - a + 1 + b;
    uint32_t *first = (uint32_t *)Scratch(sizeof(uint32_t) * (size_t)k);
    uint32_t *second = (uint32_t *)Scratch(sizeof(uint32_t) * (size_t)(m - k + 2));
    for (int32_t j = 0; j < k; j++)
      first[j] = ring[(a + j) % m];
    for (int32_t j = 0; j < m - k + 2; j++)
      second[j] = ring[(b + j) % m];
    Split(w, first, k);
    Split(w, second, m - k + 2);
    return;
  }
  ClipPiece(w, ring, m);
}

/* The generator state of a face: its point count and its first point's index. */
int32_t Seed(Mesh *mesh, int32_t n, Vertex *first) {
  int32_t index = MeshVertexIndex(MeshIndexValidate(mesh), first);
  uint32_t s = (uint32_t)n * 2654435761u ^ (uint32_t)(index + 1) * 40503u;
  return (int32_t)(s % 2147483646u + 1);
}

}  // namespace

/*
** FaceTriangulate: takes (entry, polygon value, polygon); makes the
** polygon's triangle list valid.  Raises 0x80000002 into the caller's
** frame (the lock released, the valid bit clear).
*/
void FaceTriangulate(FaceMeshData *entry, FacePolyData *polygonData, Polygon *polygon) {
  if (!entry || !polygonData || !polygon || polygon->vertexCount < 3)
    return;
  if (__atomic_load_n(&polygonData->flags, __ATOMIC_ACQUIRE) & FACE_TRIANGLES_VALID)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnlockArm);
  MeshMetaLock(NULL);
  if (__atomic_load_n(&polygonData->flags, __ATOMIC_ACQUIRE) & FACE_TRIANGLES_VALID) {
    CkptEnd();
    return;
  }
  int32_t n = polygon->vertexCount;
  FaceReserve(entry, n);
  Work w;
  memset(&w, 0, sizeof w);
  w.data = polygonData;
  w.n = n;
  w.corners = entry->corners;
  w.tolerance = DTolerance(0);
  for (int32_t i = 0; i < n; i++) {
    const float *f = MeshPPositionV(entry->positions, entry->mesh, polygon->vertices[i]);
    w.corners[i] = f ? f : kOrigin;
  }
  int32_t axis = polygonData->flags & FACE_AXIS_MASK;
  const float *normal = entry->normals ? MeshPolyGeoNormal(entry->normals, polygon) : NULL;
  AxisTestSet(&w.axis, axis == 3 || !normal ? 0 : axis);
  w.uv = (P2 *)Scratch(sizeof(P2) * (size_t)n);
  double area = 0;
  for (int32_t i = 0; i < n; i++)
    w.uv[i] = {w.corners[i][w.axis.uAxis], w.corners[i][w.axis.vAxis]};
  for (int32_t i = 0; i < n; i++) {
    P2 p = w.uv[i], q = w.uv[(i + 1) % n];
    area += p.u * q.v - q.u * p.v;
  }
  w.orientation = area >= 0;
  w.flip = axis == 3 || !normal ? 0 : (w.orientation == (normal[axis] < 0));
  /* The shared list of triangles (capacity 0) is never written: a list of its own is made. */
  uint32_t need = (uint32_t)(3 * n - 6);
  if (polygonData->capacity < need) {
    uint16_t *list = (uint16_t *)StdAlloc(sizeof(uint16_t) * need);
    FaceNoteOwn(&entry->ownLists);
    if (polygonData->capacity)
      FreeHeap(polygonData->list, sizeof(uint16_t) * polygonData->capacity);
    polygonData->list = list;
    polygonData->capacity = need;
  }
  if (n <= kSplitAbove) {
    for (int32_t i = 0; i < n; i++)
      entry->ring[i] = (uint32_t)i;
    ClipSmall(w, entry->ring, n);
  } else {
    w.random = Seed(entry->mesh, n, polygon->vertices[0]);
    uint32_t *ring = (uint32_t *)Scratch(sizeof(uint32_t) * (size_t)n);
    for (int32_t i = 0; i < n; i++)
      ring[i] = (uint32_t)i;
    Split(w, ring, n);
  }
  for (int32_t k = 3 * w.out; k < 3 * (n - 2); k++)
    polygonData->list[k] = 0;
  entry->outputPosition = w.out;
  __atomic_or_fetch(&polygonData->flags, (uint8_t)FACE_TRIANGLES_VALID, __ATOMIC_RELEASE);
  CkptEnd();
}
