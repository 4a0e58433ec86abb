// Evaluation stacks: shared filter nodes, reuse of same and compatible
// filters, the limbo and its ageing by size, immediate purges, views,
// identities, paths, queries of "eval.stack" objects and the value type
// "evalstack".  Every test starts and stops the caches.
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "faultinject.h"

namespace {

const GUID kFilterIID = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
const GUID kStackIID = {0x47F3BF05, 0xB64A, 0x49D9, {0xA2, 0xC1, 0x08, 0xB0, 0xD3, 0x6A, 0xB7, 0x87}};
const GUID kPathIID = {0x0000E001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const GUID kOtherPathIID = {0x0000E002, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const GUID kExtraIID = {0x0000E003, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const char kType[] = "meshStack";

// Started and stopped once: the cache's types before any "global" object.
int32_t DefineCacheTypes() {
  if (!CacheStartup())
    return 0;
  CacheShutdown();
  return 1;
}

int32_t Start() {
  return StartInOrder({{MTStartup, MTShutdown}, {HostStartup, HostShutdown}, {DefineCacheTypes, nullptr}});
}
void Stop() {
  HostShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// A filter: a kind and a parameter; equal parameters compare as the same,
// different ones as compatible when the filter says so.  It answers the
// path interface kPathIID with itself when asked to.
int gLiveFilters = 0;
std::vector<std::string> gObits;
struct Filter {
  XObjectPair pair;
  XObjectPair path;
  int refs = 1;
  std::string kind;
  int param;
  bool compatible;
  bool hasPath;
  std::string ident;
  int updates = 0;
  static Filter *Of(XObject self) { return static_cast<Filter *>(self->instance); }
};
KxResult FilterQuery(XObject self, const GUID *iid, XObject *out) {
  Filter *f = Filter::Of(self);
  *out = nullptr;
  if (GUIDCompare(iid, &kFilterIID) == 0)
    *out = &f->pair;
  else if (f->hasPath && GUIDCompare(iid, &kPathIID) == 0)
    *out = &f->path;
  if (*out)
    f->refs++;
  return *out ? 0 : KXe_NOINTERFACE;
}
int32_t FilterAddRef(XObject self) { return ++Filter::Of(self)->refs; }
int32_t FilterRelease(XObject self) {
  Filter *f = Filter::Of(self);
  int32_t n = --f->refs;
  if (!n) {
    delete f;
    gLiveFilters--;
  }
  return n;
}
const char *FilterKind(XObject self) { return Filter::Of(self)->kind.c_str(); }
int32_t FilterCompare(XObject self, XObject other) {
  Filter *a = Filter::Of(self), *b = Filter::Of(other);
  if (a->kind != b->kind)
    return 0;
  if (a->param == b->param)
    return EVALFILTER_SAME;
  return a->compatible ? EVALFILTER_COMPATIBLE : 0;
}
KxResult FilterUpdate(XObject self, XObject from) {
  Filter *f = Filter::Of(self);
  f->param = Filter::Of(from)->param;
  f->updates++;
  return 0;
}
KxResult FilterIdent(XObject self, const char **out) {
  *out = Filter::Of(self)->ident.c_str();
  return 0;
}
XCOMMethod gFilterMethods[] = {(XCOMMethod)FilterQuery,  (XCOMMethod)FilterAddRef, (XCOMMethod)FilterRelease,
                               (XCOMMethod)FilterKind,   (XCOMMethod)FilterCompare, (XCOMMethod)FilterUpdate,
                               (XCOMMethod)FilterIdent};

XObject NewFilter(const char *kind, int param, bool compatible = false, const char *ident = "",
                  bool hasPath = false) {
  Filter *f = new Filter;
  f->pair = {gFilterMethods, f};
  f->path = {gFilterMethods, f};
  f->kind = kind;
  f->param = param;
  f->compatible = compatible;
  f->ident = ident;
  f->hasPath = hasPath;
  gLiveFilters++;
  return &f->pair;
}

EvalStack *NewStack() {
  EvalStack *s = EvalStackCreate();
  EvalStackSetType(s, kType);
  return s;
}

// Gives the top node a slot holding data.
void GiveData(EvalStack *s) {
  CacheSlot *slot = EvalStackAddCache(s);
  CacheSlotSetData(slot, new int(1), 0, 16, [](void *p) { delete static_cast<int *>(p); }, 0);
}

void Obit(void *data) { gObits.push_back(static_cast<const char *>(data)); }

class EvalStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    gObits.clear();
    ASSERT_EQ(CacheStartup(), 1);
  }
  void TearDown() override {
    CacheShutdown();
    EXPECT_EQ(gLiveFilters, 0);
  }
};

TEST_F(EvalStacks, EqualFiltersShareEveryNode) {
  EvalStack *one = NewStack(), *two = NewStack();
  EvalFilterNode *a = EvalStackAddFilter(one, NewFilter("blur", 1));
  EvalFilterNode *b = EvalStackAddFilter(one, NewFilter("sharpen", 2));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(EvalStackAddFilter(two, NewFilter("blur", 1)), nullptr);  // reused
  EXPECT_EQ(EvalStackAddFilter(two, NewFilter("sharpen", 2)), nullptr);
  EXPECT_EQ(EvalStackFirstFilter(two), b);
  EXPECT_EQ(gLiveFilters, 2);  // the reused filters' objects were released
  EXPECT_EQ(EvalFilterNodeRefs(a), 2);
  EXPECT_EQ(EvalFilterNodeRefs(b), 2);
  // A different filter on the same source branches off a.
  EvalStack *three = NewStack();
  EvalStackAddFilter(three, NewFilter("blur", 1));
  EvalFilterNode *c = EvalStackAddFilter(three, NewFilter("sharpen", 3));
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(EvalFilterNodeRefs(a), 3);
  EXPECT_EQ(EvalStackRelease(one), 0);
  EXPECT_EQ(EvalFilterNodeRefs(a), 2);
  EXPECT_EQ(EvalFilterNodeRefs(b), 1);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);
  EvalStackRelease(two);
  EvalStackRelease(three);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);  // nothing held data: freed at once
  EXPECT_EQ(gLiveFilters, 0);
}

TEST_F(EvalStacks, ATopWithDataWaitsInLimboAndIsFoundAgain) {
  EvalStack *s = NewStack();
  EvalStackAddFilter(s, NewFilter("blur", 1));
  EvalFilterNode *top = EvalStackAddFilter(s, NewFilter("grade", 5));
  EvalStackFilterNodeSetObit(top, Obit, (void *)"grade");
  GiveData(s);
  EXPECT_EQ(EvalStackFilterCache(s), EvalStackAddCache(s));
  EvalStackRelease(s);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 2);  // the top has data; blur has grade on it
  EXPECT_EQ(EvalFilterNodeInLimbo(top), 1);
  EvalStack *again = NewStack();
  EXPECT_EQ(EvalStackAddFilter(again, NewFilter("blur", 1)), nullptr);
  EXPECT_EQ(EvalStackAddFilter(again, NewFilter("grade", 5)), nullptr);
  EXPECT_EQ(EvalStackFirstFilter(again), top);
  EXPECT_EQ(EvalFilterNodeInLimbo(top), 0);
  EXPECT_EQ(EvalFilterNodeRefs(top), 1);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);
  EXPECT_NE(CacheSlotData(EvalStackFilterCache(again), 0), nullptr);
  EvalStackRelease(again);
  EXPECT_EQ(EvalStackPurgeImmediate(), 1);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);
  EXPECT_EQ(gObits, std::vector<std::string>{"grade"});
}

TEST_F(EvalStacks, ACompatibleFilterKeepsTheOldNodeMarkedStale) {
  EvalStack *s = NewStack();
  EvalFilterNode *node = EvalStackAddFilter(s, NewFilter("blur", 1, true));
  GiveData(s);
  EvalStackRelease(s);
  EvalStack *t = NewStack();
  EXPECT_EQ(EvalStackAddFilter(t, NewFilter("blur", 2, true)), nullptr);
  EXPECT_EQ(EvalStackFirstFilter(t), node);
  Filter *f = Filter::Of(EvalStackFilterGetFilter(node));
  EXPECT_EQ(f->param, 2);
  EXPECT_EQ(f->updates, 1);
  EXPECT_EQ(EvalStackFilterCacheIsStale(t), 1);
  // A stale top is built on anew: equal filters get nodes of their own.
  EvalStack *u = EvalStackCopy(t);
  EvalFilterNode *first = EvalStackAddFilter(t, NewFilter("grade", 1));
  EvalFilterNode *second = EvalStackAddFilter(u, NewFilter("grade", 1));
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EvalStack *v = EvalStackSource(t);
  EvalStackFilterRefreshCache(v, 42);
  EXPECT_EQ(EvalStackFilterCacheIsStale(v), 0);
  CacheSlotInfo info;
  CacheSlotGetInfo(EvalStackFilterCache(v), &info);
  EXPECT_EQ(info.state, 42);
  EvalStackRelease(t);
  EvalStackRelease(u);
  EvalStackPurgeImmediate();
}

// Puts n single-filter stacks with data into the limbo (params from base on).
void FillLimbo(int n, int base, std::vector<EvalFilterNode *> *nodes) {
  for (int i = 0; i < n; i++) {
    EvalStack *s = NewStack();
    std::string kind = "src" + std::to_string(base + i);
    EvalFilterNode *node = EvalStackAddFilter(s, NewFilter(kind.c_str(), base + i));
    GiveData(s);
    EvalStackRelease(s);
    if (nodes)
      nodes->push_back(node);
  }
}

// The passes of EvalStackPurge it takes to free n nodes that hold data;
// before each pass one more node enters the limbo, so that the pass runs.
int PassesToFree(int n) {
  EvalStackPurgeImmediate();
  FillLimbo(n, 1000000, nullptr);
  int passes = 0, extra = 0;
  while (EvalStackTypeLimboSize(kType) > extra && passes < 10) {
    if (passes)
      FillLimbo(1, 2000000 + passes, nullptr), extra++;
    EXPECT_EQ(EvalStackPurge(), 1);
    passes++;
    // Only the first n can have gone: the later ones are younger.
  }
  return passes;
}

// Letting go of stacks allocates nothing: with every allocation failing, nodes that
// hold data still enter the limbo, however many, and nothing is raised.
TEST_F(EvalStacks, ReleasesIntoTheLimboNeedNoAllocation) {
  static std::vector<EvalStack *> stacks;
  for (int i = 0; i < 40; i++) {
    stacks.push_back(NewStack());
    EvalStackAddFilter(stacks.back(), NewFilter(("src" + std::to_string(i)).c_str(), i));
    GiveData(stacks.back());
  }
  FaultRun r = RunWithAllocationBudget(
      [](void *) {
        for (EvalStack *s : stacks)
          EvalStackRelease(s);
      },
      nullptr, 0);
  stacks.clear();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 40);
  EvalStackPurgeImmediate();
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);
}

TEST_F(EvalStacks, TheLimboAgesByItsSize) {
  // Below 9 nodes a node with data survives five passes and goes in the sixth.
  std::vector<EvalFilterNode *> nodes;
  FillLimbo(1, 0, &nodes);
  EvalStackFilterNodeSetObit(nodes[0], Obit, (void *)"old");
  for (int pass = 1; pass <= 6; pass++) {
    EXPECT_EQ(EvalStackPurge(), 1) << pass;
    EXPECT_EQ(EvalStackPurge(), 0);  // skipped until another node enters the limbo
    EXPECT_EQ(gObits.size(), pass == 6 ? 1u : 0u) << pass;
    FillLimbo(1, pass, nullptr);
  }
  // The bands of the age limit: 4 passes below 33 nodes, 3 below 257, 2
  // below 1025, 1 below 4097, and the first pass at 4097 or more.
  EXPECT_EQ(PassesToFree(20), 5);
  EXPECT_EQ(PassesToFree(100), 4);
  EXPECT_EQ(PassesToFree(500), 3);
  EXPECT_EQ(PassesToFree(2000), 2);
  EXPECT_EQ(PassesToFree(5000), 1);
  EvalStackPurgeImmediate();
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);
}

TEST_F(EvalStacks, AnImmediatePurgeFreesWholeChains) {
  EvalStack *s = NewStack();
  EvalStackAddFilter(s, NewFilter("a", 1));
  GiveData(s);
  EvalStackAddFilter(s, NewFilter("b", 1));
  GiveData(s);
  EvalStackAddFilter(s, NewFilter("c", 1));
  GiveData(s);
  EvalStackRelease(s);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 3);
  EXPECT_EQ(EvalStackPurgeImmediate(), 1);
  EXPECT_EQ(EvalStackTypeLimboSize(kType), 0);
}

TEST_F(EvalStacks, ViewsIdentitiesAndPaths) {
  EXPECT_EQ(EvalStackTypeFindPath(kType, &kPathIID), -1);
  EXPECT_EQ(EvalStackTypeAddPath(kType, &kPathIID), 0);
  EXPECT_EQ(EvalStackTypeAddPath(kType, &kOtherPathIID), 1);
  EXPECT_EQ(EvalStackTypeFindPath(kType, &kOtherPathIID), 1);
  EXPECT_EQ(EvalStackTypeFindPath(kType, &kPathIID), 0);
  EXPECT_EQ(EvalStackTypeFindPath(kType, &kExtraIID), -1);
  EXPECT_EQ(EvalStackTypeFindPath("evalstacktest.none", &kPathIID), -1);
  EvalStack *s = NewStack();
  EXPECT_EQ(EvalStackIsEmpty(s), 1);
  EXPECT_EQ(EvalStackSource(s), nullptr);
  EXPECT_EQ(EvalStackPath(s, 0), nullptr);
  EvalFilterNode *a = EvalStackAddFilter(s, NewFilter("a", 1, false, "first"));
  EvalFilterNode *b = EvalStackAddFilter(s, NewFilter("b", 1, false, "second", true));
  EvalFilterNode *c = EvalStackAddFilter(s, NewFilter("c", 1, false, "first"));
  EvalStack *v = EvalStackSource(s);
  EXPECT_EQ(EvalStackFirstFilter(v), b);
  EXPECT_NE(EvalStackPath(v, 0), nullptr);
  EXPECT_EQ(EvalStackPath(v, 1), nullptr);
  EXPECT_EQ(EvalStackPath(v, 2), nullptr);
  EvalStack *w = EvalStackSource(v);
  EXPECT_EQ(EvalStackFirstFilter(w), a);
  EXPECT_EQ(EvalStackSource(w), nullptr);
  EvalStack *copy = EvalStackCopyIdent(s, "first");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(EvalStackFirstFilter(copy), c);  // the highest match
  EXPECT_EQ(EvalStackCopyIdent(s, "none"), nullptr);
  EXPECT_EQ(EvalStackCopyIdent(s, nullptr), nullptr);
  EXPECT_EQ(EvalFilterNodeRefs(a), 2);

  // Old filters: a node with data standing on the top, not locked.
  EvalStack *base = NewStack();
  EvalStackAddFilter(base, NewFilter("a", 1));
  EXPECT_EQ(EvalStackOldFilterOK(base, b), 0);  // b has no data yet
  GiveData(v);
  EXPECT_EQ(EvalStackOldFilterOK(base, b), 1);
  EXPECT_EQ(EvalStackOldFilterOK(base, c), 0);  // c stands on b
  EXPECT_EQ(EvalStackAddOldFilter(base, b, 1), 3);
  EXPECT_EQ(EvalStackFilterCacheIsStale(base), 1);
  EvalStackLockNodes(base);
  EvalStack *other = NewStack();
  EvalStackAddFilter(other, NewFilter("a", 1));
  EXPECT_EQ(EvalStackOldFilterOK(other, b), 0);  // locked
  EvalStackRelease(other);
  EvalStackRelease(base);
  EvalStackRelease(copy);
  EvalStackRelease(s);
  EvalStackPurgeImmediate();
  // The types go with the cache unit: after a stop and a start the paths are to be added again.
  CacheShutdown();
  ASSERT_EQ(CacheStartup(), 1);
  EXPECT_EQ(EvalStackTypeFindPath(kType, &kPathIID), -1);
}

XObject ExtraQuery(void *data, const GUID *iid, void *context) {
  EXPECT_EQ(data, (void *)7);
  EXPECT_NE(context, nullptr);
  return XObjectAllocate("evalstacktest.extra", nullptr, &kExtraIID);
}

TEST_F(EvalStacks, StackObjectsAndTheirQueries) {
  static XCOMMethod extraMethods[] = {nullptr, nullptr, nullptr};
  if (!XCOMObjectDefined("evalstacktest.extra")) {  // once per life of the object model
    XCOMDefineObject("evalstacktest.extra", nullptr);
    XCOMAddInterface("evalstacktest.extra", &kExtraIID, extraMethods);
  }
  EvalStackTypeAddQuery(kType, &kExtraIID, ExtraQuery, (void *)7);
  EvalStack *s = NewStack();
  XObject object = EvalStackToExport(s);
  ASSERT_NE(object, nullptr);
  const char *name = nullptr;
  EXPECT_EQ(XCOM_METHOD(object, 3, KxResult (*)(XObject, const char **))(object, &name), 0);
  EXPECT_STREQ(name, kType);
  EXPECT_EQ(XCOM_METHOD(object, 4, KxResult (*)(XObject))(object), KXe_NOTIMPL);
  XObject filter = NewFilter("a", 1);
  EXPECT_EQ(XCOM_METHOD(object, 5, KxResult (*)(XObject, XObject))(object, filter), 0);
  EXPECT_EQ(Filter::Of(filter)->refs, 2);  // the caller keeps its own
  XObjectRelease(filter);
  EXPECT_EQ(EvalStackIsEmpty(s), 0);
  XObject extra = XObjectQuery(object, &kExtraIID);
  ASSERT_NE(extra, nullptr);
  XObject back = XObjectQuery(extra, &kStackIID);  // the stack object is its master
  EXPECT_NE(back, nullptr);
  XObjectRelease(back);
  XObjectRelease(extra);
  EvalStackRelease(s);
  EXPECT_EQ(EvalStackIsEmpty(s), 0);  // the object still holds the stack
  XObjectRelease(object);
}

// A value of the type made while allocations fail: each failure leaves
// nothing allocated (the stack and the value record are taken apart).
TEST_F(EvalStacks, AValueMadeWhileAllocationsFailKeepsNothing) {
  static ExoType *type;
  type = ExoTypeLookup(0, "evalstack");
  ASSERT_NE(type, nullptr);
  int64_t allocations = SweepAllocationFailures(
      [](void *) {
        void *value = type->alloc(type);
        if (value)
          type->free(type, value);
      },
      nullptr);
  EXPECT_EQ(allocations, 2);
}

TEST_F(EvalStacks, ValuesOfTheTypeEvalstack) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  ASSERT_NE(type, nullptr);
  void *value = type->alloc(type);
  EvalStack *held = EvalStackExoExtract(value);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(EvalStackIsEmpty(held), 1);
  EXPECT_EQ(type->info(type, value, EXO_I_RAWPTR, nullptr), held);
  EvalStack *src = NewStack();
  EvalFilterNode *node = EvalStackAddFilter(src, NewFilter("a", 1));
  EXPECT_EQ(type->method(type, value, EXO_M_SET, src), 1);  // shares the chain, takes the type
  EXPECT_EQ(EvalStackFirstFilter(held), node);
  EXPECT_EQ(EvalFilterNodeRefs(node), 2);
  void *other = type->alloc(type);
  EXPECT_EQ(type->method(type, other, EXO_M_COPY, value), 1);
  EXPECT_EQ(EvalFilterNodeRefs(node), 3);
  EXPECT_EQ(type->method(type, other, EXO_M_CLEAR, nullptr), 1);
  EXPECT_EQ(EvalFilterNodeRefs(node), 2);
  EXPECT_EQ(type->method(type, other, EXO_M_ADD, nullptr), -1);
  XObject object = (XObject)type->info(type, value, EXO_I_OBJECT, nullptr);
  ASSERT_NE(object, nullptr);
  XObjectRelease(object);
  type->free(type, other);
  type->free(type, value);
  EXPECT_EQ(EvalFilterNodeRefs(node), 1);
  EvalStackRelease(src);
}

TEST_F(EvalStacks, CacheFunctionsNeedATop) {
  EvalStack *s = NewStack();
  EXPECT_EQ(Catch([&] { EvalStackAddCache(s); }), KXe_NOTFOUND);
  EXPECT_EQ(Catch([&] { EvalStackFilterCache(s); }), KXe_NOTFOUND);
  EXPECT_EQ(Catch([&] { EvalStackFilterRefreshCache(s, 1); }), KXe_NOTFOUND);
  // A filter without the filter interface is refused and released.
  static XCOMMethod none[] = {nullptr, nullptr, nullptr};
  if (!XCOMObjectDefined("evalstacktest.none")) {  // once per life of the object model
    XCOMDefineObject("evalstacktest.none", nullptr);
    XCOMAddInterface("evalstacktest.none", &kExtraIID, none);
  }
  XObject plain = XObjectAllocate("evalstacktest.none", nullptr, nullptr);
  EXPECT_EQ(Catch([&] { EvalStackAddFilter(s, plain); }), KXe_NOINTERFACE);
  // Another slot's reference: the top holds it instead of its own.
  EvalStackAddFilter(s, NewFilter("a", 1));
  CacheSlot *own = EvalStackAddCache(s);
  CacheSlot *shared = CacheSlotAllocate(CacheLookup(kType));
  EXPECT_EQ(EvalStackFilterRefCache(s, shared), shared);
  EXPECT_EQ(EvalStackFilterRefCache(s, shared), shared);  // the same one: no second reference
  EXPECT_EQ(EvalStackFilterCache(s), shared);
  CacheSlotInfo info;
  CacheSlotGetInfo(shared, &info);
  EXPECT_EQ(info.refCount, 2);
  (void)own;
  CacheSlotRelease(shared);
  EvalStackRelease(s);
}

}  // namespace
