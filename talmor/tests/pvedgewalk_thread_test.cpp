// ctest label: thread (also run under ThreadSanitizer)
// The threaded edge walk with one, eight and three workers: every edge that
// passes the mark mode is visited exactly once, finish sees exactly the
// non-zero results, visitors asking about the edge's polygons get the
// single-thread answers, and two walks started at once both complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// What one walk saw: visits per index, wrong answers, and finish's results.
struct Walk {
  Mesh *mesh;
  MeshEdgeIndexTable *index;
  std::vector<uint32_t> polys, borders;  // the single-thread answers by index
  std::vector<std::atomic<int>> visits;
  std::atomic<int> wrong{0};
  std::vector<intptr_t> finished;  // only finish writes it, one call at a time
  explicit Walk(Mesh *m) : mesh(m), index(MeshEdgeIndexValidate(m)) {
    uint32_t n = MeshGetEdgeIndexCount(m, index);
    visits = std::vector<std::atomic<int>>(n);
    for (uint32_t i = 0; i < n; i++) {
      MeshEdge *e = MeshGetEdgeByIndex(m, index, i);
      polys.push_back(MeshEdgePolyCount(m, e));
      borders.push_back((uint32_t)MeshEdgeIsBorder(m, e));
    }
  }
  // Odd indices give their index plus one, even ones 0.
  static intptr_t Visit(MeshEdge *e, void *self, void *, uint32_t marks) {
    Walk *w = (Walk *)self;
    uint32_t i = MeshGetEdgeIndex(w->mesh, w->index, e);
    if (i >= w->visits.size() || marks != e->marks)
      return w->wrong++, 0;
    w->visits[i]++;
    if (MeshEdgePolyCount(w->mesh, e) != w->polys[i] ||
        (uint32_t)MeshEdgeIsBorder(w->mesh, e) != w->borders[i])
      w->wrong++;
    return i % 2 ? (intptr_t)i + 1 : 0;
  }
  static void Finish(intptr_t r, void *self, void *) { ((Walk *)self)->finished.push_back(r); }
  void Run(uint32_t mode) {
    EXPECT_EQ(MeshEnumerateEdgesThreaded(mesh, nullptr, mode, Visit, Finish, this, nullptr), 0);
  }
};

// Marks every third edge 0x1; the indices that pass mode 0x1.
std::vector<uint32_t> MarkThirds(Mesh *m) {
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(m);
  std::vector<uint32_t> marked;
  for (uint32_t i = 0; i < MeshGetEdgeIndexCount(m, index); i++)
    if (i % 3 == 0) {
      MeshMarkEdge(MeshGetEdgeByIndex(m, index, i), 0x1);
      marked.push_back(i);
    }
  return marked;
}

void Check(Walk &w, const std::vector<uint32_t> &marked, bool threaded) {
  std::vector<intptr_t> want;
  for (size_t i = 0, k = 0; i < w.visits.size(); i++) {
    bool in = k < marked.size() && marked[k] == i;
    k += in;
    EXPECT_EQ(w.visits[i].load(), in ? 1 : 0) << "index " << i;
    if (in && (threaded ? i % 2 == 1 : true))
      want.push_back(i % 2 ? (intptr_t)i + 1 : 0);
  }
  EXPECT_EQ(w.wrong.load(), 0);
  std::vector<intptr_t> got = w.finished;
  if (threaded)
    std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(EdgeWalkThreads, OneAndEightWorkers) {
  FixtureMesh f = LoadFixture("torus");
  std::vector<uint32_t> marked = MarkThirds(f.mesh);
  ASSERT_GT(marked.size(), 100u);
  // The second threaded walk finds the work items given back by the first.
  for (int workers : {1, 8, 3}) {
    SCOPED_TRACE(workers);
    int32_t was = MeshWalkSetWorkers(workers);
    Walk w(f.mesh);
    w.Run(0x1);
    Check(w, marked, workers > 1);
    Walk none(f.mesh);
    none.Run(0x8);  // no edge carries 0x8
    EXPECT_TRUE(none.finished.empty());
    MeshWalkSetWorkers(was);
  }
  MeshDestroy(f.mesh);
}

TEST(EdgeWalkThreads, TwoWalksAtOnce) {
  FixtureMesh a = LoadFixture("sphere"), b = LoadFixture("cylinder");
  std::vector<uint32_t> ma = MarkThirds(a.mesh), mb = MarkThirds(b.mesh);
  int32_t was = MeshWalkSetWorkers(4);
  Walk wa(a.mesh), wb(b.mesh);
  // Either walk may find the work items taken and stay on its own thread:
  // the results must be right either way.
  std::thread other = EngineThread([&] { wb.Run(0x1); });  // walks open checkpoint frames
  wa.Run(0x1);
  other.join();
  for (Walk *w : {&wa, &wb}) {
    const std::vector<uint32_t> &marked = w == &wa ? ma : mb;
    // A walk on the caller's thread also hands the zero results to finish.
    std::vector<intptr_t> nonzero;
    for (intptr_t r : w->finished)
      if (r)
        nonzero.push_back(r);
    bool alone = nonzero.size() != w->finished.size();
    w->finished = alone ? w->finished : nonzero;
    Check(*w, marked, !alone);
  }
  MeshWalkSetWorkers(was);
  MeshDestroy(a.mesh);
  MeshDestroy(b.mesh);
}

}  // namespace
