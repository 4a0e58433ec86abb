// ctest label: thread (also run under ThreadSanitizer)
// Meshes edited on several threads at once (one mesh per thread): the
// shared polygon-tag registry, the vertex-map type records made on first
// use and the record pools; the editing settings read on render threads
// while the main thread sets them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <brevik/exotype.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const char *const kMaterials[4] = {"Steel", "Glass", "Rubber", "Default"};
const char *const kLateTypes[4] = {"poseShape", "tbasis", "twist", "compression"};

TEST(MeshThreads, EditingMeshesOnEightThreadsSharesTagsAndTypesSafely) {
  const int kThreads = 8;
  ExoType *type = ExoTypeLookup(0, "mesh");
  uint32_t baseline = PTagRegistryCount();
  std::vector<Mesh *> meshes;
  for (int i = 0; i < kThreads; i++) {
    Mesh *m = MeshCreate();
    type->method(type, m, 21, nullptr);  // quiet: the global ports stay on the main thread
    meshes.push_back(m);
  }
  std::atomic<int> typeMismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.push_back(EngineThread([&, t] {
      Mesh *m = meshes[t];
      std::vector<Vertex *> v;
      for (int i = 0; i < 200; i++) {
        double p[3] = {double(i), double(t), 0};
        v.push_back(MeshNewVertex(m, p));
      }
      for (int i = 0; i + 3 < 200; i++) {
        Polygon *p = MeshNewPolygon(m, Face(), 4, &v[i], 0);
        PTagSet(p, PTAG_MATR, kMaterials[(i + t) % 4]);
        PTagSet(p, PTAG_SMGP, i % 2 ? "bba" : "ab");
      }
      for (int k = 0; k < 4; k++) {
        uint32_t code = VMapTypeByName(kLateTypes[(k + t) % 4]);
        if (code != VertexFeatureType(kLateTypes[(k + t) % 4]))
          typeMismatches++;
      }
      MeshBatchBegin(m);
      for (int i = 0; i < 200; i += 2) {
        Polygon *p = MeshPolByIndex(m, 0);
        if (p)
          MeshDeleteElement(m, MESH_KIND_POLYGON, p);
      }
      MeshBatchEnd(m);
    }));
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(typeMismatches.load(), 0);
  for (Mesh *m : meshes) {
    EXPECT_EQ(MeshListCount(m, MESH_KIND_POINT), 200u);
    EXPECT_EQ(MeshListCount(m, MESH_KIND_POLYGON), 197u - 100u);
    for (Polygon *p : LivePolygons(m))
      EXPECT_STREQ(TagText(p, PTAG_SMGP), "ab");
  }
  // Five materials' worth of records at most, shared by every mesh.
  EXPECT_LE(PTagRegistryCount(), baseline + 4 + 1 + 1);
  for (Mesh *m : meshes)
    MeshDestroy(m);
  EXPECT_EQ(PTagRegistryCount(), baseline);
}

TEST(MeshThreads, SettingsReadOnRenderThreadsWhileTheMainThreadSetsThem) {
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.push_back(EngineThread([&] {
      while (!stop.load()) {
        double f = MeshFlatnessLimit();
        if (f != 0.005 && f != 0.25)
          bad++;
        const char *n = MeshDefaultVMapName(3);
        if (strcmp(n, "Color") != 0 && strcmp(n, "Colour") != 0)
          bad++;
        double q = MeshTriangleQualityThreshold();
        if (q < 0 || q > 0.866025)
          bad++;
      }
    }));
  for (int i = 0; i < 2000; i++) {
    MeshSetFlatnessLimit(i % 2 ? 0.25 : 0.005);
    MeshSetDefaultVMapName(3, i % 2 ? "Colour" : "Color");
    MeshSetTriangleQualityThreshold(i % 3 ? 2.0 : -1.0);
  }
  stop = true;
  for (std::thread &th : readers)
    th.join();
  EXPECT_EQ(bad.load(), 0);
  MeshSetFlatnessLimit(0.005);
  MeshSetDefaultVMapName(3, "Color");
  MeshSetTriangleQualityThreshold(0.5);
}

}  // namespace
