/*
** Plane fitting: accumulation of points and the least-squares normal with
** its seed-normal and thinnest-axis fall-backs.
*/
#include <brevik/planefit.h>
#include <brevik/bboxops.h>

#include "geomvec.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

// The numbers fit together: sums is 3 x 4 doubles, 144 + 96 = 240, and seed takes the last 72
// bytes, three points of 24.
static_assert(offsetof(PlaneFit, centre) == 24 &&
                  offsetof(PlaneFit, bounds) == 48 &&
                  offsetof(PlaneFit, sums) == 144 &&
                  offsetof(PlaneFit, count) == 240 &&
                  offsetof(PlaneFit, seed) == 248 && sizeof(PlaneFit) == 320,
              "PlaneFit layout");

// Must run before the first point: a zero normal means that no seed normal has been found yet.
void PlaneFitStart(PlaneFit *fit) { memset(fit, 0, sizeof *fit); }

// Accumulates the least-squares system for n in n . p = 1, with the right-hand side in column 3.
// centre is a plain sum until PlaneFitDone divides it.
void PlaneFitAddPos(PlaneFit *fit, const Vector *p) {
  double v[3] = {p->x, p->y, p->z};
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) fit->sums[r][c] += v[r] * v[c];
    fit->sums[r][3] += v[r];
  }
  fit->centre = gvAdd(fit->centre, *p);

  if (fit->count > 0)
    BBoxExpand(&fit->bounds, p);
  else
    BBoxInit(&fit->bounds, p);

  // While the seeds are collinear, each new point replaces the oldest. After (0,0,0), (1,0,0),
  // (2,0,0), the point (0,1,0) takes seed[0] and the normal becomes (0,0,1), which then stays.
  if (fit->count < 3 || gvIsZero(fit->normal)) fit->seed[fit->count % 3] = *p;
  fit->count++;

  if (fit->count >= 3 && gvIsZero(fit->normal)) {
    Vector n = gvCross(gvSub(fit->seed[1], fit->seed[0]),
                       gvSub(fit->seed[2], fit->seed[1]));
    double q = gvDot(n, n);
    if (q > 0) n = gvScale(n, 1 / sqrt(q));
    fit->normal = n;
  }
}

void PlaneFitAddPosF(PlaneFit *fit, const FVector *p) {
  Vector v = gvOf(p);
  PlaneFitAddPos(fit, &v);
}

/* Gauss-Jordan elimination with partial pivoting of the 3x4 system in
** place; 0 when a pivot column is zero (singular), else 1 with the solution
** in column 3. */
static int solveNormalEquations(double a[3][4]) {
  for (int i = 0; i < 3; i++) {
    int pivot = i;
    for (int r = i + 1; r < 3; r++)
      if (fabs(a[r][i]) > fabs(a[pivot][i])) pivot = r;
    if (fabs(a[pivot][i]) == 0) return 0;
    for (int c = 0; c < 4; c++) {
      double t = a[i][c];
      a[i][c] = a[pivot][c];
      a[pivot][c] = t;
    }
    double p = a[i][i];
    if (p == 0) return 0;
    for (int c = i; c < 4; c++) a[i][c] /= p;
    // Rows above the pivot are cleared too, so no back substitution is needed.
    for (int r = 0; r < 3; r++) {
      if (r == i) continue;
      double f = a[r][i];
      for (int c = i; c < 4; c++) a[r][c] -= f * a[i][c];
    }
  }
  return 1;
}

// Returns 0 without points, 1 for a fitted or seed normal and -1 for a box axis. Call it once,
// after the last point: it rescales centre and overwrites sums.
int32_t PlaneFitDone(PlaneFit *fit) {
  if (fit->count == 0) return 0;
  fit->centre = gvScale(fit->centre, 1.0 / fit->count);

  if (solveNormalEquations(fit->sums)) {
    Vector n = gvMake(fit->sums[0][3], fit->sums[1][3], fit->sums[2][3]);
    if (gvDot(n, fit->centre) < 0) n = gvScale(n, -1);
    double q = gvDot(n, n);
    if (q > 0) {
      fit->normal = gvScale(n, 1 / sqrt(q));
      return 1;
    }
    // Coordinate sums of zero, as for points balanced about the origin, give a zero solution; the
    // box then decides.
    fit->normal = gvMake(0, 0, 0);
  } else if (fit->count > 2 && !gvIsZero(fit->normal)) {
    if (gvDot(fit->normal, fit->centre) < 0) fit->normal = gvScale(fit->normal, -1);
    return 1;
  }

  /* The world axis along which the points' box is thinnest. */
  BBoxSetExtent(&fit->bounds);
  const double *e = fit->bounds.extent;
  double ex = fabs(e[0]), ey = fabs(e[1]), ez = fabs(e[2]);
  // Ties go to the later axis: extents 4, 0, 0 give z.
  Vector n = (ey > ex && ez > ex)   ? gvMake(1, 0, 0)
             : (ex >= ey && ez > ey) ? gvMake(0, 1, 0)
                                     : gvMake(0, 0, 1);
  if (gvDot(n, fit->centre) < 0) n = gvScale(n, -1);
  fit->normal = n;
  return -1;
}
