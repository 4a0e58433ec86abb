/*
** Rotation quaternions and dual quaternions.
**
** Quaternions are (x, y, z, w) with the scalar part last; dual quaternions
** carry a rigid transform for skinning.  MatrixToQuaternion reads the
** column-vector form of a Matrix, QuaternionToMatrix writes the row-vector
** form; DQFromMatrix reads a Matrix4 in its row-vector form.
*/
#include <brevik/quaternion.h>
#include <brevik/matrix.h>

#include <math.h>

/* ---- quaternions ------------------------------------------------------------- */

void QuaternionIdent(Quaternion *q) {
  q->x = q->y = q->z = 0.0;
  q->w = 1.0;
}

static inline double QDot(const Quaternion *a, const Quaternion *b) {
  return a->x * b->x + a->y * b->y + a->z * b->z + a->w * b->w;
}

void QuaternionNormalize(const Quaternion *src, Quaternion *dst) {
  double n = QDot(src, src);
  // The negated test also catches a NaN norm, and components so small that their squares underflow
  // to 0, so these inputs give the identity instead of a division by zero.
  if (!(n > 0.0)) {
    QuaternionIdent(dst);
    return;
  }
  double len = sqrt(n);
  dst->x = src->x / len;
  dst->y = src->y / len;
  dst->z = src->z / len;
  dst->w = src->w / len;
}

void QuaternionConjugate(const Quaternion *q, Quaternion *out) {
  out->x = -q->x;
  out->y = -q->y;
  out->z = -q->z;
  out->w = q->w;
}

// out must be distinct from a and b, because out->x is stored before a->x and b->x are read for
// the other components. As a rotation, the product applies b first, then a.
void QuaternionMultiply(const Quaternion *a, const Quaternion *b,
                        Quaternion *out) {
  /* (av x bv + av bw + bv aw, aw bw - av . bv) */
  out->x = (a->y * b->z - a->z * b->y) + a->x * b->w + b->x * a->w;
  out->y = (a->z * b->x - a->x * b->z) + a->y * b->w + b->y * a->w;
  out->z = (a->x * b->y - a->y * b->x) + a->z * b->w + b->z * a->w;
  out->w = a->w * b->w - (a->x * b->x + a->y * b->y + a->z * b->z);
}

// The axis must have unit length for the result to be a unit quaternion. The angle is in radians:
// axis (0, 0, 1) and pi/2 give about (0, 0, 0.7071, 0.7071).
void VectorToQuaternion(const Vector *axis, double angle, Quaternion *out) {
  double s = sin(angle * 0.5);
  out->x = axis->x * s;
  out->y = axis->y * s;
  out->z = axis->z * s;
  out->w = cos(angle * 0.5);
}

void QuaternionAngleAxis(const Quaternion *q, double *angle, Vector *axis) {
  Quaternion u;
  QuaternionNormalize(q, &u);
  double half = acos(u.w);
  *angle = 2.0 * half;
  double s = sin(half);
  // For the identity w is 1, so half and s are 0 and the axis has no direction. It then keeps the
  // caller's contents, so a caller that reads it must set it beforehand.
  if (fabs(s) > 0.0) {
    axis->x = u.x / s;
    axis->y = u.y / s;
    axis->z = u.z / s;
  }
}

void QuaternionToMatrix(const Quaternion *q, Matrix *m) {
  double x = q->x, y = q->y, z = q->z, w = q->w;
  double n = x * x + y * y + z * z + w * w;
  // Scaling by 2/n makes the result independent of the quaternion's length: (0, 0, 1, 1) has n = 2
  // and g = 1, which puts 1 in m[0][1] and -1 in m[1][0], a quarter turn about z. With n at or
  // below the 1e-10 floor of DTolerance, g is 0 and the matrix becomes the identity.
  double g = n > DTolerance(n) ? 2.0 / n : 0.0;
  m->m[0][0] = 1.0 - (y * y + z * z) * g;
  m->m[0][1] = (x * y + z * w) * g;
  m->m[0][2] = (x * z - y * w) * g;
  m->m[1][0] = (x * y - z * w) * g;
  m->m[1][1] = 1.0 - (x * x + z * z) * g;
  m->m[1][2] = (y * z + x * w) * g;
  m->m[2][0] = (x * z + y * w) * g;
  m->m[2][1] = (y * z - x * w) * g;
  m->m[2][2] = 1.0 - (x * x + y * y) * g;
}

void MatrixToQuaternion(const Matrix *m, Quaternion *q) {
  const double(*M)[3] = m->m;
  // For a pure rotation 1 + trace equals 4w^2, so r below is 2w and k is 1/(4w). The matrix must
  // carry no scale, as nothing here divides it out.
  double s = 1.0 + M[0][0] + M[1][1] + M[2][2];
  if (s > 1.0) {
    /* Positive trace: the square root is above 1 and the quotients below
    ** are well conditioned. */
    double r = sqrt(s);
    double k = 0.5 / r;
    q->w = 0.5 * r;
    q->x = (M[2][1] - M[1][2]) * k;
    q->y = (M[0][2] - M[2][0]) * k;
    q->z = (M[1][0] - M[0][1]) * k;
    return;
  }
  /* Otherwise start from the largest diagonal term: near a half turn the
  ** trace form divides rounding noise by a vanishing root and loses the
  ** rotation. */
  static const int next[3] = {1, 2, 0};
  int i = M[0][0] < M[1][1] ? 1 : 0;
  if (M[2][2] > M[i][i])
    i = 2;
  int j = next[i], k = next[j];
  double v[3];
  // This root is twice the magnitude of component i. For a half turn about x, diagonal (1, -1,
  // -1), it is 2, so v[0] = 1, f = 0.25 and the result is (1, 0, 0, 0).
  double r = sqrt(1.0 + M[i][i] - M[j][j] - M[k][k]);
  v[i] = 0.5 * r;
  // A zero root gives the factor 0 rather than an infinity, while a NaN root passes through.
  double f = r > 0.0 ? 0.5 / r : r;
  double w = (M[k][j] - M[j][k]) * f;
  v[j] = (M[j][i] + M[i][j]) * f;
  v[k] = (M[k][i] + M[i][k]) * f;
  if (s > 0.0 && w < 0.0) {
    /* Keep the sign the trace form gives whenever 1 + trace > 0: w >= 0. */
    w = -w;
    v[0] = -v[0];
    v[1] = -v[1];
    v[2] = -v[2];
  }
  q->w = w;
  q->x = v[0];
  q->y = v[1];
  q->z = v[2];
}

void QuaternionSlerp(const Quaternion *a, const Quaternion *b, double t,
                     Quaternion *out) {
  // Working on copies lets out be the same object as a or b, and keeps the sign flip below away
  // from the caller's b. Both inputs are expected to have unit length, since d serves as the
  // cosine between them.
  Quaternion p = *a, q = *b;
  double d = QDot(&p, &q);
  // q and -q are the same rotation, so flipping one takes the shorter arc: d = -0.5 becomes 0.5,
  // and theta is 60 degrees instead of 120.
  if (d < 0.0) {
    q.x = -q.x;
    q.y = -q.y;
    q.z = -q.z;
    q.w = -q.w;
    d = -d;
  }
  double s0, s1;
  // Nearly equal inputs would divide by a vanishing sine, so they are blended linearly. A d that
  // rounding pushed just above 1 also lands there, which keeps acos within its domain.
  if (1.0 - d > 1e-6) {
    double theta = acos(d);
    double st = sin(theta);
    s0 = sin((1.0 - t) * theta) / st;
    s1 = sin(t * theta) / st;
  } else {
    s0 = 1.0 - t;
    s1 = t;
  }
  out->x = s0 * p.x + s1 * q.x;
  out->y = s0 * p.y + s1 * q.y;
  out->z = s0 * p.z + s1 * q.z;
  out->w = s0 * p.w + s1 * q.w;
}

// Each call converts both matrices again. A slight loss of length in the linear branch of the
// slerp does no harm, because QuaternionToMatrix divides by the squared norm.
void RotationMatrixInterpolate(const Matrix *a, const Matrix *b, double t,
                               Matrix *out) {
  Quaternion qa, qb, q;
  MatrixToQuaternion(a, &qa);
  MatrixToQuaternion(b, &qb);
  QuaternionSlerp(&qa, &qb, t, &q);
  QuaternionToMatrix(&q, out);
}

/* The rotation part of QuaternionTransform and DQTransform. */
static void QRotate(const Quaternion *q, const Vector *p, Vector *out) {
  // Everything is read into locals first, so out may be the same vector as p. No norm is divided
  // out: a quaternion of length 2 would also scale the point by 4.
  double xq = q->x, yq = q->y, zq = q->z, w = q->w;
  double px = p->x, py = p->y, pz = p->z;
  /* m = q (p, 0) */
  double mx = w * px + (yq * pz - zq * py);
  double my = w * py + (zq * px - xq * pz);
  double mz = w * pz + (xq * py - yq * px);
  double mw = -(xq * px + yq * py + zq * pz);
  /* vector part of m conj(q) */
  out->x = -mw * xq + w * mx - zq * my + yq * mz;
  out->y = -mw * yq + w * my - xq * mz + zq * mx;
  out->z = -mw * zq + w * mz - yq * mx + xq * my;
}

void QuaternionTransform(const Quaternion *q, const Vector *p, Vector *out) {
  QRotate(q, p, out);
}

/* ---- dual quaternions ---------------------------------------------------------- */

void DQIdent(DQ *dq) {
  QuaternionIdent(&dq->real);
  dq->dual.x = dq->dual.y = dq->dual.z = dq->dual.w = 0.0;
  dq->normalized = 0;
}

// The upper 3 x 3 block must be a pure rotation. It is transposed into r because
// MatrixToQuaternion reads the other layout.
void DQFromMatrix(DQ *dq, const Matrix4 *m) {
  Matrix r;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      r.m[i][j] = m->m[j][i];
  MatrixToQuaternion(&r, &dq->real);

  double tx = m->m[3][0], ty = m->m[3][1], tz = m->m[3][2];
  double x = dq->real.x, y = dq->real.y, z = dq->real.z, w = dq->real.w;
  // The dual part is half the product (t, 0) * real. With no rotation and t = (2, 0, 0) it is (1,
  // 0, 0, 0), from which DQGetTranslation recovers 2.
  dq->dual.x = 0.5 * (ty * z - tz * y + tx * w);
  dq->dual.y = 0.5 * (tz * x - tx * z + ty * w);
  dq->dual.z = 0.5 * (tx * y - ty * x + tz * w);
  dq->dual.w = -0.5 * (tx * x + ty * y + tz * z);
  dq->normalized = 1;
}

// Takes the vector part of 2 * dual * conj(real), which undoes the product formed in DQFromMatrix.
// It is the translation only when real has unit length.
void DQGetTranslation(const DQ *dq, Vector *t) {
  const Quaternion *r = &dq->real, *d = &dq->dual;
  double x = 2.0 * (-d->w * r->x + d->x * r->w - d->y * r->z + d->z * r->y);
  double y = 2.0 * (-d->w * r->y + d->y * r->w - d->z * r->x + d->x * r->z);
  double z = 2.0 * (-d->w * r->z + d->z * r->w - d->x * r->y + d->y * r->x);
  t->x = x;
  t->y = y;
  t->z = z;
}

// Each component depends only on its own counterparts, so out may be a or b, as DQWeightedSum
// relies on. The normalized flag of out is not written, here or in DQScale and DQMultiply.
void DQAdd(const DQ *a, const DQ *b, DQ *out) {
  out->real.x = a->real.x + b->real.x;
  out->real.y = a->real.y + b->real.y;
  out->real.z = a->real.z + b->real.z;
  out->real.w = a->real.w + b->real.w;
  out->dual.x = a->dual.x + b->dual.x;
  out->dual.y = a->dual.y + b->dual.y;
  out->dual.z = a->dual.z + b->dual.z;
  out->dual.w = a->dual.w + b->dual.w;
}

void DQScale(const DQ *src, DQ *dst, float w) {
  double k = w;
  dst->real.x = src->real.x * k;
  dst->real.y = src->real.y * k;
  dst->real.z = src->real.z * k;
  dst->real.w = src->real.w * k;
  dst->dual.x = src->dual.x * k;
  dst->dual.y = src->dual.y * k;
  dst->dual.z = src->dual.z * k;
  dst->dual.w = src->dual.w * k;
}

void DQMultiply(const DQ *a, const DQ *b, DQ *out) {
  Quaternion p, q;
  // out->real is complete before a->real and b->real are read again for the dual part, so out must
  // be neither a nor b.
  QuaternionMultiply(&a->real, &b->real, &out->real);
  QuaternionMultiply(&a->real, &b->dual, &p);
  QuaternionMultiply(&a->dual, &b->real, &q);
  out->dual.x = p.x + q.x;
  out->dual.y = p.y + q.y;
  out->dual.z = p.z + q.z;
  out->dual.w = p.w + q.w;
}

void DQNormalize(DQ *dq) {
  double n = QDot(&dq->real, &dq->real);
  double k = n > 0.0 ? 1.0 / sqrt(n) : 1.0;
  Quaternion *r = &dq->real, *d = &dq->dual;
  r->x *= k;
  r->y *= k;
  r->z *= k;
  r->w *= k;
  d->x *= k;
  d->y *= k;
  d->z *= k;
  d->w *= k;
  // A rigid transform needs real and dual to be orthogonal, so the part of dual along real is
  // removed. This works only once real has unit length: real (0, 0, 0, 2) with dual (1, 0, 0, 4)
  // scales to w = 1 and (0.5, 0, 0, 2), rd is 2, and dual ends as (0.5, 0, 0, 0).
  double rd = QDot(r, d);
  d->x -= rd * r->x;
  d->y -= rd * r->y;
  d->z -= rd * r->z;
  d->w -= rd * r->w;
  dq->normalized = 1;
}

// Rotates first, then translates. The normalized flag is not consulted, so real must already have
// unit length.
void DQTransform(const DQ *dq, const Vector *p, Vector *out) {
  Vector t, r;
  DQGetTranslation(dq, &t);
  QRotate(&dq->real, p, &r);
  out->x = r.x + t.x;
  out->y = r.y + t.y;
  out->z = r.z + t.z;
}

void DQWeightedSum(DQ *out, const float *weights, const DQ *dqs,
                   unsigned count) {
  if (count == 0) {
    /* Nothing to blend: the identity transform. */
    DQIdent(out);
    // DQIdent leaves the flag at 0, so it is raised here to match the other exit, where
    // DQNormalize sets it.
    out->normalized = 1;
    return;
  }
  /* Members whose rotation lies in the other hemisphere than the first's
  ** are blended with a negated weight (the same rotation, other sign). */
  float sign[64];
  sign[0] = 1.0f;
  // count is at least 1 here, so count - 1 cannot wrap. The table covers indices 0 to 63: a count
  // of 100 gives 63, and members from 64 on keep their weight as passed.
  unsigned flipped = count - 1 < 63 ? count - 1 : 63;
  for (unsigned k = 1; k <= flipped; k++) {
    float d = (float)QDot(&dqs[k].real, &dqs[0].real);
    sign[k] = d < 0.0f ? -1.0f : 1.0f;
  }

  // The sum is built in a local and stored last, so out may be one of the members. The weights
  // need not add up to 1, since the final normalization divides out the overall scale.
  DQ sum;
  DQScale(&dqs[0], &sum, weights[0]);
  for (unsigned k = 1; k < count; k++) {
    float wk = weights[k];
    if (k < 64)
      wk = wk * sign[k];
    DQ part;
    DQScale(&dqs[k], &part, wk);
    DQAdd(&sum, &part, &sum);
  }
  DQNormalize(&sum);
  *out = sum;
}

// real times its conjugate is (0, 0, 0, |real|^2), so the value returned is the squared length of
// real: (0, 0, 0, 2) gives 4. The dual part does not enter.
double DQNorm(const DQ *dq) {
  Quaternion c, p;
  QuaternionConjugate(&dq->real, &c);
  QuaternionMultiply(&dq->real, &c, &p);
  return sqrt(QDot(&p, &p));
}
