/*
** Four-by-four affine transforms: construction, composition, inversion,
** point transforms, decomposition into scale, shear, rotation and
** translation, and mirroring.
**
** Matrix4 acts on row vectors (p' = p M) with the translation in row 3.
** Composition goes through a routine slot that holds the plain routine at
** load; math start-up points it at the AVX routine (matrix4avx.cpp) when the
** processor and the system support AVX.
*/
#include <brevik/matrix4.h>
#include <brevik/matrix.h>
#include <brevik/db.h>
#include <brevik/sysinfo.h>

#include <math.h>
#include <string.h>

#include "startup_hooks.h"

typedef void (*Matrix4ComposeFn)(Matrix4 *m, const Matrix4 *n);

/* The composition slot: written at most once, by Matrix4ComposeInstall
** during math start-up, before any caller can compose. */
static Matrix4ComposeFn composeSlot = Matrix4ComposePlain;

void Matrix4ComposeInstall(void) {
  composeSlot = SystemHasAVX() ? Matrix4ComposeAVX : Matrix4ComposePlain;
}

/* ---- small vector helpers on rows of three doubles ----------------------- */

static inline double Dot3(const double a[3], const double b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static inline void Cross3(double out[3], const double a[3], const double b[3]) {
  double x = a[1] * b[2] - a[2] * b[1];
  double y = a[2] * b[0] - a[0] * b[2];
  double z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

/* Normalises v when its squared length is > 0; returns the former length. */
static inline double Normalize3(double v[3]) {
  double sq = Dot3(v, v);
  if (!(sq > 0.0))
    return 0.0;
  double len = sqrt(sq);
  v[0] /= len;
  v[1] /= len;
  v[2] /= len;
  return len;
}

/* v -= s w */
static inline void SubScaled3(double v[3], double s, const double w[3]) {
  v[0] -= s * w[0];
  v[1] -= s * w[1];
  v[2] -= s * w[2];
}

/* ---- construction and access ---------------------------------------------- */

void Matrix4Ident(Matrix4 *m) {
  memset(m, 0, sizeof *m);
  m->m[0][0] = m->m[1][1] = m->m[2][2] = m->m[3][3] = 1.0;
}

int Matrix4IsIdent(const Matrix4 *m) {
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      if (!(m->m[r][c] == (r == c ? 1.0 : 0.0)))
        return 0;
  return 1;
}

void Matrix4Copy(Matrix4 *dst, const Matrix4 *src) {
  if (dst != src)
    memcpy(dst, src, sizeof *dst);
}

int Matrix4Equal(const Matrix4 *a, const Matrix4 *b, double *sumSq) {
  double sum = 0.0;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      if (DCompare(a->m[r][c], b->m[r][c]) != 0) {
        double d = a->m[r][c] - b->m[r][c];
        sum += d * d;
      }
  if (sumSq)
    *sumSq = sum;
  return sum == 0.0;
}

void Matrix4CreateRotation(Matrix4 *m, double angle, int axis) {
  Matrix4Ident(m);
  if (angle == 0.0 || axis < 0 || axis > 2)
    return;
  /* The two axes that turn, in the order whose (a, b) element takes sin. */
  static const int pair[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  int a = pair[axis][0], b = pair[axis][1];
  double c = cos(angle), s = sin(angle);
  m->m[a][a] = c;
  m->m[b][b] = c;
  m->m[a][b] = s;
  m->m[b][a] = -s;
}

void Matrix4CreateTranslation(Matrix4 *m, const Vector *t) {
  Matrix4Ident(m);
  m->m[3][0] = t->x;
  m->m[3][1] = t->y;
  m->m[3][2] = t->z;
}

void Matrix4CreateScale(Matrix4 *m, const Vector *s) {
  Matrix4Ident(m);
  m->m[0][0] = s->x;
  m->m[1][1] = s->y;
  m->m[2][2] = s->z;
}

void Matrix4Interpolate(Matrix4 *out, const Matrix4 *a, const Matrix4 *b,
                        double t) {
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      out->m[r][c] = a->m[r][c] + (b->m[r][c] - a->m[r][c]) * t;
}

void Matrix4GetSubMatrix(Matrix *out, const Matrix4 *m, int transpose) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      out->m[r][c] = transpose ? m->m[c][r] : m->m[r][c];
}

void Matrix4SetSubMatrix(Matrix4 *m, const Matrix *in, int transpose) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      m->m[r][c] = transpose ? in->m[c][r] : in->m[r][c];
}

void Matrix4GetTranslation(Vector *out, const Matrix4 *m) {
  out->x = m->m[3][0];
  out->y = m->m[3][1];
  out->z = m->m[3][2];
}

void Matrix4SetTranslation(Matrix4 *m, const Vector *t) {
  m->m[3][0] = t->x;
  m->m[3][1] = t->y;
  m->m[3][2] = t->z;
}

void Matrix4GetScale(Vector *out, const Matrix4 *m) {
  out->x = m->m[0][0];
  out->y = m->m[1][1];
  out->z = m->m[2][2];
}

void Matrix4GetShear(Vector *out, const Matrix4 *m) {
  out->x = m->m[1][0];
  out->y = m->m[2][0];
  out->z = m->m[2][1];
}

void Matrix4Transpose(Matrix4 *m) {
  for (int r = 0; r < 4; r++)
    for (int c = r + 1; c < 4; c++) {
      double t = m->m[r][c];
      m->m[r][c] = m->m[c][r];
      m->m[c][r] = t;
    }
}

void Matrix4InvertTranslation(Matrix4 *m) {
  m->m[3][0] = -m->m[3][0];
  m->m[3][1] = -m->m[3][1];
  m->m[3][2] = -m->m[3][2];
}

/* ---- composition ------------------------------------------------------------ */

void Matrix4ComposePlain(Matrix4 *m, const Matrix4 *n) {
  Matrix4 out;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      out.m[r][c] = ((m->m[r][0] * n->m[0][c] + m->m[r][1] * n->m[1][c]) +
                     m->m[r][2] * n->m[2][c]) +
                    m->m[r][3] * n->m[3][c];
  *m = out;
}

void Matrix4Compose(Matrix4 *m, const Matrix4 *n) {
  composeSlot(m, n);
}

int Matrix4CompInv(Matrix4 *m, const Matrix4 *n) {
  Matrix4 inv = *n;
  if (!Matrix4Invert(&inv))
    return 0;
  Matrix4Compose(m, &inv);
  return 1;
}

/* ---- inversion ---------------------------------------------------------------- */

int Matrix4Invert(Matrix4 *m) {
  const double(*a)[4] = m->m;
  /* 2x2 minors of rows 0 and 1 (s) and of rows 2 and 3 (c); the
  ** determinant is the Laplace expansion over complementary pairs. */
  double s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
  double s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
  double s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
  double s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
  double s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
  double s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];

  double c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
  double c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
  double c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
  double c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
  double c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
  double c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];

  double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  if (!(fabs(det) > 1e-24))
    return 0;

  Matrix4 b;
  b.m[0][0] = (a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3) / det;
  b.m[0][1] = (-a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3) / det;
  b.m[0][2] = (a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3) / det;
  b.m[0][3] = (-a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3) / det;

  b.m[1][0] = (-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1) / det;
  b.m[1][1] = (a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1) / det;
  b.m[1][2] = (-a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1) / det;
  b.m[1][3] = (a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1) / det;

  b.m[2][0] = (a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0) / det;
  b.m[2][1] = (-a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0) / det;
  b.m[2][2] = (a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0) / det;
  b.m[2][3] = (-a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0) / det;

  b.m[3][0] = (-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0) / det;
  b.m[3][1] = (a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0) / det;
  b.m[3][2] = (-a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0) / det;
  b.m[3][3] = (a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0) / det;

  *m = b;
  return 1;
}

int Matrix4CopyInv(Matrix4 *dst, const Matrix4 *src) {
  Matrix4Copy(dst, src);
  return Matrix4Invert(dst);
}

/* ---- point transforms ------------------------------------------------------- */

/* r = (x, y, z, 1) m, the perspective column ignored. */
static inline void RowTransform(double r[3], const Matrix4 *m, double x,
                                double y, double z) {
  for (int c = 0; c < 3; c++)
    r[c] = x * m->m[0][c] + y * m->m[1][c] + z * m->m[2][c] + m->m[3][c];
}

void Matrix4Multiply(Vector *out, const Matrix4 *m, const Vector *p) {
  double r[3];
  RowTransform(r, m, p->x, p->y, p->z);
  out->x = r[0];
  out->y = r[1];
  out->z = r[2];
}

void Matrix4MultiplyF(FVector *out, const Matrix4 *m, const FVector *p) {
  double r[3];
  RowTransform(r, m, p->x, p->y, p->z);
  out->x = (float)r[0];
  out->y = (float)r[1];
  out->z = (float)r[2];
}

/* ---- decomposition ------------------------------------------------------------- */

/* Scale x, shear xy and scale y from rows 0 and 1 (rows normalised, row 1
** made perpendicular to row 0). */
static void DecomposeRows01(double r[3][3], double out[12]) {
  out[0] = Normalize3(r[0]);
  out[3] = Dot3(r[0], r[1]);
  SubScaled3(r[1], out[3], r[0]);
  out[1] = Normalize3(r[1]);
  out[3] /= out[1];
}

/* Shears xz, yz and scale z from row 2 against the unit rows 0 and 1. */
static void DecomposeRow2(double r[3][3], double out[12]) {
  out[4] = Dot3(r[0], r[2]);
  SubScaled3(r[2], out[4], r[0]);
  out[5] = Dot3(r[1], r[2]);
  SubScaled3(r[2], out[5], r[1]);
  out[2] = Normalize3(r[2]);
  out[4] /= out[2];
  out[5] /= out[2];
}

/* One non-zero row k (already unit): builds the two missing rows from a
** reference axis that is not parallel to it. */
static void DecomposeOneRow(double r[3][3], int k) {
  double h[3] = {0.0, 0.0, 0.0};
  switch (k) {
  case 0: /* Y, or -X / +X when row 0 is (anti)parallel to Y */
    if (DCompare(r[0][1], 1.0) == 0)
      h[0] = -1.0;
    else if (DCompare(r[0][1], -1.0) == 0)
      h[0] = 1.0;
    else
      h[1] = 1.0;
    Cross3(r[2], r[0], h);
    Cross3(r[1], r[2], r[0]);
    break;
  case 1: /* Z, or -Y / +Y */
    if (DCompare(r[1][2], 1.0) == 0)
      h[1] = -1.0;
    else if (DCompare(r[1][2], -1.0) == 0)
      h[1] = 1.0;
    else
      h[2] = 1.0;
    Cross3(r[0], r[1], h);
    Cross3(r[2], r[0], r[1]);
    break;
  default: /* -Y, or +Z / -Z */
    if (DCompare(r[2][1], 1.0) == 0)
      h[2] = 1.0;
    else if (DCompare(r[2][1], -1.0) == 0)
      h[2] = -1.0;
    else
      h[1] = -1.0;
    Cross3(r[0], r[2], h);
    Cross3(r[1], r[2], r[0]);
    break;
  }
}

/* Triple product a . (b x c). */
static double Triple3(const double a[3], const double b[3], const double c[3]) {
  double x[3];
  Cross3(x, b, c);
  return Dot3(a, x);
}

int Matrix4Decompose(const Matrix4 *m, double out[12], int order) {
  if (m->m[3][3] == 0.0)
    return 0;
  for (int i = 0; i < 12; i++)
    out[i] = 0.0;
  const int32_t *axes = RotationOrder(order);
  if (!axes)
    return 0; /* no such rotation order */
  if (m->m[0][3] != 0.0 || m->m[1][3] != 0.0 || m->m[2][3] != 0.0)
    return 0;
  for (int i = 0; i < 16; i++)
    if (!isfinite(m->m[i / 4][i % 4]))
      return 0; /* nothing to decompose in a NaN or an infinity */

  out[9] = m->m[3][0];
  out[10] = m->m[3][1];
  out[11] = m->m[3][2];

  double r[3][3];
  double len[3];
  int nonZero = 0;
  for (int i = 0; i < 3; i++) {
    r[i][0] = m->m[i][0];
    r[i][1] = m->m[i][1];
    r[i][2] = m->m[i][2];
    len[i] = sqrt(Dot3(r[i], r[i]));
    if (len[i] != 0.0)
      nonZero++;
  }

  if (nonZero == 3) {
    DecomposeRows01(r, out);
    DecomposeRow2(r, out);
  } else {
    if (nonZero == 0 || !DBtest("enableZeroScales"))
      return 1;
    if (nonZero == 2) {
      if (len[2] == 0.0) {
        DecomposeRows01(r, out);
        Cross3(r[2], r[0], r[1]);
        Normalize3(r[2]);
      } else if (len[1] == 0.0) {
        out[0] = Normalize3(r[0]);
        Cross3(r[1], r[2], r[0]);
        Normalize3(r[1]);
        DecomposeRow2(r, out);
      } else {
        Cross3(r[0], r[1], r[2]);
        Normalize3(r[0]);
        out[1] = Normalize3(r[1]);
        DecomposeRow2(r, out);
      }
    } else {
      int k = len[0] != 0.0 ? 0 : (len[1] != 0.0 ? 1 : 2);
      out[k] = Normalize3(r[k]);
      DecomposeOneRow(r, k);
    }
  }

  /* Handedness: a mirrored part is carried by a negative scale.  Turning
  ** row k round also turns the sign of the shears that couple it to the
  ** other rows (xy for rows 0 and 1, xz for 0 and 2, yz for 1 and 2), so
  ** that scale, shear and rotation still rebuild m. */
  static const int shearOf[3][2] = {{3, 4}, {3, 5}, {4, 5}};
  for (int k = 0; k < 3; k++) {
    if (!(Triple3(r[k], r[(k + 1) % 3], r[(k + 2) % 3]) < 0.0))
      continue;
    for (int c = 0; c < 3; c++)
      r[k][c] = -r[k][c];
    out[k] = -out[k];
    out[shearOf[k][0]] = -out[shearOf[k][0]];
    out[shearOf[k][1]] = -out[shearOf[k][1]];
  }

  /* Rotation: the rows are the row-vector rotation; its transpose (A[a][b] =
  ** component a of row b) is the column form that MatrixToEuler reads. */
  Matrix A;
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++)
      A.m[a][b] = r[b][a];
  double ang[3];
  MatrixToEuler(&A, axes[0], axes[1], axes[2], 0, ang);
  out[6 + axes[0]] = ang[0];
  out[6 + axes[1]] = ang[1];
  out[6 + axes[2]] = ang[2];
  return 1;
}

/* ---- mirroring ---------------------------------------------------------------- */

void Matrix4Mirror(Matrix4 *m, const Matrix4 *frame, int axis, int keepHanded,
                   unsigned mode) {
  if (mode == 3)
    return;
  if (axis < 0)
    axis = 0;
  if (axis > 2)
    axis = 2;

  if (frame) {
    /* Without an inverse there is no frame to mirror in: leave m as it is
    ** rather than mirror in a meaningless one. */
    if (!Matrix4CompInv(m, frame))
      return;
  }

  if (mode == 0 || mode == 1)
    m->m[3][axis] = -m->m[3][axis];

  if (mode == 0 || mode == 2) {
    m->m[0][axis] = -m->m[0][axis];
    m->m[1][axis] = -m->m[1][axis];
    m->m[2][axis] = -m->m[2][axis];
    if (keepHanded) {
      const int a = (axis + 1) % 3, b = (axis + 2) % 3;
      double *row = m->m[axis];
      double former = sqrt(Dot3(row, row));
      double x[3];
      Cross3(x, m->m[a], m->m[b]);
      if (former != 0.0) {
        double l = sqrt(Dot3(x, x));
        if (l > 0.0) {
          x[0] *= former / l;
          x[1] *= former / l;
          x[2] *= former / l;
        }
      }
      row[0] = x[0];
      row[1] = x[1];
      row[2] = x[2];
    }
  }

  if (frame)
    Matrix4Compose(m, frame);
}
