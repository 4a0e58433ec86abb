// ctest label: thread (also run under ThreadSanitizer)
// The any-thread hit tests and distance queries on eight threads at once,
// over a mesh of faces and curves whose meta-data the threads build first
// under each other's feet: every thread gets, for every ray and point, what
// one thread got alone.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include <brevik/bboxops.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

struct Answer {
  Polygon *hit, *near;
  double t, d;
};

struct Asks {
  std::vector<Vector> origins, directions, points;
};

Asks MakeAsks(Mesh *mesh, int count) {
  BBox box;
  MeshGetBBox(mesh, 0, &box);
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(-1, 1);
  Asks a;
  for (int i = 0; i < count; i++) {
    Vector o, aim, p;
    for (int k = 0; k < 3; k++) {
      double h = box.extent[k] / 2 + 0.1;
      (&o.x)[k] = box.centre[k] + 1.5 * h * u(rng);
      (&aim.x)[k] = box.centre[k] + 0.7 * h * u(rng);
      (&p.x)[k] = box.centre[k] + 1.2 * h * u(rng);
    }
    a.origins.push_back(o);
    a.directions.push_back({aim.x - o.x, aim.y - o.y, aim.z - o.z});
    a.points.push_back(p);
  }
  return a;
}

std::vector<Answer> Ask(Mesh *mesh, const Asks &a, size_t from, size_t step) {
  std::vector<Answer> out(a.points.size());
  for (size_t i = from; i < a.points.size(); i += step) {
    Answer &r = out[i];
    r.hit = MeshHitTestByRayThread(mesh, 14, 0, 0, i % 2, &a.origins[i], &a.directions[i],
                                   nullptr, &r.t, nullptr, nullptr, nullptr, nullptr);
    r.near = MeshDistanceToPointThread(mesh, 14, 0, &a.points[i], 0, &r.d, nullptr, nullptr,
                                       nullptr, nullptr);
  }
  return out;
}

TEST(HitTestThreads, EightThreadsGetTheSingleThreadResults) {
  FixtureMesh f = LoadFixture("torus");
  // Curves beside the faces: open polylines across the torus's hole and around it.
  PolyType *curve = PolyTypeLookup("curve");
  ASSERT_NE(curve, nullptr);
  for (int c = 0; c < 4; c++) {
    std::vector<double> xyz;
    for (int k = 0; k < 6; k++)
      xyz.insert(xyz.end(), {-1.5 + 0.6 * k, 0.3 * c - 0.45, 0.2 * (k % 2) - 0.1 * c});
    auto pts = AddPoints(f.mesh, xyz);
    MeshNewPolygon(f.mesh, curve, (uint32_t)pts.size(), pts.data(), 0);
  }
  Asks asks = MakeAsks(f.mesh, 160);
  std::vector<Answer> alone = Ask(f.mesh, asks, 0, 1);
  MeshPurgeMetaData(f.mesh);
  const size_t kThreads = 8;
  std::vector<std::vector<Answer>> got(kThreads);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kThreads; k++)
    threads.push_back(EngineThread([&, k] { got[k] = Ask(f.mesh, asks, k, kThreads); }));
  for (auto &t : threads)
    t.join();
  int curves = 0;
  for (size_t i = 0; i < asks.points.size(); i++) {
    const Answer &g = got[i % kThreads][i], &w = alone[i];
    EXPECT_EQ(g.hit, w.hit) << i;
    EXPECT_EQ(g.near, w.near) << i;
    if (w.hit) {
      EXPECT_EQ(g.t, w.t) << i;
    }
    ASSERT_NE(w.near, nullptr) << i;
    EXPECT_EQ(g.d, w.d) << i;
    curves += w.near && w.near->type == curve;
  }
  EXPECT_GT(curves, 0) << "some points lie nearest to a curve";
  // Off the main thread a mesh in edit mode is refused at once; on it, it is searched.
  MeshSetEditMode(f.mesh, 1);
  Polygon *off[2] = {nullptr, nullptr};
  double t = 7;
  std::thread worker = EngineThread([&] {
    off[0] = MeshHitTestByRayThread(f.mesh, 14, 0, 0, 1, &asks.origins[0], &asks.directions[0],
                                    nullptr, &t, nullptr, nullptr, nullptr, nullptr);
    off[1] = MeshDistanceToPointThread(f.mesh, 14, 0, &asks.points[0], 0, &t, nullptr, nullptr,
                                       nullptr, nullptr);
  });
  worker.join();
  EXPECT_EQ(off[0], nullptr);
  EXPECT_EQ(off[1], nullptr);
  EXPECT_EQ(t, 7);
  EXPECT_EQ(MeshDistanceToPointThread(f.mesh, 14, 0, &asks.points[0], 0, &t, nullptr, nullptr,
                                      nullptr, nullptr),
            alone[0].near);
  MeshSetEditMode(f.mesh, 0);
  MeshDestroy(f.mesh);
}

}  // namespace
