/*
** Tool transforms: pure functions of their arguments, on any thread.
**
** A transform whose inverse is not stored is undone through the transpose
** of its matrix: such a matrix is a rotation.  Any other linear part keeps
** its inverse in the record with TVXFRM_INVERSE.
*/
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/umath.h>

#include "talmor/tpipe.h"

// Applies a flagged matrix and translation to points, forwards or backwards, and converts such a
// record to and from a row-vector Matrix4. The flags decide which members count: TVXfrmApply
// multiplies and then adds, TVXfrmApplyInverse undoes the two in the opposite order, and the float
// versions go through the double ones. TVXfrmFromMatrix works out the flags from the values it
// finds, so identity parts cost nothing when applied.
static_assert(sizeof(TVXfrm) == 184, "a tool transform is the 184 bytes of its packet");

// The result is gathered in q because p is both input and output; storing p[0] early would spoil
// rows 1 and 2.
static inline void TVXfrmMultiply(const Matrix *m, double *p) {
  double q[3];
  for (int r = 0; r < 3; r++)
    q[r] = m->m[r][0] * p[0] + m->m[r][1] * p[1] + m->m[r][2] * p[2];
  p[0] = q[0], p[1] = q[1], p[2] = q[2];
}

// With a quarter turn about z, rows (0,-1,0), (1,0,0), (0,0,1), the forward product takes (1,0,0)
// to (0,1,0) and this one takes it back.
static inline void TVXfrmMultiplyTransposed(const Matrix *m, double *p) {
  double q[3];
  for (int r = 0; r < 3; r++)
    q[r] = m->m[0][r] * p[0] + m->m[1][r] * p[1] + m->m[2][r] * p[2];
  p[0] = q[0], p[1] = q[1], p[2] = q[2];
}

static inline void TVXfrmSetIdentity(Matrix *m) {
  memset(m, 0, sizeof *m);
  for (int k = 0; k < 3; k++)
    m->m[k][k] = 1.0;
}

static inline int32_t TVXfrmMoves(const TVXfrm *x) {
  return (x->flags & (TVXFRM_TRANSLATE | TVXFRM_MATRIX)) != 0;
}

extern "C" {

int32_t TVXfrmApply(const TVXfrm *xfrm, double *p) {
  if (!xfrm || !p)
    return 0;
  if (xfrm->flags & TVXFRM_MATRIX)
    TVXfrmMultiply(&xfrm->matrix, p);
  if (xfrm->flags & TVXFRM_TRANSLATE) {
    p[0] += xfrm->translation.x;
    p[1] += xfrm->translation.y;
    p[2] += xfrm->translation.z;
  }
  return TVXfrmMoves(xfrm);
}

int32_t TVXfrmApplyInverse(const TVXfrm *xfrm, double *p) {
  if (!xfrm || !p)
    return 0;
  // The translation must go first, since TVXfrmApply added it last. With a scale of 2 and a shift
  // of 10 in x, 3 becomes 16; going back, 16 - 10 = 6 and the stored inverse halves it to 3.
  if (xfrm->flags & TVXFRM_TRANSLATE) {
    p[0] -= xfrm->translation.x;
    p[1] -= xfrm->translation.y;
    p[2] -= xfrm->translation.z;
  }
  if (xfrm->flags & TVXFRM_MATRIX) {
    if (xfrm->flags & TVXFRM_INVERSE)
      TVXfrmMultiply(&xfrm->inverse, p);
    else
      TVXfrmMultiplyTransposed(&xfrm->matrix, p);
  }
  return TVXfrmMoves(xfrm);
}

int32_t TVXfrmApplyF(const TVXfrm *xfrm, float *p) {
  if (!xfrm || !p)
    return 0;
  // Works in double so that the products and sums are rounded to float only once, at the end.
  double q[3] = {p[0], p[1], p[2]};
  int32_t moved = TVXfrmApply(xfrm, q);
  for (int c = 0; c < 3; c++)
    p[c] = (float)q[c];
  return moved;
}

int32_t TVXfrmApplyInverseF(const TVXfrm *xfrm, float *p) {
  if (!xfrm || !p)
    return 0;
  double q[3] = {p[0], p[1], p[2]};
  int32_t moved = TVXfrmApplyInverse(xfrm, q);
  for (int c = 0; c < 3; c++)
    p[c] = (float)q[c];
  return moved;
}

void TVXfrmToMatrix(const TVXfrm *x, Matrix4 *out) {
  if (!out)
    return;
  memset(out, 0, sizeof *out);
  for (int k = 0; k < 4; k++)
    out->m[k][k] = 1.0;
  if (!x)
    return;
  // The record multiplies column vectors and Matrix4 row vectors, hence the swapped indices here
  // and the translation in row 3.
  if (x->flags & TVXFRM_MATRIX)
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        out->m[r][c] = x->matrix.m[c][r];
  if (x->flags & TVXFRM_TRANSLATE) {
    out->m[3][0] = x->translation.x;
    out->m[3][1] = x->translation.y;
    out->m[3][2] = x->translation.z;
  }
}

TVXfrm *TVXfrmFromMatrix(TVXfrm *x, const Matrix4 *in) {
  if (!x || !in)
    return x;
  x->flags = 0;
  // Matches an identity matrix, for which MatrixInvert is not called below.
  TVXfrmSetIdentity(&x->inverse);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      x->matrix.m[r][c] = in->m[c][r];
  x->translation.x = in->m[3][0];
  x->translation.y = in->m[3][1];
  x->translation.z = in->m[3][2];
  if (!MatrixIsIdent(&x->matrix)) {
    x->flags |= TVXFRM_MATRIX | TVXFRM_INVERSE;
    Matrix inv;
    if (MatrixInvert(&inv, &x->matrix))
      x->inverse = inv;
  }
  if (x->translation.x != 0.0 || x->translation.y != 0.0 || x->translation.z != 0.0)
    x->flags |= TVXFRM_TRANSLATE;
  return x;
}

int32_t TVXfrmIdentity(TVXfrm *xfrm) {
  if (!xfrm)
    return 1;
  xfrm->flags = 0;
  xfrm->translation.x = xfrm->translation.y = xfrm->translation.z = 0.0;
  TVXfrmSetIdentity(&xfrm->matrix);
  TVXfrmSetIdentity(&xfrm->inverse);
  return 1;
}

int32_t TVXfrmIsIdentity(const TVXfrm *xfrm) {
  if (!xfrm)
    return 1;
  if (xfrm->translation.x != 0 || xfrm->translation.y != 0 || xfrm->translation.z != 0)
    return 0;
  // Without the flag the matrix is not applied, so its contents do not matter.
  if (!(xfrm->flags & TVXFRM_MATRIX))
    return 1;
  Matrix id;
  TVXfrmSetIdentity(&id);
  return MatrixEqual(&xfrm->matrix, &id, NULL) ? 1 : 0;
}

int32_t TVXfrmEqual(const TVXfrm *a, const TVXfrm *b) {
  if (!a || !b)
    return 0;
  if (a->translation.x != b->translation.x || a->translation.y != b->translation.y ||
      a->translation.z != b->translation.z)
    return 0;
  return MatrixEqual(&a->matrix, &b->matrix, NULL) ? 1 : 0;
}

void TVXfrmCopy(TVXfrm *destination, const TVXfrm *source) {
  if (!destination || !source || destination == source)
    return;
  memcpy(destination, source, sizeof *destination);
}

}  // extern "C"
