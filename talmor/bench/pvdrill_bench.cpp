// The solid drill's subtraction (mode 6) beside CGAL's corefinement
// (Polygon_mesh_processing::corefine_and_compute_difference): two closed
// spheres of 5,120 and 20,480 triangles each (icospheres of four and five
// subdivisions, the second turned and moved off the first's centre by half
// a radius), the first drilled by the second, on fresh copies in every
// iteration; the two sizes show how the time grows.  The second argument
// is how the drill searches and what it is given: 0 private box trees; 1
// the meshes' meta-data; 2 the same with the target an item's mesh edited
// through an instance over it (its source is then the snapshot); 3 with the
// operand its item's automatic mesh (cut in an instance, not copied); 4
// both.  Items' meshes have their meta-data already cached, as a scene's
// displayed meshes have theirs.
#include <benchmark/benchmark.h>

#include <math.h>

#include <array>
#include <map>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>

#include <brevik/undo.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>

#include "../pvedit/pveditint.h"
#include "meshbench.h"
#include "scenebench.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

struct Sphere {
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<int, 3>> triangles;
};

/* An icosphere of radius 1 about c, subdivided `levels` times, turned by `turn` about z. */
Sphere Icosphere(int levels, const double *c, double turn) {
  const double t = (1 + sqrt(5.0)) / 2;
  Sphere s;
  s.points = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
              {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  s.triangles = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                 {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                 {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  for (int l = 0; l < levels; l++) {
    std::map<std::pair<int, int>, int> mid;
    auto middle = [&](int a, int b) {
      auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto it = mid.find(key);
      if (it != mid.end())
        return it->second;
      std::array<double, 3> p;
      for (int k = 0; k < 3; k++)
        p[k] = 0.5 * (s.points[a][k] + s.points[b][k]);
      s.points.push_back(p);
      return mid[key] = (int)s.points.size() - 1;
    };
    std::vector<std::array<int, 3>> next;
    for (auto &f : s.triangles) {
      int a = middle(f[0], f[1]), b = middle(f[1], f[2]), cc = middle(f[2], f[0]);
      next.push_back({f[0], a, cc});
      next.push_back({f[1], b, a});
      next.push_back({f[2], cc, b});
      next.push_back({a, b, cc});
    }
    s.triangles.swap(next);
  }
  const double ct = cos(turn), st = sin(turn);
  for (auto &p : s.points) {
    double r = sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    double x = p[0] / r, y = p[1] / r, z = p[2] / r;
    p = {c[0] + ct * x - st * y, c[1] + st * x + ct * y, c[2] + z};
  }
  return s;
}

const double kCentreA[3] = {0, 0, 0}, kCentreB[3] = {0.5, 0.2, 0.1};

void Fill(Mesh *m, const Sphere &s) {
  std::vector<Vertex *> v;
  for (auto &p : s.points)
    v.push_back(MeshNewVertex(m, p.data()));
  PolyType *face = PolyTypeLookup("face");
  for (auto &f : s.triangles) {
    Vertex *q[3] = {v[f[0]], v[f[1]], v[f[2]]};
    MeshNewPolygon(m, face, 3, q, 0);
  }
}

Mesh *ToMesh(const Sphere &s) {
  Mesh *m = MeshCreate();
  Fill(m, s);
  return m;
}

/* The automatic mesh of a new mesh item, holding the sphere (the scene is made once). */
Mesh *ItemMesh(const Sphere &s) {
  static Cinema *scene = nullptr;
  if (!scene) {
    StartSceneBench();
    ShadeStartup();
    IMeshStartup();
    PortProcessQueued();
    scene = CinemaCreate(0);
  }
  Mesh *m = IMeshAutoMesh(CineItemCreate(scene, CineLookupType("mesh")));
  Fill(m, s);
  return m;
}

/* The meta-data the drill's searches read, made before the clock runs. */
void Cache(Mesh *m) {
  CineItem *item = IMeshGetItem(m, nullptr);
  if (item)
    MeshBBValidateItem(m, item);
  else
    MeshBBValidate(m);
  MeshGNValidate(m);
  MeshPPValidate(m);
  MeshBBGroupAVBBox(m);
}

SurfaceMesh ToSurfaceMesh(const Sphere &s) {
  SurfaceMesh m;
  std::vector<SurfaceMesh::Vertex_index> v;
  for (auto &p : s.points)
    v.push_back(m.add_vertex(Kernel::Point_3(p[0], p[1], p[2])));
  for (auto &f : s.triangles)
    m.add_face(v[f[0]], v[f[1]], v[f[2]]);
  return m;
}

void BM_SolidDrillSubtract(benchmark::State &state) {
  Start();
  UndoSuspendInThreadBegin();
  Sphere a = Icosphere((int)state.range(0), kCentreA, 0),
         b = Icosphere((int)state.range(0), kCentreB, 0.37);
  const int64_t search = state.range(1);
  /* The items' meshes stay: each execution edits an instance, dropped after. */
  Mesh *itemTarget = search == 2 || search == 4 ? ItemMesh(a) : nullptr;
  Mesh *itemOperand = search >= 3 ? ItemMesh(b) : nullptr;
  size_t polygons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Mesh *target = itemTarget ? itemTarget : ToMesh(a);
    Mesh *operand = itemOperand ? itemOperand : ToMesh(b);
    Mesh *edited = itemTarget ? MeshInstCreate(target, 0) : target;
    if (itemTarget)
      Cache(target);
    if (itemOperand)
      Cache(operand);
    SolidDrill *drill = SolidDrillCreate();
    state.ResumeTiming();
    SolidDrillAddMesh(drill, operand, nullptr);
    SolidDrillSetExecuteMesh(drill, edited, nullptr, 0);
    drill->privateSearch = search == 0;
    SolidDrillExecute(drill, 6, nullptr, nullptr);
    SolidDrillFinalize(drill);
    state.PauseTiming();
    polygons += MeshNumPols(edited);
    SolidDrillDestroy(drill);
    MeshDestroy(edited);
    if (!itemOperand)
      MeshDestroy(operand);
    state.ResumeTiming();
  }
  /* The result's size, alike for every search. */
  state.counters["polygons"] = (double)polygons / (double)state.iterations();
  UndoSuspendInThreadEnd();
}

/* The baseline: CGAL's corefinement of the same spheres. */
void BM_CGALCorefineDifference(benchmark::State &state) {
  Sphere a = Icosphere((int)state.range(0), kCentreA, 0),
         b = Icosphere((int)state.range(0), kCentreB, 0.37);
  size_t faces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SurfaceMesh ma = ToSurfaceMesh(a), mb = ToSurfaceMesh(b), out;
    state.ResumeTiming();
    CGAL::Polygon_mesh_processing::corefine_and_compute_difference(ma, mb, out);
    faces += out.number_of_faces();
  }
  benchmark::DoNotOptimize(faces);
}

BENCHMARK(BM_SolidDrillSubtract)
    ->ArgsProduct({{4, 5}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CGALCorefineDifference)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
