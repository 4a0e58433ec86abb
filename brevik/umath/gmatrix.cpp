/*
** General square matrices: one heap block holding the header and the n x n
** elements, products with plain vectors, and an in-place inverse by Crout's
** LU decomposition with implicit (row-scaled) partial pivoting.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/gmatrix.h>
#include <brevik/heap.h>
#include <brevik/scratch.h>

/* Bytes of the block of an n x n matrix, computed in 64 bits; 0 when the
** block could not be addressed. */
static uint64_t NxNMatrixBlockBytes(uint32_t n) {
  uint64_t count = (uint64_t)n * n; /* fits: n < 2^32 */
  if (count > (SIZE_MAX - sizeof(NxNMatrix)) / sizeof(double))
    return 0;
  return sizeof(NxNMatrix) + count * sizeof(double);
}

NxNMatrix *NxNMatrixAllocate(uint32_t n) {
  uint64_t bytes = NxNMatrixBlockBytes(n);
  if (!bytes) {
    /* No allocator could satisfy it: fail as an exhausted heap does. */
    RipcordArmCleanup(SIZE_MAX);
    return nullptr;
  }
  NxNMatrix *m = static_cast<NxNMatrix *>(StdAlloc((size_t)bytes));
  if (!m)
    return nullptr;
  m->n = n;
  m->data = reinterpret_cast<double *>(m + 1);
  return m;
}

void NxNMatrixFree(NxNMatrix *m) {
  if (m)
    FreeHeap(m, (size_t)NxNMatrixBlockBytes(m->n));
}

NxNMatrix *NxNMatrixDuplicate(const NxNMatrix *m) {
  NxNMatrix *d = NxNMatrixAllocate(m->n);
  if (d)
    memcpy(d->data, m->data, (size_t)m->n * m->n * sizeof(double));
  return d;
}

double NxNMatrixElement(const NxNMatrix *m, uint32_t row, uint32_t col) {
  if (row >= m->n || col >= m->n)
    return 0.0;
  return m->data[(size_t)row * m->n + col];
}

void NxNMatrixSetElement(NxNMatrix *m, uint32_t row, uint32_t col, double v) {
  if (row < m->n && col < m->n)
    m->data[(size_t)row * m->n + col] = v;
}

void NxNMatrixMultiply(double *out, const NxNMatrix *m, const double *in) {
  size_t n = m->n;
  for (size_t i = 0; i < n; i++) {
    const double *row = m->data + i * n;
    double s = 0.0;
    for (size_t j = 0; j < n; j++)
      s += row[j] * in[j];
    out[i] = s;
  }
}

void NxNMatrixMultiplyF(float *out, const NxNMatrix *m, const float *in) {
  size_t n = m->n;
  for (size_t i = 0; i < n; i++) {
    const double *row = m->data + i * n;
    double s = 0.0;
    for (size_t j = 0; j < n; j++)
      s += row[j] * (double)in[j];
    out[i] = (float)s;
  }
}

double NVectorDot(const double *a, const double *b, int32_t n) {
  double s = 0.0;
  for (int32_t i = 0; i < n; i++)
    s += a[i] * b[i];
  return s;
}

double NVectorDotF(const float *a, const float *b, int32_t n) {
  double s = 0.0;
  for (int32_t i = 0; i < n; i++) {
    float p = a[i] * b[i];
    s += (double)p;
  }
  return s;
}

static void ReleaseScratch(void *buffer) {
  TempRelease(buffer);
}

static void FreeMatrixAction(void *m) {
  NxNMatrixFree(static_cast<NxNMatrix *>(m));
}

/* Crout decomposition of a (n x n, row-major) in place, index receiving the
** pivot row of every column; 0 when a row is entirely zero. */
static int Decompose(double *a, size_t n, int32_t *index, double *scale) {
  for (size_t i = 0; i < n; i++) {
    double big = 0.0;
    for (size_t j = 0; j < n; j++) {
      double v = fabs(a[i * n + j]);
      if (v > big)
        big = v;
    }
    if (big == 0.0)
      return 0;
    scale[i] = 1.0 / big;
  }
  for (size_t j = 0; j < n; j++) {
    for (size_t i = 0; i < j; i++) {
      double s = a[i * n + j];
      for (size_t k = 0; k < i; k++)
        s -= a[i * n + k] * a[k * n + j];
      a[i * n + j] = s;
    }
    double best = 0.0;
    size_t p = j;
    for (size_t i = j; i < n; i++) {
      double s = a[i * n + j];
      for (size_t k = 0; k < j; k++)
        s -= a[i * n + k] * a[k * n + j];
      a[i * n + j] = s;
      double candidate = scale[i] * fabs(s);
      if (candidate > best) {
        best = candidate;
        p = i;
      }
    }
    if (p != j) {
      for (size_t k = 0; k < n; k++) {
        double t = a[p * n + k];
        a[p * n + k] = a[j * n + k];
        a[j * n + k] = t;
      }
      scale[p] = scale[j];
    }
    index[j] = (int32_t)p;
    if (a[j * n + j] == 0.0)
      a[j * n + j] = 1e-20;
    if (j + 1 != n) {
      double d = 1.0 / a[j * n + j];
      for (size_t i = j + 1; i < n; i++)
        a[i * n + j] *= d;
    }
  }
  return 1;
}

/* Solves the decomposed system for col in place. */
static void Substitute(const double *a, size_t n, const int32_t *index, double *col) {
  ptrdiff_t first = -1;
  for (size_t i = 0; i < n; i++) {
    size_t p = (size_t)index[i];
    double s = col[p];
    col[p] = col[i];
    if (first >= 0) {
      for (size_t k = (size_t)first; k < i; k++)
        s -= a[i * n + k] * col[k];
    } else if (s != 0.0) {
      first = (ptrdiff_t)i;
    }
    col[i] = s;
  }
  for (size_t i = n; i-- > 0;) {
    double s = col[i];
    for (size_t k = i + 1; k < n; k++)
      s -= a[i * n + k] * col[k];
    col[i] = s / a[i * n + i];
  }
}

int32_t NxNMatrixInvert(NxNMatrix *m) {
  size_t n = m->n;
  int32_t *index;
  double *scale, *col;
  NxNMatrix *work;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  index = static_cast<int32_t *>(TempAcquireFast(n * sizeof(int32_t)));
  if (!index) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, ReleaseScratch, index);
  scale = static_cast<double *>(TempAcquireFast(n * sizeof(double)));
  CkptArm1(1, ReleaseScratch, scale);
  work = NxNMatrixDuplicate(m);
  CkptArm1(1, FreeMatrixAction, work);
  if (!Decompose(work->data, n, index, scale)) {
    CkptEnd();
    return 0;
  }
  col = static_cast<double *>(TempAcquireFast(n * sizeof(double)));
  CkptArm1(1, ReleaseScratch, col);
  for (size_t c = 0; c < n; c++) {
    for (size_t i = 0; i < n; i++)
      col[i] = i == c ? 1.0 : 0.0;
    Substitute(work->data, n, index, col);
    for (size_t i = 0; i < n; i++)
      m->data[i * n + c] = col[i];
  }
  CkptEnd();
  return 1;
}
