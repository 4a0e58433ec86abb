// Spline sampling, the arc-length table and spline crossings, each beside
// what a user would write instead.
//   Scan:        SplineScanF at 5 degrees over 10^4-segment straight and
//                curved splines, against SplineScanFixed at the same angle
//                (counter "samples").
//   LengthTable: SplineReparmLen (200 steps a segment) on a 10^3-segment
//                curved spline, against the same cumulative table from
//                Gauss-Legendre (7 points a step) and from Boost.Math's
//                gauss_kronrod (15 points a step); counter "error" is the
//                largest length-fraction error against an adaptive 61-point
//                Gauss-Kronrod reference.
//   Intersect:   SplineIntersect of two crossing 10^3-segment waves, against
//                the same level-2 samples with a box tree over one curve's
//                chords and exact chord-chord tests (counter "crossings";
//                BM_Intersect also shows the box tree's count as "boxTree":
//                the sample polylines, which near the waves' touching troughs
//                may cross more or less often than the curves).
#include <benchmark/benchmark.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include <brevik/vmath.h>
#include <talmor/spline.h>

#include "meshbench.h"

namespace {

constexpr double kAngle = 5.0 * M_PI / 180.0;
constexpr int kTableSteps = 200;

// A spline through n + 1 points: a straight line, or a wave of amplitude a
// and phase ph that turns once every 8 segments.
Spline *Wave(int n, double a, double ph, double freq = 2.0 * M_PI / 8.0) {
  std::vector<double> p;
  p.reserve(3 * (size_t)(n + 1));
  for (int i = 0; i <= n; i++)
    p.insert(p.end(), {(double)i, a * sin(freq * i + ph), 0.0});
  return SplineEncodeV(p.data(), n + 1);
}

void Count(void *data, double, const double *) { ++*(int64_t *)data; }

void ScanCase(benchmark::State &state, bool adaptive) {
  Start();
  int segments = (int)state.range(1);
  Spline *s = Wave(segments, state.range(0) ? 1.0 : 0.0, 0.0);
  int64_t samples = 0;
  for (auto _ : state) {
    samples = 0;
    if (adaptive)
      SplineScanF(s, Count, &samples, kAngle);
    else
      SplineScanFixed(s, Count, &samples, kAngle);
    benchmark::DoNotOptimize(samples);
  }
  state.counters["samples"] = (double)samples;
  state.SetItemsProcessed(state.iterations() * segments);
  SplineDestroy(s);
}

void BM_ScanF(benchmark::State &state) { ScanCase(state, true); }
void BM_ScanFixed(benchmark::State &state) { ScanCase(state, false); }
BENCHMARK(BM_ScanF)
    ->ArgNames({"curved", "segments"})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanFixed)
    ->ArgNames({"curved", "segments"})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond);

// ---- Arc-length table -------------------------------------------------------------------

constexpr int kLengthSegments = 1000;

struct Speed {
  const Cubic *c;
  double operator()(double t) const {
    Vector d;
    CubicEval1(c, t, &d);
    return sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  }
};

// The reference cumulative lengths at every table step, in length fractions.
const std::vector<double> &Reference(Spline *s) {
  static std::vector<double> L;
  if (!L.empty())
    return L;
  L.assign((size_t)kTableSteps * kLengthSegments + 1, 0.0);
  for (int i = 0; i < kLengthSegments; i++) {
    Speed f{SplineGetCubic(s, i)};
    for (int k = 0; k < kTableSteps; k++) {
      size_t j = (size_t)i * kTableSteps + k;
      L[j + 1] = L[j] + boost::math::quadrature::gauss_kronrod<double, 61>::integrate(
                            f, (double)k / kTableSteps, (k + 1.0) / kTableSteps, 4, 1e-13);
    }
  }
  for (double &x : L)
    x /= L.back();
  return L;
}

// The reference fraction of global parameter t (linear within a table step).
double RefFraction(const std::vector<double> &L, double t) {
  double u = t * kTableSteps * kLengthSegments;
  size_t j = std::min((size_t)u, L.size() - 2);
  return L[j] + (u - (double)j) * (L[j + 1] - L[j]);
}

template <class Rule>
void QuadratureTable(benchmark::State &state, Rule rule) {
  Start();
  Spline *s = Wave(kLengthSegments, 1.0, 0.0);
  const std::vector<double> &ref = Reference(s);
  std::vector<double> L(ref.size());
  for (auto _ : state) {
    L[0] = 0.0;
    for (int i = 0; i < kLengthSegments; i++) {
      Speed f{SplineGetCubic(s, i)};
      for (int k = 0; k < kTableSteps; k++) {
        size_t j = (size_t)i * kTableSteps + k;
        L[j + 1] = L[j] + rule(f, (double)k / kTableSteps, (k + 1.0) / kTableSteps);
      }
    }
    double total = L.back();
    for (double &x : L)
      x /= total;
    benchmark::DoNotOptimize(L.data());
  }
  double err = 0.0;
  for (size_t j = 0; j < L.size(); j++)
    err = std::max(err, fabs(L[j] - ref[j]));
  state.counters["error"] = err;
  SplineDestroy(s);
}

void BM_LengthTable(benchmark::State &state) {
  Start();
  Spline *s = Wave(kLengthSegments, 1.0, 0.0);
  const std::vector<double> &ref = Reference(s);
  for (auto _ : state)
    benchmark::DoNotOptimize(SplineReparmLen(s));
  // The table maps length fractions to parameters: read it back at every
  // thousandth of the length and measure the fraction actually reached.
  double err = 0.0;
  for (int k = 0; k <= 1000; k++) {
    double f = k / 1000.0;
    err = std::max(err, fabs(RefFraction(ref, SplineFractionToParm(s, f)) - f));
  }
  state.counters["error"] = err;
  SplineDestroy(s);
}

void BM_LengthGaussLegendre(benchmark::State &state) {
  QuadratureTable(state, [](const Speed &f, double a, double b) {
    return boost::math::quadrature::gauss<double, 7>::integrate(f, a, b);
  });
}

void BM_LengthGaussKronrod(benchmark::State &state) {
  QuadratureTable(state, [](const Speed &f, double a, double b) {
    return boost::math::quadrature::gauss_kronrod<double, 15>::integrate(f, a, b, 0);
  });
}

BENCHMARK(BM_LengthTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LengthGaussLegendre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LengthGaussKronrod)->Unit(benchmark::kMillisecond);

// ---- Crossings --------------------------------------------------------------------------

constexpr int kCrossSegments = 1000;

struct Pair {
  Spline *a, *b;
};

// Two waves of different frequency that cross about twice a period.
Pair CrossingWaves() {
  return {Wave(kCrossSegments, 1.0, 0.0), Wave(kCrossSegments, 1.0, 0.7, 2.0 * M_PI / 11.0)};
}

void CollectPoint(void *data, double, const double *p) {
  ((std::vector<double> *)data)->insert(((std::vector<double> *)data)->end(), {p[0], p[1]});
}

struct Box {
  double lo[2], hi[2];
};

// A box tree over the chords of a polyline: leaves of 4 chords, built by
// median splits on the longer axis.
struct BoxTree {
  struct Node {
    Box box;
    int first, count, left, right;
  };
  const std::vector<double> *pts;
  std::vector<int> order;
  std::vector<Node> nodes;

  Box ChordBox(int c) const {
    const double *p = pts->data() + 2 * c;
    return {{std::min(p[0], p[2]), std::min(p[1], p[3])},
            {std::max(p[0], p[2]), std::max(p[1], p[3])}};
  }
  int Build(int first, int count) {
    Box b = ChordBox(order[first]);
    for (int i = first + 1; i < first + count; i++) {
      Box c = ChordBox(order[i]);
      for (int d = 0; d < 2; d++)
        b.lo[d] = std::min(b.lo[d], c.lo[d]), b.hi[d] = std::max(b.hi[d], c.hi[d]);
    }
    int id = (int)nodes.size();
    nodes.push_back({b, first, count, -1, -1});
    if (count > 4) {
      int axis = b.hi[0] - b.lo[0] >= b.hi[1] - b.lo[1] ? 0 : 1, half = count / 2;
      std::nth_element(order.begin() + first, order.begin() + first + half,
                       order.begin() + first + count, [&](int x, int y) {
                         const double *p = pts->data() + 2 * x, *q = pts->data() + 2 * y;
                         return p[axis] + p[axis + 2] < q[axis] + q[axis + 2];
                       });
      int l = Build(first, half), r = Build(first + half, count - half);
      nodes[id].left = l, nodes[id].right = r;
    }
    return id;
  }
  explicit BoxTree(const std::vector<double> &p) : pts(&p) {
    int chords = (int)p.size() / 2 - 1;
    order.resize(chords);
    for (int i = 0; i < chords; i++)
      order[i] = i;
    nodes.reserve(2 * (size_t)chords / 4 + 2);
    Build(0, chords);
  }
};

double Orient(const double *a, const double *b, const double *c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// Proper crossings of chord a (p, p + 2) with chord b; a crossing exactly at
// a chord's start point counts once, on the chord it starts.
bool ChordsCross(const double *p, const double *q) {
  double d1 = Orient(q, q + 2, p), d2 = Orient(q, q + 2, p + 2);
  double d3 = Orient(p, p + 2, q), d4 = Orient(p, p + 2, q + 2);
  return ((d1 <= 0 && d2 > 0) || (d1 >= 0 && d2 < 0)) &&
         ((d3 <= 0 && d4 > 0) || (d3 >= 0 && d4 < 0));
}

int64_t BoxTreeCrossings(const Pair &w) {
  std::vector<double> pa, pb;
  SplineScan(w.a, CollectPoint, &pa, 2);
  SplineScan(w.b, CollectPoint, &pb, 2);
  BoxTree tree(pb);
  int64_t found = 0;
  int stack[64];
  for (size_t c = 0; c + 3 < pa.size(); c += 2) {
    const double *p = pa.data() + c;
    Box q = {{std::min(p[0], p[2]), std::min(p[1], p[3])},
             {std::max(p[0], p[2]), std::max(p[1], p[3])}};
    int top = 0;
    stack[top++] = 0;
    while (top) {
      const BoxTree::Node &n = tree.nodes[stack[--top]];
      if (n.box.hi[0] < q.lo[0] || n.box.lo[0] > q.hi[0] || n.box.hi[1] < q.lo[1] ||
          n.box.lo[1] > q.hi[1])
        continue;
      if (n.left < 0) {
        for (int i = n.first; i < n.first + n.count; i++)
          found += ChordsCross(p, pb.data() + 2 * tree.order[i]);
      } else {
        stack[top++] = n.left;
        stack[top++] = n.right;
      }
    }
  }
  return found;
}

void BM_Intersect(benchmark::State &state) {
  Start();
  Pair w = CrossingWaves();
  std::vector<double> ta(4096), tb(4096);
  int64_t found = 0;
  for (auto _ : state) {
    found = SplineIntersect(w.a, w.b, (int32_t)ta.size(), ta.data(), tb.data());
    benchmark::DoNotOptimize(found);
  }
  int64_t expected = BoxTreeCrossings(w);
  state.counters["crossings"] = (double)found;
  state.counters["boxTree"] = (double)expected;
  SplineDestroy(w.a);
  SplineDestroy(w.b);
}

void BM_IntersectBoxTree(benchmark::State &state) {
  Start();
  Pair w = CrossingWaves();
  int64_t found = 0;
  for (auto _ : state) {
    found = BoxTreeCrossings(w);
    benchmark::DoNotOptimize(found);
  }
  state.counters["crossings"] = (double)found;
  SplineDestroy(w.a);
  SplineDestroy(w.b);
}

BENCHMARK(BM_Intersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntersectBoxTree)->Unit(benchmark::kMillisecond);

}  // namespace
