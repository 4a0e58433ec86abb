// Ray-triangle intersection: IntersectTriangle against a plain inline
// Moller-Trumbore loop over the same rays and triangles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <brevik/vector.h>

namespace {

// Five parallel arrays: index i holds one ray and the one triangle it is tested against. The fixed
// seed gives each run the same 4096 pairs.
struct Scene {
  std::vector<Vector> o, d, a, b, c;
  Scene() {
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 4096; i++) {
      auto P = [&] { return Vector{u(g), u(g), u(g)}; };
      o.push_back(Vector{3 * u(g), 3 * u(g), 3 * u(g)});
      Vector t = P();
      // The ray aims from its origin, within 3 of zero on each axis, at a point in the triangles'
      // cube. The direction is not normalized, so t = 1 is that point.
      d.push_back(Vector{t.x - o.back().x, t.y - o.back().y, t.z - o.back().z});
      a.push_back(P());
      b.push_back(P());
      c.push_back(P());
    }
  }
};

// Built on the first call, which both runs make before their timed loop.
const Scene &TheScene() {
  static Scene s;
  return s;
}

// The textbook test without culling (1e-10 determinant bound).
inline int PlainMT(const Vector &o, const Vector &d, const Vector &A,
                   const Vector &B, const Vector &C, double *t) {
  // Solves for the weights u of B and v of C and the distance t. With A (0,0,0), B (1,0,0), C
  // (0,1,0), origin (0.25,0.25,1) and direction (0,0,-1), det is 1, u and v are 0.25 and t is 1.
  double e1[3] = {B.x - A.x, B.y - A.y, B.z - A.z};
  double e2[3] = {C.x - A.x, C.y - A.y, C.z - A.z};
  double p[3] = {d.y * e2[2] - d.z * e2[1], d.z * e2[0] - d.x * e2[2],
                 d.x * e2[1] - d.y * e2[0]};
  double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
  // A determinant near zero means a ray parallel to the plane or a degenerate triangle; fabs keeps
  // both facings.
  if (std::fabs(det) < 1e-10) return 0;
  double inv = 1.0 / det;
  double s[3] = {o.x - A.x, o.y - A.y, o.z - A.z};
  double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) * inv;
  if (u < 0.0 || u > 1.0) return 0;
  double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                 s[0] * e1[1] - s[1] * e1[0]};
  double v = (d.x * q[0] + d.y * q[1] + d.z * q[2]) * inv;
  // The sign of t is not tested, so triangles behind the origin count too; *t is written only on a
  // hit.
  if (v < 0.0 || u + v > 1.0) return 0;
  *t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) * inv;
  return 1;
}

void BM_IntersectTriangle(benchmark::State &st) {
  const Scene &s = TheScene();
  int cull = (int)st.range(0);
  for (auto _ : st) {
    int hits = 0;
    for (size_t i = 0; i < s.o.size(); i++) {
      double t, u, v;
      hits += IntersectTriangle(&s.o[i], &s.d[i], &s.a[i], &s.b[i], &s.c[i],
                                cull, &t, &u, &v);
    }
    benchmark::DoNotOptimize(hits);
  }
  // Items are ray-triangle pairs, 4096 per iteration.
  st.SetItemsProcessed(st.iterations() * s.o.size());
}
BENCHMARK(BM_IntersectTriangle)->Arg(0)->Arg(1);

void BM_PlainMollerTrumbore(benchmark::State &st) {
  const Scene &s = TheScene();
  for (auto _ : st) {
    int hits = 0;
    for (size_t i = 0; i < s.o.size(); i++) {
      double t;
      hits += PlainMT(s.o[i], s.d[i], s.a[i], s.b[i], s.c[i], &t);
    }
    benchmark::DoNotOptimize(hits);
  }
  st.SetItemsProcessed(st.iterations() * s.o.size());
}
BENCHMARK(BM_PlainMollerTrumbore);

}  // namespace
