/*
** 2x2 and 3x3 matrices of the math unit.
**
** Matrix2D and Matrix act on column vectors (out = M v).  Composing M with N
** replaces M by N M: M is applied first, then N.  Rotations are
** right-handed; axis codes are 0 X, 1 Y, 2 Z; rotation orders are 0 XYZ,
** 1 XZY, 2 YXZ, 3 YZX, 4 ZXY, 5 ZYX, and the rotation of order (i, j, k) is
** R_k R_j R_i.  Heading, pitch and bank are R_y(h) R_x(p) R_z(b).  None of
** these functions allocates or raises.
*/
#ifndef BREVIK_MATRIX_H
#define BREVIK_MATRIX_H

#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* ---- 2x2 ----------------------------------------------------------------- */

BREVIK_API void Matrix2DIdent(Matrix2D *m);
BREVIK_API void Matrix2DCopy(Matrix2D *dst, const Matrix2D *src);
/* m = n m. */
BREVIK_API void Matrix2DCompose(Matrix2D *m, const Matrix2D *n);
/* out = m in; out must not be in. */
BREVIK_API void Matrix2DMultiply(double out[2], const Matrix2D *m,
                                 const double in[2]);
BREVIK_API void Matrix2DMultiplyF(float out[2], const Matrix2D *m,
                                  const float in[2]);
/* m = R(angle) m; no change for angle 0. */
BREVIK_API void Matrix2DRotate(Matrix2D *m, double angle);
/* Row 0 times s[0], row 1 times s[1]. */
BREVIK_API void Matrix2DScale(Matrix2D *m, const double s[2]);
BREVIK_API void Matrix2DTranspose(Matrix2D *m);
/* 1 with dst = inverse of src; 0 (dst untouched) for a zero determinant. */
BREVIK_API int Matrix2DInvert(Matrix2D *dst, const Matrix2D *src);

/* ---- 3x3 ----------------------------------------------------------------- */

BREVIK_API void MatrixIdent(Matrix *m);
/* 1 only when every element equals the identity's exactly. */
BREVIK_API int MatrixIsIdent(const Matrix *m);
BREVIK_API void MatrixCopy(Matrix *dst, const Matrix *src);
/* 1 when all elements are tolerance-equal; sumSq (optional) receives the sum
** of the squared differences of the pairs that are not. */
BREVIK_API int MatrixEqual(const Matrix *a, const Matrix *b, double *sumSq);
/* Columns of m = x, y, z. */
BREVIK_API void MatrixFromXYZ(Matrix *m, const Vector *x, const Vector *y,
                              const Vector *z);
BREVIK_API void MatrixFromXYZF(Matrix *m, const FVector *x, const FVector *y,
                               const FVector *z);
/* The three columns of m. */
BREVIK_API void MatrixToXYZ(const Matrix *m, Vector *x, Vector *y, Vector *z);
BREVIK_API void MatrixToXYZF(const Matrix *m, FVector *x, FVector *y,
                             FVector *z);
/* 1 when every row length lies within eps of 1 (bound included). */
BREVIK_API int MatrixIsUnity(const Matrix *m, double eps);
/* out = a + (b - a) t, element by element. */
BREVIK_API void MatrixInterpolate(Matrix *out, const Matrix *a,
                                  const Matrix *b, double t);
/* m = n m. */
BREVIK_API void MatrixCompose(Matrix *m, const Matrix *n);
/* out = m in, computed in double precision. */
BREVIK_API void MatrixMultiplyF(FVector *out, const Matrix *m,
                                const FVector *in);
/* m = R_axis(angle) m; no change for angle 0 or an axis outside 0..2. */
BREVIK_API void MatrixRotate(Matrix *m, double angle, int axis);
/* Row r times component r of s. */
BREVIK_API void MatrixScale(Matrix *m, const Vector *s);
/* The largest row length. */
BREVIK_API double MatrixMaxLength(const Matrix *m);
/* m = rotation about unitAxis by the angle of (sinA, cosA). */
BREVIK_API void MatrixAxisRotation(Matrix *m, const Vector *unitAxis,
                                   double sinA, double cosA);
/* m = R_y(hpb.x) R_x(hpb.y) R_z(hpb.z). */
BREVIK_API void MatrixHPB(Matrix *m, const Vector *hpb);
/* Heading, pitch and bank of a rotation built by MatrixHPB (the sine of the
** pitch clamped to [-1, 1]). */
BREVIK_API void MatrixToHPB(Vector *hpb, const Matrix *m);
/* m = the rotation turning the direction of from onto that of to. */
BREVIK_API void MatrixVectorRotation(Matrix *m, const double from[3],
                                     const double to[3]);
/* The same rotation with its angle scaled by fraction. */
BREVIK_API void MatrixVectorRotationStep(Matrix *m, const double from[3],
                                         const double to[3], float fraction);
/* Orthonormalises the rows (row 2 = row 0 x row 1). */
BREVIK_API void MatrixNormalize(Matrix *m);
BREVIK_API void MatrixTranspose(Matrix *m);
/* 1 with out = inverse of in (out may be in); 0 with out untouched when in
** is singular or too close to singular to invert reliably. */
BREVIK_API int MatrixInvert(Matrix *out, const Matrix *in);
/* 1 when det(m) < 0. */
BREVIK_API int MatrixHandedness(const Matrix *m);
/* The three axis codes of rotation order 0 to 5, first axis first; null for
** other codes. */
BREVIK_API const int32_t *RotationOrder(int order);
/* Euler angles (x, y, z) of m for the distinct axes i, j, k such that
** m = R_k(z) R_j(y) R_i(x); with swap non-zero out = (z, y, x).  Axis codes
** outside 0..2 leave out untouched. */
BREVIK_API void MatrixToEuler(const Matrix *m, int i, int j, int k, int swap,
                              double out[3]);
/* Refines angles (indexed by axis) in place so that the rotation of the order
** matches m; returns the remaining squared error, or -1 (angles untouched)
** for an order outside 0 to 5. */
BREVIK_API double MatrixUpdateEuler(const Matrix *m, double angles[3],
                                    int order);
/* Squared element difference between target and the transpose of the
** rotation of the order's axes with the angles (indexed by axis),
** angles[index] raised by delta; angles itself is not changed. */
BREVIK_API double MatrixEulerError(const int32_t order[3], const Matrix *target,
                                   const double angles[3], int index,
                                   double delta);
/* Dominant eigenvector by power iteration; 1 converged, 0 not. */
BREVIK_API int MatrixMaxEigenVector(const Matrix *m, Vector *vec,
                                    double *value);
/* Jacobi eigen-decomposition of the symmetric a (upper triangle read and
** destroyed); eigenvector n is column n of vectors; 1 converged, 2 not. */
BREVIK_API int MatrixEigenVectors(double a[9], double values[3],
                                  double vectors[9]);

BREVIK_END_DECLS

#endif
