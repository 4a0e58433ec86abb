// Merging instances into their source: the merged source equals the
// instance, undo and redo give back each side exactly, the change bits of
// the merge, and the source's lock, edit mode and merge flag around it.
#include <gtest/gtest.h>

#include "faultinject.h"
#include "meshdump.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// A 3x3 grid of points with four quads, a lone point, a weight map "w" and
// a UV map "uv"; the mesh records undo.
struct Grid {
  Mesh *base = nullptr;
  std::vector<Vertex *> v;
  std::vector<Polygon *> f;
  Vertex *lone = nullptr;
  VMap *weight = nullptr;
  VMap *uv = nullptr;
};

Grid MakeGrid() {
  Grid g;
  g.base = MeshCreate();
  g.base->flags |= MESH_UNDOABLE;  // as the "mesh" value type's method 18 makes it
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) {
      double p[3] = {double(x), double(y), 0};
      g.v.push_back(MeshNewVertex(g.base, p));
    }
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++) {
      Vertex *q[4] = {g.v[y * 3 + x], g.v[y * 3 + x + 1], g.v[y * 3 + x + 4], g.v[y * 3 + x + 3]};
      g.f.push_back(MeshNewPolygon(g.base, Face(), 4, q, 0));
    }
  double far[3] = {5, 5, 5};
  g.lone = MeshNewVertex(g.base, far);
  g.weight = VMapFindPublic(g.base, VMAP_WGHT, "w", 1);
  g.uv = VMapFindPublic(g.base, VMAP_TXUV, "uv", 1);
  float w = 0.5f;
  VMapSet(g.weight, g.lone, &w);
  w = 0.25f;
  VMapSet(g.weight, g.v[4], &w);
  for (int i = 0; i < 9; i++) {
    float t[2] = {float(i % 3) / 2, float(i / 3) / 2};
    VMapSet(g.uv, g.v[i], t);
  }
  MeshChangeEvent(g.base, 0x3);
  return g;
}

void Finish(Grid &g) {
  UndoSysClear();
  MeshDestroy(g.base);
}

// Every kind of edit: moves, a new point and polygon, a deleted polygon, a
// retagged polygon, a deleted point with a weight, UVs continuous and per
// corner, a new weight map.
MeshInst *EditEverything(Grid &g, MeshInst *into = nullptr) {
  MeshInst *inst = into ? into : MeshInstCreate(g.base, 0);
  double to[3] = {1.5, 1.25, 0.5};
  MeshVertexSet(inst, g.v[4], to);
  double to0[3] = {-1, -1, 0};
  MeshVertexSet(inst, g.v[0], to0);
  double at[3] = {3, 0, 0};
  Vertex *nv = MeshNewVertex(inst, at);
  Vertex *tri[3] = {g.v[2], nv, g.v[5]};
  MeshNewPolygon(inst, Face(), 3, tri, 0);
  MeshDeleteElement(inst, MESH_KIND_POLYGON, g.f[3]);
  Polygon *e = MeshEditPolygon(inst, g.f[0]);
  PTagSet(e, PTAG_MATR, "red");
  MeshDeleteElement(inst, MESH_KIND_POINT, g.lone);
  VMap *uvl = VMapEdit(inst, g.uv);
  float t[2] = {9, 8};
  VMapSet(uvl, g.v[1], t);
  float c[2] = {7, 6};
  VMapPSet(uvl, g.v[4], e, c);
  float nt[2] = {3, 3};
  VMapSet(uvl, nv, nt);
  VMap *fresh = VMapFindPublic(inst, VMAP_WGHT, "fresh", 1);
  float w = 0.75f;
  VMapSet(fresh, g.v[2], &w);
  VMapSet(fresh, nv, &w);
  MeshChangeEvent(inst, 0x3 | 0x20 | 0x200 | 0x800);
  return inst;
}

TEST(MeshMerge, SourceEqualsTheInstanceAndUndoRedoGiveBackEachSide) {
  Grid g = MakeGrid();
  std::string before = MeshStructDump(g.base);
  MeshInst *inst = EditEverything(g);
  std::string edited = MeshStructDump(inst);
  ASSERT_NE(edited, before);
  EXPECT_EQ(MeshStructDump(g.base), before);  // the instance left its source alone
  {
    MeshUndoBlock block;
    MeshInstMerge(inst);
  }
  EXPECT_EQ(MeshStructDump(g.base), edited);
  EXPECT_EQ(MeshInMerge(g.base), 0);
  EXPECT_EQ(MeshIsEditMode(g.base), 0u);
  EXPECT_EQ(g.base->instances.count, 1u);
  // The lone point's weight went with it; the retagged polygon is the same record.
  EXPECT_EQ(VMapGet(g.weight, g.lone), nullptr);
  EXPECT_STREQ(TagText(g.f[0], PTAG_MATR), "red");
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(MeshStructDump(g.base), before);
  ASSERT_NE(VMapGet(g.weight, g.lone), nullptr);
  EXPECT_EQ(*VMapGet(g.weight, g.lone), 0.5f);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(MeshStructDump(g.base), edited);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(MeshStructDump(g.base), before);
  Finish(g);
}

TEST(MeshMerge, AnInstanceOfAnInstanceMergesIntoItsOwnSource) {
  Grid g = MakeGrid();
  std::string base = MeshStructDump(g.base);
  MeshInst *middle = MeshInstCreate(g.base, 0);
  double up[3] = {2, 2, 2};
  MeshVertexSet(middle, g.v[8], up);
  MeshChangeEvent(middle, 0x20);
  MeshInst *inst = MeshInstCreate(middle, 0);
  // Every edit names records of the base: the middle mesh takes its own.
  EditEverything(g, inst);
  std::string want = MeshStructDump(inst);
  {
    MeshUndoBlock block;
    MeshInstMerge(inst);
  }
  EXPECT_EQ(MeshStructDump(middle), want);
  EXPECT_EQ(MeshStructDump(g.base), base);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(MeshStructDump(g.base), base);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(MeshStructDump(middle), want);
  Finish(g);
}

TEST(MeshMerge, AMergeThatWasNeverRecordedStillAppliesOnce) {
  Grid g = MakeGrid();
  MeshInst *inst = EditEverything(g);
  std::string edited = MeshStructDump(inst);
  MeshInstMerge(inst);  // no undo block open: applied and dropped at once
  EXPECT_EQ(MeshStructDump(g.base), edited);
  EXPECT_EQ(UndoNumUndo(), 0);
  Finish(g);
}

struct EventLog {
  Mesh *mesh;
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // code, lock count at that moment
  std::vector<uint32_t> inMerge;
  static void Listen(void *key, void *, uint32_t event, uint64_t) {
    EventLog *l = static_cast<EventLog *>(key);
    l->seen.push_back({event, l->mesh->lockCount});
    l->inMerge.push_back((uint32_t)MeshInMerge(l->mesh));
  }
};

TEST(MeshMerge, MovesOnlyAnnounceAnIncrementalPositionChange) {
  Grid g = MakeGrid();
  MeshInst *inst = MeshInstCreate(g.base, 0);
  double to[3] = {0.5, 0.5, 2};
  MeshVertexSet(inst, g.v[4], to);
  MeshChangeEvent(inst, 0x20);
  std::string edited = MeshStructDump(inst);
  uint32_t points = MeshListCount(g.base, MESH_KIND_POINT);
  void **records = g.base->lists[0].elements.elements;
  EventLog log{g.base, {}, {}};
  PortAttach((Port *)MeshPort(g.base), &log, EventLog::Listen);
  {
    MeshUndoBlock block;
    MeshInstMerge(inst);
  }
  PortDetach((Port *)MeshPort(g.base), &log);
  EXPECT_EQ(MeshStructDump(g.base), edited);
  ASSERT_GE(log.seen.size(), 2u);
  EXPECT_EQ(log.seen.front().first, (uint32_t)MESH_NOTE_CHANGING);
  EXPECT_EQ(log.seen.back().first, 0x20u | 0x80u);
  // The point list kept its records, and the delta lists name the moved point's region.
  EXPECT_EQ(MeshListCount(g.base, MESH_KIND_POINT), points);
  EXPECT_EQ(g.base->lists[0].elements.elements, records);
  EXPECT_EQ(g.base->deltaMode, 2u);
  ASSERT_GE(g.base->deltaPoints.count, 1u);
  EXPECT_EQ(g.base->deltaPoints.elements[0], g.v[4]);
  EXPECT_EQ(g.base->deltaPolygons.count, 4u);  // every quad uses the centre point
  Finish(g);
}

// The last edit event the source heard from a merge.
uint32_t MergeBits(Grid &g, MeshInst *inst) {
  PortRecorder port(g.base->port);
  {
    MeshUndoBlock block;
    MeshInstMerge(inst);
  }
  uint32_t last = 0;
  for (const PortEvent &e : port.events)
    if (!(e.code & MESH_NOTE))
      last = e.code;
  return last;
}

TEST(MeshMerge, MapChangesDecideWhetherTheUpdateIsIncremental) {
  struct Case {
    const char *what;
    int moved;        // grid points moved
    bool newKey;      // a weight value for a point the weight map lacked
    bool removedKey;  // the instance removed a weight value
    uint32_t bits;
  } cases[] = {{"nothing", 0, false, false, 0x80},
               {"one of ten moved", 1, false, false, 0x20 | 0x80},
               {"half moved", 5, false, false, 0x20},
               {"a new weight key", 0, true, false, 0x800 | 0x10},
               {"a weight removed", 0, false, true, 0x800 | 0x10}};
  for (const Case &c : cases) {
    Grid g = MakeGrid();
    MeshInst *inst = MeshInstCreate(g.base, 0);
    uint32_t sent = 0;
    for (int i = 0; i < c.moved; i++) {
      double to[3] = {double(i), 9, 9};
      MeshVertexSet(inst, g.v[i], to);
      sent |= 0x20;
    }
    VMap *w = c.newKey || c.removedKey ? VMapEdit(inst, g.weight) : nullptr;
    float one = 1;
    if (c.newKey)
      VMapSet(w, g.v[0], &one);
    if (c.removedKey)
      VMapUnset(w, g.v[4]);
    if (w)
      sent |= 0x800;
    if (sent)
      MeshChangeEvent(inst, sent);
    std::string edited = MeshStructDump(inst);
    EXPECT_EQ(MergeBits(g, inst), c.bits) << c.what;
    EXPECT_EQ(MeshStructDump(g.base), edited) << c.what;
    ASSERT_EQ(UndoSysUndo(0), 1);
    ASSERT_EQ(UndoSysRedo(0), 1);
    EXPECT_EQ(MeshStructDump(g.base), edited) << c.what;
    Finish(g);
  }
}

int gReleased;
void CountRelease(void *data) { gReleased += *static_cast<int *>(data); }

TEST(MeshMerge, AVirtualMergeLeavesItsEntryAndReleasesOnceWhenDropped) {
  Grid g = MakeGrid();
  MeshInst *inst = MeshInstCreate(g.base, 0);
  double to[3] = {0.5, 0.5, 3};
  MeshVertexSet(inst, g.v[4], to);
  MeshChangeEvent(inst, 0x20);
  std::string before = MeshStructDump(g.base), edited = MeshStructDump(inst);
  int one = 1;
  gReleased = 0;
  {
    MeshUndoBlock block;
    MeshInstMergeVirtual(inst, &one, CountRelease);
  }
  EXPECT_EQ(MeshStructDump(g.base), edited);
  UndoVirtual *entry = UndoVirtualActive((int32_t)MESH_CODE('M', 'E', 'S', 'H'), g.base);
  ASSERT_NE(entry, nullptr);
  MeshUndoRecord *record = (MeshUndoRecord *)UndoVirtualGetData(entry);
  EXPECT_EQ(record->mesh, g.base);
  EXPECT_EQ(record->releaseData, &one);
  ASSERT_EQ(UndoSysUndo(1), 1);
  EXPECT_EQ(MeshStructDump(g.base), before);
  EXPECT_EQ(gReleased, 0);
  UndoSysClear();
  UndoVirtualUnsafe();
  EXPECT_EQ(gReleased, 1);
  MeshDestroy(g.base);
}

TEST(MeshMerge, TheSourceIsUnlockedInsideTheMergeOnlyForALockingInstance) {
  struct Case {
    int32_t lock;
    bool stroke;
  } cases[] = {{1, false}, {0, false}, {0, true}};
  for (const Case &c : cases) {
    Grid g = MakeGrid();
    MeshInst *inst = MeshInstCreate(g.base, c.lock);
    EXPECT_EQ(g.base->lockCount, (uint32_t)c.lock);
    double to[3] = {0.5, 0.5, 2};
    MeshVertexSet(inst, g.v[4], to);
    MeshChangeEvent(inst, 0x20);
    EventLog log{g.base, {}, {}};
    PortAttach((Port *)MeshPort(g.base), &log, EventLog::Listen);
    {
      MeshUndoBlock block;
      if (c.stroke)
        MeshStrokeMerge(inst);
      else
        MeshInstMerge(inst);
    }
    PortDetach((Port *)MeshPort(g.base), &log);
    ASSERT_FALSE(log.seen.empty());
    for (size_t i = 0; i < log.seen.size(); i++) {
      if (log.seen[i].first == MESH_NOTE_UNLOCKED)
        continue;  // the locking instance going away
      EXPECT_EQ(log.seen[i].second, 0u) << "event " << std::hex << log.seen[i].first;
      EXPECT_EQ(log.inMerge[i], 1u) << "event " << std::hex << log.seen[i].first;
    }
    EXPECT_EQ(g.base->lockCount, 0u);
    EXPECT_EQ(MeshInMerge(g.base), 0);
    if (c.stroke) {
      // The stroke reads everything from its source again, the merged position included.
      EXPECT_EQ(MeshFlags(inst) & 0x7u, 0u);
      EXPECT_EQ(MeshVertexPosV(inst, g.v[4])[2], 2.0f);
      EXPECT_EQ(MeshVertexPosV(g.base, g.v[4])[2], 2.0f);
      MeshDestroy(inst);
    }
    Finish(g);
  }
}

TEST(MeshMerge, AFailedMergeLeavesTheSourceOutOfMergeModeWithItsLock) {
  int64_t allowed = 0;
  for (;; allowed++) {
    Grid g = MakeGrid();
    MeshInst *inst = EditEverything(g);
    MeshInst *locker = MeshInstCreate(g.base, 1);  // a lock the merge must give back
    FaultRun run;
    {
      MeshUndoBlock block;
      run = RunWithAllocationBudget([](void *i) { MeshInstMerge((MeshInst *)i); }, inst, allowed);
    }
    EXPECT_EQ(MeshInMerge(g.base), 0);
    EXPECT_EQ(MeshIsEditMode(g.base), 0u);
    EXPECT_EQ(g.base->lockCount, 1u);
    if (run.code == 0) {
      EXPECT_EQ(g.base->instances.count, 2u);
      MeshDestroy(locker);
      Finish(g);
      break;
    }
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    for (int32_t k = 0; k < 3; k++)
      for (uint32_t i = 0; i < MeshListCount(g.base, k); i++)
        EXPECT_FALSE(((MeshElt *)MeshListElement(g.base, k, i))->flags & MESH_ELT_DELETED);
    MeshDestroy(locker);
    MeshDestroy(inst);
    Finish(g);
  }
  EXPECT_GT(allowed, 10);
}

}  // namespace
