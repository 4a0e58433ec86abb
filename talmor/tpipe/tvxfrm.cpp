/*
** Tool transforms.  Not yet complete: the tool pipe comes with its own
** unit; this is the plain transform math the symmetry map reads.
*/
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/umath.h>

#include "talmor/tpipe.h"

extern "C" {

void TVXfrmApply(const TVXfrm *xfrm, double *p) {
  if (!xfrm || !p)
    return;
  if (xfrm->flags & TVXFRM_MATRIX) {
    double q[3];
    for (int r = 0; r < 3; r++)
      q[r] = xfrm->matrix.m[r][0] * p[0] + xfrm->matrix.m[r][1] * p[1] +
             xfrm->matrix.m[r][2] * p[2];
    memcpy(p, q, sizeof q);
  }
  if (xfrm->flags & TVXFRM_TRANSLATE) {
    p[0] += xfrm->translation.x;
    p[1] += xfrm->translation.y;
    p[2] += xfrm->translation.z;
  }
}

/* TVXfrmApplyF: TVXfrmApply on a float point (computed in doubles).  Not yet complete: the matrix part, then the translation part, as TVXfrmApply. */
void TVXfrmApplyF(const TVXfrm *xfrm, float *p) {
  if (!xfrm || !p)
    return;
  double q[3] = {p[0], p[1], p[2]};
  TVXfrmApply(xfrm, q);
  for (int c = 0; c < 3; c++)
    p[c] = (float)q[c];
}

void TVXfrmApplyInverse(const TVXfrm *xfrm, double *p) {
  if (!xfrm || !p)
    return;
  if (xfrm->flags & TVXFRM_TRANSLATE) {
    p[0] -= xfrm->translation.x;
    p[1] -= xfrm->translation.y;
    p[2] -= xfrm->translation.z;
  }
  if (xfrm->flags & TVXFRM_MATRIX) {
    Matrix inv;
    if (xfrm->flags & TVXFRM_INVERSE)
      inv = xfrm->inverse;
    else if (!MatrixInvert(&inv, &xfrm->matrix))
      return;
    double q[3];
    for (int r = 0; r < 3; r++)
      q[r] = inv.m[r][0] * p[0] + inv.m[r][1] * p[1] + inv.m[r][2] * p[2];
    memcpy(p, q, sizeof q);
  }
}

void TVXfrmIdentity(TVXfrm *xfrm) {
  if (!xfrm)
    return;
  memset(xfrm, 0, sizeof *xfrm);
  for (int k = 0; k < 3; k++)
    xfrm->matrix.m[k][k] = xfrm->inverse.m[k][k] = 1.0;
}

int32_t TVXfrmIsIdentity(const TVXfrm *xfrm) {
  if (!xfrm)
    return 1;
  if (xfrm->translation.x != 0 || xfrm->translation.y != 0 || xfrm->translation.z != 0)
    return 0;
  if (!(xfrm->flags & TVXFRM_MATRIX))
    return 1;
  Matrix id;
  memset(&id, 0, sizeof id);
  for (int k = 0; k < 3; k++)
    id.m[k][k] = 1.0;
  return MatrixEqual(&xfrm->matrix, &id, NULL) ? 1 : 0;
}

}  // extern "C"
