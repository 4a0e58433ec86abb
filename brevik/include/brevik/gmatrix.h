/*
** General square matrices and radial-basis interpolation (unit umath).
**
** An NxNMatrix is one heap block: the header below followed by n x n
** doubles in row-major order, element (row, col) at data[row n + col].
** Sizes are computed in 64 bits; a size whose block cannot be addressed is
** refused with 0x80000002 like any failed allocation.
**
** Radial-basis interpolation of three float channels scattered over points
** of dims float coordinates: a kernel matrix of a caller-supplied radial
** function of the squared distance is built over the sample points and
** inverted, and RBInterpolate evaluates the channels at any point.  The
** three-dimensional variant adds a linear polynomial (1, x, y, z), so it
** reproduces affine data exactly; the weighted variant measures squared
** distances with per-axis weights while building and without them when
** evaluating.
**
** Working memory comes from the scratch pool (the math unit must be
** started).  The matrix functions keep no state; several threads may
** evaluate one interpolator at once.
*/
#ifndef BREVIK_GMATRIX_H
#define BREVIK_GMATRIX_H

#include <stdint.h>

#include "brevik/export.h"

typedef struct NxNMatrix {
  uint32_t n;
  double *data; /* the n x n elements, right after the header */
} NxNMatrix;

/* Radial basis function of a squared distance; user is passed through. */
typedef double (*RadialKernelFunc)(void *user, double squaredDistance);

typedef struct RBInterpolator {
  NxNMatrix *inverse[3];   /* inverse kernel matrix per channel, null when singular */
  RadialKernelFunc kernel;
  void *user;
  int32_t dims;            /* coordinates per point (3 for the 3-D variant) */
  int32_t n;               /* samples */
  float *values;           /* copy of the n x 3 values */
  float *points;           /* copy of the n x dims coordinates */
} RBInterpolator;

BREVIK_BEGIN_DECLS

/* ---- Matrices and vectors ----------------------------------------------- */

/* A zero-filled n x n matrix (StdAlloc).  Out of memory, or a size that
** cannot be addressed, raises 0x80000002 into the caller's frame; null when
** not passed on. */
BREVIK_API NxNMatrix *NxNMatrixAllocate(uint32_t n);
/* Releases a matrix with its size.  Null does nothing. */
BREVIK_API void NxNMatrixFree(NxNMatrix *m);
/* A new matrix with the same elements; fails as NxNMatrixAllocate. */
BREVIK_API NxNMatrix *NxNMatrixDuplicate(const NxNMatrix *m);
/* The element, 0 when row or col is not below n. */
BREVIK_API double NxNMatrixElement(const NxNMatrix *m, uint32_t row, uint32_t col);
/* Stores v; ignored when row or col is not below n. */
BREVIK_API void NxNMatrixSetElement(NxNMatrix *m, uint32_t row, uint32_t col, double v);
/* out[i] = sum over j of m[i][j] in[j], i < n (out and in are distinct). */
BREVIK_API void NxNMatrixMultiply(double *out, const NxNMatrix *m, const double *in);
/* As NxNMatrixMultiply with floats; sums in double, each out[i] rounded. */
BREVIK_API void NxNMatrixMultiplyF(float *out, const NxNMatrix *m, const float *in);
/* Dot product of n doubles; 0 for n < 1. */
BREVIK_API double NVectorDot(const double *a, const double *b, int32_t n);
/* Products in single precision, summed in double; 0 for n < 1. */
BREVIK_API double NVectorDotF(const float *a, const float *b, int32_t n);
/*
** NxNMatrixInvert: replaces m by its inverse (Crout LU with row-scaled
** partial pivoting; a zero pivot becomes 1e-20) and returns 1.  Returns 0
** with m unchanged when a row is entirely zero or the working memory cannot
** be had (an allocation failure is passed to the caller's frame when there
** is one).
*/
BREVIK_API int32_t NxNMatrixInvert(NxNMatrix *m);

/* ---- Kernel matrices ------------------------------------------------------
** Each returns a new matrix owned by the caller (fails as
** NxNMatrixAllocate); values are accepted and not read. */

/* n x n: element (i, j) = kernel(user, squared distance of points i, j). */
BREVIK_API NxNMatrix *RadialBasisMatrixPSD(const float *points, uint32_t dims, uint32_t n,
                                           const float *values, RadialKernelFunc kernel,
                                           void *user);
/* As RadialBasisMatrixPSD with the distance weighted per axis (null
** weights: all 1). */
BREVIK_API NxNMatrix *RadialBasisMatrixWPSD(const float *points, uint32_t dims, uint32_t n,
                                            const float *values, RadialKernelFunc kernel,
                                            void *user, const float *axisWeights);
/* (n + 4) x (n + 4): the kernel block of n 3-D points bordered by the
** linear polynomial block (1, x, y, z) and a zero 4 x 4 corner. */
BREVIK_API NxNMatrix *RadialBasisMatrix3D(const float *points, uint32_t n, const float *values,
                                          RadialKernelFunc kernel, void *user);

/* ---- Interpolators -------------------------------------------------------- */

/*
** RBInterpolator3DAlloc, RBInterpolatorWPSDAlloc: an interpolator over n
** samples (points of 3 or dims floats, three float values each), owning
** copies of both arrays.  A singular kernel matrix is no error: the
** interpolator then evaluates to (0, 0, 0).  Out of memory raises
** 0x80000002 into the caller's frame with nothing left allocated; null when
** not passed on.  A negative n or dims, or null arrays with n > 0, raise
** 0x80000003.
*/
BREVIK_API RBInterpolator *RBInterpolator3DAlloc(const float *points, int32_t n,
                                                 const float *values, RadialKernelFunc kernel,
                                                 void *user);
BREVIK_API RBInterpolator *RBInterpolatorWPSDAlloc(const float *points, int32_t dims, int32_t n,
                                                   const float *values, RadialKernelFunc kernel,
                                                   void *user, const float *axisWeights);
/* Frees the copies, the inverses and the record.  Null does nothing. */
BREVIK_API void RBInterpolatorFree(RBInterpolator *r);
/* out = the three channels at the point x (dims coordinates); (0, 0, 0)
** when the kernel matrix had no inverse.  When the scratch memory cannot be
** had, out is (0, 0, 0) and the failure is passed to the caller's frame. */
BREVIK_API void RBInterpolate(const RBInterpolator *r, const float *x, float out[3]);

BREVIK_END_DECLS

#endif
