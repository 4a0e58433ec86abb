/*
** 2x2 and 3x3 matrices: building, composing, rotating, inverting, Euler
** angles and eigen-decomposition.
**
** Matrices act on column vectors; composing M with N yields N M (M applied
** first).  All functions are pure apart from their outputs; none allocates
** or raises.
*/
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/quaternion.h>
#include <brevik/vector.h>
#include "umath_internal.h"

/* The cyclic pair of each axis: the row of the -sin element, then the other. */
static const int kCyclic[3][2] = {{1, 2}, {2, 0}, {0, 1}};

/* The axes (first, second, third) of the six rotation orders. */
static const int32_t kRotationOrders[6][3] = {
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

/* MatrixInvert refuses a matrix whose row-equilibrated condition number
** times the double epsilon reaches this bound: its inverse would carry a
** relative error above about 1e-3, which in practice means the matrix is
** singular and only rounding made it invertible. */
static const double kInvertCondLimit = 1.0 / 1024.0;
static const double kDoubleEps = 2.220446049250313e-16;

/* ---- 2x2 ----------------------------------------------------------------- */

void Matrix2DIdent(Matrix2D *m) {
  m->m00 = 1.0;
  m->m01 = 0.0;
  m->m10 = 0.0;
  m->m11 = 1.0;
}

void Matrix2DCopy(Matrix2D *dst, const Matrix2D *src) { *dst = *src; }

/*
** Matrix2DCompose: m = n m (m applied first, then n).
*/
void Matrix2DCompose(Matrix2D *m, const Matrix2D *n) {
  Matrix2D r;
  r.m00 = n->m00 * m->m00 + n->m01 * m->m10;
  r.m01 = n->m00 * m->m01 + n->m01 * m->m11;
  r.m10 = n->m10 * m->m00 + n->m11 * m->m10;
  r.m11 = n->m10 * m->m01 + n->m11 * m->m11;
  *m = r;
}

/*
** Matrix2DMultiply: out = m in.  out is cleared first, so it must not be the
** same array as in.
*/
void Matrix2DMultiply(double out[2], const Matrix2D *m, const double in[2]) {
  out[0] = 0.0;
  out[1] = 0.0;
  out[0] += m->m00 * in[0];
  out[0] += m->m01 * in[1];
  out[1] += m->m10 * in[0];
  out[1] += m->m11 * in[1];
}

/*
** Matrix2DMultiplyF: out = m in in double precision, the first product
** rounded to float before the second is added; same aliasing rule.
*/
void Matrix2DMultiplyF(float out[2], const Matrix2D *m, const float in[2]) {
  out[0] = 0.0f;
  out[1] = 0.0f;
  out[0] = (float)(m->m00 * in[0]);
  out[0] = (float)(out[0] + m->m01 * in[1]);
  out[1] = (float)(m->m10 * in[0]);
  out[1] = (float)(out[1] + m->m11 * in[1]);
}

/*
** Matrix2DRotate: m = R(angle) m with R = [[c, -s], [s, c]]; nothing for an
** angle of exactly 0.
*/
void Matrix2DRotate(Matrix2D *m, double angle) {
  if (angle == 0.0) return;
  double c = cos(angle), s = sin(angle);
  Matrix2D r = {c, -s, s, c};
  Matrix2DCompose(m, &r);
}

/*
** Matrix2DScale: row 0 times s[0], row 1 times s[1].
*/
void Matrix2DScale(Matrix2D *m, const double s[2]) {
  m->m00 *= s[0];
  m->m01 *= s[0];
  m->m10 *= s[1];
  m->m11 *= s[1];
}

void Matrix2DTranspose(Matrix2D *m) {
  double t = m->m01;
  m->m01 = m->m10;
  m->m10 = t;
}

/*
** Matrix2DInvert: dst = inverse of src and 1; 0 with dst untouched when the
** determinant is exactly 0.  dst may be src.
*/
int Matrix2DInvert(Matrix2D *dst, const Matrix2D *src) {
  double det = src->m00 * src->m11 - src->m01 * src->m10;
  if (det == 0.0) return 0;
  Matrix2D r = {src->m11 / det, -src->m01 / det, -src->m10 / det,
                src->m00 / det};
  *dst = r;
  return 1;
}

/* ---- 3x3 basics ---------------------------------------------------------- */

void MatrixIdent(Matrix *m) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) m->m[r][c] = r == c ? 1.0 : 0.0;
}

/*
** MatrixIsIdent: 1 only when every element equals the identity's exactly.
*/
int MatrixIsIdent(const Matrix *m) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      if (!(m->m[r][c] == (r == c ? 1.0 : 0.0))) return 0;
  return 1;
}

void MatrixCopy(Matrix *dst, const Matrix *src) { *dst = *src; }

/*
** MatrixEqual: 1 when every element pair is tolerance-equal (a NaN pair
** counts as equal).  sumSq, when given, receives the sum of the squared
** differences of the pairs that are not.
*/
int MatrixEqual(const Matrix *a, const Matrix *b, double *sumSq) {
  double sum = 0.0;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      if (DCompare(a->m[r][c], b->m[r][c]) != 0) {
        double d = a->m[r][c] - b->m[r][c];
        sum += d * d;
      }
  if (sumSq) *sumSq = sum;
  return sum == 0.0;
}

/*
** MatrixFromXYZ: the columns of m become x, y and z.
*/
void MatrixFromXYZ(Matrix *m, const Vector *x, const Vector *y,
                   const Vector *z) {
  const Vector *col[3] = {x, y, z};
  for (int c = 0; c < 3; c++) {
    m->m[0][c] = col[c]->x;
    m->m[1][c] = col[c]->y;
    m->m[2][c] = col[c]->z;
  }
}

void MatrixFromXYZF(Matrix *m, const FVector *x, const FVector *y,
                    const FVector *z) {
  Vector dx = VFromF(x), dy = VFromF(y), dz = VFromF(z);
  MatrixFromXYZ(m, &dx, &dy, &dz);
}

/*
** MatrixToXYZ: the three columns of m.
*/
void MatrixToXYZ(const Matrix *m, Vector *x, Vector *y, Vector *z) {
  Vector *col[3] = {x, y, z};
  Matrix t = *m; /* the outputs may overlap m */
  for (int c = 0; c < 3; c++) {
    col[c]->x = t.m[0][c];
    col[c]->y = t.m[1][c];
    col[c]->z = t.m[2][c];
  }
}

void MatrixToXYZF(const Matrix *m, FVector *x, FVector *y, FVector *z) {
  Vector dx, dy, dz;
  MatrixToXYZ(m, &dx, &dy, &dz);
  *x = FVFromV(&dx);
  *y = FVFromV(&dy);
  *z = FVFromV(&dz);
}

static inline double RowLength(const Matrix *m, int r) {
  return sqrt(m->m[r][0] * m->m[r][0] + m->m[r][1] * m->m[r][1] +
              m->m[r][2] * m->m[r][2]);
}

/*
** MatrixIsUnity: 1 when every row length lies within eps of 1, the bound
** included.
*/
int MatrixIsUnity(const Matrix *m, double eps) {
  for (int r = 0; r < 3; r++)
    if (!(fabs(RowLength(m, r) - 1.0) <= eps)) return 0;
  return 1;
}

/*
** MatrixInterpolate: out = a + (b - a) t element by element (out may be a
** or b).
*/
void MatrixInterpolate(Matrix *out, const Matrix *a, const Matrix *b,
                       double t) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      out->m[r][c] = a->m[r][c] + (b->m[r][c] - a->m[r][c]) * t;
}

/*
** MatrixCompose: m = n m, so that the result applies m first, then n.
*/
void MatrixCompose(Matrix *m, const Matrix *n) {
  Matrix r;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      r.m[i][j] = n->m[i][0] * m->m[0][j] + n->m[i][1] * m->m[1][j] +
                  n->m[i][2] * m->m[2][j];
  *m = r;
}

/*
** MatrixMultiplyF: out = m in in double precision (out may be in).
*/
void MatrixMultiplyF(FVector *out, const Matrix *m, const FVector *in) {
  Vector v = VFromF(in);
  Vector r = MatrixApply(m, &v);
  *out = FVFromV(&r);
}

/*
** MatrixRotate: m = R_axis(angle) m for axis 0, 1 or 2; nothing for an angle
** of exactly 0 or another axis code.
*/
void MatrixRotate(Matrix *m, double angle, int axis) {
  if (angle == 0.0 || axis < 0 || axis > 2) return;
  int a = kCyclic[axis][0], b = kCyclic[axis][1];
  double c = cos(angle), s = sin(angle);
  Matrix R;
  MatrixIdent(&R);
  R.m[a][a] = c;
  R.m[b][b] = c;
  R.m[a][b] = -s;
  R.m[b][a] = s;
  MatrixCompose(m, &R);
}

/*
** MatrixScale: row r times component r of s.
*/
void MatrixScale(Matrix *m, const Vector *s) {
  double f[3] = {s->x, s->y, s->z};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) m->m[r][c] *= f[r];
}

/*
** MatrixMaxLength: the largest row length.
*/
double MatrixMaxLength(const Matrix *m) {
  double best = RowLength(m, 0);
  for (int r = 1; r < 3; r++) {
    double l = RowLength(m, r);
    if (l > best) best = l;
  }
  return best;
}

/*
** MatrixAxisRotation: m = the rotation about the unit axis n by the angle
** whose sine and cosine are given.
*/
void MatrixAxisRotation(Matrix *m, const Vector *n, double s, double c) {
  double x = n->x, y = n->y, z = n->z, t = 1.0 - c;
  m->m[0][0] = t * x * x + c;
  m->m[0][1] = t * x * y - z * s;
  m->m[0][2] = t * x * z + y * s;
  m->m[1][0] = t * x * y + z * s;
  m->m[1][1] = t * y * y + c;
  m->m[1][2] = t * y * z - x * s;
  m->m[2][0] = t * x * z - y * s;
  m->m[2][1] = t * y * z + x * s;
  m->m[2][2] = t * z * z + c;
}

/*
** MatrixHPB: m = R_y(heading) R_x(pitch) R_z(bank), hpb = (heading, pitch,
** bank); each exactly zero angle is skipped.
*/
void MatrixHPB(Matrix *m, const Vector *hpb) {
  MatrixIdent(m);
  MatrixRotate(m, hpb->z, 2);
  MatrixRotate(m, hpb->y, 0);
  MatrixRotate(m, hpb->x, 1);
}

/*
** MatrixToHPB: heading, pitch and bank of a rotation R_y R_x R_z.  The sine
** of the pitch is clamped to [-1, 1], so rounding in a matrix at a pitch of
** +-pi/2 gives +-pi/2 rather than NaN.
*/
void MatrixToHPB(Vector *hpb, const Matrix *m) {
  double sp = -m->m[1][2];
  sp = sp < -1.0 ? -1.0 : (sp > 1.0 ? 1.0 : sp);
  double h = atan2(m->m[0][2], m->m[2][2]);
  double b = atan2(m->m[1][0], m->m[1][1]);
  hpb->x = h;
  hpb->y = asin(sp);
  hpb->z = b;
}

/* The rotation turning from onto to, its angle scaled by fraction. */
static void VectorRotation(Matrix *m, const double from[3], const double to[3],
                           double fraction) {
  if (DVecEqual(from, to, 3)) {
    MatrixIdent(m);
    return;
  }
  Vector f = VFromArray(from), t = VFromArray(to);
  double angle = AngleVectors(&f, &t) * fraction;
  if (DCompare(angle, 0.0) == 0) {
    MatrixIdent(m);
    return;
  }
  Vector w = VCross(&t, &f);
  double ww = VDot(&w, &w);
  /* Opposite directions (the cross product no more than rounding noise):
  ** a half turn, scaled by fraction, about an axis perpendicular to them:
  ** Y wherever it is, else Y or X with its part along from taken away. */
  if (!(ww > 1e-24 * VDot(&f, &f) * VDot(&t, &t))) {
    Vector u = f, y = {0.0, 1.0, 0.0}, x = {1.0, 0.0, 0.0};
    VUnitIfNonZero(&u);
    const Vector *ref = fabs(u.y) < 0.9 ? &y : &x;
    w = VAddScaled(ref, &u, -VDot(ref, &u));
    ww = VDot(&w, &w);
    if (VDot(&u, &u) > 0.0) angle = M_PI * fraction;
  }
  double h = 0.5 * angle, sh = sin(h), l = sqrt(ww);
  Quaternion q;
  q.x = w.x / l * sh;
  q.y = w.y / l * sh;
  q.z = w.z / l * sh;
  q.w = cos(h);
  QuaternionNormalize(&q, &q);
  /* The row form of the quaternion's rotation: with the axis to x from it
  ** turns from onto to. */
  QuaternionToMatrix(&q, m);
}

/*
** MatrixVectorRotation: m = the rotation that turns the direction of from
** onto that of to (m from/|from| = to/|to|); the identity for tolerance-
** equal vectors or a negligible angle; for opposite ones a half turn about
** an axis perpendicular to them (Y when Y is).
*/
void MatrixVectorRotation(Matrix *m, const double from[3], const double to[3]) {
  VectorRotation(m, from, to, 1.0);
}

/*
** MatrixVectorRotationStep: the same rotation with its angle multiplied by
** fraction (1 gives MatrixVectorRotation).
*/
void MatrixVectorRotationStep(Matrix *m, const double from[3],
                              const double to[3], float fraction) {
  VectorRotation(m, from, to, (double)fraction);
}

/*
** MatrixNormalize: orthonormalises the rows: row 0 normalised, row 1 made
** perpendicular to it and normalised (each only when non-zero), row 2 =
** row 0 x row 1.
*/
void MatrixNormalize(Matrix *m) {
  Vector r0 = VFromArray(m->m[0]), r1 = VFromArray(m->m[1]);
  VUnitIfNonZero(&r0);
  r1 = VAddScaled(&r1, &r0, -VDot(&r1, &r0));
  VUnitIfNonZero(&r1);
  Vector r2 = VCross(&r0, &r1);
  const Vector *rows[3] = {&r0, &r1, &r2};
  for (int r = 0; r < 3; r++) {
    m->m[r][0] = rows[r]->x;
    m->m[r][1] = rows[r]->y;
    m->m[r][2] = rows[r]->z;
  }
}

void MatrixTranspose(Matrix *m) {
  for (int r = 0; r < 3; r++)
    for (int c = r + 1; c < 3; c++) {
      double t = m->m[r][c];
      m->m[r][c] = m->m[c][r];
      m->m[c][r] = t;
    }
}

/*
** MatrixHandedness: 1 when the determinant (expanded along column 2) is
** negative, else 0.
*/
int MatrixHandedness(const Matrix *m) {
  const double(*a)[3] = m->m;
  double det = a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]) -
               a[1][2] * (a[0][0] * a[2][1] - a[0][1] * a[2][0]) +
               a[2][2] * (a[0][0] * a[1][1] - a[0][1] * a[1][0]);
  return det < 0.0;
}

/* ---- Inversion ----------------------------------------------------------- */

/*
** MatrixLUDecompose: Crout's decomposition with implicit partial pivoting
** (each row scaled by its largest element).  Returns 0 when a row is
** entirely zero (a may then be partly changed), else 1; a zero pivot is
** replaced by 1e-20, so a singular matrix decomposes.
*/
int MatrixLUDecompose(double a[3][3], int16_t index[3]) {
  double scale[3];
  for (int i = 0; i < 3; i++) {
    double big = 0.0;
    for (int j = 0; j < 3; j++) {
      double v = fabs(a[i][j]);
      if (v > big) big = v;
    }
    if (big == 0.0) return 0;
    scale[i] = 1.0 / big;
  }
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < j; i++) {
      double sum = a[i][j];
      for (int l = 0; l < i; l++) sum -= a[i][l] * a[l][j];
      a[i][j] = sum;
    }
    double big = 0.0;
    int imax = j;
    for (int i = j; i < 3; i++) {
      double sum = a[i][j];
      for (int l = 0; l < j; l++) sum -= a[i][l] * a[l][j];
      a[i][j] = sum;
      double v = scale[i] * fabs(sum);
      if (v > big) {
        big = v;
        imax = i;
      }
    }
    if (imax != j) {
      for (int l = 0; l < 3; l++) {
        double t = a[imax][l];
        a[imax][l] = a[j][l];
        a[j][l] = t;
      }
      scale[imax] = scale[j];
    }
    index[j] = (int16_t)imax;
    if (a[j][j] == 0.0) a[j][j] = 1e-20;
    if (j < 2)
      for (int i = j + 1; i < 3; i++) a[i][j] /= a[j][j];
  }
  return 1;
}

/* Solves L U X = P I for the decomposition of MatrixLUDecompose: the
** forward substitution with the pivot permutation, then the back
** substitution, on all three unit columns at once (row by row, so each
** element sees the same operations as a column-by-column solve). */
static void LUSolveIdentity(const double a[3][3], const int16_t index[3],
                            double x[3][3]) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) x[r][c] = r == c ? 1.0 : 0.0;
  for (int i = 0; i < 3; i++) {
    int ip = index[i];
    double row[3] = {x[ip][0], x[ip][1], x[ip][2]};
    for (int c = 0; c < 3; c++) x[ip][c] = x[i][c];
    for (int j = 0; j < i; j++)
      for (int c = 0; c < 3; c++) row[c] -= a[i][j] * x[j][c];
    for (int c = 0; c < 3; c++) x[i][c] = row[c];
  }
  for (int i = 2; i >= 0; i--) {
    double row[3] = {x[i][0], x[i][1], x[i][2]};
    for (int j = i + 1; j < 3; j++)
      for (int c = 0; c < 3; c++) row[c] -= a[i][j] * x[j][c];
    for (int c = 0; c < 3; c++) x[i][c] = row[c] / a[i][i];
  }
}

/* Condition number of the row-equilibrated matrix D m (D scaling each row
** by its largest element) in the infinity norm, from m and its inverse x:
** ||D m|| ||x D^-1||.  Invariant under row scaling, so badly scaled but
** regular matrices keep a small value. */
static double EquilibratedCondition(const double m[3][3], const Matrix *x) {
  double rowMax[3], nm = 0.0, nx = 0.0;
  for (int r = 0; r < 3; r++) {
    double big = 0.0, sum = 0.0;
    for (int c = 0; c < 3; c++) {
      double v = fabs(m[r][c]);
      if (v > big) big = v;
      sum += v;
    }
    rowMax[r] = big;
    double q = sum / big;
    if (q > nm) nm = q;
  }
  for (int r = 0; r < 3; r++) {
    double sum = 0.0;
    for (int c = 0; c < 3; c++) sum += fabs(x->m[r][c]) * rowMax[c];
    if (!(sum <= nx)) nx = sum; /* a NaN sum propagates */
  }
  return nm * nx;
}

/*
** MatrixInvert: out = inverse of in (out may be in) and 1.  Returns 0 with
** out untouched when in has a zero row, or when it is singular to working
** precision: the condition number of the row-equilibrated matrix is so
** large (or not finite) that the inverse would be dominated by rounding.
*/
int MatrixInvert(Matrix *out, const Matrix *in) {
  double a[3][3];
  int16_t index[3];
  memcpy(a, in->m, sizeof a);
  if (!MatrixLUDecompose(a, index)) return 0;
  Matrix r;
  LUSolveIdentity(a, index, r.m);
  if (!(EquilibratedCondition(in->m, &r) * kDoubleEps < kInvertCondLimit))
    return 0;
  *out = r;
  return 1;
}

/* ---- Euler angles -------------------------------------------------------- */

/*
** RotationOrder: the axis codes (first, second, third) of rotation order 0
** to 5; null for any other code.
*/
const int32_t *RotationOrder(int order) {
  if (order < 0 || order > 5) return NULL;
  return kRotationOrders[order];
}

/*
** MatrixToEuler: angles (x, y, z) about the distinct axes i, j, k with
** m = R_k(z) R_j(y) R_i(x) for a middle angle inside (-pi/2, pi/2); at the
** pole (cos y below 2^-48) z is 0.  With swap non-zero out = (z, y, x).
** Axis codes outside 0..2 leave out untouched.
*/
void MatrixToEuler(const Matrix *mat, int i, int j, int k, int swap,
                   double out[3]) {
  if (i < 0 || i > 2 || j < 0 || j > 2 || k < 0 || k > 2) return;
  const double(*m)[3] = mat->m;
  double cy = sqrt(m[i][i] * m[i][i] + m[j][i] * m[j][i]);
  double x, y, z;
  if (cy > 3.552713678800501e-15) {
    x = atan2(m[k][j], m[k][k]);
    y = atan2(-m[k][i], cy);
    z = atan2(m[j][i], m[i][i]);
  } else {
    x = atan2(-m[j][k], m[j][j]);
    y = atan2(-m[k][i], cy);
    z = 0.0;
  }
  if ((i == 0 && j == 2) || (i == 1 && j == 0) || (i == 2 && j == 1)) {
    x = -x;
    y = -y;
    z = -z;
  }
  out[0] = swap ? z : x;
  out[1] = y;
  out[2] = swap ? x : z;
}

/*
** MatrixEulerError: the sum over the nine elements of the squared difference
** between target and the transpose of R_c R_b R_a, (a, b, c) the axes of
** order and the angles indexed by axis, angles[index] raised by delta on a
** copy.  An exactly zero angle contributes no rotation.  Never negative; 0
** exactly when the matrices agree.
*/
double MatrixEulerError(const int32_t order[3], const Matrix *target,
                        const double angles[3], int index, double delta) {
  double ang[3] = {angles[0], angles[1], angles[2]};
  if (index >= 0 && index < 3) ang[index] += delta;
  Matrix R;
  MatrixIdent(&R);
  for (int n = 0; n < 3; n++) {
    int a = order[n];
    if (a >= 0 && a < 3) MatrixRotate(&R, ang[a], a);
  }
  double sum = 0.0;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      double d = target->m[r][c] - R.m[c][r];
      sum += d * d;
    }
  return sum;
}

/*
** MatrixUpdateEuler: refines angles (indexed by axis) in place so that the
** rotation of the order matches m, by steps along the largest central
** difference of the error, for up to 1024 iterations or until the error is
** at most 1e-6.  Returns the error of the final angles; an order outside 0
** to 5 returns -1 and leaves the angles.
*/
double MatrixUpdateEuler(const Matrix *m, double angles[3], int order) {
  const int32_t *ord = RotationOrder(order);
  if (!ord) return -1.0;
  Matrix target = *m;
  MatrixTranspose(&target);
  double err;
  for (int it = 1;; it++) {
    err = MatrixEulerError(ord, &target, angles, 0, 0.0);
    if (err <= 1e-6 || it >= 1024) break;
    double g[3], ag[3];
    for (int n = 0; n < 3; n++) {
      g[n] = MatrixEulerError(ord, &target, angles, n, -0.001) -
             MatrixEulerError(ord, &target, angles, n, 0.001);
      ag[n] = fabs(g[n]);
    }
    int p;
    if (ag[0] > ag[1] && ag[0] > ag[2])
      p = 0;
    else if (ag[1] >= ag[0] && ag[1] > ag[2])
      p = 1;
    else
      p = 2;
    if (g[p] != 0.0) {
      angles[p] += err * 0.002 / g[p];
    } else {
      angles[ord[0]] += 3e-4;
      angles[ord[1]] += 2e-4;
      angles[ord[2]] += 1e-4;
    }
  }
  return err;
}

/* ---- Eigen-decomposition ------------------------------------------------- */

static inline void JacobiRotate(double *g_, double *h_, double s, double tau) {
  double g = *g_, h = *h_;
  *g_ = g - s * (h + g * tau);
  *h_ = h + s * (g - h * tau);
}

/* Cyclic Jacobi method on a 0-based symmetric 3x3 matrix (upper triangle
** read and zeroed): d the eigenvalues, the columns of v the eigenvectors.
** Returns 1 when the off-diagonal sum reaches exactly 0, 0 after maxSweeps;
** counts applied rotations in *rotations. */
static int Jacobi3(double a[3][3], double d[3], double v[3][3], int maxSweeps,
                   int *rotations) {
  double b[3], z[3];
  *rotations = 0;
  for (int p = 0; p < 3; p++) {
    for (int q = 0; q < 3; q++) v[p][q] = p == q ? 1.0 : 0.0;
    b[p] = d[p] = a[p][p];
    z[p] = 0.0;
  }
  for (int sweep = 1; sweep <= maxSweeps; sweep++) {
    double sm = fabs(a[0][1]) + fabs(a[0][2]) + fabs(a[1][2]);
    if (sm == 0.0) return 1;
    double tresh = sweep < 4 ? 0.2 * sm / 9.0 : 0.0;
    for (int p = 0; p < 2; p++) {
      for (int q = p + 1; q < 3; q++) {
        double g = 100.0 * fabs(a[p][q]);
        if (sweep > 4 && fabs(d[p]) + g == fabs(d[p]) &&
            fabs(d[q]) + g == fabs(d[q])) {
          a[p][q] = 0.0;
        } else if (fabs(a[p][q]) > tresh) {
          double h = d[q] - d[p], t;
          if (fabs(h) + g == fabs(h)) {
            t = a[p][q] / h;
          } else {
            double theta = 0.5 * h / a[p][q];
            t = 1.0 / (fabs(theta) + sqrt(1.0 + theta * theta));
            if (theta < 0.0) t = -t;
          }
          double c = 1.0 / sqrt(1.0 + t * t), s = t * c;
          double tau = s / (1.0 + c);
          h = t * a[p][q];
          z[p] -= h;
          z[q] += h;
          d[p] -= h;
          d[q] += h;
          a[p][q] = 0.0;
          for (int j = 0; j < p; j++) JacobiRotate(&a[j][p], &a[j][q], s, tau);
          for (int j = p + 1; j < q; j++)
            JacobiRotate(&a[p][j], &a[j][q], s, tau);
          for (int j = q + 1; j < 3; j++)
            JacobiRotate(&a[p][j], &a[q][j], s, tau);
          for (int j = 0; j < 3; j++) JacobiRotate(&v[j][p], &v[j][q], s, tau);
          ++*rotations;
        }
      }
    }
    for (int p = 0; p < 3; p++) {
      b[p] += z[p];
      d[p] = b[p];
      z[p] = 0.0;
    }
  }
  return 0;
}

/*
** MatrixEigenVectors: eigenvalues (unsorted) and eigenvectors (column n of
** vectors for value n) of the symmetric matrix a, of which only the upper
** triangle is read; its off-diagonal upper elements are zeroed.  Returns 1
** when converged, 2 after 100 sweeps without convergence.
*/
int MatrixEigenVectors(double a[9], double values[3], double vectors[9]) {
  double m[3][3], v[3][3];
  int rotations;
  memcpy(m, a, sizeof m);
  int ok = Jacobi3(m, values, v, 100, &rotations);
  memcpy(a, m, sizeof m);
  memcpy(vectors, v, sizeof v);
  return ok ? 1 : 2;
}

/*
** MatrixJacobiEigen: the same method on 1-based arrays (row and column 0
** unused), at most 50 sweeps, counting the rotations in *rotations.
*/
void MatrixJacobiEigen(double a[4][4], int n, double d[4], double v[4][4],
                       int *rotations) {
  double m[3][3], vv[3][3];
  (void)n;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) m[r][c] = a[r + 1][c + 1];
  Jacobi3(m, d + 1, vv, 50, rotations);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      if (c > r) a[r + 1][c + 1] = m[r][c];
      v[r + 1][c + 1] = vv[r][c];
    }
}

/*
** MatrixMaxEigenVector: the dominant eigenvector by power iteration from
** (1, 1, 1)/sqrt(3).  Returns 1 when value 2^-44 exceeds |value vec_old - y|
** (y = m vec) or when m vec is exactly zero (vec then unchanged), 0 after 200
** iterations.
*/
int MatrixMaxEigenVector(const Matrix *m, Vector *vec, double *value) {
  double r3 = 1.0 / sqrt(3.0);
  Vector v = {r3, r3, r3};
  for (int it = 0; it < 200; it++) {
    Vector y = MatrixApply(m, &v);
    double val = VDot(&v, &y);
    *value = val;
    double yy = VDot(&y, &y);
    if (yy == 0.0) {
      *vec = v;
      return 1;
    }
    Vector old = v;
    double l = sqrt(yy);
    v.x = y.x / l;
    v.y = y.y / l;
    v.z = y.z / l;
    *vec = v;
    Vector res = {val * old.x - y.x, val * old.y - y.y, val * old.z - y.z};
    if (val * 5.684341886080802e-14 > sqrt(VDot(&res, &res))) return 1;
  }
  return 0;
}
