// The objects plug-ins evaluate through ("action.rw", "cineeval",
// "eval.cache", "mod.eval", "mod.etor", "eval.prep"), driven through their
// method tables by the C test module evalplugin.c, as plug-in code would.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/db.h>
#include <brevik/units.h>
#include <brevik/value.h>

#include "actiontest.h"
#include "evalplugin.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Result codes are compared by number. The same mistake can get a different code by object: an
// integer written into a float channel is this one from an action object, but kBadArgument from
// the cache object that CineEvalGetDriver returns.
constexpr KxResult kWrongType = (KxResult)0x80000009u;
// A channel index past the end, or an attribute index past the count, gives this code from the
// action, instance and prep objects. Context and cache objects answer kNotFound for the same
// index.
constexpr KxResult kPastChannels = (KxResult)0x80000015u;
constexpr KxResult kNotFound = (KxResult)0x80000017u;
// Besides plainly bad input such as state 4, this is what an object answers once the context,
// instance or evaluator behind it is gone, so the tests can tell a dead object from a refused
// call.
constexpr KxResult kBadArgument = (KxResult)0x80000003u;
constexpr KxResult kNotImplemented = (KxResult)0x80000001u;

// One reference, released at the end of the scope.
struct Held {
  XObject object;
  // Takes over the reference the caller already owns and adds none, so the wrapped pointer must
  // not be released again elsewhere.
  explicit Held(XObject o) : object(o) {}
  ~Held() { XObjectRelease(object); }
  // A copy would release the same single reference a second time, so copying and assigning are
  // ruled out.
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  // Lets a Held be passed straight to the C functions that take an XObject. XCOM_METHOD is given
  // the object member itself, since a macro does not ask for the conversion.
  operator XObject() const { return object; }
};

class EvalObjTest : public ActionTest {
 protected:
  void TearDown() override {
    EvalPlugReset();
    ActionTest::TearDown();
  }
  // The tests pass this pointer on without releasing it, unlike the objects they put into a Held.
  XObject Me() const { return CineItemAsXObject(item); }
  static XObject Query(XObject object, const char *iid) { return XObjectQuery(object, GUIDLookup(iid)); }
};

TEST_F(EvalObjTest, TheActionObjectAnswersItsChecks) {
  Held write(CineActionToExport(Edit(), 0.0));
  ASSERT_NE(write.object, nullptr);
  // The write and read method tables are two interfaces of one exported object. Query yields a
  // second reference, which gets its own Held.
  Held read(Query(write, CINE_CHANREAD_IID_TEXT));
  ASSERT_NE(read.object, nullptr);
  // These outputs are shared by the cases below, so what they hold at the end comes from the last
  // call that stored something.
  int32_t i = 0;
  double d = 0.0;
  XObject env = nullptr;
  struct Case {
    const char *what;
    KxResult got, want;
  } cases[] = {
      {"integer from a float channel", EvalPlugReadInt(read, Me(), kF0, &i), kWrongType},
      {"float past the channels", EvalPlugReadFloat(read, Me(), kChannels, &d), kPastChannels},
      {"float of channel -1", EvalPlugReadFloat(read, Me(), -1, &d), kPastChannels},
      {"float of no item", EvalPlugReadFloat(read, nullptr, kF0, &d), kPastChannels},
      {"value object of a float channel", EvalPlugReadValue(read, Me(), kF0), kWrongType},
      {"value object nothing stores", EvalPlugReadValue(read, Me(), kText), kNotFound},
      {"integer into a float channel", EvalPlugWriteInt(write, Me(), kF1, 1), kWrongType},
      {"state 4", EvalPlugSetState(write, Me(), kF0, 4), kBadArgument},
      {"state -1", EvalPlugSetState(write, Me(), kF0, -1), kBadArgument},
      {"encoded integer without hints", EvalPlugWriteEncodedKey(write, Me(), kI0, "1"), kWrongType},
      {"integer read", EvalPlugReadInt(read, Me(), kI0, &i), 0},
      {"envelope nothing stores", XCOM_METHOD(read.object, CHANREAD_SLOT_ENV, ChanReadObjFunc)(read, Me(), kF0, &env),
       kNotFound},
      {"envelope of a text channel", XCOM_METHOD(read.object, CHANREAD_SLOT_ENV, ChanReadObjFunc)(read, Me(), kText, &env),
       kWrongType},
  };
  // The calls have already run, left to right, while the array was initialised; the loop just
  // compares. That is why i and env can be checked after it for the combined effect of the cases.
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(i, 3) << "the channel default";
  // Both envelope requests were refused, one for lack of an envelope and one for the channel's
  // type, and neither may leave a pointer behind that somebody would have to release.
  EXPECT_EQ(env, nullptr);
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_NOTBAKED, ChanQueryFunc)(read, Me(), kF0), 1);
  EXPECT_EQ(CineActionState(Edit(), item, kF0), ACT_STATE_NONE) << "refused states change nothing";
  // No refused write or state change may leave an entry in the action, not even an empty one for
  // the channel it named.
  EXPECT_EQ(CineActionValueCount(Edit()), 0);
}

TEST_F(EvalObjTest, TheActionObjectWritesConstantsAndKeysAtItsTime) {
  // The export carries its own time, 2.0 here, and key writes land there. The write calls below
  // therefore take no time argument.
  Held write(CineActionToExport(Edit(), 2.0));
  Held read(Query(write, CINE_CHANREAD_IID_TEXT));
  EXPECT_EQ(EvalPlugTime(read), 2.0);
  ASSERT_EQ(InBlock([&] {
              // Not animated and not asked to key: a constant.
              EXPECT_EQ(EvalPlugWriteFloatKey(write, Me(), kF0, 4.0, 0), 0);
              // Asked to key, then keyed again at another time because it is animated.
              EXPECT_EQ(EvalPlugWriteFloatKey(write, Me(), kF1, 1.0, 1), 0);
              // The time is moved through the read interface but governs the next write as well:
              // the value 3.0 must turn up at 6.0 below. Both interfaces share one time.
              EXPECT_EQ(EvalPlugSetTime(read, 6.0), 0);
              EXPECT_EQ(EvalPlugWriteFloatKey(write, Me(), kF1, 3.0, 0), 0);
            }),
            0);
  EXPECT_EQ(CineActionState(Edit(), item, kF0), ACT_STATE_CONSTANT);
  EXPECT_EQ(CineActionState(Edit(), item, kF1), ACT_STATE_ANIMATED);
  // The first key must survive the second write: f1 has 1.0 at 2.0 and 3.0 at 6.0, although the
  // second call passed 0 for keying.
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 2.0), 1.0);
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 6.0), 3.0);
  double d = 0.0;
  EXPECT_EQ(EvalPlugReadFloat(read, Me(), kF1, &d), 0);
  EXPECT_EQ(d, 3.0) << "read at the object's time";
  EXPECT_EQ(EvalPlugTime(read), 6.0);
  // Holders of the object can listen to the action's value events.
  Held listener(Query(write, "4FBF5E77-152D-4C4F-BFD4-3F6062CCF6BA"));
  EXPECT_NE(listener.object, nullptr);
}

// The text of a value object, released.
std::string TextOf(XObject value) {
  // Starts empty so that a null value object, or an encode that stores nothing, gives an empty
  // string instead of stray bytes.
  char text[64] = "";
  if (value)
    ValueObjEncode(value, 0, text, sizeof text);
  XObjectRelease(value);
  return text;
}

TEST_F(EvalObjTest, TheActionObjectsObjectSlotsRoundTrip) {
  Held write(CineActionToExport(Edit(), 1.0));
  Held read(Query(write, CINE_CHANREAD_IID_TEXT));
  XObject env = nullptr, value = nullptr, bake = nullptr;
  ASSERT_EQ(InBlock([&] {
              EXPECT_EQ(XCOM_METHOD(write.object, CHANWRITE_SLOT_RAW, ChanWriteRawFunc)(write, Me(), kText, "walk"), 0);
              EXPECT_EQ(XCOM_METHOD(write.object, CHANWRITE_SLOT_RAW, ChanWriteRawFunc)(write, Me(), kF0, "walk"),
                        kWrongType);
              // Asking the write interface for an envelope creates one where none was stored. The
              // read interface answers the same request on such a channel with kNotFound, as the
              // test of the checks shows.
              EXPECT_EQ(XCOM_METHOD(write.object, CHANWRITE_SLOT_ENV, ChanReadObjFunc)(write, Me(), kF0, &env), 0);
            }),
            0);
  EXPECT_NE(env, nullptr);
  XObjectRelease(env);
  EXPECT_EQ(CineActionState(Edit(), item, kF0), ACT_STATE_ANIMATED) << "an envelope to write";
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(read, Me(), kText, &value), 0);
  EXPECT_EQ(TextOf(value), "walk");
  void *raw = nullptr;
  // The raw slot hands out a pointer to the stored text, not an object with a reference, so
  // nothing is released here.
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_RAW, ChanReadRawFunc)(read, Me(), kText, &raw), 0);
  EXPECT_STREQ(static_cast<const char *>(raw), "walk");
  const char *name = nullptr;
  // Starts at -1 so that a call which reports success without storing a kind is not mistaken for a
  // right answer.
  int32_t kind = -1;
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_TYPENAME, ChanTypeNameFunc)(read, Me(), kText, &name), 0);
  EXPECT_STREQ(name, "string");
  EXPECT_EQ(XCOM_METHOD(write.object, CHANWRITE_SLOT_KIND, ChanReadIntFunc)(write, Me(), kI0, &kind), 0);
  EXPECT_EQ(kind, EXO_STORE_INT);
  // A bake written through the object is read back through it.
  EXPECT_EQ(XCOM_METHOD(write.object, CHANWRITE_SLOT_BAKE, ChanWriteBakeFunc)(write, Me(), kF1, 2.0, 30.0, &bake), 0);
  ASSERT_NE(bake, nullptr);
  // The returned bake is a reference of the caller's own. Releasing it must not remove the bake
  // from the channel, which the read below relies on.
  XObjectRelease(bake);
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_NOTBAKED, ChanQueryFunc)(read, Me(), kF1), 0);
  double start = 0.0, rate = 0.0;
  // Cleared because the old pointer was just released; a non-null value after the read then proves
  // that the read supplied it.
  bake = nullptr;
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_BAKE, ChanReadBakeFunc)(read, Me(), kF1, &start, &rate, &bake), 0);
  EXPECT_NE(bake, nullptr);
  XObjectRelease(bake);
  EXPECT_EQ(start, 2.0);
  EXPECT_EQ(rate, 30.0);
  // f0 was given an envelope above, but an envelope is not a bake, so there is still nothing to
  // find.
  EXPECT_EQ(XCOM_METHOD(read.object, CHANREAD_SLOT_BAKE, ChanReadBakeFunc)(read, Me(), kF0, &start, &rate, &bake),
            kNotFound);
}

TEST_F(EvalObjTest, ContextAndCacheObjectsHandOutValues) {
  CineEval *e = EditAt(0.0);
  Held reader(CineEvalToExport(e, 0));
  XObject driver = nullptr;
  ASSERT_EQ(Catch([&] { driver = CineEvalGetDriver(e); }), 0);
  // Takes over the driver's reference, while driver stays in use as a plain pointer. The release
  // comes at the end of the scope, after CineEvalDestroy, so the object has to outlive its
  // context.
  Held held(driver);
  XObject value = nullptr;
  ASSERT_EQ(XCOM_METHOD(driver, CHANWRITE_SLOT_VALUE, ChanReadObjFunc)(driver, Me(), kF0, &value), 0);
  // Decoding text into this value object changes the context's cached channel directly, with no
  // separate write call: the 6.5 is read back through CineEvalChannel.
  EXPECT_EQ(ValueObjDecode(value, 0, "6.5"), 1) << "writable";
  XObjectRelease(value);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 6.5);
  EXPECT_EQ(XCOM_METHOD(driver, CHANWRITE_SLOT_RAW, ChanWriteRawFunc)(driver, Me(), kText, "run"), 0);
  // The driver refuses raw text for a float channel with kBadArgument, where the action object's
  // same slot answers kWrongType.
  EXPECT_EQ(XCOM_METHOD(driver, CHANWRITE_SLOT_RAW, ChanWriteRawFunc)(driver, Me(), kF0, "run"), kBadArgument);
  // The reader and the driver stand for the same context, so the reader sees what was written
  // through the driver. TextOf releases the value object it is given.
  ASSERT_EQ(XCOM_METHOD(reader.object, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(reader, Me(), kF0, &value), 0);
  EXPECT_EQ(std::stod(TextOf(value)), 6.5);
  void *raw = nullptr;
  EXPECT_EQ(XCOM_METHOD(reader.object, CHANREAD_SLOT_RAW, ChanReadRawFunc)(reader, Me(), kText, &raw), 0);
  EXPECT_STREQ(static_cast<const char *>(raw), "run");
  EXPECT_EQ(XCOM_METHOD(reader.object, CHANREAD_SLOT_RAW, ChanReadRawFunc)(reader, Me(), kF0, &raw), kWrongType);
  int32_t kind = -1;
  EXPECT_EQ(XCOM_METHOD(reader.object, CHANREAD_SLOT_KIND, ChanReadIntFunc)(reader, Me(), kText, &kind), 0);
  EXPECT_EQ(kind, EXO_STORE_TEXT);
  EXPECT_EQ(XCOM_METHOD(reader.object, CHANREAD_SLOT_ENV, ChanReadObjFunc)(reader, Me(), kF0, &value),
            (KxResult)0x80000001u) << "not implemented";
  CineEvalDestroy(e);
}

// The list of choices ends at the entry with the null text; its -1 is not a choice.
const TextHint kModes[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {-1, nullptr}};

TEST_F(EvalObjTest, EncodedIntegersKeyAtTimeZeroAndReadAsTheirChoice) {
  // A second item type is needed because kI0 of the fixture's type has no hints, and without hints
  // there is no text to encode or decode.
  int32_t hinted = DefineType("actq");
  ASSERT_GT(hinted, 0);
  ASSERT_EQ(Catch([] {
              // An ASSERT inside the lambda leaves just the lambda, not the test; a thrown error
              // is what the surrounding Catch reports.
              ASSERT_TRUE(CinePackageAddChannel("actq", CINE_CHANNEL("mode", 0, "integer"),
                                                CINE_INTHINTS(kModes, 0), CINE_CHANNEL_END));
            }),
            0);
  Settle();
  CineItem *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CineItemCreate(scene, hinted); }), 0);
  ASSERT_NE(other, nullptr);
  XObject me = CineItemAsXObject(other);
  Held write(CineActionToExport(Edit(), 5.0));
  Held read(Query(write, CINE_CHANREAD_IID_TEXT));
  // The object was exported at 5.0 but the key goes to 0.0, unlike the float key writes above,
  // which use the object's time.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(EvalPlugWriteEncodedKey(write, me, 0, "auto"), 0); }), 0);
  Env *env = CineActionEnv(Edit(), other, 0);
  ASSERT_NE(env, nullptr);
  ASSERT_NE(EnvFirstKey(env), nullptr);
  EXPECT_EQ(EnvKeyTime(EnvFirstKey(env)), 0.0) << "keyed at 0, not at the object's time";
  auto text = XCOM_METHOD(read.object, CHANREAD_SLOT_ENCODED, ChanReadTextFunc);
  char buffer[8];
  EXPECT_EQ(text(read, me, 0, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "auto");
  // "auto" takes 5 bytes with its terminator, so a size of 4 is refused and the text is not cut
  // short to fit.
  EXPECT_EQ(text(read, me, 0, buffer, 4), (KxResult)0x8000001eu);
  EXPECT_EQ(text(read, Me(), kI0, buffer, sizeof buffer), kNotFound) << "no hints";
  // A context reads the same text through its own integer read.
  CineEval *e = EditAt(0.0);
  Held reader(CineEvalToExport(e, 0));
  EXPECT_EQ(XCOM_METHOD(reader.object, CHANREAD_SLOT_ENCODED, ChanReadTextFunc)(reader, me, 0, buffer,
                                                                               sizeof buffer),
            0);
  EXPECT_STREQ(buffer, "auto");
  CineEvalDestroy(e);
}

TEST_F(EvalObjTest, AContextObjectReadsUntilItsContextIsDestroyed) {
  // The two keys put f0 at 1.0 at time 0 and at 3.0 at time 1, so the value read tells which time
  // the context used.
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(Edit(), item, kF0, 1.0, 0.0, 0);
              CineActionSetValue(Edit(), item, kF0, 3.0, 1.0, 0);
            }),
            0);
  CineEval *e = EditAt(0.0);
  Held reader(CineEvalToExport(e, 0));
  int32_t i = 0;
  double d = 0.0;
  EXPECT_EQ(EvalPlugReadFloat(reader, Me(), kI0, &d), kWrongType);
  EXPECT_EQ(EvalPlugReadInt(reader, Me(), kF0, &i), kWrongType);
  // An index past the channels is kNotFound here, where the action object says kPastChannels.
  EXPECT_EQ(EvalPlugReadFloat(reader, Me(), kChannels, &d), kNotFound);
  EXPECT_EQ(EvalPlugReadInt(reader, Me(), kI0, &i), 0);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(EvalPlugReadFloat(reader, Me(), kF0, &d), 0);
  EXPECT_EQ(d, 1.0);
  // Setting the time is all that is needed: the next read gives the value at 1.0 without a
  // separate evaluate call in between.
  EXPECT_EQ(EvalPlugSetTime(reader, 1.0), 0);
  EXPECT_EQ(EvalPlugTime(reader), 1.0);
  EXPECT_EQ(EvalPlugReadFloat(reader, Me(), kF0, &d), 0);
  EXPECT_EQ(d, 3.0);
  // The context goes first while the reader still holds its reference. The object itself stays
  // alive to take calls, and what it must do is refuse them.
  CineEvalDestroy(e);
  EXPECT_EQ(EvalPlugReadFloat(reader, Me(), kF0, &d), kBadArgument);
  EXPECT_EQ(EvalPlugReadInt(reader, Me(), kI0, &i), kBadArgument);
  EXPECT_EQ(EvalPlugSetTime(reader, 2.0), kBadArgument);
  // This call returns a time and no result code, so a lost context can only show as 0.0.
  EXPECT_EQ(EvalPlugTime(reader), 0.0);
}

TEST_F(EvalObjTest, ACacheWriteIsReadBackAndInvalidatesWhatReadIt) {
  ASSERT_EQ(Catch([] { EvalPlugDefineDoubler("plug.double", "actp", "f0", "f1"); }), 0);
  CineEval *e = EditAt(0.0);
  // Reading f1 before the write makes the doubler run and its result be cached. Without that, the
  // 14.0 below would not show that a write invalidates a value already computed.
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 1.0) << "twice the default 0.5";
  XObject driver = nullptr;
  ASSERT_EQ(Catch([&] { driver = CineEvalGetDriver(e); }), 0);
  Held held(driver);
  ASSERT_NE(driver, nullptr);
  // Writes into the context's cache, not into the action: f0 becomes 7.0 for this context, f1
  // follows as 2 x 7.0 = 14.0, and the action still gives 0.5.
  EXPECT_EQ(EvalPlugWriteFloat(driver, Me(), kF0, 7.0), 0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 7.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 14.0) << "the doubler ran again";
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 0.0), 0.5) << "the action is untouched";
  EXPECT_EQ(EvalPlugWriteInt(driver, Me(), kF0, 1), kBadArgument);
  EXPECT_EQ(EvalPlugWriteFloat(driver, Me(), kI0, 1.0), kBadArgument);
  EXPECT_EQ(EvalPlugWriteFloat(driver, Me(), kChannels, 1.0), kNotFound);
  EXPECT_EQ(EvalPlugWriteInt(driver, Me(), kI0, 9), 0);
  EXPECT_EQ(CineEvalChannelInt(e, item, kI0), 9);
  CineEvalDestroy(e);
  // A private cache goes with its context; its object then refuses.
  CineEval *p = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(p, Edit());
  ASSERT_EQ(CinemaEvaluate(p), 0);
  XObject own = nullptr;
  ASSERT_EQ(Catch([&] { own = CineEvalGetDriver(p); }), 0);
  Held ownHeld(own);
  EXPECT_EQ(EvalPlugWriteFloat(own, Me(), kF0, 2.0), 0);
  CineEvalDestroy(p);
  // Unlike the reader, which fails by losing its context, this object loses the cache it writes
  // to; its answer is the same kBadArgument, and the reference must still be released.
  EXPECT_EQ(EvalPlugWriteFloat(own, Me(), kF0, 2.0), kBadArgument);
}

TEST_F(EvalObjTest, TheInstanceObjectAnswersItsChecks) {
  ASSERT_EQ(Catch([] { EvalPlugDefineDoubler("plug.double", "actp", "f0", "f1"); }), 0);
  CineEval *e = EditAt(0.0);
  // Evaluating f1 allocates the doubler's instance and runs it once. The probe fields checked
  // below are filled in during that, so this read must come first.
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 1.0);
  const EvalPlugProbe *probe = EvalPlugProbes();
  EXPECT_EQ(probe->unknownName, kNotFound);
  EXPECT_EQ(probe->pastChannels, kPastChannels);
  EXPECT_EQ(probe->lateDeclare, kWrongType) << "declaring outside the allocation";
  EXPECT_EQ(probe->pastAttributes, kPastChannels);
  EXPECT_EQ(probe->read, 0);
  EXPECT_EQ(probe->count, 2);
  EXPECT_STREQ(probe->typeName, "float");
  EXPECT_EQ(probe->runs, 1);
  CineEvalDestroy(e);
  // The object outlives its instance: the item goes, the object refuses.
  XObject eval = probe->held;
  ASSERT_NE(eval, nullptr);
  Held attrs(Query(eval, ATTRIBUTES_IID_TEXT));
  ASSERT_NE(attrs.object, nullptr);
  EXPECT_EQ(XCOM_METHOD(attrs.object, ATTR_SLOT_COUNT, AttrCountFunc)(attrs), 2);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(item); }), 0);
  ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);
  // The count slot has no result code to return, so a dead instance shows as 0 attributes, while
  // the add-time slot can answer kBadArgument.
  EXPECT_EQ(XCOM_METHOD(attrs.object, ATTR_SLOT_COUNT, AttrCountFunc)(attrs), 0);
  int32_t index = -1;
  EXPECT_EQ(XCOM_METHOD(eval, EVALUATION_SLOT_ADDTIME, EvalAddTimeFunc)(eval, &index), kBadArgument);
}

// A modifier reading and writing through the instance's Attributes with
// the conversions by value kind.
struct Conversions {
  int32_t intOfFloat = 0, intOfText = 0;
  double floatOfInt = 0.0, floatOfText = 0.0;
  char textOfInt[16] = "";
  KxResult shortText = 0, textIntoFloat = 0, writableInput = 0, readOutput = 0, setInt = 1;
} gConv;

void *ConvAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  // The order of these calls sets the attribute indices ConvEvaluate uses: 0 is f0, 1 is the
  // integer, 2 is the text, and the output added last is 3.
  for (int32_t c : {kF0, kI0, kText})
    CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_OUTPUT);
  return nullptr;
}

// Tries each conversion by attribute index and records the results for the test to check, and
// finally writes 7 to the output. The exported object is a reference of its own, released by hand
// at the end.
void ConvEvaluate(void *, void *, CineModAttrs *attrs, void *) {
  XObject o = CineModAttrsToExport(attrs);  // no automatic destructors here: the core's frame
  auto getInt = XCOM_METHOD(o, ATTR_SLOT_GETINT, AttrGetIntFunc);
  auto getFloat = XCOM_METHOD(o, ATTR_SLOT_GETFLT, AttrGetFltFunc);
  auto getText = XCOM_METHOD(o, ATTR_SLOT_GETTEXT, AttrGetTextFunc);
  getInt(o, 0, &gConv.intOfFloat);
  getInt(o, 2, &gConv.intOfText);
  getFloat(o, 1, &gConv.floatOfInt);
  getFloat(o, 2, &gConv.floatOfText);
  getText(o, 1, gConv.textOfInt, sizeof gConv.textOfInt);
  // Two bytes cannot hold "12.5 apples" and its terminator, so this read has to be refused.
  char tiny[2];
  gConv.shortText = getText(o, 2, tiny, sizeof tiny);
  gConv.textIntoFloat = XCOM_METHOD(o, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(o, 3, "1");
  XObject value = nullptr;
  // The last argument asks for a writable value, which attribute 0, declared as input alone,
  // cannot give.
  gConv.writableInput = XCOM_METHOD(o, ATTR_SLOT_VALUE, AttrValueFunc)(o, 0, &value, 1);
  XObjectRelease(value);
  double d = 0.0;
  gConv.readOutput = getFloat(o, 3, &d);
  // The one write that succeeds, so the 7 stored here is what the scene reads as f1.
  gConv.setInt = XCOM_METHOD(o, ATTR_SLOT_SETINT, AttrSetIntFunc)(o, 3, 7);
  XObjectRelease(o);
}

const CineMod2Callbacks kConv = {nullptr, ConvAlloc, ConvEvaluate, nullptr, nullptr, nullptr,
                                 nullptr, nullptr,   nullptr,      nullptr, nullptr, nullptr};

TEST_F(EvalObjTest, AttributeReadsAndWritesConvertByValueKind) {
  gConv = Conversions();
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(Edit(), item, kF0, -2.75, 0.0, 0x100);
              CineActionSetString(Edit(), item, kText, "12.5 apples");
            }),
            0);
  ASSERT_EQ(Catch([&] { CineMod2Define("conv", "actp", nullptr, &kConv, nullptr, 0); }), 0);
  CineEval *e = EditAt(0.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 7.0) << "an integer written into a float output";
  EXPECT_EQ(gConv.intOfFloat, -2) << "truncated toward zero";
  // The number at the start of "12.5 apples" is taken and the rest ignored: 12 as an integer, 12.5
  // as a float.
  EXPECT_EQ(gConv.intOfText, 12);
  EXPECT_EQ(gConv.floatOfInt, 3.0);
  EXPECT_EQ(gConv.floatOfText, 12.5);
  EXPECT_STREQ(gConv.textOfInt, "3");
  EXPECT_EQ(gConv.shortText, (KxResult)0x8000001eu);
  EXPECT_EQ(gConv.textIntoFloat, (KxResult)0x80000000u);
  EXPECT_EQ(gConv.writableInput, kWrongType) << "an input-only attribute has no output";
  EXPECT_EQ(gConv.readOutput, kWrongType) << "an output-only attribute has no input";
  EXPECT_EQ(gConv.setInt, 0);
  CineEvalDestroy(e);
}

// A modifier that sets its input in its alternate cache through the
// instance object and reads it back from there.
struct AltProbe {
  XObject eval = nullptr;
  KxResult got = 1, write = 1, clear = 1, afterClear = 1, setupToo = 1, state = 1;
  int32_t simState = -1;
  double read = 0.0, step = 0.0;
} gAlt;

void *AltAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_INPUT | CINE_MODCHAN_ALTERNATE);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_OUTPUT);
  // Another allocation would overwrite the pointer, so the reference kept from an earlier one is
  // released first.
  XObjectRelease(gAlt.eval);
  gAlt.eval = CineModEvalToExport(eval);
  // The item itself serves as the instance data; AltEvaluate casts it back to know which item to
  // write to.
  return item;
}

// The steps depend on their order: open the alternate, set f0 to 42.0 in it, read attribute 0
// while it is still open, copy that to f1, and only then clear it. Clearing before the read would
// lose the 42.0.
void AltEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  XObject me = CineItemAsXObject(static_cast<CineItem *>(instance));
  XObject cache = nullptr;
  gAlt.got = XCOM_METHOD(gAlt.eval, EVALUATION_SLOT_ALTERNATE, EvalAlternateFunc)(gAlt.eval, &cache);
  gAlt.write = EvalPlugWriteFloat(cache, me, kF0, 42.0);
  // Called while the first alternate is still open, to show that a second one is refused.
  gAlt.setupToo = XCOM_METHOD(gAlt.eval, EVALUATION_SLOT_ALTSETUP, EvalPlainFunc)(gAlt.eval);
  gAlt.step = XCOM_METHOD(gAlt.eval, EVALUATION_SLOT_TIMESTEP, EvalTimeStepFunc)(gAlt.eval);
  gAlt.state = XCOM_METHOD(gAlt.eval, EVALUATION_SLOT_SIMSTATE, EvalSimStateFunc)(gAlt.eval, &gAlt.simState);
  XObject a = CineModAttrsToExport(attrs);
  XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, 0, &gAlt.read);
  XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, 1, gAlt.read);
  XObjectRelease(a);
  gAlt.clear = XCOM_METHOD(gAlt.eval, EVALUATION_SLOT_CLEARALT, EvalPlainFunc)(gAlt.eval);
  // The cache object is still referenced here but its alternate has been cleared, so the write
  // must be refused; the reference is released all the same.
  gAlt.afterClear = EvalPlugWriteFloat(cache, me, kF0, 1.0);
  XObjectRelease(cache);
}

void AltFree(void *, void *) {
  XObjectRelease(gAlt.eval);
  // The null tells later code that nothing is held: a repeated release is harmless, and the
  // shutdown test uses it as proof that the instance was freed.
  gAlt.eval = nullptr;
}

const CineMod2Callbacks kAlt = {nullptr, AltAlloc, AltEvaluate, nullptr, AltFree, nullptr,
                                nullptr, nullptr,  nullptr,     nullptr, nullptr, nullptr};

TEST_F(EvalObjTest, AnAlternateCacheObjectSetsInputsThereOnly) {
  // Overwrites the eval pointer without releasing it, which relies on AltFree having run for an
  // earlier test's instance.
  gAlt = AltProbe();
  ASSERT_EQ(Catch([&] { CineMod2Define("alt", "actp", nullptr, &kAlt, nullptr, 0); }), 0);
  CineEval *e = EditAt(0.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 42.0) << "the input read in the alternate";
  EXPECT_EQ(gAlt.got, 0);
  EXPECT_EQ(gAlt.write, 0);
  EXPECT_EQ(gAlt.clear, 0);
  EXPECT_EQ(gAlt.afterClear, kBadArgument) << "the alternate's cache went with it";
  EXPECT_EQ(gAlt.setupToo, (KxResult)0x8000001bu) << "a second alternate";
  EXPECT_EQ(gAlt.step, 1.0 / TimeGlobalFPS()) << "one frame while nothing simulates";
  EXPECT_EQ(gAlt.state, 0);
  EXPECT_EQ(gAlt.simState, 0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 0.5) << "the current cache is untouched";
  CineEvalDestroy(e);
}

// A scene whose destruction failed is still open when the scene core stops: it goes
// with its modifier instances before the modifier definitions they name.
TEST_F(EvalObjTest, TheLastStopFreesAScenesInstancesBeforeTheirDefinitions) {
  gAlt = AltProbe();
  ASSERT_EQ(Catch([&] { CineMod2Define("alt", "actp", nullptr, &kAlt, nullptr, 0); }), 0);
  CineEval *e = EditAt(0.0);
  // Makes the scene hold a live modifier instance with a reference in gAlt.eval; without it, the
  // null checked at the end would prove nothing.
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 42.0);
  CineEvalDestroy(e);
  UndoSysClear();
  UndoSuspendBegin();
  // Makes allocation fail so that the cleanup ends in an out-of-memory error and the scene stays
  // open, which the count above 0 confirms.
  HeapTestFailAfter(0);
  // The result is kept and checked later, so that allocation works again and undo is no longer
  // suspended before any check runs.
  const KxResult cleaned = Catch([] { CinemaCleanup(); });
  HeapTestFailAfter(-1);
  UndoSuspendEnd();
  EXPECT_EQ(cleaned, KXe_OUTOFMEMORY);
  EXPECT_GT(CinemaCount(), 0u);
  CinemaShutdown();
  EXPECT_EQ(gAlt.eval, nullptr) << "the instance was freed";
  ASSERT_EQ(CinemaStartup(), 1);  // for the fixture's own stop
}

// A modifier reading the bake of its input through the instance object.
struct BakeProbe {
  XObject eval = nullptr;
  int32_t offset = 1;
  KxResult code = 1;
  double fraction = -1.0;
  std::string sample;
};

void *ProbeAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  BakeProbe *p = static_cast<BakeProbe *>(data);
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_OUTPUT);
  XObjectRelease(p->eval);
  p->eval = CineModEvalToExport(eval);
  // Handing back the definition's data as the instance is what lets ProbeEvaluate and ProbeFree
  // reach the test's probe.
  return p;
}

void ProbeEvaluate(void *, void *instance, CineModAttrs *, void *) {
  BakeProbe *p = static_cast<BakeProbe *>(instance);
  XObject value = nullptr;
  // Samples attribute 0, which is f0 by the order of the calls in ProbeAlloc. No output is
  // written, since the test looks at the probe and not at f1.
  p->code = XCOM_METHOD(p->eval, EVALUATION_SLOT_BAKESAMPLE, EvalBakeSampleFunc)(p->eval, 0, p->offset,
                                                                                 &p->fraction, &value);
  char text[64] = "";
  if (value)
    ValueObjEncode(value, 0, text, sizeof text);
  // With no value object the text is empty, so a refused sample also wipes the one left by the
  // case before.
  p->sample = text;
  XObjectRelease(value);
}

int32_t ProbeKeep(void *, void *, CineItem *, void *) { return 1; }
void ProbeFree(void *, void *instance) {
  BakeProbe *p = static_cast<BakeProbe *>(instance);
  XObjectRelease(p->eval);
  p->eval = nullptr;
}

const CineMod2Callbacks kProbe = {nullptr, ProbeAlloc, ProbeEvaluate, ProbeKeep, ProbeFree, nullptr,
                                  nullptr, nullptr,    nullptr,       nullptr,   nullptr,   nullptr};

BakeProbe gBakeProbe;  // outlives the test body: the instance goes at tear-down

// A context with a cache of its own at time, evaluated.
CineEval *Private(Cinema *scene, CineAction *action, double time) {
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, action);
  CineEvalSetTime(e, time);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. The caller must destroy the context.
  EXPECT_EQ(CinemaEvaluate(e), 0);
  return e;
}

TEST_F(EvalObjTest, ABakeSampleOnASampleTimeIsThatSampleWithoutFraction) {
  BakeProbe &probe = gBakeProbe;
  ASSERT_EQ(Catch([&] { CineMod2Define("probe.bake", "actp", nullptr, &kProbe, &probe, 0); }), 0);
  {
    // The inner block ends the writer's reference before the first evaluation reads the bake.
    Held w(CineChannelWriteBake(item, kF0, 10.0, 24.0));
    ASSERT_NE(w.object, nullptr);
    // Four samples at 24 a second from 10.0: sample 0 at 10.0 holds 1, sample 1 at 10 + 1/24 holds
    // 2, and so on to sample 3, which holds 4.
    for (const char *text : {"1", "2", "3", "4"}) {
      XObject value = nullptr;
      // Each call hands out the value object of the next sample, which is filled from text and
      // released before the next is asked for.
      ASSERT_EQ(XCOM_METHOD(w.object, 6, KxResult (*)(XObject, XObject *))(w, &value), 0);
      EXPECT_EQ(ValueObjDecode(value, 0, text), 1);
      XObjectRelease(value);
    }
  }
  // The sample wanted is the whole part of (time - 10) x 24, plus the offset. At 10 + 2/24 with
  // offset 1 that is sample 3, value 4. At 10 + 1.25/24 it is sample 1, value 2, with 0.25
  // reported as the fraction and not blended in. Sample 4 and sample -1 do not exist, hence
  // kNotFound.
  struct Case {
    double time;
    int32_t offset;
    KxResult code;
    double fraction;
    double sample;
  } cases[] = {
      {10.0 + 2 / 24.0, 1, 0, 0.0, 4.0},      // on sample 2: the next one
      {10.0 + 2 / 24.0, 0, 0, 0.0, 3.0},
      {10.0 + 1.25 / 24.0, 0, 0, 0.25, 2.0},  // a quarter past sample 1
      {10.0 + 3 / 24.0, 1, kNotFound, 0.0, 0.0},
      {10.0 - 1 / 24.0, 0, kNotFound, 0.0, 0.0},
  };
  for (const Case &c : cases) {
    probe.offset = c.offset;
    probe.code = 1;
    // A new context with its own cache for each case means the modifier must run again; a value
    // cached for an earlier case cannot answer.
    CineEval *e = Private(scene, Edit(), c.time);
    CineEvalChannel(e, item, kF1);
    EXPECT_EQ(probe.code, c.code) << c.time;
    if (c.code == 0) {
      // Times such as 10 + 2/24 are not exact in binary, so the fraction gets a tolerance. The
      // sample is a stored value and is compared exactly.
      EXPECT_NEAR(probe.fraction, c.fraction, 1e-9) << c.time;
      EXPECT_EQ(std::stod(probe.sample), c.sample) << c.time;
    }
    CineEvalDestroy(e);
  }
  // Without a bake on the input there is nothing to sample.
  CineChannelRemoveBake(item, kF0);
  CineEval *e = Private(scene, Edit(), 0.0);
  CineEvalChannel(e, item, kF1);
  // No bake at all is kBadArgument, as opposed to kNotFound for a sample outside an existing bake.
  EXPECT_EQ(probe.code, kBadArgument);
  CineEvalDestroy(e);
}

TEST_F(EvalObjTest, APrepObjectReadsThroughItsContext) {
  ASSERT_EQ(InBlock([&] { CineActionSetString(Edit(), item, kText, "walk"); }), 0);
  CineEval *e = EditAt(2.5);
  EXPECT_STREQ(static_cast<const char *>(CineEvalChannelVal(e, item, kText)), "walk")
      << "an object channel evaluates to a copy of the stored value";
  XObject made = nullptr;
  ASSERT_EQ(Catch([&] { made = CineEvalGeneratePrepObject(e); }), 0);
  Held prep(made);
  ASSERT_NE(made, nullptr);
  auto add = XCOM_METHOD(made, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc);
  // All start at -1, so that an index of 0 can come only from a call that stored it.
  int32_t text = -1, time = -1, f0 = -1, out = -1;
  EXPECT_EQ(add(made, Me(), kText, CINE_MODCHAN_INPUT, &text), 0);
  EXPECT_EQ(XCOM_METHOD(made, EVALUATION_SLOT_ADDTIME, EvalAddTimeFunc)(made, &time), 0);
  EXPECT_EQ(add(made, Me(), kF0, CINE_MODCHAN_INPUT, &f0), 0);
  // A prep object takes inputs alone. The two refused calls must not use up an index either: the
  // count below is still 3.
  EXPECT_EQ(add(made, Me(), kF1, CINE_MODCHAN_OUTPUT, &out), kWrongType);
  EXPECT_EQ(add(made, Me(), kChannels, CINE_MODCHAN_INPUT, &out), kPastChannels);
  EXPECT_EQ(text, 0);
  EXPECT_EQ(time, 1);
  EXPECT_EQ(f0, 2);
  Held attrs(Query(made, ATTRIBUTES_IID_TEXT));
  ASSERT_NE(attrs.object, nullptr);
  EXPECT_EQ(XCOM_METHOD(attrs.object, ATTR_SLOT_COUNT, AttrCountFunc)(attrs), 3);
  auto getText = XCOM_METHOD(attrs.object, ATTR_SLOT_GETTEXT, AttrGetTextFunc);
  char buffer[8];
  EXPECT_EQ(getText(attrs, text, buffer, 4), (KxResult)0x8000001eu) << "no room for the terminator";
  EXPECT_EQ(getText(attrs, text, buffer, 5), 0);
  EXPECT_STREQ(buffer, "walk");
  auto getFloat = XCOM_METHOD(attrs.object, ATTR_SLOT_GETFLT, AttrGetFltFunc);
  double d = 0.0;
  EXPECT_EQ(getFloat(attrs, time, &d), 0);
  // The time attribute reads the time of the context the object was made from, 2.5.
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(getFloat(attrs, f0, &d), 0);
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(getFloat(attrs, 3, &d), kPastChannels);
  XObject value = nullptr;
  EXPECT_EQ(XCOM_METHOD(attrs.object, ATTR_SLOT_VALUE, AttrValueFunc)(attrs, f0, &value, 1), kWrongType);
  // Empties the object but leaves it alive, so the Attributes interface queried earlier stays
  // usable and reports 0.
  CineEvalResetPrepObject(made);
  EXPECT_EQ(XCOM_METHOD(attrs.object, ATTR_SLOT_COUNT, AttrCountFunc)(attrs), 0);
  CineEvalDestroy(e);
}

}  // namespace

namespace {

// The scaler (f1 = 3 f0) as the step of an evaluator from f0 to f1;
// null after a failure.
Evaluator *ScalerEvaluator(Cinema *scene, CineItem *item) {
  Evaluator *ev = nullptr;
  EXPECT_EQ(Catch([&] {
              ev = EvaluatorCreate(scene);
              // Inputs and outputs are numbered apart: f0 is input 0 and f1 is output 0, which is
              // how the callers address them.
              EvaluatorAddChannel(ev, item, kF0, 0);
              EvaluatorAddChannel(ev, item, kF1, EVALUATOR_OUTPUT);
            }),
            0);
  return ev;
}

TEST_F(EvalObjTest, AnEvaluatorStepRunsThePlugInThroughItsOwnObject) {
  ASSERT_EQ(Catch([] { EvalPlugDefineScaler("plug.scale", "actp", "f0", "f1"); }), 0);
  CineEval *e = EditAt(0.0);
  // The scene's own evaluation runs the plug-in first and fills the probe through a "mod.eval"
  // object. The evaluator's step later overwrites the same probe, so these fields must be checked
  // before it runs.
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 1.5) << "three times the default 0.5";
  EvalPlugScalerProbe *probe = EvalPlugScalerProbes();
  EXPECT_STREQ(probe->objectType, "mod.eval");
  EXPECT_EQ(probe->timeStep, 1.0 / TimeGlobalFPS());
  Evaluator *ev = ScalerEvaluator(scene, item);
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  double out = 0.0;
  ASSERT_EQ(Catch([&] {
              double in = 2.0;
              // The input replaces the scene's f0 for this evaluator: 2.0 x 3 = 6.0 comes out,
              // while the scene's cache keeps f1 at 1.5.
              EvaluatorSetInput(ev, 0, &in);
              out = EvaluatorGetOutput(ev, 0);
            }),
            0);
  EXPECT_EQ(out, 6.0);
  EXPECT_STREQ(probe->objectType, "mod.etor");
  EXPECT_EQ(probe->count, 2);
  EXPECT_EQ(probe->pastAttributes, kPastChannels);
  EXPECT_STREQ(probe->typeName, "float");
  // Inside an evaluator step the time step is 0.0, where the scene's run just above reported one
  // frame.
  EXPECT_EQ(probe->timeStep, 0.0);
  EXPECT_EQ(probe->bakeSample, kNotImplemented);
  EXPECT_EQ(probe->setData, 0);
  EXPECT_EQ(probe->dataBack, 1) << "the step's data in its frame";
  EXPECT_EQ(probe->alternate, 0);
  EXPECT_STREQ(probe->alternateType, "eval.cache");
  EXPECT_EQ(probe->setupOverAlternate, (KxResult)0x8000001Bu);
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 1.5) << "the scene's cache is untouched";
  // The frame's data goes with the program; the step's object then refuses.
  int32_t released = probe->released;
  XObject held = probe->held;
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(Catch([&] { EvaluatorDestroy(ev); }), 0);
  EXPECT_EQ(probe->released, released + 1);
  int32_t index = -1;
  EXPECT_EQ(XCOM_METHOD(held, EVALUATION_SLOT_ADDTIME, EvalAddTimeFunc)(held, &index), kBadArgument);
  CineEvalDestroy(e);
}

TEST_F(EvalObjTest, ACacheWriteTellsTheReadersThatKeepDataThere) {
  ASSERT_EQ(Catch([] { EvalPlugDefineScaler("plug.scale", "actp", "f0", "f1"); }), 0);
  CineEval *e = EditAt(0.0);
  // The scaler must have run and kept its data before the write, or there would be no reader to
  // tell.
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 1.5);
  EvalPlugScalerProbe *probe = EvalPlugScalerProbes();
  EXPECT_EQ(probe->setData, 0) << "data kept through the instance's object";
  EXPECT_EQ(probe->told, 0);
  XObject driver = nullptr;
  ASSERT_EQ(Catch([&] { driver = CineEvalGetDriver(e); }), 0);
  Held held(driver);
  EXPECT_EQ(EvalPlugWriteFloat(driver, Me(), kF0, 4.0), 0);
  EXPECT_EQ(probe->told, 1);
  EXPECT_EQ(probe->toldChannel, kF0);
  EXPECT_EQ(probe->toldCode, 0);
  // Telling the reader does not replace invalidation: f1 is computed again from the new input, 3 x
  // 4.0 = 12.0.
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 12.0);
  CineEvalDestroy(e);
}

// While the slow-evaluation flag is set, an initialisation that computes
// its values marks them; one over valid values marks nothing.
TEST_F(EvalObjTest, EvaluatorInitMarksSlowComputations) {
  ASSERT_EQ(Catch([] { EvalPlugDefineScaler("plug.scale", "actp", "f0", "f1"); }), 0);
  Evaluator *ev = ScalerEvaluator(scene, item);
  ASSERT_NE(ev, nullptr);
  CineEval *e = EditAt(2.0);
  // Returns the previous setting, which is put back before the checks so that other tests do not
  // run with the flag set.
  int32_t was = PerformanceKillerCineEvalChannel(1);
  AssertFailDrawEnable(1);
  // Emptied so that the text read next comes from this initialisation alone.
  AssertFailDrawClear();
  EXPECT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  int32_t length = 0;
  const char *text = AssertFailDrawBuffer(&length);
  // The buffer is given with a length and may be null. It is copied before the clear below, which
  // would otherwise take the text away.
  std::string first = text ? std::string(text, (size_t)length) : std::string();
  AssertFailDrawClear();
  // The first initialisation has left its values valid in the context, so this one has nothing to
  // compute and must add no mark.
  EXPECT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  text = AssertFailDrawBuffer(&length);
  std::string second = text ? std::string(text, (size_t)length) : std::string();
  AssertFailDrawClear();
  AssertFailDrawEnable(0);
  PerformanceKillerCineEvalChannel(was);
  EXPECT_NE(first.find("SLOW:"), std::string::npos) << first;
  EXPECT_EQ(second.find("SLOW:"), std::string::npos) << second;
  ASSERT_EQ(Catch([&] { EvaluatorDestroy(ev); }), 0);
  CineEvalDestroy(e);
}

}  // namespace
