// The object model's view of a callback-table modifier: its server object
// scans the scene's items, and the node objects it allocates call the
// callbacks with the answers the node interface gives.
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// These signatures are paired by hand with the slot numbers given to XCOM_METHOD. On the server
// object slot 3 resets, 4 steps and 5 allocates; on the node object slots 3 to 9 run from
// EvaluateFunc to FreeDataFunc in the order below. The first argument is the object itself.
typedef KxResult (*ResetFunc)(XObject, XObject);
typedef XObject (*NextFunc)(XObject, int32_t *);
typedef KxResult (*AllocateFunc)(XObject, XObject, int32_t, XObject, XObject *);
typedef KxResult (*EvaluateFunc)(XObject);
typedef int32_t (*TestFunc)(XObject, XObject, int32_t);
typedef KxResult (*ChangedFunc)(XObject, XObject, int32_t);
typedef KxResult (*NotifyFunc)(XObject, XObject, int32_t, int32_t);
typedef int32_t (*LinkCountFunc)(XObject);
typedef KxResult (*LinkFunc)(XObject, int32_t, int32_t *, XObject *);
typedef KxResult (*FreeDataFunc)(XObject, void *);

// Serves as both the definition's data and the instance data, so a test sets the answers and reads
// the counts in one place. The defaults describe a node that evaluates to 0, is still valid and is
// affected by a change.
struct Scan {
  std::vector<CineItem *> accepted;
  CineItem *required = nullptr;
  KxResult result = 0;
  int32_t raise = 0, valid = 1, changed = 1;
  int32_t allocs = 0, frees = 0, notified = 0;
  void *released = nullptr;
};

// Matches by pointer, so an empty list accepts no item.
int32_t ScanTest(void *data, CineItem *item) {
  for (CineItem *a : static_cast<Scan *>(data)->accepted)
    if (a == item)
      return 1;
  return 0;
}
// Returns the definition's data as the instance, which lets the callbacks that only look at the
// instance reach the same Scan. Nothing is allocated, so ScanFree has only to count.
void *ScanAlloc(void *data, CineModEvalObj *, CineItem *, XObject) {
  static_cast<Scan *>(data)->allocs++;
  return data;
}
// The raise comes before the result is stored, so a code seen by the caller after a raise cannot
// have come from the result field.
void ScanEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  Scan *s = static_cast<Scan *>(instance);
  if (s->raise)
    CkptRecover((KxResult)0x80000123u);
  CineEval2AttrSetWrapResult(attrs, s->result);
}
int32_t ScanValid(void *, void *instance, CineItem *, void *) { return static_cast<Scan *>(instance)->valid; }
void ScanFree(void *, void *instance) { static_cast<Scan *>(instance)->frees++; }
int32_t ScanChanged(void *, void *instance, CineItem *, int32_t) { return static_cast<Scan *>(instance)->changed; }
int32_t ScanCount(void *, void *instance, void *) { return static_cast<Scan *>(instance)->required ? 1 : 0; }
// The index can be ignored because ScanCount never reports more than one requirement.
CineItem *ScanRequirement(void *, void *instance, int32_t, int32_t *attribute) {
  *attribute = 0;
  return static_cast<Scan *>(instance)->required;
}
void ScanRelease(void *, void *instance, void *data) { static_cast<Scan *>(instance)->released = data; }
void ScanRecomputed(void *, void *instance, CineItem *, int32_t, int32_t) {
  static_cast<Scan *>(instance)->notified++;
}

// Entries go by position: the free callback is fifth, between the valid and changed callbacks.
const CineMod2Callbacks kFull = {ScanTest,  ScanAlloc, ScanEvaluate,    ScanValid,
                                 ScanFree,  ScanChanged, ScanCount,     ScanRequirement,
                                 ScanRelease, ScanRecomputed, nullptr,  nullptr};
// Keeps just test, allocate, evaluate and free; the null entries make the node fall back on its
// default answers.
const CineMod2Callbacks kBare = {ScanTest, ScanAlloc, ScanEvaluate, nullptr, ScanFree, nullptr,
                                 nullptr,  nullptr,   nullptr,      nullptr, nullptr,  nullptr};

class ModAdapterTest : public ActionTest {
 protected:
  // A failed lookup is recorded without stopping the test and gives null, so callers assert on the
  // result. The caller releases the object.
  XObject Wrap(const char *name) {
    Server *server = HostLookupServer("evalModifier", name, 0);
    EXPECT_NE(server, nullptr);
    return server ? ServerAllocate(server) : nullptr;
  }
  // A node over the first instance of the scene (its "mod.eval" object).
  XObject Node(XObject wrap) {
    CineMod *inst = CinemaFirstModifier(scene);
    EXPECT_NE(inst, nullptr);
    XObject eval = XObjectAllocate("mod.eval", inst, GUIDLookup("FB552E5F-746E-4D74-885C-40A931B82B84"));
    // Starts as null so that a failed allocation is returned as null.
    XObject node = nullptr;
    EXPECT_EQ(XCOM_METHOD(wrap, 5, AllocateFunc)(wrap, CineItemAsXObject(item), 0, eval, &node), 0);
    // The evaluation object is let go before the node is used, so the tests also depend on the
    // node working without this reference.
    XObjectRelease(eval);
    return node;
  }
  // Definitions are given this member's address. As part of the fixture object it is still there
  // while TearDown runs.
  Scan scan;
};

TEST_F(ModAdapterTest, TheServerObjectScansTheAcceptedItemsOfItsType) {
  CineItem *second = NewItem();
  CineItem *third = NewItem();
  // The item in the middle is left out, so the scan has to step over a refused item and go on to
  // the next.
  scan.accepted = {item, third};
  ASSERT_EQ(Catch([&] { CineMod2Define("scan", "actp", nullptr, &kBare, &scan, 0); }), 0);
  XObject wrap = Wrap("scan");
  ASSERT_NE(wrap, nullptr);
  EXPECT_STREQ(XObjectType(wrap), "mod.wrap");
  // An item is not a scene, so the reset is refused with an error code.
  EXPECT_EQ(XCOM_METHOD(wrap, 3, ResetFunc)(wrap, CineItemAsXObject(item)), (KxResult)0x80000003u);
  for (int pass = 0; pass < 2; pass++) {  // a reset starts over
    ASSERT_EQ(XCOM_METHOD(wrap, 3, ResetFunc)(wrap, CinemaAsXObject(scene)), 0);
    std::vector<XObject> seen;
    // Set to -1 in each pass so that the first step has to write the 0 itself.
    int32_t number = -1;
    while (XObject next = XCOM_METHOD(wrap, 4, NextFunc)(wrap, &number)) {
      seen.push_back(next);
      EXPECT_EQ(number, 0);
    }
    EXPECT_EQ(seen, (std::vector<XObject>{CineItemAsXObject(item), CineItemAsXObject(third)})) << pass;
  }
  (void)second;
  // Two scans keep their own positions.
  XObject other = Wrap("scan");
  // Both are reset before either steps. With a shared position the second object would return the
  // third item here, not the first.
  ASSERT_EQ(XCOM_METHOD(wrap, 3, ResetFunc)(wrap, CinemaAsXObject(scene)), 0);
  ASSERT_EQ(XCOM_METHOD(other, 3, ResetFunc)(other, CinemaAsXObject(scene)), 0);
  int32_t number = 0;
  EXPECT_EQ(XCOM_METHOD(wrap, 4, NextFunc)(wrap, &number), CineItemAsXObject(item));
  EXPECT_EQ(XCOM_METHOD(other, 4, NextFunc)(other, &number), CineItemAsXObject(item));
  XObject node = nullptr;
  EXPECT_EQ(XCOM_METHOD(wrap, 5, AllocateFunc)(wrap, CineItemAsXObject(item), 0, wrap, &node),
            (KxResult)0x80000003u) << "not an evaluation object";
  EXPECT_EQ(node, nullptr);
  XObjectRelease(other);
  XObjectRelease(wrap);
}

// A host kept up while the object model stops and starts again keeps a modifier's server past
// its definition: the server then makes no object, and a validation passes it by.
TEST_F(ModAdapterTest, AServerOutlivingItsDefinitionMakesNoObject) {
  ASSERT_EQ(HostStartup(), 1);
  // Declared after the start has succeeded, so the matching shutdown runs on every way out of the
  // test from here, early assertion failures included.
  struct HostHold {
    ~HostHold() { HostShutdown(); }
  } hold;
  ASSERT_EQ(Catch([&] { CineMod2Define("tt.outlived", "actp", nullptr, &kBare, &scan, 0); }), 0);
  // The qualified calls run one full stop and start inside the test; the framework's own TearDown
  // then ends the second set-up.
  SceneTest::TearDown();
  ActionTest::SetUp();
  // Filled after the restart so that it names the fixture's present item. The test callback would
  // accept it, so the missing modifier below is not due to a refusal.
  scan.accepted = {item};
  Server *server = HostLookupServer("evalModifier", "tt.outlived", 0);
  EXPECT_NE(server, nullptr);
  // A missing server would also give null here, which is why the line before checks the server
  // itself.
  EXPECT_EQ(server ? ServerAllocate(server) : nullptr, nullptr);
  EXPECT_EQ(CinemaFirstModifier(scene), nullptr);
}

TEST_F(ModAdapterTest, NodeObjectsAnswerFromTheCallbacks) {
  CineItem *req = NewItem();
  scan.accepted = {item};
  scan.required = req;
  ASSERT_EQ(Catch([&] { CineMod2Define("scan", "actp", nullptr, &kFull, &scan, 0); }), 0);
  XObject wrap = Wrap("scan");
  XObject node = Node(wrap);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(scan.allocs, 2) << "the instance, then the node";
  XObject io = CineItemAsXObject(item);
  scan.result = 7;
  EXPECT_EQ(XCOM_METHOD(node, 3, EvaluateFunc)(node), 7);
  scan.raise = 1;
  // The result field still holds 7, so this code can only come from the raise.
  EXPECT_EQ(XCOM_METHOD(node, 3, EvaluateFunc)(node), (KxResult)0x80000123u);
  scan.raise = 0;
  scan.result = 0;
  EXPECT_EQ(XCOM_METHOD(node, 3, EvaluateFunc)(node), 0) << "the result is reset before the call";
  EXPECT_EQ(XCOM_METHOD(node, 4, TestFunc)(node, io, 0), 0);
  scan.valid = 0;
  // The slot's sense is the reverse of the callback's: valid 1 gives 0, valid 0 gives 1. The
  // changed slot below turns its answer round in the same way.
  EXPECT_EQ(XCOM_METHOD(node, 4, TestFunc)(node, io, 0), 1) << "rebuild";
  EXPECT_EQ(XCOM_METHOD(node, 5, ChangedFunc)(node, io, kF0), 0);
  scan.changed = 0;
  EXPECT_EQ(XCOM_METHOD(node, 5, ChangedFunc)(node, io, kF0), 1) << "the change does not matter";
  EXPECT_EQ(XCOM_METHOD(node, 6, NotifyFunc)(node, io, kF0, 0), 0);
  EXPECT_EQ(scan.notified, 1);
  EXPECT_EQ(XCOM_METHOD(node, 7, LinkCountFunc)(node), 1);
  int32_t attribute = -1;
  XObject link = nullptr;
  EXPECT_EQ(XCOM_METHOD(node, 8, LinkFunc)(node, 0, &attribute, &link), 0);
  EXPECT_EQ(link, CineItemAsXObject(req));
  EXPECT_EQ(attribute, 0);
  // The link comes with a reference that the caller has to release.
  XObjectRelease(link);
  int32_t token = 0;
  XCOM_METHOD(node, 9, FreeDataFunc)(node, &token);
  EXPECT_EQ(scan.released, &token);
  EXPECT_EQ(scan.frees, 0);
  XObjectRelease(node);
  // Two allocations were counted but one free, since the scene's own instance is still in place.
  EXPECT_EQ(scan.frees, 1) << "the last release frees the instance data";
  XObjectRelease(wrap);
}

TEST_F(ModAdapterTest, MissingCallbacksGiveTheNodeInterfacesDefaultAnswers) {
  scan.accepted = {item};
  ASSERT_EQ(Catch([&] { CineMod2Define("bare", "actp", nullptr, &kBare, &scan, 0); }), 0);
  XObject wrap = Wrap("bare");
  XObject node = Node(wrap);
  ASSERT_NE(node, nullptr);
  XObject io = CineItemAsXObject(item);
  EXPECT_EQ(XCOM_METHOD(node, 4, TestFunc)(node, io, 0), 0) << "kept";
  EXPECT_EQ(XCOM_METHOD(node, 5, ChangedFunc)(node, io, kF0), (KxResult)0x80000001u);
  EXPECT_EQ(XCOM_METHOD(node, 6, NotifyFunc)(node, io, kF0, 0), (KxResult)0x80000001u);
  EXPECT_EQ(XCOM_METHOD(node, 7, LinkCountFunc)(node), 0);
  int32_t attribute = -1;
  // Starts as a real object so that the check for null shows the call cleared it, although it
  // reports success.
  XObject link = io;
  EXPECT_EQ(XCOM_METHOD(node, 8, LinkFunc)(node, 0, &attribute, &link), 0);
  EXPECT_EQ(link, nullptr);
  EXPECT_EQ(XCOM_METHOD(node, 9, FreeDataFunc)(node, &attribute), 0);
  XObjectRelease(node);
  XObjectRelease(wrap);
}

}  // namespace
