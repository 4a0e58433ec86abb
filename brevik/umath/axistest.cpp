/*
** Axis tests: choosing a principal plane, projecting points to and from its
** coordinates, and axis helpers.
**
** Planar work (loops, triangulation, inside tests, symmetry) happens in two
** dimensions on the plane of the depth axis, optionally after a rotation
** that turns an arbitrary plane onto it.
*/
#include <math.h>

#include <brevik/axistest.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>
#include "umath_internal.h"

/* The cyclic in-plane pair of each depth axis. */
static const int kPair[3][2] = {{1, 2}, {2, 0}, {0, 1}};

static inline int ValidAxis(int axis) { return axis >= 0 && axis <= 2; }

static int MaxExtent(double x, double y, double z) {
  x = fabs(x);
  y = fabs(y);
  z = fabs(z);
  if (x > y && x > z) return 0;
  if (y >= x && y > z) return 1;
  return 2;
}

static int MinExtent(double x, double y, double z) {
  x = fabs(x);
  y = fabs(y);
  z = fabs(z);
  if (x < y && x < z) return 0;
  if (y <= x && y < z) return 1;
  return 2;
}

/*
** AxisMaxExtent: the dominant axis: 0 when |x| is strictly the largest, 1
** when |y| >= |x| and |y| > |z|, else 2.
*/
int AxisMaxExtent(const Vector *v) { return MaxExtent(v->x, v->y, v->z); }
int AxisMaxExtentF(const FVector *v) { return MaxExtent(v->x, v->y, v->z); }

/*
** AxisMinExtent: the smallest axis: 0 when |x| is strictly the smallest, 1
** when |y| <= |x| and |y| < |z|, else 2.
*/
int AxisMinExtent(const Vector *v) { return MinExtent(v->x, v->y, v->z); }
int AxisMinExtentF(const FVector *v) { return MinExtent(v->x, v->y, v->z); }

/*
** AxisGetNormals: the in-plane pair of an axis: (1, 2) for X, (2, 0) for Y,
** (0, 1) for Z.  Other codes leave the outputs.
*/
void AxisGetNormals(int axis, int *u, int *v) {
  if (!ValidAxis(axis)) return;
  *u = kPair[axis][0];
  *v = kPair[axis][1];
}

/*
** AxisGetViewPlane: the (horizontal, vertical) pair of a view axis: (2, 1)
** for X, (0, 2) for Y, (0, 1) for Z.  Other codes leave the outputs.
*/
void AxisGetViewPlane(int axis, int *h, int *v) {
  static const int kView[3][2] = {{2, 1}, {0, 2}, {0, 1}};
  if (!ValidAxis(axis)) return;
  *h = kView[axis][0];
  *v = kView[axis][1];
}

/*
** AxisGetVector: the unit vector of axis 0..2; out untouched for other
** codes.
*/
void AxisGetVector(int axis, Vector *out) {
  if (!ValidAxis(axis)) return;
  Vector r = {0.0, 0.0, 0.0};
  VSetComp(&r, axis, 1.0);
  *out = r;
}

/*
** AxisTestSet: the plane of the axis without rotation (flags 0, identity
** matrices).  Codes outside 0..2 leave the record.
*/
void AxisTestSet(AxisTest *at, int axis) {
  if (!ValidAxis(axis)) return;
  at->axis = axis;
  at->uAxis = kPair[axis][0];
  at->vAxis = kPair[axis][1];
  at->flags = 0;
  MatrixIdent(&at->toPlane);
  MatrixIdent(&at->fromPlane);
}

/*
** AxisTestSetFromExtent: the plane of the smallest axis of extent.
*/
void AxisTestSetFromExtent(AxisTest *at, const Vector *extent) {
  AxisTestSet(at, AxisMinExtent(extent));
}

/*
** AxisTestSetFromVector: the plane of the dominant axis of normal with the
** rotation that turns normal onto that positive axis (fromPlane its
** transpose, flags 3).  No rotation (flags 0) when normal is tolerance-equal
** to the axis vector; identity matrices with flags 3 when the angle is
** negligible.
*/
void AxisTestSetFromVector(AxisTest *at, const double normal[3]) {
  Vector n = VFromArray(normal);
  AxisTestSet(at, AxisMaxExtent(&n));
  Vector e = {0.0, 0.0, 0.0};
  AxisGetVector(at->axis, &e);
  double ea[3] = {e.x, e.y, e.z};
  if (DVecEqual(normal, ea, 3)) return;
  MatrixVectorRotation(&at->toPlane, normal, ea);
  at->fromPlane = at->toPlane;
  MatrixTranspose(&at->fromPlane);
  at->flags = AXISTEST_ROTATED | AXISTEST_INVERSE;
}

/*
** AxisTestSetFromXYZ: the frame of three vectors: the depth axis is the
** dominant axis of z; x, y and z go into the rows of their dominant axes
** (later ones replacing earlier), toPlane is the transpose of that frame
** and fromPlane the frame itself; flags 3.
*/
void AxisTestSetFromXYZ(AxisTest *at, const Vector *x, const Vector *y,
                        const Vector *z) {
  int axis = AxisMaxExtent(z);
  at->axis = axis;
  at->uAxis = kPair[axis][0];
  at->vAxis = kPair[axis][1];
  Matrix F = {{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
  const Vector *src[3] = {x, y, z};
  int row[3] = {AxisMaxExtent(x), AxisMaxExtent(y), axis};
  for (int i = 0; i < 3; i++) {
    F.m[row[i]][0] = src[i]->x;
    F.m[row[i]][1] = src[i]->y;
    F.m[row[i]][2] = src[i]->z;
  }
  at->fromPlane = F;
  at->toPlane = F;
  MatrixTranspose(&at->toPlane);
  at->flags = AXISTEST_ROTATED | AXISTEST_INVERSE;
}

/* toPlane p when the record is rotated, else p. */
static inline Vector ToFrame(const AxisTest *at, const Vector *p) {
  return (at->flags & AXISTEST_ROTATED) ? MatrixApply(&at->toPlane, p) : *p;
}

/*
** AxisTestMultiply: out = toPlane in for a rotated record, else a copy of in.
*/
void AxisTestMultiply(Vector *out, const AxisTest *at, const Vector *in) {
  *out = ToFrame(at, in);
}

void AxisTestMultiplyF(FVector *out, const AxisTest *at, const FVector *in) {
  Vector v = VFromF(in);
  Vector r = ToFrame(at, &v);
  *out = FVFromV(&r);
}

/*
** AxisTestToPlane: the plane coordinates u, v and depth of p (each output
** may be null).
*/
void AxisTestToPlane(const AxisTest *at, const double p[3], double *u,
                     double *v, double *depth) {
  Vector q = VFromArray(p);
  q = ToFrame(at, &q);
  if (u) *u = VComp(&q, at->uAxis);
  if (v) *v = VComp(&q, at->vAxis);
  if (depth) *depth = VComp(&q, at->axis);
}

void AxisTestToPlaneF(const AxisTest *at, const float p[3], float *u, float *v,
                      float *depth) {
  double d[3] = {p[0], p[1], p[2]}, du, dv, dd;
  AxisTestToPlane(at, d, &du, &dv, &dd);
  if (u) *u = (float)du;
  if (v) *v = (float)dv;
  if (depth) *depth = (float)dd;
}

/*
** AxisTestFromPlane: the world point of plane coordinates (through
** fromPlane for a rotated record).
*/
void AxisTestFromPlane(const AxisTest *at, Vector *out, double u, double v,
                       double depth) {
  Vector q = {0.0, 0.0, 0.0};
  VSetComp(&q, at->uAxis, u);
  VSetComp(&q, at->vAxis, v);
  VSetComp(&q, at->axis, depth);
  *out = (at->flags & AXISTEST_ROTATED) ? MatrixApply(&at->fromPlane, &q) : q;
}

void AxisTestFromPlaneF(const AxisTest *at, FVector *out, float u, float v,
                        float depth) {
  Vector r;
  AxisTestFromPlane(at, &r, u, v, depth);
  *out = FVFromV(&r);
}

/*
** AxisTestLineIntersect: intersects p1 + s d1 with p2 + t d2 in plane
** coordinates (directions rotated like points); 0 for an exactly zero
** determinant (parallel in the plane), else 1 with s and t written.
*/
int AxisTestLineIntersect(const AxisTest *at, const double p1[3],
                          const double d1[3], const double p2[3],
                          const double d2[3], double *s, double *t) {
  double u[4], v[4];
  const double *in[4] = {p1, d1, p2, d2};
  for (int i = 0; i < 4; i++) AxisTestToPlane(at, in[i], &u[i], &v[i], NULL);
  return IntersectLines2D(u[1], v[1], u[0], v[0], u[3], v[3], u[2], v[2], s, t);
}

/* The depth at which the line through src along the depth axis meets the
** plane through P with normal n (all in one frame); 0 when n has no depth
** component. */
static int DepthOnPlane(int a, int ua, int va, const Vector *n, const Vector *P,
                        const Vector *src, double *depth) {
  double na = VComp(n, a);
  if (na == 0.0) return 0;
  *depth = ((VComp(P, ua) - VComp(src, ua)) * VComp(n, ua) +
            (VComp(P, va) - VComp(src, va)) * VComp(n, va)) /
               na +
           VComp(P, a);
  return 1;
}

/* The rotated form of AxisProjectVertex, in double precision: dst receives
** the world point.  Fills in fromPlane (the inverse of toPlane) when it is
** not yet valid; it is left as it was when toPlane cannot be inverted. */
static int ProjectRotated(AxisTest *at, const Vector *n, const Vector *P,
                          const Vector *src, Vector *dst) {
  Vector rn = MatrixApply(&at->toPlane, n);
  Vector rP = MatrixApply(&at->toPlane, P);
  Vector q = MatrixApply(&at->toPlane, src);
  double depth;
  if (!DepthOnPlane(at->axis, at->uAxis, at->vAxis, &rn, &rP, &q, &depth))
    return 0;
  VSetComp(&q, at->axis, depth);
  if (!(at->flags & AXISTEST_INVERSE)) {
    MatrixInvert(&at->fromPlane, &at->toPlane);
    at->flags |= AXISTEST_INVERSE;
  }
  *dst = MatrixApply(&at->fromPlane, &q);
  return 1;
}

/*
** AxisProjectVertex: moves src along the depth axis onto the plane through
** planePoint with the given normal (in the plane frame for a rotated
** record).  Returns 1, or 0 with dst untouched when the plane is parallel to
** the depth axis.  Fills in fromPlane of a rotated record when it is not
** valid yet.
*/
int AxisProjectVertex(AxisTest *at, const double normal[3],
                      const double planePoint[3], const double src[3],
                      double dst[3]) {
  Vector n = VFromArray(normal), P = VFromArray(planePoint);
  Vector s = VFromArray(src), r;
  if (at->flags & AXISTEST_ROTATED) {
    if (!ProjectRotated(at, &n, &P, &s, &r)) return 0;
  } else {
    double depth;
    if (!DepthOnPlane(at->axis, at->uAxis, at->vAxis, &n, &P, &s, &depth))
      return 0;
    r = s;
    VSetComp(&r, at->axis, depth);
  }
  dst[0] = r.x;
  dst[1] = r.y;
  dst[2] = r.z;
  return 1;
}

/*
** AxisProjectVertexF: the same on float arrays, in single precision without
** a rotation and in double precision with one.
*/
int AxisProjectVertexF(AxisTest *at, const float normal[3],
                       const float planePoint[3], const float src[3],
                       float dst[3]) {
  if (at->flags & AXISTEST_ROTATED) {
    Vector n = {normal[0], normal[1], normal[2]};
    Vector P = {planePoint[0], planePoint[1], planePoint[2]};
    Vector s = {src[0], src[1], src[2]}, r;
    if (!ProjectRotated(at, &n, &P, &s, &r)) return 0;
    dst[0] = (float)r.x;
    dst[1] = (float)r.y;
    dst[2] = (float)r.z;
    return 1;
  }
  int a = at->axis, ua = at->uAxis, va = at->vAxis;
  float na = normal[a];
  if (na == 0.0f) return 0;
  float su = src[ua], sv = src[va];
  float depth = ((planePoint[ua] - su) * normal[ua] +
                 (planePoint[va] - sv) * normal[va]) /
                    na +
                planePoint[a];
  dst[ua] = su;
  dst[va] = sv;
  dst[a] = depth;
  return 1;
}

/*
** AxisTriangleDeterm: twice the signed area of the triangle a, b, c in plane
** coordinates.
*/
double AxisTriangleDeterm(const AxisTest *at, const double a[3],
                          const double b[3], const double c[3]) {
  double au, av, bu, bv, cu, cv;
  AxisTestToPlane(at, a, &au, &av, NULL);
  AxisTestToPlane(at, b, &bu, &bv, NULL);
  AxisTestToPlane(at, c, &cu, &cv, NULL);
  return (bu - au) * (cv - av) - (cu - au) * (bv - av);
}

/*
** AxisTriangleOrient: 1 when the triangle is counter-clockwise or degenerate
** in the (u, v) plane, else 0.
*/
int AxisTriangleOrient(const AxisTest *at, const double a[3], const double b[3],
                       const double c[3]) {
  return AxisTriangleDeterm(at, a, b, c) >= 0.0;
}

/*
** AxisGetMajor: the first axis i with |v[i]|/|v| > 0.999; -1 for a zero v or
** when there is none.
*/
int AxisGetMajor(const double v[3]) {
  double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (l == 0.0) return -1;
  for (int i = 0; i < 3; i++)
    if (fabs(v[i]) / l > 0.999) return i;
  return -1;
}

/*
** AxisSetMajor: v = value along axis (axis -1 meaning 2), or 1 along it when
** value is not > 0; other components 0.  Other codes leave v zero.
*/
void AxisSetMajor(double v[3], int axis, double value) {
  v[0] = v[1] = v[2] = 0.0;
  if (axis == -1) axis = 2;
  if (!ValidAxis(axis)) return;
  v[axis] = value > 0.0 ? value : 1.0;
}

/* Removes from s its component along the unit n.  Returns the squared length
** of the rest, or 0 (with the rest set to zero) when that rest is only
** rounding noise: s parallel to n must not be normalised into a vector
** along n. */
static double PerpendicularPart(Vector *s, const Vector *n) {
  double ss = VDot(s, s);
  *s = VAddScaled(s, n, -VDot(s, n));
  double q = VDot(s, s);
  const double noise = 16.0 * 2.220446049250313e-16;
  if (q <= noise * noise * ss) {
    s->x = s->y = s->z = 0.0;
    return 0.0;
  }
  return q;
}

/*
** AxisComputeCross: n = a/|a| (into unitA when given); second = the hint
** made perpendicular to n and normalised (result 2), or without a usable
** hint (-n.y, n.z, n.x) made perpendicular to n, normalised when non-zero
** (result 1); third = second x n.  A hint or fallback parallel to n leaves
** only rounding noise, which counts as zero.  A zero a returns 0 and writes
** nothing.
*/
int AxisComputeCross(const Vector *a, const Vector *hint, Vector *second,
                     Vector *third, double unitA[3]) {
  double l = sqrt(VDot(a, a));
  if (l == 0.0) return 0;
  Vector n = {a->x / l, a->y / l, a->z / l};
  if (unitA) {
    unitA[0] = n.x;
    unitA[1] = n.y;
    unitA[2] = n.z;
  }
  int result = 1;
  Vector s = {0.0, 0.0, 0.0};
  double q = 0.0;
  if (hint) {
    s = *hint;
    q = PerpendicularPart(&s, &n);
    if (q > 0.0) result = 2;
  }
  if (result == 1) {
    s.x = -n.y;
    s.y = n.z;
    s.z = n.x;
    q = PerpendicularPart(&s, &n);
  }
  if (q > 0.0) VDivLen(&s, q);
  *second = s;
  *third = VCross(&s, &n);
  return result;
}

/* Mirror (k = 2) or foot (k = 1) of p on the plane n.q = offset; returns
** the side of p by the DCompare rule on (p - offset n).n rounded to float. */
static int Symmetry(const Vector *n, double offset, const Vector *p, Vector *out,
                    double k) {
  double f = (VDot(n, p) - offset) / VDot(n, n);
  *out = VAddScaled(p, n, -k * f);
  Vector w = VAddScaled(p, n, -offset);
  float g = (float)VDot(&w, n);
  return DCompare((double)g, 0.0);
}

/*
** AxisSymmetryPos: out = mirror of p across the plane n.q = offset; returns
** the side of p: 1, -1, or 0 on the plane (within tolerance).
*/
int AxisSymmetryPos(const Vector *normal, double offset, const Vector *p,
                    Vector *out) {
  return Symmetry(normal, offset, p, out, 2.0);
}

/*
** AxisSymmetryCenter: out = foot of p on that plane; returns the side of p.
*/
int AxisSymmetryCenter(const Vector *normal, double offset, const Vector *p,
                       Vector *out) {
  return Symmetry(normal, offset, p, out, 1.0);
}

static int SymmetryF(const FVector *normal, double offset, const FVector *p,
                     FVector *out, double k) {
  Vector n = VFromF(normal), q = VFromF(p), r;
  int side = Symmetry(&n, offset, &q, &r, k);
  *out = FVFromV(&r);
  return side;
}

int AxisSymmetryPosF(const FVector *normal, double offset, const FVector *p,
                     FVector *out) {
  return SymmetryF(normal, offset, p, out, 2.0);
}

int AxisSymmetryCenterF(const FVector *normal, double offset, const FVector *p,
                        FVector *out) {
  return SymmetryF(normal, offset, p, out, 1.0);
}
