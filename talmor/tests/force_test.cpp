// Force items: the particle filter over fixture forces on particle chunks
// (batch and per-particle forms against numpy sums, the features each kind
// of force asks for, torques), the scaled force's strength, torque, invert
// and falloff weights, the nil force of a disabled item, "$forceDef" on a
// scene, and the counted start with its allocation-failure sweep.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <talmor/dfrm.h>
#include <talmor/iloc.h>
#include <talmor/psys.h>
#include <talmor/vertex.h>

#include "../dfrm/dfrmint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "dbcapture.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// ---- Fixture forces -----------------------------------------------------------------------------
// f = (2 p.x + v.y, p.y - m, 100 + p.z), each term only when the flags read it; torque
// t = (p.z, w.x, 1) with w the angular velocity (0 without velocity).
struct TestForce {
  uint32_t flags = 0;
  bool batch = true;
  int32_t batchCalls = 0, singleCalls = 0;
};
TestForce *Of(XObject self) { return (TestForce *)XObjectCastTrans(self); }

FVector F(const TestForce *t, FVector p, FVector v, float m) {
  const bool vel = t->flags & FORCE_READS_VELOCITY, mass = t->flags & FORCE_READS_MASS;
  return FVector{2 * p.x + (vel ? v.y : 0.0f), p.y - (mass ? m : 0.0f), 100.0f + p.z};
}
uint32_t TFlags(XObject self) { return Of(self)->flags; }
KxResult TForce(XObject self, const FVector *p, FVector *f) {
  Of(self)->singleCalls++;
  *f = F(Of(self), *p, {0, 0, 0}, 0);
  return 0;
}
KxResult TForceVel(XObject self, const FVector *p, const FVector *v, FVector *f) {
  Of(self)->singleCalls++;
  *f = F(Of(self), *p, *v, 0);
  return 0;
}
KxResult TForceMass(XObject self, const FVector *p, float m, FVector *f) {
  Of(self)->singleCalls++;
  *f = F(Of(self), *p, {0, 0, 0}, m);
  return 0;
}
KxResult TForceVelMass(XObject self, const FVector *p, const FVector *v, float m, FVector *f) {
  Of(self)->singleCalls++;
  *f = F(Of(self), *p, *v, m);
  return 0;
}
KxResult TBatchTorque(XObject self, const VFarray *p, const VFarray *v, const VFarray *w, const float *m,
                      VFarray *f, VFarray *t, int32_t n) {
  TestForce *tf = Of(self);
  if (!tf->batch)
    return KXe_NOTIMPL;
  tf->batchCalls++;
  EXPECT_LE(n, FORCE_BATCH_MAX);
  for (int32_t i = 0; i < n; i++) {
    const FVector pi = {p->x[i], p->y[i], p->z[i]};
    const FVector vi = v ? FVector{v->x[i], v->y[i], v->z[i]} : FVector{0, 0, 0};
    const FVector r = F(tf, pi, vi, m ? m[i] : 0.0f);
    f->x[i] = r.x, f->y[i] = r.y, f->z[i] = r.z;
    if (t)
      t->x[i] = pi.z, t->y[i] = w ? w->x[i] : 0.0f, t->z[i] = 1.0f;
  }
  return 0;
}
KxResult TBatch(XObject self, const VFarray *p, const VFarray *v, const float *m, VFarray *f, int32_t n) {
  return TBatchTorque(self, p, v, nullptr, m, f, nullptr, n);
}
IKxForceMethods gTestForce = {nullptr, nullptr,    nullptr,    TFlags, TForce, TForceVel, TForceMass,
                              TForceVelMass, TBatch, TBatchTorque};

// Fixture falloffs: a constant with the batch form, and a ramp w = clamp(x, 0, 1) without it.
struct TestFalloff {
  float constant;
  bool ramp;
};
float FWeight(XObject self, const FVector *p, Vertex *, void *) {
  const TestFalloff *f = (const TestFalloff *)XObjectCastTrans(self);
  return f->ramp ? fminf(fmaxf(p->x, 0.0f), 1.0f) : f->constant;
}
KxResult FBatch(XObject self, const VFarray *p, Vertex *const *, void *const *, float *w, int32_t n) {
  const TestFalloff *f = (const TestFalloff *)XObjectCastTrans(self);
  if (f->ramp)
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++)
    w[i] = f->constant;
  (void)p;
  return 0;
}
KxResult FBounds(XObject, DeformBounds *) { return KXe_NOTIMPL; }
KxResult FBind(XObject, XObject, const Matrix4 *) { return 0; }
IKxFalloffMethods gTestFalloff = {nullptr, nullptr, nullptr, FBounds, FWeight, FBatch, FBind};

void DefineFixtures() {
  if (XCOMObjectDefined("tst.force"))
    return;
  XCOMDefineObject("tst.force", nullptr);
  XCOMAddInterface("tst.force", GUIDLookup(IKX_FORCE_IID_TEXT), (XCOMMethod *)&gTestForce);
  XCOMDefineObject("tst.falloff", nullptr);
  XCOMAddInterface("tst.falloff", GUIDLookup(IKX_FALLOFF_IID_TEXT), (XCOMMethod *)&gTestFalloff);
}

struct Ref {
  XObject o = nullptr;
  Ref() = default;
  explicit Ref(XObject x) : o(x) {}
  ~Ref() { XObjectRelease(o); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
};

const ParticleFilterMethods *Filter(XObject f) { return (const ParticleFilterMethods *)f->methods; }

// A chunk of particles laid out as the filter's feature list says: one float run per word.
struct Chunk {
  std::vector<std::vector<float>> words;
  std::vector<float *> runs;
  std::map<std::string, int32_t> at;  // feature -> first word
  int32_t n = 0;

  Chunk(XObject vertex, int32_t count, uint32_t seed) : n(count) {
    if (!vertex)
      return;
    typedef int32_t (*CountFn)(XObject);
    typedef KxResult (*IndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);
    const int32_t entries = XCOM_METHOD(vertex, TVERTEX_SLOT_COUNT, CountFn)(vertex);
    const int32_t size = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, CountFn)(vertex);
    for (int32_t e = 0; e < entries; e++) {
      uint32_t code = 0, offset = 0;
      const char *name = nullptr;
      XCOM_METHOD(vertex, TVERTEX_SLOT_INDEX, IndexFn)(vertex, e, &code, &name, &offset);
      at[name] = (int32_t)offset;
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    words.assign(size, std::vector<float>(count));
    for (auto &w : words)
      for (float &x : w)
        x = u(rng);
    for (auto &w : words)
      runs.push_back(w.data());
  }
  bool Has(const char *f) const { return at.count(f) != 0; }
  float Get(const char *f, int c, int i) const { return words[at.at(f) + c][i]; }
  std::vector<double> Feature(const char *f, int dims) const {
    std::vector<double> out;
    for (int i = 0; i < n; i++)
      for (int c = 0; c < dims; c++)
        out.push_back(Has(f) ? Get(f, c, i) : 0.0);
    return out;
  }
};

// numpy: force + 0.01 * (2 px + vy, py - m, 100 + pz) * k, k a scale per particle, from the
// chunk's arrays (velocity and mass zero where the force does not read them).
const char *const kForceSums = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(v[0]); rest = v[1:]
p = rest[:3*n].reshape(n, 3); rest = rest[3*n:]
vel = rest[:3*n].reshape(n, 3); rest = rest[3*n:]
m = rest[:n]; rest = rest[n:]
f0 = rest[:3*n].reshape(n, 3); rest = rest[3*n:]
k = rest[:n]
p, vel, m, f0, k = (a.astype(np.float32) for a in (p, vel, m, f0, k))
f = np.stack([2*p[:, 0] + vel[:, 1], p[:, 1] - m, 100 + p[:, 2]], axis=1) * k[:, None]
print(' '.join(repr(float(x)) for x in (f0 + np.float32(0.01) * f).ravel()))
)";

class ForceTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(PSysStartup(), 1);  // the particle features the filters ask for
    ASSERT_EQ(ForceStartup(), 1);
    // Falloff items as the force sees them: type 26, a locator, "falloffObj" at channel 29.
    ASSERT_EQ(Catch([] {
                DefineFixtures();
                CinePackageDefine("tst.falloffItem");
                CinePackageAddChannel("tst.falloffItem", CINE_CHANNEL("falloffObj", 0, "objref"),
                                      CINE_VALUETYPE(0, NULL), CINE_INTERNAL, CINE_CHANNEL_END);
                CineDefineType(26, 3, "tst.falloffItem");
              }),
              0);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    item = Make(25);
    ASSERT_TRUE(item);
  }
  void TearDown() override {
    for (CineEval *e : evals)
      CineEvalDestroy(e);
    evals.clear();
    ForceShutdown();
    PSysShutdown();
    SceneTest::TearDown();
  }
  CineItem *Make(int32_t type) {
    CineItem *made = nullptr;
    EXPECT_EQ(InBlock([&] { made = CineItemCreate(scene, type); }), 0);
    return made;
  }
  XObject NewForce(TestForce *data) { return XObjectAllocate("tst.force", data, GUIDLookup(IKX_FORCE_IID_TEXT)); }
  XObject NewFalloff(TestFalloff *data) {
    return XObjectAllocate("tst.falloff", data, GUIDLookup(IKX_FALLOFF_IID_TEXT));
  }
  // Stores an "objref" value holding the object for the item's channel in the setup action.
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
                  CineActionSetConstantInt(setup, item, channel, (int32_t)value);
                else
                  CineActionSetConstant(setup, item, channel, value);
              }),
              0);
  }
  // The item's settings: enable, invert, strength, torque.
  void Settings(int32_t enable, int32_t invert, double strength, double torque) {
    Set(31, enable, true);
    Set(34, invert, true);
    Set(32, strength, false);
    Set(33, torque, false);
  }
  // A falloff item holding the object, linked to the force.
  CineItem *AddFalloff(XObject object) {
    CineItem *falloff = Make(26);
    SetObject(falloff, 29, object);
    EXPECT_EQ(InBlock([&] {
                HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "forceFalloff")), falloff, item);
              }),
              0);
    return falloff;
  }
  CineEval *Evaluate() {
    CineEval *eval = nullptr;
    EXPECT_EQ(Catch([&] {
                eval = CineEvalCreate(scene);
                CineEvalSetAction(eval, setup);
              }),
              0);
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    evals.push_back(eval);
    return eval;
  }
  // The item's filter over the raw force under the current settings (the evaluation's).
  XObject FilterOf(XObject raw) {
    SetObject(item, 29, raw);
    CineEval *eval = Evaluate();
    force = (XObject)CineEvalChannelVal(eval, item, 29);
    XObject filter = (XObject)CineEvalChannelVal(eval, item, 30);
    EXPECT_TRUE(filter && XObjectType(filter) && !strcmp(XObjectType(filter), "filt.force"));
    return filter;
  }
  // Runs the item's filter over a chunk; the chunk after it.
  Chunk Run(XObject raw, int32_t count, KxResult want = 0) {
    XObject filter = FilterOf(raw);
    if (!filter)
      return Chunk(nullptr, 0, 0);
    XObject vertex = Filter(filter)->FeatureList(filter, nullptr);
    EXPECT_TRUE(vertex);
    EXPECT_EQ(Filter(filter)->Flags(filter), 0x21u);
    EXPECT_EQ(Filter(filter)->StepBegin(filter, filter, 1.0 / 24), 0);
    Chunk chunk(vertex, count, 7);
    original = chunk.words;
    EXPECT_EQ(Filter(filter)->ChunkOperation(filter, 0x20, chunk.runs.data(), nullptr, 0, count), want);
    return chunk;
  }
  Chunk Before(const Chunk &after) const {
    Chunk before = after;
    before.words = original;
    return before;
  }
  // The numpy sums for the chunk as it was before the run, each force scaled by k.
  std::vector<double> Expected(const Chunk &after, uint32_t flags, const std::vector<double> &k) {
    const Chunk before = Before(after);
    std::string in;
    const double n = after.n;
    AppendNumbers(&in, &n, 1);
    std::vector<double> p = before.Feature("pos", 3), v = before.Feature("vel", 3), m = before.Feature("mass", 1),
                        f = before.Feature("force", 3);
    if (!(flags & FORCE_READS_VELOCITY))
      v.assign(v.size(), 0.0);
    if (!(flags & FORCE_READS_MASS))
      m.assign(m.size(), 0.0);
    const std::vector<const std::vector<double> *> all = {&p, &v, &m, &f, &k};
    for (const std::vector<double> *a : all)
      AppendNumbers(&in, a->data(), a->size());
    return RunPythonOracle(kForceSums, in);
  }
  Cinema *scene = nullptr;
  CineAction *setup = nullptr;
  CineItem *item = nullptr;
  XObject force = nullptr;  // the item's "forceObj" at the last evaluation
  std::vector<CineEval *> evals;
  std::vector<std::vector<float>> original;
};

void ExpectNear(const std::vector<double> &got, const std::vector<double> &want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], tolerance) << i;
}

const IKxForceMethods *ForceMethods(XObject f) { return (const IKxForceMethods *)f->methods; }

TEST_F(ForceTest, TheTypeItsChannelsAndTags) {
  EXPECT_EQ(CineLookupType("force.root"), 25);
  EXPECT_TRUE(CineTypeTest(25, 3));
  EXPECT_STREQ(CineTypeGetTag(25, "particleFilter.channel", 0), "filterObj");
  EXPECT_STREQ(CineTypeGetTag(25, "pkg.createCmd", 0), "-");
  const char *names[] = {"forceObj", "filterObj", "enable", "strength", "torque", "invert"};
  for (int32_t i = 0; i < 6; i++)
    EXPECT_EQ(CineItemLookupChannel(item, names[i]), 29 + i) << names[i];
  CineEval *eval = Evaluate();
  EXPECT_EQ(CineEvalChannelInt(eval, item, 31), 1);
  EXPECT_EQ(CineEvalChannel(eval, item, 32), 1.0);
  EXPECT_EQ(CineEvalChannel(eval, item, 33), 1.0);
  EXPECT_EQ(CineEvalChannelInt(eval, item, 34), 0);
  // No raw force: neither a scaled force nor a filter.
  EXPECT_EQ(CineEvalChannelVal(eval, item, 29), nullptr);
  EXPECT_EQ(CineEvalChannelVal(eval, item, 30), nullptr);
}

// Every kind of force, batch and per particle: the features the filter asks for, the sums
// added to "force" (over three batches), and the torques written into "torque".
TEST_F(ForceTest, TheFilterAddsAHundredthOfEachForceThroughBatchOrSingleForms) {
  const struct {
    uint32_t flags;
    bool batch;
    std::vector<std::string> features;
  } kCases[] = {
      {0, true, {"force", "pos"}},
      {0, false, {"force", "pos"}},
      {FORCE_READS_VELOCITY, true, {"force", "pos", "vel"}},
      {FORCE_READS_VELOCITY, false, {"force", "pos", "vel"}},
      {FORCE_READS_MASS, false, {"force", "pos", "mass"}},
      {FORCE_READS_VELOCITY | FORCE_READS_MASS, true, {"force", "pos", "vel", "mass"}},
      {FORCE_READS_VELOCITY | FORCE_READS_MASS, false, {"force", "pos", "vel", "mass"}},
      {FORCE_MAKES_TORQUE, true, {"force", "pos", "torque"}},
      {FORCE_MAKES_TORQUE | FORCE_READS_VELOCITY, true, {"force", "pos", "vel", "torque", "angVel"}},
      // A torque force without the batch form still gets its forces; the torques stay.
      {FORCE_MAKES_TORQUE | FORCE_READS_MASS, false, {"force", "pos", "mass", "torque"}},
  };
  const int32_t n = 1300;
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.batch ? " batch" : " single"));
    TestForce data;
    data.flags = c.flags;
    data.batch = c.batch;
    Ref raw(NewForce(&data));
    Chunk chunk = Run(raw.o, n);
    EXPECT_EQ(force, raw.o);  // the defaults keep the raw force
    std::vector<std::string> have;
    for (const auto &f : chunk.at)
      have.push_back(f.first);
    std::vector<std::string> want = c.features;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want);
    EXPECT_EQ(data.batchCalls, c.batch ? 3 : 0);
    EXPECT_EQ(data.singleCalls, c.batch ? 0 : n);
    ExpectNear(chunk.Feature("force", 3), Expected(chunk, c.flags, std::vector<double>(n, 1.0)), 1e-5);
    if (c.flags & FORCE_MAKES_TORQUE) {
      const Chunk before = Before(chunk);
      for (int i = 0; i < n; i += 97) {
        const float pz = before.Get("pos", 2, i);
        const float wx = chunk.Has("angVel") ? before.Get("angVel", 0, i) : 0.0f;
        EXPECT_EQ(chunk.Get("torque", 0, i), c.batch ? pz : before.Get("torque", 0, i)) << i;
        EXPECT_EQ(chunk.Get("torque", 1, i), c.batch ? wx : before.Get("torque", 1, i)) << i;
      }
    }
  }
}

// A force that fails passes its code on; no particle is touched by the failing batch.
TEST_F(ForceTest, AFailingForceFailsTheChunk) {
  struct Failing {
    static KxResult Batch(XObject, const VFarray *, const VFarray *, const float *, VFarray *, int32_t) {
      return KXe_NOTFOUND;
    }
  };
  static IKxForceMethods methods = gTestForce;
  methods.Batch = Failing::Batch;
  if (!XCOMObjectDefined("tst.failForce")) {
    XCOMDefineObject("tst.failForce", nullptr);
    XCOMAddInterface("tst.failForce", GUIDLookup(IKX_FORCE_IID_TEXT), (XCOMMethod *)&methods);
  }
  TestForce data;
  Ref raw(XObjectAllocate("tst.failForce", &data, GUIDLookup(IKX_FORCE_IID_TEXT)));
  Chunk chunk = Run(raw.o, 40, KXe_NOTFOUND);
  EXPECT_EQ(chunk.words, original);
  EXPECT_EQ(data.singleCalls, 0);
}

// Strength, invert and linked falloffs: the sums against numpy, batch and per particle, and
// the closed forms of a 100-unit force at a particle where the ramp falloff gives 0.5: 1.0
// added at strength 1, 0.75 x strength with falloffs 0.25 and 0.5, -0.5 with invert at 0.5.
TEST_F(ForceTest, TheScaledForceFollowsStrengthInvertAndTheSummedFalloffs) {
  TestFalloff quarter = {0.25f, false}, ramp = {0.0f, true};
  Ref a(NewFalloff(&quarter)), b(NewFalloff(&ramp));
  const struct {
    double strength;
    int32_t invert, falloffs;
    bool batch;
    float z;  // what the force at (0.5, 0, 0) adds to "force".z
  } kCases[] = {
      {0.5, 0, 0, true, 0.5f}, {0.5, 1, 0, true, -0.5f}, {0.5, 1, 0, false, -0.5f}, {1.0, 0, 1, true, 0.25f},
      {2.0, 0, 2, true, 1.5f}, {2.0, 0, 2, false, 1.5f}, {1.0, 0, 2, true, 0.75f},
  };
  const int32_t n = 600;
  std::vector<CineItem *> falloffs;
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "strength " << c.strength << (c.invert ? " inverted, " : ", ")
                                    << c.falloffs << " falloffs" << (c.batch ? " batch" : " single"));
    while ((int32_t)falloffs.size() < c.falloffs)
      falloffs.push_back(AddFalloff(falloffs.empty() ? a.o : b.o));
    ASSERT_EQ((int32_t)falloffs.size(), c.falloffs);
    Settings(1, c.invert, c.strength, 1.0);
    TestForce data;
    data.batch = c.batch;
    Ref raw(NewForce(&data));
    Chunk chunk = Run(raw.o, n);
    ASSERT_TRUE(force);
    EXPECT_STREQ(XObjectType(force), "force.scale");
    EXPECT_EQ(ForceMethods(force)->Flags(force), 0u);
    const Chunk before = Before(chunk);
    std::vector<double> k(n);
    for (int i = 0; i < n; i++) {
      double sum = c.falloffs ? 0.25 : 1.0;
      if (c.falloffs > 1)
        sum += fmin(fmax(before.Get("pos", 0, i), 0.0), 1.0);
      k[i] = sum * c.strength * (c.invert ? -1 : 1);
    }
    ExpectNear(chunk.Feature("force", 3), Expected(chunk, 0, k), 2e-5);
    const FVector p = {0.5f, 0.0f, -0.0f};
    FVector f;
    ASSERT_EQ(ForceMethods(force)->Force(force, &p, &f), 0);
    EXPECT_FLOAT_EQ(f.z * 0.01f, c.z);
  }
}

// Torques follow the torque scale and the falloffs, forces the strength.
TEST_F(ForceTest, TheScaledBatchWithTorqueScalesTorquesByTheTorqueScale) {
  TestFalloff half = {0.5f, false};
  Ref f(NewFalloff(&half));
  AddFalloff(f.o);
  AddFalloff(nullptr);  // a falloff whose object cannot be read is left out
  Settings(1, 0, 2.0, 3.0);
  TestForce data;
  data.flags = FORCE_MAKES_TORQUE;
  Ref raw(NewForce(&data));
  Chunk chunk = Run(raw.o, 100);
  const Chunk before = Before(chunk);
  for (int i = 0; i < 100; i++) {
    EXPECT_FLOAT_EQ(chunk.Get("torque", 0, i), before.Get("pos", 2, i) * 1.5f);
    EXPECT_FLOAT_EQ(chunk.Get("torque", 2, i), 1.5f);
  }
  ExpectNear(chunk.Feature("force", 3), Expected(chunk, FORCE_MAKES_TORQUE, std::vector<double>(100, 1.0)), 2e-5);
}

// A disabled item's nil force: zero forces and torques, yet the same features as the force
// it stands for.
TEST_F(ForceTest, TheNilForceAddsNothingAndAsksForTheUnderlyingFeatures) {
  Settings(0, 0, 1.0, 1.0);
  TestForce data;
  data.flags = FORCE_READS_VELOCITY | FORCE_READS_MASS | FORCE_MAKES_TORQUE;
  Ref raw(NewForce(&data));
  Chunk chunk = Run(raw.o, 50);
  ASSERT_TRUE(force);
  EXPECT_STREQ(XObjectType(force), "force.nil");
  EXPECT_EQ(ForceMethods(force)->Flags(force), data.flags);
  EXPECT_EQ(chunk.at.size(), 6u);
  EXPECT_EQ(chunk.Feature("force", 3), Before(chunk).Feature("force", 3));
  for (double t : chunk.Feature("torque", 3))
    EXPECT_EQ(t, 0.0);
  EXPECT_EQ(data.batchCalls + data.singleCalls, 0);
  FVector p = {1, 2, 3}, f = {1, 1, 1};
  EXPECT_EQ(ForceMethods(force)->ForceVelMass(force, &p, &p, 2.0f, &f), 0);
  EXPECT_EQ(f.x * f.x + f.y * f.y + f.z * f.z, 0.0f);
}

// The step begin takes the force of the filter object the item holds at this step.
TEST_F(ForceTest, StepBeginTakesTheForceOfTheStepsFilterObject) {
  TestForce one, other;
  Ref a(NewForce(&one)), b(NewForce(&other));
  Ref held(XObjectAddRef(FilterOf(a.o)));
  XObject fa = held.o, fb = FilterOf(b.o);
  ASSERT_TRUE(fa && fb && fa != fb);
  XObject vertex = Filter(fa)->FeatureList(fa, nullptr);
  ASSERT_TRUE(vertex);
  EXPECT_EQ(Filter(fa)->FeatureList(fa, nullptr), vertex);  // made once
  ASSERT_EQ(Filter(fa)->StepBegin(fa, fb, 0.1), 0);
  Chunk chunk(vertex, 10, 3);
  ASSERT_EQ(Filter(fa)->ChunkOperation(fa, 0x20, chunk.runs.data(), nullptr, 0, 10), 0);
  EXPECT_EQ(one.batchCalls, 0);
  EXPECT_EQ(other.batchCalls, 1);
  EXPECT_EQ(Filter(fa)->Begin(fa, nullptr, nullptr, 0.0), KXe_NOTIMPL);
  EXPECT_EQ(Filter(fa)->FrameOperation(fa, 0x20), KXe_NOTIMPL);
  EXPECT_EQ(Filter(fa)->ParticleOperation(fa, 0x20, nullptr), KXe_NOTIMPL);
  EXPECT_EQ(Filter(fa)->End(fa), 0);
}

// ---- Start-up -----------------------------------------------------------------------------------

bool ForceRegistered() {
  return CineLookupType("force.root") == 25 && XCOMObjectDefined("filt.force") &&
         XCOMObjectDefined("force.scale") && XCOMObjectDefined("force.nil");
}

// Only the first start registers and the last stop stops the scene core; a first start
// that fails on an allocation returns 0 with the count back at 0 and the scene core
// stopped, so the next one registers in full.
TEST(ForceStart, CountedStartsAndAFailedFirstStartIsTakenBack) {
  ASSERT_EQ(ForceStartup(), 1);
  ASSERT_EQ(ForceStartup(), 1);
  ForceShutdown();
  EXPECT_TRUE(ForceRegistered());
  ForceShutdown();
  EXPECT_FALSE(ForceRegistered());  // the scene core stopped with it
  ForceShutdown();                  // one too many: nothing
  DbCapture quiet(0);
  int32_t ok = 0, failed = 0;
  for (int64_t n = 0; n < 200000 && !ok; n += n < 64 ? 1 : n / 8) {
    HeapTestFailAfter(n);
    KxResult raised = Catch([&] { ok = ForceStartup(); });
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    EXPECT_EQ(raised, 0) << n;
    if (ok)
      break;
    failed++;
    EXPECT_GT(counts.injected, 0) << n;
    EXPECT_FALSE(ForceRegistered()) << n;
    ASSERT_EQ(ForceStartup(), 1) << n;  // a first start again
    EXPECT_TRUE(ForceRegistered()) << n;
    ForceShutdown();
    EXPECT_FALSE(ForceRegistered()) << n;
  }
  ASSERT_EQ(ok, 1);
  EXPECT_GT(failed, 10);
  EXPECT_TRUE(ForceRegistered());
  ForceShutdown();
  EXPECT_FALSE(ForceRegistered());
}

}  // namespace
