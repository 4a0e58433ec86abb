/*
** Spline sampling: adaptive stepping by angle or by fixed quality level,
** thinning of nearly collinear samples, range scans, uniform steps with the
** parameter cache, vertex strips and the sampling of curve polygons.
**
** Every scanner reports increasing parameters, the first the start of its
** range and the last exactly its end.  A spline without segments has no
** samples.  The scanners that allocate open a checkpoint frame and give 0
** (or null) when memory runs out; a failed cache build leaves the spline
** without a cache.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"

namespace {

const double kMinAngle = 0.002617993877991494; /* 0.15 degrees */
const double kMaxAngle = 1.5533430342749532;   /* 89 degrees */

typedef void (*ParamVisit)(void *data, double t);

/* One spline's stepping context. */
struct SplineScanContext {
  const Spline *spline;
  SplineScanSettings settings;
  double minimumStep;
  double maximumStep;
};

void VisitPoint(void *data, double t) { SplinePointVisit((SplinePointVisitor *)data, t); }
void VisitMapped(void *data, double t) { SplinePointVisitMapped((SplinePointVisitor *)data, t); }

/* A one-segment view of segment i (no table, no cache). */
Spline SegmentView(const Spline *s, int32_t i) {
  Spline v = {};
  v.segments = s->segments + i;
  v.count = 1;
  return v;
}

void UnitTangent(const Spline *s, double t, Vector *out) {
  double local;
  int32_t i = SplineLocate(s, t, &local);
  CubicEval1(&s->segments[i], local, out);
  VNormalize(out);
}

void PointAt(const Spline *s, double t, Vector *out) {
  double local;
  int32_t i = SplineLocate(s, t, &local);
  CubicEval0(&s->segments[i], local, out);
}

double Cross2(const Vector &a, const Vector &b) {
  double x = a.y * b.z - a.z * b.y, y = a.z * b.x - a.x * b.z, z = a.x * b.y - a.y * b.x;
  return x * x + y * y + z * z;
}

/* The bend of the trial end t from (p0, t0). */
double Bend(const SplineScanSettings *st, const Vector &p0, const Vector &t0, double t) {
  Vector p, tt;
  PointAt(st->spline, t, &p);
  Vector c = {p.x - p0.x, p.y - p0.y, p.z - p0.z};
  if (!VNormalize(&c))
    return -st->tolerance;
  UnitTangent(st->spline, t, &tt);
  return fmax(Cross2(c, t0), Cross2(c, tt)) - st->tolerance;
}

/* The step search from t0: the largest step whose chord keeps within the angle. */
double SplineScanNextStep(const SplineScanSettings *st, double t0) {
  Vector p0, tan0;
  PointAt(st->spline, t0, &p0);
  UnitTangent(st->spline, t0, &tan0);
  double h = st->initialStep, a = t0 + h / 2, b = t0 + h;
  double fa = Bend(st, p0, tan0, a), fb = Bend(st, p0, tan0, b);
  for (int n = 0;; n++) {
    if ((fa < 0) != (fb < 0)) {
      double d = fabs(a - b);
      if (d < h)
        h = d / 2;
      if (d < st->smallestBracket)
        break;
    }
    if (fabs(fa) < st->fineTolerance && fabs(fb) < st->fineTolerance)
      break;
    if (fa < 0 && fb < 0 && a > 1.02 && b > 1.02)
      break;
    double delta = fa == fb ? h / 2 : -fa * (b - a) / (fb - fa), c;
    if (delta > 0) {
      if (fa >= 0 && fb >= 0)
        c = (fmin(a, b) + t0) / 2;
      else
        c = delta > h ? fmax(a, b) + h : a + delta;
    } else if (delta < 0) {
      if (fa < 0 && fb < 0) {
        c = fmax(a, b) + h;
      } else {
        c = a + delta;
        if (c <= t0) {
          c = (fmin(a, b) + t0) / 2;
        } else if (delta < -h) {
          h = 0.9 * h;
          c = a - h;
        }
      }
    } else {
      c = a;
    }
    if (fabs(fb) < fabs(fa) || (fa == fb && (fa < 0) == (a < b)))
      a = c, fa = Bend(st, p0, tan0, c);
    else
      b = c, fb = Bend(st, p0, tan0, c);
    if (a == b && n > 2)
      break;
    if (n + 1 > 30)
      break;
  }
  return a;
}

/* Adaptive stepping over count splines at once; visit may be null. */
int32_t SplineScanAdaptive(ParamVisit visit, void *data, int32_t count, const SplineScanContext *ctx,
                 double m, double m2) {
  if (visit)
    visit(data, 0.0);
  int32_t samples = 1;
  if (count <= 0) {
    if (visit)
      visit(data, 1.0);
    return 2;
  }
  for (double t = 0.0;;) {
    double best = 2.0;
    for (int32_t k = 0; k < count; k++) {
      double c = SplineScanNextStep(&ctx[k].settings, t), step = c - t;
      if (step > ctx[k].maximumStep)
        c = t + ctx[k].maximumStep;
      else if (step < ctx[k].minimumStep)
        c = t + ctx[k].minimumStep;
      best = fmin(best, c);
    }
    double next = best;
    if (best > m && best < m2)
      next = m;
    if (next > m2) {
      if (visit)
        visit(data, 1.0);
      return samples + 1;
    }
    if (visit)
      visit(data, next);
    samples++;
    t = next;
  }
}

double SplineTolerance(const Spline *s) {
  double big = 0.0;
  for (int32_t i = 0; i < s->count; i++) {
    const CubicCoef &c = s->segments[i].c0;
    big = fmax(big, fmax(fabs(c.x), fmax(fabs(c.y), fabs(c.z))));
  }
  if (s->count > 0) {
    const Cubic &l = s->segments[s->count - 1];
    double e[3] = {l.c0.x + l.c1.x + l.c2.x + l.c3.x, l.c0.y + l.c1.y + l.c2.y + l.c3.y,
                   l.c0.z + l.c1.z + l.c2.z + l.c3.z};
    for (double v : e)
      big = fmax(big, fabs(v));
  }
  return DTolerance(big);
}

/*
** The samples between an anchor and the trial ends of its chord, summed up
** against a reference line through the anchor: their largest distance from
** the line, their largest distance from the anchor and the span of their
** positions along the line.  A trial chord whose direction is close to the
** line's is then known to keep every such sample within the tolerance
** without measuring each one again; a long straight run is thinned in time
** linear in its samples.
*/
struct ThinRun {
  const Vector *p;
  int32_t anchor;
  int valid;      /* 0: the reference line is unusable, measure every sample */
  Vector dir;     /* unit direction of the reference line */
  double across;  /* largest distance of the samples from the line */
  double reach;   /* largest distance of the samples from the anchor */
  double lo, hi;  /* smallest and largest position along the line */
};

Vector Minus(const Vector &a, const Vector &b) { return Vector{a.x - b.x, a.y - b.y, a.z - b.z}; }
double Length(const Vector &v) { return sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

void RunAdd(ThinRun *r, int32_t k) {
  if (!r->valid)
    return;
  Vector v = Minus(r->p[k], r->p[r->anchor]);
  double along = v.x * r->dir.x + v.y * r->dir.y + v.z * r->dir.z;
  r->across = fmax(r->across, sqrt(Cross2(v, r->dir)));
  r->reach = fmax(r->reach, Length(v));
  r->lo = fmin(r->lo, along);
  r->hi = fmax(r->hi, along);
}

/* The reference line along dir (its length len) through the samples anchor + 1 .. end - 1. */
void RunReset(ThinRun *r, const Vector &dir, double len, int32_t end) {
  r->valid = len > 0.0 && isfinite(len);
  if (!r->valid)
    return;
  r->dir = Vector{dir.x / len, dir.y / len, dir.z / len};
  r->across = r->reach = 0.0;
  r->lo = INFINITY, r->hi = -INFINITY;
  for (int32_t k = r->anchor + 1; k < end; k++)
    RunAdd(r, k);
}

/* The largest distance of samples i + 1 .. j - 1 from the chord from sample i to sample j. */
double SplineChordDeviation(const Vector *samples, int32_t i, int32_t j) {
  double worst = 0.0;
  for (int32_t k = i + 1; k < j; k++) {
    double dist;
    DistancePointLineSegment(&samples[k], &samples[i], &samples[j], &dist);
    worst = fmax(worst, dist);
  }
  return worst;
}

/*
** 1 when the chord from the anchor to sample e keeps every sample between
** within tol, as the largest DistancePointLineSegment of them decides.  The
** summary decides alone only when it clears tol by slack, far more than the
** rounding of the measured distances (slack 0 turns it off); otherwise each
** sample is measured and the summary remade along this chord.
*/
int RunFits(ThinRun *r, int32_t e, double tol, double slack) {
  Vector d = Minus(r->p[e], r->p[r->anchor]);
  double len = Length(d);
  if (r->valid && slack > 0.0 && len > 0.0) {
    Vector u = {d.x / len, d.y / len, d.z / len};
    /* |v x u| <= |v x dir| + |v| |u - dir|, and the same for v . u */
    double turn = Length(Minus(u, r->dir)) * r->reach + slack;
    if (r->across + turn <= tol && r->lo - turn >= 0.0 && r->hi + turn <= len - slack)
      return 1;
  }
  if (SplineChordDeviation(r->p, r->anchor, e) > tol)
    return 0;
  RunReset(r, d, len, e);
  return 1;
}

struct Store {
  double *values;
  int32_t next;
};
void StoreParam(void *data, double t) {
  Store *s = (Store *)data;
  s->values[s->next++] = t;
}

void FreeArm(void *p, size_t size) { FreeHeap(p, size); }

/* The thinned scan of one spline; raises 0x80000002. */
int32_t SplineScanAngleThin(const Spline *spline, ParamVisit visit, void *data,
                  const SplineScanContext *ctx, double m, double m2) {
  double tol = SplineTolerance(spline);
  int32_t n = SplineScanAdaptive(NULL, NULL, 1, ctx, m, m2);
  double *t = (double *)StdAlloc(sizeof(double) * (size_t)n);
  CkptArm2PS(1, FreeArm, t, sizeof(double) * (size_t)n);
  Store st = {t, 0};
  SplineScanAdaptive(StoreParam, &st, 1, ctx, m, m2);
  if (n > 2) {
    /* Each sample's point is evaluated once for all the chords tried. */
    Vector *p = (Vector *)StdAlloc(sizeof(Vector) * (size_t)n);
    CkptArm2PS(1, FreeArm, p, sizeof(Vector) * (size_t)n);
    double big = 0.0;
    int finite = 1;
    for (int32_t k = 0; k < n; k++) {
      PointAt(spline, t[k], &p[k]);
      double size = fabs(p[k].x) + fabs(p[k].y) + fabs(p[k].z);
      finite = finite && isfinite(size);
      big = fmax(big, size);
    }
    /* The rounding of a measured distance stays far below 1e-12 of the
    ** coordinates; a spline with points that are not finite is measured
    ** sample by sample. */
    double slack = finite ? 1e-12 * big + 1e-300 : 0.0;
    ThinRun run = {p, 0, 0, {}, 0.0, 0.0, 0.0, 0.0};
    for (int32_t anchor = 0; anchor < n - 1;) {
      run.anchor = anchor;
      RunReset(&run, Minus(p[anchor + 1], p[anchor]), Length(Minus(p[anchor + 1], p[anchor])),
               anchor + 2);
      int32_t e = anchor + 2;
      for (; e < n && RunFits(&run, e, tol, slack); e++)
        RunAdd(&run, e);
      int32_t lastGood = e - 1;
      for (int32_t k = anchor + 1; k < lastGood; k++)
        t[k] = -1.0;
      anchor = lastGood > anchor ? lastGood : anchor + 1;
    }
  }
  int32_t visited = 0;
  for (int32_t k = 0; k < n; k++)
    if (t[k] >= 0.0) {
      visit(data, t[k]);
      visited++;
    }
  return visited;
}

double ClampAngle(double a) { return a < kMinAngle ? kMinAngle : a > kMaxAngle ? kMaxAngle : a; }

void FillAngleContext(SplineScanContext *c, const Spline *s, double a, int32_t minDiv,
                      int32_t maxDiv) {
  c->spline = s;
  SplineScanSetAngle(&c->settings, s, a);
  c->minimumStep = 1.0 / ((double)minDiv * s->count);
  c->maximumStep = 1.0 / ((double)maxDiv * s->count);
}

/* The angle scan of one spline (thinned). */
int32_t SplineScanAngle(const Spline *spline, ParamVisit visit, void *data, double maxAngle) {
  if (spline->count <= 0)
    return 0;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  double a = ClampAngle(maxAngle);
  SplineScanContext ctx;
  FillAngleContext(&ctx, spline, a, (int32_t)(19.0 - a), (int32_t)(8.0 - a / 2));
  double m = 1.0 - ctx.minimumStep, m2 = 1.0 - (1.0 - m) / 2;
  int32_t n = SplineScanAngleThin(spline, visit, data, &ctx, m, m2);
  CkptEnd();
  return n;
}

/* Uniform steps with cache replay. */
int32_t SplineScanSteps(const Spline *spline, ParamVisit visit, void *data, int32_t steps) {
  if (steps < 3)
    steps = 3;
  const SplineParamsCache *c = spline->cache;
  if (c && c->stepsPerSegment == steps && c->list) {
    for (int32_t i = 0; i < c->list->count; i++)
      visit(data, c->list->values[i]);
    return c->list->count;
  }
  if (spline->count <= 0)
    return 0;
  double dt = 1.0 / ((double)spline->count * steps), m = fmax(1.0 - dt, 0.0);
  double m2 = 1.0 - (1.0 - m) / 2;
  int32_t n = 1;
  visit(data, 0.0);
  for (double t = 0.0;;) {
    t = fmin(t + dt, 2.0);
    if (t > m && t < m2)
      t = m;
    if (t > m2)
      break;
    visit(data, t);
    n++;
  }
  visit(data, 1.0);
  return n + 1;
}

int32_t FixedSteps(double maxAngle) {
  int32_t steps = (int32_t)(M_PI / fmax(maxAngle, kMinAngle));
  return steps < 3 ? 3 : steps;
}

/* Appends to a parameter list (grows to 2 capacity + 100); raises 0x80000002. */
void Append(void *data, double t) {
  SplineParamList *l = (SplineParamList *)data;
  if (l->count == l->capacity) {
    int32_t cap = 2 * l->capacity + 100;
    l->values = (double *)StdRealloc(l->values, sizeof(double) * (size_t)l->capacity,
                                     sizeof(double) * (size_t)cap);
    l->capacity = cap;
  }
  l->values[l->count++] = t;
}

void ListArm(void *list) { SplineParmsDestroy((SplineParamList *)list); }

}  // namespace

/* SplineScanLevel: fixed-level stepping of count splines at once (common
** parameters); raises 0x80000002. */
int32_t SplineScanLevel(const Spline *const *splines, int32_t count, ParamVisit visit, void *data,
                  int32_t level) {
  static const int32_t kMaxDiv[3] = {4, 5, 6}, kMinDiv[3] = {10, 15, 18};
  level = level < 0 ? 0 : level > 2 ? 2 : level;
  for (int32_t k = 0; k < count; k++)
    if (splines[k]->count <= 0)
      return 0;
  SplineScanContext *ctx =
      (SplineScanContext *)StdAlloc(sizeof(SplineScanContext) * (size_t)(count ? count : 1));
  CkptArm2PS(1, FreeArm, ctx, sizeof(SplineScanContext) * (size_t)(count ? count : 1));
  double m = 0.0;
  for (int32_t k = 0; k < count; k++) {
    ctx[k].spline = splines[k];
    SplineScanSetLevel(&ctx[k].settings, splines[k], level);
    ctx[k].minimumStep = 1.0 / ((double)kMinDiv[level] * splines[k]->count);
    ctx[k].maximumStep = 1.0 / ((double)kMaxDiv[level] * splines[k]->count);
    m = fmax(m, 1.0 - ctx[k].minimumStep);
  }
  return SplineScanAdaptive(visit, data, count, ctx, m, 1.0 - (1.0 - m) / 2);
}

namespace {

/* Runs of tangent-continuous segments: the index after each run's last segment. */
int32_t Runs(const Spline *s, int32_t *ends) {
  int32_t r = 0;
  for (int32_t j = 0; j < s->count; j++) {
    int32_t last = j == s->count - 1;
    if (!last) {
      const Cubic &a = s->segments[j], &b = s->segments[j + 1];
      Vector ea = {a.c1.x + 2 * a.c2.x + 3 * a.c3.x, a.c1.y + 2 * a.c2.y + 3 * a.c3.y,
                   a.c1.z + 2 * a.c2.z + 3 * a.c3.z};
      Vector sb = {b.c1.x, b.c1.y, b.c1.z};
      VNormalize(&ea);
      VNormalize(&sb);
      last = !DVecEqual(&ea.x, &sb.x, 3);
    }
    if (last && ends)
      ends[r] = j + 1;
    r += last;
  }
  return r;
}

/* The forwarder of the Bezier polygon scan: segment k's samples as (k + t) / segments. */
struct BezierForward {
  SplinePointFunc callback;
  void *data;
  int32_t count;
  int32_t segment;
  int32_t segments;
};
void ForwardBezier(void *data, double t, const double *point) {
  BezierForward *f = (BezierForward *)data;
  if (t > 0.0 || !f->count) {
    if (f->callback)
      f->callback(f->data, (f->segment + t) / f->segments, point);
    f->count++;
  } else {
    f->segment++;
  }
}

}  // namespace

/* SplineScanF: takes (spline, callback, data, angle); the samples by angle, run by run. */
int32_t SplineScanF(Spline *spline, SplinePointFunc callback, void *data, double maxAngle) {
  SplinePointVisitor whole = {spline, callback, data, 0.0, 1.0};
  if (spline->count <= 0)
    return 0;
  int32_t runs = spline->lengthFlag ? 1 : Runs(spline, NULL);
  if (runs <= 1)
    return SplineScanAngle(spline, VisitPoint, &whole, maxAngle);
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  int32_t *ends = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)runs);
  CkptArm2PS(1, FreeArm, ends, sizeof(int32_t) * (size_t)runs);
  Runs(spline, ends);
  int32_t sum = 0, start = 0;
  double step = 1.0 / runs;
  for (int32_t k = 0; k < runs; k++) {
    Spline view = {};
    view.segments = spline->segments + start;
    view.count = ends[k] - start;
    SplinePointVisitor mapped = {&view, callback, data, k * step, step};
    sum += SplineScanAngle(&view, VisitMapped, &mapped, maxAngle);
    start = ends[k];
  }
  CkptEnd();
  return sum ? sum : SplineScanAngle(spline, VisitPoint, &whole, maxAngle);
}

/* SplineScanFSegment: takes (spline, callback, data, angle, segment); the segment by angle. */
int32_t SplineScanFSegment(Spline *spline, SplinePointFunc callback, void *data, double maxAngle,
                           int32_t segment) {
  if (segment < 0 || segment >= spline->count)
    return 0;
  Spline view = SegmentView(spline, segment);
  SplinePointVisitor v = {&view, callback, data, 0.0, 1.0};
  return SplineScanAngle(&view, VisitPoint, &v, maxAngle);
}

namespace {

/* The angle scan of the range t0 .. t1 of one spline, by the step search alone. */
int32_t SplineScanRangeAngle(const Spline *spline, ParamVisit visit, void *data, double maxAngle,
                             double t0, double t1) {
  static const struct {
    double below;
    int32_t maxDiv, minDiv;
  } kRows[] = {{0.01, 8, 20}, {0.03, 6, 18}, {0.05, 5, 15}, {0.1, 4, 12}, {0.4, 3, 8}, {1e300, 2, 7}};
  t0 = fmax(t0, 0.0);
  t1 = fmin(t1, 1.0);
  if (t0 >= t1 || spline->count <= 0)
    return 0;
  double a = ClampAngle(maxAngle);
  int r = 0;
  while (a >= kRows[r].below)
    r++;
  SplineScanContext ctx;
  FillAngleContext(&ctx, spline, a, kRows[r].minDiv, kRows[r].maxDiv);
  double m = 1.0 - ctx.minimumStep, m2 = 1.0 - (1.0 - m) / 2;
  visit(data, t0);
  int32_t n = 1;
  for (double t = t0;;) {
    double c = SplineScanNextStep(&ctx.settings, t), step = c - t;
    if (step > ctx.maximumStep)
      c = t + ctx.maximumStep;
    else if (step < ctx.minimumStep)
      c = t + ctx.minimumStep;
    double next = c > m && c < m2 ? m : c;
    if (next > m2 || next >= t1)
      break;
    visit(data, next);
    n++;
    t = next;
  }
  visit(data, t1);
  return n + 1;
}

}  // namespace

/* SplineScanRange: takes (spline, callback, data, angle, t0, t1); the range by angle. */
int32_t SplineScanRange(Spline *spline, SplinePointFunc callback, void *data, double maxAngle,
                        double t0, double t1) {
  SplinePointVisitor v = {spline, callback, data, 0.0, 1.0};
  return SplineScanRangeAngle(spline, VisitPoint, &v, maxAngle, t0, t1);
}

/* SplineScanFixed: takes (spline, callback, data, angle); uniform samples k / (count steps). */
int32_t SplineScanFixed(Spline *spline, SplinePointFunc callback, void *data, double maxAngle) {
  int32_t steps = FixedSteps(maxAngle);
  SplinePointVisitor v = {spline, callback, data, 0.0, 1.0};
  const SplineParamsCache *c = spline->cache;
  if (c && c->stepsPerSegment == steps && c->list)
    return SplineScanSteps(spline, VisitPoint, &v, steps);
  if (spline->count <= 0)
    return 0;
  int32_t total = spline->count * steps;
  for (int32_t k = 0; k < total; k++)
    SplinePointVisit(&v, (double)k / total);
  SplinePointVisit(&v, 1.0);
  return total + 1;
}

/* SplineScanSegmentFixed: takes (spline, callback, data, angle, segment); uniform, no cache. */
int32_t SplineScanSegmentFixed(Spline *spline, SplinePointFunc callback, void *data,
                               double maxAngle, int32_t segment) {
  if (segment < 0 || segment >= spline->count)
    return 0;
  Spline view = SegmentView(spline, segment);
  SplinePointVisitor v = {&view, callback, data, 0.0, 1.0};
  return SplineScanSteps(&view, VisitPoint, &v, FixedSteps(maxAngle));
}

namespace {

/* The parameter cache of uniform steps per segment; raises 0x80000002 (the list freed). */
SplineParamsCache *SplineParamsCacheBuild(Spline *spline, int32_t steps) {
  SplineParamList *list = (SplineParamList *)StdAlloc(sizeof(SplineParamList));
  CkptArm1(0, ListArm, list);
  SplineScanSteps(spline, Append, list, steps);
  SplineParamsCache *c = (SplineParamsCache *)StdAlloc(sizeof(SplineParamsCache));
  c->list = list;
  c->stepsPerSegment = steps;
  return c;
}

}  // namespace

/* The spline's new cache at the steps per segment: its count, 0 on failure. */
static int32_t CacheSplineParamsBuilt(Spline *spline, int32_t steps) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  SplineParamsCache *c = SplineParamsCacheBuild(spline, steps);
  spline->cache = c;
  CkptEnd();
  return c->list->count;
}

/* CacheSplineParamsFixed: takes (spline, angle); the cached count, 0 on failure. */
int32_t CacheSplineParamsFixed(Spline *spline, double maxAngle) {
  const int32_t steps = FixedSteps(maxAngle);
  if (spline->cache && spline->cache->stepsPerSegment == steps && spline->cache->list)
    return spline->cache->list->count;
  FreeSplineParamsCache(spline);
  if (spline->count <= 0)
    return 0;
  return CacheSplineParamsBuilt(spline, steps);
}

/* SplineParmsCreate: takes (spline, level); the fixed-level parameters, null on failure. */
SplineParamList *SplineParmsCreate(Spline *spline, int32_t level) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  SplineParamList *list = (SplineParamList *)StdAlloc(sizeof(SplineParamList));
  CkptArm1(0, ListArm, list);
  const Spline *one = spline;
  SplineScanLevel(&one, 1, Append, list, level);
  CkptEnd();
  return list;
}

void SplineParmsDestroy(SplineParamList *list) {
  if (!list)
    return;
  FreeHeap(list->values, sizeof(double) * (size_t)list->capacity);
  FreeHeap(list, sizeof(SplineParamList));
}

const double *SplineParamListValues(const SplineParamList *list, int32_t *count) {
  if (count)
    *count = list ? list->count : 0;
  return list ? list->values : NULL;
}

/* SplineScan: takes (spline, callback, data, level); the fixed-level samples. */
int32_t SplineScan(Spline *spline, SplinePointFunc callback, void *data, int32_t level) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  SplinePointVisitor v = {spline, callback, data, 0.0, 1.0};
  const Spline *one = spline;
  int32_t n = SplineScanLevel(&one, 1, VisitPoint, &v, level);
  CkptEnd();
  return n;
}

namespace {
void VertsArm(void *verts) { SplineVertsDestroy((SplineVerts *)verts); }
}  // namespace

/* SplineVertsCreate: takes (spline, mesh, level); new vertices along it, null on failure. */
SplineVerts *SplineVertsCreate(Spline *spline, Mesh *mesh, int32_t level) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  SplineVerts *verts = (SplineVerts *)StdAlloc(sizeof(SplineVerts));
  CkptArm1(0, VertsArm, verts);
  SplineVertexCollect collect = {mesh, verts, 0, {0, 0, 0}};
  SplinePointVisitor v = {spline, SplineVertexCollector, &collect, 0.0, 1.0};
  const Spline *one = spline;
  SplineScanLevel(&one, 1, VisitPoint, &v, level);
  verts->closed = SplineIsClosed(spline);
  CkptEnd();
  return verts;
}

void SplineVertsDestroy(SplineVerts *verts) {
  if (!verts)
    return;
  FreeHeap(verts->vertices, sizeof(Vertex *) * (size_t)verts->capacity);
  FreeHeap(verts, sizeof(SplineVerts));
}

Vertex **SplineVertsList(const SplineVerts *verts, int32_t *count, int32_t *closed) {
  if (count)
    *count = verts ? verts->count : 0;
  if (closed)
    *closed = verts ? verts->closed : 0;
  return verts ? verts->vertices : NULL;
}

/* SplineScanPoly: takes (mesh, polygon, callback, data, angle); a curve or bezier polygon's
** samples by angle, parameters over the whole polygon; 0 for other types. */
int32_t SplineScanPoly(Mesh *mesh, Polygon *polygon, SplinePointFunc callback, void *data,
                       double maxAngle) {
  const char *name = polygon && polygon->type ? polygon->type->name : NULL;
  int32_t bezier = name && !strcmp(name, "bezier");
  if (!name || (!bezier && strcmp(name, "curve")))
    return 0;
  Spline *s = NULL;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  s = SplineEncode(mesh, polygon);
  CkptEnd();
  if (!s)
    return 0;
  int32_t n;
  if (!bezier) {
    n = SplineScanF(s, callback, data, maxAngle);
  } else {
    /* Each segment alone; a following segment's first sample is its start,
    ** already reported as the end of the one before. */
    BezierForward f = {callback, data, 0, 0, s->count};
    for (int32_t j = 0; 3 * j < polygon->vertexCount - 1 && j < s->count; j++) {
      Spline view = SegmentView(s, j);
      SplinePointVisitor v = {&view, ForwardBezier, &f, 0.0, 1.0};
      SplineScanAngle(&view, VisitPoint, &v, maxAngle);
    }
    n = f.count;
  }
  SplineDestroy(s);
  return n;
}
