/*
** Radial-basis interpolation of three float channels over scattered points.
**
** The kernel matrix depends on the points alone, so one inverse serves all
** three channels.  The three-dimensional variant borders the kernel block
** with the linear polynomial (1, x, y, z): the four polynomial rows of the
** right-hand side are 0 (the weights are orthogonal to the polynomials) and
** the four polynomial weights take part in the evaluation, so affine data
** are reproduced exactly.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/gmatrix.h>
#include <brevik/heap.h>
#include <brevik/scratch.h>

/* Squared distance with the differences in single precision, widened,
** squared and summed in double (weighted when weights is not null). */
static double SquaredDistance(const float *a, const float *b, size_t dims, const float *weights) {
  double d = 0.0;
  for (size_t k = 0; k < dims; k++) {
    float diff = a[k] - b[k];
    double w = (double)diff;
    d += weights ? (double)weights[k] * w * w : w * w;
  }
  return d;
}

// The kernel receives squared distances, so it must not expect a plain radius. The caller owns the
// returned matrix; null means that the allocation gave none.
NxNMatrix *RadialBasisMatrixWPSD(const float *points, uint32_t dims, uint32_t n,
                                 const float *values, RadialKernelFunc kernel, void *user,
                                 const float *axisWeights) {
  (void)values;
  NxNMatrix *m = NxNMatrixAllocate(n);
  if (!m)
    return nullptr;
  // The size_t counters make i * n and i * dims size_t products, which do not wrap at 32 bits
  // where size_t is wider.
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++)
      m->data[i * n + j] =
          kernel(user, SquaredDistance(points + i * dims, points + j * dims, dims, axisWeights));
  return m;
}

NxNMatrix *RadialBasisMatrixPSD(const float *points, uint32_t dims, uint32_t n,
                                const float *values, RadialKernelFunc kernel, void *user) {
  return RadialBasisMatrixWPSD(points, dims, n, values, kernel, user, nullptr);
}

NxNMatrix *RadialBasisMatrix3D(const float *points, uint32_t n, const float *values,
                               RadialKernelFunc kernel, void *user) {
  (void)values;
  // The order n + 4 must still fit the uint32_t passed to NxNMatrixAllocate. With n = 4294967295
  // the cast would leave an order of 3 while the loops below wrote far more rows.
  if (n > UINT32_MAX - 4) {
    RipcordArmCleanup(SIZE_MAX);
    return nullptr;
  }
  size_t size = (size_t)n + 4;
  NxNMatrix *m = NxNMatrixAllocate((uint32_t)size);
  if (!m)
    return nullptr;
  double *a = m->data;
  for (size_t j = 0; j < n; j++) {
    const float *p = points + 3 * j;
    for (size_t k = 0; k < n; k++) {
      const float *q = points + 3 * k;
      float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      float s = dx * dx + dy * dy + dz * dz;
      a[j * size + k] = kernel(user, (double)s);
    }
    // Each point contributes its polynomial terms twice, as a row tail and as a column tail, which
    // keeps the matrix symmetric. With n = 2 the order is 6, and point 1 fills a[8] to a[11] and
    // a[13], a[19], a[25], a[31]. The 4 x 4 corner is not written here and keeps what
    // NxNMatrixAllocate put there.
    double poly[4] = {1.0, p[0], p[1], p[2]};
    for (size_t r = 0; r < 4; r++) {
      a[j * size + n + r] = poly[r];
      a[(n + r) * size + j] = poly[r];
    }
  }
  return m;
}

void RBInterpolatorFree(RBInterpolator *r) {
  if (!r)
    return;
  // FreeHeap takes the block size, so these products must match the sizes requested in
  // InterpolatorAlloc. Clamping keeps a negative count from turning into a huge size_t.
  size_t n = r->n > 0 ? (size_t)r->n : 0;
  size_t dims = r->dims > 0 ? (size_t)r->dims : 0;
  FreeHeap(r->values, n * 3 * sizeof(float));
  FreeHeap(r->points, n * dims * sizeof(float));
  for (int c = 0; c < 3; c++)
    NxNMatrixFree(r->inverse[c]);
  FreeHeap(r, sizeof(RBInterpolator));
}

static void FreeInterpolatorAction(void *r) {
  RBInterpolatorFree(static_cast<RBInterpolator *>(r));
}

static void ReleaseScratch(void *buffer) {
  TempRelease(buffer);
}

static RBInterpolator *InterpolatorAlloc(const float *points, int32_t dims, int32_t n,
                                         const float *values, RadialKernelFunc kernel, void *user,
                                         const float *axisWeights, int poly) {
  RBInterpolator *r;
  float *channel;
  NxNMatrix *inverse;
  // Zero points are accepted, and only then may points and values be null.
  if (n < 0 || dims < 0 || !kernel || (n > 0 && (!points || !values))) {
    CkptRecover(KXe_BADARG);
    return nullptr;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  size_t count = (size_t)n;
  r = static_cast<RBInterpolator *>(StdAlloc(sizeof(RBInterpolator)));
  // Armed as soon as r exists, so a raise in any later step frees whatever r holds by then. On
  // success r is returned after CkptEnd and belongs to the caller, who ends it with
  // RBInterpolatorFree.
  CkptArm1(0, FreeInterpolatorAction, r);
  r->kernel = kernel;
  // Only the pointer is kept, and RBInterpolate hands it to the kernel again, so what it refers to
  // must outlive the interpolator. Points and values are copied below and may be freed by the
  // caller.
  r->user = user;
  r->dims = dims;
  r->n = n;
  if (count) {
    r->values = static_cast<float *>(StdAlloc(count * 3 * sizeof(float)));
    memcpy(r->values, values, count * 3 * sizeof(float));
    if (dims) {
      r->points = static_cast<float *>(StdAlloc(count * (size_t)dims * sizeof(float)));
      memcpy(r->points, points, count * (size_t)dims * sizeof(float));
    }
  }

  // For zero points TempAcquireFast returns its shared empty buffer, which the loop then never
  // writes.
  channel = static_cast<float *>(TempAcquireFast(count * sizeof(float)));
  CkptArm1(1, ReleaseScratch, channel);
  for (size_t i = 0; i < count; i++)
    channel[i] = values[3 * i];
  inverse = poly ? RadialBasisMatrix3D(r->points, (uint32_t)n, channel, kernel, user)
                 : RadialBasisMatrixWPSD(r->points, (uint32_t)dims, (uint32_t)n, channel, kernel,
                                         user, axisWeights);
  // Stored before the inversion, so that the armed action also frees the matrix if a later step
  // raises.
  r->inverse[0] = inverse;
  if (NxNMatrixInvert(inverse)) {
    /* The matrix does not depend on the values: every channel has the
    ** same inverse. */
    r->inverse[1] = NxNMatrixDuplicate(inverse);
    r->inverse[2] = NxNMatrixDuplicate(inverse);
  } else {
    // A singular matrix, as from two identical points, is not an error here: r is still returned,
    // and RBInterpolate answers zeros when it finds no inverse. Clearing the field before the free
    // keeps RBInterpolatorFree from releasing the matrix twice.
    r->inverse[0] = nullptr;
    NxNMatrixFree(inverse);
  }
  CkptEnd();
  return r;
}

// The points should not all lie in one plane: the columns 1, x, y, z are then linearly dependent
// over them and the bordered system has no unique solution.
RBInterpolator *RBInterpolator3DAlloc(const float *points, int32_t n, const float *values,
                                      RadialKernelFunc kernel, void *user) {
  return InterpolatorAlloc(points, 3, n, values, kernel, user, nullptr, 1);
}

RBInterpolator *RBInterpolatorWPSDAlloc(const float *points, int32_t dims, int32_t n,
                                        const float *values, RadialKernelFunc kernel, void *user,
                                        const float *axisWeights) {
  return InterpolatorAlloc(points, dims, n, values, kernel, user, axisWeights, 0);
}

// x must hold r->dims floats and must not overlap out, which is cleared before x is read. The
// weights are solved anew for each channel on each call, so the cost grows with the square of the
// matrix order.
void RBInterpolate(const RBInterpolator *r, const float *x, float out[3]) {
  float *rhs, *weight;
  out[0] = out[1] = out[2] = 0.0f;
  if (!r || !r->inverse[0])
    return;
  const NxNMatrix *inv = r->inverse[0];
  size_t m = inv->n, n = (size_t)r->n, dims = (size_t)r->dims;
  // The order of the inverse tells the variants apart: 10 points give 14 with the polynomial
  // border and 10 without.
  int poly = m == n + 4;
  if (CKPT_BEGIN()) {
    // A raise can come after some channels were stored, so out is cleared again and never holds a
    // partial result.
    out[0] = out[1] = out[2] = 0.0f;
    CkptPropagate();
    return;
  }
  rhs = static_cast<float *>(TempAcquireFast(m * sizeof(float)));
  // Each buffer is armed before the next one is acquired, so a raise in the second acquisition
  // still releases the first.
  CkptArm1(1, ReleaseScratch, rhs);
  weight = static_cast<float *>(TempAcquireFast(m * sizeof(float)));
  CkptArm1(1, ReleaseScratch, weight);
  for (int c = 0; c < 3; c++) {
    for (size_t i = 0; i < n; i++)
      rhs[i] = r->values[3 * i + (size_t)c];
    for (size_t i = n; i < m; i++)
      rhs[i] = 0.0f;
    NxNMatrixMultiplyF(weight, inv, rhs);
    float sum = 0.0f;
    for (size_t i = 0; i < n; i++) {
      double d = SquaredDistance(x, r->points + i * dims, dims, nullptr);
      sum = (float)((double)sum + (double)weight[i] * r->kernel(r->user, d));
    }
    // weight[n] to weight[n + 3] belong to 1, x, y and z, the order in which RadialBasisMatrix3D
    // laid out its border.
    if (poly)
      sum = (float)((double)sum + (double)weight[n] + (double)weight[n + 1] * x[0] +
                    (double)weight[n + 2] * x[1] + (double)weight[n + 3] * x[2]);
    out[c] = sum;
  }
  CkptEnd();
}
