// Evaluation-preparation objects: declarations as inputs only, the time
// attribute, the answers for bad indexes and names, and the reset.
#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The object goes in twice, once to find the slot and once as the first argument. The type named
// at the call must match that slot's signature, and the slot number means something only for its
// own interface: slot 3 adds a channel on prep but counts attributes on attrs.
typedef KxResult (*AddChannelFunc)(XObject, XObject, int32_t, int32_t, int32_t *);
typedef KxResult (*AddNameFunc)(XObject, XObject, const char *, int32_t, int32_t *);
typedef KxResult (*AddTimeFunc)(XObject, int32_t *);
typedef void *(*CacheDataFunc)(XObject);
typedef double (*TimeStepFunc)(XObject);
typedef int32_t (*CountFunc)(XObject);
typedef KxResult (*TypeFunc)(XObject, int32_t, int32_t *);
typedef KxResult (*TypeNameFunc)(XObject, int32_t, const char **);
typedef KxResult (*ValueFunc)(XObject, int32_t, XObject *, int32_t);
typedef KxResult (*GetIntFunc)(XObject, int32_t, int32_t *);
typedef KxResult (*GetFloatFunc)(XObject, int32_t, double *);
typedef KxResult (*GetTextFunc)(XObject, int32_t, char *, int32_t);

const KxResult kNotImplemented = (KxResult)0x80000001u;

class EvalPrepTest : public ActionTest {
 protected:
  // Declares f0 by index, "f1" by name and the time on prep (0, 1, 2).
  void Declare(XObject prep) {
    // Starts at -1, so an add that reports success without writing its index fails the check
    // against 0.
    int32_t index = -1;
    XObject io = CineItemAsXObject(item);
    // ASSERT_EQ needs a function returning void, and a failure here leaves Declare only; the
    // calling test carries on.
    ASSERT_EQ(XCOM_METHOD(prep, 3, AddChannelFunc)(prep, io, kF0, CINE_MODCHAN_INPUT, &index), 0);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(XCOM_METHOD(prep, 4, AddNameFunc)(prep, io, "f1", CINE_MODCHAN_INPUT, &index), 0);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(XCOM_METHOD(prep, 5, AddTimeFunc)(prep, &index), 0);
    EXPECT_EQ(index, 2);
    // The flags must be input alone: adding the output bit to the input bit is refused with the
    // same code as output by itself. A channel out of range gets a different code.
    struct Bad {
      int32_t channel, flags;
      KxResult code;
    } bad[] = {{kF0, CINE_MODCHAN_OUTPUT, (KxResult)0x80000009u},
               {kF0, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT, (KxResult)0x80000009u},
               {kChannels, CINE_MODCHAN_INPUT, (KxResult)0x80000015u},
               {-1, CINE_MODCHAN_INPUT, (KxResult)0x80000015u}};
    for (const Bad &b : bad)
      EXPECT_EQ(XCOM_METHOD(prep, 3, AddChannelFunc)(prep, io, b.channel, b.flags, &index), b.code)
          << b.channel << " " << b.flags;
    // An unknown name has its own code, distinct from the one for a channel number out of range.
    EXPECT_EQ(XCOM_METHOD(prep, 4, AddNameFunc)(prep, io, "nothing", 1, &index), (KxResult)0x80000017u);
    EXPECT_EQ(XCOM_METHOD(prep, 6, EvalAltTimeFunc)(prep, 1.0), kNotImplemented);
    EXPECT_EQ(XCOM_METHOD(prep, 10, CacheDataFunc)(prep), nullptr);
    EXPECT_EQ(XCOM_METHOD(prep, 13, TimeStepFunc)(prep), 0.0);
  }
  // Asks the same object for its attribute interface. Callers release the result separately from
  // prep.
  XObject Attributes(XObject prep) {
    return XObjectQuery(prep, GUIDLookup("117957D0-5A13-11D7-A18C-000A95765C9E"));
  }
};

// Declarations go in through prep and are read back through attrs, under the index each add
// returned: 0 for f0, 1 for f1, 2 for the time.
TEST_F(EvalPrepTest, DeclaredInputsAndTheTimeReadAsTheAttributesOfAnEvaluation) {
  CineEval *e = EditAt(2.5);
  XObject prep = nullptr;
  ASSERT_EQ(Catch([&] { prep = CineEvalGeneratePrepObject(e); }), 0);
  ASSERT_NE(prep, nullptr);
  EXPECT_STREQ(XObjectType(prep), "eval.prep");
  Declare(prep);
  XObject attrs = Attributes(prep);
  ASSERT_NE(attrs, nullptr);
  // Three adds succeeded in Declare; a count above 3 would mean that a refused one had left an
  // entry behind.
  EXPECT_EQ(XCOM_METHOD(attrs, 3, CountFunc)(attrs), 3);
  int32_t kind = -1;
  const char *name = nullptr;
  ASSERT_EQ(XCOM_METHOD(attrs, 6, TypeFunc)(attrs, 0, &kind), 0);
  EXPECT_EQ(kind, EXO_STORE_FLOAT);
  ASSERT_EQ(XCOM_METHOD(attrs, 7, TypeNameFunc)(attrs, 1, &name), 0);
  EXPECT_STREQ(name, CineChannelEvalType(item, kF1)->name);
  ASSERT_EQ(XCOM_METHOD(attrs, 7, TypeNameFunc)(attrs, 2, &name), 0);
  EXPECT_STREQ(name, ExoTypeByCode(EXO_TIME)->name);
  double t = 0.0;
  // Index 2 is the time because Declare adds it last, and 2.5 is the time given to EditAt above.
  ASSERT_EQ(XCOM_METHOD(attrs, 12, GetFloatFunc)(attrs, 2, &t), 0);
  EXPECT_EQ(t, 2.5) << "the time attribute reads the object's time";
  // Read only; the time has no value object, integer or text.
  XObject value = nullptr;
  int32_t i = 0;
  char text[8];
  // The last argument 1 is refused even for a declared channel, with the code that output flags
  // get in Declare.
  EXPECT_EQ(XCOM_METHOD(attrs, 9, ValueFunc)(attrs, 0, &value, 1), (KxResult)0x80000009u);
  EXPECT_EQ(XCOM_METHOD(attrs, 9, ValueFunc)(attrs, 2, &value, 0), kNotImplemented);
  // Neither refused call may have written to the pointer.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(XCOM_METHOD(attrs, 10, GetIntFunc)(attrs, 2, &i), kNotImplemented);
  EXPECT_EQ(XCOM_METHOD(attrs, 14, GetTextFunc)(attrs, 2, text, 8), kNotImplemented);
  // With three declarations the valid indexes are 0 to 2, so 3 is the first one past the end.
  for (int32_t bad : {-1, 3, 1000}) {
    EXPECT_EQ(XCOM_METHOD(attrs, 6, TypeFunc)(attrs, bad, &kind), (KxResult)0x80000015u) << bad;
    EXPECT_EQ(XCOM_METHOD(attrs, 12, GetFloatFunc)(attrs, bad, &t), (KxResult)0x80000015u) << bad;
    EXPECT_EQ(XCOM_METHOD(attrs, 9, ValueFunc)(attrs, bad, &value, 0), (KxResult)0x80000015u) << bad;
  }
  {
    // Slots 4, 5, 11, 13 and 15, each called through its own type.
    const char *name = nullptr;
    int32_t found = -1;
    EXPECT_EQ(XCOM_METHOD(attrs, 4, AttrNameFunc)(attrs, 0, &name), kNotImplemented);
    EXPECT_EQ(XCOM_METHOD(attrs, 5, AttrLookupFunc)(attrs, "f1", &found), kNotImplemented);
    EXPECT_EQ(XCOM_METHOD(attrs, 11, AttrSetIntFunc)(attrs, 0, 1), kNotImplemented);
    EXPECT_EQ(XCOM_METHOD(attrs, 13, AttrSetFltFunc)(attrs, 0, 1.0), kNotImplemented);
    EXPECT_EQ(XCOM_METHOD(attrs, 15, AttrSetTextFunc)(attrs, 0, "x"), kNotImplemented);
  }
  // The reset empties the declarations; new ones count from 0 again.
  CineEvalResetPrepObject(prep);
  // attrs was queried before the reset and still shows it, so it follows the current declarations
  // and holds no copy of the old ones.
  EXPECT_EQ(XCOM_METHOD(attrs, 3, CountFunc)(attrs), 0);
  int32_t index = -1;
  ASSERT_EQ(XCOM_METHOD(prep, 5, AddTimeFunc)(prep, &index), 0);
  EXPECT_EQ(index, 0);
  CineEvalResetPrepObject(CineItemAsXObject(item));  // not a preparation object: nothing
  XObjectRelease(attrs);
  XObjectRelease(prep);
  CineEvalDestroy(e);  // after the object: it never owned the context
}

// Here the time comes from the argument 7.0, with no evaluation context passed in.
TEST_F(EvalPrepTest, APreparationOverAnActionKeepsItsTime) {
  XObject prep = nullptr;
  ASSERT_EQ(Catch([&] { prep = CineEvalGeneratePrepObjectAction(Edit(), 7.0); }), 0);
  ASSERT_NE(prep, nullptr);
  Declare(prep);
  XObject attrs = Attributes(prep);
  double t = 0.0;
  ASSERT_EQ(XCOM_METHOD(attrs, 12, GetFloatFunc)(attrs, 2, &t), 0);
  EXPECT_EQ(t, 7.0);
  XObjectRelease(attrs);
  XObjectRelease(prep);
  // A null action or context yields a null object, which leaves nothing to release.
  EXPECT_EQ(CineEvalGeneratePrepObjectAction(nullptr, 0.0), nullptr);
  EXPECT_EQ(CineEvalGeneratePrepObject(nullptr), nullptr);
}

}  // namespace
