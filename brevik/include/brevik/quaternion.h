/*
** Rotation quaternions and dual quaternions of the math unit.
**
** A Quaternion is (x, y, z, w): vector part (x, y, z), scalar part w; the
** identity is (0, 0, 0, 1) and the rotation by angle a about the unit axis u
** is (u sin(a/2), cos(a/2)).  Products are Hamilton products; rotating p by q
** is the vector part of q (p, 0) conj(q).
**
** Two matrix conventions meet here.  MatrixToQuaternion reads a Matrix in
** its column-vector form (the quaternion rotates points as M v does), while
** QuaternionToMatrix writes the row-vector form R with p' = p R, the
** transpose of that matrix: converting a quaternion to a matrix and back
** gives its conjugate.  DQFromMatrix reads the rotation of a Matrix4 in the
** row-vector form of Matrix4, so the dual quaternion moves points as p M.
**
** A DQ holds a rigid transform: real is the rotation, dual is
** 0.5 (t, 0) real for the translation t.  normalized is 0 after DQIdent and
** 1 after DQFromMatrix, DQNormalize and DQWeightedSum; nothing else reads or
** changes it.
**
** All functions are stateless, never allocate and never raise.
*/
#ifndef BREVIK_QUATERNION_H
#define BREVIK_QUATERNION_H

#include <brevik/umath.h>

typedef struct Quaternion {
  double x, y, z, w;
} Quaternion;

typedef struct DQ {
  Quaternion real;
  Quaternion dual;
  int32_t normalized;
} DQ;

BREVIK_BEGIN_DECLS

/* q = (0, 0, 0, 1). */
BREVIK_API void QuaternionIdent(Quaternion *q);
/* dst = src / |src|, or (0, 0, 0, 1) when |src|^2 is not > 0; dst may be
** src. */
BREVIK_API void QuaternionNormalize(const Quaternion *src, Quaternion *dst);
/* out = (-x, -y, -z, w); out may be q. */
BREVIK_API void QuaternionConjugate(const Quaternion *q, Quaternion *out);
/* out = a b (Hamilton product); out must not be a or b. */
BREVIK_API void QuaternionMultiply(const Quaternion *a, const Quaternion *b,
                                   Quaternion *out);
/* out = (axis sin(angle/2), cos(angle/2)); the axis is used as given. */
BREVIK_API void VectorToQuaternion(const Vector *axis, double angle,
                                   Quaternion *out);
/* Angle and unit axis of q (normalised first; the identity when q is zero).
** The axis is left untouched when the rotation has none (angle 0). */
BREVIK_API void QuaternionAngleAxis(const Quaternion *q, double *angle,
                                    Vector *axis);
/* m = the row-vector rotation matrix of q (scaled by 2/|q|^2, so q need not
** be unit length); the identity when |q|^2 is within tolerance of 0. */
BREVIK_API void QuaternionToMatrix(const Quaternion *q, Matrix *m);
/* q = the quaternion that rotates points as the column-vector rotation m;
** w >= 0 whenever 1 + trace(m) > 0. */
BREVIK_API void MatrixToQuaternion(const Matrix *m, Quaternion *q);
/* out = spherical interpolation from a (t = 0) to b (t = 1) the shorter
** way, linear when the two are nearly parallel; not renormalised.  out may
** be a or b. */
BREVIK_API void QuaternionSlerp(const Quaternion *a, const Quaternion *b,
                                double t, Quaternion *out);
/* out = the rotation between a and b at t through quaternions, written in
** the QuaternionToMatrix form (t = 0 gives the transpose of a). */
BREVIK_API void RotationMatrixInterpolate(const Matrix *a, const Matrix *b,
                                          double t, Matrix *out);
/* out = q p conj(q), q used as given; out may be p. */
BREVIK_API void QuaternionTransform(const Quaternion *q, const Vector *p,
                                    Vector *out);

/* real = (0, 0, 0, 1), dual = (0, 0, 0, 0), normalized = 0. */
BREVIK_API void DQIdent(DQ *dq);
/* dq = the rigid transform of m (rotation of its 3x3 part in row-vector
** form, translation row 3); normalized = 1. */
BREVIK_API void DQFromMatrix(DQ *dq, const Matrix4 *m);
/* t = vector part of 2 dual conj(real). */
BREVIK_API void DQGetTranslation(const DQ *dq, Vector *t);
/* out = a + b, all eight components; normalized untouched. */
BREVIK_API void DQAdd(const DQ *a, const DQ *b, DQ *out);
/* dst = src w, all eight components; normalized untouched. */
BREVIK_API void DQScale(const DQ *src, DQ *dst, float w);
/* real = a.real b.real, dual = a.real b.dual + a.dual b.real; normalized
** untouched; out must not be a or b. */
BREVIK_API void DQMultiply(const DQ *a, const DQ *b, DQ *out);
/* Scales dq to a unit real part and makes the dual part orthogonal to it;
** normalized = 1. */
BREVIK_API void DQNormalize(DQ *dq);
/* out = real p conj(real) + translation of dq; out may be p. */
BREVIK_API void DQTransform(const DQ *dq, const Vector *p, Vector *out);
/* out = normalised weighted sum of count dual quaternions, the members 1 to
** 63 flipped into the hemisphere of the first; normalized = 1.  count 0
** gives the identity. */
BREVIK_API void DQWeightedSum(DQ *out, const float *weights, const DQ *dqs,
                              unsigned count);
/* |real|^2. */
BREVIK_API double DQNorm(const DQ *dq);

BREVIK_END_DECLS

#endif
