/*
** Float array operations for batch shading: one plain loop per plane over n
** elements, in single precision and in the order each contract writes, so
** that results are those of the element-by-element formulas.  Nothing here
** allocates, locks or checks beyond n < 1.
*/
#include <math.h>

#include <brevik/farray.h>

/* ---- One-component arrays ------------------------------------------------ */

void ArrayFsetC(float *a, float c, int n) {
  for (int i = 0; i < n; i++) a[i] = c;
}

void ArrayFaddC(float *a, float c, int n) {
  for (int i = 0; i < n; i++) a[i] = a[i] + c;
}

void ArrayFaddV(float *a, const float *b, int n) {
  for (int i = 0; i < n; i++) a[i] = a[i] + b[i];
}

void ArrayFmulV(float *a, const float *b, int n) {
  for (int i = 0; i < n; i++) a[i] = a[i] * b[i];
}

void ArrayFsetVC(float *out, const float *a, float c, int n) {
  for (int i = 0; i < n; i++) out[i] = a[i] * c;
}

void ArrayFaddVC(float *a, const float *b, float c, int n) {
  for (int i = 0; i < n; i++) a[i] = b[i] * c + a[i];
}

void ArrayFLERP(float *out, const float *a, const float *b, float t, int n) {
  for (int i = 0; i < n; i++) out[i] = a[i] + (b[i] - a[i]) * t;
}

/*
** ArrayFsumVC1VC2VC3C4: out[i] = ((p[i] c1 + c4) + q[i] c2) + r[i] c3; c4 is
** added right after the first product.
*/
void ArrayFsumVC1VC2VC3C4(float *out, const float *p, float c1, const float *q,
                          float c2, const float *r, float c3, float c4, int n) {
  for (int i = 0; i < n; i++) out[i] = p[i] * c1 + c4 + q[i] * c2 + r[i] * c3;
}

/* ---- Split three-component arrays ---------------------------------------- */

/* The three planes of a VFarray by index. */
#define PLANES(v) {(v)->x, (v)->y, (v)->z}

/* Runs stmt for every i < n on each plane k in turn, with o, x and y the
** planes k of out, a and b. */
#define FOR_PLANES(out, a, b, n, stmt)                              \
  do {                                                              \
    float *po_[3] = PLANES(out);                                    \
    const float *pa_[3] = PLANES(a), *pb_[3] = PLANES(b);           \
    for (int k = 0; k < 3; k++) {                                   \
      float *o = po_[k];                                            \
      const float *x = pa_[k], *y = pb_[k];                         \
      (void)x;                                                      \
      (void)y;                                                      \
      for (int i = 0; i < (n); i++) stmt;                           \
    }                                                               \
  } while (0)

void VFarrayVCLR(VFarray *a, int n) { FOR_PLANES(a, a, a, n, o[i] = 0.0f); }

void VFarrayVSCL(VFarray *a, const float *s, int n) {
  FOR_PLANES(a, a, a, n, o[i] = x[i] * s[i]);
}

void VFarrayVSCLc(VFarray *a, float c, int n) {
  FOR_PLANES(a, a, a, n, o[i] = x[i] * c);
}

void VFarrayVADD(VFarray *a, const VFarray *b, int n) {
  FOR_PLANES(a, a, b, n, o[i] = x[i] + y[i]);
}

void VFarrayVADDc(VFarray *a, const float c[3], int n) {
  FOR_PLANES(a, a, a, n, o[i] = x[i] + c[k]);
}

void VFarrayVSUB(VFarray *a, const VFarray *b, int n) {
  FOR_PLANES(a, a, b, n, o[i] = x[i] - y[i]);
}

void VFarrayVADDS(VFarray *a, const VFarray *b, const float *s, int n) {
  FOR_PLANES(a, a, b, n, o[i] = y[i] * s[i] + x[i]);
}

void VFarrayVADDSvc(VFarray *a, const VFarray *b, float c, int n) {
  FOR_PLANES(a, a, b, n, o[i] = y[i] * c + x[i]);
}

void VFarrayVSCL3(VFarray *out, const VFarray *a, const float *s, int n) {
  FOR_PLANES(out, a, a, n, o[i] = x[i] * s[i]);
}

void VFarrayVSCL3cv(VFarray *out, const float c[3], const float *s, int n) {
  FOR_PLANES(out, out, out, n, o[i] = c[k] * s[i]);
}

void VFarrayVADD3(VFarray *out, const VFarray *a, const VFarray *b, int n) {
  FOR_PLANES(out, a, b, n, o[i] = x[i] + y[i]);
}

void VFarrayVSUB3(VFarray *out, const VFarray *a, const VFarray *b, int n) {
  FOR_PLANES(out, a, b, n, o[i] = x[i] - y[i]);
}

void VFarrayVADDS3(VFarray *out, const VFarray *a, const VFarray *b,
                   const float *s, int n) {
  FOR_PLANES(out, a, b, n, o[i] = y[i] * s[i] + x[i]);
}

/* ---- Reductions and transforms ------------------------------------------- */

void VFarrayVDOT(float *out, const VFarray *a, const VFarray *b, int n) {
  for (int i = 0; i < n; i++)
    out[i] = a->x[i] * b->x[i] + a->y[i] * b->y[i] + a->z[i] * b->z[i];
}

void VFarrayVLEN(float *out, const VFarray *a, const VFarray *b, int n) {
  for (int i = 0; i < n; i++)
    out[i] = sqrtf(a->x[i] * b->x[i] + a->y[i] * b->y[i] + a->z[i] * b->z[i]);
}

/*
** VFarrayMatrixMultiply: out = m in for column vectors, the matrix rounded
** to float once; output plane 0 is computed completely, then 1, then 2, so
** out must not share planes with in.
*/
void VFarrayMatrixMultiply(VFarray *out, const Matrix *m, const VFarray *in,
                           int n) {
  float *po[3] = PLANES(out);
  const float *x = in->x, *y = in->y, *z = in->z;
  for (int k = 0; k < 3; k++) {
    float m0 = (float)m->m[k][0], m1 = (float)m->m[k][1];
    float m2 = (float)m->m[k][2];
    float *o = po[k];
    for (int i = 0; i < n; i++) o[i] = x[i] * m0 + y[i] * m1 + z[i] * m2;
  }
}

/*
** VFarrayMatrix4Multiply: out = in m plus the translation row for row
** vectors, out[k] = in.x m[0][k] + m[3][k] + in.y m[1][k] + in.z m[2][k];
** same plane order and aliasing rule as VFarrayMatrixMultiply.
*/
void VFarrayMatrix4Multiply(VFarray *out, const Matrix4 *m, const VFarray *in,
                            int n) {
  float *po[3] = PLANES(out);
  const float *x = in->x, *y = in->y, *z = in->z;
  for (int k = 0; k < 3; k++) {
    float m0 = (float)m->m[0][k], m1 = (float)m->m[1][k];
    float m2 = (float)m->m[2][k], t = (float)m->m[3][k];
    float *o = po[k];
    for (int i = 0; i < n; i++) o[i] = x[i] * m0 + t + y[i] * m1 + z[i] * m2;
  }
}
