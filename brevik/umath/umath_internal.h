/*
** Routines of the math unit shared between its source files but not
** exported from the library.
*/
#ifndef BREVIK_UMATH_INTERNAL_H
#define BREVIK_UMATH_INTERNAL_H

#include <math.h>
#include <stdint.h>
#include <brevik/umath.h>

/* ---- Small vector helpers (double) ------------------------------------- */

static inline Vector VSub(const Vector *a, const Vector *b) {
  Vector r = {a->x - b->x, a->y - b->y, a->z - b->z};
  return r;
}

static inline Vector VAddScaled(const Vector *a, const Vector *d, double s) {
  Vector r = {a->x + d->x * s, a->y + d->y * s, a->z + d->z * s};
  return r;
}

static inline double VDot(const Vector *a, const Vector *b) {
  return a->x * b->x + a->y * b->y + a->z * b->z;
}

static inline Vector VCross(const Vector *a, const Vector *b) {
  Vector r = {a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z,
              a->x * b->y - a->y * b->x};
  return r;
}

static inline Vector VFromArray(const double p[3]) {
  Vector r = {p[0], p[1], p[2]};
  return r;
}

static inline Vector VFromF(const FVector *f) {
  Vector r = {f->x, f->y, f->z};
  return r;
}

static inline FVector FVFromV(const Vector *v) {
  FVector r = {(float)v->x, (float)v->y, (float)v->z};
  return r;
}

/* Divides v by the root of q, its squared length (q > 0). */
static inline void VDivLen(Vector *v, double q) {
  double l = sqrt(q);
  v->x /= l;
  v->y /= l;
  v->z /= l;
}

/* Normalises v when its squared length is > 0 (else leaves it). */
static inline void VUnitIfNonZero(Vector *v) {
  double q = VDot(v, v);
  if (q > 0.0) VDivLen(v, q);
}

/* Component i (0 x, 1 y, 2 z) of v. */
static inline double VComp(const Vector *v, int i) {
  return i == 0 ? v->x : i == 1 ? v->y : v->z;
}

static inline void VSetComp(Vector *v, int i, double x) {
  if (i == 0)
    v->x = x;
  else if (i == 1)
    v->y = x;
  else
    v->z = x;
}

/* out = m v (column vector); out may be v. */
static inline Vector MatrixApply(const Matrix *m, const Vector *v) {
  Vector r = {m->m[0][0] * v->x + m->m[0][1] * v->y + m->m[0][2] * v->z,
              m->m[1][0] * v->x + m->m[1][1] * v->y + m->m[1][2] * v->z,
              m->m[2][0] * v->x + m->m[2][1] * v->y + m->m[2][2] * v->z};
  return r;
}

BREVIK_BEGIN_DECLS

/* Crout LU decomposition of a 3x3 matrix in place with implicit (row-scaled)
** partial pivoting; index receives the pivot row of each column.  Returns 1,
** or 0 when a row is entirely zero (a may then be partly changed).  A zero
** pivot is replaced by 1e-20, so a singular matrix without a zero row still
** decomposes: callers that need to know call MatrixInvert, which also
** refuses matrices that are singular to working precision. */
int MatrixLUDecompose(double a[3][3], int16_t index[3]);

/* Cyclic Jacobi eigen-decomposition of a symmetric matrix held 1-based in a
** 4x4 array (row and column 0 unused; n is always 3 and not read).  The upper
** triangle of a is destroyed; d[1..3] receive the eigenvalues, the columns
** 1..3 of v the eigenvectors; *rotations counts the rotations applied.  At
** most 50 sweeps; running out of sweeps is no failure. */
void MatrixJacobiEigen(double a[4][4], int n, double d[4], double v[4][4],
                       int *rotations);

/* The unit sun vector of an azimuth (0 south, positive towards east) and an
** elevation for the up index up (1 or 2).  Y up: (east sin a cos e, sin e,
** south cos a cos e), X east, Y up, Z south.  Z up: the same sun in the
** Y-up frame turned half a turn about the axis midway between Y and Z, the
** frame the sun light's position turns to (X west, Y south, Z up):
** (-sin a cos e, cos a cos e, sin e). */
void SunVector(double azimuth, double elevation, int up, double v[3]);

BREVIK_END_DECLS

#endif
