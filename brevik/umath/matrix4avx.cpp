/*
** The 256-bit form of 4x4 composition.  This translation unit alone is
** compiled for AVX (through the target attribute, not a global flag), and
** its routine runs only after math start-up has found AVX usable on the
** processor and the system.
**
** Row r of m n is ((n0 m[r][0] + n1 m[r][1]) + n2 m[r][2]) + n3 m[r][3] with
** n0..n3 the rows of n: the same products, added in the same order, as the
** plain routine, with separate multiplies and adds (no fused multiply-add),
** so both routines give bit-identical results.  All four rows of n are loaded
** before the first row of m is written, which keeps the result right when n
** is m.
*/
#include <brevik/matrix4.h>

#include <immintrin.h>

__attribute__((target("avx"))) void Matrix4ComposeAVX(Matrix4 *m,
                                                      const Matrix4 *n) {
  const __m256d n0 = _mm256_loadu_pd(n->m[0]);
  const __m256d n1 = _mm256_loadu_pd(n->m[1]);
  const __m256d n2 = _mm256_loadu_pd(n->m[2]);
  const __m256d n3 = _mm256_loadu_pd(n->m[3]);
  for (int r = 0; r < 4; r++) {
    double *row = m->m[r];
    __m256d acc = _mm256_mul_pd(n0, _mm256_broadcast_sd(&row[0]));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(n1, _mm256_broadcast_sd(&row[1])));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(n2, _mm256_broadcast_sd(&row[2])));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(n3, _mm256_broadcast_sd(&row[3])));
    _mm256_storeu_pd(row, acc);
  }
}
