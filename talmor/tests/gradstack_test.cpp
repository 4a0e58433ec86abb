// Gradient stacks: the arithmetic of the built-in filters and of filters
// that evaluate the one below, inputs outside the float range, copies that
// share a chain and part ways on the next push, the envelope range, the
// "gradstack" value type and the "gradstack.eval" object through their
// method tables, and pushes and start-ups that run out of memory.
#include <gtest/gtest.h>

#include <math.h>

#include <brevik/exotype.h>
#include <brevik/value.h>
#include <brevik/valkind.h>

#include "faultinject.h"
#include "gradtest.h"

namespace {

int32_t StartAll() {
  return StartInOrder({{StartGradUnits, StopGradUnits},
                       {GradientStartup, GradientShutdown}});
}
void StopAll() {
  GradientShutdown();
  StopGradUnits();
}

::testing::Environment *const gEnv = AddStartedEnvironment(StartAll, StopAll, true);

// A stack released at the end of the scope.
struct Stack {
  GradStack *s = GradStackCreate();
  ~Stack() { GradStackDestroy(s); }
  double operator()(double x) const { return GradStackEvaluate(s, x); }
};

// A curve through (0, 1), (1, 3) and (2, 2), released at the end of the scope.
struct Curve {
  Env *env = MakeEnv({{0, 1, ENV_SLOPE_LINEAROUT}, {1, 3, ENV_SLOPE_LINEAROUT}, {2, 2}},
                     ENV_INTERP_LINEAR);
  ~Curve() { EnvDestroyNoUndo(env); }
  double at(double x) const { return EnvEvaluate(env, x); }
};

TEST(GradStack, FiltersCombineFromTheTopDown) {
  Curve c;
  ASSERT_DOUBLE_EQ(c.at(1), 3);
  struct Case {
    const char *what;
    void (*build)(GradStack *, Env *);
    double x;
    double curve, plus; // expected: curve * the curve's value at x + plus
  } cases[] = {
      {"empty", [](GradStack *, Env *) {}, 0.5, 0, 0},
      {"linear factor 0 hides what lies below",
       [](GradStack *s, Env *e) {
         GradStackAddEnvelope(s, nullptr, e, 0);
         GradStackAddLinear(s, nullptr, 0, 4);
       },
       1, 0, 4},
      {"2 x + 1 over the curve alone (3 at 1)",
       [](GradStack *s, Env *e) {
         GradStackAddEnvelope(s, nullptr, e, 0);
         GradStackAddLinear(s, nullptr, 2, 1);
       },
       1, 0, 7},
      {"curve + 0.5 x the offset 4 below",
       [](GradStack *s, Env *e) {
         GradStackAddLinear(s, nullptr, 0, 4);
         GradStackAddEnvelope(s, nullptr, e, 0.5);
       },
       0.5, 1, 2},
      {"curve of weight 0 over anything",
       [](GradStack *s, Env *e) {
         GradStackAddLinear(s, nullptr, 0, 100);
         GradStackAddEnvelope(s, nullptr, e, 0);
       },
       1.5, 1, 0},
      {"linear over an empty stack sees 0 below",
       [](GradStack *s, Env *) { GradStackAddLinear(s, nullptr, 3, 1); }, 9, 0, 1},
  };
  for (const Case &k : cases) {
    Stack s;
    k.build(s.s, c.env);
    EXPECT_DOUBLE_EQ(s(k.x), k.curve * c.at(k.x) + k.plus) << k.what;
  }
}

TEST(GradStack, InputsOutsideTheFloatRangeGiveZero) {
  Stack s;
  ASSERT_EQ(GradStackAddLinear(s.s, nullptr, 0, 4), 1);
  EXPECT_EQ(s(1e38), 4);
  for (double x : {(double)INFINITY, -(double)INFINITY, (double)NAN, 1e39, -1e39})
    EXPECT_EQ(s(x), 0) << x;
}

// A filter of our own: twice the value below plus the input.
double TwiceBelowPlusX(void *data, GradFilter **below, double x) {
  ++*(int *)data;
  return 2 * GradFilterEvaluate(below, x) + x;
}

TEST(GradStack, OwnFiltersEvaluateTheFilterBelow) {
  static int calls = 0, released = 0;
  calls = released = 0;
  {
    Stack s;
    GradStackAddLinear(s.s, nullptr, 0, 5);
    ASSERT_EQ(GradStackAddFilter(s.s, &calls, &calls, TwiceBelowPlusX, [](void *) { released++; }), 1);
    ASSERT_EQ(GradStackAddFilter(s.s, nullptr, &calls, TwiceBelowPlusX, nullptr), 1);
    EXPECT_DOUBLE_EQ(s(1), 2 * (2 * 5 + 1) + 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(s.s->top->below->source, &calls);
    EXPECT_EQ(GradStackAddFilter(s.s, nullptr, nullptr, nullptr, nullptr), 0);
  }
  EXPECT_EQ(released, 1);
}

TEST(GradStack, CopiesShareTheChainUntilOnePushes) {
  Curve c;
  GradStack *a = GradStackCreate();
  GradStackAddEnvelope(a, nullptr, c.env, 0);
  GradStack *b = GradStackCopy(a);
  ASSERT_NE(b, a);
  EXPECT_EQ(b->top, a->top);
  EXPECT_EQ(a->top->count, 2);
  GradStackAddLinear(b, nullptr, 2, 1);
  EXPECT_DOUBLE_EQ(GradStackEvaluate(b, 1), 7);
  EXPECT_DOUBLE_EQ(GradStackEvaluate(a, 1), 3);
  GradStackDestroy(b); // the shared curve filter stays for a
  EXPECT_EQ(a->top->count, 1);
  EXPECT_DOUBLE_EQ(GradStackEvaluate(a, 1), 3);
  // Holders: one more count keeps the record through one release.
  GradStackAddRef(a);
  GradStackRelease(a);
  EXPECT_DOUBLE_EQ(GradStackEvaluate(a, 0), 1);
  GradStackRelease(a);
}

TEST(GradStack, RangeIsTheTopEnvelopesKeys) {
  Curve c;
  Stack s;
  double lo = 0, hi = 0;
  GradStackRangeEnv(s.s, &lo, &hi);
  EXPECT_EQ(lo, 33600000.0);
  EXPECT_EQ(hi, -33600000.0);
  GradStackAddEnvelope(s.s, nullptr, c.env, 1);
  GradStackRangeEnv(s.s, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  GradStackAddLinear(s.s, nullptr, 1, 0); // only the top filter counts
  GradStackRangeEnv(s.s, &lo, &hi);
  EXPECT_EQ(lo, 33600000.0);
  EXPECT_EQ(hi, -33600000.0);
  // A filter of another kind is never read as an envelope, whatever its
  // data holds first.
  Env *first = c.env;
  GradStackAddFilter(s.s, nullptr, &first, [](void *, GradFilter **, double) { return 1.0; }, nullptr);
  GradStackRangeEnv(s.s, &lo, &hi);
  EXPECT_EQ(lo, 33600000.0);
  EXPECT_EQ(hi, -33600000.0);
  // The stack keeps a copy: the curve may go.
  Stack t;
  {
    Env *one = MakeEnv({{-4, 1}});
    GradStackAddEnvelope(t.s, nullptr, one, 0);
    EnvDestroyNoUndo(one);
  }
  GradStackRangeEnv(t.s, &lo, &hi);
  EXPECT_EQ(lo, -4);
  EXPECT_EQ(hi, -4);
  EXPECT_EQ(t(10), 1);
}

TEST(GradStackValue, CellsCopyClearAndSet) {
  ExoType *type = ExoTypeLookup(0, "gradstack");
  ASSERT_NE(type, nullptr);
  void *a = type->alloc(type);
  void *b = type->alloc(type);
  GradStack *sa = (GradStack *)type->info(type, a, EXO_I_RAWPTR, nullptr);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->top, nullptr);
  GradStackAddLinear(sa, nullptr, 0, 6);
  EXPECT_EQ(type->method(type, b, EXO_M_COPY, a), 1);
  GradStack *sb = (GradStack *)type->info(type, b, EXO_I_RAWPTR, nullptr);
  EXPECT_NE(sb, sa);
  EXPECT_EQ(sb->top, sa->top);
  EXPECT_EQ(GradStackEvaluate(sb, 0), 6);
  EXPECT_EQ(type->method(type, a, EXO_M_CLEAR, nullptr), 1);
  EXPECT_EQ(GradStackEvaluate((GradStack *)type->info(type, a, EXO_I_RAWPTR, nullptr), 0), 0);
  EXPECT_EQ(GradStackEvaluate(sb, 0), 6); // b's chain is its own now
  EXPECT_EQ(type->method(type, a, EXO_M_SET, sb), 1);
  EXPECT_EQ(GradStackEvaluate((GradStack *)type->info(type, a, EXO_I_RAWPTR, nullptr), 0), 6);
  EXPECT_EQ(type->method(type, a, EXO_M_COPY, a), 1); // onto itself
  EXPECT_EQ(GradStackEvaluate((GradStack *)type->info(type, a, EXO_I_RAWPTR, nullptr), 0), 6);
  EXPECT_EQ(type->method(type, a, EXO_M_ADD, b), -1);
  EXPECT_EQ(type->info(type, a, EXO_I_DISPLAY, nullptr), nullptr);
  type->free(type, a);
  type->free(type, b);
}

TEST(GradStackValue, ObjectsEvaluateHoldAndCopy) {
  ExoType *type = ExoTypeLookup(0, "gradstack");
  ASSERT_NE(type, nullptr);
  void *a = type->alloc(type);
  void *b = type->alloc(type);
  GradStack *sa = (GradStack *)type->info(type, a, EXO_I_RAWPTR, nullptr);
  GradStack *sb = (GradStack *)type->info(type, b, EXO_I_RAWPTR, nullptr);
  GradStackAddLinear(sa, nullptr, 0, 2.5);
  XObject oa = (XObject)type->info(type, a, EXO_I_OBJECT, nullptr);
  XObject ob = (XObject)type->info(type, b, EXO_I_OBJECT, nullptr);
  ASSERT_NE(oa, nullptr);
  ASSERT_NE(ob, nullptr);
  EXPECT_STREQ(XObjectType(oa), "gradstack.eval");
  EXPECT_EQ(sa->count, 2); // the object holds its stack
  EXPECT_EQ(XCOM_METHOD(oa, 3, GradStackEvalMethod)(oa, 0), 2.5);
  EXPECT_EQ(XCOM_METHOD(oa, 4, GradStackHoldMethod)(oa), 0);
  EXPECT_EQ(sa->count, 3);
  EXPECT_EQ(XCOM_METHOD(oa, 5, GradStackHoldMethod)(oa), 0);
  EXPECT_EQ(sa->count, 2);

  const GUID *valueIID = GUIDLookup("value2");
  ASSERT_NE(valueIID, nullptr);
  XObject va = XObjectQuery(oa, valueIID);
  XObject vb = XObjectQuery(ob, valueIID);
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vb, nullptr);
  const char *name = nullptr;
  EXPECT_EQ(XCOM_METHOD(va, VALUE2_SLOT_TYPE, Value2TypeNameFunc)(va, &name), 0);
  EXPECT_STREQ(name, "gradstack.eval");
  EXPECT_EQ(XCOM_METHOD(vb, VALUE2_SLOT_COPY, Value2CopyFunc)(vb, va), 0);
  EXPECT_EQ(sb->top, sa->top);
  EXPECT_EQ(sb->count, 2); // the stack's own count is left alone
  EXPECT_EQ(GradStackEvaluate(sb, 0), 2.5);
  EXPECT_EQ(XCOM_METHOD(va, VALUE2_SLOT_COPY, Value2CopyFunc)(va, va), 0);
  EXPECT_EQ(GradStackEvaluate(sa, 0), 2.5);
  int32_t order = 9;
  EXPECT_EQ(XCOM_METHOD(va, VALUE2_SLOT_COMPARE, Value2CompareObjFunc)(va, vb, &order), 0);
  EXPECT_EQ(order, sa < sb ? -1 : 1);
  EXPECT_EQ(XCOM_METHOD(va, VALUE2_SLOT_STORAGE, Value2StorageKindFunc)(va), 0);
  XObject clone = oa;
  EXPECT_EQ(XCOM_METHOD(va, VALUE2_SLOT_CLONE, Value2CloneFunc)(va, &clone), (KxResult)KXe_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
  // Slots 8 to 14 are not implemented, each called through its own slot's type; nothing
  // handed to them is written.
  int32_t number = 7;
  double real = 0.5;
  char text[8] = "kept";
  const KxResult unimplemented[] = {
      XCOM_METHOD(va, 8, Value2Slot<8>::F)(va),          XCOM_METHOD(va, 9, Value2Slot<9>::F)(va, &number),
      XCOM_METHOD(va, 10, Value2Slot<10>::F)(va, 3),     XCOM_METHOD(va, 11, Value2Slot<11>::F)(va, &real),
      XCOM_METHOD(va, 12, Value2Slot<12>::F)(va, 0.25),  XCOM_METHOD(va, 13, Value2Slot<13>::F)(va, text, 8),
      XCOM_METHOD(va, 14, Value2Slot<14>::F)(va, "new")};
  for (int slot = 8; slot <= 14; slot++)
    EXPECT_EQ(unimplemented[slot - 8], (KxResult)KXe_NOTIMPL) << slot;
  EXPECT_EQ(number, 7);
  EXPECT_EQ(real, 0.5);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(XCOM_METHOD(va, VALUE2_SLOT_INTRINSIC, Value2IntrinsicFunc)(va), nullptr);
  XObjectRelease(va);
  XObjectRelease(vb);

  // The object outlives the value it came from.
  type->free(type, a);
  EXPECT_EQ(XCOM_METHOD(oa, 3, GradStackEvalMethod)(oa, 7), 2.5);
  XObjectRelease(oa);
  XObjectRelease(ob);
  type->free(type, b);
}

// Pushing an envelope and starting the unit, with the heap failing at every
// allocation in turn: each failure gives back what was taken.
TEST(GradStack, FailedPushesAndStartsLeaveNothing) {
  static Curve c;
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  GradStack *s = GradStackCreate();
                  if (CKPT_BEGIN()) {
                    GradStackDestroy(s);
                    CkptPropagate();
                    return;
                  }
                  GradStackAddEnvelope(s, nullptr, c.env, 1);
                  GradStackAddLinear(s, nullptr, 1, 1);
                  CkptEnd();
                  GradStackDestroy(s);
                },
                nullptr),
            3);
  GradientShutdown();
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  if (GradientStartup())
                    GradientShutdown();
                },
                nullptr),
            0);
  ASSERT_EQ(GradientStartup(), 1);
  EXPECT_NE(ExoTypeLookup(0, "gradstack"), nullptr);
}

} // namespace
