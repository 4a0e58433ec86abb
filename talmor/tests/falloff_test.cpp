// Falloff items: what "$fallDef" makes of a raw falloff (a sphere with the
// batch form, a ramp along Y without it) on 10^4 points against numpy:
// strength and invert, the disabled nil falloff, the raw object passed on
// unchanged, a stored gradient, the texture stage of a linked constant
// layer writing "falloffValue"; bounds; the older falloff interface; the
// new item's channels and the default gradient of a falloff made by an edit.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/undo.h>
#include <talmor/dfrm.h>
#include <talmor/grad.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <brevik/hygraph.h>
#include <brevik/matrix4.h>
#include <talmor/psys.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "../dfrm/dfrmint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Raw falloffs: a sphere of radius r about c, w = clamp(1 - |p - c| / r, 0, 1), with the batch
// form and bounds; a ramp w = clamp(y, 0, 1) without the batch form, bounding nothing.
struct RawFalloff {
  bool sphere;
  float c[3], r;
  int32_t batchCalls = 0;
};
RawFalloff *Of(XObject self) { return (RawFalloff *)XObjectCastTrans(self); }
float RawWeight(XObject self, const FVector *p, Vertex *, void *) {
  const RawFalloff *f = Of(self);
  if (!f->sphere)
    return fminf(fmaxf(p->y, 0.0f), 1.0f);
  const float dx = p->x - f->c[0], dy = p->y - f->c[1], dz = p->z - f->c[2];
  return fminf(fmaxf(1.0f - sqrtf(dx * dx + dy * dy + dz * dz) / f->r, 0.0f), 1.0f);
}
KxResult RawBatch(XObject self, const VFarray *p, Vertex *const *, void *const *, float *w, int32_t n) {
  if (!Of(self)->sphere)
    return KXe_NOTIMPL;
  Of(self)->batchCalls++;
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    w[i] = RawWeight(self, &q, nullptr, nullptr);
  }
  return 0;
}
KxResult RawBounds(XObject self, DeformBounds *) { return Of(self)->sphere ? 0 : KXe_NOTIMPL; }
KxResult RawBind(XObject, XObject, const Matrix4 *) { return 0; }
IKxFalloffMethods gRaw = {nullptr, nullptr, nullptr, RawBounds, RawWeight, RawBatch, RawBind};

struct Ref {
  XObject o = nullptr;
  Ref() = default;
  explicit Ref(XObject x) : o(x) {}
  ~Ref() { XObjectRelease(o); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
};

const IKxFalloffMethods *F(XObject f) { return (const IKxFalloffMethods *)f->methods; }

// numpy: the raw weights of the points, then s w + o, times the texture factor t, clamped by
// nothing; a constant gradient g replaces every weight when given (g >= 0).
const char *const kRemap = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
sphere, cx, cy, cz, r, s, o, t, g, n = v[:10]
n = int(n)
p = v[10:10 + 3 * n].reshape(n, 3).astype(np.float32)
if sphere:
    d = np.linalg.norm(p - np.array([cx, cy, cz], dtype=np.float32), axis=1)
    w = np.clip(1 - d / np.float32(r), 0, 1)
else:
    w = np.clip(p[:, 1], 0, 1)
w = (np.float32(s) * w.astype(np.float32) + np.float32(o)) * np.float32(t)
if g >= 0:
    w = np.full(n, g)
print(' '.join(repr(float(x)) for x in w))
)";

class FalloffTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();
    ASSERT_EQ(PSysStartup(), 1);  // the falloff packet and its effect
    ASSERT_EQ(ILocatorStartup(), 1);
    ASSERT_EQ(DeformStartup(), 1);
    ASSERT_EQ(Catch([] {
                if (!XCOMObjectDefined("tst.rawFalloff")) {
                  XCOMDefineObject("tst.rawFalloff", nullptr);
                  XCOMAddInterface("tst.rawFalloff", GUIDLookup(IKX_FALLOFF_IID_TEXT), (XCOMMethod *)&gRaw);
                }
              }),
              0);
    Settle();
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    // Made with undo suspended, so not by a user edit: no default gradient.
    UndoSuspendBegin();
    EXPECT_EQ(InBlock([&] { falloff = CineItemCreate(scene, 26); }), 0);
    UndoSuspendEnd();
    ASSERT_TRUE(falloff);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    for (float &x : xyz)
      x = u(rng);
    for (int i = 0; i < kN; i++)
      px[i] = xyz[3 * i], py[i] = xyz[3 * i + 1], pz[i] = xyz[3 * i + 2];
  }
  void TearDown() override {
    DeformShutdown();
    ILocatorShutdown();
    PSysShutdown();
    ShadeSceneTest::TearDown();
  }
  void SetObject(CineItem *on, int32_t channel, XObject object) {
    ExoType *type = ExoTypeLookup(0, "objref");
    ASSERT_EQ(InBlock([&] {
                void *v = type->alloc(type);
                type->method(type, v, EXO_M_SET, object);
                CineActionSetCustom(setup, on, channel, v);
              }),
              0);
  }
  void Set(int32_t channel, double value, bool integer) {
    ASSERT_EQ(InBlock([&] {
                if (integer)
                  CineActionSetConstantInt(setup, falloff, channel, (int32_t)value);
                else
                  CineActionSetConstant(setup, falloff, channel, value);
              }),
              0);
  }
  // The finished "falloffObj" of the falloff over the raw object (the evaluation's).
  XObject Finished(XObject raw) {
    SetObject(falloff, 29, raw);
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, setup);
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    return (XObject)CineEvalChannelVal(eval, falloff, 29);
  }
  // Batch weights of every point (in runs of 512), and single weights of every point.
  std::vector<double> Batch(XObject f) {
    std::vector<float> w(kN);
    for (int at = 0; at < kN; at += 512) {
      const int n = std::min(512, kN - at);
      const VFarray p = {px + at, py + at, pz + at};
      EXPECT_EQ(F(f)->BatchWeights(f, &p, nullptr, nullptr, w.data() + at, n), 0);
    }
    return std::vector<double>(w.begin(), w.end());
  }
  std::vector<double> Single(XObject f) {
    std::vector<double> w(kN);
    for (int i = 0; i < kN; i++) {
      const FVector p = {px[i], py[i], pz[i]};
      w[i] = F(f)->Weight(f, &p, nullptr, nullptr);
    }
    return w;
  }
  std::vector<double> Oracle(const RawFalloff &raw, double s, double o, double t, double g) {
    std::string in;
    const double head[10] = {raw.sphere ? 1.0 : 0.0, raw.c[0], raw.c[1], raw.c[2], raw.r, s, o, t, g, (double)kN};
    AppendNumbers(&in, head, 10);
    std::vector<double> p(xyz, xyz + 3 * kN);
    AppendNumbers(&in, p.data(), p.size());
    return RunPythonOracle(kRemap, in);
  }
  // The points of the mesh item's evaluated mesh in the current evaluation.
  std::vector<double> Positions(CineItem *mesh) {
    std::vector<double> got;
    EXPECT_EQ(Catch([&] {
                Mesh *m = IMeshGetEvalMesh(mesh, eval);
                for (int32_t i = 0; m; i++) {
                  Vertex *v = MeshVrtByIndex(m, i);
                  if (!v)
                    break;
                  float f[3];
                  MeshVertexPosF(m, v, f);
                  got.insert(got.end(), {f[0], f[1], f[2]});
                }
              }),
              0);
    return got;
  }
  CineItem *Make(int32_t type) {
    CineItem *made = nullptr;
    EXPECT_EQ(InBlock([&] { made = CineItemCreate(scene, type); }), 0);
    return made;
  }

  static constexpr int kN = 10000;
  CineAction *setup = nullptr;
  CineItem *falloff = nullptr;
  float xyz[3 * kN], px[kN], py[kN], pz[kN];
};

void ExpectNear(const std::vector<double> &got, const std::vector<double> &want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], tolerance) << i;
}

TEST_F(FalloffTest, TheItemsChannelsAndTags) {
  EXPECT_EQ(CineLookupType("falloff"), 26);
  EXPECT_TRUE(CineTypeTest(26, 3));
  const char *names[] = {"falloffObj", "deformerObj", "enableFalloff", "enableDeform",
                         "strength",   "invert",      "toolObj",       "gradient"};
  for (int32_t i = 0; i < 8; i++)
    EXPECT_EQ(CineItemLookupChannel(falloff, names[i]), 29 + i) << names[i];
  EXPECT_STREQ(CineTypeGetTag(26, "tool.task", 0), "WGHT");
  EXPECT_STREQ(CineTypeGetTag(26, "tool.order", 0), "\x90");
  EXPECT_STREQ(CineTypeGetTag(26, "shaderContext", 0), "FX");
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, setup);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  EXPECT_EQ(CineEvalChannelInt(eval, falloff, 31), 1);
  EXPECT_EQ(CineEvalChannelInt(eval, falloff, 32), 1);
  EXPECT_EQ(CineEvalChannel(eval, falloff, 33), 1.0);
  EXPECT_EQ(CineEvalChannelInt(eval, falloff, 34), 0);
  EXPECT_EQ(CineEvalChannelVal(eval, falloff, 29), nullptr);  // no raw falloff: no remap either
}

// Strength and invert over both raw falloffs, batch and single weights equal, against numpy;
// the bounds each answers.
TEST_F(FalloffTest, StrengthAndInvertRemapTheRawWeights) {
  const struct {
    bool sphere;
    double strength;
    int32_t invert;
    KxResult bounds;
  } kCases[] = {
      {true, 0.5, 1, (KxResult)0x5500001}, {true, 0.25, 0, 0},   {false, 0.5, 1, (KxResult)0x5500001},
      {false, 2.0, 0, KXe_NOTIMPL},        {true, 1.0, 1, (KxResult)0x5500001},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.sphere ? "sphere" : "ramp") << " strength " << c.strength
                                    << (c.invert ? " inverted" : ""));
    RawFalloff data = {c.sphere, {0.2f, -0.1f, 0.3f}, 1.25f};
    Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
    Set(33, c.strength, false);
    Set(34, c.invert, true);
    XObject f = Finished(raw.o);
    ASSERT_TRUE(f);
    EXPECT_STREQ(XObjectType(f), "falloff.remap");
    const std::vector<double> batch = Batch(f);
    EXPECT_EQ(batch, Single(f));
    const double s = c.invert ? -c.strength : c.strength, o = c.invert ? 1.0 : 0.0;
    ExpectNear(batch, Oracle(data, s, o, 1.0, -1.0), 1e-6);
    DeformBounds b;
    EXPECT_EQ(F(f)->Bounds(f, &b), c.bounds);
  }
}

// Disabled: the nil falloff, weight 0 everywhere and no influence; strength 1 without
// invert, layers or gradient: the raw object itself.
TEST_F(FalloffTest, DisabledGivesNothingAndDefaultsPassTheRawObjectOn) {
  RawFalloff data = {true, {0, 0, 0}, 1.0f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  EXPECT_EQ(Finished(raw.o), raw.o);
  Set(31, 0, true);
  XObject f = Finished(raw.o);
  ASSERT_TRUE(f);
  EXPECT_STREQ(XObjectType(f), "falloff.nil");
  for (double w : Batch(f))
    ASSERT_EQ(w, 0.0);
  for (double w : Single(f))
    ASSERT_EQ(w, 0.0);
  DeformBounds b;
  EXPECT_EQ(F(f)->Bounds(f, &b), (KxResult)0x80000019);
  EXPECT_EQ(F(f)->Bind(f, nullptr, nullptr), KXe_NOTIMPL);
}

// A stored gradient flat at 0.3: every weight becomes 0.3, whatever the raw weight.
TEST_F(FalloffTest, AStoredGradientMapsTheWeights) {
  RawFalloff data = {false, {0, 0, 0}, 1.0f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  ASSERT_EQ(InBlock([&] {
              Grad *grad = CineActionWriteGradient(setup, falloff, 36);
              Env *env = GradGetEnvelope(grad, 0.0);
              EnvClearKeys(env);
              EnvAddKey(env, 0.0, 0.3);
              EnvAddKey(env, 1.0, 0.3);
            }),
            0);
  XObject f = Finished(raw.o);
  ASSERT_TRUE(f);
  EXPECT_STREQ(XObjectType(f), "falloff.remap");
  const std::vector<double> batch = Batch(f);
  EXPECT_EQ(batch, Single(f));
  ExpectNear(batch, Oracle(data, 1.0, 0.0, 1.0, 0.3), 1e-6);
}

// The texture stage: a constant layer linked to the falloff writes 0.5 (then 0.25) through
// "falloffValue", scaling every weight.
TEST_F(FalloffTest, ALinkedLayerScalesTheWeights) {
  RawFalloff data = {true, {0.1f, 0.2f, -0.3f}, 1.5f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  CineItem *layer = ShadeSceneTest::Make(CineLookupType("constant"));
  SetEffect(layer, "falloffValue");
  LinkLoc(layer, falloff);
  EXPECT_EQ(FalloffTextureItem(falloff, nullptr), layer);
  // With the scene's render item the falloff's shader also runs the scene's shader stack.
  const int32_t renderType = CineLookupType("polyRender");
  ASSERT_GT(renderType, 0);
  ASSERT_TRUE(Make(renderType));
  ASSERT_TRUE(CineRenderItem(scene));
  for (double t : {0.5, 0.25}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, layer, TLAYER_CHAN_FIRST, t, 0.0, 0); }), 0);
    Set(33, 0.5, false);
    XObject f = Finished(raw.o);
    ASSERT_TRUE(f);
    EXPECT_STREQ(XObjectType(f), "falloff.remap");
    const std::vector<double> batch = Batch(f);
    EXPECT_EQ(batch, Single(f));
    ExpectNear(batch, Oracle(data, 0.5, 0.0, t, -1.0), 1e-6);
  }
}

// The older interface answers through the falloff interface.
TEST_F(FalloffTest, TheOlderInterfaceAnswersThroughTheFalloff) {
  RawFalloff data = {true, {0, 0, 0}, 2.0f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  Set(33, 0.5, false);
  XObject f = Finished(raw.o);
  ASSERT_TRUE(f);
  Ref old(XObjectQuery(f, GUIDLookup(IKX_FALLOFF1_IID_TEXT)));
  ASSERT_TRUE(old.o);
  typedef float (*WeightFn)(XObject, const FVector *);
  typedef KxResult (*BatchFn)(XObject, const VFarray *, float *, int32_t);
  const FVector p = {1.0f, 0.0f, 0.0f};
  EXPECT_FLOAT_EQ(XCOM_METHOD(old.o, 4, WeightFn)(old.o, &p), 0.25f);
  float x = 0, y = 0, z = 0, w = -1;
  const VFarray one = {&x, &y, &z};
  EXPECT_EQ(XCOM_METHOD(old.o, 5, BatchFn)(old.o, &one, &w, 1), 0);
  EXPECT_FLOAT_EQ(w, 0.5f);
}

// The program stopped and started again (as between two programs' runs in one process):
// the object model's translators are gone, and the deform unit's next start adds the older
// interface's again.
TEST_F(FalloffTest, TheOlderInterfaceAnswersInALaterLifeOfTheObjectModel) {
  TearDown();
  StopSceneProgram();
  ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
  ASSERT_EQ(StartSceneProgram(), 1);
  SetUp();
  RawFalloff data = {true, {0, 0, 0}, 2.0f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  Set(33, 0.5, false);
  XObject f = Finished(raw.o);
  ASSERT_TRUE(f);
  Ref old(XObjectQuery(f, GUIDLookup(IKX_FALLOFF1_IID_TEXT)));
  ASSERT_TRUE(old.o);
  const FVector p = {1.0f, 0.0f, 0.0f};
  EXPECT_FLOAT_EQ(XCOM_METHOD(old.o, 4, float (*)(XObject, const FVector *))(old.o, &p), 0.25f);
}

// A falloff made by an edit gets the two-key gradient in the setup action; one made while
// undo is suspended does not.
TEST_F(FalloffTest, ANewFalloffOfAnEditGetsTheDefaultGradient) {
  // The quiet one holds only the channel's default: one key of 1.0.
  Grad *quiet = CineActionGradient(setup, falloff, 36);
  Env *plain = quiet ? GradGetEnvelope(quiet, 0.0) : nullptr;
  EXPECT_TRUE(!plain || EnvFirstKey(plain) == EnvLastKey(plain));
  CineItem *edited = Make(26);
  Grad *grad = CineActionGradient(setup, edited, 36);
  ASSERT_TRUE(grad);
  Env *env = GradGetEnvelope(grad, 0.0);
  ASSERT_TRUE(env);
  EnvKey *first = EnvFirstKey(env), *last = EnvLastKey(env);
  ASSERT_TRUE(first && last && first != last);
  EXPECT_EQ(EnvKeyTime(first), 0.0);
  EXPECT_EQ(EnvKeyValue(env, first), 0.0);
  EXPECT_EQ(EnvKeyTime(last), 1.0);
  EXPECT_EQ(EnvKeyValue(env, last), 1.0);
  EXPECT_EQ(EnvKeyGetSlopeType(env, first, 0), 4);
  EXPECT_EQ(EnvKeyGetSlopeType(env, last, 1), 2);
  EXPECT_EQ(EnvPreBehavior(env), 5);
  EXPECT_EQ(EnvPostBehavior(env), 5);
  // With that gradient the weights follow its curve: 0 at 0 and 1 at 1.
  RawFalloff data = {true, {0, 0, 0}, 1.0f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  falloff = edited;
  XObject f = Finished(raw.o);
  ASSERT_TRUE(f);
  EXPECT_STREQ(XObjectType(f), "falloff.remap");
  const FVector centre = {0, 0, 0}, outside = {2, 0, 0};
  EXPECT_NEAR(F(f)->Weight(f, &centre, nullptr, nullptr), 1.0, 1e-6);
  EXPECT_NEAR(F(f)->Weight(f, &outside, nullptr, nullptr), 0.0, 1e-6);
}

}  // namespace

namespace {

// numpy: the weights of the sphere about the origin of radius r at the points.
const char *const kSphere = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
r, n = v[:2]
p = v[2:2 + 3 * int(n)].reshape(-1, 3).astype(np.float32)
print(' '.join(repr(float(x)) for x in np.clip(1 - np.linalg.norm(p, axis=1) / np.float32(r), 0, 1)))
)";

// A falloff linked to a mesh is a deformer of its own: its "deformerObj" holds an influence
// weighted by its falloff (numpy) that offsets points by its own motion since setup (one unit
// along Y), times the weight.
TEST_F(FalloffTest, AFalloffLinkedToAMeshInfluencesItByItsOwnMotion) {
  ASSERT_EQ(IMeshStartup(), 1);
  CineItem *mesh = Make(CineLookupType("mesh"));
  ASSERT_TRUE(mesh);
  RawFalloff data = {true, {0, 0, 0}, 1.5f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ExoType *matrix = ExoTypeLookup(EXO_MATRIX4, nullptr);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  EXPECT_EQ(CineEvalChannelVal(eval, falloff, 30), nullptr);  // no mesh linked: no influence
  ASSERT_EQ(InBlock([&] {
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), falloff, mesh);
              Matrix4 *m = (Matrix4 *)matrix->alloc(matrix);
              Matrix4Ident(m);
              m->m[3][1] = 1.0;
              CineActionSetCustom(edit, falloff, XFRM_CHAN_WPOS, m);
            }),
            0);
  SetObject(falloff, 29, raw.o);
  CineEvalDestroy(eval);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  XObject deformer = (XObject)CineEvalChannelVal(eval, falloff, 30);
  ASSERT_TRUE(deformer);
  ASSERT_TRUE(XObjectType(deformer) && !strncmp(XObjectType(deformer), "di.composite", 12)) << XObjectType(deformer);
  Ref influence(XObjectQuery(deformer, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT)));
  ASSERT_TRUE(influence.o);
  const IKxMeshInfluenceMethods *mi = (const IKxMeshInfluenceMethods *)influence.o->methods;
  // Weights are needed (the falloff), points move (the motion), rigidly.
  EXPECT_EQ(mi->Flags(influence.o) & (DFRM_INFL_NOWEIGHTS | DFRM_INFL_NODEFORM), 0u);
  EXPECT_NE(mi->Flags(influence.o) & DFRM_INFL_RIGID, 0u);
  const int n = 500;
  std::vector<double> w(n), p(xyz, xyz + 3 * n);
  for (int i = 0; i < n; i++) {
    const FVector q = {px[i], py[i], pz[i]};
    w[i] = mi->Weight(influence.o, nullptr, &q);
    FVector o = {NAN, NAN, NAN};
    mi->Offset(influence.o, nullptr, 0.5f, &q, &o);
    ASSERT_NEAR(o.x, 0.0, 1e-6) << i;
    ASSERT_NEAR(o.y, 0.5, 1e-6) << i;
    ASSERT_NEAR(o.z, 0.0, 1e-6) << i;
  }
  std::string in;
  const double head[2] = {1.5, (double)n};
  AppendNumbers(&in, head, 2);
  AppendNumbers(&in, p.data(), p.size());
  ExpectNear(w, RunPythonOracle(kSphere, in), 1e-6);
  IMeshShutdown();
}

// numpy: the points of the mesh moved one unit along Y times the falloff's weight, the sphere
// of radius r about the origin remapped by strength s and invert i, at each point's place.
const char *const kMoved = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
r, s, inv, n = v[:4]
p = v[4:4 + 3 * int(n)].reshape(-1, 3).astype(np.float32)
w = np.clip(1 - np.linalg.norm(p, axis=1) / np.float32(r), 0, 1).astype(np.float32)
w = np.float32(-s) * w + np.float32(1) if inv else np.float32(s) * w
q = p.astype(np.float64)
q[:, 1] += w
print(' '.join(repr(float(x)) for x in q.ravel()))
)";

// End to end: a falloff linked to a mesh deforms it when the scene is evaluated, each point
// moved by the falloff's own motion times its remapped weight, at two strengths (one inverted),
// and with the strength keyed over two frames.
TEST_F(FalloffTest, ALinkedFalloffDeformsItsMeshWhenEvaluated) {
  ASSERT_EQ(IMeshStartup(), 1);
  CineItem *root = SceneItem(scene) ? SceneItem(scene) : Make(48);
  ASSERT_TRUE(root);
  CineItem *mesh = Make(CineLookupType("mesh"));
  ASSERT_TRUE(mesh);
  RawFalloff data = {true, {0, 0, 0}, 1.5f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ExoType *matrix = ExoTypeLookup(EXO_MATRIX4, nullptr);
  Mesh *base = MeshCreate();
  std::vector<double> p;
  for (int i = 0; i < 300; i++) {
    const double q[3] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    Vertex *v = MeshNewVertex(base, q);
    float f[3];
    MeshVertexPosF(base, v, f);
    p.insert(p.end(), {f[0], f[1], f[2]});
  }
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(edit, mesh, 38, base);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformTree")), falloff, root);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), falloff, mesh);
              Matrix4 *m = (Matrix4 *)matrix->alloc(matrix);
              Matrix4Ident(m);
              m->m[3][1] = 1.0;
              CineActionSetCustom(edit, falloff, XFRM_CHAN_WPOS, m);
            }),
            0);
  SetObject(falloff, 29, raw.o);
  Ord chain;
  OrdInit(&chain);
  DeformerMeshDeformList(mesh, &chain);
  EXPECT_EQ(chain.count, 1u);
  EXPECT_EQ(chain.count ? chain.elements[0] : nullptr, (void *)falloff);
  OrdFree(&chain);
  const struct {
    double strength;
    int32_t invert;
  } kCases[] = {{0.5, 0}, {0.75, 1}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "strength " << c.strength << (c.invert ? " inverted" : ""));
    Set(33, c.strength, false);
    Set(34, c.invert, true);
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, edit);
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    const std::vector<double> got = Positions(mesh);
    std::string in;
    const double head[4] = {1.5, c.strength, (double)c.invert, (double)(p.size() / 3)};
    AppendNumbers(&in, head, 4);
    AppendNumbers(&in, p.data(), p.size());
    ExpectNear(got, RunPythonOracle(kMoved, in), 1e-5);
  }
  // The strength keyed 0.25 at frame 0 and 1.0 at frame 1: one evaluation moves the points by
  // each frame's weights in turn, and by the first frame's again when it returns there.
  Set(34, 0, true);
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(edit, falloff, 33, 0.25, 0.0, 0);
              CineActionSetValue(edit, falloff, 33, 1.0, 1.0, 0);
            }),
            0);
  CineEvalDestroy(eval);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  for (const double frame : {0.0, 1.0, 0.0}) {
    SCOPED_TRACE(testing::Message() << "keyed strength at frame " << frame);
    CineEvalSetTime(eval, frame);
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    std::string in;
    const double head[4] = {1.5, frame == 0.0 ? 0.25 : 1.0, 0.0, (double)(p.size() / 3)};
    AppendNumbers(&in, head, 4);
    AppendNumbers(&in, p.data(), p.size());
    ExpectNear(Positions(mesh), RunPythonOracle(kMoved, in), 1e-5);
  }
  CineEvalDestroy(eval);
  eval = nullptr;
  IMeshShutdown();
}

}  // namespace

namespace {

// A texture locator shaped by a falloff item reads the falloff's object out of its channel's
// value; the record of its filter holds that object (a reference the record gives back).
TEST_F(FalloffTest, ATextureLocatorTakesTheObjectsOfItsFalloffs) {
  ASSERT_EQ(TxtrStartup(), 1);
  ASSERT_EQ(ForceStartup(), 1);  // the "forceFalloff" graph
  Settle();
  CineItem *locator = Make(CineLookupType("txtrLocator"));
  ASSERT_TRUE(locator);
  RawFalloff data = {true, {0, 0, 0}, 1.0f};
  Ref raw(XObjectAllocate("tst.rawFalloff", &data, GUIDLookup(IKX_FALLOFF_IID_TEXT)));
  SetObject(falloff, 29, raw.o);
  HyGraph *graph = CinemaGraphHyGraph(CinemaGraphLookup(scene, "forceFalloff"));
  ASSERT_TRUE(graph);
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(graph, falloff, locator); }), 0);
  auto count = [](XObject o) {
    const int32_t n = XCOM_METHOD(o, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(o);
    XObjectRelease(o);
    return n - 1;
  };
  const int32_t before = count(raw.o);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, setup);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  ASSERT_TRUE(CineEvalChannelVal(eval, locator, CineItemLookupChannel(locator, "stack")));
  ASSERT_EQ(CineEvalChannelVal(eval, falloff, 29), raw.o);  // nothing remaps it
  // The locator's filter record holds the object among the others that do.
  EXPECT_GT(count(raw.o), before + 1);
  CineEvalDestroy(eval);
  eval = nullptr;
  ForceShutdown();
  TxtrShutdown();
}

}  // namespace
