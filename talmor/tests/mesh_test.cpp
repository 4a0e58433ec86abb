// Meshes: element lists, compaction, edit batches and change events, and the
// construction and destruction of meshes, points and polygons.
#include <gtest/gtest.h>

#include <brevik/heap.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include <talmor/ikxmesh.h>
#include <brevik/exotype.h>

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(MeshCreate, NewMeshHasWeightMapsPositionMapDefaultTagsAndSentNothing) {
  PortRecorder meshes("meshes");
  PortRecorder vmaps("vmaps");
  Mesh *m = MeshCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(meshes.events.empty());
  // The polygon types' weight maps come first, then the position map; each is announced.
  VMap *subdivision = VMapFindPublic(m, VMAP_SUBV, "Subdivision", 0);
  VMap *bspline = VMapFindPublic(m, VMAP_BSPL, "B-Spline", 0);
  VMap *pos = VMapByIndex(m, VMAP_OPOS, 0);
  ASSERT_TRUE(subdivision && bspline && pos);
  EXPECT_EQ(VMapByIndex(m, 0, 0), subdivision);
  EXPECT_EQ(VMapByIndex(m, 0, 1), bspline);
  EXPECT_EQ(VMapByIndex(m, 0, 2), pos);
  EXPECT_EQ(VMapByIndex(m, 0, 3), nullptr);
  ASSERT_EQ(vmaps.events.size(), 3u);
  for (const PortEvent &e : vmaps.events)
    EXPECT_EQ(e.code, (uint32_t)VMAP_EV_CREATED);
  EXPECT_STREQ(MeshDefaultTag(m, PTAG_MATR), "Default");
  EXPECT_STREQ(MeshDefaultTag(m, PTAG_PART), "Default");
  EXPECT_EQ(MeshFlags(m) & 7u, 7u);
  EXPECT_EQ(MeshInstDelta(m), 0xFFFFFFFFu);
  EXPECT_EQ(MeshIsVirtualized(m), 0);
  MeshDestroy(m);
  ASSERT_EQ(meshes.events.size(), 1u);
  EXPECT_EQ(meshes.events[0].code, (uint32_t)MESH_NOTE_DESTROY);
}

TEST(MeshCreate, EveryAllocationFailureIsTakenBack) {
  // The mesh units' containers look their groups up in maps whose node zone
  // is made by the first group ever added and kept until the units stop, as
  // every zone keeps its last block.  One mesh made first warms them, so the
  // sweep counts only what a mesh takes for itself, whatever ran before.
  MeshDestroy(MeshCreate());
  int64_t n = SweepAllocationFailures([](void *) { MeshDestroy(MeshCreate()); }, nullptr);
  EXPECT_GT(n, 0);
}

TEST(MeshPolygon, ReversedListsKeepTheFirstPointOfClosedTypes) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 4);
  Polygon *face = MeshNewPolygon(m, Face(), 4, v.data(), 1);
  Polygon *curve = MeshNewPolygon(m, OpenType(), 4, v.data(), 1);
  Polygon *two = MeshNewPolygon(m, OpenType(), 2, v.data(), 1);
  Polygon *plain = MeshNewPolygon(m, Face(), 4, v.data(), 0);
  std::vector<Vertex *> f(face->vertices, face->vertices + 4);
  std::vector<Vertex *> c(curve->vertices, curve->vertices + 4);
  EXPECT_EQ(f, (std::vector<Vertex *>{v[0], v[3], v[2], v[1]}));
  EXPECT_EQ(c, (std::vector<Vertex *>{v[3], v[2], v[1], v[0]}));
  EXPECT_EQ(two->vertices[0], v[0]);
  EXPECT_EQ(two->vertices[1], v[1]);
  EXPECT_EQ(std::vector<Vertex *>(plain->vertices, plain->vertices + 4), v);
  EXPECT_EQ(TagTypes(face), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART}));
  MeshDestroy(m);
}

struct Overlong {
  Mesh *mesh;
  std::vector<Vertex *> points;
  Polygon *made;
};

TEST(MeshPolygon, OverlongPolygonIsRefusedAndNothingLeaks) {
  Mesh *m = MeshCreate();
  Overlong o = {m, std::vector<Vertex *>(70000, nullptr), nullptr};
  FaultRun run = RunWithAllocationBudget(
      [](void *c) {
        Overlong *x = static_cast<Overlong *>(c);
        x->made = MeshNewPolygon(x->mesh, Face(), 70000, x->points.data(), 0);
      },
      &o, int64_t(1) << 40);
  EXPECT_EQ(run.code, KXe_BADARG);
  EXPECT_EQ(run.counts.liveBytes, 0);
  EXPECT_EQ(o.made, nullptr);
  EXPECT_EQ(MeshListCount(m, MESH_KIND_POLYGON), 0u);
  Polygon *p = nullptr;
  KxResult code = Catch([&] { p = MeshNewEmptyPolygon(m, Face(), 65536); });
  EXPECT_EQ(code, KXe_BADARG);
  EXPECT_EQ(p, nullptr);
  // 65535 points still fit the 16-bit count.
  std::vector<Vertex *> most(65535, nullptr);
  p = MeshNewPolygon(m, Face(), 65535, most.data(), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->vertexCount, 65535u);
  MeshDestroy(m);
}

TEST(MeshPolygon, EveryAllocationFailureOfAPolygonIsTakenBack) {
  Mesh *m = MeshCreate();
  static std::vector<Vertex *> v;
  v = AddLine(m, 6);
  MeshSetDefaultTag(m, PTAG_SMGP, "ab");
  // The list's storage stays with the mesh once grown; grow it first.
  OrdSetMax(&m->lists[MESH_KIND_POLYGON].elements, 16);
  // The units keep the zone blocks a first polygon makes until they stop; one polygon made
  // first warms them, so the sweep counts only what a polygon takes, whatever ran before.
  MeshDeleteElement(m, MESH_KIND_POLYGON, MeshNewPolygon(m, Face(), 6, v.data(), 0));
  int64_t n = SweepAllocationFailures(
      [](void *mesh) {
        Mesh *mm = static_cast<Mesh *>(mesh);
        Polygon *p = MeshNewPolygon(mm, Face(), 6, v.data(), 0);
        MeshDeleteElement(mm, MESH_KIND_POLYGON, p);
      },
      m);
  EXPECT_GT(n, 0);
  EXPECT_EQ(MeshListCount(m, MESH_KIND_POLYGON), 0u);
  MeshDestroy(m);
}

void DestroyMeshArm(void *mesh) { MeshDestroy(static_cast<Mesh *>(mesh)); }

// A failed position write whose table growth fails after linking the value
// takes the value out of the table before returning it to the shared zone,
// so destroying the mesh frees it once.
TEST(MeshPoints, EveryAllocationFailureOfNewPointsIsTakenBack) {
  FaultOp op = [](void *) {
    Mesh *m = MeshCreate();
    if (!m)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, DestroyMeshArm, m);
    for (int i = 0; i < 300; i++) {  // crosses the position table's first growth
      double p[3] = {double(i), 0, 0};
      if (!MeshNewVertex(m, p))
        CkptRecover(KXe_OUTOFMEMORY);
    }
  };
  // A first run makes the blocks the shared zones keep.
  EXPECT_EQ(RunInCkptFrame(op, nullptr), 0);
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 0);
}

TEST(MeshPoints, PositionsAreStoredAsFloats) {
  Mesh *m = MeshCreate();
  double at[3] = {0.1, -2.5, 1e10};
  Vertex *v = MeshNewVertex(m, at);
  double out[3];
  const float *f = MeshVertexPos(m, v, out);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f[0], 0.1f);
  EXPECT_EQ(out[0], (double)0.1f);
  EXPECT_EQ(out[2], (double)1e10f);
  double to[3] = {4, 5, 6};
  MeshVertexSet(m, v, to);
  MeshVertexPos(m, v, out);
  EXPECT_EQ(out[1], 5.0);
  MeshDestroy(m);
}

TEST(MeshLists, DeletingOutsideABatchCompactsAndSendsOnePointsBit) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 5);
  PortRecorder port(m->port);
  PortRecorder meshes("meshes");
  MeshDeleteElement(m, MESH_KIND_POINT, v[2]);
  EXPECT_EQ(MeshVrtByIndex(m, 2), v[3]);
  EXPECT_EQ(MeshVrtByIndex(m, 3), v[4]);
  EXPECT_EQ(MeshVrtByIndex(m, 4), nullptr);
  EXPECT_EQ(MeshListCount(m, MESH_KIND_POINT), 4u);
  EXPECT_EQ(port.events, (std::vector<PortEvent>{{kMetaNote, (uint64_t)(uintptr_t)m}, {0x1, (uint64_t)(uintptr_t)m}}));
  EXPECT_EQ(meshes.CodesFor(m), (std::vector<uint32_t>{kMetaNote, 0x1}));
  // The deleted point's position left the map with it.
  EXPECT_EQ(VMapByIndex(m, VMAP_OPOS, 0)->u.stored.values->entryCount, 4u);
  port.Clear();
  MeshBatchBegin(m);
  MeshDeleteElement(m, MESH_KIND_POINT, v[0]);
  MeshDeleteElement(m, MESH_KIND_POINT, v[3]);
  EXPECT_EQ(MeshVrtByIndex(m, 0), v[1]);
  EXPECT_EQ(MeshVrtByIndex(m, 1), v[4]);
  EXPECT_TRUE(port.events.empty());
  MeshBatchEnd(m);
  EXPECT_EQ(port.events, (std::vector<PortEvent>{{kMetaNote, (uint64_t)(uintptr_t)m}, {0x1, (uint64_t)(uintptr_t)m}}));
  EXPECT_EQ(LivePoints(m), (std::vector<Vertex *>{v[1], v[4]}));
  MeshDestroy(m);
}

TEST(MeshLists, LockedMeshSeesDeletedPointsUntilTheBatchCloses) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 5);
  MeshInst *lock = MeshInstCreate(m, 1);
  MeshBatchBegin(m);
  MeshDeleteElement(m, MESH_KIND_POINT, v[1]);
  EXPECT_EQ(MeshVrtByIndex(m, 1), v[1]);
  EXPECT_EQ(MeshVrtByIndex(m, 4), v[4]);
  MeshBatchEnd(m);
  EXPECT_EQ(MeshVrtByIndex(m, 1), v[2]);
  MeshDestroy(lock);
  MeshDestroy(m);
}

TEST(MeshLists, IndexLookupWithDeletionsPendingFollowsEveryFlagChange) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 200);
  std::mt19937 rng(7);
  auto check = [&](Mesh *mesh) {
    std::vector<Vertex *> live;
    for (uint32_t i = 0; i < MeshListCount(mesh, MESH_KIND_POINT); i++) {
      Vertex *p = static_cast<Vertex *>(MeshListElement(mesh, MESH_KIND_POINT, i));
      if (!(p->hdr.flags & MESH_ELT_DELETED))
        live.push_back(p);
    }
    for (size_t i = 0; i <= live.size(); i++)
      ASSERT_EQ(MeshVrtByIndex(mesh, (int32_t)i), i < live.size() ? live[i] : nullptr) << i;
  };
  MeshBatchBegin(m);
  for (int round = 0; round < 30; round++) {
    MeshDeleteElement(m, MESH_KIND_POINT, v[rng() % v.size()]);
    check(m);
  }
  // An instance flags a shared point deleted in its own open batch: the
  // source's lookups see the flag as its own list walk would.
  MeshInst *inst = MeshInstCreate(m, 0);
  MeshBatchBegin(inst);
  MeshDeleteElement(inst, MESH_KIND_POINT, v[199]);
  check(m);
  check(inst);
  MeshBatchEnd(inst);
  check(m);
  MeshBatchEnd(m);
  check(m);
  MeshDestroy(m);
}

TEST(MeshLists, SeveralReplacementsInOneBatchEachTakeTheirOwnSlot) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 4);
  std::vector<Polygon *> p;
  for (int i = 0; i < 6; i++)
    p.push_back(MeshNewPolygon(base, Face(), 3, v.data(), 0));
  MeshInst *inst = MeshInstCreate(base, 0);
  MeshBatchBegin(inst);
  // Copies made in an order unlike the list order.
  Polygon *c4 = MeshEditPolygon(inst, p[4]);
  Polygon *c1 = MeshEditPolygon(inst, p[1]);
  Polygon *c3 = MeshEditPolygon(inst, p[3]);
  EXPECT_EQ(MeshEditPolygon(inst, c1), c1);
  EXPECT_TRUE(p[1]->hdr.flags & MESH_ELT_COPIED);
  MeshBatchEnd(inst);
  std::vector<Polygon *> want = {p[0], c1, p[2], c3, c4, p[5]};
  EXPECT_EQ(LivePolygons(inst), want);
  EXPECT_EQ(MeshListCount(inst, MESH_KIND_POLYGON), 6u);
  EXPECT_EQ(LivePolygons(base), p);
  for (Polygon *q : p)
    EXPECT_EQ(q->hdr.flags & (MESH_ELT_DELETED | MESH_ELT_COPIED), 0);
  EXPECT_EQ(c1->hdr.link, p[1]);
  EXPECT_EQ(c1->tags[0], p[1]->tags[0]);  // the copy shares the tag records
  EXPECT_EQ(c1->hdr.flags & (MESH_ELT_SPARE | MESH_ELT_REPLACED), 0);
  MeshDestroy(base);
}

// A batch ended by a clean-up while a failure unwinds, when no table of the replacements
// can be allocated: each copy still takes its own slot.
TEST(MeshLists, ReplacementsTakeTheirSlotsWhenABatchEndsDuringAnUnwinding) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 4);
  std::vector<Polygon *> p;
  for (int i = 0; i < 6; i++)
    p.push_back(MeshNewPolygon(base, Face(), 3, v.data(), 0));
  static MeshInst *inst;
  inst = MeshInstCreate(base, 0);
  MeshBatchBegin(inst);
  Polygon *c4 = MeshEditPolygon(inst, p[4]);
  Polygon *c1 = MeshEditPolygon(inst, p[1]);
  Polygon *c3 = MeshEditPolygon(inst, p[3]);
  FaultRun r = RunWithAllocationBudget(
      [](void *) {
        CkptArm1(0, [](void *) { MeshBatchEnd(inst); }, nullptr);
        CkptThrow(KXe_FAILED);
      },
      nullptr, 0);
  EXPECT_TRUE(KX_FAILED(r.code));  // the failure raised, or the clean-up's own
  std::vector<Polygon *> want = {p[0], c1, p[2], c3, c4, p[5]};
  EXPECT_EQ(LivePolygons(inst), want);
  EXPECT_EQ(c3->hdr.flags & (MESH_ELT_SPARE | MESH_ELT_REPLACED), 0);
  MeshDestroy(base);
}

TEST(MeshLists, ReplacementOutsideABatchTakesTheOldSlot) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  Polygon *a = MeshNewPolygon(base, Face(), 3, v.data(), 0);
  Polygon *b = MeshNewPolygon(base, Face(), 3, v.data(), 0);
  MeshInst *inst = MeshInstCreate(base, 0);
  Polygon *ca = MeshEditPolygon(inst, a);
  EXPECT_EQ(LivePolygons(inst), (std::vector<Polygon *>{ca, b}));
  EXPECT_EQ(MeshPolByIndex(inst, 0), ca);
  EXPECT_EQ(LivePolygons(base), (std::vector<Polygon *>{a, b}));
  MeshDestroy(base);
}

TEST(MeshLists, CopyMapLivesForOneBatch) {
  Mesh *m = MeshCreate();
  int a = 0, b = 0;
  EXPECT_EQ(MeshCopyMapLookup(m, &a), nullptr);
  MeshCopyMapSet(m, &a, &b);  // outside a batch: ignored
  EXPECT_EQ(m->copyMap.count, 0u);
  MeshBatchBegin(m);
  EXPECT_EQ(MeshCopyMapLookup(m, &a), nullptr);
  MeshCopyMapSet(m, &a, &b);
  EXPECT_EQ(MeshCopyMapLookup(m, &a), &b);
  MeshBatchEnd(m);
  MeshBatchBegin(m);
  EXPECT_EQ(MeshCopyMapLookup(m, &a), nullptr);  // the flush emptied it
  MeshBatchEnd(m);
  MeshDestroy(m);
}

// Many elements through growth, a replaced copy, and the flush of a large map
// (released) beside a std::unordered_map of the same pairs.
TEST(MeshLists, CopyMapAnswersEveryRecordedCopy) {
  Mesh *m = MeshCreate();
  std::vector<int> elements(20000), copies(20000);
  std::unordered_map<void *, void *> want;
  for (int round = 0; round < 2; round++) {
    MeshBatchBegin(m);
    for (size_t i = 0; i < elements.size(); i += 1 + round) {
      MeshCopyMapSet(m, &elements[i], &copies[(i * 7) % copies.size()]);
      want[&elements[i]] = &copies[(i * 7) % copies.size()];
    }
    MeshCopyMapSet(m, &elements[0], &copies[1]);  // a later copy replaces the first
    want[&elements[0]] = &copies[1];
    for (size_t i = 0; i < elements.size(); i++) {
      auto w = want.find(&elements[i]);
      ASSERT_EQ(MeshCopyMapLookup(m, &elements[i]), w == want.end() ? nullptr : w->second) << i;
    }
    EXPECT_EQ(MeshCopyMapLookup(m, &copies[0]), nullptr);
    MeshBatchEnd(m);
    EXPECT_EQ(m->copyMap.count, 0u);
    want.clear();
  }
  MeshDestroy(m);
}

// ---- Events -----------------------------------------------------------------

struct Watch {
  PortRecorder port;
  PortRecorder meshes{"meshes"};
  Mesh *mesh;
  explicit Watch(Mesh *m) : port(m->port), mesh(m) {}
  std::vector<uint32_t> Port() const {
    std::vector<uint32_t> out;
    for (const PortEvent &e : port.events)
      out.push_back(e.code);
    return out;
  }
  std::vector<uint32_t> Meshes() const { return meshes.CodesFor(mesh); }
  void Clear() {
    port.Clear();
    meshes.Clear();
  }
};

TEST(MeshEvents, BatchesCollectNowBitsAndNotificationsGoOutAtOnce) {
  Mesh *m = MeshCreate();
  Watch w(m);
  MeshBatchBegin(m);
  MeshChangeEvent(m, 0x20);
  MeshChangeEvent(m, 0x100);
  EXPECT_TRUE(w.Port().empty());
  MeshChangeEvent(m, 0x8000);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{kMetaNote, 0x8000}));
  MeshChangeEvent(m, 0x150000);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{kMetaNote, 0x8000, 0x150000}));
  EXPECT_EQ(m->pending, 0x120u);
  EXPECT_EQ(m->delta & 0x150000u, 0u);
  MeshBatchEnd(m);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{kMetaNote, 0x8000, 0x150000, kMetaNote, 0x120}));
  EXPECT_EQ(w.Meshes(), (std::vector<uint32_t>{kMetaNote, 0x8000, 0x150000, kMetaNote, 0x120}));
  MeshDestroy(m);
}

TEST(MeshEvents, QuietMeshWakesOnPointsAndPolygons) {
  Mesh *m = MeshCreate();
  ExoType *type = ExoTypeLookup(0, "mesh");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->method(type, m, 21, nullptr), 1);
  Watch w(m);
  MeshChangeEvent(m, 0x20);
  MeshChangeEvent(m, 0x1);
  MeshChangeEvent(m, 0x120000);
  EXPECT_TRUE(w.Port().empty());
  MeshChangeEvent(m, 0x3);
  MeshChangeEvent(m, 0x20);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{kMetaNote, 0x3, kMetaNote, 0x20}));
  MeshDestroy(m);
}

TEST(MeshEvents, BaseChangesReachNonLockingInstancesOnly) {
  Mesh *base = MeshCreate();
  MeshInst *free1 = MeshInstCreate(base, 0);
  MeshInst *locked = MeshInstCreate(base, 1);
  Watch wb(base), wf(free1), wl(locked);
  MeshChangeEvent(base, 0x20);
  EXPECT_EQ(wb.Port(), (std::vector<uint32_t>{kMetaNote, 0x20}));
  EXPECT_EQ(wf.Port(), (std::vector<uint32_t>{kMetaNote, 0x20}));
  EXPECT_TRUE(wl.Port().empty());
  // "meshes" heard it twice (each after its notice): once for the base, once
  // for the instance.
  EXPECT_EQ(wb.Meshes(), (std::vector<uint32_t>{kMetaNote, 0x20}));
  EXPECT_EQ(wf.Meshes(), (std::vector<uint32_t>{kMetaNote, 0x20}));
  EXPECT_TRUE(wl.Meshes().empty());
  EXPECT_EQ(wf.meshes.events.size(), 4u);
  MeshDestroy(base);
}

TEST(MeshEvents, TwoLockingInstancesLockOnceAndUnlockOnce) {
  Mesh *base = MeshCreate();
  Watch w(base);
  MeshInst *a = MeshInstCreate(base, 1);
  MeshInst *b = MeshInstCreate(base, 1);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{0x120000}));
  EXPECT_EQ(MeshIsLocked(base), 1);
  MeshDestroy(a);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{0x120000}));
  MeshDestroy(b);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{0x120000, 0x130000}));
  EXPECT_EQ(w.Meshes(), (std::vector<uint32_t>{0x120000, 0x130000}));
  EXPECT_EQ(MeshIsLocked(base), 0);
  MeshDestroy(base);
}

TEST(MeshEvents, DeletionInsideABatchSendsThePointsBitAtTheEnd) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  Watch w(m);
  MeshBatchBegin(m);
  MeshBatchBegin(m);
  MeshDeleteElement(m, MESH_KIND_POINT, v[0]);
  MeshBatchEnd(m);
  EXPECT_TRUE(w.Port().empty());
  MeshBatchEnd(m);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{kMetaNote, 0x1}));
  MeshDestroy(m);
}

// The listener translator hands a listener object the destroy call and the
// listener form of edit masks.
struct Listener {
  XCOMMethod *methods;
  void *self;
  std::vector<uint32_t> *calls;
};
int32_t ListenerQuery(XObject, const GUID *, XObject *out) {
  *out = nullptr;
  return KXe_NOINTERFACE;
}
int32_t ListenerRef(XObject) { return 1; }
int32_t ListenerDestroy(XObject o) {
  reinterpret_cast<Listener *>(o)->calls->push_back(0xD);
  return 0;
}
int32_t ListenerChanges(XObject o, uint32_t mask) {
  reinterpret_cast<Listener *>(o)->calls->push_back(mask);
  return 0;
}

TEST(MeshEvents, ListenerTranslatorGivesDestroyAndListenerMasks) {
  XCOMMethod table[5] = {(XCOMMethod)ListenerQuery, (XCOMMethod)ListenerRef,
                         (XCOMMethod)ListenerRef, (XCOMMethod)ListenerDestroy,
                         (XCOMMethod)ListenerChanges};
  std::vector<uint32_t> calls;
  Listener l = {table, nullptr, &calls};
  XObject o = reinterpret_cast<XObject>(&l);
  MeshListenerTranslator(o, nullptr, 0x110000, 0);
  MeshListenerTranslator(o, nullptr, 0x20, 0);
  MeshListenerTranslator(o, nullptr, 0x8008, 0);
  MeshListenerTranslator(o, nullptr, 0x120000, 0);
  EXPECT_EQ(calls, (std::vector<uint32_t>{0xD, 0x1, 0x200}));
  // The table is one to one on its eleven bits; the rest is dropped.
  for (uint32_t bit = 0; bit < 11; bit++)
    EXPECT_EQ(MeshSDKChangeMaskFromInternal(MeshSDKChangeMask(1u << bit)), 1u << bit);
  EXPECT_EQ(MeshSDKChangeMaskFromInternal(0x8 | 0x40 | 0x1000 | 0x2000 | 0x4000), 0u);
}

// ---- Destruction ----------------------------------------------------------------

TEST(MeshDestroy, NullEntriesAreReportedAndSkipped) {
  Mesh *m = MeshCreate();
  AddLine(m, 2);
  OrdAppend(&m->lists[MESH_KIND_POINT].elements, nullptr);
  DbCapture cap(1);
  MeshDestroy(m);
  EXPECT_TRUE(cap.contains("#[fail] <mesh>:7139 Elt_Destroy: NULL element in mesh element list"))
      << cap.text();
}

TEST(MeshValueType, AssigningAMeshClearsTheTargetAndTakesTheSettings) {
  ExoType *type = ExoTypeLookup(0, "mesh");
  Mesh *a = static_cast<Mesh *>(type->alloc(type));
  Mesh *b = MeshCreate();
  std::vector<Vertex *> v = AddLine(a, 3);
  MeshNewPolygon(a, Face(), 3, v.data(), 0);
  PolyTypeGetLevels(b)->faceSmoothing = 1;
  Watch w(a);
  EXPECT_EQ(type->method(type, a, EXO_M_COPY, b), 1);
  EXPECT_EQ(MeshVrtByIndex(a, 0), nullptr);
  EXPECT_EQ(MeshPolByIndex(a, 0), nullptr);
  EXPECT_EQ(w.Port(), (std::vector<uint32_t>{kMetaNote, 0x3}));
  EXPECT_EQ(PolyTypeGetLevels(a)->faceSmoothing, 1);
  EXPECT_EQ(type->info(type, a, EXO_I_RAWPTR, nullptr), a);
  EXPECT_EQ(type->method(type, a, 99, nullptr), -1);
  EXPECT_EQ(type->method(type, a, 18, nullptr), 1);
  EXPECT_TRUE(MeshFlags(a) & MESH_UNDOABLE);
  type->free(type, a);
  MeshDestroy(b);
}

}  // namespace
