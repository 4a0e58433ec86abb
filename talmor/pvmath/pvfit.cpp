/*
** Curve fitting: a few control points through which a smooth curve follows
** a dense point list, found by simulated annealing over the number and the
** placement of the control points.  The energy is s x (sum of the squared
** deviations of each segment's cubic from its input points) + 2 per control
** point, with s = 10 (count - 1) / (sum of squared input legs).
**
** Control point i ends the segment covering input points start(i) ..
** lastIndex(i), start(0) = 1; the last control point sits on the last input
** point with last index count - 2.  The random sequence starts at 2251 on
** every call, so equal inputs give equal outputs.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/elist.h>
#include <brevik/heap.h>

#include "pvmath/pvint.h"

static_assert(offsetof(FitPoint, lastIndex) == 24 && offsetof(FitPoint, error) == 32,
              "position, last index, error");
static_assert(offsetof(FitMove, index) == 4 && offsetof(FitMove, lastIndex) == 8 &&
                  offsetof(FitMove, position) == 16 && offsetof(FitMove, errors) == 40,
              "kind, index, last index, position, errors");

namespace {

struct FitState {
  int32_t capacity;
  int32_t k;
  FitPoint *points;
  int32_t count;
  double *input;
  double s;
  double *list; /* capacity + 2 candidate points: input 0, then the control points */
  int32_t m;
  int32_t random;
};

double Draw(FitState *st) { return NextRandom(&st->random); }

/* trunc(draw x n) as the search's 16-bit index, held to 0 .. n - 1. */
int32_t DrawIndex(FitState *st, int32_t n) {
  int32_t i = (int16_t)(int32_t)(Draw(st) * n);
  return i < 0 ? 0 : i >= n ? (n > 0 ? n - 1 : 0) : i;
}

int32_t Start(const FitState *st, int32_t i) { return i == 0 ? 1 : st->points[i - 1].lastIndex + 1; }

double Dist2(const Vector &a, const double *p) {
  return (a.x - p[0]) * (a.x - p[0]) + (a.y - p[1]) * (a.y - p[1]) + (a.z - p[2]) * (a.z - p[2]);
}

/* The error of segment i of the candidate list against input points a .. b. */
double FitSegmentError(const FitState *st, int32_t i, int32_t a, int32_t b) {
  double q[4][3], t0[3], t1[3];
  for (int k = 0; k < 4; k++)
    CurvePointListPoint(st->list, st->m, i - 1 + k, q[k]);
  CurveTangent(q[0], q[1], q[2], t0);
  CurveTangent(q[1], q[2], q[3], t1);
  Vector p0 = {q[1][0], q[1][1], q[1][2]}, p1 = {q[2][0], q[2][1], q[2][2]};
  Vector d0 = {t0[0], t0[1], t0[2]}, d1 = {t1[0], t1[1], t1[2]};
  Cubic c;
  CubicFit(&c, &p0, &p1, &d0, &d1);
  Vector S[10];
  for (int j = 0; j < 10; j++)
    CubicEval0(&c, j / 9.0, &S[j]);
  double error = 0.0;
  int cursor = 0;
  for (int32_t j = a; j <= b; j++) {
    const double *p = st->input + 3 * j;
    while (cursor < 9 && Dist2(S[cursor + 1], p) < Dist2(S[cursor], p))
      cursor++;
    error += Dist2(S[cursor], p);
  }
  return error;
}

/* The error of the segment ending at control point i over its own input range. */
double FitControlError(const FitState *st, int32_t i) {
  return FitSegmentError(st, i, Start(st, i), st->points[i].lastIndex);
}

/* The candidate list: input point 0, then the control points (one left out,
** one added before another, or one replaced). */
void BuildList(FitState *st, int32_t skip, int32_t before, const double *extra) {
  memcpy(st->list, st->input, 3 * sizeof(double));
  int32_t m = 1;
  for (int32_t j = 0; j < st->k; j++) {
    if (j == before)
      memcpy(st->list + 3 * m++, extra, 3 * sizeof(double));
    if (j != skip)
      memcpy(st->list + 3 * m++, st->points[j].position, 3 * sizeof(double));
  }
  st->m = m;
}

void ReplaceInList(FitState *st, int32_t i, const double *position) {
  BuildList(st, -1, -1, NULL);
  memcpy(st->list + 3 * (i + 1), position, 3 * sizeof(double));
}

double FitProposeMove(FitState *st, FitMove *mv) {
  int32_t k = st->k;
  double r0 = Draw(st);
  FitPoint *c = st->points;
  memset(mv, 0, sizeof *mv);
  if (r0 < 0.3 && k > 1) {
    int32_t i = DrawIndex(st, k - 1);
    mv->kind = 2, mv->index = i;
    BuildList(st, i, -1, NULL);
    double dE = 0.0;
    mv->errors[1] = FitSegmentError(st, i, Start(st, i), c[i + 1].lastIndex);
    dE += mv->errors[1] - c[i].error - c[i + 1].error;
    if (i >= 1) {
      mv->errors[0] = FitSegmentError(st, i - 1, Start(st, i - 1), c[i - 1].lastIndex);
      dE += mv->errors[0] - c[i - 1].error;
    }
    if (i + 2 < k) {
      mv->errors[2] = FitSegmentError(st, i + 1, c[i + 1].lastIndex + 1, c[i + 2].lastIndex);
      dE += mv->errors[2] - c[i + 2].error;
    }
    return dE - 2.0 / st->s;
  }
  if ((r0 < 0.6 && k < st->capacity) || k == 1) {
    int32_t i = 0, tries = 0;
    do
      i = DrawIndex(st, k);
    while (c[i].lastIndex <= Start(st, i) && ++tries < 100000);
    if (c[i].lastIndex > Start(st, i)) {
      int32_t start = Start(st, i), old = c[i].lastIndex;
      int32_t q = start + DrawIndex(st, old - start);
      double t = Draw(st);
      for (int a = 0; a < 3; a++)
        mv->position[a] = st->input[3 * q + a] * (1 - t) + st->input[3 * (q + 1) + a] * t;
      mv->kind = 1, mv->index = i, mv->lastIndex = q;
      BuildList(st, -1, i, mv->position);
      double dE = 0.0;
      mv->errors[1] = FitSegmentError(st, i, start, q);
      mv->errors[2] = FitSegmentError(st, i + 1, q + 1, old);
      dE += mv->errors[1] + mv->errors[2] - c[i].error;
      if (i >= 1) {
        mv->errors[0] = FitSegmentError(st, i - 1, Start(st, i - 1), c[i - 1].lastIndex);
        dE += mv->errors[0] - c[i - 1].error;
      }
      if (i + 1 < k) {
        mv->errors[3] = FitSegmentError(st, i + 2, old + 1, c[i + 1].lastIndex);
        dE += mv->errors[3] - c[i + 1].error;
      }
      return dE + 2.0 / st->s;
    }
    /* no segment to split: a move instead */
  }
  if (k < 2) {
    mv->kind = -1;
    return 0.0;
  }
  int32_t i = DrawIndex(st, k - 1);
  int32_t start = Start(st, i), end = c[i + 1].lastIndex;
  int32_t q = start + DrawIndex(st, end - start);
  double t = Draw(st);
  for (int a = 0; a < 3; a++)
    mv->position[a] = st->input[3 * q + a] * (1 - t) + st->input[3 * (q + 1) + a] * t;
  mv->kind = 0, mv->index = i, mv->lastIndex = q;
  ReplaceInList(st, i, mv->position);
  mv->errors[1] = FitSegmentError(st, i, start, q);
  mv->errors[2] = FitSegmentError(st, i + 1, q + 1, end);
  double dE = mv->errors[1] + mv->errors[2] - c[i].error - c[i + 1].error;
  if (i >= 1) {
    mv->errors[0] = FitSegmentError(st, i - 1, Start(st, i - 1), c[i - 1].lastIndex);
    dE += mv->errors[0] - c[i - 1].error;
  }
  if (i + 2 < k) {
    mv->errors[3] = FitSegmentError(st, i + 2, end + 1, c[i + 2].lastIndex);
    dE += mv->errors[3] - c[i + 2].error;
  }
  return dE;
}

void FitApplyMove(FitState *st, const FitMove *mv) {
  FitPoint *c = st->points;
  int32_t i = mv->index;
  if (mv->kind == 0) {
    memcpy(c[i].position, mv->position, sizeof c[i].position);
    c[i].lastIndex = mv->lastIndex;
    c[i].error = mv->errors[1];
    c[i + 1].error = mv->errors[2];
    if (i > 0)
      c[i - 1].error = mv->errors[0];
    if (i + 2 < st->k)
      c[i + 2].error = mv->errors[3];
  } else if (mv->kind == 1) {
    memmove(c + i + 1, c + i, sizeof(FitPoint) * (size_t)(st->k - i));
    st->k++;
    memcpy(c[i].position, mv->position, sizeof c[i].position);
    c[i].lastIndex = mv->lastIndex;
    c[i].error = mv->errors[1];
    c[i + 1].error = mv->errors[2];
    if (i > 0)
      c[i - 1].error = mv->errors[0];
    if (i + 2 < st->k)
      c[i + 2].error = mv->errors[3];
  } else if (mv->kind == 2) {
    memmove(c + i, c + i + 1, sizeof(FitPoint) * (size_t)(st->k - i - 1));
    st->k--;
    c[i].error = mv->errors[1];
    if (i > 0)
      c[i - 1].error = mv->errors[0];
    if (i + 1 < st->k)
      c[i + 1].error = mv->errors[2];
  }
}

void FitAnneal(FitState *st, int32_t iterations) {
  double T = 1000.0, cool = pow(0.0001, 1.0 / iterations);
  FitMove mv;
  for (int32_t n = 0; n < iterations; n++) {
    double dE = FitProposeMove(st, &mv);
    if (mv.kind >= 0) {
      if (dE <= 0.0)
        FitApplyMove(st, &mv);
      else if (exp(-st->s * dE / T) > Draw(st))
        FitApplyMove(st, &mv);
    }
    T *= cool;
  }
}

void FreeArm(void *p, size_t size) { FreeHeap(p, size); }

int32_t Fit(double *output, const double *input, int32_t count) {
  FitState st = {};
  st.count = count;
  st.capacity = count / 2 > 2 ? count / 2 : 2;
  st.random = 2251;
  size_t pointsSize = sizeof(FitPoint) * (size_t)st.capacity;
  size_t inputSize = 3 * sizeof(double) * (size_t)count;
  size_t listSize = 3 * sizeof(double) * (size_t)(st.capacity + 2);
  st.points = (FitPoint *)StdAlloc(pointsSize);
  CkptArm2PS(1, FreeArm, st.points, pointsSize);
  st.input = (double *)StdAlloc(inputSize);
  CkptArm2PS(1, FreeArm, st.input, inputSize);
  st.list = (double *)StdAlloc(listSize);
  CkptArm2PS(1, FreeArm, st.list, listSize);
  memcpy(st.input, input, inputSize);
  double legs = 0.0;
  for (int32_t j = 0; j + 1 < count; j++)
    for (int a = 0; a < 3; a++)
      legs += (input[3 * (j + 1) + a] - input[3 * j + a]) * (input[3 * (j + 1) + a] - input[3 * j + a]);
  st.s = 10.0 * (count - 1) / legs; /* infinite for coincident points: no uphill move passes */
  st.k = count / 5 > 1 ? count / 5 : 1;
  for (int32_t i = 0; i < st.k; i++) {
    int32_t at = (int32_t)((int64_t)(i + 1) * (count - 1) / st.k);
    memcpy(st.points[i].position, input + 3 * at, 3 * sizeof(double));
    st.points[i].lastIndex = at;
  }
  st.points[st.k - 1].lastIndex = count - 2;
  BuildList(&st, -1, -1, NULL);
  for (int32_t i = 0; i < st.k; i++)
    st.points[i].error = FitControlError(&st, i);
  FitAnneal(&st, 10 * count + 1000);
  memcpy(output, input, 3 * sizeof(double));
  for (int32_t i = 0; i < st.k; i++)
    memcpy(output + 3 * (i + 1), st.points[i].position, 3 * sizeof(double));
  return st.k + 1;
}

}  // namespace

/* CurveFitting: takes (output, input, count); the output count.  Raises 0x80000002. */
int32_t CurveFitting(double *output, const double *input, int32_t count) {
  if (count < 5) {
    if (count > 0)
      memmove(output, input, 3 * sizeof(double) * (size_t)count);
    return count > 0 ? count : 0;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t n = Fit(output, input, count);
  CkptEnd();
  return n;
}
