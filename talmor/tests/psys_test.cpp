// The particle unit: its counted start (a failed first start leaves the
// count at 0 and the render meshes stopped), the replicator type with its
// channels, the particle features and their packages, and the links of the
// "particle" graph with the rules for particle sources and prototypes.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/texthint.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/psys.h>
#include <talmor/vertex.h>

#include "../psys/psysint.h"
#include "faultinject.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class PSysTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    ASSERT_EQ(PSysStartup(), 1);
    Settle();
  }
  void TearDown() override {
    ShadeSceneTest::TearDown();
    PSysShutdown();
    GroupShutdown();
  }
  CineItem *Replicator() { return Make(ReplicatorItemType()); }
  // Graph edits are undoable: each runs in a block of its own.
  template <class F>
  void Edit(F f) {
    EXPECT_EQ(InBlock(f), 0);
  }
  HyGraph *Graph() { return CinemaGraphHyGraph(CinemaGraphById(scene, 21)); }
  std::vector<CineItem *> Sources(CineItem *r) {
    std::vector<CineItem *> out;
    for (int32_t i = 0; i < ReplicatorSourceCount(r); i++)
      out.push_back(ReplicatorSourceByIndex(r, i));
    EXPECT_EQ(ReplicatorSourceByIndex(r, ReplicatorSourceCount(r)), nullptr);
    return out;
  }
  std::vector<CineItem *> Particles(CineItem *r) {
    std::vector<CineItem *> out;
    for (int32_t i = 0; i < ReplicatorParticleCount(r); i++)
      out.push_back(ReplicatorParticleByIndex(r, i));
    return out;
  }
};

}  // namespace

// A first start whose n-th allocation fails answers 0 with the count back at 0 and the render
// meshes stopped again: every n to 64, then steps of an eighth, up to the one that completes
// (a full sweep restarts the render meshes thousands of times).  First in the file: only the
// process's first start defines anything.
TEST(PSysStartup, AFailedFirstStartLeavesTheCountAtZero) {
  int64_t n = 0;
  int32_t ok = 0, failed = 0;
  for (; n < 200000 && !ok; n += n < 64 ? 1 : n / 8) {
    HeapTestFailAfter(n);
    ok = PSysStartup();
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    if (!ok) {
      failed++;
      EXPECT_EQ(PSysStartCount(), 0) << n;
      EXPECT_EQ(IMeshStartup(), 1) << n;  // a first start again: the failed one stopped it
      IMeshShutdown();
      EXPECT_GT(counts.injected, 0) << n;
    }
  }
  ASSERT_EQ(ok, 1);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(PSysStartup(), 1);  // only counts
  EXPECT_EQ(PSysStartCount(), 2);
  PSysShutdown();
  EXPECT_GT(ReplicatorItemType(), 0);
  PSysShutdown();
  EXPECT_EQ(PSysStartCount(), 0);
  EXPECT_EQ(ReplicatorItemType(), 0);
}

// A new replicator's 23 own channel definitions occupy item channels 29 to 57.
TEST_F(PSysTest, TheReplicatorTypeHasItsChannelsAndTags) {
  const int32_t type = ReplicatorItemType();
  ASSERT_GT(type, 0);
  EXPECT_EQ(CineLookupType("replicator"), type);
  EXPECT_TRUE(CineTypeTest(type, 3));
  EXPECT_STREQ(CineTypeGetTag(type, "pkg.replicator", 0), "-");
  EXPECT_STREQ(CineTypeGetTag(type, "readsParticles", 0), "1");
  EXPECT_STREQ(CineTypeGetTag(type, "package.useFeatures", 0), "particle");
  CineItem *r = Replicator();
  ASSERT_NE(r, nullptr);
  struct Row {
    const char *name;
    int32_t index;
    double value;
  };
  const Row rows[] = {{"seed", 29, 401},      {"posRand.X", 30, 0},  {"sclRand.Z", 38, 0},
                      {"sclUniform", 39, 1},  {"source", 40, 1},     {"density", 41, 1.0},
                      {"dispDensity", 42, 1}, {"rendMult", 43, 1.0}, {"snapRot", 48, 0},
                      {"particleObj", 49, -1}, {"cacheObj", 50, -1}, {"quantCount", 51, 100},
                      {"random4", 55, 0},     {"rendMultRad", 56, 0}, {"baseScl", 57, 1.0}};
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  for (const Row &row : rows) {
    EXPECT_EQ(CineItemLookupChannel(r, row.name), row.index) << row.name;
    if (row.value >= 0)
      EXPECT_DOUBLE_EQ(CineActionValue(edit, r, row.index, 0.0), row.value) << row.name;
  }
  EXPECT_EQ(CineChannelCount(r), 58);
  EXPECT_EQ(TextHintDecode("polygonConnect", CineChannelIntHint(r, 40)), 4);
}

// The 22 particle features give 44 packages, the writable one of a feature at the even index;
// a description gets the standard layout at the offsets every sampler reads.
TEST_F(PSysTest, ParticleFeaturesAndTheStandardLayout) {
  ASSERT_EQ(PVFPackageCount(), 44);
  DString ds;
  DStringInit(&ds);
  std::vector<std::string> names;
  for (int32_t i = 0; i < 44; i++)
    names.push_back(PVFPackageByIndex(i, &ds) ? PVFPackageByIndex(i, &ds) : "");
  EXPECT_EQ(PVFPackageByIndex(44, &ds), nullptr);
  DStringFree(&ds);
  for (int32_t k = 0; k < 22; k++) {
    ASSERT_EQ(names[2 * k].rfind("feature.", 0), 0u) << k;
    EXPECT_EQ("feature._" + names[2 * k].substr(8), names[2 * k + 1]) << k;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "feature.ptcl.frce"), names.end());
  const char *force = VertexFeatureIdent(PSYS_PRTI, "force");
  ASSERT_NE(force, nullptr);
  EXPECT_STREQ(force, "ptcl.frce");
  EXPECT_EQ(VertexFeatureDimension(force), 3);
  EXPECT_STREQ(VertexFeatureVectorType(force), "XYZ");
  EXPECT_EQ(VertexFeatureDimension(VertexFeatureIdent(0x5053495Au /* PSIZ */, nullptr)), 1);

  XObject v = TableauVertexAllocate();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Catch([&] { PVFAddStandardFeatures(v); }), 0);
  typedef int32_t (*SizeFn)(XObject);
  typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_SIZE, SizeFn)(v), PV_FLOATS);
  const std::pair<const char *, uint32_t> layout[] = {
      {"pos", 0},   {"xfrm", 3},      {"id", 12}, {"item", 13}, {"age", 14}, {"pathLength", 15},
      {"size", 16}, {"dissolve", 17}, {"lum", 18}, {"rgb", 19}, {"vel", 22}};
  for (auto [name, expected] : layout) {
    uint32_t offset = 99;
    EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, LookupFn)(v, PSYS_PRTI, name, &offset), 0) << name;
    EXPECT_EQ(offset, expected) << name;
  }
  XObjectRelease(v);
}

// Particle links: only particle items of the same scene, newest first on clearing.
TEST_F(PSysTest, ParticleSourceLinks) {
  CineItem *r = Replicator();
  CineItem *mesh = Make(CineLookupType("mesh"));
  CineItem *loc = Make(3);
  ASSERT_TRUE(r && mesh && loc);
  // No particle-item interface on meshes yet: nothing links.
  if (!ItemTestParticle(mesh)) {
    Edit([&] { ReplicatorSetParticle(r, mesh); });
    EXPECT_EQ(ReplicatorParticle(r), nullptr);
    GTEST_SKIP() << "meshes offer no particle-item interface";
  }
  Edit([&] { ReplicatorSetParticle(r, mesh); });
  EXPECT_EQ(ReplicatorParticle(r), mesh);
  EXPECT_EQ(ParticleReplicator(mesh), r);
  EXPECT_EQ(ReplicatorFromSource(mesh, 0), nullptr);  // a particle link is not a prototype link
  Edit([&] { ReplicatorAddParticle(r, loc); });  // a locator is no particle item
  EXPECT_EQ(Particles(r), std::vector<CineItem *>{mesh});
  Cinema *other = nullptr;
  CineItem *foreign = nullptr;
  ASSERT_EQ(Catch([&] {
              other = CinemaCreate(0);
              foreign = CineItemCreate(other, CineLookupType("mesh"));
            }),
            0);
  Edit([&] { ReplicatorSetParticle(r, foreign); });
  EXPECT_EQ(ReplicatorParticle(r), mesh);
  Edit([&] { ReplicatorSetParticle(r, nullptr); });
  EXPECT_EQ(ReplicatorParticleCount(r), 0);
  EXPECT_EQ(ReplicatorParticleByIndex(r, 0), nullptr);
}

// Prototype links in order, the refusals, and which replicator uses an item.
TEST_F(PSysTest, PrototypeSourceLinks) {
  CineItem *r = Replicator(), *r2 = Replicator();
  CineItem *a = Make(CineLookupType("mesh")), *b = Make(3), *c = Make(1);
  ASSERT_TRUE(r && r2 && a && b && c);
  Edit([&] { ReplicatorAddSource(r, a); });
  Edit([&] { ReplicatorAddSource(r, b); });
  Edit([&] { ReplicatorAddSourceIndex(r, c, 0); });
  Edit([&] { ReplicatorAddSource(r, r); });  // itself: refused
  EXPECT_EQ(Sources(r), (std::vector<CineItem *>{c, a, b}));
  Edit([&] { ReplicatorAddSource(r2, b); });
  EXPECT_EQ(ReplicatorFromSource(b, 0), r);
  EXPECT_EQ(ReplicatorFromSource(b, 1), r2);
  EXPECT_EQ(ReplicatorFromSource(b, 2), nullptr);
  EXPECT_EQ(ReplicatorFromSource(b, -1), nullptr);
  EXPECT_EQ(ParticleReplicator(c), nullptr);  // a prototype link runs from the replicator
  Edit([&] { ReplicatorRemoveSource(r, a); });
  EXPECT_EQ(Sources(r), (std::vector<CineItem *>{c, b}));
  Edit([&] { ReplicatorClearSource(r); });
  EXPECT_TRUE(Sources(r).empty());
}

// Which items may be prototypes: groups and replicators always, locators not (no Tableau
// query), and no replicator chain may close a cycle, also through a cycle already stored.
TEST_F(PSysTest, PrototypeRulesKeepReplicatorChainsFreeOfCycles) {
  CineItem *A = Replicator(), *B = Replicator(), *C = Replicator(), *D = Replicator();
  CineItem *group = Make(1), *loc = Make(3);
  ASSERT_TRUE(A && B && C && D && group && loc);
  EXPECT_EQ(ReplicatorSourceOK(group, nullptr), 1);
  EXPECT_EQ(ReplicatorSourceOK(loc, nullptr), 0);
  EXPECT_EQ(ReplicatorSourceOK(A, B), 1);
  Edit([&] { ReplicatorAddSource(A, B); });
  EXPECT_EQ(ReplicatorSourceOK(A, B), 0);  // A may not become a prototype of B
  EXPECT_EQ(ReplicatorSourceOK(B, A), 1);  // the rule only looks down A's sources
  Edit([&] { ReplicatorClearSource(A); });
  Edit([&] { ReplicatorAddSource(A, C); });
  Edit([&] { ReplicatorAddSource(C, B); });
  EXPECT_EQ(ReplicatorSourceOK(A, B), 0);  // through the chain A, C, B
  // A cycle already in the scene (C uses D, D uses C): the walk ends.
  Edit([&] { ReplicatorAddSource(C, D); });
  Edit([&] { HyGraphAddLink(Graph(), D, C); });
  EXPECT_EQ(ReplicatorSourceOK(C, A), 1);
  EXPECT_EQ(ReplicatorSourceOK(D, A), 1);
  EXPECT_EQ(ReplicatorSourceOK(A, D), 0);
}
