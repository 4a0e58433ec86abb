// ctest label: thread (also run under ThreadSanitizer)
// Smoothed face normals of one fresh mesh asked on eight threads at once,
// each walking the faces from its own place, so that shared normals and
// per-face nodes are filled under the other readers' feet: every thread
// gets, at every corner, numpy's normal of the material's rules.
#include <gtest/gtest.h>

#include <math.h>

#include <thread>

#include <talmor/poly.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "smoothcorners.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

SmoothingParms gRules;
const SmoothingParms *Lookup(void *, Mesh *, Polygon *) { return &gRules; }

TEST(FaceNormals, EightThreadsFillOneMeshAsOneThreadDoes) {
  const SmoothingParms r = {1, cos(M_PI / 3), 0x5, 0, 0x1};
  std::vector<double> want = SmoothRulesOracle("torus", r.amount, r.cosLimit, 0x5, 0x1);
  gRules = r;
  FACESetMaterials(nullptr, nullptr, Lookup);
  for (int round = 0; round < 3; round++) {
    FixtureMesh f = LoadFixture("torus");
    std::vector<std::vector<double>> got(8);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++)
      workers.push_back(EngineThread([&, t] {
        // Each thread walks the faces from its own place round the mesh.
        size_t n = f.polygons.size();
        std::vector<double> mine(want.size());
        std::vector<size_t> at;
        size_t c = 0;
        for (Polygon *p : f.polygons)
          at.push_back(c), c += 3 * p->vertexCount;
        for (size_t i = 0; i < n; i++) {
          size_t j = (i + (size_t)t * n / 8) % n;
          Polygon *p = f.polygons[j];
          for (uint32_t k = 0; k < p->vertexCount; k++) {
            float v[3];
            FACEComputeVertexNormal(f.mesh, p, p->vertices[k], v);
            std::copy(v, v + 3, mine.begin() + (long)(at[j] + 3 * k));
          }
        }
        got[(size_t)t] = mine;
      }));
    for (std::thread &w : workers)
      w.join();
    for (int t = 0; t < 8; t++) {
      SCOPED_TRACE(t);
      ASSERT_EQ(got[(size_t)t].size(), want.size());
      for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(got[(size_t)t][i], want[i], 1e-5) << "corner " << i / 3;
    }
    MeshDestroy(f.mesh);
  }
  FACESetMaterials(nullptr, nullptr, nullptr);
}

}  // namespace
