// ctest label: thread (also run under ThreadSanitizer)
// Smoothed normals asked on eight threads at once of freshly validated
// meshes, so that hard-edge fans, areas and point normals are first built
// under the readers' feet: every thread gets, at every corner, the values
// one thread got alone.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <thread>

#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "smoothcorners.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

struct Workload {
  const char *fixture;
  bool seam;
  SmoothAsk ask;
};

TEST(SmoothNormalsThreads, EightThreadsGetTheSingleThreadResults) {
  const Workload setups[] = {
      {"cylinder", true, {-2, 1, 0x1 | 0x4, 0, 0x8, nullptr}},
      {"sphere", false, {cos(M_PI / 3), 0.75, 0x4, 0, 0x1, nullptr}},
      {"torus", false, {cos(M_PI / 3), 1, 0x1, 1, 0x1, nullptr}},
  };
  for (const Workload &s : setups) {
    SCOPED_TRACE(s.fixture);
    FixtureMesh alone = LoadFixture(s.fixture);
    SmoothAsk ask = s.ask;
    if (s.seam)
      ask.hard = MarkSeamHard(alone);
    std::vector<double> want = SmoothAllCorners(alone, ask);
    MeshDestroy(alone.mesh);

    FixtureMesh f = LoadFixture(s.fixture);
    if (s.seam)
      ask.hard = MarkSeamHard(f);
    MeshICValidate(f.mesh);
    MeshGNValidate(f.mesh);
    std::vector<std::vector<double>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.push_back(EngineThread([&, t] { got[t] = SmoothAllCorners(f, ask); }));
    for (auto &th : threads)
      th.join();
    for (int t = 0; t < 8; t++) {
      ASSERT_EQ(got[t].size(), want.size());
      EXPECT_EQ(memcmp(got[t].data(), want.data(), want.size() * sizeof(double)), 0) << t;
    }
    MeshDestroy(f.mesh);
  }
}

}  // namespace
