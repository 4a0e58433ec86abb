/*
** Oriented bounding boxes: principal-component fit of points delivered as
** double or float arrays or by an enumerator, and the fall-back to the
** axis-aligned box.
*/
#include <brevik/obbox.h>
#include <brevik/bboxops.h>

#include "geomvec.h"
#include "umath_internal.h"

#include <math.h>
#include <stddef.h>

// Three axis vectors fill bytes 0 to 71, then extent and centre take 24 bytes each, 120 in all;
// adding, resizing or reordering a field stops the build.
static_assert(sizeof(OBBox) == 15 * sizeof(double), "OBBox is fifteen doubles");
static_assert(offsetof(OBBox, extent) == 72 && offsetof(OBBox, centre) == 96,
              "OBBox layout");
static_assert(offsetof(OBBoxFitContext, minimum) == 72 &&
                  offsetof(OBBoxFitContext, maximum) == 96 &&
                  offsetof(OBBoxFitContext, axes) == 120 &&
                  offsetof(OBBoxFitContext, count) == 192 &&
                  offsetof(OBBoxFitContext, box) == 200 &&
                  sizeof(OBBoxFitContext) == 208,
              "OBBoxFitContext layout");

/* ---- The three passes -------------------------------------------------------- */

int32_t OBBoxFitBounds(const Vector *point, OBBoxFitContext *ctx) {
  // A zero count marks the first point of a pass, so the caller must reset count before each pass.
  if (ctx->count == 0)
    BBoxInit(ctx->box, point);
  else
    BBoxExpand(ctx->box, point);
  ctx->count++;
  return 0;
}

int32_t OBBoxFitCovariance(const Vector *point, OBBoxFitContext *ctx) {
  // Offsets are taken from the box centre because covariance does not depend on the origin, while
  // squares of large raw coordinates would lose digits when the squared mean is subtracted later.
  const double *c = ctx->box->centre;
  double dx = point->x - c[0], dy = point->y - c[1], dz = point->z - c[2];
  double s[9] = {dx, dy, dz, dx * dx, dy * dy, dz * dz, dx * dy, dx * dz, dy * dz};
  for (int i = 0; i < 9; i++) ctx->sums[i] = ctx->count == 0 ? s[i] : ctx->sums[i] + s[i];
  ctx->count++;
  return 0;
}

int32_t OBBoxFitExtents(const Vector *point, OBBoxFitContext *ctx) {
  const double *c = ctx->box->centre;
  Vector d = gvMake(point->x - c[0], point->y - c[1], point->z - c[2]);
  for (int k = 0; k < 3; k++) {
    const double *a = ctx->axes[k];
    double q = a[0] * d.x + a[1] * d.y + a[2] * d.z;
    // The first point sets both limits. Starting from the zeroed context instead would keep a
    // minimum of 0 for points that all project to positive values.
    if (ctx->count == 0 || q < ctx->minimum[k]) ctx->minimum[k] = q;
    if (ctx->count == 0 || q > ctx->maximum[k]) ctx->maximum[k] = q;
  }
  ctx->count++;
  return 0;
}

static int32_t visitBounds(const Vector *p, void *ctx) {
  return OBBoxFitBounds(p, (OBBoxFitContext *)ctx);
}
static int32_t visitCovariance(const Vector *p, void *ctx) {
  return OBBoxFitCovariance(p, (OBBoxFitContext *)ctx);
}
static int32_t visitExtents(const Vector *p, void *ctx) {
  return OBBoxFitExtents(p, (OBBoxFitContext *)ctx);
}

/* ---- The fit ------------------------------------------------------------------ */

static int32_t fitByEnum(OBBox *out, OBBoxEnumFn enumerate, void *userData) {
  // Shared by all three passes through ctx.box: the first fills it, the next two measure from its
  // centre, and the final snap compares against it.
  BBox bounds;
  OBBoxFitContext ctx = {};
  ctx.box = &bounds;

  // The enumerator runs three times with the same userData, so it must be repeatable and deliver
  // the same points each time; its return value is ignored.
  enumerate(userData, visitBounds, &ctx);
  // Without points, out is left untouched.
  if (ctx.count < 1) return 0;
  BBoxSetExtent(&bounds);

  ctx.count = 0;
  enumerate(userData, visitCovariance, &ctx);
  double n = ctx.count;
  double m[3] = {ctx.sums[0] / n, ctx.sums[1] / n, ctx.sums[2] / n};
  double a[4][4] = {}, vals[4], vecs[4][4];
  // Mean of the products minus product of the means. Offsets -1, 1, 3 sum to 3 and their squares
  // to 11, giving 11/3 - 1 = 2.67. Row and column 0 stay unused, as the solver's results are read
  // from index 1.
  a[1][1] = ctx.sums[3] / n - m[0] * m[0];
  a[2][2] = ctx.sums[4] / n - m[1] * m[1];
  a[3][3] = ctx.sums[5] / n - m[2] * m[2];
  a[1][2] = a[2][1] = ctx.sums[6] / n - m[0] * m[1];
  a[1][3] = a[3][1] = ctx.sums[7] / n - m[0] * m[2];
  a[2][3] = a[3][2] = ctx.sums[8] / n - m[1] * m[2];
  int rotations;
  MatrixJacobiEigen(a, 3, vals, vecs, &rotations);

  /* Decreasing eigenvalues by selection, a later position winning a tie;
  ** order[k] is the eigenvector column of axis k. */
  double val[3] = {vals[1], vals[2], vals[3]};
  // Values 2, 5, 5 end with order 3, 2, 1.
  int order[3] = {1, 2, 3};
  for (int p = 0; p < 2; p++) {
    int best = p;
    for (int q = p + 1; q < 3; q++)
      if (val[q] >= val[best]) best = q;
    double tv = val[p];
    val[p] = val[best];
    val[best] = tv;
    int to = order[p];
    order[p] = order[best];
    order[best] = to;
  }
  for (int k = 0; k < 3; k++)
    for (int r = 0; r < 3; r++) ctx.axes[k][r] = vecs[r + 1][order[k]];

  ctx.count = 0;
  enumerate(userData, visitExtents, &ctx);

  Vector centre = gvMake(bounds.centre[0], bounds.centre[1], bounds.centre[2]);
  for (int k = 0; k < 3; k++) {
    Vector axis = gvMake(ctx.axes[k][0], ctx.axes[k][1], ctx.axes[k][2]);
    out->axis[k] = axis;
    out->extent[k] = ctx.maximum[k] - ctx.minimum[k];
    // The projections are relative to the bounds' centre, so a range of -1 to 3 gives extent 4 and
    // moves the centre by 1 along this axis.
    centre = gvAdd(centre, gvScale(axis, (ctx.minimum[k] + ctx.maximum[k]) / 2));
  }
  out->centre = centre;
  return OBBoxSnapToBBox(out, &bounds);
}

namespace {

struct PointArray {
  int32_t count;
  const Vector *points;
  const FVector *fpoints;
};

}  // namespace

static int32_t enumArray(void *userData, OBBoxVisitFn visit, void *visitData) {
  const PointArray *pa = (const PointArray *)userData;
  for (int32_t i = 0; i < pa->count; i++) {
    // A null points selects the float array, widened here to double. The visitor gets the address
    // of a local copy, valid only during the call.
    Vector p = pa->points ? pa->points[i] : gvOf(&pa->fpoints[i]);
    visit(&p, visitData);
  }
  return 0;
}

int32_t OBBoxMake(OBBox *box, int32_t count, const Vector *points) {
  PointArray pa = {count, points, NULL};
  return fitByEnum(box, enumArray, &pa);
}

int32_t OBBoxMakeF(OBBox *box, int32_t count, const FVector *points) {
  PointArray pa = {count, NULL, points};
  return fitByEnum(box, enumArray, &pa);
}

int32_t OBBoxMakeByEnum(OBBox *box, OBBoxEnumFn enumerate, void *userData) {
  return fitByEnum(box, enumerate, userData);
}

/* ---- Snapping ----------------------------------------------------------------- */

/* Smallest of three extents by magnitude: 0 when |e1| > |e0| and
** |e2| > |e0|; 1 when |e0| >= |e1| and |e2| > |e1|; else 2. */
static int smallestAxis(const double e[3]) {
  double a0 = fabs(e[0]), a1 = fabs(e[1]), a2 = fabs(e[2]);
  if (a1 > a0 && a2 > a0) return 0;
  if (a0 >= a1 && a2 > a1) return 1;
  return 2;
}

/* Within tolerance of zero, or not a number. */
static int nearZero(double x) { return !(fabs(x) >= gvTol(x)); }

// Returns 1 when the box is replaced by the axis-aligned one; each return of 0 leaves the fitted
// box unchanged.
int32_t OBBoxSnapToBBox(OBBox *box, const BBox *bounds) {
  const double *e = box->extent, *a = bounds->extent;
  int k = smallestAxis(e);
  // Flat or collinear point sets stop here and keep their fitted box.
  if (nearZero(e[k]) || nearZero(a[smallestAxis(a)])) return 0;

  double vo = e[0] * e[1] * e[2], va = a[0] * a[1] * a[2];
  double t = gvTol(fmax(fabs(e[0]), fmax(fabs(e[1]), fabs(e[2]))));
  if (vo < t) return 0;
  // When the volumes differ, the snap still happens if the two longer sides match and the shortest
  // axis lies along a coordinate axis. Extents 4, 4, 1 with third axis (0, 0, 1) qualify.
  if (!(fabs(vo - va) <= t)) {
    const Vector r = box->axis[k];
    double r0 = fabs(r.x), r1 = fabs(r.y), r2 = fabs(r.z);
    // The largest component by magnitude: 1 for a unit axis along x, y or z, but 0.8 for (0.6,
    // 0.8, 0), which is turned down below.
    double rj = (r0 > r1 && r0 > r2) ? r0 : (r1 >= r0 && r1 > r2) ? r1 : r2;
    double u = e[(k + 1) % 3], w = e[(k + 2) % 3];
    if (fabs(u - w) >= gvTol(fmax(fabs(u), fabs(w)))) return 0;
    if (fabs(rj - 1) >= gvTol(fmax(1, rj))) return 0;
  }
  for (int i = 0; i < 3; i++) box->extent[i] = a[i];
  box->centre = gvMake(bounds->centre[0], bounds->centre[1], bounds->centre[2]);
  box->axis[0] = gvMake(1, 0, 0);
  box->axis[1] = gvMake(0, 1, 0);
  box->axis[2] = gvMake(0, 0, 1);
  return 1;
}
