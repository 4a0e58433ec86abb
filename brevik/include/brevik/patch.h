/*
** Bicubic patches over a 4 x 4 control net.
**
** A net is 16 points stored row by row: point 4j + i is column i of row j;
** u runs along a row, v across the rows.  Basis codes: 0 Bezier, 1 uniform
** cubic B-spline, 2 Catmull-Rom (CubicPatchBasis).  The weights of the four
** control points at t are [t^3, t^2, t, 1] times the basis matrix.
**
** Every operation exists for Vector nets and, with the name ending in F, for
** FVector nets; the F forms compute in doubles and round the results.  Pure
** functions on caller memory: nothing allocates, nothing fails.
*/
#ifndef BREVIK_PATCH_H
#define BREVIK_PATCH_H

#include <brevik/umath.h>

/* Basis codes of a control net. */
typedef enum CubicPatchBasis {
  CUBICPATCH_BEZIER = 0,
  CUBICPATCH_BSPLINE = 1,
  CUBICPATCH_CATMULLROM = 2
} CubicPatchBasis;

BREVIK_BEGIN_DECLS

/* The patch point at (u, v) of a net in basis 0, 1 or 2. */
BREVIK_API void CubicPatchEval0(int32_t basis, const Vector net[16], double u,
                                double v, Vector *out);
BREVIK_API void CubicPatchEval0F(int32_t basis, const FVector net[16],
                                 double u, double v, FVector *out);
/* The partial derivative in u at (u, v). */
BREVIK_API void CubicPatchEval1u(int32_t basis, const Vector net[16], double u,
                                 double v, Vector *out);
BREVIK_API void CubicPatchEval1uF(int32_t basis, const FVector net[16],
                                  double u, double v, FVector *out);
/* The partial derivative in v at (u, v). */
BREVIK_API void CubicPatchEval1v(int32_t basis, const Vector net[16], double u,
                                 double v, Vector *out);
BREVIK_API void CubicPatchEval1vF(int32_t basis, const FVector net[16],
                                  double u, double v, FVector *out);
/* The patch value with caller-given basis matrices for u and v (rows for
** t^3, t^2, t, 1; column k for control point k). */
BREVIK_API void CubicPatchEval(const Matrix4 *mu, const Matrix4 *mv,
                               const Vector net[16], double u, double v,
                               Vector *out);
BREVIK_API void CubicPatchEvalF(const Matrix4 *mu, const Matrix4 *mv,
                                const FVector net[16], double u, double v,
                                FVector *out);

/* The net of source (in basis sourceBasis) re-expressed in targetBasis.
** target may be source. */
BREVIK_API void CubicPatchConvert(int32_t targetBasis, Vector target[16],
                                  int32_t sourceBasis,
                                  const Vector source[16]);
BREVIK_API void CubicPatchConvertF(int32_t targetBasis, FVector target[16],
                                   int32_t sourceBasis,
                                   const FVector source[16]);

/* The Bezier net of the Bezier patch source over [ua, ub] x [va, vb].
** target may be source. */
BREVIK_API void CubicPatchBezierTrim(Vector target[16], double ua, double ub,
                                     double va, double vb,
                                     const Vector source[16]);
BREVIK_API void CubicPatchBezierTrimF(FVector target[16], double ua, double ub,
                                      double va, double vb,
                                      const FVector source[16]);

BREVIK_END_DECLS

#endif
