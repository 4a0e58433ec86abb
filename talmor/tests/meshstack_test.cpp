// Mesh filter stacks and their filter objects: cached levels computed once,
// deep stacks without deep recursion, delta lists of reused levels, the
// filter type tests, identities, clones and the answers of "mfilt.apply",
// "mfilt.legacy" and "mstack.synth".
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include <brevik/cache.h>
#include <brevik/exotype.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "plugsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const GUID kMeshFilter = {0x9AA6236A, 0xCF0F, 0x4E72, {0xB8, 0xF3, 0x20, 0xBB, 0xC5, 0x53, 0x2B, 0x61}};
const GUID kStackFilter = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
const GUID kBlend = {0x590F4482, 0x3EDE, 0x47DB, {0xA2, 0x60, 0x65, 0x1B, 0x68, 0x7D, 0x2B, 0x1E}};
const GUID kQuery = {0x68713DE3, 0x45D8, 0x4722, {0xBC, 0x43, 0xD0, 0x3E, 0xF4, 0x96, 0x4A, 0xB8}};

Mesh *Grid(int n) { return QuadGrid(n); }

// ---- Test filters (plug-in tables) ----------------------------------------------------

int gGenerated = 0;
int gModified = 0;

struct GridGen {
  int n;
};
Mesh *GenerateGrid(void *data, void *, const MeshFilterTable *) {
  gGenerated++;
  return Grid(static_cast<GridGen *>(data)->n);
}
int32_t SameGrid(void *a, void *b, void *) {
  return static_cast<GridGen *>(a)->n == static_cast<GridGen *>(b)->n;
}
const MeshFilterTable kGridTable = {nullptr, nullptr, SameGrid, nullptr, nullptr,
                                    nullptr, GenerateGrid, nullptr};

// Moves the first `count` points to x + offset and tells the mesh's tracker;
// with addPolygon it adds a triangle instead (and says so).
struct Mover {
  int count;
  double offset;
  bool addPolygon;
};
int32_t SameMover(void *a, void *b, void *) {
  Mover *x = static_cast<Mover *>(a), *y = static_cast<Mover *>(b);
  return x->count == y->count && x->offset == y->offset && x->addPolygon == y->addPolygon;
}
int32_t MoverChanged(void *, void *) { return 1; }
void MoverApply(void *data, void *other, void *) {
  *static_cast<Mover *>(data) = *static_cast<Mover *>(other);
}
KxResult MoveSome(void *data, Mesh *mesh, void *) {
  gModified++;
  Mover *m = static_cast<Mover *>(data);
  MeshTracker *t = MeshTrackerForMesh(mesh);
  if (m->addPolygon) {
    double p[3][3] = {{9, 9, 0}, {10, 9, 0}, {9, 10, 0}};
    Vertex *v[3];
    for (int i = 0; i < 3; i++)
      v[i] = MeshNewVertex(mesh, p[i]);
    Polygon *f = MeshNewPolygon(mesh, Face(), 3, v, 0);
    for (Vertex *x : v)
      MeshTrackerAddElement(t, x, 0, 1);
    MeshTrackerAddElement(t, f, 1, 1);
    MeshTrackerAddChange(t, 0x6);
    MeshChangeEvent(mesh, 0x3);
  }
  for (int i = 0; i < m->count; i++) {
    Vertex *v = MeshVrtByIndex(mesh, i);
    double p[3];
    MeshVertexPos(mesh->source, v, p);
    p[0] += m->offset;
    MeshVertexSet(mesh, v, p);
    MeshTrackerAddElement(t, v, 0, 4);
  }
  MeshTrackerAddChange(t, 0x1);
  MeshTrackerRelease(t);
  MeshChangeEvent(mesh, 0x20);
  return 0;
}
const MeshFilterTable kMoverTable = {nullptr, nullptr, SameMover, MoverChanged, MoverApply,
                                     MoveSome, nullptr, nullptr};

// Does nothing but count.
KxResult Nothing(void *, Mesh *, void *) {
  gModified++;
  return 0;
}
const MeshFilterTable kNothingTable = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                       Nothing, nullptr, nullptr};

struct Fixture : ::testing::Test {
  void SetUp() override {
    gGenerated = 0;
    gModified = 0;
  }
  void TearDown() override { EvalStackPurgeImmediate(); }
};

// ---- Evaluation ---------------------------------------------------------------------

using MeshStackEval = Fixture;

TEST_F(MeshStackEval, AnUnchangedStackIsComputedOnce) {
  GridGen g = {3};
  Mover mv = {2, 0.5, false};
  MeshStack *s = MeshStackCreate();
  ASSERT_EQ(MeshStackAddFilter(s, &kGridTable, &g, 0), 1);
  ASSERT_EQ(MeshStackAddFilter(s, &kMoverTable, &mv, 0), 1);
  Mesh *a = MeshStackEvaluate(s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(gGenerated, 1);
  EXPECT_EQ(gModified, 1);
  double p[3];
  MeshVertexPos(a, MeshVrtByIndex(a, 1), p);
  EXPECT_EQ(p[0], 1.5);
  MeshVertexPos(a, MeshVrtByIndex(a, 2), p);
  EXPECT_EQ(p[0], 2.0);
  EXPECT_EQ(MeshNumPols(a), 9u);
  EXPECT_EQ(MeshStackEvaluate(s), a);
  EXPECT_EQ(MeshStackEvaluateIdent(s, "__top__"), a);
  EXPECT_EQ(MeshStackEvaluateIdent(s, nullptr), a);
  EXPECT_EQ(gGenerated, 1);
  EXPECT_EQ(gModified, 1);
  // A copy shares the levels and their results.
  MeshStack *c = MeshStackCopy(s);
  EXPECT_EQ(MeshStackEvaluate(c), a);
  EXPECT_EQ(gModified, 1);
  MeshStackDestroy(c);
  MeshStackDestroy(s);
}

// Deep stacks are evaluated lowest level first, not by recursion.
struct DeepRun {
  MeshStack *stack;
  Mesh *result;
};
void *EvaluateDeep(void *arg) {
  EnsureCkptBlock();
  DeepRun *r = static_cast<DeepRun *>(arg);
  r->result = MeshStackEvaluate(r->stack);
  free(OPAL_CkptData());
  return nullptr;
}

TEST_F(MeshStackEval, AThousandLevelsEvaluateOnASmallStack) {
  GridGen g = {2};
  MeshStack *s = MeshStackCreate();
  MeshStackAddFilter(s, &kGridTable, &g, 0);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(MeshStackAddFilter(s, &kNothingTable, nullptr, 0), 1);
  DeepRun run = {s, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, EvaluateDeep, &run), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_NE(run.result, nullptr);
  EXPECT_EQ(gModified, 1000);
  EXPECT_EQ(MeshNumVrts(run.result), 9u);
  EXPECT_EQ(MeshStackEvaluate(s), run.result);
  EXPECT_EQ(gModified, 1000);
  MeshStackDestroy(s);
}

// A level whose node is refreshed from a compatible filter reuses its record
// and builds delta lists from what its filter reported.
struct Reuse {
  Mesh *first = nullptr;
  Mesh *second = nullptr;
  std::vector<uint32_t> codes;
};
Reuse EvaluateTwice(Mover one, Mover two) {
  Reuse out;
  GridGen g = {10};  // 121 points
  MeshStack *s = MeshStackCreate();
  MeshStackAddFilter(s, &kGridTable, &g, 0);
  Mover a = one, b = two;
  MeshStackAddFilter(s, &kMoverTable, &a, 0);
  out.first = MeshStackEvaluate(s);
  MeshStackDestroy(s);  // the level waits in limbo with its result
  s = MeshStackCreate();
  MeshStackAddFilter(s, &kGridTable, &g, 0);
  MeshStackAddFilter(s, &kMoverTable, &b, 0);
  {
    PortRecorder rec(static_cast<Port *>(MeshPort(out.first)));
    out.second = MeshStackEvaluate(s);
    for (const PortEvent &e : rec.events)
      out.codes.push_back(e.code);
  }
  MeshStackDestroy(s);
  return out;
}

bool Has(const std::vector<uint32_t> &codes, uint32_t bit) {
  for (uint32_t c : codes)
    if (c & bit)
      return true;
  return false;
}

TEST_F(MeshStackEval, AReusedLevelThatMovedPointsBuildsDeltaLists) {
  Reuse r = EvaluateTwice({3, 0.5, false}, {3, 0.25, false});
  ASSERT_EQ(r.second, r.first);
  EXPECT_EQ(gGenerated, 1);
  EXPECT_EQ(gModified, 2);
  EXPECT_TRUE(Has(r.codes, 0x80));
  EXPECT_EQ(r.second->deltaMode, 2u);
  // The three moved points, then the points of their polygons and one ring around.
  const Ord &pts = r.second->deltaPoints;
  std::vector<void *> first(pts.elements, pts.elements + std::min<uint32_t>(pts.count, 3));
  std::sort(first.begin(), first.end());
  std::vector<void *> moved = {MeshVrtByIndex(r.second, 0), MeshVrtByIndex(r.second, 1),
                               MeshVrtByIndex(r.second, 2)};
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(first, moved);
  // Quads 0 to 2 of the first row hold the moved points; with one ring of
  // context the region covers rows 0 to 2 of points 0 to 4.
  EXPECT_EQ(MeshNumDeltaPols(r.second), 8u);
  double p[3];
  MeshVertexPos(r.second, MeshVrtByIndex(r.second, 2), p);
  EXPECT_EQ(p[0], 2.25);
}

TEST_F(MeshStackEval, AReusedLevelThatAddedPolygonsBuildsNone) {
  Reuse r = EvaluateTwice({3, 0.5, true}, {3, 0.25, true});
  ASSERT_EQ(r.second, r.first);
  EXPECT_FALSE(Has(r.codes, 0x80));
  EXPECT_EQ(r.second->deltaMode, 0u);
  EXPECT_EQ(MeshNumDeltaVrts(r.second), 0u);
}

TEST_F(MeshStackEval, WithDeltasDisabledNoDeltaListsAreBuilt) {
  MeshStackEnableDeltas(0);
  EXPECT_EQ(MeshStackDeltasEnabled(), 0);
  Reuse r = EvaluateTwice({3, 0.5, false}, {3, 0.25, false});
  MeshStackEnableDeltas(7);
  EXPECT_EQ(MeshStackDeltasEnabled(), 1);
  EXPECT_FALSE(Has(r.codes, 0x80));
  EXPECT_EQ(MeshNumDeltaVrts(r.second), 0u);
}

// A failing filter passes its code to the caller's frame; nothing is kept.
KxResult Fails(void *, Mesh *, void *) { return (KxResult)0x80000017u; }
const MeshFilterTable kFailTable = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                    Fails, nullptr, nullptr};

TEST_F(MeshStackEval, AFailingLevelPassesItsCodeOn) {
  GridGen g = {1};
  MeshStack *s = MeshStackCreate();
  MeshStackAddFilter(s, &kGridTable, &g, 0);
  MeshStackAddFilter(s, &kFailTable, nullptr, 0);
  struct Run {
    MeshStack *s;
    Mesh *m;
  } run = {s, reinterpret_cast<Mesh *>(1)};
  FaultRun r = RunWithAllocationBudget(
      [](void *c) {
        Run *x = static_cast<Run *>(c);
        x->m = MeshStackEvaluate(x->s);
      },
      &run, -1);
  EXPECT_EQ(r.code, (KxResult)0x80000017u);
  EXPECT_EQ(gGenerated, 1);
  MeshStackDestroy(s);
}

// A modifier level follows its input mesh: a merge into it makes the level
// compute again, and the input's destruction takes the level's instance with it.
TEST_F(MeshStackEval, ALevelFollowsItsInputMesh) {
  Mesh *m = Grid(2);
  MeshStack *s = MeshStackCreate();
  MeshStackApplyMesh(s, m, MESHAPPLY_GENERATOR, nullptr);  // the caller's mesh itself
  MeshStackAddFilter(s, &kNothingTable, nullptr, 0);
  Mesh *r = MeshStackEvaluate(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MeshInstSource(r), m);
  EXPECT_EQ(gModified, 1);
  MeshInst *edit = MeshInstCreate(m, 0);
  double p[3] = {8, 8, 8};
  MeshNewVertex(edit, p);
  MeshChangeEvent(edit, 0x3);
  MeshInstMerge(edit);  // sends 0x170000 on m
  Mesh *again = MeshStackEvaluate(s);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(gModified, 2);
  EXPECT_EQ(MeshNumVrts(again), 10u);
  EXPECT_EQ(MeshStackEvaluate(s), again);
  EXPECT_EQ(gModified, 2);
  int before = 0;
  MeshEnumMeshes([](void *d, Mesh *) { ++*static_cast<int *>(d); }, &before);
  MeshDestroy(m);  // the level's instance of m goes first
  int after = 0;
  MeshEnumMeshes([](void *d, Mesh *) { ++*static_cast<int *>(d); }, &after);
  EXPECT_EQ(after, before - 2);
  MeshStackDestroy(s);
  EvalStackPurgeImmediate();
  MeshStackDestroy(MeshStackCreate());
}

// Every allocation failure of a stack's build and evaluation is taken back:
// the new records and their instances, the batch, the tracker's lock, the
// filters and the stack (engine code: plain arrays only).
void MeshDestroyArm(void *mesh) { MeshDestroy(static_cast<Mesh *>(mesh)); }
Mesh *SmallGrid(void *, void *, const MeshFilterTable *) {
  Mesh *m = MeshCreate();
  if (!m)
    CkptRecover(KXe_OUTOFMEMORY);
  if (CKPT_BEGIN()) {  // a generator hands over its mesh only when complete
    CkptPropagate();
    return nullptr;
  }
  CkptArm1(0, MeshDestroyArm, m);
  Vertex *v[4];
  for (int i = 0; i < 4; i++) {
    double p[3] = {double(i % 2), double(i / 2), 0};
    v[i] = MeshNewVertex(m, p);
  }
  Vertex *q[4] = {v[0], v[1], v[3], v[2]};
  MeshNewPolygon(m, Face(), 4, q, 0);
  CkptEnd();
  return m;
}
const MeshFilterTable kSmallGrid = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, SmallGrid, nullptr};
// The stack of a run, destroyed after it with the injection off (the
// purge and teardown of what the cache let go allocate themselves).
MeshStack *gBuilt = nullptr;
void BuildAndEvaluate(void *) {
  MeshStack *s = gBuilt = MeshStackCreate();
  if (!s)
    CkptRecover(KXe_OUTOFMEMORY);
  if (!MeshStackAddFilter(s, &kSmallGrid, nullptr, 0) ||
      !MeshStackAddFilter(s, &kNothingTable, nullptr, 0) ||
      !MeshStackAddFilter(s, &kNothingTable, nullptr, MESHSTACK_DEFORM))
    CkptRecover(KXe_OUTOFMEMORY);
  Mesh *m = MeshStackEvaluate(s);
  if (!m || MeshNumVrts(m) != 4)
    CkptRecover(KXe_FAILED);
}

TEST_F(MeshStackEval, EveryAllocationFailureIsTakenBack) {
  DbCapture quiet(0);
  for (int64_t budget = 0;; budget++) {
    gBuilt = nullptr;
    FaultRun r = RunWithAllocationBudget(BuildAndEvaluate, nullptr, budget);
    MeshStackDestroy(gBuilt);
    EvalStackPurgeImmediate();
    MeshStackDestroy(MeshStackCreate());
    if (r.counts.injected == 0) {
      EXPECT_EQ(r.code, 0);
      break;
    }
    // Only the out-of-memory code comes back (never a half-built result).
    EXPECT_EQ(r.code, KXe_OUTOFMEMORY) << budget;
    ASSERT_LT(budget, 2000);
  }
  // LeakSanitizer checks at exit that every failed run's records, meshes,
  // trackers and objects were given back.
}

// ---- Type tests, identities, clones ----------------------------------------------------

TEST(MeshStackTypes, TheTypeTestsWalkEveryLevel) {
  Mesh *m = Grid(1);
  MeshStack *s = MeshStackCreate();
  EXPECT_EQ(MeshStackEvaluate(s), nullptr);  // empty
  EXPECT_EQ(MeshStackHasFilterType(s, 3), 0);
  ASSERT_EQ(MeshStackApplyMesh(s, m, MESHAPPLY_GENERATOR, "base"), 1);
  MeshStackAddFilter(s, &kNothingTable, nullptr, MESHSTACK_DEFORM);
  MeshStackAddFilter(s, &kNothingTable, nullptr, 0);
  struct Case {
    uint32_t t;
    int32_t has;
  } cases[] = {{3, 1}, {1, 1}, {2, 0}, {0x2000, 1}, {0x1000, 1}, {0x4000, 0}, {0x6000, 1}};
  for (const Case &c : cases)
    EXPECT_EQ(MeshStackHasFilterType(s, c.t), c.has) << std::hex << c.t;
  EXPECT_EQ(MeshStackHasDeform(s), 1);
  EXPECT_EQ(MeshStackHasProcedural(s), 0);
  EXPECT_EQ(MeshStackHasDeform(nullptr), 0);
  MeshStack *basis = MeshStackBasis(s);
  ASSERT_NE(basis, nullptr);
  XObject basisPath = MeshStackToExport(basis);
  EXPECT_EQ(MeshFilterTestType(basisPath, 3), 1);
  EXPECT_EQ(MeshFilterTestType(basisPath, 1), 0);
  XObjectRelease(basisPath);
  XObject top = MeshStackToExport(s);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Call<uint32_t>(top, 3), 0x1001u);
  XObjectRelease(top);
  // The identity "base" names the bottom level; the result is its mesh itself.
  EXPECT_EQ(MeshStackEvaluateIdent(s, "base"), m);
  EXPECT_EQ(MeshStackEvaluateIdent(s, "nothing"), nullptr);
  Mesh *topMesh = MeshStackEvaluate(s);
  EXPECT_EQ(MeshStackEvaluateObj(s), topMesh);
  EXPECT_EQ(MeshStackAddXform(), 0);
  BBox box;
  memset(&box, 0xFF, sizeof box);
  MeshStackBBoxEvaluate(s, &box);
  for (double d : box.minimum)
    EXPECT_EQ(d, 0.0);
  MeshStackDestroy(s);
  EvalStackPurgeImmediate();
  MeshDestroy(m);
}

// Destroying a stack tears down what the cache and the stacks let go.
// Stacks of one type share the nodes of equal filters, live or waiting in
// limbo with their result: a level applied under a name is found by that
// name even when another stack applied the same mesh under another name (or
// none) first, and only levels of one name share a node.
TEST(MeshStackTypes, ALevelKeepsItsNameBesideEqualMeshesOfOtherNames) {
  struct Case {
    const char *first, *second, *asked;
    bool found, shared;
  } cases[] = {
      {nullptr, "__base__", "__base__", true, false},
      {"base", "other", "other", true, false},
      {"base", nullptr, "base", false, false},
      {"base", "base", "base", true, true},
  };
  Mesh *m = Grid(1);
  for (const Case &c : cases) {
    for (bool kept : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (c.first ? c.first : "(none)") << " then "
                                        << (c.second ? c.second : "(none)") << (kept ? "" : ", limbo"));
      MeshStack *first = MeshStackCreate();
      ASSERT_EQ(MeshStackApplyMesh(first, m, MESHAPPLY_GENERATOR, c.first), 1);
      EXPECT_EQ(MeshStackEvaluate(first), m);
      EvalFilterNode *firstNode = EvalStackFirstFilter(first);
      if (!kept)
        MeshStackDestroy(first);
      MeshStack *second = MeshStackCreate();
      ASSERT_EQ(MeshStackApplyMesh(second, m, MESHAPPLY_GENERATOR, c.second), 1);
      EXPECT_EQ(MeshStackEvaluate(second), m);
      if (kept) {
        EXPECT_EQ(EvalStackFirstFilter(second) == firstNode, c.shared);
      }
      EXPECT_EQ(MeshStackEvaluateIdent(second, c.asked), c.found ? m : nullptr);
      MeshStackDestroy(second);
      if (kept)
        MeshStackDestroy(first);
      EvalStackPurgeImmediate();
    }
  }
  MeshDestroy(m);
}

void Drain() { MeshStackDestroy(MeshStackCreate()); }

void CountMesh(void *data, Mesh *) { ++*static_cast<int *>(data); }
int Meshes() {
  int n = 0;
  MeshEnumMeshes(CountMesh, &n);
  return n;
}

TEST(MeshStackTypes, AClonedMeshIsTheFiltersOwn) {
  Mesh *m = Grid(2);
  int before = Meshes();
  MeshStack *s = MeshStackCreate();
  ASSERT_EQ(MeshStackApplyMesh(s, m, MESHAPPLY_CLONE, nullptr), 1);
  EXPECT_EQ(Meshes(), before + 1);
  double far[3] = {7, 7, 7};
  MeshNewVertex(m, far);  // not seen by the stack
  Mesh *r = MeshStackEvaluate(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MeshNumVrts(r), 9u);
  EXPECT_EQ(MeshNumPols(r), 4u);
  MeshStackDestroy(s);
  EvalStackPurgeImmediate();
  Drain();
  EXPECT_EQ(Meshes(), before);  // the clone and the level's mesh are gone
  MeshDestroy(m);
  // MeshClone copies points and polygons into a new base mesh.
  Mesh *g = Grid(3);
  Mesh *c = MeshClone(g);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(MeshInstSource(c), nullptr);
  EXPECT_EQ(MeshNumVrts(c), 16u);
  EXPECT_EQ(MeshNumPols(c), 9u);
  EXPECT_EQ(MeshClone(nullptr), nullptr);
  MeshDestroy(c);
  MeshDestroy(g);
}

// A filter given an instance to own lets it go once: when the instance's
// base was destroyed first (before or after the stack was let go), the base
// took the instance down and the drained filter leaves it alone.
TEST(MeshStackTypes, AnOwnedInstanceGoesOnceWithItsBase) {
  for (const bool baseBeforeStack : {true, false}) {
    SCOPED_TRACE(baseBeforeStack ? "base, then stack" : "stack, then base");
    int before = Meshes();
    Mesh *m = Grid(2);
    MeshInst *inst = MeshInstCreate(m, 0);
    ASSERT_NE(inst, nullptr);
    inst->flags |= MESH_DEFORM;
    MeshStack *s = MeshStackCreate();
    ASSERT_EQ(MeshStackApplyMesh(s, inst, MESHAPPLY_GENERATOR | MESHAPPLY_OWN, nullptr), 1);
    ASSERT_EQ(MeshStackEvaluate(s), inst);
    if (baseBeforeStack)
      MeshDestroy(m);
    MeshStackDestroy(s);
    if (!baseBeforeStack)
      MeshDestroy(m);
    EvalStackPurgeImmediate();
    Drain();  // what the last stop drains too
    EXPECT_EQ(Meshes(), before);
  }
  // A modifier level's instance of its input goes with an input destroyed
  // quietly (no destroy event reaches the level): the level leaves it alone.
  ExoType *type = ExoTypeLookup(0, "mesh");
  ASSERT_NE(type, nullptr);
  int before = Meshes();
  Mesh *input = Grid(2);
  MeshStack *level = MeshStackCreate();
  MeshStackApplyMesh(level, input, MESHAPPLY_GENERATOR, nullptr);
  MeshStackAddFilter(level, &kNothingTable, nullptr, 0);
  ASSERT_NE(MeshStackEvaluate(level), nullptr);
  ASSERT_EQ(type->method(type, input, 21, nullptr), 1);
  MeshDestroy(input);
  MeshStackDestroy(level);
  EvalStackPurgeImmediate();
  Drain();
  EXPECT_EQ(Meshes(), before);
  // Still the filter's own while its base lives: it goes with the filter.
  Mesh *m = Grid(2);
  MeshStack *s = MeshStackCreate();
  ASSERT_EQ(MeshStackApplyMesh(s, MeshInstCreate(m, 0), MESHAPPLY_GENERATOR | MESHAPPLY_OWN,
                               nullptr), 1);
  ASSERT_NE(MeshStackEvaluate(s), nullptr);
  MeshStackDestroy(s);
  EvalStackPurgeImmediate();
  Drain();
  EXPECT_EQ(Meshes(), before + 1);
  MeshDestroy(m);
  EXPECT_EQ(Meshes(), before);
}

// ---- Filter objects ---------------------------------------------------------------------

XObject ApplyFilter(Mesh *mesh, uint32_t flags, const char *name) {
  MeshStack *s = MeshStackCreate();
  MeshStackApplyMesh(s, mesh, flags, name);
  XObject path = MeshStackToExport(s);
  XObject filter = XObjectQuery(path, &kStackFilter);
  XObjectRelease(path);
  MeshStackDestroy(s);
  return filter;
}

TEST(MeshFilterObjects, ApplyFiltersCompareByMeshFlagsAndName) {
  Mesh *a = Grid(1), *b = Grid(1);
  XObject fa = ApplyFilter(a, 0, nullptr);
  XObject fa2 = ApplyFilter(a, 0, "named");
  XObject fa3 = ApplyFilter(a, 0, "named");
  XObject fa4 = ApplyFilter(a, 0, "other");
  XObject fa5 = ApplyFilter(a, 0, nullptr);
  XObject fb = ApplyFilter(b, 0, nullptr);
  XObject fg = ApplyFilter(a, MESHAPPLY_GENERATOR, nullptr);
  EXPECT_STREQ(Call<const char *>(fa, 3), "meshStack");
  EXPECT_EQ(Call<int32_t>(fa, 4, fa5), 2);
  EXPECT_EQ(Call<int32_t>(fa2, 4, fa3), 2);  // equal names in separate copies
  EXPECT_EQ(Call<int32_t>(fa, 4, fa2), 0);   // the name is the level's identity
  EXPECT_EQ(Call<int32_t>(fa2, 4, fa), 0);
  EXPECT_EQ(Call<int32_t>(fa2, 4, fa4), 0);
  EXPECT_EQ(Call<int32_t>(fa, 4, fb), 0);
  EXPECT_EQ(Call<int32_t>(fa, 4, fg), 0);
  const char *name = nullptr;
  EXPECT_EQ(Call<KxResult>(fa, 6, &name), (KxResult)0x80000001u);
  EXPECT_EQ(Call<KxResult>(fa2, 6, &name), 0);
  EXPECT_STREQ(name, "named");
  XObject mg = XObjectQuery(fg, &kMeshFilter);
  EXPECT_EQ(Call<uint32_t>(mg, 3), 0x1003u);
  Mesh *out = nullptr;
  EXPECT_EQ(Call<KxResult>(mg, 5, (void *)&out), 0);
  EXPECT_EQ(out, a);
  XObjectRelease(mg);
  for (XObject f : {fa, fa2, fa3, fa4, fa5, fb, fg})
    XObjectRelease(f);
  EvalStackPurgeImmediate();
  MeshDestroy(a);
  MeshDestroy(b);
}

TEST(MeshFilterObjects, LegacyFiltersReportTheirType) {
  struct Case {
    MeshFilterTable table;
    uint32_t flags;
    uint32_t type;
  } cases[] = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr, Nothing, nullptr, nullptr}, 0, 0x1001},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, Nothing, nullptr, nullptr}, 1, 0x3001},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, GenerateGrid, nullptr}, 0, 0x1002},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, GenerateGrid}, 0, 0x1003},
  };
  for (const Case &c : cases) {
    MeshStack *s = MeshStackCreate();
    ASSERT_EQ(MeshStackAddFilter(s, &c.table, nullptr, c.flags), 1);
    XObject top = MeshStackToExport(s);
    EXPECT_EQ(Call<uint32_t>(top, 3), c.type);
    XObjectRelease(top);
    MeshStackDestroy(s);
  }
  EvalStackPurgeImmediate();
}

TEST(MeshFilterObjects, TheStackQueryAnswersByIdentity) {
  GridGen g = {2};
  MeshStack *s = MeshStackCreate();
  MeshStackAddFilter(s, &kGridTable, &g, 0);
  Mesh *top = MeshStackEvaluate(s);
  XObject stackObject = EvalStackToExport(s);
  XObject q = XObjectQuery(stackObject, &kQuery);
  ASSERT_NE(q, nullptr);
  XObject out = reinterpret_cast<XObject>(1);
  EXPECT_EQ(Call<KxResult>(q, 3, "__top__", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(MeshFromExport(out), top);
  XObjectRelease(out);
  EXPECT_EQ(Call<KxResult>(q, 3, static_cast<const char *>(nullptr), &out), (KxResult)0x80000000u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Call<KxResult>(q, 3, "elsewhere", &out), (KxResult)0x80000017u);
  EXPECT_EQ(out, nullptr);
  XObject mf = XObjectQuery(q, &kMeshFilter);
  EXPECT_EQ(Call<uint32_t>(mf, 3), 3u);
  EXPECT_EQ(Call<KxResult>(mf, 4, (void *)nullptr, (XObject)nullptr), (KxResult)0x80000001u);
  XObjectRelease(mf);
  XObjectRelease(q);
  XObjectRelease(stackObject);
  MeshStackDestroy(s);
  EvalStackPurgeImmediate();
}

// The blend object of two stacks' results, over elements paired by index.
XObject SynthOf(MeshStack *s, const GUID *iid) {
  XObject outer = EvalStackToExport(s);
  XObject q = XObjectQuery(outer, iid);
  XObjectRelease(outer);
  return q;
}

// Accessors and a visitor of the tests' own for the pair walks.
std::vector<void *> *Selected(XObject self) {
  return static_cast<std::vector<void *> *>(TestObject::Of(self)->user);
}
KxResult Select(XObject self, void *element) {
  Selected(self)->push_back(element);
  return 0;
}
KxResult Visit(XObject self) {
  Selected(self)->push_back(nullptr);
  return 0;
}
XCOMMethod gAccessor[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           (XCOMMethod)Select};
XCOMMethod gVisitor[4] = {nullptr, nullptr, nullptr, (XCOMMethod)Visit};

TEST(MeshFilterObjects, TheBlendObjectMixesPairedPoints) {
  // Two stacks on one base level, each with an operation level "op" over a
  // copy of a quad: the target's moved by (2, 0, 1) from the source's and
  // with a lone point beside it, which has no equivalent.
  Mesh *a = Grid(1), *b = Grid(1);
  for (int i = 0; i < 4; i++) {
    Vertex *v = MeshVrtByIndex(b, i);
    double p[3];
    MeshVertexPos(b, v, p);
    p[0] += 2;
    p[2] = 1;
    MeshVertexSet(b, v, p);
  }
  double extra[3] = {50, 50, 50};
  MeshNewVertex(b, extra);
  Mesh *base = MeshCreate();
  MeshStack *bottom = MeshStackCreate();
  MeshStackApplyMesh(bottom, base, MESHAPPLY_GENERATOR, "base");
  MeshStack *sa = MeshStackCopy(bottom), *sb = MeshStackCopy(bottom);
  MeshStackApplyMesh(sa, a, MESHAPPLY_CLONE, "op");
  MeshStackApplyMesh(sb, b, MESHAPPLY_CLONE, "op");
  Mesh *A = MeshStackEvaluate(sa), *B = MeshStackEvaluate(sb);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  Vertex *lone = MeshVrtByIndex(B, 4);
  XObject ba = SynthOf(sa, &kBlend), bb = SynthOf(sb, &kBlend);
  ASSERT_NE(ba, nullptr);
  XObject blend = reinterpret_cast<XObject>(1);
  EXPECT_EQ(Call<KxResult>(ba, 3, static_cast<XObject>(nullptr), &blend), (KxResult)0x80000000u);
  EXPECT_EQ(blend, nullptr);
  ASSERT_EQ(Call<KxResult>(ba, 3, bb, &blend), 0);
  ASSERT_NE(blend, nullptr);
  struct Case {
    double factor;
    double x0, z;  // point 0's x and every paired point's z
  } cases[] = {{-0.5, 0, 0}, {0, 0, 0}, {0.25, 0.5, 0.25}, {1, 2, 1}, {3, 2, 1}};
  for (const Case &c : cases) {
    XObject out = nullptr;
    ASSERT_EQ(Call<KxResult>(blend, 3, c.factor, &out), 0);
    Mesh *m = MeshFromExport(out);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MeshNumVrts(m), 4u);
    double p[3];
    MeshVertexPos(m, MeshVrtByIndex(m, 0), p);
    EXPECT_DOUBLE_EQ(p[0], c.x0) << c.factor;
    for (int i = 0; i < 4; i++) {
      MeshVertexPos(m, MeshVrtByIndex(m, i), p);
      EXPECT_DOUBLE_EQ(p[2], c.z) << c.factor;
    }
    XObjectRelease(out);  // owns the blend mesh
  }
  XObject side = nullptr;
  ASSERT_EQ(Call<KxResult>(blend, 4, &side), 0);
  EXPECT_EQ(MeshFromExport(side), A);
  XObjectRelease(side);
  ASSERT_EQ(Call<KxResult>(blend, 5, &side), 0);
  EXPECT_EQ(MeshFromExport(side), B);
  XObjectRelease(side);
  Vertex *eq = nullptr;
  EXPECT_EQ(Call<KxResult>(blend, 6, MeshVrtByIndex(A, 2), &eq), 0);
  EXPECT_EQ(eq, MeshVrtByIndex(B, 2));
  EXPECT_EQ(Call<KxResult>(blend, 6, lone, &eq), (KxResult)0x8000001Cu);
  EXPECT_EQ(Call<KxResult>(blend, 6, static_cast<Vertex *>(nullptr), &eq), (KxResult)0x80000000u);
  Polygon *pq = nullptr;
  EXPECT_EQ(Call<KxResult>(blend, 7, MeshPolByIndex(A, 0), &pq), 0);
  EXPECT_EQ(pq, MeshPolByIndex(B, 0));
  EXPECT_EQ(Call<KxResult>(blend, 7, MeshPolByIndex(B, 0), &pq), (KxResult)0x8000001Cu)
      << "a target polygon is no source";
  // The pair walks select each pair's elements in the two accessors, then visit.
  GUID pointAcc, polygonAcc, visitorIID;
  GUIDDecode(&pointAcc, "37B477FE-ED3C-4EDC-A4A8-9BB24F58A4E6");
  GUIDDecode(&polygonAcc, "DD64141D-DC92-4348-B45B-F73FC64F1E52");
  GUIDDecode(&visitorIID, "C8FCAD70-DDDF-499E-A03B-A08B906D3E53");
  for (int kind = 0; kind < 2; kind++) {
    std::vector<void *> inA, inB, visits;
    TestObject *accA = new TestObject, *accB = new TestObject, *vis = new TestObject;
    accA->Add(kind ? &polygonAcc : &pointAcc, gAccessor), accA->user = &inA;
    accB->Add(kind ? &polygonAcc : &pointAcc, gAccessor), accB->user = &inB;
    vis->Add(&visitorIID, gVisitor), vis->user = &visits;
    EXPECT_EQ(Call<KxResult>(blend, 10 + kind, accA->Ifc(), accB->Ifc(), vis->Ifc()), 0);
    uint32_t pairs = kind ? 1u : 4u;
    ASSERT_EQ(inA.size(), pairs);
    ASSERT_EQ(inB.size(), pairs);
    EXPECT_EQ(visits.size(), pairs);
    // Every source element once, each beside its equivalent (in the pairs' table order).
    for (uint32_t i = 0; i < pairs; i++) {
      void *want = kind ? (void *)MeshPolByIndex(A, (int)i) : (void *)MeshVrtByIndex(A, (int)i);
      size_t at = std::find(inA.begin(), inA.end(), want) - inA.begin();
      ASSERT_LT(at, inA.size()) << i;
      EXPECT_EQ(inB[at], kind ? (void *)MeshPolByIndex(B, (int)i) : (void *)MeshVrtByIndex(B, (int)i));
    }
    for (TestObject *o : {accA, accB, vis})
      XObjectRelease(o->Ifc());
  }
  EXPECT_EQ(Call<KxResult>(blend, 8), (KxResult)0x80000009u);
  EXPECT_EQ(Call<KxResult>(blend, 9), (KxResult)0x80000009u);
  XObjectRelease(blend);
  XObjectRelease(ba);
  XObjectRelease(bb);
  MeshStackDestroy(sa);
  MeshStackDestroy(sb);
  MeshStackDestroy(bottom);
  EvalStackPurgeImmediate();
  Drain();
  MeshDestroy(a);
  MeshDestroy(b);
  MeshDestroy(base);
}

}  // namespace
