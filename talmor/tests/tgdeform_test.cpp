// Triangle-group deformation: a mesh channel driven over time is baked as
// triangle groups (the captured positions are the evaluated mesh's, in
// point order), and read back between samples as numpy's a + (b - a) t in
// float32; samples written through the bake writer play back the same way;
// a sample whose vertex count differs from the mesh leaves it untouched,
// and an empty sample is refused (0x80000017, a failed check of "dfrm").
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/config.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/tsurf.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "pyoracle.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The offset of point i per unit of time, in the driving modifier.
void Drift(uint32_t i, float out[3]) {
  out[0] = 0.25f * (float)(i % 3);
  out[1] = -0.5f + 0.125f * (float)i;
  out[2] = 1.0f / (float)(i + 1);
}

// "$tstMorph": the mesh channel of mesh items from the stored cube moved by t times the drift.
Mesh *gBase = nullptr;
struct MorphInstance {
  int32_t time, out;
};
void *MorphAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  MorphInstance *m = new MorphInstance;
  m->time = CineEval2AddTime(eval);
  m->out = CineEval2AddChannel(eval, item, 38, CINE_MODCHAN_OUTPUT);
  return m;
}
void MorphEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const MorphInstance *m = (const MorphInstance *)instance;
  const double t = CineEval2AttrGetFloat(attrs, m->time);
  void *value = CineEval2AttrWriteVal(attrs, m->out);
  ExoType *type = ExoTypeLookup(0, "evalstack");
  if (!value || !type || !gBase)
    return;
  type->method(type, value, EXO_M_CLEAR, nullptr);
  EvalStack *stack = EvalStackExoExtract(value);
  EvalStackSetType(stack, "meshStack");
  Mesh *moved = MeshClone(gBase);
  for (uint32_t i = 0; i < MeshNumVrts(moved); i++) {
    Vertex *v = MeshVrtByIndex(moved, (int32_t)i);
    float p[3], d[3];
    MeshVertexPosF(moved, v, p);
    Drift(i, d);
    for (int k = 0; k < 3; k++)
      p[k] += (float)t * d[k];
    MeshVertexSetF(moved, v, p);
  }
  MeshStackApplyMesh(stack, moved, MESHAPPLY_OWN | MESHAPPLY_GENERATOR, "tst.morph");
}
void MorphFree(void *, void *instance) { delete (MorphInstance *)instance; }
const CineMod2Callbacks kMorph = {nullptr, MorphAlloc, MorphEvaluate, nullptr, MorphFree, nullptr,
                                  nullptr, nullptr,    nullptr,       nullptr, nullptr,   nullptr};

// numpy in float32: a + (b - a) t per point.
const char *const kBlend = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
t = np.float32(v[0]); n = int(v[1])
a = v[2:2 + 3 * n].astype(np.float32); b = v[2 + 3 * n:2 + 6 * n].astype(np.float32)
print(' '.join(repr(float(x)) for x in (a + (b - a) * t)))
)";

class TGDeformTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(ILocatorStartup(), 1);
    ASSERT_EQ(IMeshStartup(), 1);
    ASSERT_EQ(TriSurfStartup(), 1);
    ASSERT_EQ(DeformStartup(), 1);
    Settle();
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    cube = LoadFixture("cube");
    ASSERT_TRUE(cube.mesh);
    item = Make(CineLookupType("mesh"));
    ASSERT_TRUE(item);
    ASSERT_EQ(InBlock([&] { CineActionSetCustom(setup, item, 38, cube.mesh); }), 0);
  }
  void TearDown() override {
    for (CineEval *e : evals)
      CineEvalDestroy(e);
    gBase = nullptr;
    DeformShutdown();
    TriSurfShutdown();
    IMeshShutdown();
    ILocatorShutdown();
    ShadeSceneTest::TearDown();
  }
  CineEval *At(double t) {
    CineEval *e = CineEvalCreate(scene);
    CineEvalSetAction(e, setup);
    CineEvalSetTime(e, t);
    evals.push_back(e);
    return e;
  }
  // The item's evaluated point positions at the time (empty when the evaluation fails).
  std::vector<double> Points(double t, KxResult *code = nullptr) {
    CineEval *e = At(t);
    std::vector<double> out;
    Mesh *mesh = nullptr;
    const KxResult rc = Catch([&] {
      CinemaEvaluate(e);
      mesh = IMeshGetEvalMesh(item, e);
    });
    if (code)
      *code = rc;
    for (uint32_t i = 0; mesh && i < MeshNumVrts(mesh); i++) {
      float p[3];
      MeshVertexPosF(mesh, MeshVrtByIndex(mesh, (int32_t)i), p);
      out.insert(out.end(), p, p + 3);
    }
    return out;
  }
  // The item's evaluated polygon count at the time (-1 without a mesh).
  int64_t Polygons(double t) {
    CineEval *e = At(t);
    Mesh *mesh = nullptr;
    EXPECT_EQ(Catch([&] {
                CinemaEvaluate(e);
                mesh = IMeshGetEvalMesh(item, e);
              }),
              0);
    return mesh ? (int64_t)MeshNumPols(mesh) : -1;
  }
  std::vector<double> Blend(const std::vector<double> &a, const std::vector<double> &b, double t) {
    std::string in;
    const double head[2] = {t, (double)(a.size() / 3)};
    AppendNumbers(&in, head, 2);
    AppendNumbers(&in, a.data(), a.size());
    AppendNumbers(&in, b.data(), b.size());
    return RunPythonOracle(kBlend, in);
  }
  // Appends one sample to the writer: a group with a surface of those positions, or none.
  static void AddSample(XObject writer, const std::vector<double> *positions) {
    typedef KxResult (*NewFn)(XObject, XObject *);
    XObject value = nullptr;
    ASSERT_EQ(XCOM_METHOD(writer, 6, NewFn)(writer, &value), 0);
    TriGroup *group = TriGroupFromExport(value);
    ASSERT_TRUE(group);
    if (positions) {
      ASSERT_EQ(Catch([&] {
                  TriSurf *s = TriGroupAddSurf(group);
                  const uint32_t n = (uint32_t)(positions->size() / 3);
                  TriSurfSetSize(s, n, 0);
                  for (uint32_t i = 0; i < n; i++) {
                    float *out = TriSurfVectorWrite(s, 0, i);
                    for (int k = 0; k < 3; k++)
                      out[k] = (float)(*positions)[3 * i + k];
                  }
                }),
                0);
    }
    XObjectRelease(value);
  }
  CineAction *setup = nullptr;
  CineItem *item = nullptr;
  FixtureMesh cube;
  std::vector<CineEval *> evals;
};

TEST_F(TGDeformTest, MeshChannelsBakeToTriangleGroups) {
  ExoType *type = CineChannelBakeType(item, 38);
  ASSERT_TRUE(type);
  EXPECT_STREQ(type->name, "tgroup");
}

// A driven mesh baked at times 0 and 1: between them its points follow numpy's blend of the
// two shapes, at the samples themselves the shapes exactly.
TEST_F(TGDeformTest, ABakedMeshPlaysBackBlendedBetweenItsSamples) {
  // Each test runs on a fresh scene core, whose action unit holds no modifier of this name.
  ASSERT_EQ(Catch([] { CineMod2Define("$tstMorph", "mesh", nullptr, &kMorph, nullptr, 0); }), 0);
  gBase = cube.mesh;
  Settle();
  const std::vector<double> a = Points(0.0), b = Points(1.0);
  ASSERT_EQ(a.size(), 3 * MeshNumVrts(cube.mesh));
  ASSERT_EQ(b.size(), a.size());
  ASSERT_NE(a, b);
  CineEval *e = At(0.0);
  ASSERT_EQ(CineEvalBeginBake(e, 1.0), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, item, 38), 1);
  ASSERT_EQ(CineEvalBakeTime(e, 0.0), 0);
  ASSERT_EQ(CineEvalBakeTime(e, 1.0), 0);
  CineEvalEndBake(e);
  ASSERT_EQ(CineChannelIsBaked(item, 38), 1);
  gBase = nullptr;  // the modifier gives nothing from here: only the bake is read
  for (double t : {0.0, 0.3, 1.0}) {
    SCOPED_TRACE(t);
    const std::vector<double> got = Points(t);
    EXPECT_EQ(got, Blend(a, b, t));
  }
  EXPECT_EQ(Points(0.0), a);
  EXPECT_EQ(Points(1.0), b);
}

// Samples written by hand: blends of A and B, A alone past the last sample; a sample of
// another vertex count leaves the mesh as stored; an empty sample makes no filter.
TEST_F(TGDeformTest, WrittenSamplesBlendAndBadSamplesAreRefused) {
  const std::vector<double> stored = Points(0.0);
  ASSERT_FALSE(stored.empty());
  std::vector<double> a(stored.size()), b(stored.size()), shorter(stored.begin(), stored.end() - 3);
  for (size_t i = 0; i < stored.size(); i++)
    a[i] = stored[i] + 0.5 * (double)(i % 5), b[i] = -stored[i] * 2.0 + 0.25;
  {
    XObject writer = CineChannelWriteBake(item, 38, 0.0, 1.0);
    ASSERT_TRUE(writer);
    AddSample(writer, &a);
    AddSample(writer, &b);
    XObjectRelease(writer);
  }
  for (double t : {0.0, 0.3, 1.0}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Points(t), Blend(a, b, t));
  }
  {
    XObject writer = CineChannelWriteBake(item, 38, 0.0, 1.0);
    AddSample(writer, &shorter);
    AddSample(writer, &shorter);
    XObjectRelease(writer);
  }
  EXPECT_EQ(Points(0.5), stored);
  {
    XObject writer = CineChannelWriteBake(item, 38, 0.0, 1.0);
    AddSample(writer, nullptr);
    AddSample(writer, &a);
    XObjectRelease(writer);
  }
  // The refused filter leaves the read without a value: no mesh, and the failed check.
  DbCapture quiet(1);
  KxResult code = 0;
  EXPECT_TRUE(Points(0.5, &code).empty());
  EXPECT_TRUE(code == 0 || code == KXe_NOTFOUND) << code;
  EXPECT_TRUE(quiet.contains("<dfrm>") && quiet.contains("without a surface")) << quiet.text();
}

// A first sample that fits the mesh with a second one that does not (a point fewer) leaves
// the mesh as stored at every blend; a fitting pair moves the points and keeps every polygon.
TEST_F(TGDeformTest, ASecondSampleOfAnotherCountLeavesTheMeshAndPlaybackKeepsItsPolygons) {
  const std::vector<double> stored = Points(0.0);
  const int64_t polygons = Polygons(0.0);
  ASSERT_FALSE(stored.empty());
  ASSERT_GT(polygons, 0);
  std::vector<double> a(stored.size()), shorter(stored.begin(), stored.end() - 3);
  for (size_t i = 0; i < stored.size(); i++)
    a[i] = 1.5 * stored[i] - 0.25 * (double)(i % 3);
  {
    XObject writer = CineChannelWriteBake(item, 38, 0.0, 1.0);
    ASSERT_TRUE(writer);
    AddSample(writer, &a);
    AddSample(writer, &shorter);
    XObjectRelease(writer);
  }
  for (double t : {0.25, 0.75}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Points(t), stored);
    EXPECT_EQ(Polygons(t), polygons);
  }
  std::vector<double> b(a.size());
  for (size_t i = 0; i < a.size(); i++)
    b[i] = -a[i];
  {
    XObject writer = CineChannelWriteBake(item, 38, 0.0, 1.0);
    AddSample(writer, &a);
    AddSample(writer, &b);
    XObjectRelease(writer);
  }
  for (double t : {0.25, 0.75}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Points(t), Blend(a, b, t));
    EXPECT_EQ(Polygons(t), polygons);
  }
}

}  // namespace
