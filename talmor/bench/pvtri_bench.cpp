// Polygon triangulation beside what a user would pick instead.
//   EarClip:  PolygonEnumerateTriangles (mode 0) of a star-shaped polygon of
//             n points (4 to 4096), against CGAL's constrained Delaunay
//             triangulation of the same outline (Debian's libcgal-dev),
//             which keeps the triangles inside the outline.
//   Quality:  PolygonTriangulate mode 2 of the same polygons, up to 1024 points (its
//             diagonal splits of a jagged outline come out lopsided, so its cost grows
//             about as n^3 beyond).
//   Area, RepresentativePoint: PolygonArea (its cache emptied before each
//             call: the ear clipping) and PolygonRepresentativePoint (the corner
//             chooser once) of a star whose points alternate between radii 1
//             and 0.5 (10^3 to 10^5 points), beside mapbox_earcut's ear
//             clipping of the same outline (python3-mapbox-earcut, timed inside
//             Python: the best of three calls).
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>

#include <brevik/vmath.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

/* A star-shaped polygon of n points in the plane z = 0 (radii vary, so about half its
** corners are reflex). */
std::vector<double> Star(int n) { return StarOutline(n); }

struct StarMesh {
  Mesh *mesh;
  Polygon *polygon;
};

/* A star of n points whose radii alternate between 1 and 0.5: n / 2 spikes. */
std::vector<double> Spikes(int n) {
  std::vector<double> xy;
  for (int i = 0; i < n; i++) {
    double r = i % 2 ? 0.5 : 1, a = 2 * M_PI * i / n;
    xy.push_back(r * cos(a));
    xy.push_back(r * sin(a));
  }
  return xy;
}

StarMesh Make(int n, std::vector<double> (*outline)(int) = Star) {
  Start();
  VMathStartup();
  UndoSuspendInThreadBegin();
  Mesh *mesh = MeshCreate();
  std::vector<double> xy = outline(n);
  std::vector<Vertex *> v;
  for (int i = 0; i < n; i++) {
    double p[3] = {xy[2 * i], xy[2 * i + 1], 0};
    v.push_back(MeshNewVertex(mesh, p));
  }
  Polygon *polygon =
      MeshNewPolygon(mesh, PolyTypeLookup("face"), (uint32_t)n, v.data(), 0);
  UndoSuspendInThreadEnd();
  return {mesh, polygon};
}

void CountTriangle(void *client, Polygon *, Vertex *, Vertex *, Vertex *) { ++*(int64_t *)client; }

void BM_EarClip(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0));
  for (auto _ : state) {
    int64_t n = 0;
    PolygonEnumerateTriangles(s.mesh, s.polygon, CountTriangle, &n);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) - 2));
  MeshDestroy(s.mesh);
}

void BM_Quality(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0));
  for (auto _ : state) {
    int64_t n = 0;
    PolygonTriangulate(s.mesh, s.polygon, CountTriangle, &n, 2);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) - 2));
  MeshDestroy(s.mesh);
}

void BM_Area(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0), Spikes);
  for (auto _ : state) {
    state.PauseTiming();
    MeshChangeEvent(s.mesh, MESH_CHG_POSITIONS);
    state.ResumeTiming();
    benchmark::DoNotOptimize(PolygonArea(s.mesh, s.polygon, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) - 2));
  MeshDestroy(s.mesh);
}

void BM_RepresentativePoint(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0), Spikes);
  for (auto _ : state) {
    Vector at;
    PolygonRepresentativePoint(s.mesh, s.polygon, &at);
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  MeshDestroy(s.mesh);
}

/* The baseline: mapbox_earcut on the same outline, the best of three calls timed in Python. */
void BM_MapboxEarcut(benchmark::State &state) {
  int n = (int)state.range(0);
  std::vector<double> xy = Spikes(n);
  std::string path = "/tmp/orvan-pvtri-" + std::to_string(getpid()) + ".f64";
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(xy.data(), sizeof(double), xy.size(), f);
  fclose(f);
  std::string cmd = "/usr/bin/python3 -c \"import time, numpy as np, mapbox_earcut as e\n"
                    "p = np.fromfile('" + path + "').reshape(-1, 2); r = np.array([len(p)], np.uint32)\n"
                    "b = 1e9\n"
                    "for _ in range(3):\n"
                    "    t = time.perf_counter(); e.triangulate_float64(p, r); b = min(b, time.perf_counter() - t)\n"
                    "print(b)\"";
  for (auto _ : state) {
    double seconds = -1;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p || fscanf(p, "%lf", &seconds) != 1)
      seconds = -1;
    if (p)
      pclose(p);
    if (seconds < 0) {
      state.SkipWithError("python3-mapbox-earcut did not run");
      break;
    }
    state.SetIterationTime(seconds);
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * (n - 2));
}

typedef CGAL::Exact_predicates_inexact_constructions_kernel K;
typedef CGAL::Triangulation_vertex_base_2<K> Vb;
typedef CGAL::Constrained_triangulation_face_base_2<K> Fb;
typedef CGAL::Triangulation_data_structure_2<Vb, Fb> Tds;
typedef CGAL::Constrained_Delaunay_triangulation_2<K, Tds, CGAL::Exact_predicates_tag> CDT;

/* The baseline: the outline as closed constraints, then the faces inside it counted (a face is
** inside when its centroid is; the outline is star-shaped, so a ray from the origin decides). */
void BM_CgalCdt(benchmark::State &state) {
  int n = (int)state.range(0);
  std::vector<double> xy = Star(n);
  std::vector<K::Point_2> pts;
  for (int i = 0; i < n; i++)
    pts.emplace_back(xy[2 * i], xy[2 * i + 1]);
  for (auto _ : state) {
    CDT cdt;
    cdt.insert_constraint(pts.begin(), pts.end(), true);
    int64_t inside = 0;
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
      K::Point_2 c = CGAL::centroid(f->vertex(0)->point(), f->vertex(1)->point(),
                                    f->vertex(2)->point());
      double a = atan2(c.y(), c.x());
      double i = (a < 0 ? a + 2 * M_PI : a) / (2 * M_PI) * n;
      int k = (int)i % n, l = (k + 1) % n;
      double t = i - floor(i);
      double rx = pts[k].x() * (1 - t) + pts[l].x() * t, ry = pts[k].y() * (1 - t) + pts[l].y() * t;
      inside += c.x() * c.x() + c.y() * c.y() < rx * rx + ry * ry;
    }
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * (n - 2));
}

BENCHMARK(BM_EarClip)->RangeMultiplier(4)->Range(4, 4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Quality)->RangeMultiplier(4)->Range(4, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CgalCdt)->RangeMultiplier(4)->Range(4, 4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Area)->Arg(1000)->Arg(10000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepresentativePoint)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(65535)
    
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapboxEarcut)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(65535)
    
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
