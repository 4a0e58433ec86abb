/*
** Planar polygon predicates (signed area, self-intersection, crossing and
** containment between two polygons) and small 3-D utilities: normalising,
** the matrix-vector product, vector tolerance, point-segment distance,
** ray-plane intersection and the stereo parallax measure.
*/
#include <brevik/polytest.h>

#include "geomvec.h"

#include <math.h>

/* ---- Planar polygons ------------------------------------------------------ */

template <typename T>
static double signedArea(int32_t count, const T *p) {
  if (count <= 2) return 0;
  double x0 = p[0], y0 = p[1], sum = 0;
  for (int32_t i = 2; i < count; i++) {
    double ux = (double)p[2 * (i - 1)] - x0, uy = (double)p[2 * (i - 1) + 1] - y0;
    double vx = (double)p[2 * i] - x0, vy = (double)p[2 * i + 1] - y0;
    sum += 0.5 * (ux * vy - uy * vx);
  }
  return sum;
}

double GeoLoopSignedArea(int32_t count, const double *points) {
  return signedArea(count, points);
}

double GeoLoopSignedAreaF(int32_t count, const float *points) {
  return signedArea(count, points);
}

/* Edge a0-a1 against edge b0-b1, ends excluded; parallel edges (D exactly 0)
** never cross.  Differences are taken in T, the rest in doubles. */
template <typename T>
static int edgesCross(const T *a0, const T *a1, const T *b0, const T *b1) {
  T dAx = a1[0] - a0[0], dAy = a1[1] - a0[1];
  T dBx = b1[0] - b0[0], dBy = b1[1] - b0[1];
  T ex = b0[0] - a0[0], ey = b0[1] - a0[1];
  double D = (double)dAy * dBx - (double)dAx * dBy;
  if (D == 0) return 0;
  double s = ((double)dBx * ey - (double)dBy * ex) / D;
  double t = ((double)ey * dAx - (double)ex * dAy) / D;
  return s > 0 && s < 1 && t > 0 && t < 1;
}

template <typename T>
static int32_t selfIntersect(int32_t count, const T *p) {
  if (count < 4) return 0;
  for (int32_t i = 0; i <= count - 3; i++) {
    const T *a0 = p + 2 * i, *a1 = p + 2 * ((i + 1) % count);
    for (int32_t k = 0; k <= count - 4; k++) {
      const T *b0 = p + 2 * ((i + 2 + k) % count);
      const T *b1 = p + 2 * ((i + 3 + k) % count);
      if (edgesCross(a0, a1, b0, b1)) return 1;
    }
  }
  return 0;
}

int32_t GeoLoopSelfIntersect(int32_t count, const double *points) {
  return selfIntersect(count, points);
}

int32_t GeoLoopSelfIntersectF(int32_t count, const float *points) {
  return selfIntersect(count, points);
}

namespace {

struct Bounds2 {
  double lo[2], hi[2];
  double tol;  /* max(tol of the x magnitudes, tol of the y magnitudes) */
};

}  // namespace

template <typename T>
static void bounds2(Bounds2 *b, int32_t count, const T *p) {
  b->lo[0] = b->hi[0] = p[0];
  b->lo[1] = b->hi[1] = p[1];
  for (int32_t i = 1; i < count; i++)
    for (int c = 0; c < 2; c++) {
      double v = p[2 * i + c];
      if (v < b->lo[c]) b->lo[c] = v;
      if (v > b->hi[c]) b->hi[c] = v;
    }
  double mx = fmax(fabs(b->lo[0]), fabs(b->hi[0]));
  double my = fmax(fabs(b->lo[1]), fabs(b->hi[1]));
  b->tol = fmax(gvTol(mx), gvTol(my));
}

template <typename T>
static int inBounds(const Bounds2 *b, const T *q) {
  return b->lo[0] <= q[0] && q[0] <= b->hi[0] && b->lo[1] <= q[1] &&
         q[1] <= b->hi[1];
}

/* The bounds of edge p-q meet b (ends included). */
template <typename T>
static int edgeMeetsBounds(const Bounds2 *b, const T *p, const T *q) {
  for (int c = 0; c < 2; c++) {
    double lo = p[c] < q[c] ? p[c] : q[c], hi = p[c] < q[c] ? q[c] : p[c];
    if (hi < b->lo[c] || lo > b->hi[c]) return 0;
  }
  return 1;
}

/* Two points agree when x and y each lie within the tolerance of the larger
** magnitude. */
template <typename T>
static int samePoint(const T *a, const T *b) {
  double ax = a[0], ay = a[1], bx = b[0], by = b[1];
  return fabs(ax - bx) < gvTol(fmax(fabs(ax), fabs(bx))) &&
         fabs(ay - by) < gvTol(fmax(fabs(ay), fabs(by)));
}

/* Even-odd test of point q against polygon (count, p) with tolerance w.
** Points within w of the boundary are not inside. */
template <typename T>
static int strictlyInside(const T *q, int32_t count, const T *p, double w) {
  double px = q[0], py = q[1];
  double prevx = p[2 * (count - 1)], prevy = p[2 * (count - 1) + 1];
  int crossings = 0;
  for (int32_t i = 0; i < count; i++) {
    double vx = p[2 * i], vy = p[2 * i + 1];
    if (fabs(py - vy) < w &&
        (fabs(px - vx) < w ||
         (fabs(py - prevy) < w && ((px < prevx) != (px < vx)))))
      return 0;
    if ((py < prevy) != (py < vy)) {
      double dy = prevy - vy, dx = prevx - vx;
      double m = (py - vy) * dx / dy - (px - vx);
      if (fabs(m) < w * sqrt(dx * dx + dy * dy) / fabs(dy)) return 0;
      if (m > 0) crossings++;
    }
    prevx = vx;
    prevy = vy;
  }
  return crossings & 1;
}

template <typename T>
static int32_t crossIntersect(int32_t na, const T *a, int32_t nb, const T *b,
                              int32_t contain) {
  if (na <= 2 || nb <= 2) return 0;
  Bounds2 ba, bb;
  bounds2(&ba, na, a);
  bounds2(&bb, nb, b);

  for (int32_t i = 0; i < na; i++) {
    const T *a0 = a + 2 * i, *a1 = a + 2 * ((i + 1) % na);
    /* An edge may cross b with both of its ends outside b's bounds, so the
    ** cull compares the edge's own bounds. */
    if (!edgeMeetsBounds(&bb, a0, a1)) continue;
    for (int32_t k = 0; k < nb; k++) {
      const T *b0 = b + 2 * k, *b1 = b + 2 * ((k + 1) % nb);
      if (samePoint(a0, b0) || samePoint(a0, b1) || samePoint(a1, b0) ||
          samePoint(a1, b1))
        continue;
      if (edgesCross(a0, a1, b0, b1)) return 1;
    }
  }
  if (!contain) return 0;
  for (int32_t i = 0; i < na; i++)
    if (inBounds(&bb, a + 2 * i) && strictlyInside(a + 2 * i, nb, b, ba.tol))
      return 1;
  for (int32_t k = 0; k < nb; k++)
    if (inBounds(&ba, b + 2 * k) && strictlyInside(b + 2 * k, na, a, bb.tol))
      return 1;
  return 0;
}

int32_t GeoLoopCrossIntersect(int32_t countA, const double *pointsA,
                              int32_t countB, const double *pointsB,
                              int32_t contain) {
  return crossIntersect(countA, pointsA, countB, pointsB, contain);
}

int32_t GeoLoopCrossIntersectF(int32_t countA, const float *pointsA,
                               int32_t countB, const float *pointsB,
                               int32_t contain) {
  return crossIntersect(countA, pointsA, countB, pointsB, contain);
}

/* ---- Vectors and distances ------------------------------------------------ */

int32_t VNormalize(Vector *v) {
  double q = gvDot(*v, *v);
  if (!(q > 0)) return 0;
  *v = gvScale(*v, 1 / sqrt(q));
  return 1;
}

void MatrixMultiply(Vector *out, const Matrix *m, const Vector *v) {
  out->x = m->m[0][0] * v->x + m->m[0][1] * v->y + m->m[0][2] * v->z;
  out->y = m->m[1][0] * v->x + m->m[1][1] * v->y + m->m[1][2] * v->z;
  out->z = m->m[2][0] * v->x + m->m[2][1] * v->y + m->m[2][2] * v->z;
}

double VTolerance(const Vector *v) {
  return gvTol(fmax(fabs(v->x), fmax(fabs(v->y), fabs(v->z))));
}

double DistancePointLineSegment(const Vector *p, const Vector *a,
                                const Vector *b, double *dist) {
  Vector ab = gvSub(*b, *a), ap = gvSub(*p, *a);
  double q = gvDot(ab, ab);
  if (q == 0) {  /* a point: 0/0 would make t and the distance NaN */
    if (dist) *dist = gvLength(ap);
    return 0;
  }
  double t = gvDot(ap, ab) / q;
  if (dist) {
    if (t < 0)
      *dist = gvLength(ap);
    else if (t > 1)
      *dist = gvLength(gvSub(*p, *b));
    else
      *dist = gvLength(gvSub(ap, gvScale(ab, t)));
  }
  return t;
}

int32_t RaytracePlane(const Vector *planePoint, const Vector *normal,
                      const Vector *origin, const Vector *dir, Vector *hit) {
  double g = gvDot(*dir, *normal);
  if (g == 0) return 0;
  double t = gvDot(gvSub(*planePoint, *origin), *normal) / g;
  if (hit) *hit = gvAdd(*origin, gvScale(*dir, t));
  return t > 0 ? 1 : -1;
}

/* Image position (0 left, 1 right) of the point r seen from the eye offset h
** along the unit eye axis. */
static double eyeImagePos(Vector r, Vector conv, Vector axis, double h,
                          double halfWidth) {
  Vector a = gvSub(conv, gvScale(axis, h));
  Vector rh = gvSub(r, gvScale(axis, h));
  double ar = gvDot(a, rh), aa = gvDot(a, a);
  double d = fabs(ar) / sqrt(aa);
  Vector side = gvSub(rh, gvScale(a, ar / aa));
  double sigma = gvDot(side, axis) < 0 ? -1 : 1;
  return 0.5 + sigma * gvLength(side) / (2 * halfWidth * d);
}

double StereoParallaxOffset(const Vector *camera, double halfWidth,
                            const Vector *eyeSep, const Vector *convergence,
                            const Vector *point) {
  double e = gvLength(*eyeSep);
  Vector axis = e > 0 ? gvScale(*eyeSep, 1 / e) : *eyeSep;
  Vector n = gvCross(axis, *convergence);
  Vector q = gvSub(*point, *camera);
  Vector r = gvSub(q, gvScale(n, gvDot(q, n)));
  return eyeImagePos(r, *convergence, axis, e / 2, halfWidth) -
         eyeImagePos(r, *convergence, axis, -e / 2, halfWidth);
}
