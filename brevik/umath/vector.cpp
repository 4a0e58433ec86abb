/*
** Vectors, angles, distances and intersections.
**
** Stateless primitives on points, vectors, lines, rays and triangles.  The
** float (F) forms work in single precision, widening sums of squares to
** double before a square root, unless their contract says otherwise.
** Degenerate input that reaches a division follows IEEE arithmetic.
*/
#include <math.h>

#include <brevik/vector.h>
#include "umath_internal.h"

/* Bounds of the ray-triangle test: determinant (scaled by 1/|P|) and the
** barycentric slack. */
static const double kTriEps = 1e-10;
static const double kTriOne = 1.0000000001;

/* Float twins of the double helpers of umath_internal.h, so that templates
** serve both precisions: single-precision arithmetic. */
static inline float VDot(const FVector *a, const FVector *b) {
  return a->x * b->x + a->y * b->y + a->z * b->z;
}

static inline FVector VSub(const FVector *a, const FVector *b) {
  FVector r = {a->x - b->x, a->y - b->y, a->z - b->z};
  return r;
}

static inline FVector VCross(const FVector *a, const FVector *b) {
  FVector r = {a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z,
               a->x * b->y - a->y * b->x};
  return r;
}

static inline float VComp(const FVector *v, int i) {
  return i == 0 ? v->x : i == 1 ? v->y : v->z;
}

/* Scales v by 1/sqrt(q) for a squared length q > 0: the root in double,
** the components stored as floats. */
static inline void VDivLen(FVector *v, float q) {
  double l = sqrt((double)q);
  v->x = (float)(v->x / l);
  v->y = (float)(v->y / l);
  v->z = (float)(v->z / l);
}

static inline double Clamp1(double c) {
  return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
}

/* ---- Vectors ------------------------------------------------------------- */

/* dst = src/|src| and the former length; 0 with dst untouched when |src|^2
** is not > 0 (no tolerance). */
template <typename V>
static double NormalizeT(V *dst, const V *src) {
  auto q = VDot(src, src);
  if (!(q > 0)) return 0.0;
  V r = *src;
  VDivLen(&r, q);
  *dst = r;
  return sqrt((double)q);
}

/*
** VNormalizeF: v = v/|v| and 1; 0 with v unchanged when |v|^2 is not > 0.
*/
int VNormalizeF(FVector *v) { return VNormalizeFInline(v); }

/*
** VNormalized: dst = src/|src| and 1; 0 with dst untouched for a zero src.
*/
int VNormalized(Vector *dst, const Vector *src) {
  return NormalizeT(dst, src) > 0.0;
}

int VNormalizedF(FVector *dst, const FVector *src) {
  return NormalizeT(dst, src) > 0.0;
}

/*
** VMagDir: normalises v and returns its former length; 0 and v unchanged
** for a zero vector.
*/
double VMagDir(Vector *v) { return NormalizeT(v, v); }

float VMagDirF(FVector *v) { return VMagDirFInline(v); }

/*
** VSetLength: v = v (length/|v|), returning the former length.  Length 0
** returns 0 and leaves v; a zero v gives the IEEE result.
*/
double VSetLength(Vector *v, double length) {
  if (length == 0.0) return 0.0;
  double l = sqrt(VDot(v, v));
  double s = length / l;
  v->x *= s;
  v->y *= s;
  v->z *= s;
  return l;
}

/*
** VOrthogonalize: v = v - (v.n) n for a unit n.
*/
template <typename V>
static void OrthogonalizeT(V *v, const V *n) {
  auto d = VDot(v, n);
  v->x -= d * n->x;
  v->y -= d * n->y;
  v->z -= d * n->z;
}

void VOrthogonalize(Vector *v, const Vector *n) { OrthogonalizeT(v, n); }

void VOrthogonalizeF(FVector *v, const FVector *n) { OrthogonalizeT(v, n); }

/*
** VScalePerp: scales v along itself so that v.n = |n|^2 and returns 1.  When
** v.n = 0: a zero n with a non-zero v sets v to zero (1); otherwise v stays
** and the result is 0.
*/
static int ScalePerp(double d, double q, double vv, double *s) {
  if (d != 0.0) {
    *s = q / d;
    return 1;
  }
  if (q == 0.0 && vv > 0.0) {
    *s = 0.0;
    return 1;
  }
  return 0;
}

int VScalePerp(Vector *v, const Vector *n) {
  double s;
  if (!ScalePerp(VDot(v, n), VDot(n, n), VDot(v, v), &s)) return 0;
  v->x *= s;
  v->y *= s;
  v->z *= s;
  return 1;
}

int VScalePerpF(FVector *v, const FVector *n) {
  Vector dv = VFromF(v), dn = VFromF(n);
  double s;
  if (!ScalePerp(VDot(&dv, &dn), VDot(&dn, &dn), VDot(&dv, &dv), &s)) return 0;
  v->x = (float)(v->x * s);
  v->y = (float)(v->y * s);
  v->z = (float)(v->z * s);
  return 1;
}

/*
** VCrossNormal: out = unit (a - b) x (b - c), the right-handed normal of the
** triangle a, b, c, and 1; the raw product and 0 when it is zero.
*/
template <typename V>
static int CrossNormalT(V *out, const V *a, const V *b, const V *c) {
  V e1 = VSub(a, b), e2 = VSub(b, c);
  V n = VCross(&e1, &e2);
  auto q = VDot(&n, &n);
  int ok = q > 0;
  if (ok) VDivLen(&n, q);
  *out = n;
  return ok;
}

int VCrossNormal(Vector *out, const Vector *a, const Vector *b,
                 const Vector *c) {
  return CrossNormalT(out, a, b, c);
}

int VCrossNormalF(FVector *out, const FVector *a, const FVector *b,
                  const FVector *c) {
  return CrossNormalT(out, a, b, c);
}

/*
** VAngle: the angle between a and b in radians; with normalise zero the
** inputs must be unit vectors.
*/
double VAngle(const Vector *a, const Vector *b, int normalise) {
  double c = VDot(a, b);
  if (normalise) c /= sqrt(VDot(a, a)) * sqrt(VDot(b, b));
  return acos(Clamp1(c));
}

float VAngleF(const FVector *a, const FVector *b, int normalise) {
  float c = VDot(a, b);
  if (normalise)
    c /= (float)sqrt((double)VDot(a, a)) * (float)sqrt((double)VDot(b, b));
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return acosf(c);
}

/* Angle between a and b; 0 when a length is below its own tolerance. */
static double AngleOf(const Vector *a, const Vector *b) {
  double la = sqrt(VDot(a, a)), lb = sqrt(VDot(b, b));
  if (DCompare(la, 0.0) == 0 || DCompare(lb, 0.0) == 0) return 0.0;
  return acos(Clamp1(VDot(a, b) / (la * lb)));
}

/*
** AngleVectors: the angle between a and b; 0 when either length is below its
** tolerance (in effect below 1e-10).
*/
double AngleVectors(const Vector *a, const Vector *b) { return AngleOf(a, b); }

/*
** NUVBasis: makes u perpendicular to n and then v perpendicular to u and n
** (projections removed in the order u, n, u, n), normalising each when its
** squared length is > 0.  n is neither changed nor normalised.
*/
static inline void VUnitIfNonZero(FVector *v) {
  float q = VDot(v, v);
  if (q > 0.0f) VDivLen(v, q);
}

template <typename V>
static void BasisT(const V *n, V *u, V *v) {
  OrthogonalizeT(u, n);
  VUnitIfNonZero(u);
  OrthogonalizeT(v, u);
  OrthogonalizeT(v, n);
  OrthogonalizeT(v, u);
  OrthogonalizeT(v, n);
  VUnitIfNonZero(v);
}

void NUVBasis(const Vector *n, Vector *u, Vector *v) { BasisT(n, u, v); }

void NUVBasisF(const FVector *n, FVector *u, FVector *v) { BasisT(n, u, v); }

/*
** VReflected: out = v - 2 (v.n) n for a unit n.
*/
template <typename V>
static void ReflectedT(V *out, const V *v, const V *n) {
  auto d = 2 * VDot(v, n);
  V r = {v->x - d * n->x, v->y - d * n->y, v->z - d * n->z};
  *out = r;
}

void VReflected(Vector *out, const Vector *v, const Vector *n) {
  ReflectedT(out, v, n);
}

void VReflectedF(FVector *out, const FVector *v, const FVector *n) {
  ReflectedT(out, v, n);
}

/* ---- Angles -------------------------------------------------------------- */

/*
** XYAngle: the angle of (x, y) in (-pi, pi]; x = 0 gives pi/2 for y > 0 and
** -pi/2 otherwise (also for y = 0).
*/
double XYAngle(double x, double y) {
  if (x == 0.0) return y > 0.0 ? M_PI / 2 : -M_PI / 2;
  double a = atan(y / x);
  if (x < 0.0) a += y < 0.0 ? -M_PI : M_PI;
  return a;
}

/* Heading of (x, z) about Y in (-3 pi/2, pi/2], z != 0 or x != 0. */
static double Heading(double x, double z) {
  if (z > 0.0) return atan(x / z);
  if (z < 0.0) return atan(x / z) - M_PI;
  return x < 0.0 ? -M_PI / 2 : M_PI / 2;
}

/* Pitch of a direction on the Y axis: positive below the horizontal. */
static double AxisPitch(double y) {
  return y < 0.0 ? M_PI / 2 : (y > 0.0 ? -M_PI / 2 : 0.0);
}

/*
** VectorToPolar: heading about Y measured from +Z and pitch, positive for
** directions below the horizontal plane (y < 0).
*/
void VectorToPolar(const Vector *v, double *heading, double *pitch) {
  if (v->x == 0.0 && v->z == 0.0) {
    *heading = 0.0;
    *pitch = AxisPitch(v->y);
    return;
  }
  *heading = Heading(v->x, v->z);
  *pitch = -atan(v->y / sqrt(v->x * v->x + v->z * v->z));
}

void VectorToPolarF(const FVector *v, float *heading, float *pitch) {
  if (v->x == 0.0f && v->z == 0.0f) {
    *heading = 0.0f;
    *pitch = (float)AxisPitch(v->y);
    return;
  }
  if (v->z > 0.0f)
    *heading = atanf(v->x / v->z);
  else
    *heading = (float)Heading(v->x, v->z);
  double x = v->x, y = v->y, z = v->z;
  *pitch = (float)(-atan(y / sqrt(x * x + z * z)));
}

/*
** VectorToAngles: spherical angles of a unit vector: angles[1] = asin(y),
** angles[0] the angle about Y, (0, 0, 1) giving pi.
*/
void VectorToAngles(const Vector *v, double angles[2]) {
  angles[1] = asin(v->y);
  double r = sqrt(1.0 - v->y * v->y);
  if (r == 0.0) {
    angles[0] = 0.0;
    return;
  }
  double q = v->z / r;
  if (q >= 1.0)
    angles[0] = M_PI;
  else if (q <= -1.0)
    angles[0] = 0.0;
  else
    angles[0] = v->x >= 0.0 ? M_PI + acos(q) : M_PI - acos(q);
}

void VectorToAnglesF(const FVector *v, double angles[2]) {
  Vector d = VFromF(v);
  VectorToAngles(&d, angles);
}

/*
** AnglesToVector: the inverse of VectorToAngles,
** (-cos a1 sin a0, sin a1, -cos a1 cos a0).
*/
void AnglesToVector(const double angles[2], Vector *out) {
  double c1 = cos(angles[1]);
  out->x = -c1 * sin(angles[0]);
  out->y = sin(angles[1]);
  out->z = -c1 * cos(angles[0]);
}

/* ---- Triangles and lines ------------------------------------------------- */

/* Half the root of |e1|^2 |e2|^2 - (e1.e2)^2, 0 when it is not > 0. */
static double AreaOfEdges(const Vector *e1, const Vector *e2) {
  double d = VDot(e1, e2);
  double r = VDot(e1, e1) * VDot(e2, e2) - d * d;
  return r > 0.0 ? 0.5 * sqrt(r) : 0.0;
}

/*
** AreaTriangle: the area of the triangle A, B, C.
*/
double AreaTriangle(const Vector *A, const Vector *B, const Vector *C) {
  Vector e1 = VSub(B, A), e2 = VSub(C, A);
  return AreaOfEdges(&e1, &e2);
}

/*
** AreaTriangleF: edges formed in single precision, the rest in double.
*/
double AreaTriangleF(const FVector *A, const FVector *B, const FVector *C) {
  FVector f1 = VSub(B, A), f2 = VSub(C, A);
  Vector e1 = VFromF(&f1), e2 = VFromF(&f2);
  return AreaOfEdges(&e1, &e2);
}

/*
** AreaTriangle2D: signed area, positive for counter-clockwise corners.
*/
double AreaTriangle2D(double x0, double y0, double x1, double y1, double x2,
                      double y2) {
  return 0.5 * ((x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0));
}

/*
** NormalTriangle: out = unit (B - A) x (C - A) and 1; (0, 0, 0) and 0 when
** the product is zero.
*/
int NormalTriangle(Vector *out, const Vector *A, const Vector *B,
                   const Vector *C) {
  Vector e1 = VSub(B, A), e2 = VSub(C, A);
  Vector n = VCross(&e1, &e2);
  double q = VDot(&n, &n);
  if (!(q > 0.0)) {
    out->x = out->y = out->z = 0.0;
    return 0;
  }
  VDivLen(&n, q);
  *out = n;
  return 1;
}

/*
** CoLinearTriangle: 1 when |(B - A) x (C - A)| < eps.
*/
int CoLinearTriangle(const Vector *A, const Vector *B, const Vector *C,
                     double eps) {
  Vector e1 = VSub(B, A), e2 = VSub(C, A);
  Vector n = VCross(&e1, &e2);
  return sqrt(VDot(&n, &n)) < eps;
}

/* The common start of the Moller-Trumbore tests (TriSet): edges e1 = B - A
** and e2 = C - A, P = dir x e2, T = origin - A and det = e1.P.  Both tests
** judge the determinant by det/|P| (0 when |P| is 0, TriRatio). */
typedef struct TriSetup {
  Vector e1, e2, P, T;
  double det;
} TriSetup;

/*
** Whether |det / |P|| (TriRatio) is below kTriEps: 1, 0,
** or -1 when only the quotient itself can tell.  det^2 against kTriEps^2
** |P|^2 decides it without the square root and the division wherever the
** two differ by more than the rounding of either side (a relative margin of
** 1e-14, against errors of a few 1e-16), and nowhere else, so the answer is
** always the quotient's.
*/
static inline int TriBelowEps(const TriSetup *k) {
  double pp = VDot(&k->P, &k->P), dd = k->det * k->det;
  if (!(pp > 1e-280 && pp < 1e280 && dd < 1e280)) return -1;
  double limit = kTriEps * kTriEps * pp;
  if (dd > limit * (1.0 + 1e-14)) return 0;
  if (dd < limit * (1.0 - 1e-14)) return 1;
  return -1;
}

static void TriSet(TriSetup *k, const Vector *origin, const Vector *dir, const Vector *A,
                   const Vector *B, const Vector *C) {
  k->e1 = VSub(B, A);
  k->e2 = VSub(C, A);
  k->P = VCross(dir, &k->e2);
  k->T = VSub(origin, A);
  k->det = VDot(&k->e1, &k->P);
}

static double TriRatio(const TriSetup *k) {
  double lp = sqrt(VDot(&k->P, &k->P));
  return lp > 0.0 ? k->det / lp : 0.0;
}

/* Moller-Trumbore without culling.  u and v are written as soon as they
** are judged, t only on a hit.  Every quotient is computed before the first
** test, so the divisions overlap instead of waiting for each other; the
** values and what is written are those of a test that divides as it goes. */
static int RayTriangleBoth(const Vector *origin, const Vector *dir,
                           const Vector *A, const Vector *B, const Vector *C,
                           double *t, double *u, double *v) {
  TriSetup k;
  TriSet(&k, origin, dir, A, B, C);
  Vector Q = VCross(&k.T, &k.e1);
  double uu = VDot(&k.T, &k.P) / k.det;
  double vv = VDot(dir, &Q) / k.det;
  double tt = VDot(&k.e2, &Q) / k.det;
  int below = TriBelowEps(&k);
  if (below < 0) {
    double r = TriRatio(&k);
    below = r > -kTriEps && r < kTriEps;
  }
  if (below) return 0;
  *u = uu;
  if (uu < -kTriEps || uu > kTriOne) return 0;
  *v = vv;
  if (vv < -kTriEps || uu + vv > kTriOne) return 0;
  *t = tt;
  return 1;
}

/*
** IntersectTriangle: Moller-Trumbore ray-triangle test.  Returns 1 on a hit,
** with *t the ray parameter in units of |dir| (of either sign) and *u, *v
** the barycentric coordinates of the hit.  With cull non-zero, back-facing
** and parallel triangles miss.  *u and *v are written as they are computed,
** also on a miss (unscaled by the determinant when culling); *t only on a
** hit.
*/
int IntersectTriangle(const Vector *origin, const Vector *dir, const Vector *A,
                      const Vector *B, const Vector *C, int cull, double *t,
                      double *u, double *v) {
  if (!cull) return RayTriangleBoth(origin, dir, A, B, C, t, u, v);
  TriSetup k;
  TriSet(&k, origin, dir, A, B, C);
  double det = k.det;
  double uu = VDot(&k.T, &k.P);
  Vector Q = VCross(&k.T, &k.e1);
  double vv = VDot(dir, &Q);
  /* A quotient below kTriEps: det <= 0 gives one of 0 or less. */
  int below = det > 0.0 ? TriBelowEps(&k) : (det <= 0.0 ? 1 : -1);
  if (below < 0) below = TriRatio(&k) < kTriEps;
  if (below) return 0;
  *u = uu;
  if (uu < -kTriEps || uu > det + kTriEps) return 0;
  *v = vv;
  if (vv < -kTriEps || uu + vv > det + kTriEps) return 0;
  *t = VDot(&k.e2, &Q) / det;
  *u = uu / det;
  *v = vv / det;
  return 1;
}

/*
** IntersectLines: out = the point of line p1 + s d1 closest to line
** p2 + t d2, and 1; 0 when |d1|^2 |d2|^2 - (d1.d2)^2 is within tolerance
** of 0 (parallel lines).
*/
int IntersectLines(const Vector *p1, const Vector *d1, const Vector *p2,
                   const Vector *d2, Vector *out) {
  double a = VDot(d1, d1), b = VDot(d1, d2), c = VDot(d2, d2);
  double g = fabs(a * c - b * b);
  if (DCompare(g, 0.0) != 1) return 0;
  Vector w = VSub(p1, p2);
  double s = (b * VDot(d2, &w) - c * VDot(d1, &w)) / g;
  *out = VAddScaled(p1, d1, s);
  return 1;
}

/*
** IntersectLines2D: intersects p1 + s d1 with p2 + t d2; 0 when the
** determinant is exactly zero, else 1 with s and t written.
*/
int IntersectLines2D(double d1x, double d1y, double p1x, double p1y,
                     double d2x, double d2y, double p2x, double p2y,
                     double *s, double *t) {
  double det = d2x * d1y - d2y * d1x;
  if (det == 0.0) return 0;
  double ex = p2x - p1x, ey = p2y - p1y;
  *s = (d2x * ey - d2y * ex) / det;
  *t = (d1x * ey - d1y * ex) / det;
  return 1;
}

/* The two coordinates kept when the dominant axis of the normal n is
** dropped, in axis order. */
static void KeptAxes(double nx, double ny, double nz, int *a, int *b) {
  nx = fabs(nx);
  ny = fabs(ny);
  nz = fabs(nz);
  if (nx > ny && nx > nz) {
    *a = 1;
    *b = 2;
  } else if (ny >= nx && ny > nz) {
    *a = 0;
    *b = 2;
  } else {
    *a = 0;
    *b = 1;
  }
}

/* The barycentric test in the precision T of the vector type V. */
template <typename V, typename T>
static int PointInTriangleT(const V *p, const V *A, const V *B, const V *C,
                            T *u, T *v) {
  V e1 = VSub(B, A), e2 = VSub(C, A), q = VSub(p, A);
  V n = VCross(&e1, &e2);
  int ia, ib;
  KeptAxes(n.x, n.y, n.z, &ia, &ib);
  T e1a = VComp(&e1, ia), e1b = VComp(&e1, ib);
  T e2a = VComp(&e2, ia), e2b = VComp(&e2, ib);
  T qa = VComp(&q, ia), qb = VComp(&q, ib);
  T d = e1a * e2b - e2a * e1b;
  T uu = (e2a * qb - e2b * qa) / -d;
  T vv = (e1a * qb - e1b * qa) / d;
  *u = uu;
  *v = vv;
  return uu > 0 && vv > 0 && uu + vv <= 1;
}

/*
** PointInTriangle: barycentric coordinates of p (projected along the
** dominant axis of the triangle's normal) in *u and *v, always written; 1
** when u > 0, v > 0 and u + v <= 1 (edges through A outside, BC inside).
*/
int PointInTriangle(const Vector *p, const Vector *A, const Vector *B,
                    const Vector *C, double *u, double *v) {
  return PointInTriangleT(p, A, B, C, u, v);
}

/*
** PointInTriangleF: the same in single precision.
*/
int PointInTriangleF(const FVector *p, const FVector *A, const FVector *B,
                     const FVector *C, float *u, float *v) {
  return PointInTriangleT(p, A, B, C, u, v);
}

/* ---- Distances ----------------------------------------------------------- */

/*
** DistancePointLine: distance of p from the line through q along dir (dir
** normalised here when non-zero); closest (optional) gets the foot of p.
*/
double DistancePointLine(const Vector *p, const Vector *q, const Vector *dir,
                         Vector *closest) {
  Vector d = *dir;
  VUnitIfNonZero(&d);
  Vector w = VSub(p, q);
  double t = VDot(&w, &d);
  if (closest) *closest = VAddScaled(q, &d, t);
  double r = VDot(&w, &w) - t * t;
  return r > 0.0 ? sqrt(r) : 0.0;
}

/*
** DistancePointPlane: signed distance of p from the plane through planePoint
** with unit normal n; projected (optional) gets p - d n.
*/
double DistancePointPlane(const Vector *p, const Vector *planePoint,
                          const Vector *n, Vector *projected) {
  Vector w = VSub(p, planePoint);
  double d = VDot(&w, n);
  if (projected) *projected = VAddScaled(p, n, -d);
  return d;
}

static inline double VDist(const Vector *a, const Vector *b) {
  Vector d = VSub(a, b);
  return sqrt(VDot(&d, &d));
}

/* centre + radius (p - centre)/|p - centre|, the difference unscaled when
** its length is 0. */
static Vector OnCircle(const Vector *p, const Vector *centre, double radius) {
  Vector d = VSub(p, centre);
  double l = sqrt(VDot(&d, &d));
  double s = l != 0.0 ? radius / l : radius;
  return VAddScaled(centre, &d, s);
}

/*
** DistPointToCircle: distance of p from the circle (sphere) of the radius
** around centre; closest (optional) gets the nearest point.
*/
double DistPointToCircle(const Vector *p, const Vector *centre, double radius,
                         Vector *closest) {
  Vector c = OnCircle(p, centre, radius);
  if (closest) *closest = c;
  return VDist(&c, p);
}

/*
** DistPointToArc: distance of p from the arc around centre that starts at
** arcStart and runs towards arcEnd; closest (optional) gets the nearest
** point: the start, the end, or the radial projection of p.
*/
double DistPointToArc(const Vector *p, const Vector *centre,
                      const Vector *arcStart, const Vector *arcEnd,
                      Vector *closest) {
  Vector k = VSub(arcEnd, arcStart);
  Vector sc = VSub(arcStart, centre), ec = VSub(arcEnd, centre);
  Vector pc = VSub(p, centre);
  double a = VDot(&k, &sc), b = VDot(&k, &ec), d = VDot(&k, &pc);
  Vector c;
  if (d < a)
    c = *arcStart;
  else if (d > b)
    c = *arcEnd;
  else
    c = VAddScaled(centre, &pc, sqrt(VDot(&sc, &sc)) / sqrt(VDot(&pc, &pc)));
  if (closest) *closest = c;
  return VDist(&c, p);
}

/* The common construction of the ray-ray and ray-segment distances: n =
** d1 x e, k = unit n x d1.  Returns -1 when k is zero, 0 when e.k = 0, else 1
** with *tp = ((p1 - p2).k)/(e.k) and *np = n normalised. */
static int RayCross(const Vector *p1, const Vector *d1, const Vector *p2,
                    const Vector *e, double *tp, Vector *np) {
  Vector n = VCross(d1, e);
  Vector k = VCross(&n, d1);
  double kk = VDot(&k, &k);
  if (!(kk > 0.0)) return -1;
  VDivLen(&k, kk);
  double r = VDot(e, &k);
  if (r == 0.0) return 0;
  Vector w = VSub(p1, p2);
  *tp = VDot(&w, &k) / r;
  VUnitIfNonZero(&n);
  *np = n;
  return 1;
}

/* |n.(p - (q + t e))|: the separation along the common normal n. */
static double NormalGap(const Vector *n, const Vector *p, const Vector *q,
                        const Vector *e, double t) {
  Vector x = VAddScaled(q, e, t);
  Vector w = VSub(p, &x);
  return fabs(VDot(n, &w));
}

/*
** DistanceRayRay: separation of the lines of two rays along their common
** normal, with *t the parameter on the second ray where it crosses the plane
** of the first ray and that normal.  -1 for parallel or zero directions and
** 0 when t is undefined (nothing written); otherwise t and dist (each
** optional) are written and the result is 1 for t >= 0, else 0.
*/
int DistanceRayRay(const Vector *p1, const Vector *d1, const Vector *p2,
                   const Vector *d2, double *t, double *dist) {
  double tt;
  Vector n;
  int r = RayCross(p1, d1, p2, d2, &tt, &n);
  if (r != 1) return r;
  if (t) *t = tt;
  if (dist) *dist = NormalGap(&n, p1, p2, d2, tt);
  return tt >= 0.0;
}

/*
** DistanceRayLineSegment: as DistanceRayRay with the segment s0-s1 in place
** of the second ray, t clamped to [0, 1] and the separation measured at the
** clamped point.  -1 parallel, 0 undefined, else 1 with t and dist (each
** optional) written.
*/
int DistanceRayLineSegment(const Vector *p, const Vector *dir,
                           const Vector *s0, const Vector *s1, double *t,
                           double *dist) {
  Vector e = VSub(s1, s0);
  double tt;
  Vector n;
  int r = RayCross(p, dir, s0, &e, &tt, &n);
  if (r != 1) return r;
  tt = tt < 0.0 ? 0.0 : (tt > 1.0 ? 1.0 : tt);
  if (t) *t = tt;
  if (dist) *dist = NormalGap(&n, p, s0, &e, tt);
  return 1;
}

/*
** DistanceLineSegments: squared distance between the segments a0-a1 and
** b0-b1 at their closest points; *s and *t (each optional) receive the
** clamped parameters (0 at a0 and b0).  A zero-length segment is a point:
** its parameter is 0.
*/
double DistanceLineSegments(const Vector *a0, const Vector *a1,
                            const Vector *b0, const Vector *b1, double *s,
                            double *t) {
  Vector u = VSub(a1, a0), v = VSub(b1, b0), w = VSub(a0, b0);
  double a = VDot(&u, &u), b = VDot(&u, &v), c = VDot(&v, &v);
  double d = VDot(&u, &w), e = VDot(&v, &w);
  double D = a * c - b * b;
  double sN, sD, tN, tD;
  if (a == 0.0 || c == 0.0) { /* a point: the other segment's closest parameter */
    sN = a == 0.0 ? 0.0 : -d;
    sD = a == 0.0 ? 1.0 : a;
    tN = c == 0.0 ? 0.0 : e;
    tD = c == 0.0 ? 1.0 : c;
    if (sN > sD) sN = sD;
    if (sN < 0.0) sN = 0.0;
    if (tN > tD) tN = tD;
    if (tN < 0.0) tN = 0.0;
  } else if (D < 1e-10) { /* nearly parallel */
    sN = 0.0;
    sD = 1.0;
    tN = e;
    tD = c;
  } else {
    sN = b * e - c * d;
    tN = a * e - b * d;
    sD = tD = D;
    if (sN < 0.0) {
      sN = 0.0;
      tN = e;
      tD = c;
    } else if (sN > sD) {
      sN = sD;
      tN = e + b;
      tD = c;
    }
  }
  if (tN < 0.0) {
    tN = 0.0;
    if (-d < 0.0)
      sN = 0.0;
    else if (-d > a)
      sN = sD;
    else {
      sN = -d;
      sD = a;
    }
  } else if (tN > tD) {
    tN = tD;
    double g = b - d;
    if (g < 0.0)
      sN = 0.0;
    else if (g > a)
      sN = sD;
    else {
      sN = g;
      sD = a;
    }
  }
  double ss = sN / sD, tt = tN / tD;
  if (s) *s = ss;
  if (t) *t = tt;
  Vector x = VAddScaled(&w, &u, ss);
  x = VAddScaled(&x, &v, -tt);
  return VDot(&x, &x);
}

/* State of the point-triangle region search: the quadratic's coefficients
** and the parameters found; interior asks for q from s and t. */
typedef struct TriQ {
  double a00, a01, a11, b0, b1, c;
  double s, t, q;
  int interior;
} TriQ;

/* Exchanges the roles of s and t (edges 0 and 1). */
static void TriSwap(TriQ *r) {
  double x;
  x = r->a00, r->a00 = r->a11, r->a11 = x;
  x = r->b0, r->b0 = r->b1, r->b1 = x;
  x = r->s, r->s = r->t, r->t = x;
}

/* Closest point on edge 0 (t = 0) for b0 < 0. */
static void TriEdge0(TriQ *r) {
  r->t = 0.0;
  if (-r->b0 >= r->a00) {
    r->s = 1.0;
    r->q = r->a00 + 2.0 * r->b0 + r->c;
  } else {
    r->s = -r->b0 / r->a00;
    r->q = r->b0 * r->s + r->c;
  }
}

/* Closest point on edge 1 (s = 0). */
static void TriEdge1(TriQ *r) {
  r->s = 0.0;
  if (r->b1 >= 0.0) {
    r->t = 0.0;
    r->q = r->c;
  } else if (-r->b1 >= r->a11) {
    r->t = 1.0;
    r->q = r->a11 + 2.0 * r->b1 + r->c;
  } else {
    r->t = -r->b1 / r->a11;
    r->q = r->b1 * r->t + r->c;
  }
}

/* s < 0 beyond the diagonal (s + t > det): on the edge s + t = 1 or on
** edge 1.  With TriSwap around it, the same for t < 0 and edge 0. */
static void TriBeyond(TriQ *r, double den) {
  double m0 = r->a01 + r->b0, m1 = r->a11 + r->b1;
  if (m1 > m0) {
    double n = m1 - m0;
    if (n >= den) {
      r->s = 1.0;
      r->t = 0.0;
      r->q = r->a00 + 2.0 * r->b0 + r->c;
    } else {
      r->s = n / den;
      r->t = 1.0 - r->s;
      r->interior = 1;
    }
  } else if (m1 <= 0.0) {
    r->s = 0.0;
    r->t = 1.0;
    r->q = r->a11 + 2.0 * r->b1 + r->c;
  } else {
    TriEdge1(r);
  }
}

/*
** A triangle whose corners are (all but) collinear, or that repeats a
** corner, spans no plane: it is the union of its edges, and for a collinear
** one its longest edge.  The point's nearest point on the nearest edge,
** with (s, t) as for the full triangle: edge AB (u, 0), AC (0, u), BC
** (1 - u, u).
*/
static void TriDegenerate(TriQ *r, const Vector *p, const Vector *A,
                          const Vector *B, const Vector *C) {
  const Vector *from[3] = {A, A, B}, *to[3] = {B, C, C};
  double best = INFINITY;
  for (int k = 0; k < 3; k++) {
    Vector e = VSub(to[k], from[k]), w = VSub(p, from[k]);
    double ee = VDot(&e, &e), u = ee > 0.0 ? VDot(&w, &e) / ee : 0.0;
    u = u < 0.0 ? 0.0 : u > 1.0 ? 1.0 : u;
    Vector x = VAddScaled(from[k], &e, u);
    Vector d = VSub(&x, p);
    double q = VDot(&d, &d);
    if (k == 0 || q < best) {
      best = q;
      r->s = k == 0 ? u : k == 1 ? 0.0 : 1.0 - u;
      r->t = k == 0 ? 0.0 : u;
    }
  }
  r->q = best;
}

/*
** DistancePointTriangle: squared distance of p from the triangle A, B, C by
** regions of the parameter plane; closest = A + s (B - A) + t (C - A).
** closest, s and t are optional.  A triangle that spans no plane (its
** determinant within rounding of 0) is measured by its edges; a point with
** a NaN coordinate gives NaN.
*/
double DistancePointTriangle(const Vector *p, const Vector *A, const Vector *B,
                             const Vector *C, Vector *closest, double *s,
                             double *t) {
  Vector e0 = VSub(B, A), e1 = VSub(C, A), w = VSub(A, p);
  TriQ r;
  r.a00 = VDot(&e0, &e0);
  r.a01 = VDot(&e0, &e1);
  r.a11 = VDot(&e1, &e1);
  r.b0 = VDot(&w, &e0);
  r.b1 = VDot(&w, &e1);
  r.c = VDot(&w, &w);
  r.q = 0.0;
  r.interior = 0;
  double det = fabs(r.a00 * r.a11 - r.a01 * r.a01);
  r.s = r.a01 * r.b1 - r.a11 * r.b0;
  r.t = r.a01 * r.b0 - r.a00 * r.b1;
  double den = r.a00 - 2.0 * r.a01 + r.a11;

  if (!(det > 1e-12 * r.a00 * r.a11)) {
    TriDegenerate(&r, p, A, B, C);
  } else if (r.s + r.t <= det) {
    if (r.s < 0.0) {
      if (r.t < 0.0 && r.b0 < 0.0)
        TriEdge0(&r);
      else
        TriEdge1(&r);
    } else if (r.t < 0.0) {
      if (r.b0 >= 0.0) {
        r.s = r.t = 0.0;
        r.q = r.c;
      } else {
        TriEdge0(&r);
      }
    } else {
      r.s /= det;
      r.t /= det;
      r.interior = 1;
    }
  } else if (r.s < 0.0) {
    TriBeyond(&r, den);
  } else if (r.t < 0.0) {
    TriSwap(&r);
    TriBeyond(&r, den);
    TriSwap(&r);
  } else {
    double n = r.a11 + r.b1 - r.a01 - r.b0;
    if (n <= 0.0) {
      r.s = 0.0;
      r.t = 1.0;
      r.q = r.a11 + 2.0 * r.b1 + r.c;
    } else if (n >= den) {
      r.s = 1.0;
      r.t = 0.0;
      r.q = r.a00 + 2.0 * r.b0 + r.c;
    } else {
      r.s = n / den;
      r.t = 1.0 - r.s;
      r.interior = 1;
    }
  }
  if (r.interior)
    r.q = r.s * (r.a00 * r.s + r.a01 * r.t + 2.0 * r.b0) +
          r.t * (r.a01 * r.s + r.a11 * r.t + 2.0 * r.b1) + r.c;
  if (closest) {
    Vector x = VAddScaled(A, &e0, r.s);
    *closest = VAddScaled(&x, &e1, r.t);
  }
  if (s) *s = r.s;
  if (t) *t = r.t;
  return r.q < 0.0 ? 0.0 : r.q;
}

/*
** DistanceRayTriangle: on a hit of the (non-culling) ray-triangle test the
** result is 1 with dist 0, point the hit, (o1, o2, o3) = (t, u, v).  On a
** miss the nearest edge by DistanceRayLineSegment is taken: point on it,
** dist its separation and (o1, o2, o3) = (s, 1 - s, 0) for AB, (0, s, 1 - s)
** for BC, (1 - s, 0, s) for CA, with s the clamped edge parameter; 0 when no
** edge gives a distance.  Every output is optional.
*/
int DistanceRayTriangle(const Vector *origin, const Vector *dir,
                        const Vector *A, const Vector *B, const Vector *C,
                        double *o1, double *o2, double *o3, double *dist,
                        Vector *point) {
  double t, u, v;
  if (RayTriangleBoth(origin, dir, A, B, C, &t, &u, &v)) {
    if (point) *point = VAddScaled(origin, dir, t);
    if (dist) *dist = 0.0;
    if (o1) *o1 = t;
    if (o2) *o2 = u;
    if (o3) *o3 = v;
    return 1;
  }
  const Vector *first[3] = {A, B, C}, *second[3] = {B, C, A};
  double d[3], s[3];
  int any = 0;
  for (int i = 0; i < 3; i++) {
    d[i] = INFINITY;
    s[i] = 0.0;
    double ti, di;
    if (DistanceRayLineSegment(origin, dir, first[i], second[i], &ti, &di) ==
        1) {
      d[i] = di;
      s[i] = ti;
      any = 1;
    }
  }
  if (!any) return 0;
  int e; /* 0 AB, 1 BC, 2 CA */
  if (d[0] < d[1] && d[0] < d[2])
    e = 0;
  else if (d[2] <= d[1])
    e = 2;
  else
    e = 1;
  double se = s[e];
  if (point) {
    Vector k = VSub(second[e], first[e]);
    *point = VAddScaled(first[e], &k, se);
  }
  if (dist) *dist = d[e];
  double w[3] = {0.0, 0.0, 0.0};
  if (e == 0) {
    w[0] = se;
    w[1] = 1.0 - se;
  } else if (e == 1) {
    w[1] = se;
    w[2] = 1.0 - se;
  } else {
    w[0] = 1.0 - se;
    w[2] = se;
  }
  if (o1) *o1 = w[0];
  if (o2) *o2 = w[1];
  if (o3) *o3 = w[2];
  return 1;
}

/*
** UVGradient: dP/du and dP/dv of the triangle A, B, C with texture
** coordinates uvA, uvB, uvC, computed in double precision and stored as
** floats; 0 (outputs untouched) when the UV determinant is exactly 0.
*/
int UVGradient(const FVector *A, const FVector *B, const FVector *C,
               const float uvA[2], const float uvB[2], const float uvC[2],
               FVector *dPdu, FVector *dPdv) {
  double du1 = (double)uvA[0] - uvC[0], dv1 = (double)uvA[1] - uvC[1];
  double du2 = (double)uvB[0] - uvC[0], dv2 = (double)uvB[1] - uvC[1];
  double det = du1 * dv2 - du2 * dv1;
  if (det == 0.0) return 0;
  Vector a = VFromF(A), b = VFromF(B), c = VFromF(C);
  Vector ac = VSub(&a, &c), bc = VSub(&b, &c);
  Vector gu = {(dv2 * ac.x - dv1 * bc.x) / det, (dv2 * ac.y - dv1 * bc.y) / det,
               (dv2 * ac.z - dv1 * bc.z) / det};
  Vector gv = {(du1 * bc.x - du2 * ac.x) / det, (du1 * bc.y - du2 * ac.y) / det,
               (du1 * bc.z - du2 * ac.z) / det};
  *dPdu = FVFromV(&gu);
  *dPdv = FVFromV(&gv);
  return 1;
}

/*
** LocalCurvature: fits the algebraic sphere u0 + u.x + u4 |x|^2 to the
** weighted points with normals (sums in double precision) and evaluates it
** at the first point: gradient = 2 u4 x0 + u, *distance (optional) the
** scaled algebraic distance of x0, result the signed inverse radius 2 u4 k.
** A count below 1 gives 0, a zero gradient and distance 0 without reading
** the arrays.
*/
float LocalCurvature(const FVector points[], const FVector normals[],
                     const float weights[], int count, float *distance,
                     FVector *gradient) {
  if (count < 1) {
    gradient->x = gradient->y = gradient->z = 0.0f;
    if (distance) *distance = 0.0f;
    return 0.0f;
  }
  double W = 0.0, Sxx = 0.0, Sxn = 0.0;
  Vector Sx = {0.0, 0.0, 0.0}, Sn = {0.0, 0.0, 0.0};
  for (int i = 0; i < count; i++) {
    double w = weights[i];
    Vector x = VFromF(&points[i]), n = VFromF(&normals[i]);
    W += w;
    Sx = VAddScaled(&Sx, &x, w);
    Sn = VAddScaled(&Sn, &n, w);
    Sxx += w * VDot(&x, &x);
    Sxn += w * VDot(&x, &n);
  }
  double e = W != 0.0 ? 1.0 / W : 0.0;
  double f = Sxx - e * VDot(&Sx, &Sx);
  double u4 = fabs(f) > 1e-9 ? 0.5 * (Sxn - e * VDot(&Sx, &Sn)) / f : 0.0;
  Vector u = VAddScaled(&Sn, &Sx, -2.0 * u4);
  u.x *= e;
  u.y *= e;
  u.z *= e;
  double u0 = -e * (VDot(&u, &Sx) + u4 * Sxx);
  double r = sqrt(VDot(&u, &u) - 4.0 * u0 * u4);
  double k = r != 0.0 ? 1.0 / r : 0.0;
  Vector x0 = VFromF(&points[0]);
  Vector g = VAddScaled(&u, &x0, 2.0 * u4);
  *gradient = FVFromV(&g);
  if (distance)
    *distance = (float)((u0 + VDot(&u, &x0) + u4 * VDot(&x0, &x0)) * k);
  return (float)(2.0 * u4 * k);
}
