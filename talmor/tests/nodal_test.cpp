// The nodal evaluator: entries kept once each, rebuilds only after a
// change and only with a frame or marker, each registration run per
// rebuild, the wrapped form reading a stand-in evaluation through its two
// index maps, the sample-channel service's answers, and eight threads
// validating, pushing, setting inputs, reading and popping while the
// evaluator is rebuilt between rounds.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// ---- A registered entry: an object whose slot 9 adds its channels ------------------------------

struct Entry {
  // Both channels are registered for this item; Object fills it in from the fixture.
  CineItem *item;
  std::atomic<int> registrations{0};
  std::atomic<int> refs{0};
  // Borrowed: EntryRegister stores the pointer without taking a reference, and the test only
  // compares it.
  XObject lastEvaluator = nullptr;
  // Starting at -1 lets a channel number of 0 show that the evaluator wrote it.
  int32_t output = -1, input = -1;
};

// The method table pointer comes first because the struct is cast to XObject, and calls on an
// object go through that table.
struct EntryObject {
  XCOMMethod *methods;
  Entry *entry;
};

KxResult EntryQuery(XObject, const GUID *, XObject *) { return KXe_NOINTERFACE; }
int32_t EntryAddRef(XObject self) { return ++((EntryObject *)self)->entry->refs; }
// Release only counts and frees nothing: entries live on a test's stack. A test must therefore
// remove its entries before it returns, since TearDown destroys the evaluator only after they are
// gone.
int32_t EntryRelease(XObject self) { return --((EntryObject *)self)->entry->refs; }

// Adds the input channel (kF1) first, then the output (kF0). A nonzero code from the first add is
// returned at once and leaves output at -1.
KxResult EntryRegister(XObject self, XObject evaluator, void *, void *) {
  Entry *e = ((EntryObject *)self)->entry;
  e->registrations++;
  e->lastEvaluator = evaluator;
  typedef KxResult (*Add)(XObject, XObject, int32_t, int32_t, int32_t *);
  Add add = XCOM_METHOD(evaluator, EVALUATION_SLOT_ADDCHANNEL, Add);
  KxResult code = add(evaluator, CineItemAsXObject(e->item), kF1, EVALUATOR_INPUT, &e->input);
  return code ? code : add(evaluator, CineItemAsXObject(e->item), kF0, EVALUATOR_OUTPUT, &e->output);
}

// Slots 3 to 8 are null, so the evaluator may call nothing on an entry but the first three methods
// and slot 9.
XCOMMethod gEntryMethods[10] = {(XCOMMethod)EntryQuery, (XCOMMethod)EntryAddRef,
                                (XCOMMethod)EntryRelease, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, (XCOMMethod)EntryRegister};

class NodalTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    ASSERT_EQ(Catch([&] { nodal = NodalEvaluatorCreate(item); }), 0);
    ASSERT_NE(nodal, nullptr);
  }
  void TearDown() override {
    // The evaluator goes before the frames because NodalEvaluatorSetFrame may have handed it one
    // of them; the base fixture, which supplies the item, goes last.
    NodalEvaluatorDestroy(nodal);
    for (CineEval *e : evals)
      CineEvalDestroy(e);
    ActionTest::TearDown();
  }
  // Builds the object in the caller's storage and allocates nothing, so both e and o must outlive
  // the entry's stay in the evaluator.
  XObject Object(Entry *e, EntryObject *o) {
    o->methods = gEntryMethods;
    o->entry = e;
    e->item = item;
    return (XObject)o;
  }
  // The fixture keeps the frame for TearDown to destroy, so a test must not destroy it itself.
  CineEval *Frame() {
    evals.push_back(EditAt(0.0));
    return evals.back();
  }
  NodalEvaluator *nodal = nullptr;
  std::vector<CineEval *> evals;
};

TEST_F(NodalTest, EntriesAreKeptOnceAndRebuiltOnlyAfterAChange) {
  Entry a, b;
  EntryObject ao, bo;
  XObject oa = Object(&a, &ao), ob = Object(&b, &bo);
  EXPECT_EQ(NodalEvaluatorAdd(oa, nodal), 0);
  // A duplicate add still returns 0, but adds neither an entry nor a reference.
  EXPECT_EQ(NodalEvaluatorAdd(oa, nodal), 0);
  EXPECT_EQ(NodalEvaluatorEntryCount(nodal), 1);
  EXPECT_EQ(a.refs, 1) << "one reference for one entry";
  NodalEvaluatorRemove(ob, nodal);  // not an entry: nothing changes
  EXPECT_EQ(NodalEvaluatorEntryCount(nodal), 1);
  // A null evaluator is accepted too, and the answer is again 0.
  EXPECT_EQ(NodalEvaluatorAdd(oa, nullptr), 0);

  // Neither frame nor marker: never rebuilt.
  ASSERT_EQ(Catch([&] { NodalEvaluatorValidate(nodal); }), 0);
  EXPECT_EQ(NodalEvaluatorRebuildCount(nodal), 0u);
  EXPECT_EQ(a.registrations, 0);

  NodalEvaluatorSetFrame(nodal, Frame());
  // The pending add and the new frame together allow one rebuild; the second validation finds
  // nothing changed and leaves the count at 1.
  ASSERT_EQ(Catch([&] {
              NodalEvaluatorValidate(nodal);
              NodalEvaluatorValidate(nodal);
            }),
            0);
  EXPECT_EQ(NodalEvaluatorRebuildCount(nodal), 1u) << "two validations, one rebuild";
  EXPECT_EQ(a.registrations, 1);
  EXPECT_EQ(a.lastEvaluator, NodalEvaluatorObject(nodal));
  EXPECT_EQ(NodalEvaluatorFromObject(a.lastEvaluator), nodal);
  // Both numbers are 0 although the input was added first: inputs and outputs are counted apart.
  EXPECT_EQ(a.output, 0);
  EXPECT_EQ(a.input, 0);

  // One new entry makes the next rebuild register the whole set again, so a reaches 2
  // registrations while b has 1.
  EXPECT_EQ(NodalEvaluatorAdd(ob, nodal), 0);
  ASSERT_EQ(Catch([&] { NodalEvaluatorValidate(nodal); }), 0);
  EXPECT_EQ(NodalEvaluatorRebuildCount(nodal), 2u);
  EXPECT_EQ(a.registrations, 2);
  EXPECT_EQ(b.registrations, 1);
  // Removal gives the reference back at once, with no validation in between.
  NodalEvaluatorRemove(oa, nodal);
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(NodalEvaluatorEntryCount(nodal), 1);
  EXPECT_EQ(NodalEvaluatorGetEval(), nullptr) << "set only during a rebuild";
  NodalEvaluatorRemove(ob, nodal);
  EXPECT_EQ(b.refs, 0);
}

// Every method the evaluator's two interfaces leave out answers through the slot's own type:
// not implemented, but for evaluation method 8 (null), method 11 (0.0) and attribute methods
// 1 and 6 (0 and null).  Nothing it is handed is written.
TEST_F(NodalTest, TheMethodsItLeavesOutAnswerThroughTheirOwnSlots) {
  XObject o = NodalEvaluatorObject(nodal);
  // These start at recognisable values, so a method that wrote to its out arguments would fail the
  // checks at the end of the test.
  int32_t n = 5;
  double a = 1.0, b = 2.0;
  XObject x = nullptr;
  const char *name = nullptr;
  char text[8] = "kept";
  // The initializer makes all the calls, in order, before the loop looks at a single result.
  const struct {
    const char *what;
    KxResult got;
  } rows[] = {
      {"add time", XCOM_METHOD(o, EVALUATION_SLOT_ADDTIME, EvalAddTimeFunc)(o, &n)},
      {"alternate time", XCOM_METHOD(o, EVALUATION_SLOT_ALTTIME, EvalAltTimeFunc)(o, 0.5)},
      {"alternate", XCOM_METHOD(o, EVALUATION_SLOT_ALTERNATE, EvalAlternateFunc)(o, &x)},
      {"clear alternate", XCOM_METHOD(o, EVALUATION_SLOT_CLEARALT, EvalPlainFunc)(o)},
      {"set data", XCOM_METHOD(o, EVALUATION_SLOT_SETDATA, EvalSetDataFunc)(o, &n)},
      {"alternate set-up", XCOM_METHOD(o, EVALUATION_SLOT_ALTSETUP, EvalPlainFunc)(o)},
      {"bake sample", XCOM_METHOD(o, EVALUATION_SLOT_BAKESAMPLE, EvalBakeSampleFunc)(o, 0, 0, &a, &x)},
      {"simulation state", XCOM_METHOD(o, EVALUATION_SLOT_SIMSTATE, EvalSimStateFunc)(o, &n)},
      {"simulation range", XCOM_METHOD(o, EVALUATION_SLOT_SIMRANGE, EvalSimRangeFunc)(o, &a, &b)},
  };
  for (const auto &row : rows)
    EXPECT_EQ(row.got, KXe_NOTIMPL) << row.what;
  EXPECT_EQ(XCOM_METHOD(o, EVALUATION_SLOT_GETDATA, EvalGetDataFunc)(o), nullptr);
  EXPECT_EQ(XCOM_METHOD(o, EVALUATION_SLOT_TIMESTEP, EvalTimeStepFunc)(o), 0.0);
  // The query hands back a reference, released once the attribute rows have been checked.
  XObject attrs = XObjectQuery(o, GUIDLookup(ATTRIBUTES_IID_TEXT));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(XCOM_METHOD(attrs, ATTR_SLOT_COUNT, AttrCountFunc)(attrs), 0);
  EXPECT_EQ(XCOM_METHOD(attrs, ATTR_SLOT_HINTS, AttrHintsFunc)(attrs, 0), nullptr);
  const struct {
    const char *what;
    KxResult got;
  } attrRows[] = {
      {"name", XCOM_METHOD(attrs, ATTR_SLOT_NAME, AttrNameFunc)(attrs, 0, &name)},
      {"lookup", XCOM_METHOD(attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(attrs, "x", &n)},
      {"type", XCOM_METHOD(attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(attrs, 0, &n)},
      {"type name", XCOM_METHOD(attrs, ATTR_SLOT_TYPENAME, AttrNameFunc)(attrs, 0, &name)},
      {"set integer", XCOM_METHOD(attrs, ATTR_SLOT_SETINT, AttrSetIntFunc)(attrs, 0, 3)},
      {"set float", XCOM_METHOD(attrs, ATTR_SLOT_SETFLT, AttrSetFltFunc)(attrs, 0, 0.25)},
      {"get text", XCOM_METHOD(attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(attrs, 0, text, (int32_t)sizeof text)},
      {"set text", XCOM_METHOD(attrs, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(attrs, 0, "x")},
  };
  for (const auto &row : attrRows)
    EXPECT_EQ(row.got, KXe_NOTIMPL) << row.what;
  XObjectRelease(attrs);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 2.0);
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_STREQ(text, "kept");
}

// ---- The wrapped form over a stand-in evaluation ---------------------------------------------

// Attribute i of the stand-in reads as 1.5 i (number) and 3 i (integer).
struct Given {
  // No count is kept: the object sits on the test's stack and must outlive the wrapper built over
  // it.
  XCOMMethod *methods;
};
KxResult GivenQuery(XObject self, const GUID *iid, XObject *out) {
  // The identifier is looked up on each call, not cached, so the comparison still holds after the
  // object model has been stopped and started again.
  if (GUIDCompare(iid, GUIDLookup(ATTRIBUTES_IID_TEXT)) != 0)
    return KXe_NOINTERFACE;
  *out = self;
  return 0;
}
// Serves as both AddRef and Release, and the constant 1 means no release ever looks like the last.
int32_t GivenRef(XObject) { return 1; }
KxResult GivenInt(XObject, int32_t index, int32_t *out) { return *out = 3 * index, 0; }
KxResult GivenFloat(XObject, int32_t index, double *out) { return *out = 1.5 * index, 0; }
// The integer read sits in slot 10 and the number read in slot 12; the null slots must not be
// called.
XCOMMethod gGivenMethods[16] = {(XCOMMethod)GivenQuery, (XCOMMethod)GivenRef,
                                (XCOMMethod)GivenRef,   nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, (XCOMMethod)GivenInt, nullptr,
                                (XCOMMethod)GivenFloat, nullptr, nullptr, nullptr};

// The wrapped form over the stand-in, on the fixture's item: the service's
// reads through both maps, the Attributes interface and the tests.
void ExpectWrappedReadsThroughItsTwoMaps(CineItem *item) {
  ASSERT_EQ(SampleChannelServiceDefine(), 1);
  Settle();
  XObject service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  ASSERT_NE(service, nullptr);
  Given given{gGivenMethods};
  int32_t first[6] = {-1, 4, -1, 2, -1, -1}, second[6] = {-1, -1, -1, -1, -1, 7};
  NodalEvaluator *wrapped = nullptr;
  ASSERT_EQ(Catch([&] { wrapped = NodalEvaluatorWrap(item, (XObject)&given, first, second); }), 0);
  ASSERT_NE(wrapped, nullptr);
  XObject object = NodalEvaluatorObject(wrapped);
  typedef double (*GetF)(XObject, XObject, int32_t *, int32_t, double);
  typedef int32_t (*GetI)(XObject, XObject, int32_t *, int32_t, int32_t);
  GetF getF = XCOM_METHOD(service, 5, GetF);
  GetI getI = XCOM_METHOD(service, 6, GetI);
  const struct {
    int32_t index;
    // 0x40000005 takes second[5] = 7, giving 1.5 * 7 = 10.5; 3 takes first[3] = 2, giving 3.0; 1
    // takes first[1] = 4, giving 6.0. Index 0 and 0x40000001 both meet -1 and return the default,
    // -9.0.
    double value;
  } rows[] = {{0x40000005, 10.5}, {3, 3.0}, {1, 6.0}, {0, -9.0}, {0x40000001, -9.0}};
  for (const auto &row : rows)
    EXPECT_EQ(getF(service, object, nullptr, row.index, -9.0), row.value) << row.index;
  // The same mapping to attribute 7, read as an integer: 3 * 7 = 21.
  EXPECT_EQ(getI(service, object, nullptr, 0x40000005, -1), 21);
  EXPECT_EQ(getF(service, nullptr, nullptr, 3, -9.0), -9.0) << "no evaluator: the default";
  // The object's Attributes interface reads the same through its callbacks.
  XObject attrs = XObjectQuery(object, GUIDLookup(ATTRIBUTES_IID_TEXT));
  ASSERT_NE(attrs, nullptr);
  double d = 0;
  typedef KxResult (*AttrF)(XObject, int32_t, double *);
  EXPECT_EQ(XCOM_METHOD(attrs, 12, AttrF)(attrs, 0x40000005, &d), 0);
  EXPECT_EQ(d, 10.5);
  XObjectRelease(attrs);
  // The tests and the unmapped test of the service.
  typedef int32_t (*Test)(XObject, XObject, int32_t);
  typedef int32_t (*Unmapped)(XObject, const int32_t *, int32_t);
  EXPECT_EQ(XCOM_METHOD(service, 8, Test)(service, CineItemAsXObject(item), kF0), 1);
  // A null object gives -1, distinct from the 1 for a real item.
  EXPECT_EQ(XCOM_METHOD(service, 8, Test)(service, nullptr, kF0), (int32_t)0xFFFFFFFF);
  Unmapped unmapped = XCOM_METHOD(service, 10, Unmapped);
  // The last argument is a count, not an index: the answer is 1 while the first that many entries
  // are all -1. Count 0 passes trivially, count 1 sees only -1, and count 2 reaches first[1] = 4
  // and gives 0.
  EXPECT_EQ(unmapped(service, first, 0), 1);
  EXPECT_EQ(unmapped(service, first, 1), 1);
  EXPECT_EQ(unmapped(service, first, 2), 0);
  NodalEvaluatorDestroy(wrapped);
  XObjectRelease(service);
}

TEST_F(NodalTest, WrappedEvaluatorReadsThroughItsTwoMaps) { ExpectWrappedReadsThroughItsTwoMaps(item); }

// The program stopped and started again, as between two files of one
// process: the wrapper still asks the given evaluation for its interfaces
// by identifiers of the new life of the object model.
TEST_F(NodalTest, AWrappedEvaluatorReadsInALaterLifeOfTheObjectModel) {
  ExpectWrappedReadsThroughItsTwoMaps(item);
  // Run by hand so that nothing of the fixture outlives the object model. The test takes no frame,
  // so evals is empty both here and when the framework calls TearDown again.
  TearDown();
  StopSceneProgram();
  ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
  ASSERT_EQ(StartSceneProgram(), 1);
  // Makes a new item and evaluator in the new life; the framework's own TearDown then destroys
  // this second set.
  SetUp();
  ExpectWrappedReadsThroughItsTwoMaps(item);
}

// ---- Threads ---------------------------------------------------------------------------------

TEST_F(NodalTest, EightThreadsValidatePushSetReadAndPopWhileRebuilt) {
  ASSERT_EQ(SampleChannelServiceDefine(), 1);
  Settle();
  XObject service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  ASSERT_NE(service, nullptr);
  typedef double (*GetF)(XObject, XObject, int32_t *, int32_t, double);
  GetF getF = XCOM_METHOD(service, 5, GetF);
  // Declared outside the round loop because entries stay registered from one round to the next.
  Entry entries[3];
  EntryObject objects[3];
  NodalEvaluatorSetFrame(nodal, Frame());
  ASSERT_EQ(NodalEvaluatorAdd(Object(&entries[0], &objects[0]), nodal), 0);
  struct Worker {
    NodalEvaluator *nodal;
    GetF getF;
    XObject service;
    // Differs per thread, 0 to 7, so a default leaking from another thread's read would be
    // noticed.
    double deflt;
    std::atomic<int> *bad;
  };
  std::atomic<int> bad{0};
  // The lambda captures nothing, as it must to become a plain function pointer; all it needs comes
  // through the Worker.
  MTThreadFunc body = [](MTThread, void *arg) -> int32_t {
    Worker *w = static_cast<Worker *>(arg);
    int32_t map[1] = {0};
    for (int i = 0; i < 200; i++) {
      double value = i;
      // An error raised in a worker is caught and counted here instead of leaving the thread
      // function.
      if (Catch([&] {
            NodalEvaluatorValidate(w->nodal);
            NodalEvaluatorPush(w->nodal);
            NodalEvaluatorSetInput(w->nodal, 0, &value);
            // Nothing is linked per sample: every read is the default.
            if (w->getF(w->service, NodalEvaluatorObject(w->nodal), map, 0, w->deflt) != w->deflt)
              (*w->bad)++;
            NodalEvaluatorPop(w->nodal);
          }) != 0)
        (*w->bad)++;
    }
    return 0;
  };
  for (int round = 0; round < 3; round++) {
    // Rebuilding before the threads start means their own validations find nothing changed, which
    // keeps the final rebuild count at one per round.
    ASSERT_EQ(Catch([&] { NodalEvaluatorValidate(nodal); }), 0);  // the rebuild, here
    Worker workers[8];
    MTThread threads[8];
    for (int t = 0; t < 8; t++) {
      workers[t] = {nodal, getF, service, (double)t, &bad};
      threads[t] = MTThreadCreate(body, &workers[t], MT_PRIORITY_NORMAL);
      ASSERT_NE(threads[t], nullptr);
      MTThreadRun(threads[t]);
    }
    // Every thread is joined before the round ends: workers goes out of scope there, and the entry
    // set changes only while no thread runs.
    for (MTThread th : threads) {
      MTThreadWait(th);
      MTThreadDestroy(th);
    }
    // The last round adds nothing, as no further rebuild would pick it up.
    if (round < 2) {
      ASSERT_EQ(NodalEvaluatorAdd(Object(&entries[round + 1], &objects[round + 1]), nodal), 0);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(NodalEvaluatorRebuildCount(nodal), 3u);
  for (int i = 0; i < 3; i++) {
    // Entry i joins after i rounds, so the three entries are registered 3, 2 and 1 times.
    EXPECT_EQ(entries[i].registrations, 3 - i);
    NodalEvaluatorRemove((XObject)&objects[i], nodal);
  }
  XObjectRelease(service);
}

}  // namespace
