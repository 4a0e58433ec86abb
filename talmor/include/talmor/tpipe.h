/*
** The modelling tool pipe (unit tpipe).  Not yet complete: only the tool
** transform's plain math is here.
**
** TVXfrm: a tool transform {translation, matrix, inverse matrix, flags:
** TVXFRM_TRANSLATE the translation is in use, TVXFRM_MATRIX the matrix is,
** TVXFRM_INVERSE the inverse is stored}.  TVXfrmApply: p = matrix p (with
** the matrix in use), then p += translation (with it in use).
** TVXfrmIdentity: zero translation, identity matrices, flags 0.
** TVXfrmIsIdentity: 1 when the translation is exactly zero and the matrix
** is not in use or equals the identity within tolerance.
** TVXfrmApplyInverse: undoes TVXfrmApply: p -= translation (with it in
** use), then p = inverse p (with the matrix in use: the stored inverse
** with TVXFRM_INVERSE, else the matrix inverted; a singular matrix leaves p
** as the translation left it).  Any thread.
*/
#ifndef TALMOR_TPIPE_H
#define TALMOR_TPIPE_H

#include <stdint.h>

#include <brevik/umath.h>

#include "talmor/export.h"

#define TVXFRM_TRANSLATE 0x1u
#define TVXFRM_MATRIX    0x2u
#define TVXFRM_INVERSE   0x4u

typedef struct TVXfrm {
  Vector translation;
  Matrix matrix;
  Matrix inverse;
  uint32_t flags;
} TVXfrm;

TALMOR_BEGIN_DECLS

TALMOR_API void TVXfrmApply(const TVXfrm *xfrm, double *p);
/* TVXfrmApplyF: TVXfrmApply on a float point.  Not yet complete. */
TALMOR_API void TVXfrmApplyF(const TVXfrm *xfrm, float *p);
TALMOR_API void TVXfrmApplyInverse(const TVXfrm *xfrm, double *p);
TALMOR_API void TVXfrmIdentity(TVXfrm *xfrm);
TALMOR_API int32_t TVXfrmIsIdentity(const TVXfrm *xfrm);

TALMOR_END_DECLS

#endif
