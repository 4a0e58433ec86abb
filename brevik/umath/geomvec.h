/*
** Small inline vector helpers shared by the box, curve, patch and fitting
** sources of the math unit.  Not exported.
*/
#ifndef BREVIK_UMATH_GEOMVEC_H
#define BREVIK_UMATH_GEOMVEC_H

#include <math.h>
#include <brevik/umath.h>

static inline Vector gvMake(double x, double y, double z) {
  Vector v = {x, y, z};
  return v;
}
static inline Vector gvOf(const FVector *f) { return gvMake(f->x, f->y, f->z); }
static inline FVector gvToF(const Vector *v) {
  FVector f = {(float)v->x, (float)v->y, (float)v->z};
  return f;
}
static inline Vector gvAdd(Vector a, Vector b) {
  return gvMake(a.x + b.x, a.y + b.y, a.z + b.z);
}
static inline Vector gvSub(Vector a, Vector b) {
  return gvMake(a.x - b.x, a.y - b.y, a.z - b.z);
}
static inline Vector gvScale(Vector a, double s) {
  return gvMake(a.x * s, a.y * s, a.z * s);
}
static inline double gvDot(Vector a, Vector b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
static inline Vector gvCross(Vector a, Vector b) {
  return gvMake(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z,
                a.x * b.y - a.y * b.x);
}
static inline double gvLength(Vector a) { return sqrt(gvDot(a, a)); }
static inline int gvIsZero(Vector a) {
  return a.x == 0 && a.y == 0 && a.z == 0;
}
/* The library's relative tolerance of a magnitude. */
static inline double gvTol(double x) {
  double t = fabs(x) / 3360000.0;
  return t > 1e-10 ? t : 1e-10;
}

#endif
