/*
** Spline evaluation: points and derivatives at a global parameter, arc
** length, the nearest point, parameter conversions, equality, decoding
** into polygon control points and the spline's source.  Nothing here
** allocates, fails or changes the spline.
**
** A spline without segments evaluates to zeros: no point, derivative or
** length is defined for it.
*/
#include <math.h>
#include <string.h>

#include <brevik/cubicmeasure.h>
#include <brevik/cubicops.h>

#include "pvmath/pvint.h"

namespace {

const int32_t kTableSteps = 200;

void Out(const Vector &v, double *out) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }

/* The reverse rule: segment position u to the global parameter. */
double ToGlobal(const Spline *s, double u) {
  if (!s->lengthTable || !s->lengthFlag)
    return u / s->count;
  const double *T = s->lengthTable;
  int32_t N = kTableSteps * s->count, lo = SplineTableAbove(T, N, u);
  if (!lo)
    return u / s->count;
  return (lo - 1 + (u - T[lo - 1]) / (T[lo] - T[lo - 1])) / N;
}

}  // namespace

/* SplineEval0: takes (spline, t, out point). */
void SplineEval0(const Spline *spline, double t, double *point) {
  if (spline->count <= 0) {
    point[0] = point[1] = point[2] = 0.0;
    return;
  }
  double s;
  int32_t i = SplineLocate(spline, t, &s);
  Vector v;
  CubicEval0(&spline->segments[i], s, &v);
  Out(v, point);
}

/* SplineEval1d: takes (spline, t, out derivative); the local derivative. */
void SplineEval1d(const Spline *spline, double t, double *derivative) {
  if (spline->count <= 0) {
    derivative[0] = derivative[1] = derivative[2] = 0.0;
    return;
  }
  double s;
  int32_t i = SplineLocate(spline, t, &s);
  Vector v;
  CubicEval1(&spline->segments[i], s, &v);
  Out(v, derivative);
}

/* SplineEval1: takes (spline, t, out derivative); the uniform-parameter derivative. */
void SplineEval1(const Spline *spline, double t, double *derivative) {
  SplineEval1d(spline, t, derivative);
  for (int k = 0; k < 3; k++)
    derivative[k] *= spline->count;
}

/* SplineEval1n: takes (spline, t, out tangent); 1, or 0 where the derivative vanishes. */
int32_t SplineEval1n(const Spline *spline, double t, double *tangent) {
  SplineEval1d(spline, t, tangent);
  double len = sqrt(tangent[0] * tangent[0] + tangent[1] * tangent[1] + tangent[2] * tangent[2]);
  if (!(len > 0.0))
    return 0;
  for (int k = 0; k < 3; k++)
    tangent[k] /= len;
  return 1;
}

/* SplineSegment: takes (spline, t, out local); the segment index (-1 without segments). */
int32_t SplineSegment(const Spline *spline, double t, double *local) {
  if (spline->count <= 0) {
    if (local)
      *local = 0.0;
    return -1;
  }
  return SplineLocate(spline, t, local);
}

/* SplineParameter: takes (spline, segment, local); the global parameter. */
double SplineParameter(const Spline *spline, int32_t segment, double local) {
  if (segment >= spline->count || local >= 1.0)
    return 1.0;
  if (segment < 0 || local < 0.0)
    return 0.0;
  return ToGlobal(spline, segment + local);
}

/* SplineArcLength: takes (spline, t0, t1); the length between them, 0 when t1 <= t0. */
double SplineArcLength(const Spline *spline, double t0, double t1) {
  t0 = fmax(t0, 0.0);
  t1 = fmin(t1, 1.0);
  if (t1 <= t0 || spline->count <= 0)
    return 0.0;
  double s0, s1;
  int32_t i = SplineLocate(spline, t0, &s0), j = SplineLocate(spline, t1, &s1);
  if (i == j)
    return CubicArcLength(&spline->segments[i], s0, s1);
  double len = CubicArcLength(&spline->segments[i], s0, 1.0);
  for (int32_t k = i + 1; k < j; k++)
    len += CubicArcLength(&spline->segments[k], 0.0, 1.0);
  return len + CubicArcLength(&spline->segments[j], 0.0, s1);
}

/* SplinePointClosestToPos: takes (spline, position, out distance or null, out point or null);
** the parameter of the nearest point. */
double SplinePointClosestToPos(const Spline *spline, const double *position, double *distance,
                               double *point) {
  if (spline->count <= 0) {
    if (distance)
      *distance = 0.0;
    return 1.0;
  }
  Vector x = {position[0], position[1], position[2]};
  int32_t best = 0;
  double bestD = 0.0, bestS = 0.0;
  for (int32_t k = 0; k < spline->count; k++) {
    double d;
    double s = CubicDistanceToPoint(&spline->segments[k], &x, &d);
    if (k == 0 || d < bestD)
      best = k, bestD = d, bestS = s;
  }
  if (bestS >= 1.0 && best + 1 < spline->count)
    best++, bestS = 0.0;
  if (point) {
    Vector v;
    CubicEval0(&spline->segments[best], bestS, &v);
    Out(v, point);
  }
  if (distance)
    *distance = bestD;
  if (bestS >= 1.0)
    return 1.0;
  if (bestS < 0.0)
    return 0.0;
  return ToGlobal(spline, best + bestS);
}

/* SplineEquals: takes two splines; 1 when their segments are equal. */
int32_t SplineEquals(const Spline *a, const Spline *b) {
  if (a->count != b->count)
    return 0;
  for (int32_t i = 0; i < a->count; i++)
    if (!CubicEquals(&a->segments[i], &b->segments[i]))
      return 0;
  return 1;
}

/* SplineDecode: takes (spline, type code, callback or null, data); the control-point count. */
int32_t SplineDecode(const Spline *spline, uint32_t type,
                     void (*callback)(void *data, int32_t index, const double *point,
                                      int32_t isControl),
                     void *data) {
  int32_t n = spline->count, index = 0;
  if (n <= 0)
    return 0;
  double p[3];
  auto report = [&](const Vector &v, int32_t control) {
    if (callback) {
      Out(v, p);
      callback(data, index, p, control);
    }
    index++;
  };
  Vector b0, b1, b2, b3;
  const uint32_t kBEZR = 0x42455A52, kCURV = 0x43555256, kBSPL = 0x4253504C;
  if (type == kBEZR || type == kBSPL) {
    for (int32_t i = 0; i < n; i++) {
      CubicGetBezier(&spline->segments[i], &b0, &b1, &b2, &b3);
      if (type == kBEZR || i == 0)
        report(b0, 0);
      report(b1, type == kBEZR);
      report(b2, type == kBEZR);
    }
    report(b3, 0);
    return index;
  }
  auto start = [&](int32_t i) {
    const CubicCoef &c = spline->segments[i].c0;
    return Vector{c.x, c.y, c.z};
  };
  if (type == kCURV) {
    double a[3], e[3];
    SplineEval0(spline, 0.0, a);
    SplineEval0(spline, 1.0, e);
    if (DVecEqual(a, e, 3)) {
      for (int32_t j = 0; j < n + 3; j++)
        report(start((j - 1 + n) % n), 0);
      return index;
    }
  }
  for (int32_t i = 0; i < n; i++)
    report(start(i), 0);
  Vector end;
  CubicEval0(&spline->segments[n - 1], 1.0, &end);
  report(end, 0);
  return index;
}

Mesh *SplineGetSourceMesh(const Spline *spline) {
  return spline && spline->sourceMesh && spline->sourcePolygon ? spline->sourceMesh : NULL;
}

Polygon *SplineGetSourcePolygon(const Spline *spline) {
  return spline && spline->sourceMesh && spline->sourcePolygon ? spline->sourcePolygon : NULL;
}
