// ctest label: thread (also run under ThreadSanitizer)
// Mark modes, element walks on the calling thread and on worker threads,
// dead-element walks, delta walks and element counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <brevik/guid.h>
#include <brevik/log.h>

#include "faultinject.h"
#include "meshtest.h"
#include "plugsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// A quad grid of n by n faces: (n+1)^2 points, n^2 polygons.
Mesh *Grid(int n) { return QuadGrid(n); }

// A mode packs two 16-bit masks. As an edit, the bits of the high half are cleared and those of
// the low half set. As a test, every low bit must be set and every high bit clear, so mode 0
// matches everything.
TEST(MeshMarks, EditAndTestModesFollowTheTruthTable) {
  // Edits of one point's marks.
  Mesh *m = MeshCreate();
  Vertex *v = AddLine(m, 1)[0];
  // Setting wins over clearing when both halves name a bit: 0x0001 edited with 0x00010001 stays
  // 0x0001. Bits named in neither half are kept, so 0x0003 edited with 0x00010000 becomes 0x0002.
  struct { uint16_t before; MarkMode mode; uint16_t after; } edits[] = {
      {0x0001, 0x00010001, 0x0001}, {0x0000, 0x00010001, 0x0001}, {0x0003, 0x00010000, 0x0002},
      {0x0002, 0x00000001, 0x0003}, {0x00F0, 0x00F00000, 0x0000}, {0xFFFF, 0xFFFF0000, 0x0000}};
  for (auto &e : edits) {
    v->hdr.marks = e.before;
    MeshMarkVertex(v, e.mode);
    EXPECT_EQ(v->hdr.marks, e.after) << std::hex << e.before << " " << e.mode;
  }
  MeshDestroy(m);

  // Tests against the four combinations of bits 0x0001 and 0x0002.
  m = MeshCreate();
  std::vector<Vertex *> p = AddLine(m, 4);
  for (int i = 0; i < 4; i++)
    p[i]->hdr.marks = (uint16_t)i;
  // 0x00010001 wants one bit both set and clear, so nothing can match. 0x00020001 takes the point
  // with marks 1 but not the one with marks 3, and 0x0003 takes just the latter.
  struct { MarkMode test; uint32_t count; } tests[] = {
      {0, 4}, {0x0001, 2}, {0x00010000, 2}, {0x00010001, 0}, {0x00020001, 1}, {0x0003, 1}};
  for (auto &t : tests)
    EXPECT_EQ(MeshNumMarkedVertices(m, t.test), t.count) << std::hex << t.test;
  // Test 0x0001, then clear it: the visitor sees the marks before the edit.
  std::vector<uint32_t> seen;
  // Points 1 and 3 pass the test. The edit is applied where the visitor returns non-zero, so point
  // 1 keeps marks 1 while point 3 goes from 3 to 2.
  MeshMarkVrts(m, 0x0001, 0x00010000,
               [](Vertex *, void *d, void *, uint32_t marks) {
                 static_cast<std::vector<uint32_t> *>(d)->push_back(marks);
                 return int32_t(marks == 3);  // only the second one agrees
               },
               &seen, nullptr);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(p[1]->hdr.marks, 1);
  EXPECT_EQ(p[3]->hdr.marks, 2);
  // Without a visitor there is nobody to refuse, and the edit reaches every point that passes the
  // test.
  MeshMarkVrts(m, 0, 0x0100, nullptr, nullptr, nullptr);
  EXPECT_EQ(MeshNumMarkedVertices(m, 0x0100), 4u);
  MeshDestroy(m);
}

// A type list is an array of type IDs ended by 0. A null list accepts every type, while a list
// holding just the terminator accepts none; the two must not be confused.
TEST(MeshMarks, PolygonMarkingHonoursTypeListsAndSpreadsToNeighbours) {
  Mesh *m = Grid(2);  // 9 points, 4 faces; point 4 is the middle one
  const uint32_t none[] = {0};
  const uint32_t faces[] = {PolyTypeGetID(Face()), 0};
  const uint32_t others[] = {PolyTypeGetID(OpenType()), 0};
  MeshMarkPols(m, 0, 0x0001, none, nullptr, nullptr, nullptr);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0001), 0u);
  MeshMarkPols(m, 0, 0x0001, others, nullptr, nullptr, nullptr);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0001), 0u);
  MeshMarkPols(m, 0, 0x0001, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0001), 4u);
  MeshMarkPols(m, 0x0001, 0x00010000, faces, nullptr, nullptr, nullptr);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0001), 0u);

  // The points of polygon 0 (a corner face) get bit 0x0004.
  MeshPolByIndex(m, 0)->hdr.marks = 0x0002;
  // The first mode tests the polygons, the second edits the points of those that pass. Comparing
  // whole sets also proves that no point outside polygon 0 was touched.
  MeshMarkVrtsOfPols(m, 0x0002, 0x0004, nullptr);
  std::set<Vertex *> marked;
  for (Vertex *v : LivePoints(m))
    if (v->hdr.marks & 0x0004)
      marked.insert(v);
  Polygon *p0 = MeshPolByIndex(m, 0);
  EXPECT_EQ(marked, std::set<Vertex *>(p0->vertices, p0->vertices + 4));
  // Every face uses the middle point: marking it marks all four faces once.
  MeshMarkVertex(MeshVrtByIndex(m, 4), 0x0008);
  MeshMarkPolsOfVrts(m, 0x0008, 0x0010, nullptr);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0010), 4u);
  // A corner point reaches one face; an empty type list none.
  MeshMarkVertex(MeshVrtByIndex(m, 0), 0x0020);
  // The list filters the polygons being marked, not the points they are reached from.
  MeshMarkPolsOfVrts(m, 0x0020, 0x0040, none);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0040), 0u);
  MeshMarkPolsOfVrts(m, 0x0020, 0x0040, faces);
  EXPECT_EQ(MeshNumMarkedPolygons(m, 0x0040), 1u);

  // Vertex access by position.
  Vertex *tri[3] = {p0->vertices[0], p0->vertices[1], p0->vertices[2]};
  Polygon *t = MeshNewPolygon(m, Face(), 3, tri, 0);
  EXPECT_EQ(MeshNumVrtInPol(t), 3);
  // Valid positions in this triangle are 0 to 2. Both 3 and -1 give null instead of reading
  // outside the vertex array.
  EXPECT_EQ(MeshPolVrtByIndex(t, 2), tri[2]);
  EXPECT_EQ(MeshPolVrtByIndex(t, 3), nullptr);
  EXPECT_EQ(MeshPolVrtByIndex(t, -1), nullptr);
  MeshDestroy(m);
}

// Visitor for the live, dead and delta walks. It always returns 0, because any other value would
// end the walk early.
int32_t CollectPoint(Vertex *v, void *d, void *) {
  static_cast<std::vector<Vertex *> *>(d)->push_back(v);
  return 0;
}

TEST(MeshWalks, DeletedPointsAreSkippedCountedAndVisitedAsDeadInTheirBatch) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 5);
  // While the batch is open, deleted points stay on as dead elements: five points become three
  // live and two dead. MeshBatchEnd drops the dead ones, after which v[1] and v[3] must not be
  // used.
  MeshBatchBegin(m);
  MeshDeleteElement(m, 0, v[1]);
  MeshDeleteElement(m, 0, v[3]);
  EXPECT_EQ(MeshNumVrts(m), 3u);
  EXPECT_EQ(MeshNumDeadVrts(m), 2u);
  std::vector<Vertex *> live, dead;
  EXPECT_EQ(MeshEnumerateVrts(m, 0, CollectPoint, &live, nullptr, nullptr), 0);
  EXPECT_EQ(live, (std::vector<Vertex *>{v[0], v[2], v[4]}));
  EXPECT_EQ(MeshEnumDeadVrts(m, CollectPoint, &dead, nullptr), 0);
  EXPECT_EQ(dead, (std::vector<Vertex *>{v[1], v[3]}));
  EXPECT_EQ(MeshNumMarkedVertices(m, 0), 3u);
  // A locking instance makes the deleted points visible to the walks.
  MeshInst *inst = MeshInstCreate(m, 1);
  // Mode 0 tests no bits, so the count is simply the number of points the walk can see: three live
  // plus two dead.
  EXPECT_EQ(MeshNumMarkedVertices(m, 0), 5u);
  MeshDestroy(inst);
  EXPECT_EQ(MeshNumMarkedVertices(m, 0), 3u);
  MeshBatchEnd(m);
  dead.clear();
  EXPECT_EQ(MeshEnumDeadVrts(m, CollectPoint, &dead, nullptr), 0);
  EXPECT_TRUE(dead.empty());
  EXPECT_EQ(MeshNumDeadVrts(m), 0u);
  EXPECT_EQ(MeshNumVrts(m), 3u);
  // The first non-zero visitor result ends the walk.
  int visits = 0;
  // The counter reaches 2 on the second of three live points. The visitor's 7 comes back unchanged
  // as the walk's result, and the third point is not visited.
  EXPECT_EQ(MeshEnumerateVrts(m, 0,
                              [](Vertex *, void *d, void *) {
                                return int32_t(++*static_cast<int *>(d) == 2 ? 7 : 0);
                              },
                              &visits, nullptr, nullptr),
            7);
  EXPECT_EQ(visits, 2);
  MeshDestroy(m);
}

// A monitor whose step fails (negative) once a number of steps are used up.
struct StepBudget {
  // Steps that may still succeed. Atomic, because the threaded walks can step one monitor from
  // several workers.
  std::atomic<int32_t> left;
  std::atomic<int32_t> calls{0};
};
// Decrement and test are one atomic operation, so workers cannot both spend the same step. With
// left at 3 the steps leave 2, 1 and 0 and succeed; the fourth leaves -1 and returns a code whose
// top bit makes it negative.
KxResult BudgetStep(XObject self, uint32_t) {
  StepBudget *b = (StepBudget *)TestObject::Of(self)->user;
  b->calls++;
  return --b->left < 0 ? (KxResult)0x80000007u : 0;
}
// The walks reach the step through index 4 of this table, so BudgetStep must stay in that
// position.
XCOMMethod gBudgetMethods[] = {nullptr, nullptr, nullptr, nullptr, (XCOMMethod)BudgetStep};

TEST(MeshWalks, MonitorStopsTheSingleThreadWalk) {
  Mesh *m = MeshCreate();
  AddLine(m, 10);
  StepBudget budget;
  budget.left = 3;
  TestObject monitor;
  monitor.user = &budget;
  monitor.Add(GUIDLookup(LOGMONITOR_IID_TEXT), gBudgetMethods);
  std::vector<Vertex *> seen;
  // A stop by the monitor is reported as 1. The visitor runs before the step, so the point whose
  // step fails has already been seen: three successful steps and one failed step make four points.
  EXPECT_EQ(MeshEnumerateVrts(m, 0, CollectPoint, &seen, nullptr, monitor.Ifc()), 1);
  EXPECT_EQ(seen.size(), 4u);
  MeshDestroy(m);
}

TEST(MeshWalks, DeltaWalksReadTheSourcesCompleteDeltaLists) {
  Mesh *src = Grid(3);  // 16 points, 9 faces
  std::vector<Vertex *> pts = LivePoints(src);
  std::vector<Polygon *> pols = LivePolygons(src);
  MeshInst *inst = MeshInstCreate(src, 0);
  // Three delta points (one of them deleted, one carrying bit 0x0001) and
  // two delta polygons of which only one carries the delta mark.
  src->deltaMode = 2;
  OrdAppend(&src->deltaPoints, pts[2]);
  OrdAppend(&src->deltaPoints, pts[5]);
  OrdAppend(&src->deltaPoints, pts[7]);
  // The flag is set by hand instead of through MeshDeleteElement, so that it can be taken off
  // again before the meshes are destroyed.
  pts[5]->hdr.flags |= MESH_ELT_DELETED;
  pts[7]->hdr.marks |= 0x0001;
  OrdAppend(&src->deltaPolygons, pols[1]);
  OrdAppend(&src->deltaPolygons, pols[4]);
  pols[4]->hdr.marks |= MESH_MARK_DELTA;
  // With deltaMode 2 the points come straight from the source's list: none of them carries the
  // delta mark, and the deleted pts[5] counts too.
  EXPECT_EQ(MeshNumMarkedVertices(inst, MESH_MARK_DELTA), 3u);
  // The other bits of the mode are still tested on the listed points. pts[7] has 0x0001, which
  // leaves two for the opposite test.
  EXPECT_EQ(MeshNumMarkedVertices(inst, MESH_MARK_DELTA | 0x0001), 1u);
  EXPECT_EQ(MeshNumMarkedVertices(inst, MESH_MARK_DELTA | 0x00010000), 2u);
  // Polygons differ from points here: a listed polygon must carry the delta mark as well, so
  // pols[1] is left out.
  EXPECT_EQ(MeshNumMarkedPolygons(inst, MESH_MARK_DELTA), 1u);
  // These two report the length of the lists, whatever marks or flags the elements have.
  EXPECT_EQ(MeshNumDeltaVrts(src), 3u);
  EXPECT_EQ(MeshNumDeltaPols(src), 2u);
  std::vector<Vertex *> seen;
  MeshEnumerateVrts(inst, MESH_MARK_DELTA, CollectPoint, &seen, nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<Vertex *>{pts[2], pts[5], pts[7]}));
  // Without a complete list the delta mark is tested like any bit.
  src->deltaMode = 1;
  // Now the marks alone decide. pols[4] still has the delta mark, but no point was ever given it.
  EXPECT_EQ(MeshNumMarkedPolygons(inst, MESH_MARK_DELTA), 1u);
  EXPECT_EQ(MeshNumMarkedVertices(inst, MESH_MARK_DELTA), 0u);
  pts[5]->hdr.flags &= (uint16_t)~MESH_ELT_DELETED;
  pols[4]->hdr.marks &= (uint16_t)~MESH_MARK_DELTA;
  MeshDestroy(inst);
  MeshDestroy(src);
}

// ---- Polygon enumeration and whole-mesh queries --------------------------------------

int32_t CollectPolygon(Polygon *p, void *d, void *) {
  static_cast<std::vector<Polygon *> *>(d)->push_back(p);
  return 0;
}

TEST(MeshEnumPols, ModesTypesVisitorsAndMonitorsEndTheWalkAsAsked) {
  Mesh *m = Grid(3);
  std::vector<Polygon *> pols = LivePolygons(m);
  pols[4]->hdr.marks |= 0x0001;
  std::vector<Polygon *> seen;
  EXPECT_EQ(MeshEnumeratePols(m, 0, nullptr, CollectPolygon, &seen, nullptr, nullptr), 0);
  EXPECT_EQ(seen, pols);
  seen.clear();
  // The high half excludes pols[4], the one marked polygon of nine, leaving eight.
  MeshEnumeratePols(m, 0x00010000, nullptr, CollectPolygon, &seen, nullptr, nullptr);
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), pols[4]), 0);
  const uint32_t none[] = {0};
  seen.clear();
  MeshEnumeratePols(m, 0, none, CollectPolygon, &seen, nullptr, nullptr);
  EXPECT_TRUE(seen.empty());
  int visits = 0;
  EXPECT_EQ(MeshEnumeratePols(m, 0, nullptr,
                              [](Polygon *, void *d, void *) {
                                return int32_t(++*static_cast<int *>(d) == 3 ? 5 : 0);
                              },
                              &visits, nullptr, nullptr),
            5);
  EXPECT_EQ(visits, 3);
  StepBudget budget;
  // With no steps to spend, the very first one fails, yet the first polygon has been visited by
  // then.
  budget.left = 0;
  TestObject monitor;
  monitor.user = &budget;
  monitor.Add(GUIDLookup(LOGMONITOR_IID_TEXT), gBudgetMethods);
  seen.clear();
  EXPECT_EQ(MeshEnumeratePols(m, 0, nullptr, CollectPolygon, &seen, nullptr, monitor.Ifc()), 1);
  EXPECT_EQ(seen.size(), 1u);
  // Delta walks: the source's complete list, else the delta mark as a plain bit.
  MeshInst *inst = MeshInstCreate(m, 0);
  pols[2]->hdr.marks |= MESH_MARK_DELTA;
  seen.clear();
  MeshEnumeratePols(inst, MESH_MARK_DELTA, nullptr, CollectPolygon, &seen, nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<Polygon *>{pols[2]}));
  m->deltaMode = 2;
  // Appended against mesh order on purpose: the walk must follow the list, giving pols[7] before
  // pols[2]. pols[7] also needs the delta mark below, which pols[2] already has.
  OrdAppend(&m->deltaPolygons, pols[7]);
  OrdAppend(&m->deltaPolygons, pols[2]);
  pols[7]->hdr.marks |= MESH_MARK_DELTA;
  seen.clear();
  MeshEnumeratePols(inst, MESH_MARK_DELTA, nullptr, CollectPolygon, &seen, nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<Polygon *>{pols[7], pols[2]}));
  pols[7]->hdr.marks = pols[2]->hdr.marks = 0;
  OrdFree(&m->deltaPolygons);
  m->deltaMode = 0;
  MeshDestroy(inst);
  MeshDestroy(m);
}

TEST(MeshQueries, SizeBoxEmptinessClearAndTheMeshList) {
  Mesh *m = MeshCreate();
  // Ten points as flat x, y, z triples. Point 1 is (4, -1, 2), point 2 is (1, 3, -5) and point 4
  // is (9, 9, 9); the box checks below rest on these.
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 4, -1, 2, 1, 3, -5, 2, 2, 2, 9, 9, 9, 0, 1, 0,
                                          1, 0, 1, 2, 0, 0, 0, 2, 0, 1, 1, 1});
  // Each triangle takes three consecutive pointers starting at v[i], so the four of them use
  // points 0 to 5.
  for (int i = 0; i < 4; i++)
    MeshNewPolygon(m, Face(), 3, &v[i], 0);
  EXPECT_EQ(MeshSizeOf(m), 576u);
  EXPECT_EQ(MeshIsEmpty(m), 0);
  // The box of the points carrying bit 0x0002: points 1 and 2.
  MeshMarkVertex(v[1], 0x0002);
  MeshMarkVertex(v[2], 0x0002);
  BBox box;
  MeshGetBBox(m, 0x0002, &box);
  EXPECT_EQ(std::vector<double>(box.minimum, box.minimum + 3), (std::vector<double>{1, -1, -5}));
  EXPECT_EQ(std::vector<double>(box.maximum, box.maximum + 3), (std::vector<double>{4, 3, 2}));
  // The centre is halfway between the extremes: (-5 + 2) / 2 = -1.5.
  EXPECT_EQ(box.centre[2], -1.5);
  MeshGetBBox(m, 0, &box);
  EXPECT_EQ(box.maximum[0], 9);
  EXPECT_EQ(box.minimum[2], -5);
  // No point carries 0x0100: the minimum and maximum stay.
  BBox kept = box;
  MeshGetBBox(m, 0x0100, &box);
  EXPECT_EQ(std::vector<double>(box.minimum, box.minimum + 3),
            std::vector<double>(kept.minimum, kept.minimum + 3));
  EXPECT_EQ(MeshPercentChanged(m), 0.0f);
  OrdAppend(&m->deltaPoints, v[0]);
  // The result is a fraction despite the name: one listed point out of ten gives 0.1.
  EXPECT_EQ(MeshPercentChanged(m), 0.1f);
  OrdFree(&m->deltaPoints);
  std::vector<Mesh *> meshes;
  Mesh *other = MeshCreate();
  MeshEnumMeshes([](void *d, Mesh *x) { static_cast<std::vector<Mesh *> *>(d)->push_back(x); },
                 &meshes);
  // Other meshes may be in the list already, so m is searched for instead of being expected first.
  // A mesh created later comes right behind it. The asserts keep at[1] from reading past the end.
  auto at = std::find(meshes.begin(), meshes.end(), m);
  ASSERT_NE(at, meshes.end());
  ASSERT_NE(at + 1, meshes.end());
  EXPECT_EQ(at[1], other);
  MeshDestroy(other);
  PortRecorder port(m->port);
  MeshClear(m);
  EXPECT_EQ(MeshIsEmpty(m), 1);
  EXPECT_EQ(MeshListCount(m, 0), 0u);
  EXPECT_EQ(MeshListCount(m, 1), 0u);
  // Clearing removes the points and polygons, but one map of this type is still there afterwards.
  EXPECT_EQ(VMapCount(m, VMAP_OPOS), 1u);
  ASSERT_FALSE(port.events.empty());
  EXPECT_EQ(port.events.back().code & 0x3u, 0x3u);
  MeshDestroy(m);
}

// ---- Threaded walks ------------------------------------------------------------------

struct Visits {
  std::mutex lock;
  // A multiset, so that an element visited twice shows up as a difference.
  std::multiset<void *> visited;
  // Written by Combine without the lock; this relies on the walk never running two combine calls
  // of one Visits at once.
  std::vector<intptr_t> combined;
  std::atomic<int> running{0};
  // Set by the test once the walk has returned. Any visit that starts after that is counted in
  // lateVisits.
  std::atomic<bool> returned{false};
  std::atomic<int> lateVisits{0};
};

intptr_t ThreadVisitPol(Polygon *p, void *d, void *, uint32_t) {
  Visits *v = static_cast<Visits *>(d);
  if (v->returned)
    v->lateVisits++;
  {
    std::lock_guard<std::mutex> g(v->lock);
    v->visited.insert(p);
  }
  // A non-zero value for every polygon whose address ends in a set bit 6.
  return ((uintptr_t)p & 64) ? (intptr_t)p : 0;
}
// The cast is good enough because ThreadVisitPol uses the pointer purely as an address and never
// reads through it.
intptr_t ThreadVisitVrt(Vertex *p, void *d, void *, uint32_t) {
  return ThreadVisitPol((Polygon *)(void *)p, d, nullptr, 0);
}
void Combine(intptr_t value, void *d, void *) {
  // Never called twice at once: no lock of the test's own.
  Visits *v = static_cast<Visits *>(d);
  // Overlapping calls would make one of them see 2 here.
  int inside = ++v->running;
  EXPECT_EQ(inside, 1);
  v->combined.push_back(value);
  --v->running;
}

TEST(MeshThreadedWalks, EveryWorkerCountVisitsWhatTheSingleWalkVisits) {
  Mesh *m = Grid(40);  // 1681 points, 1600 faces
  // Marks: every third face carries 0x0001; one is deleted inside the batch.
  std::vector<Polygon *> pols = LivePolygons(m);
  for (size_t i = 0; i < pols.size(); i += 3)
    pols[i]->hdr.marks |= 0x0001;
  // The batch stays open until all walks are done, because the loop below still reads the flags of
  // the deleted pols[3].
  MeshBatchBegin(m);
  MeshDeleteElement(m, 1, pols[3]);
  const uint32_t faces[] = {PolyTypeGetID(Face()), 0};
  struct { MarkMode mode; const uint32_t *types; } walks[] = {
      {0, nullptr}, {0x0001, nullptr}, {0x00010000, faces}};
  for (auto &w : walks) {
    std::multiset<void *> expected;
    std::multiset<intptr_t> expectedNonZero;
    for (Polygon *p : pols) {
      // The mode rule written out by hand, independent of the walk under test. Types need no
      // check, since the grid holds nothing but faces.
      if ((p->hdr.flags & MESH_ELT_DELETED) || (p->hdr.marks & (w.mode & 0xFFFF)) != (w.mode & 0xFFFF) ||
          (p->hdr.marks & (w.mode >> 16)))
        continue;
      expected.insert(p);
      if ((uintptr_t)p & 64)
        expectedNonZero.insert((intptr_t)p);
    }
    ASSERT_FALSE(expected.empty());
    for (int workers : {1, 2, 8}) {
      MeshWalkSetWorkers(workers);
      Visits v;
      EXPECT_EQ(MeshEnumPolsThreaded(m, w.mode, w.types, ThreadVisitPol, Combine, &v, nullptr,
                                     nullptr),
                0);
      EXPECT_EQ(v.visited, expected) << workers << " workers, mode " << w.mode;
      std::multiset<intptr_t> combined(v.combined.begin(), v.combined.end());
      if (workers == 1) {
        // On one worker every value reaches the combiner, zero ones too.
        EXPECT_EQ(v.combined.size(), expected.size());
        // Erasing by value removes every zero at once. With more workers zeros must not reach the
        // combiner at all, so nothing is erased and the comparison is direct.
        combined.erase(0);
      }
      EXPECT_EQ(combined, expectedNonZero) << workers << " workers";
    }
  }
  // Points: the threaded walk and the single walk agree.
  std::vector<Vertex *> single;
  MeshEnumerateVrts(m, 0, CollectPoint, &single, nullptr, nullptr);
  MeshWalkSetWorkers(8);
  Visits v;
  // Without a combiner the visitors' return values are dropped.
  EXPECT_EQ(MeshEnumVrtsThreaded(m, 0, ThreadVisitVrt, nullptr, &v, nullptr, nullptr), 0);
  EXPECT_EQ(v.visited, std::multiset<void *>(single.begin(), single.end()));
  MeshBatchEnd(m);
  MeshWalkSetWorkers(0);
  MeshDestroy(m);
}

// The delay keeps the walk going long enough to be stopped midway: 1600 faces at 300 microseconds
// are about half a second on one worker.
intptr_t SlowVisit(Polygon *p, void *d, void *, uint32_t) {
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  return ThreadVisitPol(p, d, nullptr, 0);
}

TEST(MeshThreadedWalks, MonitorStopEndsEveryWorkerBeforeTheReturn) {
  Mesh *m = Grid(40);
  for (int workers : {1, 4}) {
    MeshWalkSetWorkers(workers);
    StepBudget budget;
    budget.left = 50;
    TestObject monitor;
    monitor.user = &budget;
    monitor.Add(GUIDLookup(LOGMONITOR_IID_TEXT), gBudgetMethods);
    Visits v;
    EXPECT_EQ(MeshEnumPolsThreaded(m, 0, nullptr, SlowVisit, Combine, &v, nullptr, monitor.Ifc()),
              1);
    v.returned = true;
    size_t atReturn;
    {
      std::lock_guard<std::mutex> g(v.lock);
      atReturn = v.visited.size();
    }
    // Long enough for a worker still running to finish about a hundred visits, which would change
    // the size or raise lateVisits.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> g(v.lock);
    EXPECT_EQ(v.visited.size(), atReturn);
    EXPECT_EQ(v.lateVisits.load(), 0);
    // A range, not an exact number: other workers may be in the middle of a visit when the budget
    // runs out. Fifty steps succeed first, hence the lower bound.
    EXPECT_LT(atReturn, 1600u);
    EXPECT_GE(atReturn, 50u);
  }
  MeshWalkSetWorkers(0);
  MeshDestroy(m);
}

TEST(MeshThreadedWalks, TwoWalksStartedAtOnceOnTwoThreadsDoNotMeet) {
  Mesh *a = Grid(30);
  Mesh *b = Grid(20);
  MeshWalkSetWorkers(4);
  // Each walk has its own Visits, since Combine calls are serialised within one walk and may
  // overlap between two.
  Visits va, vb;
  std::thread ta = EngineThread([&] { MeshEnumPolsThreaded(a, 0, nullptr, ThreadVisitPol, Combine, &va, nullptr, nullptr); });
  std::thread tb = EngineThread([&] { MeshEnumPolsThreaded(b, 0, nullptr, ThreadVisitPol, Combine, &vb, nullptr, nullptr); });
  // Both threads must be joined before va and vb are read, as the comparisons below take no lock.
  ta.join();
  tb.join();
  std::vector<Polygon *> pa = LivePolygons(a), pb = LivePolygons(b);
  EXPECT_EQ(va.visited, std::multiset<void *>(pa.begin(), pa.end()));
  EXPECT_EQ(vb.visited, std::multiset<void *>(pb.begin(), pb.end()));
  MeshWalkSetWorkers(0);
  MeshDestroy(a);
  MeshDestroy(b);
}

}  // namespace
