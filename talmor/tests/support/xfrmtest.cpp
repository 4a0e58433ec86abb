/*
 * Builds a scene for transform tests, edits it inside blocks and reads back evaluated matrices.
 * SetUp registers graphs, transforms and modifiers before it creates the scene the helpers share.
 * The setters write to the setup action, and Channel reads results through a new evaluation from
 * Eval. TearDown destroys those evaluations before the base fixture finishes.
 */
#include "xfrmtest.h"

#include <math.h>
#include <string.h>

#include <brevik/port.h>


Mat4 ToMat(const Matrix4 &m) {
  Mat4 a;
  // Relies on Matrix4 being 16 doubles stored row by row: m[3][1] lands at index 4 * 3 + 1 = 13.
  memcpy(a.data(), &m, sizeof m);
  return a;
}

Matrix4 FromMat(const Mat4 &a) {
  Matrix4 m;
  memcpy(&m, a.data(), sizeof m);
  return m;
}

std::array<double, 3> Apply(const Matrix4 &m, double x, double y, double z) {
  Vector p = {x, y, z}, out;
  Matrix4Multiply(&out, &m, &p);
  return {out.x, out.y, out.z};
}

double MaxDiff(const Matrix4 &a, const Matrix4 &b) {
  double d = 0;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      d = fmax(d, fabs(a.m[r][c] - b.m[r][c]));
  return d;
}

void XfrmTest::Listener(void *key, void *clientData, uint32_t event, uint64_t data) {
  XfrmCinemaDbEvent(key, static_cast<Cinema *>(clientData), event, reinterpret_cast<void *>(data));
}

void XfrmTest::SetUp() {
  SceneTest::SetUp();
  ASSERT_EQ(Catch([] {
              CinemaGraphDefault("chanLinks", CINE_GRAPH_CHANNELS);
              CinemaGraphDefault("deformers", CINE_GRAPH_ITEMS);
              XfrmRegisterGraphs();
              XfrmRegisterTransforms();
              XfrmRegisterWorldModifiers();
            }),
            0);
  locType = DefineType("xfrmTestLoc", 0, XFRM_TYPE_CORE);
  ASSERT_GT(locType, 0);
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  ASSERT_NE(XfrmCoreGraph(scene), nullptr);
  ASSERT_NE(XfrmLocalGraph(scene), nullptr);
  // Attached last, so the listener gets no events from creating the scene; TearDown detaches by
  // the same key, this.
  GlobalPortAttach(CINE_DB_PORT, this, Listener);
}

void XfrmTest::TearDown() {
  for (CineEval *e : evals_)
    CineEvalDestroy(e);
  evals_.clear();
  GlobalPortDetach(CINE_DB_PORT, this);
  // These settings belong to no scene, so a test's change would otherwise carry over into the next
  // test.
  XfrmSetAutoTransforms(0);
  XfrmSetDefaultRotationOrder(4);
  SceneTest::TearDown();
}

CineItem *XfrmTest::NewLocator() {
  CineItem *made = nullptr;
  // ASSERT needs a void function, so a failure is only recorded and the caller may get null.
  EXPECT_EQ(InBlock([&] { made = CineItemCreate(scene, locType); }), 0);
  return made;
}

std::vector<CineItem *> XfrmTest::Stack(CineItem *owner) const {
  Ord list;
  OrdInit(&list);
  XfrmGetTransformArray(owner, &list);
  std::vector<CineItem *> out;
  for (uint32_t i = 0; i < list.count; i++)
    out.push_back(static_cast<CineItem *>(list.elements[i]));
  OrdFree(&list);
  return out;
}

void XfrmTest::SetFloat(CineItem *on, int32_t channel, double value) {
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Setup(), on, channel, value); }), 0);
}

// Uses three blocks; a failed one does not stop the next, because ASSERT leaves only SetFloat.
void XfrmTest::SetVec(CineItem *on, double x, double y, double z) {
  SetFloat(on, XFRM_CHAN_X, x);
  SetFloat(on, XFRM_CHAN_Y, y);
  SetFloat(on, XFRM_CHAN_Z, z);
}

void XfrmTest::SetInt(CineItem *on, int32_t channel, int32_t value) {
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Setup(), on, channel, value); }), 0);
}

void XfrmTest::SetMatrix(CineItem *on, int32_t channel, const Matrix4 &m) {
  ASSERT_EQ(InBlock([&] {
              Matrix4 *v = static_cast<Matrix4 *>(CineActionWriteCustom(Setup(), on, channel));
              // On null this leaves only the lambda, skipping the write.
              ASSERT_NE(v, nullptr);
              *v = m;
            }),
            0);
}

CineEval *XfrmTest::Eval() {
  CineEval *e = CineEvalCreate(scene);
  CineEvalSetAction(e, Setup());
  CineEvalSetTime(e, 0.0);
  EXPECT_EQ(CinemaEvaluate(e), 0);
  evals_.push_back(e);
  return e;
}

Matrix4 XfrmTest::Channel(CineItem *on, int32_t channel) {
  Matrix4 m;
  // Evaluates anew on each call, so edits made since the last read are seen.
  const Matrix4 *v = static_cast<const Matrix4 *>(CineEvalChannelVal(Eval(), on, channel));
  EXPECT_NE(v, nullptr);
  if (v)
    m = *v;
  else
    Matrix4Ident(&m);
  return m;
}

CineItem *XfrmTest::Add(CineItem *owner, XfrmStdKind kind) {
  CineItem *x = nullptr;
  EXPECT_EQ(InBlock([&] { x = XfrmAddStdTransform(owner, kind); }), 0);
  return x;
}
