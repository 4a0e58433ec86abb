/*
** Float array operations: batch arithmetic on one-component float arrays
** (ArrayF...) and on split three-component arrays (VFarray...), whose x, y
** and z lie in three separate planes.  Each function is one plain loop over
** n elements per plane in single precision, evaluated in the order its
** contract writes; all do nothing when n < 1 and check nothing else.  The
** element-wise functions may work in place (an output plane may be the
** input plane of the same index); the matrix transforms may not.
*/
#ifndef BREVIK_FARRAY_H
#define BREVIK_FARRAY_H

#include <brevik/umath.h>

#define VFARRAY_BUF_LEN 512

/* A VFarray with its own storage: three planes of 512 floats right after the
** three plane pointers (x first).  Its leading pointers are laid out as a
** VFarray, so a set-up buffer may be passed as (VFarray *). */
typedef struct VFarrayBuf {
  float *x, *y, *z;
  float xbuf[VFARRAY_BUF_LEN];
  float ybuf[VFARRAY_BUF_LEN];
  float zbuf[VFARRAY_BUF_LEN];
} VFarrayBuf;

BREVIK_BEGIN_DECLS

/* Points the plane pointers of buf at its own storage; returns the x plane.
** No allocation, no failure. */
BREVIK_API float *VFarrayBufInit(VFarrayBuf *buf);

/* ---- One-component arrays ------------------------------------------------ */

/* a[i] = c */
BREVIK_API void ArrayFsetC(float *a, float c, int n);
/* a[i] = a[i] + c */
BREVIK_API void ArrayFaddC(float *a, float c, int n);
/* a[i] = a[i] + b[i] */
BREVIK_API void ArrayFaddV(float *a, const float *b, int n);
/* a[i] = a[i] b[i] */
BREVIK_API void ArrayFmulV(float *a, const float *b, int n);
/* out[i] = a[i] c */
BREVIK_API void ArrayFsetVC(float *out, const float *a, float c, int n);
/* a[i] = b[i] c + a[i] */
BREVIK_API void ArrayFaddVC(float *a, const float *b, float c, int n);
/* out[i] = a[i] + (b[i] - a[i]) t */
BREVIK_API void ArrayFLERP(float *out, const float *a, const float *b, float t,
                           int n);
/* out[i] = p[i] c1 + c4 + q[i] c2 + r[i] c3 */
BREVIK_API void ArrayFsumVC1VC2VC3C4(float *out, const float *p, float c1,
                                     const float *q, float c2, const float *r,
                                     float c3, float c4, int n);

/* ---- Split three-component arrays (each plane k) ------------------------- */

/* a = 0 */
BREVIK_API void VFarrayVCLR(VFarray *a, int n);
/* a = a s[i] */
BREVIK_API void VFarrayVSCL(VFarray *a, const float *s, int n);
/* a = a c */
BREVIK_API void VFarrayVSCLc(VFarray *a, float c, int n);
/* a = a + b */
BREVIK_API void VFarrayVADD(VFarray *a, const VFarray *b, int n);
/* a = a + c[k] */
BREVIK_API void VFarrayVADDc(VFarray *a, const float c[3], int n);
/* a = a - b */
BREVIK_API void VFarrayVSUB(VFarray *a, const VFarray *b, int n);
/* a = b s[i] + a */
BREVIK_API void VFarrayVADDS(VFarray *a, const VFarray *b, const float *s,
                             int n);
/* a = b c + a */
BREVIK_API void VFarrayVADDSvc(VFarray *a, const VFarray *b, float c, int n);
/* out = a s[i] */
BREVIK_API void VFarrayVSCL3(VFarray *out, const VFarray *a, const float *s,
                             int n);
/* out = c[k] s[i] */
BREVIK_API void VFarrayVSCL3cv(VFarray *out, const float c[3], const float *s,
                               int n);
/* out = a + b */
BREVIK_API void VFarrayVADD3(VFarray *out, const VFarray *a, const VFarray *b,
                             int n);
/* out = a - b */
BREVIK_API void VFarrayVSUB3(VFarray *out, const VFarray *a, const VFarray *b,
                             int n);
/* out = b s[i] + a */
BREVIK_API void VFarrayVADDS3(VFarray *out, const VFarray *a, const VFarray *b,
                              const float *s, int n);

/* ---- Reductions and transforms ------------------------------------------- */

/* out[i] = a.x b.x + a.y b.y + a.z b.z */
BREVIK_API void VFarrayVDOT(float *out, const VFarray *a, const VFarray *b,
                            int n);
/* out[i] = sqrt(a.x b.x + a.y b.y + a.z b.z) */
BREVIK_API void VFarrayVLEN(float *out, const VFarray *a, const VFarray *b,
                            int n);
/* out = m in (column vectors); out must not share planes with in. */
BREVIK_API void VFarrayMatrixMultiply(VFarray *out, const Matrix *m,
                                      const VFarray *in, int n);
/* out = in m plus the translation row (row vectors); out must not share
** planes with in. */
BREVIK_API void VFarrayMatrix4Multiply(VFarray *out, const Matrix4 *m,
                                       const VFarray *in, int n);

BREVIK_END_DECLS

#endif
