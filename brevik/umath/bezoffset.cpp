/*
** Offset curves of cubic Bezier curves: seven samples of the exact offset
** are fitted by a cubic Bezier whose ends are the offset ends and whose end
** tangents keep the source's directions (least squares with two Lagrange
** multipliers), refitted with corrected sample parameters while that helps.
*/
#include <brevik/bezier.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>

#include <math.h>

#include "umath_internal.h"

static const int kSamples = 7;
static const int kRefits = 5;

/* The per-call sample set: parameters and points. */
struct OffsetSamples {
  double t[kSamples];
  Vector q[kSamples];
};

static Vector Cross(const Vector &a, const Vector &b) {
  return VCross(&a, &b);
}

static Vector Unit(Vector v) {
  VNormalize(&v);
  return v;
}

/* CubicBezierOffsetSamples: the exact offset points at the parameters; the
** ends use the end normals. */
static void CubicBezierOffsetSamples(const Vector src[4], const Vector *n, const Vector *nS,
                                     const Vector *nE, double d, int count, const double *t,
                                     Vector *q) {
  q[0] = VAddScaled(&src[0], nS, d);
  q[count - 1] = VAddScaled(&src[3], nE, d);
  for (int i = 1; i < count - 1; i++) {
    Vector p, tangent;
    CubicBezierEval0(src, t[i], &p);
    CubicBezierEval1(src, t[i], &tangent);
    Vector m = Cross(*n, tangent);
    VUnitIfNonZero(&m);
    q[i] = VAddScaled(&p, &m, d);
  }
}

/* Gauss-Jordan elimination of the 8 x 8 system a x = r with the largest
** pivot of the unused rows per column; 0 when a column has none. */
static int SolveEight(double a[8][8], double r[8], double x[8]) {
  int pivotRow[8], used[8] = {0};
  for (int col = 0; col < 8; col++) {
    int best = -1;
    for (int row = 0; row < 8; row++)
      if (!used[row] && a[row][col] != 0.0 && (best < 0 || fabs(a[row][col]) > fabs(a[best][col])))
        best = row;
    if (best < 0) {
      DBprintf("-- BezOff_Gaujor pivot not found.\n");
      DBprintf("-- BezOff_Gaujor Matrix Calculation Error %d\n", 1);
      return 0;
    }
    used[best] = 1;
    pivotRow[col] = best;
    double p = a[best][col];
    for (int k = col; k < 8; k++) a[best][k] /= p;
    r[best] /= p;
    for (int row = 0; row < 8; row++) {
      if (row == best) continue;
      double f = a[row][col];
      if (f == 0.0) continue;
      for (int k = col; k < 8; k++) a[row][k] -= f * a[best][k];
      r[row] -= f * r[best];
    }
  }
  for (int col = 0; col < 8; col++) x[col] = r[pivotRow[col]];
  return 1;
}

/*
** CubicBezierOffsetFit: fits out to the samples, corrects the inner
** parameters along the fitted curve, recomputes the samples there and
** returns the largest distance between the fitted curve and an inner
** sample (+infinity when the system has no solution).
*/
static double CubicBezierOffsetFit(const Vector src[4], const Vector *n, const Vector *nS,
                                   const Vector *nE, double d, int count, double *t, Vector *q,
                                   Vector out[4]) {
  const Vector q0 = q[0], q6 = q[count - 1];
  double a = 0, b = 0, c = 0;
  Vector r1 = {0, 0, 0}, r2 = {0, 0, 0};
  for (int k = 1; k < count - 1; k++) {
    double s = t[k], w = 1.0 - s;
    double ck = s * w * w, ek = s * s * w;
    Vector rk = VAddScaled(&q[k], &q0, -w * w * w);
    rk = VAddScaled(&rk, &q6, -s * s * s);
    a += 3.0 * ck * ck;
    b += 3.0 * ck * ek;
    c += 3.0 * ek * ek;
    r1 = VAddScaled(&r1, &rk, ck);
    r2 = VAddScaled(&r2, &rk, ek);
  }
  double m[8][8] = {{0}}, rhs[8], x[8];
  const double ns[3] = {nS->x, nS->y, nS->z}, ne[3] = {nE->x, nE->y, nE->z};
  const double vr1[3] = {r1.x, r1.y, r1.z}, vr2[3] = {r2.x, r2.y, r2.z};
  for (int j = 0; j < 3; j++) {
    m[j][j] = a;
    m[j][3 + j] = b;
    m[j][6] = -ns[j] / 6.0;
    rhs[j] = vr1[j];
    m[3 + j][j] = b;
    m[3 + j][3 + j] = c;
    m[3 + j][7] = -ne[j] / 6.0;
    rhs[3 + j] = vr2[j];
    m[6][j] = ns[j];
    m[7][3 + j] = ne[j];
  }
  rhs[6] = VDot(nS, &q0);
  rhs[7] = VDot(nE, &q6);

  int solved = SolveEight(m, rhs, x);
  out[0] = q0;
  out[3] = q6;
  if (solved) {
    out[1] = Vector{x[0], x[1], x[2]};
    out[2] = Vector{x[3], x[4], x[5]};
  } else {
    /* No solution: the source's control arms, moved with their ends. */
    Vector arm1 = VSub(&src[1], &src[0]), arm2 = VSub(&src[2], &src[3]);
    out[1] = VAddScaled(&q0, &arm1, 1.0);
    out[2] = VAddScaled(&q6, &arm2, 1.0);
  }

  double length = 0.0;
  Vector prev = out[0];
  for (int j = 1; j <= 6; j++) {
    Vector p;
    CubicBezierEval0(out, j / 6.0, &p);
    Vector step = VSub(&p, &prev);
    length += sqrt(VDot(&step, &step));
    prev = p;
  }
  if (length > 0.0)
    for (int k = 1; k < count - 1; k++) {
      Vector p, tangent;
      CubicBezierEval0(out, t[k], &p);
      CubicBezierEval1(out, t[k], &tangent);
      VUnitIfNonZero(&tangent);
      Vector gap = VSub(&q[k], &p);
      t[k] += VDot(&tangent, &gap) / length;
    }
  CubicBezierOffsetSamples(src, n, nS, nE, d, count, t, q);

  if (!solved)
    return HUGE_VAL;
  double err = 0.0;
  for (int k = 1; k < count - 1; k++) {
    Vector p;
    CubicBezierEval0(out, t[k], &p);
    Vector gap = VSub(&p, &q[k]);
    err = fmax(err, sqrt(VDot(&gap, &gap)));
  }
  return err;
}

double CubicBezierOffset(const Vector src[4], const AxisTest *at, double d, double tolerance,
                         Vector out[4]) {
  Vector n = {0, 0, 0};
  int axis = at ? at->axis : 2;
  VSetComp(&n, axis >= 0 && axis <= 2 ? axis : 2, 1.0);
  if (at && (at->flags & AXISTEST_INVERSE)) {
    Vector world;
    MatrixMultiply(&world, &at->fromPlane, &n);
    n = world;
  }

  if (DVecEqual(&src[0].x, &src[1].x, 3) && DVecEqual(&src[2].x, &src[3].x, 3)) {
    Vector chord = VSub(&src[3], &src[0]);
    Vector side = Unit(Cross(n, chord));
    out[0] = out[1] = VAddScaled(&src[0], &side, d);
    out[2] = out[3] = VAddScaled(&src[3], &side, d);
    return 0.0;
  }

  if (CKPT_BEGIN()) {
    CkptPropagate();
    return HUGE_VAL;
  }
  Vector start, end;
  CubicBezierEval1(src, 0.0, &start);
  CubicBezierEval1(src, 1.0, &end);
  Vector nS = Unit(Cross(n, start)), nE = Unit(Cross(n, end));
  OffsetSamples *s = static_cast<OffsetSamples *>(StdAlloc(sizeof(OffsetSamples)));
  CkptArm2PS(1, StdFreeArm, s, sizeof(OffsetSamples));
  for (int i = 0; i < kSamples; i++) s->t[i] = i / 6.0;
  CubicBezierOffsetSamples(src, &n, &nS, &nE, d, kSamples, s->t, s->q);
  double e = CubicBezierOffsetFit(src, &n, &nS, &nE, d, kSamples, s->t, s->q, out);
  for (int i = 0; i < kRefits && !(e < tolerance); i++) {
    Vector trial[4];
    double e2 = CubicBezierOffsetFit(src, &n, &nS, &nE, d, kSamples, s->t, s->q, trial);
    if (e2 < tolerance) {
      for (int k = 0; k < 4; k++) out[k] = trial[k];
      e = e2;
      break;
    }
    if (!(e2 < e))
      break;
    for (int k = 0; k < 4; k++) out[k] = trial[k];
    e = e2;
  }
  CkptEnd();
  return e;
}
