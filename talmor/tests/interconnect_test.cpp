// The point-polygon interconnect on the shared mesh fixtures, against the
// polygon and neighbour sets Python computes from the face lists that
// python3-tinyobjloader reads from the same files; a polygon repeating a
// point; the polygon across an edge; and the edges of a polygon of every
// kind of type, as one table.
#include <brevik/workq.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Destroys its mesh when the test leaves, by an assertion or at the end.
struct MeshOwner {
  Mesh *mesh;
  ~MeshOwner() {
    if (mesh)
      MeshDestroy(mesh);
  }
};

// For every point: its polygons' indices, then its neighbours' indices, each
// list as a count and the sorted distinct values.
const char kSets[] = R"(
path = sys.stdin.read().strip()
pos, faces, _, _ = fixture(path)
polys = [set() for _ in range(len(pos))]
nbrs = [set() for _ in range(len(pos))]
for f, face in enumerate(faces):
    for k, p in enumerate(face):
        polys[p].add(f)
        q = face[(k + 1) % len(face)]
        if p != q:
            nbrs[p].add(q)
            nbrs[q].add(p)
out = []
for p in range(len(pos)):
    out += [len(polys[p])] + sorted(polys[p]) + [len(nbrs[p])] + sorted(nbrs[p])
print(' '.join(map(str, out)))
)";

template <typename T>
std::vector<int> Indices(T **list, uint32_t n, const std::map<const void *, int> &index) {
  std::vector<int> out;
  for (uint32_t i = 0; i < n; i++)
    out.push_back(index.at(list[i]));
  return out;
}

// Sorted, and checked free of repeats.
std::vector<int> SortedOnce(std::vector<int> v, const char *what, int point) {
  std::sort(v.begin(), v.end());
  EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end()) << what << " repeats at " << point;
  return v;
}

TEST(Interconnect, PolygonAndNeighbourSetsOfEveryFixtureMatchPython) {
  for (const std::string &name : FixtureNames()) {
    SCOPED_TRACE(name);
    std::vector<double> want = RunPythonOracle(
        (std::string(kPyFixtures) + kSets).c_str(), FixturePath(name));
    ASSERT_FALSE(want.empty());
    FixtureMesh f = LoadFixture(name);
    MeshOwner own{f.mesh};
    ASSERT_NE(f.mesh, nullptr);
    std::map<const void *, int> index;
    for (size_t i = 0; i < f.points.size(); i++)
      index[f.points[i]] = (int)i;
    for (size_t i = 0; i < f.polygons.size(); i++)
      index[f.polygons[i]] = (int)i;
    MeshIC *ic = MeshICValidate(f.mesh);
    ASSERT_NE(ic, nullptr);
    size_t at = 0;
    for (size_t p = 0; p < f.points.size(); p++) {
      std::vector<int> polys(want.begin() + at + 1, want.begin() + at + 1 + (size_t)want[at]);
      at += 1 + polys.size();
      std::vector<int> nbrs(want.begin() + at + 1, want.begin() + at + 1 + (size_t)want[at]);
      at += 1 + nbrs.size();
      uint32_t n = 0, m = 0;
      Polygon **pl = MeshICPolygonList(ic, f.points[p], &n);
      Vertex **vl = MeshICVertexList(ic, f.points[p], &m);
      ASSERT_EQ(SortedOnce(Indices(pl, n, index), "polygon", (int)p), polys) << "point " << p;
      ASSERT_EQ(SortedOnce(Indices(vl, m, index), "neighbour", (int)p), nbrs) << "point " << p;
    }
    EXPECT_EQ(at, want.size());
  }
}

TEST(Interconnect, APolygonRepeatingAPointIsListedOnceAndCountedPerUseBefore) {
  FixtureMesh f = LoadFixture("keyhole");
  MeshOwner own{f.mesh};
  ASSERT_NE(f.mesh, nullptr);
  MeshIC *ic = MeshICValidate(f.mesh);
  ASSERT_NE(ic, nullptr);
  Vertex *twice = f.points[0], *once = f.points[1];
  EXPECT_EQ(MeshICPolygonCount(ic, twice), 2u);  // two uses, before any list query
  EXPECT_EQ(MeshICPolygonCount(ic, once), 1u);
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(ic, twice, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(list[0], f.polygons[0]);
  EXPECT_EQ(MeshICPolygonCount(ic, twice), 1u);  // the list's count from then on
  // The neighbours: around the outside (1, 3) and across to the hole (4).
  Vertex **next = MeshICVertexList(ic, twice, &n);
  std::set<Vertex *> got(next, next + n);
  EXPECT_EQ(got, (std::set<Vertex *>{f.points[1], f.points[3], f.points[4]}));
  EXPECT_EQ(n, 3u);
}

TEST(Interconnect, ThePolygonAcrossAnEdge) {
  FixtureMesh grid = LoadFixture("grid"), fin = LoadFixture("fin");
  MeshOwner ownGrid{grid.mesh}, ownFin{fin.mesh};
  ASSERT_NE(grid.mesh, nullptr);
  ASSERT_NE(fin.mesh, nullptr);
  struct Case {
    const char *what;
    FixtureMesh *f;
    int polygon, edge;
    int across;  // polygon index, -1 for none
    uint32_t count;
  } cases[] = {
      {"a border edge", &grid, 0, 0, -1, 0},
      {"an inner edge, by its index", &grid, 0, 1, 1, 1},
      {"the same edge, counted from -n", &grid, 0, 1 - 4, 1, 1},
      {"the three quads' edge", &fin, 0, 1, -1, 2},
      {"a free edge of the fin", &fin, 0, 0, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t count = 99;
    Polygon *got =
        MeshICNeighborPol(MeshICValidate(c.f->mesh), c.f->polygons[c.polygon], c.edge, &count);
    EXPECT_EQ(got, c.across < 0 ? nullptr : c.f->polygons[c.across]);
    EXPECT_EQ(count, c.count);
  }
}

// Every point's lists against the live polygons: its polygons in polygon
// order, its neighbours as a set (an open polygon joins consecutive points
// only); a point of no polygon has none.
void ExpectListsMatchPolygons(Mesh *m, MeshIC *ic) {
  std::vector<Polygon *> polys = LivePolygons(m);
  for (Vertex *v : LivePoints(m)) {
    std::vector<Polygon *> want;
    std::set<Vertex *> near;
    for (Polygon *p : polys) {
      uint32_t n = p->vertexCount;
      const bool closed = p->type->flags & POLYTYPE_SURFACE;
      bool uses = false;
      for (uint32_t k = 0; k < n; k++) {
        Vertex *a = p->vertices[k], *b = p->vertices[(k + 1) % n];
        uses = uses || a == v;
        if ((closed || k + 1 < n) && a != b && (a == v || b == v))
          near.insert(a == v ? b : a);
      }
      if (uses)
        want.push_back(p);
    }
    uint32_t np = 99, nv = 99;
    Polygon **pl = MeshICPolygonList(ic, v, &np);
    Vertex **vl = MeshICVertexList(ic, v, &nv);
    ASSERT_EQ(std::vector<Polygon *>(pl, pl + np), want);
    ASSERT_EQ(std::set<Vertex *>(vl, vl + nv), near);
    ASSERT_EQ(nv, near.size());
    ASSERT_EQ(MeshICPolygonCount(ic, v), want.size());
    if (want.empty()) {
      ASSERT_TRUE(!pl && !vl);
    }
  }
}

// A topology change rebuilds the lists: more polygons than the last build
// held, most of them removed again (points left with none), and a rebuild
// whose lists cannot be made, whose handle then reads every point as empty
// until the next validation.
TEST(Interconnect, RebuildsAfterGrowingShrinkingAndAFailedBuild) {
  MeshUndoSuspend quiet;
  Mesh *m = QuadGrid(3);
  MeshOwner own{m};
  ExpectListsMatchPolygons(m, MeshICValidate(m));
  std::vector<Vertex *> pts = LivePoints(m);
  auto addFan = [&](int count) {
    for (int i = 0; i < count; i++) {
      Vertex *t[3] = {pts[5], pts[(i + 1) % pts.size()], pts[(i + 7) % pts.size()]};
      MeshNewPolygon(m, Face(), 3, t, 0);
    }
    MeshChangeEvent(m, MESH_CHG_POLYGONS);
  };
  addFan(12);
  ExpectListsMatchPolygons(m, MeshICValidate(m));
  std::vector<Polygon *> polys = LivePolygons(m);
  for (size_t i = 1; i < polys.size(); i++)
    MeshFreePolygon(m, polys[i]);
  MeshChangeEvent(m, MESH_CHG_POLYGONS);
  ExpectListsMatchPolygons(m, MeshICValidate(m));

  MeshIC *before = MeshICValidate(m);
  addFan(40);
  FaultRun run = RunWithAllocationBudget([](void *mesh) { MeshICValidate((Mesh *)mesh); }, m, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  for (Vertex *v : pts) {
    uint32_t n = 99;
    EXPECT_EQ(MeshICPolygonList(before, v, &n), nullptr);
    EXPECT_EQ(n, 0u);
  }
  ExpectListsMatchPolygons(m, MeshICValidate(m));
}

// A first build at every allocation budget, on a mesh of its own: each run fails with out of
// memory or lists what the polygons say at once (when a budget runs out only at the end the
// lists stay where the fill made them; a block the heap moves takes its lists along), and a
// validation after the run lists it all.
TEST(Interconnect, AFirstBuildAtEveryAllocationBudgetListsItsPolygonsOrFails) {
  MeshUndoSuspend quiet;
  int completedShort = 0;
  for (int64_t budget = 0;; budget++) {
    SCOPED_TRACE(budget);
    ASSERT_LT(budget, 64);
    Mesh *m = QuadGrid(3);
    MeshOwner own{m};
    FaultRun run = RunWithAllocationBudget([](void *mesh) { MeshICValidate((Mesh *)mesh); }, m,
                                           budget);
    if (run.code == 0) {
      ExpectListsMatchPolygons(m, MeshICValidate(m));
      completedShort += run.counts.injected > 0;
    } else {
      EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    }
    ExpectListsMatchPolygons(m, MeshICValidate(m));
    if (run.code == 0 && run.counts.injected == 0)
      break;
  }
  EXPECT_GT(completedShort, 0) << "no build completed with its last allocation refused";
}

// What a build lists for every point, by point and polygon index: its polygon uses before any
// list query, then its polygons and its neighbours in list order.
struct Listed {
  std::vector<uint32_t> uses;
  std::vector<std::vector<int>> polygons, neighbours;
  bool operator==(const Listed &o) const {
    return uses == o.uses && polygons == o.polygons && neighbours == o.neighbours;
  }
};

Listed ListAll(Mesh *m, MeshIC *ic) {
  std::map<const void *, int> index;
  std::vector<Vertex *> pts = LivePoints(m);
  std::vector<Polygon *> polys = LivePolygons(m);
  for (size_t i = 0; i < pts.size(); i++)
    index[pts[i]] = (int)i;
  for (size_t i = 0; i < polys.size(); i++)
    index[polys[i]] = (int)i;
  Listed out;
  for (Vertex *v : pts)
    out.uses.push_back(MeshICPolygonCount(ic, v));
  for (Vertex *v : pts) {
    uint32_t np = 0, nv = 0;
    Polygon **pl = MeshICPolygonList(ic, v, &np);
    Vertex **vl = MeshICVertexList(ic, v, &nv);
    out.polygons.push_back(Indices(pl, np, index));
    out.neighbours.push_back(Indices(vl, nv, index));
  }
  return out;
}

// Whether every point's lists lie in one run without gaps, one after another (a list left
// pointing where it was filled, in a block given back or moved since, breaks the run).
::testing::AssertionResult ListsInOneRun(Mesh *m, MeshIC *ic) {
  std::vector<std::pair<const void *const *, uint32_t>> lists;
  for (Vertex *v : LivePoints(m)) {
    uint32_t np = 0, nv = 0;
    Polygon **pl = MeshICPolygonList(ic, v, &np);
    Vertex **vl = MeshICVertexList(ic, v, &nv);
    if (np)
      lists.push_back({(const void *const *)pl, np});
    if (nv)
      lists.push_back({(const void *const *)vl, nv});
  }
  std::sort(lists.begin(), lists.end());
  for (size_t i = 1; i < lists.size(); i++)
    if (lists[i].first != lists[i - 1].first + lists[i - 1].second)
      return ::testing::AssertionFailure() << "list " << i << " of " << lists.size() << " is "
                                           << (lists[i].first - lists[i - 1].first) -
                                                  (ptrdiff_t)lists[i - 1].second
                                           << " handles off the end of the one before";
  return ::testing::AssertionSuccess();
}

// A grid large enough to be built on several workers, with a fan of triangles around one
// point (long lists with repeats to drop), open polygons (joins of consecutive points only), a
// polygon repeating a point and a removed polygon, so some points have no polygon.
Mesh *WideMesh() {
  Mesh *m = QuadGrid(72);
  std::vector<Vertex *> pts = LivePoints(m);
  Vertex *hub = pts[73 * 36 + 36];
  for (int i = 0; i < 40; i++) {
    Vertex *t[3] = {hub, pts[(size_t)(i * 97) % pts.size()], pts[(size_t)(i * 131 + 5) % pts.size()]};
    MeshNewPolygon(m, Face(), 3, t, 0);
  }
  for (int i = 0; i < 30; i++) {
    Vertex *c[4] = {pts[(size_t)i * 7], pts[(size_t)i * 7 + 300], hub, pts[(size_t)i * 11 + 900]};
    MeshNewPolygon(m, OpenType(), 4, c, 0);
  }
  Vertex *twice[4] = {pts[10], pts[11], pts[10], pts[84]};
  MeshNewPolygon(m, Face(), 4, twice, 0);
  std::vector<Polygon *> polys = LivePolygons(m);
  MeshFreePolygon(m, polys[0]);
  MeshChangeEvent(m, MESH_CHG_POLYGONS);
  return m;
}

// Shared out over the pool at several worker counts (up to the most shares, 16, and past it),
// a first build and a rebuild of a large mesh list what the one-thread build lists, in the
// same order, and what its polygons say; the lists lie in one run, as the one-thread build
// leaves them.
TEST(Interconnect, AWideBuildAtEveryWorkerCountListsWhatOneThreadLists) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t before = MeshWalkSetWorkers(1);
  Mesh *one = WideMesh();
  MeshOwner ownOne{one};
  const Listed want = ListAll(one, MeshICValidate(one));
  ExpectListsMatchPolygons(one, MeshICValidate(one));
  EXPECT_TRUE(ListsInOneRun(one, MeshICValidate(one)));
  for (int32_t workers : {2, 3, 8, 13, 16, 20}) {
    SCOPED_TRACE(workers);
    MeshWalkSetWorkers(workers);
    Mesh *m = WideMesh();
    MeshOwner own{m};
    EXPECT_TRUE(ListAll(m, MeshICValidate(m)) == want) << "first build";
    EXPECT_TRUE(ListsInOneRun(m, MeshICValidate(m))) << "first build";
    MeshChangeEvent(m, MESH_CHG_POLYGONS);
    EXPECT_TRUE(ListAll(m, MeshICValidate(m)) == want) << "rebuild";
    EXPECT_TRUE(ListsInOneRun(m, MeshICValidate(m))) << "rebuild";
  }
  MeshWalkSetWorkers(before);
}

// Inside an open batch, points flagged deleted but still in live polygons (one on a corner,
// one in the fan's hub) are skipped by the shared build, whichever share owns them, as the
// one-thread build skips them.
TEST(Interconnect, AWideBuildSkipsPointsDeletedInAnOpenBatchAsOneThreadDoes) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t before = MeshWalkSetWorkers(1);
  auto build = [](Mesh *m) {
    std::vector<Vertex *> pts = LivePoints(m);
    MeshBatchBegin(m);
    for (size_t i : {(size_t)0, (size_t)(73 * 36 + 36), (size_t)(73 * 20 + 9)})
      MeshFreeVertex(m, pts[i]);
    MeshChangeEvent(m, MESH_CHG_POLYGONS);
    Listed got = ListAll(m, MeshICValidate(m));
    MeshBatchEnd(m);
    return got;
  };
  Mesh *one = WideMesh();
  MeshOwner ownOne{one};
  const Listed want = build(one);
  for (int32_t workers : {2, 5, 13}) {
    SCOPED_TRACE(workers);
    MeshWalkSetWorkers(workers);
    Mesh *m = WideMesh();
    MeshOwner own{m};
    EXPECT_TRUE(build(m) == want);
  }
  MeshWalkSetWorkers(before);
}

// The threads of this process named "pvmath_aside" (the meta-data unit's thread for
// validations beside the lock's holder), by id.
std::vector<long> AsideThreads() {
  std::vector<long> ids;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks)
    return ids;
  while (struct dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "pvmath_aside")
      ids.push_back(atol(entry->d_name));
  }
  closedir(tasks);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The time thread id has run so far in ns, as the kernel counts it; -1 when it is gone.
int64_t RunTime(long id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/schedstat");
  int64_t ns = -1;
  return stat >> ns ? ns : -1;
}

// The allocations a validation of the mesh's interconnect makes: none when it is valid.
int64_t RebuildAllocations(Mesh *m) {
  return RunWithAllocationBudget([](void *mesh) { MeshICValidate((Mesh *)mesh); }, m, INT32_MAX)
      .counts.allocations;
}

// Three face validations of large meshes in a row, as three frames make them (4 walk
// workers): each one's interconnect is rebuilt by the one kept thread (it runs meanwhile, and
// no other thread of that name comes or goes), is valid after (not built again) and lists what
// the one-thread build lists.
void ExpectTheKeptThreadServesThreeFrames(const Listed &want, long server) {
  MeshMeta *face = (MeshMeta *)Face()->metaKind;
  for (int frame = 0; frame < 3; frame++) {
    SCOPED_TRACE(frame);
    Mesh *m = WideMesh();
    MeshOwner own{m};
    const int64_t ran = RunTime(server);
    ASSERT_GE(ran, 0);
    ASSERT_NE(MeshMetaValidate(face, m), nullptr);
    EXPECT_GT(RunTime(server), ran) << "the rebuild did not run on the kept thread";
    EXPECT_EQ(AsideThreads(), std::vector<long>{server});
    EXPECT_EQ(RebuildAllocations(m), 0);
    EXPECT_TRUE(ListAll(m, MeshICValidate(m)) == want);
  }
}

// The one-thread build's lists of the wide mesh, and the kept thread's id; workers left at 4.
long TheKeptThread(Listed *want) {
  MeshWalkSetWorkers(1);
  Mesh *one = WideMesh();
  MeshOwner ownOne{one};
  *want = ListAll(one, MeshICValidate(one));
  ExpectListsMatchPolygons(one, MeshICValidate(one));
  MeshWalkSetWorkers(4);
  const std::vector<long> server = AsideThreads();
  EXPECT_EQ(server.size(), 1u) << "one thread for the rebuilds beside, made with the unit";
  return server.empty() ? -1 : server[0];
}

TEST(Interconnect, OneKeptThreadRebuildsBesideTheFaceValidationFrameAfterFrame) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t before = MeshWalkSetWorkers(1);
  Listed want;
  const long server = TheKeptThread(&want);
  ASSERT_GT(server, 0);
  ExpectTheKeptThreadServesThreeFrames(want, server);
  MeshWalkSetWorkers(before);
}

// A large mesh's face validation after a change of its polygons, its interconnect rebuilt
// beside the rest, at every allocation budget: it completes or fails with out of memory,
// whichever of the two threads the budget stops, and then, the budget lifted, the mesh
// validates in full and lists what the one-thread build lists; a run that completes (a refused
// allocation that a build absorbs among them) leaves the interconnect valid (asked for, it is
// not built again).  The kept thread that runs the rebuilds outlives every failed one, and
// then serves three frames more.
TEST(Interconnect, AFaceValidationWithItsRebuildBesideFailsCleanlyAtEveryAllocationBudget) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  MeshMeta *face = (MeshMeta *)Face()->metaKind;
  ASSERT_NE(face, nullptr);
  const int32_t before = MeshWalkSetWorkers(1);
  Listed want;
  const long server = TheKeptThread(&want);
  ASSERT_GT(server, 0);
  int failed = 0;
  for (int64_t budget = 0;; budget++) {
    SCOPED_TRACE(budget);
    ASSERT_LT(budget, 400);
    Mesh *m = WideMesh();
    MeshOwner own{m};
    ASSERT_NE(MeshMetaValidate(face, m), nullptr);
    MeshChangeEvent(m, MESH_CHG_POLYGONS);
    FaultRun run = RunWithAllocationBudget(
        [](void *mesh) { MeshMetaValidate((MeshMeta *)Face()->metaKind, (Mesh *)mesh); }, m,
        budget);
    ASSERT_EQ(AsideThreads(), std::vector<long>{server}) << "the kept thread ended";
    if (run.code) {
      EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
      failed++;
    } else {
      EXPECT_EQ(MeshMetaTestValid(face, m), 1);
      EXPECT_EQ(RebuildAllocations(m), 0);
    }
    ASSERT_NE(MeshMetaValidate(face, m), nullptr);
    EXPECT_EQ(RebuildAllocations(m), 0);
    EXPECT_TRUE(ListAll(m, MeshICValidate(m)) == want);
    if (run.code == 0 && run.counts.injected == 0)
      break;
  }
  EXPECT_GT(failed, 0);
  ExpectTheKeptThreadServesThreeFrames(want, server);
  MeshWalkSetWorkers(before);
}

// ---- The edges of a polygon -------------------------------------------------------------

struct Walk {
  std::vector<std::pair<int, int>> pairs;
  int stopAt;  // stop with 5 on this visit (1-based), 0: never
  std::map<Vertex *, int> index;
};

int32_t Visit(Polygon *, Vertex *a, Vertex *b, void *client) {
  Walk *w = (Walk *)client;
  w->pairs.push_back({w->index[a], w->index[b]});
  return (int)w->pairs.size() == w->stopAt ? 5 : 0;
}

TEST(PolygonEdges, EveryTypeWalksItsOwnEdges) {
  using Pairs = std::vector<std::pair<int, int>>;
  struct Case {
    const char *what;
    const char *type;
    int points;
    uint16_t flags;  // the polygon's end flags (a curve's)
    int stopAt;
    Pairs want;
    int32_t result;
  } cases[] = {
      {"a quad, closed", "face", 4, 0, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, 0},
      {"a curve without end flags", "curve", 6, 0, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, 0},
      {"a curve with both end flags", "curve", 6, 0x3, 0, {{1, 2}, {2, 3}, {3, 4}}, 0},
      {"a curve with its first point outside", "curve", 4, 0x1, 0, {{1, 2}, {2, 3}}, 0},
      {"a curve with its last point outside", "curve", 4, 0x2, 0, {{0, 1}, {1, 2}}, 0},
      {"a bezier of 3 points", "bezier", 3, 0, 0, {}, 0},
      {"a bezier of 4 points", "bezier", 4, 0, 0, {{0, 3}}, 0},
      {"a bezier of 7 points", "bezier", 7, 0, 0, {{0, 3}, {3, 6}}, 0},
      {"a line", "line", 4, 0, 0, {{0, 1}, {1, 2}, {2, 3}}, 0},
      {"a visitor stopping with 5", "face", 4, 0, 2, {{0, 1}, {1, 2}}, 5},
      {"a single point", "face", 1, 0, 0, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Mesh *m = MeshCreate();
    MeshOwner own{m};
    std::vector<Vertex *> v = AddLine(m, c.points);
    Polygon *p = MeshNewPolygon(m, PolyTypeLookup(c.type), (uint32_t)c.points, v.data(), 0);
    ASSERT_NE(p, nullptr);
    p->hdr.flags |= c.flags;
    Walk w{{}, c.stopAt, {}};
    for (int i = 0; i < c.points; i++)
      w.index[v[i]] = i;
    EXPECT_EQ(PolygonEnumerateEdges(p, Visit, &w), c.result);
    EXPECT_EQ(w.pairs, c.want);
  }
}

}  // namespace
