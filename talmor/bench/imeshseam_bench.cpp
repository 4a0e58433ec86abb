// UV seam maps: the seam lookup a bake makes per pixel (UVSMapEdgeLookup,
// through the map's quadtree) beside the brute-force scan a user would
// write over every seam segment with the same nearest-segment rule, on a
// UV sphere whose faces each have a UV cell of their own (every edge
// between two faces a seam), at about 10^4 and 10^6 segments.  Half of the
// pixels lie on a seam, half anywhere in the UV square.  Items per second
// are pixels.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/polytest.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>

#include "../imesh/imeshseam.h"
#include "scenebench.h"

namespace {

constexpr uint32_t kTXUV = 0x54585556u;

// A sphere band of n x n quads (poles left open), each face's UVs a cell of its own shrunk
// to 80 %, in a map named "bake".
Mesh *CellSphere(int n) {
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  std::vector<Vertex *> points((size_t)(n + 1) * n);
  for (int r = 0; r <= n; r++)
    for (int s = 0; s < n; s++) {
      const double theta = M_PI * (0.05 + 0.9 * r / n), phi = 2.0 * M_PI * s / n;
      const double p[3] = {sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta)};
      points[(size_t)r * n + s] = MeshNewVertex(mesh, p);
    }
  VMap *uv = VMapFindPublic(mesh, kTXUV, "bake", 1);
  PolyType *face = PolyTypeLookup("face");
  for (int r = 0; r < n; r++)
    for (int s = 0; s < n; s++) {
      Vertex *q[4] = {points[(size_t)r * n + s], points[(size_t)(r + 1) * n + s],
                      points[(size_t)(r + 1) * n + (s + 1) % n], points[(size_t)r * n + (s + 1) % n]};
      Polygon *p = MeshNewPolygon(mesh, face, 4, q, 0);
      const float u0 = (s + 0.1f) / n, v0 = (r + 0.1f) / n, d = 0.8f / n;
      const float cell[4][2] = {{u0, v0}, {u0, v0 + d}, {u0 + d, v0 + d}, {u0 + d, v0}};
      for (int k = 0; k < 4; k++)
        VMapAssign(uv, q[k], p, cell[k]);
    }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  return mesh;
}

struct Seams {
  Mesh *mesh = nullptr;
  UVSMap *map = nullptr;
  const UVSMapContent *content = nullptr;
  std::vector<std::array<float, 2>> pixels;
};

// The map of a sphere of about `segments` seam segments, with 4096 pixels to look up.
Seams &SeamsOf(int64_t segments) {
  static std::map<int64_t, Seams> made;
  Seams &s = made[segments];
  if (s.map)
    return s;
  StartSceneBench();
  if (CKPT_BEGIN())
    return s;
  ShadeStartup();
  IMeshStartup();
  const int n = (int)llround(sqrt((double)segments / 4.0));
  s.mesh = CellSphere(n);
  s.map = UVSMapGet(nullptr, "bake", s.mesh);
  UVSMapValidate(s.map);
  s.content = UVSMap_Content(s.map);
  CkptEnd();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 4096 && s.content && s.content->edges.count; i++) {
    if (i % 2) {
      s.pixels.push_back({unit(rng), unit(rng)});
    } else {
      const UVSMapEdge *e =
          (const UVSMapEdge *)s.content->edges.elements[rng() % s.content->edges.count];
      const float t = unit(rng);
      s.pixels.push_back({e->start[0] + (e->end[0] - e->start[0]) * t,
                          e->start[1] + (e->end[1] - e->start[1]) * t});
    }
  }
  return s;
}

// The same rule over every segment: the nearest one within 1e-7 with its projection on it.
const UVSMapEdge *Scan(Seams &s, float u, float v) {
  const double r = 1.0e-7f;
  const UVSMapEdge *best = nullptr;
  double bestDistance = 0.0;
  const Vector p = {u, v, 0.0};
  for (uint32_t i = 0; i < s.content->edges.count; i++) {
    const UVSMapEdge *e = (const UVSMapEdge *)s.content->edges.elements[i];
    const Vector a = {e->start[0], e->start[1], 0.0}, b = {e->end[0], e->end[1], 0.0};
    double d = 0.0;
    const double t = DistancePointLineSegment(&p, &a, &b, &d);
    if (d < r && t >= 0.0 && t <= 1.0 && (!best || d < bestDistance))
      best = e, bestDistance = d;
  }
  return best;
}

const UVSMapEdge *Lookup(Seams &s, float u, float v) { return UVSMapEdgeLookup(s.map, u, v, nullptr); }

// One pixel per iteration through the lookup.
void Pixels(benchmark::State &state, const UVSMapEdge *(*lookup)(Seams &, float, float)) {
  Seams &s = SeamsOf(state.range(0));
  if (!s.content) {
    state.SkipWithError("no seam map");
    return;
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto &p = s.pixels[i++ % s.pixels.size()];
    found += lookup(s, p[0], p[1]) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["segments"] = (double)s.content->edges.count;
}

void BM_SeamLookup(benchmark::State &state) { Pixels(state, Lookup); }
BENCHMARK(BM_SeamLookup)->Arg(10000)->Arg(1000000);

void BM_SeamBruteForce(benchmark::State &state) { Pixels(state, Scan); }
BENCHMARK(BM_SeamBruteForce)->Arg(10000)->Arg(1000000);

}  // namespace
