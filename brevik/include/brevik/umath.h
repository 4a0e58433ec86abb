/*
** Shared types of the math unit (umath) of brevik1804.
**
** Vector and FVector are three doubles or three floats (x, y, z).  Matrix is
** 3x3 doubles, row-major (m[r][c]), multiplying column vectors: out = M v;
** column c holds the image of axis c.  Matrix4 is 4x4 doubles, row-major,
** multiplying row vectors: p' = p M, with the translation in row 3; its 3x3
** part is the transpose of the Matrix that rotates the same way.  Matrix2D is
** 2x2 doubles acting on column vectors.
**
** Composing transform M with N always applies M first and then N: for Matrix
** the result is N M, for Matrix4 it is M N.  Rotations are right-handed; the
** six rotation-order codes are 0 XYZ, 1 XZY, 2 YXZ, 3 YZX, 4 ZXY, 5 ZYX, the
** first axis being applied first.
**
** Functions whose names end in F take FVector arguments and, unless their
** contract says otherwise, accumulate sums and products in double precision.
**
** Every comparison of coordinates, vectors, matrices and angles in the math
** unit uses the relative tolerance max(|m| / 3360000, 1e-10) of DTolerance.
*/
#ifndef BREVIK_UMATH_H
#define BREVIK_UMATH_H

#include <stdint.h>
#include <brevik/export.h>

typedef struct Vector {
  double x, y, z;
} Vector;

typedef struct FVector {
  float x, y, z;
} FVector;

/* 2x2 doubles, row-major, acting on column vectors. */
typedef struct Matrix2D {
  double m00, m01, m10, m11;
} Matrix2D;

/* 3x3 doubles, row-major: m[r][c] is element 3r + c. */
typedef struct Matrix {
  double m[3][3];
} Matrix;

/* 4x4 doubles, row-major: m[r][c] is element 4r + c; translation in row 3. */
typedef struct Matrix4 {
  double m[4][4];
} Matrix4;

/* Split three-component float array: planes x, y, z owned by the caller;
** element i of the vector array is (x[i], y[i], z[i]). */
typedef struct VFarray {
  float *x, *y, *z;
} VFarray;

BREVIK_BEGIN_DECLS

/* ---- Tolerance comparison ------------------------------------------------
** tol(m) = max(|m| / 3360000, 1e-10); two values are tolerance-equal when
** their difference d satisfies -tol < d < tol with tol taken of the larger
** magnitude.  A NaN difference counts as equal.  None of the scalar helpers
** keeps state, allocates or raises. */

/* tol(x); 1e-10 for a NaN x. */
BREVIK_API double DTolerance(double x);
/* 1 when a - b >= tol, -1 when a - b <= -tol, else 0 (also for NaN). */
BREVIK_API int DCompare(double a, double b);
/* As DCompare, the difference formed in single precision. */
BREVIK_API int FCompare(float a, float b);
/* 1 when all n components are tolerance-equal (n = 0 gives 1), else 0. */
BREVIK_API int DVecEqual(const double a[], const double b[], int n);
BREVIK_API int FVecEqual(const float a[], const float b[], int n);
/* tol of the largest absolute component, in double precision. */
BREVIK_API double VToleranceF(const FVector *v);

/* ---- Classification and rounding ---------------------------------------- */

/* 0 finite (zeros and denormals included), 1 infinite, -1 not a number. */
BREVIK_API int IEEEFloatTest(float x);
/* Nearest integer, halves away from zero. */
BREVIK_API int Fnint(float x);
BREVIK_API int Dnint(double x);
/* Integer part after a nudge of tol(x) away from zero; 0 for 0 and NaN. */
BREVIK_API int FtoInt(float x);
BREVIK_API int DtoInt(double x);
/* x - floor(x). */
BREVIK_API float FFract(float x);
BREVIK_API double DFract(double x);
/* Linear remap of x from [fromLow, fromHigh] to [toLow, toHigh], unclamped. */
BREVIK_API double DRemapRange(double x, double fromLow, double fromHigh,
                              double toLow, double toHigh);

/* ---- Integers ------------------------------------------------------------ */

/* 1 when exactly one bit of the 32-bit pattern is set, else 0. */
BREVIK_API int IsPowerOfTwo(int n);
/* Index of the set bit of a power of two (0 for 0). */
BREVIK_API int LogBase2FromPowerOfTwo(uint32_t n);

/* ---- Approximations and sample mappings ---------------------------------- */

/* Approximate base^exponent for positive bases, single precision. */
BREVIK_API float FastPow(float base, float exponent);
/* Rational approximation of sin(x). */
BREVIK_API double FauxSin(double x);
/* Concentric map of the unit square onto the unit disk, in place. */
BREVIK_API void SquareToCircle(float *u, float *v);
/* Concentric map of the unit square onto the hemisphere around +Z. */
BREVIK_API void SquareToHemisphere(float u, float v, FVector *out);

BREVIK_END_DECLS

#endif
