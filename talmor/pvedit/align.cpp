/*
** Alignment of point runs, and new geometry through them.
**
** The alignment forms compute target positions for an ordered run of
** points: evenly round a circle in the run's plane, on a regular polygon
** whose corners are run points, on the chord from the first to the last
** point or a curve fitted through the run, or projected into a plane that
** holds a direction and the chord.  The caller moves its own elements.
** The primitive forms fit a curve, a B-spline or a Bezier curve through a
** run, or smooth it once, and make new points and polygons of a mesh.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/planefit.h>
#include <brevik/polytest.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/spline.h"

namespace {

void TempReleaseArm(void *p) { TempRelease(p); }
void SplineDestroyArm(void *p) { SplineDestroy((Spline *)p); }

void Cross(double *out, const double *a, const double *b) {
  double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2],
         z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}
double Dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* Reverses out[1] to out[count - 1] when out[0], out[1] turn clockwise about the normal. */
void FixWinding(int32_t count, double *out, const double *centre, const double *normal) {
  if (count < 2)
    return;
  double a[3], b[3], n[3];
  for (int k = 0; k < 3; k++)
    a[k] = out[k] - centre[k], b[k] = out[3 + k] - centre[k];
  Cross(n, a, b);
  if (Dot(n, normal) >= 0)
    return;
  for (int32_t k = 1; k <= (count - 1) / 2; k++)
    for (int c = 0; c < 3; c++) {
      double t = out[3 * k + c];
      out[3 * k + c] = out[3 * (count - k) + c];
      out[3 * (count - k) + c] = t;
    }
}

/* The start angle of reference point k: its actual angle about the normal less its ideal one. */
double StartAngle(const AxisTest *at, int32_t count, const double *input, const double *centre,
                  int32_t k) {
  double a = 2.0 * M_PI * k / count;
  double ideal = XYAngle(cos(a), sin(a));
  Vector d = {input[3 * k] - centre[0], input[3 * k + 1] - centre[1], input[3 * k + 2] - centre[2]};
  VNormalize(&d);
  double p[3] = {d.x, d.y, d.z}, u = 0, v = 0;
  AxisTestToPlane(at, p, &u, &v, NULL);
  return XYAngle(u, v) - ideal;
}

/* out = centre + the plane point at angle theta on the circle of the radius. */
void OnCircle(const AxisTest *at, const double *centre, double radius, double theta,
              double *out) {
  Vector p;
  AxisTestFromPlane(at, &p, radius * cos(theta), radius * sin(theta), 0.0);
  out[0] = centre[0] + p.x, out[1] = centre[1] + p.y, out[2] = centre[2] + p.z;
}

/* A spline through the curve fitted to the points, by arc length when even (raises). */
Spline *FitSpline(int32_t count, const double *points, int32_t even) {
  double *fitted = (double *)TempAcquire((size_t)count * 3 * sizeof(double));
  CkptArm1(1, TempReleaseArm, fitted);
  int32_t m = CurveFitting(fitted, points, count);
  Spline *spline = SplineEncodeV(fitted, m);
  if (!spline)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, SplineDestroyArm, spline);
  if (even && !SplineReparmLen(spline))
    CkptRecover(KXe_OUTOFMEMORY);
  return spline;
}

void NSide(int32_t count, const double *input, double *output, const double *centre,
           const double *normal, double radius, double offset, int32_t sides, int32_t start) {
  AxisTest at;
  AxisTestSetFromVector(&at, normal);
  start %= count;
  if (start < 0)
    start += count;
  double phi = StartAngle(&at, count, input, centre, start) + offset;
  if (sides > count)
    sides = count;
  int32_t q = count / sides, r = count - q * sides;
  int32_t *corner = (int32_t *)TempAcquire((size_t)sides * sizeof(int32_t));
  CkptArm1(1, TempReleaseArm, corner);
  corner[0] = start;
  for (int32_t i = 0; i + 1 < sides; i++)
    corner[i + 1] = (corner[i] + (i < r ? q + 1 : q)) % count;
  for (int32_t i = 0; i < sides; i++)
    OnCircle(&at, centre, radius, 2.0 * M_PI * i / sides + phi, output + 3 * corner[i]);
  for (int32_t i = 0; i < sides; i++) {
    int32_t from = corner[i], to = corner[(i + 1) % sides];
    int32_t len = to - from > 0 ? to - from : count - from + to;
    const double *a = output + 3 * from, *b = output + 3 * to;
    for (int32_t t = 1; t < len; t++) {
      double *p = output + 3 * ((from + t) % count);
      for (int k = 0; k < 3; k++)
        p[k] = a[k] + (b[k] - a[k]) * t / len;
    }
  }
  FixWinding(count, output, centre, normal);
}

void Linear(int32_t count, const double *input, double *output, int32_t even, int32_t curve) {
  if (curve) {
    Spline *spline = FitSpline(count, input, even);
    for (int32_t i = 1; i + 1 < count; i++)
      SplineEval0(spline, (double)i / (count - 1), output + 3 * i);
    return;
  }
  const double *first = input, *last = input + 3 * (count - 1);
  Vector a = {first[0], first[1], first[2]}, b = {last[0], last[1], last[2]};
  for (int32_t i = 1; i + 1 < count; i++) {
    double t;
    if (even) {
      t = (double)i / (count - 1);
    } else {
      Vector p = {input[3 * i], input[3 * i + 1], input[3 * i + 2]};
      t = fmin(fmax(DistancePointLineSegment(&p, &a, &b, NULL), 0.0), 1.0);
    }
    for (int k = 0; k < 3; k++)
      output[3 * i + k] = first[k] + (last[k] - first[k]) * t;
  }
}

void Planar(int32_t count, const double *input, double *output, int32_t even, int32_t curve,
            const double *direction) {
  const double *a = input, *b = input + 3 * (count - 1);
  if (DVecEqual(a, b, 3))
    b = input + 3 * (count / 2);
  double chord[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, m[3];
  Cross(m, direction, chord);
  Vector mv = {m[0], m[1], m[2]};
  VNormalize(&mv);
  if (mv.x == 0 && mv.y == 0 && mv.z == 0) {
    Vector d = {direction[0], direction[1], direction[2]};
    double e[3] = {0, 0, 0};
    e[(AxisMaxExtent(&d) + 1) % 3] = 1.0;
    Cross(m, direction, e);
    mv.x = m[0], mv.y = m[1], mv.z = m[2];
  }
  double *projected = (double *)TempAcquire((size_t)count * 3 * sizeof(double));
  CkptArm1(1, TempReleaseArm, projected);
  Vector plane = {a[0], a[1], a[2]};
  memcpy(projected, input, 3 * sizeof(double));
  for (int32_t i = 1; i < count; i++) {
    Vector p = {input[3 * i], input[3 * i + 1], input[3 * i + 2]}, hit = p;
    RaytracePlane(&plane, &mv, &p, &mv, &hit);
    projected[3 * i] = hit.x, projected[3 * i + 1] = hit.y, projected[3 * i + 2] = hit.z;
  }
  if (curve || even) {
    Spline *spline = FitSpline(count, projected, even);
    for (int32_t i = 1; i + 1 < count; i++)
      SplineEval0(spline, (double)i / (count - 1), output + 3 * i);
    return;
  }
  memcpy(output, projected, (size_t)count * 3 * sizeof(double));
}

}  // namespace

/*
** AlignGetRadialPlane: takes (count, points, centre out, normal out, radius
** out); 1 with the plane fit's centre and normal (turned so that points 0
** and 1 run counter-clockwise about it) and the mean distance from the
** centre; 0 below three points or when the fit finds no plane (with the
** failed-check line; outputs then unwritten).  Raises nothing.
*/
int32_t AlignGetRadialPlane(int32_t count, const double *points, double *centre, double *normal,
                            double *radius) {
  if (count < 3 || !points)
    return 0;
  PlaneFit fit;
  PlaneFitStart(&fit);
  for (int32_t i = 0; i < count; i++) {
    Vector p = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
    PlaneFitAddPos(&fit, &p);
  }
  if (!PlaneFitDone(&fit)) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "AlignGetRadialPlane",
              "The plane is not defined.");
    return 0;
  }
  double c[3] = {fit.centre.x, fit.centre.y, fit.centre.z};
  double n[3] = {fit.normal.x, fit.normal.y, fit.normal.z};
  double sum = 0;
  for (int32_t i = 0; i < count; i++) {
    double d[3] = {points[3 * i] - c[0], points[3 * i + 1] - c[1], points[3 * i + 2] - c[2]};
    sum += sqrt(Dot(d, d));
  }
  double a[3], b[3], turn[3];
  for (int k = 0; k < 3; k++)
    a[k] = points[k] - c[k], b[k] = points[3 + k] - c[k];
  Cross(turn, a, b);
  if (Dot(turn, n) < 0)
    n[0] = -n[0], n[1] = -n[1], n[2] = -n[2];
  memcpy(centre, c, sizeof c);
  memcpy(normal, n, sizeof n);
  *radius = sum / count;
  return 1;
}

/*
** AlignSetRadialPoints: takes (count, input, output, centre, normal,
** radius, angle offset); output i on the circle at 2 pi i / count from
** input 0's direction turned by the offset, then the winding fix.  Nothing
** for a count below 1.  Raises nothing.
*/
void AlignSetRadialPoints(int32_t count, const double *input, double *output,
                          const double *centre, const double *normal, double radius,
                          double offset) {
  if (count < 1 || !input || !output || !centre || !normal)
    return;
  AxisTest at;
  AxisTestSetFromVector(&at, normal);
  double phi = StartAngle(&at, count, input, centre, 0) + offset;
  for (int32_t i = 0; i < count; i++)
    OnCircle(&at, centre, radius, 2.0 * M_PI * i / count + phi, output + 3 * i);
  FixWinding(count, output, centre, normal);
}

/*
** AlignSetNSidePoints: takes (count, input, output, centre, normal, radius,
** angle offset, sides, start index); the regular polygon's corners at run
** points from start (reduced modulo count) on, the points between them on
** its sides, then the winding fix.  Fewer than one side or point leaves the
** output as it was.  Runs in a checkpoint frame: out of memory passes
** 0x80000002 to the caller's frame, the output partly written.
*/
void AlignSetNSidePoints(int32_t count, const double *input, double *output,
                         const double *centre, const double *normal, double radius,
                         double offset, int32_t sides, int32_t start) {
  if (count < 1 || sides < 1 || !input || !output || !centre || !normal)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  NSide(count, input, output, centre, normal, radius, offset, sides, start);
  CkptEnd();
}

/*
** AlignSetLinearPoints: takes (count, input, output, even flag, curve
** flag); the inner outputs on the chord or the fitted curve (see the
** header); outputs 0 and count - 1 untouched; nothing below three points.
** Runs in a checkpoint frame: out of memory passes 0x80000002 on.
*/
void AlignSetLinearPoints(int32_t count, const double *input, double *output, int32_t even,
                          int32_t curve) {
  if (count < 3 || !input || !output)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Linear(count, input, output, even, curve);
  CkptEnd();
}

/*
** AlignSetPlanarPoints: takes (count, input, output, even flag, curve flag,
** direction); the points projected into the plane of the direction and the
** chord, or with either flag the inner outputs on the curve fitted through
** them.  Nothing below three points.  Runs in a checkpoint frame: out of
** memory passes 0x80000002 on.
*/
void AlignSetPlanarPoints(int32_t count, const double *input, double *output, int32_t even,
                          int32_t curve, const double *direction) {
  if (count < 3 || !input || !output || !direction)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Planar(count, input, output, even, curve, direction);
  CkptEnd();
}

/* ---- Primitives through point runs ---------------------------------------------------------- */

namespace {

/* A polygon of the named type over new points at the positions (raises). */
Polygon *NewPrimitive(Mesh *mesh, const char *type, const double *points, uint32_t count) {
  Vertex **v = (Vertex **)TempAcquire((size_t)count * sizeof(Vertex *));
  CkptArm1(1, TempReleaseArm, v);
  for (uint32_t i = 0; i < count; i++)
    if (!(v[i] = MeshNewVertex(mesh, points + 3 * i)))
      CkptRecover(KXe_OUTOFMEMORY);
  Polygon *p = MeshNewPolygon(mesh, PolyTypeLookup(type), count, v, 0);
  if (!p)
    CkptRecover(KXe_OUTOFMEMORY);
  return p;
}

/* The fitted points of the run in a heap array of count points, armed; their number. */
double *Fitted(const double *points, uint32_t count, int32_t *m) {
  double *fitted = (double *)StdAlloc((size_t)count * 3 * sizeof(double));
  CkptArm2PS(1, StdFreeArm, fitted, (size_t)count * 3 * sizeof(double));
  *m = CurveFitting(fitted, points, (int32_t)count);
  return fitted;
}

Polygon *FitOfType(Mesh *mesh, const double *points, uint32_t count, const char *type) {
  int32_t m = 0;
  double *fitted = Fitted(points, count, &m);
  return m > 0 ? NewPrimitive(mesh, type, fitted, (uint32_t)m) : NULL;
}

Polygon *FitBezier(Mesh *mesh, const double *points, uint32_t count) {
  int32_t m = 0;
  double *fitted = Fitted(points, count, &m);
  Spline *spline = SplineEncodeV(fitted, m);
  if (!spline)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, SplineDestroyArm, spline);
  int32_t segments = SplineNumSegment(spline);
  if (segments < 1)
    return NULL;
  uint32_t n = 3 * (uint32_t)segments + 1;
  double *control = (double *)TempAcquire((size_t)n * 3 * sizeof(double));
  CkptArm1(1, TempReleaseArm, control);
  for (int32_t s = 0; s < segments; s++) {
    Vector b[4];
    CubicGetBezier(SplineGetCubic(spline, s), &b[0], &b[1], &b[2], &b[3]);
    for (int k = s ? 1 : 0; k < 4; k++) {
      double *p = control + 3 * (3 * s + k);
      p[0] = b[k].x, p[1] = b[k].y, p[2] = b[k].z;
    }
  }
  return NewPrimitive(mesh, "bezier", control, n);
}

/* The run after one smoothing pass, into a temporary array (armed). */
double *Smoothed(const double *points, uint32_t count) {
  double *s = (double *)TempAcquire((size_t)count * 3 * sizeof(double));
  CkptArm1(1, TempReleaseArm, s);
  for (uint32_t i = 0; i < count; i++)
    for (int k = 0; k < 3; k++) {
      const double *p = points + 3 * i + k;
      s[3 * i + k] = i == 0 || i + 1 == count ? *p : (p[-3] + 2 * p[0] + p[3]) / 4;
    }
  return s;
}

void SmoothLines(Mesh *mesh, const double *points, uint32_t count) {
  const double *s = Smoothed(points, count);
  Vertex **v = (Vertex **)TempAcquire((size_t)count * sizeof(Vertex *));
  CkptArm1(1, TempReleaseArm, v);
  for (uint32_t i = 0; i < count; i++)
    if (!(v[i] = MeshNewVertex(mesh, s + 3 * i)))
      CkptRecover(KXe_OUTOFMEMORY);
  PolyType *face = PolyTypeLookup("face");
  for (uint32_t i = 0; i + 1 < count; i++)
    if (!MeshNewPolygon(mesh, face, 2, v + i, 0))
      CkptRecover(KXe_OUTOFMEMORY);
}

}  // namespace

/*
** PrimFitCurve, PrimFitBSpline: take (mesh, points, count); one "curve" /
** "BSpline" polygon over new points at the fitted points, or null when the
** fit gives none.  PrimFitBezier: one "bezier" polygon of the spline
** through the fitted points, null without a segment.  Each runs in a
** checkpoint frame: out of memory releases the arrays and the spline and
** passes 0x80000002 to the caller's frame (null); points made stay.
*/
Polygon *PrimFitCurve(Mesh *mesh, const double *points, uint32_t count) {
  if (!mesh || !points || !count)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *p = FitOfType(mesh, points, count, "curve");
  CkptEnd();
  return p;
}

Polygon *PrimFitBSpline(Mesh *mesh, const double *points, uint32_t count) {
  if (!mesh || !points || !count)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *p = FitOfType(mesh, points, count, "BSpline");
  CkptEnd();
  return p;
}

Polygon *PrimFitBezier(Mesh *mesh, const double *points, uint32_t count) {
  if (!mesh || !points || !count)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *p = FitBezier(mesh, points, count);
  CkptEnd();
  return p;
}

/*
** PrimSmoothPolygon: takes (mesh, points, count); one "face" over new
** points at the smoothed run, or null for no points.  PrimSmoothLines: the
** count - 1 two-point faces between consecutive smoothed points.  Both run
** in a checkpoint frame: out of memory passes 0x80000002 on (null).
*/
Polygon *PrimSmoothPolygon(Mesh *mesh, const double *points, uint32_t count) {
  if (!mesh || !points || !count)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *p = NewPrimitive(mesh, "face", Smoothed(points, count), count);
  CkptEnd();
  return p;
}

void PrimSmoothLines(Mesh *mesh, const double *points, uint32_t count) {
  if (!mesh || !points || count < 2)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SmoothLines(mesh, points, count);
  CkptEnd();
}
