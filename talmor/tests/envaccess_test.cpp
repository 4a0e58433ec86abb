// The envelope and key access objects: their answers, read-only objects,
// the value kinds, the key cursor's steps and edits, refused side codes and
// slope-type indices, and objects that outlive their keys or envelope
// (0x80000017, clean under AddressSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "gradtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

const KxResult kNone = KXe_NOTFOUND, kReadOnly = (KxResult)0x80000009u,
               kKind = (KxResult)0x8000001cu, kBad = KXe_BADARG;

// The slots of the two interfaces, called through their tables.
struct EnvObj {
  XObject o;
  KxResult Type() { return XCOM_METHOD(o, 3, KxResult (*)(XObject))(o); }
  XObject Keys() {
    XObject k = nullptr;
    EXPECT_EQ(XCOM_METHOD(o, 4, KxResult (*)(XObject, XObject *))(o, &k), 0);
    return k;
  }
  KxResult Value(double t, double *v) { return XCOM_METHOD(o, 5, KxResult (*)(XObject, double, double *))(o, t, v); }
  KxResult ValueInt(double t, int32_t *v) {
    return XCOM_METHOD(o, 6, KxResult (*)(XObject, double, int32_t *))(o, t, v);
  }
  KxResult Ends(int32_t s) { return XCOM_METHOD(o, 7, KxResult (*)(XObject, int32_t))(o, s); }
  KxResult SetEnds(int32_t b, int32_t m) {
    return XCOM_METHOD(o, 8, KxResult (*)(XObject, int32_t, int32_t))(o, b, m);
  }
  KxResult Clear() { return XCOM_METHOD(o, 9, KxResult (*)(XObject))(o); }
  KxResult Interp() { return XCOM_METHOD(o, 10, KxResult (*)(XObject))(o); }
  KxResult SetInterp(int32_t m) { return XCOM_METHOD(o, 11, KxResult (*)(XObject, int32_t))(o, m); }
};

struct KeyObj {
  XObject o;
  KxResult Call0(int slot) { return XCOM_METHOD(o, slot, KxResult (*)(XObject))(o); }
  KxResult First() { return Call0(3); }
  KxResult Last() { return Call0(4); }
  KxResult Next() { return Call0(5); }
  KxResult Prev() { return Call0(6); }
  KxResult Delete() { return Call0(23); }
  KxResult Find(double t, int32_t m) { return XCOM_METHOD(o, 7, KxResult (*)(XObject, double, int32_t))(o, t, m); }
  KxResult Time(double *t) { return XCOM_METHOD(o, 8, KxResult (*)(XObject, double *))(o, t); }
  KxResult Broken(int32_t *parts, int32_t *active) {
    return XCOM_METHOD(o, 9, KxResult (*)(XObject, int32_t, int32_t *, int32_t *))(o, 0, parts, active);
  }
  KxResult Value(double *v, int32_t side) {
    return XCOM_METHOD(o, 10, KxResult (*)(XObject, double *, int32_t))(o, v, side);
  }
  KxResult ValueInt(int32_t *v, int32_t side) {
    return XCOM_METHOD(o, 11, KxResult (*)(XObject, int32_t *, int32_t))(o, v, side);
  }
  KxResult SlopeType(int32_t *i, int32_t *w, int32_t side) {
    return XCOM_METHOD(o, 12, KxResult (*)(XObject, int32_t *, int32_t *, int32_t))(o, i, w, side);
  }
  KxResult Weight(double *w, int32_t side) {
    return XCOM_METHOD(o, 14, KxResult (*)(XObject, double *, int32_t))(o, w, side);
  }
  KxResult SetTime(double t) { return XCOM_METHOD(o, 15, KxResult (*)(XObject, double))(o, t); }
  KxResult SetValue(double v, int32_t side) {
    return XCOM_METHOD(o, 16, KxResult (*)(XObject, double, int32_t))(o, v, side);
  }
  KxResult SetSlopeType(int32_t i, int32_t side) {
    return XCOM_METHOD(o, 19, KxResult (*)(XObject, int32_t, int32_t))(o, i, side);
  }
  KxResult SetWeight(double w, int32_t reset, int32_t side) {
    return XCOM_METHOD(o, 20, KxResult (*)(XObject, double, int32_t, int32_t))(o, w, reset, side);
  }
  KxResult AddKey(double t, double v) { return XCOM_METHOD(o, 21, KxResult (*)(XObject, double, double))(o, t, v); }
};

class EnvAccess : public ::testing::Test {
 protected:
  void SetUp() override { UndoSysClear(); }
  void TearDown() override { UndoSysClear(); }
};

TEST_F(EnvAccess, EnvelopeObjectAnswersAndRefuses) {
  Env *e = MakeEnv({{0, 1}, {1, 3}}, ENV_INTERP_LINEAR, ENV_BEH_REPEAT, ENV_BEH_OFFSET);
  EnvObj ro{EnvToExport(e, 0)}, rw{EnvToExport(e, 1)};
  double v = -1;
  int32_t iv = -1;
  EXPECT_EQ(ro.Type(), 0);
  EXPECT_EQ(ro.Value(0.5, &v), 0);
  EXPECT_EQ(v, 2.0);
  EXPECT_EQ(ro.ValueInt(0.5, &iv), kKind);
  EXPECT_EQ(iv, -1);
  EXPECT_EQ(ro.Ends(1), ENV_BEH_REPEAT);
  EXPECT_EQ(ro.Ends(0), ENV_BEH_OFFSET);
  EXPECT_EQ(ro.Interp(), ENV_INTERP_LINEAR);
  std::string text = SaveText(e);
  EXPECT_EQ(ro.SetInterp(0), kReadOnly);
  EXPECT_EQ(ro.SetEnds(0, 3), kReadOnly);
  EXPECT_EQ(ro.Clear(), kReadOnly);
  EXPECT_EQ(SaveText(e), text);
  EXPECT_EQ(ro.Interp(), ENV_INTERP_LINEAR);
  {
    UndoScope block;
    EXPECT_EQ(rw.SetEnds(ENV_BEH_RESET, 2), 0);
    EXPECT_EQ(rw.SetInterp(ENV_INTERP_STEPPED), 0);
  }
  EXPECT_EQ(EnvPostBehavior(e), ENV_BEH_RESET);
  EXPECT_EQ(EnvPreBehavior(e), ENV_BEH_REPEAT);
  EXPECT_EQ(EnvInterpolation(e), ENV_INTERP_STEPPED);
  // Outside an undo block the refusal comes back as the object's result.
  EXPECT_EQ(rw.Clear(), UNDO_E_NOBLOCK);
  Env *ints = MakeEnvInt({{0, 4}});
  EnvObj io{EnvToExport(ints, 1)};
  EXPECT_EQ(io.Type(), 1);
  EXPECT_EQ(io.Value(0, &v), kKind);
  EXPECT_EQ(io.ValueInt(0, &iv), 0);
  EXPECT_EQ(iv, 4);
  XObjectRelease(io.o);
  XObjectRelease(ro.o);
  XObjectRelease(rw.o);
  EnvDestroyNoUndo(ints);
  UndoSysClear();
  EnvDestroyNoUndo(e);
}

TEST_F(EnvAccess, KeyCursorSteps) {
  Env *e = MakeEnv({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  EnvObj eo{EnvToExport(e, 1)};
  KeyObj k{eo.Keys()};
  double t = -1;
  EXPECT_EQ(k.Time(&t), kNone);
  EXPECT_EQ(k.Next(), 0); /* from the first key: the second */
  EXPECT_EQ(k.Time(&t), 0);
  EXPECT_EQ(t, 1.0);
  KeyObj k2{eo.Keys()};
  EXPECT_EQ(k2.Prev(), 0);
  EXPECT_EQ(k2.Time(&t), 0);
  EXPECT_EQ(t, 2.0);
  EXPECT_EQ(k.Find(2.0, 1), 0);
  EXPECT_EQ(k.Time(&t), 0);
  EXPECT_EQ(t, 1.0);
  EXPECT_EQ(k.Find(2.0, 2), 0);
  EXPECT_EQ(k.Time(&t), 0);
  EXPECT_EQ(t, 3.0);
  EXPECT_EQ(k.Next(), kNone);
  EXPECT_EQ(k.Time(&t), kNone);
  EXPECT_EQ(k.Find(1.00005, 0), 0);
  EXPECT_EQ(k.Find(1.5, 0), kNone);
  EXPECT_EQ(k.Last(), 0);
  // One key: both steps find nothing.
  Env *one = MakeEnv({{5, 5}});
  EnvObj oo{EnvToExport(one, 1)};
  KeyObj ko{oo.Keys()};
  EXPECT_EQ(ko.Next(), kNone);
  EXPECT_EQ(ko.Prev(), kNone);
  EXPECT_EQ(ko.Time(&t), kNone);
  for (XObject o : {k.o, k2.o, ko.o, eo.o, oo.o})
    XObjectRelease(o);
  EnvDestroyNoUndo(e);
  EnvDestroyNoUndo(one);
}

TEST_F(EnvAccess, KeyCursorEdits) {
  Env *e = MakeEnv({{0, 0}, {1, 1}, {2, 2}});
  EnvObj eo{EnvToExport(e, 1)}, ro{EnvToExport(e, 0)};
  KeyObj k{eo.Keys()}, r{ro.Keys()};
  ASSERT_EQ(k.Find(1.0, 0), 0);
  ASSERT_EQ(r.Find(1.0, 0), 0);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  // Side 1 of an unbroken key: the value breaks, the out side is active.
  EXPECT_EQ(k.SetValue(7.0, 1), 0);
  int32_t parts = -1, active = -1;
  EXPECT_EQ(k.Broken(&parts, &active), 0);
  EXPECT_EQ(parts, ENVKEY_BREAK_VALUE);
  EXPECT_EQ(active, 2);
  double v = 0;
  EXPECT_EQ(k.Value(&v, 1), 0);
  EXPECT_EQ(v, 7.0);
  EXPECT_EQ(k.Value(&v, 0), 0); /* the active side */
  EXPECT_EQ(v, 1.0);
  // Weights broken, then side 3: unified, the in side's weight set, both manual.
  EnvKey *key = EnvGetKey(e, 1.0);
  EXPECT_EQ(k.SetWeight(0.2, 0, 2), 0);
  EXPECT_EQ(key->flags & ENVKEY_BREAK_WEIGHT, (uint32_t)ENVKEY_BREAK_WEIGHT);
  EXPECT_EQ(k.SetWeight(0.3, 0, 3), 0);
  EXPECT_EQ(key->flags & ENVKEY_BREAK_WEIGHT, 0u);
  EXPECT_EQ(key->side[0].weight, 0.3);
  EXPECT_EQ(key->side[0].type & ENV_WEIGHT_MANUAL, (uint32_t)ENV_WEIGHT_MANUAL);
  EXPECT_EQ(key->side[1].type & ENV_WEIGHT_MANUAL, (uint32_t)ENV_WEIGHT_MANUAL);
  int32_t index = -1, wtype = -1;
  EXPECT_EQ(k.SlopeType(&index, &wtype, 1), 0);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(wtype, 1);
  // Out-of-range side codes and slope-type indices are refused unchanged.
  std::string text = SaveText(e);
  EXPECT_EQ(k.SetValue(9.0, 0), kBad);
  EXPECT_EQ(k.SetWeight(1.0, 0, 4), kBad);
  EXPECT_EQ(k.SetSlopeType(8, 1), kBad);
  EXPECT_EQ(k.SetSlopeType(-1, 3), kBad);
  EXPECT_EQ(SaveText(e), text);
  EXPECT_EQ(k.SetSlopeType(1, 3), 0);
  EXPECT_EQ(EnvKeyGetSlopeType(e, key, 1), ENV_SLOPE_AUTO);
  // Read-only cursors read but do not edit.
  EXPECT_EQ(r.SetTime(5.0), kReadOnly);
  EXPECT_EQ(r.Delete(), kReadOnly);
  EXPECT_EQ(r.AddKey(5.0, 1.0), kReadOnly);
  double w = 0;
  EXPECT_EQ(r.Weight(&w, 1), 0);
  EXPECT_GT(w, 0.0);
  int32_t iv = 0;
  EXPECT_EQ(r.ValueInt(&iv, 1), kKind);
  // Deleting through one cursor leaves the other without a key too.
  EXPECT_EQ(k.Delete(), 0);
  double t = 0;
  EXPECT_EQ(k.Time(&t), kNone);
  EXPECT_EQ(r.Time(&t), kNone);
  EXPECT_EQ(k.AddKey(1.5, 4.0), 0);
  EXPECT_EQ(k.Time(&t), 0);
  EXPECT_EQ(t, 1.5);
  UndoBlock_End();
  for (XObject o : {k.o, r.o, eo.o, ro.o})
    XObjectRelease(o);
  UndoSysClear();
  EnvDestroyNoUndo(e);
}

// The units stopped and started again (as between two programs' runs in one
// process): the object model's types are gone, and the access objects of
// the next life are made all the same.
TEST_F(EnvAccess, ObjectsAreMadeInALaterLifeOfTheObjectModel) {
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life);
    if (life) {
      StopGradUnits();
      ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
      ASSERT_EQ(StartGradUnits(), 1);
    }
    Env *e = MakeEnv({{0, 1}, {1, 3}});
    EnvObj eo{EnvToExport(e, 0)};
    ASSERT_NE(eo.o, nullptr);
    double v = -1;
    EXPECT_EQ(eo.Value(0.5, &v), 0);
    EXPECT_EQ(v, 2.0);
    KeyObj k{eo.Keys()};
    ASSERT_NE(k.o, nullptr);
    EXPECT_EQ(k.Last(), 0);
    double t = -1;
    EXPECT_EQ(k.Time(&t), 0);
    EXPECT_EQ(t, 1.0);
    XObjectRelease(k.o);
    XObjectRelease(eo.o);
    EnvDestroyNoUndo(e);
  }
}

TEST_F(EnvAccess, ObjectsOutlivingTheirKeysAndEnvelope) {
  Env *e = MakeEnv({{0, 0}, {1, 1}});
  EnvObj eo{EnvToExport(e, 1)};
  KeyObj k{eo.Keys()};
  ASSERT_EQ(k.First(), 0);
  // Cleared: the current key is gone.
  {
    UndoScope block;
    EnvClearKeys(e);
  }
  UndoSysClear(); /* the keys are freed */
  double t = 0;
  EXPECT_EQ(k.Time(&t), kNone);
  EXPECT_EQ(k.SetValue(1.0, 3), kNone);
  // Loaded over: likewise.
  {
    SuspendScope suspend;
    EnvAddKey(e, 3, 3);
  }
  ASSERT_EQ(k.First(), 0);
  Env *file = MakeEnv({{4, 4}});
  {
    UndoScope block;
    EXPECT_EQ(LoadForm(e, SaveText(file), BLK_FORM_TEXT), 0);
  }
  EnvDestroyNoUndo(file);
  EXPECT_EQ(k.Time(&t), kNone);
  // Destroyed (with undo, the step then dropped): both objects answer 17.
  KeyObj k2{eo.Keys()};
  ASSERT_EQ(k2.First(), 0);
  {
    UndoScope block;
    EnvDestroy(e);
  }
  UndoSysClear();
  double v = 0;
  EXPECT_EQ(eo.Value(0, &v), kNone);
  EXPECT_EQ(eo.Interp(), kNone);
  EXPECT_EQ(eo.Clear(), kNone);
  XObject none = nullptr;
  EXPECT_EQ(XCOM_METHOD(eo.o, 4, KxResult (*)(XObject, XObject *))(eo.o, &none), kNone);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(k2.First(), kNone);
  EXPECT_EQ(k2.Time(&t), kNone);
  EXPECT_EQ(k.AddKey(0, 0), kNone);
  // Without undo as well; releasing the objects afterwards is safe.
  Env *f = MakeEnv({{0, 0}});
  EnvObj fo{EnvToExport(f, 0)};
  KeyObj fk{fo.Keys()};
  EnvDestroyNoUndo(f);
  EXPECT_EQ(fo.Ends(1), kNone);
  EXPECT_EQ(fk.Last(), kNone);
  for (XObject o : {k.o, k2.o, eo.o, fk.o, fo.o})
    XObjectRelease(o);
}

}  // namespace
