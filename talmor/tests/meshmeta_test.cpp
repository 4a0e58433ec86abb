// Mesh meta-data kinds: one scripted run of changes over counting kinds
// records every create, validate, invalidate and free call and the pending
// bits after each step (change and delete masks, refreshes in place by
// priority, a change of exactly 0x100, instance serving, kind locks,
// purging); then the notices sent before entries go stale, the readers'
// bracket, and failures inside callbacks.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// ---- Counting kinds ---------------------------------------------------------------------

std::vector<std::string> gLog;
Mesh *gBase;  // calls on other meshes are logged with "@inst"

struct Counted {
  char kind;
  Mesh *mesh;
};

std::string Where(const Counted *c) { return c->mesh == gBase ? "" : "@inst"; }

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

template <char K>
void *Create(Mesh *mesh) {
  Counted *c = new Counted{K, mesh};
  gLog.push_back(std::string("create ") + K + Where(c));
  return c;
}
void Free(void *data) {
  Counted *c = (Counted *)data;
  gLog.push_back(std::string("free ") + c->kind + Where(c));
  delete c;
}
int32_t Validate(void *data, Mesh *, uint32_t bits) {
  Counted *c = (Counted *)data;
  gLog.push_back(std::string("validate ") + c->kind + Where(c) + " " + Hex(bits));
  return 1;
}
void Invalidate(void *data, Mesh *) {
  Counted *c = (Counted *)data;
  gLog.push_back(std::string("invalidate ") + c->kind + Where(c));
}

const MeshMetaCallbacks kA = {Create<'A'>, Free, Validate, nullptr, 0};
const MeshMetaCallbacks kB = {Create<'B'>, Free, Validate, nullptr, 0};
const MeshMetaCallbacks kC = {Create<'C'>, Free, Validate, nullptr, 0};
const MeshMetaCallbacks kD = {Create<'D'>, Free, Validate, nullptr, 0};
const MeshMetaCallbacks kE = {Create<'E'>, Free, Validate, nullptr, 0};
const MeshMetaCallbacks kF = {Create<'F'>, Free, Validate, Invalidate, MESHMETA_PURGE_KEEPS};

struct Kinds {
  MeshMeta *A, *B, *C, *D, *E, *F;
};

// Defined once: kinds live until the unit stops.  Priorities and masks of
// the built-in kinds they stand for: "pntPos" (500), two normal kinds (100,
// C also taking 0x100), the octree (-1), a topology kind deleted by a map
// list change, a tag kind that a purge only makes stale.
const Kinds &K() {
  static Kinds k = {
      MeshMetaDefinePri("cnt.A", &kA, 0xA3, 0, 500),    MeshMetaDefinePri("cnt.B", &kB, 0xA3, 0, 100),
      MeshMetaDefinePri("cnt.C", &kC, 0x1A3, 0, 100),   MeshMetaDefinePri("cnt.D", &kD, 0x7FE7, 0, -1),
      MeshMetaDefine("cnt.E", &kE, 0x3, MESH_CHG_MAPLIST), MeshMetaDefine("cnt.F", &kF, 0x46, 0),
  };
  return k;
}

// "-" for no entry, else the valid flag and the pending bits ("1/0", "0/20").
std::string State(MeshMeta *kind, Mesh *mesh) {
  uint32_t pending = 0;
  if (!MeshMetaRetrieve(kind, mesh, &pending))
    return "-";
  return std::to_string(MeshMetaTestValid(kind, mesh)) + "/" + Hex(pending);
}

int32_t LockB(void *, Mesh *, void *name) { return strcmp((const char *)name, "cnt.B") == 0; }

struct Step {
  const char *what;
  std::function<void(Mesh *&inst)> act;
  std::vector<std::string> log;
  std::vector<std::string> base;  // State of A to F on the base mesh after the step
};

TEST(MeshMeta, ScriptedChangesOnCountingKinds) {
  const Kinds &k = K();
  ASSERT_TRUE(k.A && k.B && k.C && k.D && k.E && k.F);
  MeshMeta *all[6] = {k.A, k.B, k.C, k.D, k.E, k.F};
  gBase = MeshCreate();
  Mesh *inst = nullptr;
  const Step steps[] = {
      {"the first validation makes each entry and validates it with its mask but 0x80",
       [&](Mesh *&) {
         for (MeshMeta *kind : all)
           ASSERT_NE(MeshMetaValidate(kind, gBase), nullptr);
       },
       {"create A", "validate A 23", "create B", "validate B 23", "create C", "validate C 123",
        "create D", "validate D 7f67", "create E", "validate E 3", "create F", "validate F 46"},
       {"1/0", "1/0", "1/0", "1/0", "1/0", "1/0"}},
      {"a delta position edit refreshes in place, the highest priority first",
       [&](Mesh *&) { MeshChangeEvent(gBase, MESH_CHG_POSITIONS | MESH_CHG_DELTA); },
       {"validate A a0", "validate C a0", "validate B a0", "validate D a0"},
       {"1/0", "1/0", "1/0", "1/0", "1/0", "1/0"}},
      {"an edit without the delta bit makes the kinds it meets stale",
       [&](Mesh *&) { MeshChangeEvent(gBase, MESH_CHG_POSITIONS); },
       {},
       {"0/20", "0/20", "0/20", "0/20", "1/0", "1/0"}},
      {"exactly 0x100 revalidates a valid entry at once; a stale one gathers it",
       [&](Mesh *&) {
         MeshMetaValidate(k.C, gBase);
         MeshChangeEvent(gBase, MESH_CHG_POLYTYPE);
       },
       {"validate C 20", "validate C 100"},
       {"0/20", "0/20", "1/0", "0/120", "1/0", "1/0"}},
      {"the delete mask deletes the entry; the kinds whose masks miss the change are left",
       [&](Mesh *&) { MeshChangeEvent(gBase, MESH_CHG_MAPLIST); },
       {"free E"},
       {"0/20", "0/20", "1/0", "0/120", "-", "1/0"}},
      {"a kind the mesh locked is left as it is, by changes and by invalidation",
       [&](Mesh *&) {
         MeshMetaValidate(k.A, gBase);
         MeshMetaValidate(k.B, gBase);
         MeshMetaValidate(k.D, gBase);
         MeshSetMetaLock(gBase, LockB, nullptr, 1);
         MeshChangeEvent(gBase, MESH_CHG_POINTS);
         MeshMetaInvalidate(k.B, gBase, 0);
         MeshSetMetaLock(gBase, nullptr, nullptr, 0);
       },
       {"validate A 20", "validate B 20", "validate D 120"},
       {"0/1", "1/0", "0/1", "0/1", "-", "1/0"}},
      {"an instance is served by its source until its own changes meet a mask",
       [&](Mesh *&i) {
         i = MeshInstCreate(gBase, 0);
         EXPECT_EQ(MeshMetaValidate(k.F, i), MeshMetaRetrieve(k.F, gBase, nullptr));
         MeshMetaValidate(k.A, i);  // the source's stale entry, validated on the source
         MeshChangeEvent(i, MESH_CHG_POSITIONS);
         EXPECT_NE(MeshMetaValidate(k.A, i), MeshMetaRetrieve(k.A, gBase, nullptr));
         EXPECT_EQ(MeshMetaValidate(k.F, i), MeshMetaRetrieve(k.F, gBase, nullptr));
         MeshMetaInstValidate(k.F, i);  // on the instance itself, whatever its changes
       },
       {"validate A 1", "create A@inst", "validate A@inst 23", "create F@inst",
        "validate F@inst 46"},
       {"1/0", "1/0", "0/1", "0/1", "-", "1/0"}},
      {"a purge deletes the entries first to last; a keeping kind only goes stale",
       [&](Mesh *&) { EXPECT_EQ(MeshPurgeMetaData(gBase), 1); },
       {"free D", "invalidate F", "invalidate F@inst", "free B", "free C", "free A"},
       {"-", "-", "-", "-", "-", "0/46"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    gLog.clear();
    s.act(inst);
    EXPECT_EQ(gLog, s.log);
    std::vector<std::string> state;
    for (MeshMeta *kind : all)
      state.push_back(State(kind, gBase));
    EXPECT_EQ(state, s.base);
  }
  // The instance's own entries go with it, the rest with the base.
  gLog.clear();
  MeshDestroy(inst);
  std::sort(gLog.begin(), gLog.end());
  EXPECT_EQ(gLog, (std::vector<std::string>{"free A@inst", "free F@inst"}));
  gLog.clear();
  MeshDestroy(gBase);
  EXPECT_EQ(gLog, (std::vector<std::string>{"free F"}));
}

// A discard frees the entry of the mesh that serves the one asked for (a source for an instance
// its own changes do not concern), sends nothing, and the next validation makes the data anew.
TEST(MeshMeta, ADiscardFreesTheServingEntrySilentlyAndTheNextValidationMakesItAgain) {
  const Kinds &k = K();
  gBase = MeshCreate();
  Mesh *inst = MeshInstCreate(gBase, 0);
  MeshMetaValidate(k.A, gBase);
  MeshMetaValidate(k.E, gBase);
  MeshChangeEvent(inst, MESH_CHG_POSITIONS);  // A's mask meets it, E's does not
  MeshMetaValidate(k.A, inst);
  PortRecorder base(gBase->port), own(inst->port);
  gLog.clear();
  MeshMetaDiscard(k.E, inst);    // served by the base: the base's entry
  MeshMetaDiscard(k.A, inst);    // the instance's own
  MeshMetaDiscard(k.B, gBase);   // no entry
  MeshMetaDiscard(nullptr, gBase);
  MeshMetaDiscard(k.A, nullptr);
  EXPECT_EQ(gLog, (std::vector<std::string>{"free E", "free A@inst"}));
  EXPECT_TRUE(base.events.empty());
  EXPECT_TRUE(own.events.empty());
  EXPECT_EQ(State(k.A, gBase), "1/0");
  EXPECT_EQ(State(k.E, gBase), "-");
  EXPECT_EQ(State(k.A, inst), "-");
  gLog.clear();
  EXPECT_NE(MeshMetaValidate(k.E, inst), nullptr);
  EXPECT_NE(MeshMetaValidate(k.A, inst), nullptr);
  EXPECT_EQ(gLog, (std::vector<std::string>{"create E", "validate E 3", "create A@inst",
                                            "validate A@inst 23"}));
  MeshDestroy(gBase);
}

// ---- Notices and the readers' bracket ----------------------------------------------------

TEST(MeshMeta, InvalidationNotifiesEachMeshWithAnEntryBeforeItsCallback) {
  const Kinds &k = K();
  gBase = MeshCreate();
  Mesh *inst = MeshInstCreate(gBase, 0);
  Mesh *bare = MeshInstCreate(gBase, 0);  // no entry of F: no notice
  MeshMetaValidate(k.F, gBase);
  MeshMetaInstValidate(k.F, inst);
  PortRecorder base(gBase->port), own(inst->port), none(bare->port);
  gLog.clear();
  MeshMetaInvalidate(k.F, gBase, MESH_CHG_POLYGONS | MESH_CHG_POINTS);
  EXPECT_EQ(base.CodesFor(gBase), (std::vector<uint32_t>{kMetaNote}));
  EXPECT_EQ(own.CodesFor(inst), (std::vector<uint32_t>{kMetaNote}));
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(gLog, (std::vector<std::string>{"invalidate F", "invalidate F@inst"}));
  // The pending bits are the mask's within the change mask (0x1 is not in it).
  EXPECT_EQ(State(k.F, gBase), "0/2");
  // A negative mask starts at the root and takes every bit of the change mask.
  MeshMetaValidate(k.F, gBase);
  MeshMetaInvalidate(k.F, inst, -1);
  EXPECT_EQ(State(k.F, gBase), "0/46");
  MeshDestroy(gBase);
}

TEST(MeshMeta, ChangesWhileReadersAreCountedAreReported) {
  Mesh *m = MeshCreate();
  DbCapture cap(1);
  MeshMetaReadersEnter();
  EXPECT_EQ(MeshMetaReaders(), 1);
  MeshChangeEvent(m, MESH_CHG_POSITIONS);
  MeshMetaReadersLeave();
  EXPECT_TRUE(cap.contains("while readers are active")) << cap.text();
  cap.clear();
  MeshChangeEvent(m, MESH_CHG_POSITIONS);
  EXPECT_FALSE(cap.contains("while readers are active"));
  MeshDestroy(m);
}

// ---- Failures inside the callbacks -------------------------------------------------------

int gCreates;
void *FailingCreate(Mesh *) {
  if (++gCreates == 1)
    CkptRecover(KXe_OUTOFMEMORY);
  return new int(7);
}
void FreeInt(void *data) { delete (int *)data; }
int32_t gValid = 0;
int32_t MaybeValid(void *, Mesh *, uint32_t) { return gValid; }
const MeshMetaCallbacks kFailing = {FailingCreate, FreeInt, MaybeValid, nullptr, 0};

TEST(MeshMeta, AFailedCreateOrAnInvalidResultIsTriedAgainOnTheNextCall) {
  static MeshMeta *kind = MeshMetaDefine("cnt.failing", &kFailing, 0x3, 0);
  Mesh *m = MeshCreate();
  gCreates = 0;
  struct Ctx {
    MeshMeta *kind;
    Mesh *mesh;
  } ctx = {kind, m};
  EXPECT_EQ(RunInCkptFrame([](void *c) {
              Ctx *x = (Ctx *)c;
              MeshMetaValidate(x->kind, x->mesh);
            },
                           &ctx),
            KXe_OUTOFMEMORY);
  EXPECT_EQ(MeshMetaRetrieve(kind, m, nullptr), nullptr);
  gValid = 0;
  EXPECT_EQ(MeshMetaValidate(kind, m), nullptr);  // made, but reported invalid
  void *data = MeshMetaRetrieve(kind, m, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(gCreates, 2);
  gValid = 1;
  EXPECT_EQ(MeshMetaValidate(kind, m), data);  // the same data, validated again
  EXPECT_EQ(gCreates, 2);
  // Neither the lock nor anything else is left held: another thread takes it.
  std::thread([] { EXPECT_EQ(MeshMetaTryLock(), 1); MeshMetaUnlock(nullptr); }).join();
  MeshDestroy(m);
}

}  // namespace
