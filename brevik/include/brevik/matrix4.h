/*
** Four-by-four affine transforms of the math unit.
**
** Matrix4 is sixteen doubles, row-major (m[r][c]), acting on row vectors:
** p' = p M.  The translation is row 3, column 3 is the perspective column
** (zero for affine transforms) and m[3][3] is 1 for affine transforms.  The
** 3x3 part is the transpose of the Matrix (column vectors) that rotates the
** same way; the transpose flag of Matrix4GetSubMatrix / Matrix4SetSubMatrix
** converts between the two.
**
** Composing M with N replaces M by M N: M is applied first, then N.
** Rotations are right-handed; axis codes are 0 X, 1 Y, 2 Z; rotation orders
** are 0 XYZ, 1 XZY, 2 YXZ, 3 YZX, 4 ZXY, 5 ZYX, the first axis applied first.
**
** None of these functions allocates or raises; all are re-entrant.
*/
#ifndef BREVIK_MATRIX4_H
#define BREVIK_MATRIX4_H

#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* m = identity. */
BREVIK_API void Matrix4Ident(Matrix4 *m);
/* 1 only when every element equals the identity's exactly (NaN is not). */
BREVIK_API int Matrix4IsIdent(const Matrix4 *m);
BREVIK_API void Matrix4Copy(Matrix4 *dst, const Matrix4 *src);
/* 1 when all sixteen element pairs are tolerance-equal (a NaN pair counts as
** equal); sumSq (optional) receives the sum of the squared differences of
** the pairs that are not. */
BREVIK_API int Matrix4Equal(const Matrix4 *a, const Matrix4 *b, double *sumSq);

/* m = rotation by angle (radians) about axis 0, 1 or 2; the identity for
** angle 0 or any other axis code. */
BREVIK_API void Matrix4CreateRotation(Matrix4 *m, double angle, int axis);
/* m = identity with row 3 = t. */
BREVIK_API void Matrix4CreateTranslation(Matrix4 *m, const Vector *t);
/* m = diag(s.x, s.y, s.z, 1). */
BREVIK_API void Matrix4CreateScale(Matrix4 *m, const Vector *s);
/* out = a + (b - a) t, all sixteen elements. */
BREVIK_API void Matrix4Interpolate(Matrix4 *out, const Matrix4 *a,
                                   const Matrix4 *b, double t);

/* m = m n through the composition routine installed at math start-up (the
** AVX routine on processors and systems that support AVX, the plain one
** otherwise); both give bit-identical results.  n may be m. */
BREVIK_API void Matrix4Compose(Matrix4 *m, const Matrix4 *n);
/* The plain composition: every element of m n is
** ((m[r][0] n[0][c] + m[r][1] n[1][c]) + m[r][2] n[2][c]) + m[r][3] n[3][c].
** n may be m. */
BREVIK_API void Matrix4ComposePlain(Matrix4 *m, const Matrix4 *n);
/* The 256-bit composition, bit-identical to Matrix4ComposePlain (same order
** of additions, no fused multiply-add).  Only to be called when
** SystemHasAVX() is true.  n may be m. */
BREVIK_API void Matrix4ComposeAVX(Matrix4 *m, const Matrix4 *n);
/* m = m inverse(n) and 1; when n is singular (see Matrix4Invert) m is left
** unchanged and the result is 0.  n may be m. */
BREVIK_API int Matrix4CompInv(Matrix4 *m, const Matrix4 *n);

/* Inverts m in place by cofactors and returns 1; returns 0 with m unchanged
** when |det(m)| <= 1e-24. */
BREVIK_API int Matrix4Invert(Matrix4 *m);
/* dst = src, then Matrix4Invert(dst); its result. */
BREVIK_API int Matrix4CopyInv(Matrix4 *dst, const Matrix4 *src);

/* out = p m with the translation; the perspective column is ignored.  out
** may be p. */
BREVIK_API void Matrix4Multiply(Vector *out, const Matrix4 *m, const Vector *p);
/* The same for float points, computed in double precision. */
BREVIK_API void Matrix4MultiplyF(FVector *out, const Matrix4 *m,
                                 const FVector *p);
/* Transposes m in place. */
BREVIK_API void Matrix4Transpose(Matrix4 *m);
/* Negates the three translation elements. */
BREVIK_API void Matrix4InvertTranslation(Matrix4 *m);

/* Decomposes m into out[12]: scale x, y, z; shear xy, xz, yz; rotation about
** X, Y, Z (radians, for the rotation order 0..5); translation x, y, z, such
** that the 3x3 part equals S H U (scale, then shear
** H = [[1,0,0],[xy,1,0],[xz,yz,1]], then rotation).  Returns 1; 0 with out
** untouched when m[3][3] is 0, and 0 with out all zeros when the
** perspective column is not zero, an element is not finite or order is not
** 0..5.  With fewer than three non-zero rows only
** the translation is filled in, unless the debug channel "enableZeroScales"
** is on. */
BREVIK_API int Matrix4Decompose(const Matrix4 *m, double out[12], int order);

/* Mirrors m across the plane perpendicular to axis (clamped to 0..2) of
** frame (of the world when frame is null).  mode 0 negates the axis's
** translation and 3x3 column, 1 only the translation, 2 only the column,
** 3 nothing.  keepHanded rebuilds the axis's row of the 3x3 part from the
** other two so that the handedness is kept.  A singular frame leaves m
** unchanged. */
BREVIK_API void Matrix4Mirror(Matrix4 *m, const Matrix4 *frame, int axis,
                              int keepHanded, unsigned mode);

/* out = 3x3 part of m, transposed when transpose is non-zero. */
BREVIK_API void Matrix4GetSubMatrix(Matrix *out, const Matrix4 *m,
                                    int transpose);
/* 3x3 part of m = in (transposed when transpose is non-zero); the other
** elements are kept. */
BREVIK_API void Matrix4SetSubMatrix(Matrix4 *m, const Matrix *in,
                                    int transpose);
/* out = row 3. */
BREVIK_API void Matrix4GetTranslation(Vector *out, const Matrix4 *m);
/* row 3 = t. */
BREVIK_API void Matrix4SetTranslation(Matrix4 *m, const Vector *t);
/* out = (m00, m11, m22). */
BREVIK_API void Matrix4GetScale(Vector *out, const Matrix4 *m);
/* out = (m10, m20, m21). */
BREVIK_API void Matrix4GetShear(Vector *out, const Matrix4 *m);

BREVIK_END_DECLS

#endif
