/*
** Axis-aligned box operations: building, transforming, tolerance, overlap and
** point tests, distances, and ray and line tests including the float slab
** test of the box-tree walk.
*/
#include <brevik/bboxops.h>
#include <brevik/matrix4.h>
#include <brevik/polytest.h>

#include <float.h>
#include <math.h>
#include <stddef.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

static_assert(sizeof(BBox) == 96, "BBox is twelve doubles");
static_assert(offsetof(BBox, maximum) == 24, "BBox layout");
static_assert(offsetof(BBox, extent) == 48, "BBox layout");
static_assert(offsetof(BBox, centre) == 72, "BBox layout");
static_assert(sizeof(BBoxFastRay) == 52, "BBoxFastRay layout");
static_assert(offsetof(BBoxFastRay, invDir) == 12, "BBoxFastRay layout");
static_assert(offsetof(BBoxFastRay, dir) == 24, "BBoxFastRay layout");
static_assert(offsetof(BBoxFastRay, farLimit) == 36, "BBoxFastRay layout");
static_assert(offsetof(BBoxFastRay, nearLimit) == 40, "BBoxFastRay layout");
static_assert(offsetof(BBoxFastRay, slot) == 44, "BBoxFastRay layout");

namespace {

/* A point's coordinates as doubles, from either point type. */
struct Coords {
  double v[3];
  explicit Coords(const Vector *p) : v{p->x, p->y, p->z} {}
  explicit Coords(const FVector *p) : v{p->x, p->y, p->z} {}
};

}  // namespace

static inline void toArray(double out[3], const Vector *v) {
  out[0] = v->x;
  out[1] = v->y;
  out[2] = v->z;
}

static inline void fromArray(Vector *out, const double v[3]) {
  out->x = v[0];
  out->y = v[1];
  out->z = v[2];
}

/* Corner k of the box: maximum on axis i when bit i of k is set. */
static inline void corner(double out[3], const BBox *box, int k) {
  for (int i = 0; i < 3; i++)
    out[i] = (k >> i & 1) ? box->maximum[i] : box->minimum[i];
}

static void initFrom(BBox *box, const double p[3]) {
  for (int i = 0; i < 3; i++) box->minimum[i] = box->maximum[i] = p[i];
}

static void expandBy(BBox *box, const double p[3]) {
  for (int i = 0; i < 3; i++) {
    if (p[i] < box->minimum[i]) box->minimum[i] = p[i];
    if (p[i] > box->maximum[i]) box->maximum[i] = p[i];
  }
}

void BBoxInit(BBox *box, const Vector *p) { initFrom(box, Coords(p).v); }
void BBoxInitF(BBox *box, const FVector *p) { initFrom(box, Coords(p).v); }
void BBoxExpand(BBox *box, const Vector *p) { expandBy(box, Coords(p).v); }
void BBoxExpandF(BBox *box, const FVector *p) { expandBy(box, Coords(p).v); }

void BBoxUnifon(BBox *box, const BBox *other) {
  expandBy(box, other->minimum);
  expandBy(box, other->maximum);
}

void BBoxSetExtent(BBox *box) {
  for (int i = 0; i < 3; i++) {
    box->extent[i] = box->maximum[i] - box->minimum[i];
    box->centre[i] = (box->minimum[i] + box->maximum[i]) / 2;
  }
}

void BBoxSetMinMax(BBox *box) {
  for (int i = 0; i < 3; i++) {
    box->minimum[i] = box->centre[i] - box->extent[i] / 2;
    box->maximum[i] = box->centre[i] + box->extent[i] / 2;
  }
}

void BBoxCopy(BBox *dst, const BBox *src) {
  for (int i = 0; i < 3; i++) {
    dst->minimum[i] = src->minimum[i];
    dst->maximum[i] = src->maximum[i];
  }
  BBoxSetExtent(dst);
}

void BBoxOffset(BBox *box, const Vector *v) {
  double d[3];
  toArray(d, v);
  for (int i = 0; i < 3; i++) {
    box->minimum[i] += d[i];
    box->maximum[i] += d[i];
    box->centre[i] += d[i];
  }
}

/* Replaces the box by the bounds of its eight corners mapped by mul(m, .). */
template <typename M>
static void transformCorners(BBox *box, const M *m,
                             void (*mul)(Vector *, const M *, const Vector *)) {
  BBox out;
  for (int k = 0; k < 8; k++) {
    double c[3], t[3];
    corner(c, box, k);
    Vector in, moved;
    fromArray(&in, c);
    mul(&moved, m, &in);
    toArray(t, &moved);
    if (k == 0)
      initFrom(&out, t);
    else
      expandBy(&out, t);
  }
  BBoxCopy(box, &out);
}

void BBoxTransform(BBox *box, const Matrix *m) {
  transformCorners(box, m, MatrixMultiply);
}

void BBoxTransform4(BBox *box, const Matrix4 *m) {
  transformCorners(box, m, Matrix4Multiply);
}

double BBoxTolerance(const BBox *box) {
  double big = 0;
  for (int i = 0; i < 3; i++) {
    big = fmax(big, fabs(box->minimum[i]));
    big = fmax(big, fabs(box->maximum[i]));
  }
  return fmax(big / 3360000.0, 1e-10);
}

double BBoxFudge(BBox *box) {
  double t = BBoxTolerance(box);
  for (int i = 0; i < 3; i++) {
    box->minimum[i] -= t;
    box->maximum[i] += t;
    box->extent[i] += 2 * t;
  }
  return t;
}

double BBoxMaxExtent(const BBox *box) {
  double e = box->extent[0];
  if (box->extent[1] > e) e = box->extent[1];
  if (box->extent[2] > e) e = box->extent[2];
  return e;
}

double BBoxMaxOffset(const BBox *a, const BBox *b) {
  double best = 0;
  for (int k = 0; k < 8; k++) {
    double ca[3], cb[3];
    corner(ca, a, k);
    corner(cb, b, k);
    double dx = ca[0] - cb[0], dy = ca[1] - cb[1], dz = ca[2] - cb[2];
    double d = sqrt(dx * dx + dy * dy + dz * dz);
    if (d > best) best = d;
  }
  return best;
}

int BBoxOverlap(const BBox *a, const BBox *b) {
  for (int i = 0; i < 3; i++)
    if (!(a->minimum[i] <= b->maximum[i] && b->minimum[i] <= a->maximum[i]))
      return 0;
  return 1;
}

/* Inclusive containment of p on the given axes. */
static inline int inside(const BBox *box, const double p[3], int i) {
  return box->minimum[i] <= p[i] && p[i] <= box->maximum[i];
}

static int insideAll(const BBox *box, const double p[3]) {
  return inside(box, p, 0) && inside(box, p, 1) && inside(box, p, 2);
}

int BBoxTestPoint(const BBox *box, const Vector *p) {
  return insideAll(box, Coords(p).v);
}

int BBoxTestPointF(const BBox *box, const FVector *p) {
  return insideAll(box, Coords(p).v);
}

static int insideOnAxis(const BBox *box, const double p[3], const AxisTest *at) {
  return inside(box, p, at->uAxis) && inside(box, p, at->vAxis);
}

int BBoxTestPointOnAxis(const BBox *box, const Vector *p, const AxisTest *at) {
  return insideOnAxis(box, Coords(p).v, at);
}

int BBoxTestPointOnAxisF(const BBox *box, const FVector *p,
                         const AxisTest *at) {
  return insideOnAxis(box, Coords(p).v, at);
}

int BBoxTestOverlapOnAxis(const BBox *a, const BBox *b, const AxisTest *at) {
  int axes[2] = {at->uAxis, at->vAxis};
  for (int k = 0; k < 2; k++) {
    int i = axes[k];
    if (!(a->minimum[i] <= b->maximum[i] && b->minimum[i] <= a->maximum[i]))
      return 0;
  }
  return 1;
}

/* True when x and y have opposite signs or either is zero (x y <= 0 without
** the product's overflow or underflow). */
static inline int signsMeet(double x, double y) {
  return (x <= 0 && y >= 0) || (x >= 0 && y <= 0);
}

static int lineOnAxis(const BBox *box, const double a3[3], const double b3[3],
                      const AxisTest *at) {
  int u = at->uAxis, v = at->vAxis;
  double X0 = box->minimum[u], X1 = box->maximum[u];
  double Y0 = box->minimum[v], Y1 = box->maximum[v];
  double au = a3[u], av = a3[v], bu = b3[u], bv = b3[v];
  double du = bu - au, dv = bv - av;
  double ulo = au < bu ? au : bu, uhi = au < bu ? bu : au;
  double vlo = av < bv ? av : bv, vhi = av < bv ? bv : av;

  if (uhi < X0 || ulo > X1 || vhi < Y0 || vlo > Y1) return 0;
  if ((X0 <= au && au <= X1 && Y0 <= av && av <= Y1) ||
      (X0 <= bu && bu <= X1 && Y0 <= bv && bv <= Y1))
    return 1;

  /* Which side of the segment's line each corner lies on. */
  double s00 = du * (Y0 - av) - dv * (X0 - au);
  double s01 = du * (Y1 - av) - dv * (X0 - au);
  double s10 = du * (Y0 - av) - dv * (X1 - au);
  double s11 = du * (Y1 - av) - dv * (X1 - au);

  if (ulo <= X0 && X0 <= uhi && signsMeet(s00, s01) &&
      signsMeet(au - X0, bu - X0))
    return 1;
  if (ulo <= X1 && X1 <= uhi && signsMeet(s10, s11) &&
      signsMeet(au - X1, bu - X1))
    return 1;
  if (vlo <= Y0 && Y0 <= vhi && signsMeet(s00, s10) &&
      signsMeet(av - Y0, bv - Y0))
    return 1;
  if (vlo <= Y1 && Y1 <= vhi && signsMeet(s01, s11) &&
      signsMeet(av - Y1, bv - Y1))
    return 1;
  return 0;
}

int BBoxTestLineOnAxis(const BBox *box, const Vector *a, const Vector *b,
                       const AxisTest *at) {
  return lineOnAxis(box, Coords(a).v, Coords(b).v, at);
}

int BBoxTestLineOnAxisF(const BBox *box, const FVector *a, const FVector *b,
                        const AxisTest *at) {
  return lineOnAxis(box, Coords(a).v, Coords(b).v, at);
}

double BBoxDistanceToPoint(const BBox *box, const Vector *p) {
  double a[3], sum = 0;
  toArray(a, p);
  for (int i = 0; i < 3; i++) {
    double d = 0;
    if (a[i] < box->minimum[i])
      d = box->minimum[i] - a[i];
    else if (a[i] > box->maximum[i])
      d = a[i] - box->maximum[i];
    sum += d * d;
  }
  return sum;
}

double BBoxDistanceFromPoint(const BBox *box, const Vector *p) {
  double a[3], sum = 0;
  toArray(a, p);
  for (int i = 0; i < 3; i++) {
    double lo = a[i] - box->minimum[i], hi = a[i] - box->maximum[i];
    lo *= lo;
    hi *= hi;
    sum += lo > hi ? lo : hi;
  }
  return sum;
}

/* ---- Face tests ------------------------------------------------------------ */

enum FaceMode {
  FACE_RAY_NEAREST,  /* t > 0, keep the smallest t */
  FACE_RAY_COUNT,    /* t > 0, count every crossing */
  FACE_LINE_FIRST    /* any t, stop at the first crossing */
};

/* Visits the faces x, y, z, maximum before minimum; see FaceMode.  Returns the
** number of accepted crossings (at most 1 for the nearest and first modes). */
static int visitFaces(const BBox *box, const Vector *origin, const Vector *dir,
                      enum FaceMode mode, Vector *first, Vector *second) {
  double o[3], d[3], best = 0;
  int count = 0;
  toArray(o, origin);
  toArray(d, dir);
  for (int i = 0; i < 3; i++) {
    if (d[i] == 0) continue;  /* NaN components are not skipped */
    const double faces[2] = {box->maximum[i], box->minimum[i]};
    for (int f = 0; f < 2; f++) {
      double t = (faces[f] - o[i]) / d[i];
      if (mode != FACE_LINE_FIRST && !(t > 0)) continue;
      double p[3];
      for (int k = 0; k < 3; k++) p[k] = o[k] + t * d[k];
      int j = (i + 1) % 3, k = (i + 2) % 3;
      if (!inside(box, p, j) || !inside(box, p, k)) continue;
      switch (mode) {
        case FACE_LINE_FIRST:
          if (first) fromArray(first, p);
          return 1;
        case FACE_RAY_NEAREST:
          if (count == 0 || t < best) {
            best = t;
            if (first) fromArray(first, p);
          }
          count = 1;
          break;
        case FACE_RAY_COUNT:
          if (count == 0) {
            if (first) fromArray(first, p);
          } else if (second) {
            fromArray(second, p);
          }
          count++;
          break;
      }
    }
  }
  return count;
}

int BBoxRayIntersect(const BBox *box, const Vector *origin, const Vector *dir,
                     Vector *hit) {
  return visitFaces(box, origin, dir, FACE_RAY_NEAREST, hit, NULL);
}

int BBoxRayIntersections(const BBox *box, const Vector *origin,
                         const Vector *dir, Vector *first, Vector *second) {
  return visitFaces(box, origin, dir, FACE_RAY_COUNT, first, second);
}

int BBoxLineIntersect(const BBox *box, const Vector *point, const Vector *dir,
                      Vector *hit) {
  return visitFaces(box, point, dir, FACE_LINE_FIRST, hit, NULL);
}

int BBoxRayIntersectTest(const BBox *box, const Vector *origin,
                         const Vector *dir, double nearT, double farT) {
  double o[3], d[3], p0[3], p1[3];
  toArray(o, origin);
  toArray(d, dir);
  for (int i = 0; i < 3; i++) {
    p0[i] = o[i] + nearT * d[i];
    p1[i] = o[i] + farT * d[i];
    double lo = p0[i] < p1[i] ? p0[i] : p1[i];
    double hi = p0[i] < p1[i] ? p1[i] : p0[i];
    if (hi < box->minimum[i] || lo > box->maximum[i]) return 0;
  }
  for (int i = 0; i < 3; i++) {
    if (d[i] == 0) continue;
    const double faces[2] = {box->maximum[i], box->minimum[i]};
    for (int f = 0; f < 2; f++) {
      double t = (faces[f] - o[i]) / d[i];
      if (!(nearT <= t && t <= farT)) continue;
      double p[3];
      for (int k = 0; k < 3; k++) p[k] = o[k] + t * d[k];
      if (inside(box, p, (i + 1) % 3) && inside(box, p, (i + 2) % 3)) return 1;
    }
  }
  return insideAll(box, p0) || insideAll(box, p1);
}

/* Single-precision select minimum and maximum with the SSE rule for NaN:
** minF(a, b) = a < b ? a : b and maxF(a, b) = a > b ? a : b, so the second
** operand comes back when either is NaN.  The intrinsics keep the compiler
** from turning the selects into branches. */
#if defined(__SSE__)
static inline float minF(float a, float b) {
  return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
static inline float maxF(float a, float b) {
  return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
#else
static inline float minF(float a, float b) { return a < b ? a : b; }
static inline float maxF(float a, float b) { return a > b ? a : b; }
#endif

/* Slab distances clamped to the finite floats.  0 x infinity (the origin on
** the slab's plane, the ray parallel to it) is NaN; it must not survive the
** clamp, or the ordering comparisons below would silently pass.  A NaN entry
** distance becomes -FLT_MAX and a NaN exit distance +FLT_MAX, so a ray lying
** in a boundary plane counts as inside that slab, as the inclusive box tests
** do. */
static inline float clampEntry(float t) {
  return maxF(minF(FLT_MAX, t), -FLT_MAX);  /* NaN kept, then -> -FLT_MAX */
}

static inline float clampExit(float t) {
  return minF(maxF(-FLT_MAX, t), FLT_MAX);  /* NaN kept, then -> +FLT_MAX */
}

int BBoxRayIntersectTestFast(const float box[6], const BBoxFastRay *ray) {
  const float *o = ray->origin, *inv = ray->invDir;
  const uint8_t *s = ray->slot;
  float t0x = clampEntry((box[s[0]] - o[0]) * inv[0]);
  float t1x = clampExit((box[s[1]] - o[0]) * inv[0]);
  float t0y = clampEntry((box[s[2]] - o[1]) * inv[1]);
  float t1y = clampExit((box[s[3]] - o[1]) * inv[1]);
  float t0z = clampEntry((box[s[4]] - o[2]) * inv[2]);
  float t1z = clampExit((box[s[5]] - o[2]) * inv[2]);

  int miss = (t0x > t1y) | (t0y > t1x);
  float entry = maxF(t0x, t0y);
  float exit = minF(t1x, t1y);
  miss |= (entry > t1z) | (t0z > exit);
  entry = maxF(t0z, entry);
  exit = minF(t1z, exit);
  return !miss & (entry < ray->farLimit) & (ray->nearLimit < exit);
}

int BBoxLineIntersectTest(const BBox *box, const Vector *point,
                          const Vector *dir) {
  double dx = point->x - box->centre[0];
  double dy = point->y - box->centre[1];
  double dz = point->z - box->centre[2];
  double ex = box->extent[0], ey = box->extent[1], ez = box->extent[2];
  double ax = fabs(dir->x), ay = fabs(dir->y), az = fabs(dir->z);
  if (fabs(dir->y * dz - dir->z * dy) > ez * ay + ey * az) return 0;
  if (fabs(dir->z * dx - dir->x * dz) > ez * ax + ex * az) return 0;
  if (fabs(dir->x * dy - dir->y * dx) > ey * ax + ex * ay) return 0;
  return 1;
}
