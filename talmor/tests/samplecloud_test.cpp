// ctest label: thread
// Sample clouds over an icosphere's triangles (a triangle soup of numpy's
// making, each corner its own vertex record): eight threads look every
// triangle up at once, and the elements made at vertices are exactly the
// distinct vertex positions (numpy's unique), each thread given at every
// corner, in a first round and in a second that finds every element made,
// the one element of its position; each element made, on either
// path, is freed once with the cloud; a lookup of two vertices
// interpolates two elements; adds, the visits and the unimplemented
// operation.
#include <string.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <talmor/shdr.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "scenetest.h"
#include "pyoracle.h"
#include "svectest.h"

namespace {

int32_t Start() {
  return StartInOrder({{StartRenderSystem, StopRenderSystem},
                       {[] { return (int32_t)(ShaderStartup() == 1); }, ShaderShutdown}});
}
void Stop() {
  ShaderShutdown();
  StopRenderSystem();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// The client: counts what it makes and frees, interpolates the weights' sum, records visits.
std::atomic<int32_t> gMade{0}, gFreed{0}, gVisited{0};
KxResult C_Weight(XObject, XObject, const float *, float *w) { return *w = 1.0f, 0; }
KxResult C_Create(XObject, XObject, XObject *out) {
  *out = (XObject)(intptr_t)(++gMade);
  return 0;
}
void C_Free(XObject, void *) { gFreed++; }
KxResult C_Evaluate(XObject, XObject, XObject, const float *, float *radius) {
  *radius = 0.05f;
  return 0;
}
KxResult C_Visit(XObject, void *data, const float *, XObject) {
  gVisited++;
  if (data)
    (*(int32_t *)data)++;
  return 0;
}
KxResult C_Interpolate(XObject, void *, XObject *elements, const float *weights, int32_t count, void *out) {
  float *o = (float *)out;
  o[0] = 0.0f, o[1] = (float)count;
  for (int32_t i = 0; i < count; i++)
    o[0] += weights[i], o[2 + i] = (float)(intptr_t)elements[i];
  return 0;
}
XCOMMethod gClientMethods[9] = {nullptr,
                                nullptr,
                                nullptr,
                                (XCOMMethod)C_Weight,
                                (XCOMMethod)C_Create,
                                (XCOMMethod)C_Free,
                                (XCOMMethod)C_Evaluate,
                                (XCOMMethod)C_Visit,
                                (XCOMMethod)C_Interpolate};

XObject NewClient() {
  if (!XCOMObjectDefined("test.cloudClient")) {
    XCOMDefineObject("test.cloudClient", nullptr);
    XCOMAddInterface("test.cloudClient", GUIDLookup("cloudelement"), gClientMethods);
  }
  return XObjectAllocate("test.cloudClient", nullptr, GUIDLookup("cloudelement"));
}

typedef KxResult (*LookupFn)(XObject, XObject, void *, int32_t, int32_t, void *);
typedef KxResult (*AddFn)(XObject, XObject, void *);
typedef KxResult (*VisitAllFn)(XObject, void *);
typedef KxResult (*VisitBoxFn)(XObject, const double *, void *);
typedef KxResult (*NotImplFn)(XObject);

// A sample vector with the geometry packet, and its exported object.
struct Sample {
  GVRef vector;
  XObject exported;
  Sample() {
    ObjectRef type = MakeType("sample", {{"geometry", 3}, {"sample.position", 3}, {"surface.normal", 3}});
    vector.reset(GVCreate("sample", type.get(), 0));
    exported = GVToExport(vector.get());
  }
  ~Sample() { XObjectRelease(exported); }
  SVPktGeometry *Geometry() { return SVGeometryPacket(vector.get()); }
};

}  // namespace

TEST(SampleClouds, EightThreadsMakeOneElementPerDistinctVertex) {
  const std::vector<double> o = RunPythonOracle(R"(
import numpy as np
t = (1 + 5 ** 0.5) / 2
v = np.array([[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
              [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]], float)
f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2], [10, 7, 6],
     [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10],
     [8, 6, 7], [9, 8, 1]]
v = v / np.linalg.norm(v, axis=1)[:, None]
faces = []
for a, b, c in f:   # one subdivision: the edge midpoints pushed onto the sphere
    ab, bc, ca = [(v[i] + v[j]) / 2 for i, j in ((a, b), (b, c), (c, a))]
    ab, bc, ca = [x / np.linalg.norm(x) for x in (ab, bc, ca)]
    faces += [[v[a], ab, ca], [v[b], bc, ab], [v[c], ca, bc], [ab, bc, ca]]
soup = np.array(faces, np.float32).reshape(-1, 3)
print(len(np.unique(soup, axis=0)), len(faces))
print(' '.join(repr(float(x)) for x in soup.ravel()))
)",
                                                "");
  ASSERT_GE(o.size(), 2u);
  const int32_t unique = (int32_t)o[0], faces = (int32_t)o[1];
  ASSERT_EQ(o.size(), 2u + 9u * faces);
  EXPECT_EQ(unique, 42);
  std::vector<GeoVert> corners(3 * faces);
  memset(corners.data(), 0, corners.size() * sizeof(GeoVert));
  for (int32_t i = 0; i < 3 * faces; i++)
    for (int k = 0; k < 3; k++)
      corners[i].pos[k] = corners[i].normal[k] = (float)o[2 + 3 * i + k];
  XObject client = NewClient();
  XObject cloud = nullptr;
  ASSERT_EQ(Catch([&] { cloud = SampleCloudAllocate(client); }), 0);
  ASSERT_NE(cloud, nullptr);
  XObjectRelease(client);  // the cloud holds its own reference
  gMade = gFreed = 0;
  const int kThreads = 8;
  std::vector<Sample> samples(kThreads);
  std::vector<int32_t> wrong(kThreads, 0);
  // The element each thread was given at each corner, over two rounds: the second finds every
  // element made (read without the lock).
  std::vector<std::vector<float>> given(kThreads, std::vector<float>(2 * 3 * faces, 0.0f));
  RunTogether(kThreads, [&](int t) {
    SVPktGeometry *g = samples[t].Geometry();
    for (int32_t f = 0; f < 2 * faces; f++) {
      const int32_t face = (f + t * 7) % faces;  // each thread in its own order
      for (int i = 0; i < 3; i++) {
        g->vertices[i] = &corners[3 * face + i];
        g->weights[i] = 0.25f * (i + 1);
      }
      float out[5] = {0, 0, 0, 0, 0};
      if (XCOM_METHOD(cloud, 6, LookupFn)(cloud, samples[t].exported, nullptr, 0, 0, out) != 0 || out[1] != 3.0f ||
          out[0] != 1.5f || out[2] == 0.0f)
        wrong[t]++;
      for (int i = 0; i < 3; i++)
        given[t][3 * (f / faces * faces + face) + i] = out[2 + i];
    }
  });
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_EQ(gMade, unique);
  // Every thread, in both rounds, was given at a corner the one element of the corner's position.
  std::map<std::vector<float>, float> byPosition;
  std::set<float> distinct;
  for (int t = 0; t < kThreads; t++)
    for (size_t k = 0; k < given[t].size(); k++) {
      const float *p = corners[k % (3 * faces)].pos;
      auto [at, fresh] = byPosition.emplace(std::vector<float>(p, p + 3), given[t][k]);
      EXPECT_EQ(at->second, given[t][k]) << "thread " << t << ", corner " << k;
      if (fresh) {
        EXPECT_TRUE(distinct.insert(given[t][k]).second) << "one element at two positions";
      }
    }
  EXPECT_EQ(byPosition.size(), (size_t)unique);
  // Two vertices interpolate two elements; no vertex is no hit triangle.
  Sample one;
  SVPktGeometry *g = one.Geometry();
  g->vertices[0] = &corners[0], g->vertices[1] = &corners[1], g->vertices[2] = nullptr;
  float out[5];
  EXPECT_EQ(XCOM_METHOD(cloud, 6, LookupFn)(cloud, one.exported, nullptr, 0, 0, out), 0);
  EXPECT_EQ(out[1], 2.0f);
  g->vertices[0] = nullptr;
  EXPECT_EQ((uint32_t)XCOM_METHOD(cloud, 6, LookupFn)(cloud, one.exported, nullptr, 0, 0, out), 0x80000003u);
  // The distributor's path keeps its elements on the list that the visits walk.
  const float far[3] = {9.0f, 9.0f, 9.0f};
  GeoVert lone;
  memset(&lone, 0, sizeof lone);
  memcpy(lone.pos, far, sizeof far);
  g->vertices[0] = &lone, g->vertices[1] = nullptr;
  EXPECT_EQ(XCOM_METHOD(cloud, 6, LookupFn)(cloud, one.exported, nullptr, 1, 0, out), 0);
  EXPECT_EQ(gMade, unique + 1);
  // An element added at a sample.
  double *p = SVPositionPacket(one.vector.get())->wPos;
  p[0] = -5.0, p[1] = 0.0, p[2] = 0.0;
  EXPECT_EQ(XCOM_METHOD(cloud, 5, AddFn)(cloud, one.exported, nullptr), 0);
  int32_t listed = 0;
  EXPECT_EQ(XCOM_METHOD(cloud, 7, VisitAllFn)(cloud, &listed), 0);
  EXPECT_EQ(listed, 2);  // the distributor's element and the added one
  // A box around the far vertex: the octree's element there and the box tree's.
  const double box[6] = {8.9, 8.9, 8.9, 9.1, 9.1, 9.1};
  int32_t inBox = 0;
  EXPECT_EQ(XCOM_METHOD(cloud, 8, VisitBoxFn)(cloud, box, &inBox), 0);
  EXPECT_EQ(inBox, 2);
  EXPECT_EQ((uint32_t)XCOM_METHOD(cloud, 4, NotImplFn)(cloud), 0x80000001u);
  XObjectRelease(cloud);
  EXPECT_EQ(gFreed, gMade);  // every element made, on either path, freed once
}
