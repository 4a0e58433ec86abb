// The particle unit: its counted start (a failed first start leaves the
// count at 0 and the render meshes stopped), the replicator type with its
// channels, the particle features and their packages, and the links of the
// "particle" graph with the rules for particle sources and prototypes.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <brevik/boxtree.h>
#include <brevik/cache.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/guid.h>
#include <brevik/matrix4.h>
#include <brevik/hygraph.h>
#include <brevik/log.h>
#include <brevik/texthint.h>
#include <talmor/eval.h>
#include <talmor/grad.h>
#include <talmor/ikxitem.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/proc.h>
#include <talmor/psys.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>
#include <talmor/vertex.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "../psys/psysint.h"
#include "../txtr/txtrint.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "meshobj.h"
#include <map>
#include <memory>
#include "pyoracle.h"
#include "shadetest.h"
#include "svectest.h"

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
  // The generators' modifiers and receiver are there beside the unit's others, and a stop
  // leaves each as it leaves its like ("$pCount", "particle.trisoup").
  const auto modifiers = [] {
    std::vector<int32_t> out;
    for (const char *name : {"$pCount", "$surfGen", "$surfGenLoc"})
      out.push_back(HostLookupServer("evalModifier", name, 0) != nullptr);
    return out;
  };
  const auto soups = [] {
    return std::vector<int32_t>{XCOMObjectDefined("particle.trisoup"), XCOMObjectDefined("surfGen.trisoup")};
  };
  EXPECT_EQ(modifiers(), (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(soups(), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(PSysStartup(), 1);  // only counts
  EXPECT_EQ(PSysStartCount(), 2);
  PSysShutdown();
  EXPECT_GT(ReplicatorItemType(), 0);
  PSysShutdown();
  EXPECT_EQ(PSysStartCount(), 0);
  EXPECT_EQ(ReplicatorItemType(), 0);
  const std::vector<int32_t> mods = modifiers(), objects = soups();
  EXPECT_EQ(mods, std::vector<int32_t>(3, mods[0]));
  EXPECT_EQ(objects, std::vector<int32_t>(2, objects[0]));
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
    if (row.value >= 0) {
      EXPECT_DOUBLE_EQ(CineActionValue(edit, r, row.index, 0.0), row.value) << row.name;
    }
  }
  EXPECT_EQ(CineChannelCount(r), 58);
  EXPECT_EQ(TextHintDecode("polygonConnect", CineChannelIntHint(r, 40)), 4);
}

// The simulation and generator types: channel places and defaults behind their super types.
TEST_F(PSysTest, SimulationAndGeneratorTypesHaveTheirChannels) {
  struct Row {
    const char *name;
    int32_t index;
    double value; // -1: not checked
  };
  struct Type {
    const char *name;
    int32_t super, count;
    std::vector<Row> rows;
  };
  const Type types[] = {
      {"particleSim", 3, 50,
       {{"enable", 29, 1},      {"samples", 30, 1},   {"ageMax", 36, 2.5},   {"gravAxis", 39, 1},
        {"gravity", 40, -9.8},  {"drag", 42, 0},      {"color.B", 45, 1.0},  {"tgroup", 46, -1},
        {"pCount", 47, 0},      {"nThread", 48, 0},   {"cacheMem", 49, 3220000000.0}}},
      {"surfGen", 12, 22,
       {{"mesh", 7, -1},     {"spacing", 8, 0.1},  {"density", 9, 1.0},  {"scale", 10, 1.0}, {"maxCount", 11, 100000},
        {"minDist", 12, 0},  {"seed", 13, 151},    {"useBase", 14, 0},   {"densInput", 15, -1},
        {"densGrad", 16, -1}, {"dirVMap", 21, -1}}},
      {"surfGenLoc", 3, 46,
       {{"mesh", 29, -1}, {"spacing", 30, 0.1}, {"maxCount", 33, 100000}, {"seed", 35, 151}, {"ptag", 37, -1},
        {"display", 38, 1.0}, {"densInput", 39, -1}, {"sizeGrad", 43, -1}, {"dirVMap", 45, -1}}},
  };
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  for (const Type &t : types) {
    SCOPED_TRACE(t.name);
    const int32_t code = CineLookupType(t.name);
    ASSERT_GT(code, 0);
    EXPECT_TRUE(CineTypeTest(code, t.super));
    CineItem *item = Make(code);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(CineChannelCount(item), t.count);
    for (const Row &row : t.rows) {
      EXPECT_EQ(CineItemLookupChannel(item, row.name), row.index) << row.name;
      if (row.value >= 0) {
        EXPECT_DOUBLE_EQ(CineActionValue(edit, item, row.index, 0.0), row.value) << row.name;
      }
    }
  }
  EXPECT_EQ(SurfGenIType(), CineLookupType("surfGen"));
  EXPECT_EQ(SurfGenLocIType(), CineLookupType("surfGenLoc"));
  EXPECT_STREQ(CineTypeGetTag(SurfGenLocIType(), "shaderContext", 0), "FX");
  EXPECT_STREQ(CineTypeGetTag(SurfGenLocIType(), "isMaskItem", 0), ".");
  // All three are particle items.
  for (const char *name : {"particleSim", "surfGen", "surfGenLoc"})
    EXPECT_TRUE(CineTypeSupportIfc(CineLookupType(name), GUIDLookup(PARTICLE_ITEM_IID_TEXT))) << name;
}

// Sources of a generator: one at a time, in the item's scene, never itself; masks are sources.
TEST_F(PSysTest, GeneratorSourcesAndMasks) {
  CineItem *loc = Make(SurfGenLocIType());
  CineItem *a = Make(CineLookupType("mesh"));
  CineItem *b = Make(CineLookupType("mesh"));
  ASSERT_TRUE(loc && a && b);
  EXPECT_EQ(SurfGenSource(loc), nullptr);
  Edit([&] { SurfGenSetSource(loc, a); });
  EXPECT_EQ(SurfGenSource(loc), a);
  EXPECT_EQ(SurfGenLocTestMask(loc, a), 1);
  EXPECT_EQ(SurfGenLocTestMask(loc, b), 0);
  Edit([&] { SurfGenSetSource(loc, loc); }); // itself: nothing changes
  EXPECT_EQ(SurfGenSource(loc), a);
  Edit([&] { SurfGenSetSource(loc, b); });
  EXPECT_EQ(SurfGenSource(loc), b);
  EXPECT_EQ(SurfGenLocTestMask(loc, a), 0);
  Edit([&] { SurfGenSetSource(loc, nullptr); });
  EXPECT_EQ(SurfGenSource(loc), nullptr);
  EXPECT_EQ(SurfGenTestSource(CineLookupType("mesh")), 1);
  EXPECT_EQ(SurfGenTestSource(ReplicatorItemType()), 0);
  EXPECT_EQ(SurfGenTestSource(0), 0);
}

// The generator layer's evaluator: opacity clamped into [0, 1], opaque only for "(all)" or no
// effect, and the first pass carrying spacing, density and scale into "particleSample".
TEST_F(PSysTest, GeneratorLayerEvaluator) {
  ASSERT_EQ(Catch([] { DefineEvaluatorModifier("surfGen"); }), 0);
  struct Case {
    double opacity;
    const char *effect;
    int32_t opaque;
  } const cases[] = {{1.5, "", 1}, {1.0, "(all)", 1}, {1.0, "surfParticleDensity", 0}, {-0.2, "", 0}, {0.5, "", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opacity);
    CineItem *layer = Make(SurfGenIType());
    ASSERT_NE(layer, nullptr);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    ASSERT_EQ(InBlock([&] {
                CineActionSetValue(setup, layer, 1, c.opacity, 0.0, 0);
                CineActionSetValue(setup, layer, 8, 0.25, 0.0, 0);  // spacing
                CineActionSetValue(setup, layer, 9, 0.5, 0.0, 0);   // density
                CineActionSetValue(setup, layer, 10, 2.0, 0.0, 0);  // scale
              }),
              0);
    SetEffect(layer, c.effect);
    XObject e = Evaluator(layer);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(M(e)->Opaque(e), c.opaque);
    XObject type = nullptr;
    ASSERT_EQ(M(e)->GetVType(e, &type), 0);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(VTypeTestNameSet(type, "particleSample"), 1u);
    EXPECT_EQ(M(e)->Bind(e, type, nullptr, nullptr, 0), 0);
    GV *v = GVCreate("sample", type, 0);
    ASSERT_NE(v, nullptr);
    SVPktParticle *p = SVParticleSample(v);
    ASSERT_NE(p, nullptr);
    p->length = p->particleDensity = p->size = 7.0f;
    M(e)->Evaluate(e, nullptr, v, 1); // another index: nothing
    EXPECT_EQ(p->size, 7.0f);
    M(e)->Evaluate(e, nullptr, v, 0);
    EXPECT_EQ(p->length, 0.25f);
    EXPECT_EQ(p->particleDensity, 0.5f);
    EXPECT_EQ(p->size, 2.0f);
    GVDestroy(v);
    XObjectRelease(type);
  }
  // A pass type without "particleSample", or reading it only, is refused.
  XObject e = Evaluator(Make(SurfGenIType()));
  ASSERT_NE(e, nullptr);
  ObjectRef none(VTypeAllocate("sample")), read(VTypeAllocate("sample"));
  ASSERT_EQ(VTypeAddPacket(read.get(), "particleSample", 2), 1);
  for (XObject t : {none.get(), read.get()}) {
    EXPECT_EQ(M(e)->Bind(e, t, nullptr, nullptr, 0), -1);
    EXPECT_EQ(M(e)->PassPackets(e, t, nullptr), nullptr);
  }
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
  EXPECT_TRUE(ItemTestParticle(mesh));
  EXPECT_FALSE(ItemTestParticle(loc));
  Edit([&] { ReplicatorSetParticle(r, mesh); });
  EXPECT_EQ(ReplicatorParticle(r), mesh);
  EXPECT_EQ(ParticleReplicator(mesh), r);
  EXPECT_EQ(ReplicatorFromSource(mesh, 0), nullptr);  // a particle link is not a prototype link
  Edit([&] { ReplicatorAddParticle(r, loc); });  // a locator is no particle item
  EXPECT_EQ(Particles(r), std::vector<CineItem *>{mesh});
  Cinema *other = nullptr;
  CineItem *foreign = nullptr;
  ASSERT_EQ(InBlock([&] {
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

namespace {

// A flat 10 x 10 grid of quads in the XZ plane (normal +Y), a triangle beside it and three
// loose points: points in file order.
std::string SamplingMesh() {
  std::string s;
  char b[160];
  for (int j = 0; j <= 10; j++)
    for (int i = 0; i <= 10; i++) {
      snprintf(b, sizeof b, "v %.6g 0.5 %.6g\n", i * 0.25 - 1.0, -j * 0.25 + 0.3);
      s += b;
    }
  s += "v 3 0 0\nv 4 0 0.5\nv 3.2 1 0.1\n";                 // the triangle: 122, 123, 124
  s += "v -5 -5 -5\nv 7 1.5 -2\nv 0.125 9 0.25\n";        // loose: 125, 126, 127
  for (int j = 0; j < 10; j++)
    for (int i = 0; i < 10; i++) {
      const int a = j * 11 + i + 1, c = a + 11;
      snprintf(b, sizeof b, "f %d %d %d %d\n", a, a + 1, c + 1, c);
      s += b;
    }
  s += "f 122 123 124\n";
  return s;
}

// tinyobjloader's reading of the file: its points; per face its corners' indices, its unit
// normal and centroid; the ids of n particles drawn as the mesh source draws them (a
// Park-Miller generator seeded with the source's seed gives the offset); the triangle's
// expected X axis.
const char *const kObjOracle = R"PY(
import sys, numpy as np, tinyobjloader
path, n, seed = sys.stdin.read().split()
r = tinyobjloader.ObjReader()
config = tinyobjloader.ObjReaderConfig()
config.triangulate = False
assert r.ParseFromFile(path, config)
v = np.array(r.GetAttrib().vertices, dtype=float).reshape(-1, 3)
faces = []
for shape in r.GetShapes():
    idx = [i.vertex_index for i in shape.mesh.indices]
    k = 0
    for c in shape.mesh.num_face_vertices:
        faces.append(idx[k:k + c]); k += c
out = [len(v)] + list(v.ravel()) + [len(faces)]
for f in faces:
    p = v[f]
    nrm = np.cross(p[1] - p[0], p[2] - p[0]); nrm /= np.linalg.norm(nrm)
    out += [len(f)] + list(nrm) + list(p.mean(axis=0))
s = int(seed) * 16807 % 2147483647
off = np.float32(s * 2.0**-31)
def radinv(k):
    x, w = 0.0, 0.5
    while k:
        if k & 1: x += w
        k >>= 1; w *= 0.5
    return x
for k in range(int(n)):
    i = radinv(k) + float(off)
    out.append(np.float32(i - 1.0 if i >= 1.0 else i))
t = v[faces[-1]]
nrm = np.cross(t[1] - t[0], t[2] - t[0]); nrm /= np.linalg.norm(nrm)
e = t[1] - t[0]; e -= nrm * np.dot(e, nrm); e /= np.linalg.norm(e)
out += list(-e)
print(' '.join(repr(float(x)) for x in out))
)PY";

struct ObjOracle {
  std::vector<std::array<double, 3>> points;
  struct Face {
    int corners;
    double normal[3], centroid[3];
  };
  std::vector<Face> faces;
  std::vector<double> ids;
  double triangleX[3];
};

ObjOracle ReadObj(const std::string &path, int ids, int32_t seed = 137) {
  std::vector<double> o = RunPythonOracle(kObjOracle, path + " " + std::to_string(ids) + " " + std::to_string(seed));
  ObjOracle r;
  size_t k = 0;
  if (o.empty())
    return r;
  const int np = (int)o[k++];
  for (int i = 0; i < np; i++, k += 3)
    r.points.push_back({o[k], o[k + 1], o[k + 2]});
  const int nf = (int)o[k++];
  for (int i = 0; i < nf; i++) {
    ObjOracle::Face f;
    f.corners = (int)o[k++];
    for (int a = 0; a < 3; a++)
      f.normal[a] = o[k + a], f.centroid[a] = o[k + 3 + a];
    k += 6;
    r.faces.push_back(f);
  }
  r.ids.assign(o.begin() + (long)k, o.begin() + (long)k + ids);
  k += (size_t)ids;
  for (int a = 0; a < 3; a++)
    r.triangleX[a] = o[k + a];
  return r;
}

void Collect(void *data, const ParticleSampleRecord *p) {
  static_cast<std::vector<ParticleSampleRecord> *>(data)->push_back(*p);
}

class MeshParticleTest : public PSysTest {
 protected:
  void SetUp() override {
    PSysTest::SetUp();
    path = testing::TempDir() + "psys_sampling_" + std::to_string(getpid()) + ".obj";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = SamplingMesh();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    mesh = Import(text).mesh;
    ASSERT_NE(mesh, nullptr);
  }
  void TearDown() override {
    unlink(path.c_str());
    if (mesh)
      MeshDestroy(mesh);
    PSysTest::TearDown();
  }
  std::vector<ParticleSampleRecord> Sample(int32_t mode, int32_t seed = 137) {
    std::vector<ParticleSampleRecord> out;
    XObject object = nullptr;
    EXPECT_EQ(Catch([&] {
                object = MeshAsParticleObject(mesh, 1, nullptr);
                ParticleObjectSample(object, mode, seed, 1, 1, nullptr, Collect, &out);
              }),
              0);
    XObjectRelease(object);
    return out;
  }
  std::string path;
  Mesh *mesh = nullptr;
};

}  // namespace

// Every vertex in file order: its position, the ids of the radical-inverse sequence offset by
// the seed's first draw, sizes 1, and the defaults for what a mesh does not give.
TEST_F(MeshParticleTest, VertexParticlesFollowTheFileAndTheKeyedIds) {
  std::vector<ParticleSampleRecord> ps = Sample(0);
  ObjOracle oracle = ReadObj(path, (int)ps.size());
  ASSERT_EQ(oracle.points.size(), 127u);
  ASSERT_EQ(ps.size(), oracle.points.size());
  for (size_t i = 0; i < ps.size(); i++) {
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(ps[i].position[a], oracle.points[i][a], 1e-6) << i;
    EXPECT_NEAR(ps[i].id, oracle.ids[i], 1e-7) << i;
    EXPECT_EQ(ps[i].size, 1.0f);
    EXPECT_EQ(ps[i].luminance, 1.0f);
    EXPECT_EQ(ps[i].color[0], 1.0f);
    EXPECT_EQ(ps[i].mask, 0x1u | 0x2u | 0x4u | 0x40u | 0x80u) << i;  // no "rgb" map: no colour
    EXPECT_GE(ps[i].item, 0.0f);
    EXPECT_LT(ps[i].item, 1.0f);
  }
  // Grid points (not the loose ones) stand up along the face normal +Y.
  EXPECT_NEAR(ps[5].frame.m[1][1], 1.0, 1e-9);
  EXPECT_NEAR(ps[124].frame.m[1][1], 1.0, 1e-9);  // a loose point: no normal, identity
  // Other seeds move every id by their own offset.
  for (int32_t seed : {4242, 90001}) {
    SCOPED_TRACE(seed);
    std::vector<ParticleSampleRecord> other = Sample(0, seed);
    const std::vector<double> ids = ReadObj(path, (int)other.size(), seed).ids;
    ASSERT_EQ(other.size(), ps.size());
    ASSERT_EQ(ids.size(), ps.size());
    EXPECT_NE(other[0].id, ps[0].id);
    for (size_t i = 0; i < other.size(); i++) {
      EXPECT_NEAR(other[i].id, ids[i], 1e-7) << i;
    }
  }
}

// "usePol" 2 gives the three loose points only, in file order.
TEST_F(MeshParticleTest, IsolatedVertexModeGivesOnlyLoosePoints) {
  std::vector<ParticleSampleRecord> ps = Sample(2);
  ObjOracle oracle = ReadObj(path, 0);
  ASSERT_EQ(ps.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(ps[i].position[a], oracle.points[124 + i][a], 1e-6) << i;
}

// Polygon modes: one particle per face at its centroid with Y along the face normal; in the
// connected-quad mode the X axes of the 100 quads agree, and the triangle gets start corner 0.
TEST_F(MeshParticleTest, PolygonFramesAndConnectedQuads) {
  ObjOracle oracle = ReadObj(path, 0);
  ASSERT_EQ(oracle.faces.size(), 101u);
  for (int32_t mode : {1, 3}) {
    std::vector<ParticleSampleRecord> ps = Sample(mode);
    ASSERT_EQ(ps.size(), 101u) << mode;
    std::vector<int> seen(101, 0);
    const ParticleSampleRecord *firstQuad = nullptr;
    for (const ParticleSampleRecord &p : ps) {
      int face = -1;
      for (int f = 0; f < 101 && face < 0; f++)
        if (fabs(p.position[0] - oracle.faces[f].centroid[0]) < 1e-5 &&
            fabs(p.position[1] - oracle.faces[f].centroid[1]) < 1e-5 &&
            fabs(p.position[2] - oracle.faces[f].centroid[2]) < 1e-5)
          face = f;
      ASSERT_GE(face, 0) << mode;
      seen[face]++;
      for (int a = 0; a < 3; a++)
        EXPECT_NEAR(p.frame.m[a][1], oracle.faces[face].normal[a], 1e-6) << mode << " " << face;
      if (face == 100) {
        for (int a = 0; a < 3; a++)
          EXPECT_NEAR(p.frame.m[a][0], oracle.triangleX[a], 1e-6) << mode;
      } else if (mode == 3) {
        if (!firstQuad)
          firstQuad = &p;
        for (int a = 0; a < 3; a++)
          EXPECT_NEAR(p.frame.m[a][0], firstQuad->frame.m[a][0], 1e-6) << face;
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 101) << mode;
  }
}

// A source transform moves every particle and turns its frame; a caller without positions
// gets none moved; an object without the surface interface raises.
TEST_F(MeshParticleTest, SourceTransformAndBadObjects) {
  std::vector<ParticleSampleRecord> plain = Sample(1);
  Matrix4 t;
  Matrix4Ident(&t);
  Matrix4CreateRotation(&t, M_PI / 2, 1);  // about Y
  t.m[3][0] = 10.0;
  std::vector<ParticleSampleRecord> moved;
  XObject object = nullptr;
  ASSERT_EQ(Catch([&] {
              object = MeshAsParticleObject(mesh, 1, nullptr);
              ParticleObjectSample(object, 1, 137, 1, 1, &t, Collect, &moved);
            }),
            0);
  ASSERT_EQ(moved.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i++) {
    Vector p = {plain[i].position[0], plain[i].position[1], plain[i].position[2]}, q;
    Matrix4Multiply(&q, &t, &p);
    EXPECT_NEAR(moved[i].position[0], q.x, 1e-5) << i;
    EXPECT_NEAR(moved[i].position[2], q.z, 1e-5) << i;
    // The frame's X axis turned by the same rotation (row-vector convention).
    Vector x = {plain[i].frame.m[0][0], plain[i].frame.m[1][0], plain[i].frame.m[2][0]}, y;
    Matrix4 r = t;
    r.m[3][0] = 0;
    Matrix4Multiply(&y, &r, &x);
    EXPECT_NEAR(moved[i].frame.m[0][0], y.x, 1e-6) << i;
    EXPECT_NEAR(moved[i].frame.m[2][0], y.z, 1e-6) << i;
  }
  EXPECT_EQ(Catch([&] { ParticleObjectSample(CinemaAsXObject(scene), 0, 1, 1, 1, nullptr, Collect, &moved); }),
            (KxResult)0x80000004u);
  XObjectRelease(object);
}

namespace {

class ParticleItemTest : public MeshParticleTest {
 protected:
  // A mesh item whose stack holds the sampling mesh (the item takes it over).
  CineItem *MeshItem() {
    CineItem *item = Make(CineLookupType("mesh"));
    EXPECT_TRUE(item);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), item, 38, mesh); }),
              0);
    mesh = nullptr;
    return item;
  }
  // A fresh evaluation of the edit action, its modifiers run.
  void FreshEval() {
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
  }
  std::vector<ParticleSampleRecord> SampleItem(CineItem *item, int32_t seed = 137) {
    FreshEval();
    std::vector<ParticleSampleRecord> out;
    EXPECT_EQ(Catch([&] { ParticleItemSample(item, eval, 0, seed, 1, Collect, &out); }), 0);
    return out;
  }
};

}  // namespace

// A mesh item and an instance of it hand out the same particles; an instance without a source
// and an item without the interface deliver none and do not fail.
TEST_F(ParticleItemTest, MeshItemsAndInstancesSampleTheirMesh) {
  std::vector<ParticleSampleRecord> direct = Sample(0);
  CineItem *item = MeshItem();
  CineItem *inst = Make(CineLookupType("meshInst"));
  CineItem *bare = Make(CineLookupType("meshInst"));
  ASSERT_TRUE(item && inst && bare);
  Edit([&] { IInstSetSource(inst, item); });
  for (CineItem *i : {item, inst}) {
    std::vector<ParticleSampleRecord> ps = SampleItem(i);
    ASSERT_EQ(ps.size(), direct.size());
    for (size_t k = 0; k < ps.size(); k++) {
      EXPECT_EQ(ps[k].id, direct[k].id) << k;
      for (int a = 0; a < 3; a++)
        EXPECT_EQ(ps[k].position[a], direct[k].position[a]) << k;
    }
  }
  EXPECT_TRUE(SampleItem(bare).empty());
  EXPECT_TRUE(SampleItem(Make(3)).empty());
  EXPECT_EQ(ParticleItemEvalObject(Make(3), eval), nullptr);
}

// "$repObj" fills a replicator's "particleObj" with its source's particle object; without a
// particle source the channel stays empty.
TEST_F(ParticleItemTest, TheReplicatorReadsItsParticleObject) {
  CineItem *item = MeshItem();
  CineItem *r = Replicator();
  ASSERT_TRUE(item && r);
  Edit([&] { ReplicatorSetParticle(r, item); });
  auto Value = [&]() -> XObject {
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    return (XObject)CineEvalChannelVal(eval, r, 49);
  };
  XObject object = Value();
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(XObjectType(object), "mesh.particles");
  std::vector<ParticleSampleRecord> ps;
  EXPECT_EQ(Catch([&] { ParticleObjectSample(object, 0, 137, 1, 1, nullptr, Collect, &ps); }), 0);
  EXPECT_EQ(ps.size(), 127u);
  Edit([&] { ReplicatorSetParticle(r, nullptr); });
  EXPECT_EQ(Value(), nullptr);
}

namespace {

struct Seen {
  float key, id;
  double position[3];
  double world[9];
  CineItem *prototype;
};

int32_t CollectReplica(void *data, const Vector *p, const Matrix *m, const ReplicaInfo *info, CineItem *proto) {
  Seen s;
  s.key = info->key, s.id = info->id;
  s.position[0] = p->x, s.position[1] = p->y, s.position[2] = p->z;
  for (int k = 0; k < 9; k++)
    s.world[k] = m->m[k / 3][k % 3];
  s.prototype = proto;
  static_cast<std::vector<Seen> *>(data)->push_back(s);
  return 0;
}

class ReplicaTest : public ParticleItemTest {
 protected:
  void SetUp() override {
    ParticleItemTest::SetUp();
    source = MeshItem();
    replicator = Replicator();
    proto = Make(3);
    ASSERT_TRUE(source && replicator && proto);
    Edit([&] {
      ReplicatorSetParticle(replicator, source);
      ReplicatorAddSource(replicator, proto);
    });
  }
  void Transform(CineItem *item, int kind, const double v[3]) {
    Edit([&] {
      CineItem *x = XfrmAddStdTransform(item, kind);
      for (int a = 0; a < 3; a++)
        CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_EDIT), x, XFRM_CHAN_X + a, v[a]);
    });
  }
  void SetInt(int32_t channel, int32_t value) {
    Edit([&] { CineActionSetConstantInt(CineActionGetDefault(scene, CINE_ACTION_EDIT), replicator, channel, value); });
  }
  void Set(int32_t channel, double value) {
    Edit([&] { CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_EDIT), replicator, channel, value); });
  }
  std::vector<Seen> Enumerate(int32_t display = 0) {
    FreshEval();
    std::vector<Seen> out;
    EXPECT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, display, CollectReplica, &out, nullptr); }), 0);
    return out;
  }
  CineItem *source = nullptr, *replicator = nullptr, *proto = nullptr;
};

}  // namespace

// A model of the keyed variation, written from the settings alone: seeds by the 32-bit LCG of
// the replicator's seed, each draw a Park-Miller step from (id x 2^31) XOR the seed; scale,
// rotation about X, then Y, then Z, then the particle frame, and an offset along that frame.
// A uniform scale varies the base by the X variation; a snapped rotation turns about Y alone,
// in quarter turns; of n prototypes a particle takes the one its keyed item value picks.
// Input: seed, density, base scale, uniform (1 or 0), snap (1 or 0), n, position, rotation and
// scale variation, then per particle its id, position and frame (rows); output per replica:
// kept (1 or 0), the prototype's index, the world position and the 3x3 world matrix.
const char *const kVariationModel = R"PY(
import sys, numpy as np
v = [float(x) for x in sys.stdin.read().split()]
seed, density, base, uniform, snap, protos = int(v[0]), v[1], v[2], int(v[3]), int(v[4]), int(v[5])
pv, rv, sv = np.array(v[6:9]), np.array(v[9:12]), np.array(v[12:15])
if snap:
    rv[1] = 2 * np.pi
rest = np.array(v[15:]).reshape(-1, 13)
u = [0]
x = seed & 0xffffffff
for n in range(12):
    x = (x * 1664525 + 1013904223) & 0xffffffff
    u.append(x & 0x7fffffff)
def draw(i, s):
    st = (int(np.float64(np.float32(i)) * 2147483648.0) & 0xffffffff) ^ s
    st = st - (1 << 32) if st >= (1 << 31) else st
    st = max(st, 1)
    st = st * 16807 % 2147483647
    r = np.float32(st * 2.0**-31)
    return float(min(r, np.nextafter(np.float32(1), np.float32(0))))
def rot(axis, a):
    c, s = np.cos(a), np.sin(a)
    m = np.eye(3)
    j, k = [(1, 2), (2, 0), (0, 1)][axis]
    m[j, j] = c; m[j, k] = -s; m[k, j] = s; m[k, k] = c
    return m
out = []
for row in rest:
    i, px, py, pz = row[:4]
    F = row[4:].reshape(3, 3)
    if density < 1.0 and draw(i, u[1]) > density:
        out += [0] * 14
        continue
    if not sv.any():
        s = np.full(3, base)
    elif uniform:
        s = np.full(3, (1 + (2 * draw(i, u[3]) - 1) * sv[0]) * base)
    else:
        s = np.array([base + (2 * draw(i, u[3 + k]) - 1) * sv[k] for k in range(3)])
    a = [(2 * draw(i, u[9 + k]) - 1) * rv[k] for k in range(3)]
    if snap:
        a = [0, float(np.round(np.float32(2 * a[1] / np.pi))) * np.pi / 2, 0]
    R = rot(2, a[2]) @ rot(1, a[1]) @ rot(0, a[0])
    W = F @ R @ np.diag(s)
    off = np.array([(2 * draw(i, u[6 + k]) - 1) * pv[k] for k in range(3)])
    p = np.array([px, py, pz]) + F @ off
    out += [1, min(int(protos * draw(i, 0x55AAA55A)), protos - 1)] + list(p) + list(W.ravel())
print(' '.join(repr(float(x)) for x in out))
)PY";

// Replicas on the grid's points (frames the identity): without variation each sits on its
// particle with the base scale; with position, rotation and scale variation each follows the
// model from its own id, and a density keeps exactly those whose draw is not above it.
TEST_F(ReplicaTest, KeyedVariationFollowsAnIndependentModel) {
  Set(57, 2.0);  // base scale
  std::vector<Seen> plain = Enumerate();
  // The particles as the replicator samples them: its seed, the up axis Y of a scene without
  // a scene item.
  std::vector<ParticleSampleRecord> particles;
  XObject object = (XObject)CineEvalChannelVal(eval, replicator, 49);
  ASSERT_EQ(Catch([&] { ParticleObjectSample(object, 0, 401, 1, 1, nullptr, Collect, &particles); }), 0);
  ASSERT_EQ(plain.size(), 127u);
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(plain[i].id, particles[i].id);
    EXPECT_EQ(plain[i].prototype, proto);
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(plain[i].position[a], particles[i].position[a], 1e-6) << i;
    for (int k = 0; k < 9; k++)
      EXPECT_NEAR(plain[i].world[k], 2.0 * particles[i].frame.m[k / 3][k % 3], 1e-6) << i << " " << k;
  }
  const double pv[3] = {0.1, 0.2, 0.3}, rv[3] = {0.4, 0.5, 0.6}, sv[3] = {0.25, 0.5, 0.1};
  for (int a = 0; a < 3; a++)
    Set(30 + a, pv[a]), Set(33 + a, rv[a]), Set(36 + a, sv[a]);
  // Then two settings of the uniform scale about a base and of the snapped rotation, and a
  // second prototype: the last one linked is the first.
  struct Case {
    double density, base;
    int32_t uniform, snap, prototypes;
  } const cases[] = {{1.0, 1.0, 0, 0, 1}, {0.3, 1.0, 0, 0, 1}, {1.0, 1.5, 1, 0, 1}, {1.0, 0.5, 0, 1, 1},
                     {1.0, 1.0, 0, 0, 2}};
  CineItem *second = nullptr;
  for (const Case &c : cases) {
    const double density = c.density;
    SCOPED_TRACE(testing::Message() << "base " << c.base << " uniform " << c.uniform << " snap " << c.snap
                                    << " prototypes " << c.prototypes);
    if (c.prototypes == 2 && !second) {
      second = Make(3);
      Edit([&] { ReplicatorAddSource(replicator, second); });
    }
    Set(41, density);
    Set(57, c.base);
    SetInt(39, c.uniform);
    SetInt(48, c.snap);
    std::vector<Seen> got = Enumerate();
    std::string in = "401 " + std::to_string(density) + " " + std::to_string(c.base) + " " +
                     std::to_string(c.uniform) + " " + std::to_string(c.snap) + " " + std::to_string(c.prototypes) +
                     "\n";
    AppendNumbers(&in, pv, 3), AppendNumbers(&in, rv, 3), AppendNumbers(&in, sv, 3);
    for (const ParticleSampleRecord &p : particles) {
      const double row[4] = {p.id, p.position[0], p.position[1], p.position[2]};
      AppendNumbers(&in, row, 4);
      AppendNumbers(&in, &p.frame.m[0][0], 9);
    }
    std::vector<double> model = RunPythonOracle(kVariationModel, in);
    ASSERT_EQ(model.size(), 14 * particles.size());
    size_t at = 0, kept = 0;
    for (size_t i = 0; i < particles.size(); i++) {
      const double *m = &model[14 * i];
      if (m[0] == 0)
        continue;
      kept++;
      ASSERT_LT(at, got.size()) << density;
      const Seen &r = got[at++];
      EXPECT_EQ(r.id, particles[i].id) << density << " " << i;
      EXPECT_EQ(r.prototype, m[1] == 0 && second ? second : proto) << i;
      for (int a = 0; a < 3; a++)
        EXPECT_NEAR(r.position[a], m[2 + a], 1e-6) << density << " " << i;
      for (int k = 0; k < 9; k++)
        EXPECT_NEAR(r.world[k], m[5 + k], 1e-6) << density << " " << i << " " << k;
    }
    EXPECT_EQ(got.size(), kept) << density;
    if (density < 1.0) {
      EXPECT_GT(kept, 10u);
      EXPECT_LT(kept, 80u);
    }
  }
}

// The display density thins by key alone, the same at every enumeration; 0 shows nothing, and
// an enumeration that is not for display ignores it.
TEST_F(ReplicaTest, DisplayDensityThinsByKey) {
  Set(42, 0.3);
  std::vector<Seen> all = Enumerate(0), shown = Enumerate(1), again = Enumerate(1);
  ASSERT_EQ(all.size(), 127u);
  ASSERT_EQ(shown.size(), again.size());
  for (size_t i = 0; i < shown.size(); i++)
    EXPECT_EQ(shown[i].key, again[i].key);
  EXPECT_GT(shown.size(), 10u);
  EXPECT_LT(shown.size(), 80u);
  Set(42, 0.0);
  EXPECT_TRUE(Enumerate(1).empty());
}

// A constant layer in the scene's shader tree driving "falloffValue" thins the replicas: a
// particle stays when its keyed density draw is not above the layer's value times the density
// (the model above with that product as its density).  Two values and a density below 1.
TEST_F(ReplicaTest, ASceneLayerDrivingTheFalloffThinsTheReplicas) {
  CineItem *sceneItem = Make(ILOC_TYPE_SCENE), *layer = Make(CineLookupType("constant"));
  ASSERT_TRUE(sceneItem && layer);
  SetEffect(layer, "falloffValue");
  const int32_t value = CineItemLookupChannel(layer, "value");
  ASSERT_GE(value, 0);
  struct Case {
    double value, density;
  } cases[] = {{0.5, 1.0}, {0.25, 1.0}, {0.5, 0.8}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.value);
    SCOPED_TRACE(k.density);
    Edit([&] { CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_EDIT), layer, value, k.value); });
    Set(41, k.density);
    // The scene's stack holds the layer's evaluator as an evaluation of the edit action makes it.
    CineEval *layerEval = CineEvalCreate(scene);
    CineEvalSetAction(layerEval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    ASSERT_EQ(CinemaEvaluate(layerEval), 0);
    XObject filter = (XObject)CineEvalChannelVal(layerEval, layer, TLAYER_CHAN_FILTER);
    ASSERT_TRUE(filter);
    ExoType *type = ExoTypeLookup(0, "evalstack");
    ASSERT_TRUE(type);
    void *stored = nullptr;
    ASSERT_EQ(Catch([&] {
                stored = type->alloc(type);
                EvalStack *stack = EvalStackExoExtract(stored);
                EvalStackSetType(stack, "shaderStack");
                EvalStackAddFilter(stack, XObjectAddRef(filter));
              }),
              0);
    // The action takes the value over.
    Edit([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), sceneItem, 12, stored); });
    CineEvalDestroy(layerEval);
    std::vector<Seen> got = Enumerate();
    std::vector<ParticleSampleRecord> particles;
    XObject object = (XObject)CineEvalChannelVal(eval, replicator, 49);
    ASSERT_EQ(Catch([&] { ParticleObjectSample(object, 0, 401, 1, 1, nullptr, Collect, &particles); }), 0);
    ASSERT_EQ(particles.size(), 127u);
    std::string in = "401 " + std::to_string(k.value * k.density) + " 1 0 0 1\n";
    const double zero[9] = {0};
    AppendNumbers(&in, zero, 9);
    for (const ParticleSampleRecord &p : particles) {
      const double row[4] = {p.id, p.position[0], p.position[1], p.position[2]};
      AppendNumbers(&in, row, 4);
      AppendNumbers(&in, &p.frame.m[0][0], 9);
    }
    std::vector<double> model = RunPythonOracle(kVariationModel, in);
    ASSERT_EQ(model.size(), 14 * particles.size());
    std::vector<float> want, ids;
    for (size_t i = 0; i < particles.size(); i++)
      if (model[14 * i] != 0)
        want.push_back(particles[i].id);
    for (const Seen &r : got)
      ids.push_back(r.id);
    EXPECT_EQ(ids, want);
    EXPECT_GT(want.size(), 10u);
    EXPECT_LT(want.size(), 100u);
  }
}

namespace {

// The instances a Tableau holds: per instance object its start and end placement.
struct Placed {
  double position[2][3];
};
struct PlacedSoup {
  std::vector<Placed> instances;
  const GUID *iid;
};
int32_t TakeAll(void *, TableauElt *) { return 1; }
int32_t PlacedSegment(void *data, XObject surface, uint32_t, int32_t) {
  PlacedSoup *r = static_cast<PlacedSoup *>(data);
  XObject inst = XObjectQuery(surface, r->iid);
  if (inst) {
    Placed p;
    Matrix m;
    TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 0, p.position[0], &m);
    TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 1, p.position[1], &m);
    r->instances.push_back(p);
    XObjectRelease(inst);
  }
  return 0;
}
void NoVertex(void *, const float *) {}
void NoTriangle(void *, uint32_t, uint32_t, uint32_t) {}
const TableauSoupFuncs kPlacedSoup = {nullptr, TakeAll, PlacedSegment, NoVertex, NoTriangle, nullptr, nullptr, nullptr, nullptr, nullptr};

class InstancingTest : public ReplicaTest {
 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    render = Make(RenderPolyType());
    cube = Make(CineLookupType("mesh"));
    ASSERT_TRUE(render && cube);
    Mesh *m = Import(Cube()).mesh;
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), cube, 38, m); }), 0);
    Edit([&] {
      ReplicatorClearSource(replicator);
      ReplicatorAddSource(replicator, cube);
    });
  }
  void TearDown() override {
    if (context) {
      EXPECT_EQ(Catch([&] { TxConDestroy(context); }), 0);
    }
    ReplicaTest::TearDown();
  }
  // The instances of a fresh Tableau at frame 0.
  std::vector<Placed> Instances() {
    if (context) {
      EXPECT_EQ(Catch([&] { TxConDestroy(context); }), 0);
    }
    context = nullptr;
    Tableau *t = nullptr;
    EXPECT_EQ(Catch([&] {
                const double offsets[2] = {0.0, 0.0};
                context = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_EDIT));
                TxConSetMultiples(context, 1, offsets);
                TxConSetFrame(context, 0.0);
                t = TxConUpdate(context, 0);
              }),
              0);
    tableau = t;
    PlacedSoup soup;  // sampling expands the elements: they get their instances
    soup.iid = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
    if (t) {
      EXPECT_EQ(Catch([&] { TableauAllSurfaces(t, nullptr, &kPlacedSoup, &soup); }), 0);
    }
    std::vector<Placed> out;
    const GUID *iid = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
    const int32_t elements = t ? TableauEltCount(t, TABLEAU_SURFACE) : 0;
    for (int32_t e = 0; e < elements; e++) {
      TableauElt *elt = TableauEltByIndex(t, TABLEAU_SURFACE, e);
      for (int32_t i = 0; elt && i < TableauInstCount(elt); i++) {
        XObject inst = XObjectQuery(TableauInstObject(TableauInstByIndex(elt, i)), iid);
        if (!inst)
          continue;
        Placed p;
        Matrix m;
        TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 0, p.position[0], &m);
        TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 1, p.position[1], &m);
        out.push_back(p);
        XObjectRelease(inst);
      }
    }
    return out;
  }
  CineItem *render = nullptr, *cube = nullptr;
  TxCon *context = nullptr;
  Tableau *tableau = nullptr; /* the last Instances() built */
};

}  // namespace

// Every replica becomes an instance of its prototype at its world position; a render
// multiplier of 2.5 with a radius gives 2, 2, 3, ... copies around it, without a radius one.
TEST_F(InstancingTest, ReplicasEnterTheTableauAsInstances) {
  std::vector<Seen> replicas = Enumerate();
  ASSERT_EQ(replicas.size(), 127u);
  std::vector<Placed> placed = Instances();
  ASSERT_EQ(placed.size(), replicas.size());
  auto sorted = [](std::vector<std::array<double, 3>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::array<double, 3>> want, got;
  for (const Seen &r : replicas)
    want.push_back({r.position[0], r.position[1], r.position[2]});
  for (const Placed &p : placed)
    got.push_back({p.position[1][0], p.position[1][1], p.position[1][2]});
  // An instance's position leaves out the offset its element's vertices carry: the same for
  // every instance, so the positions agree up to one translation (which keeps their order).
  want = sorted(want), got = sorted(got);
  for (size_t i = 0; i < want.size(); i++)
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(got[i][a] - got[0][a], want[i][a] - want[0][a], 1e-6) << i;
  Set(43, 2.5);
  EXPECT_EQ(Instances().size(), 127u);  // no radius: one copy each
  Set(56, 1.0);
  // 127 replicas at 2, 2, 3 copies in turn.
  EXPECT_EQ(Instances().size(), 42u * 7u + 2u);
}

namespace {

// Counts the rebuilds (event 2) a Tableau's port announces.
void CountRebuilds(void *key, void *, uint32_t event, uint64_t) {
  if (event == TABLEAUe_ALL)
    ++*static_cast<int *>(key);
}
int Rebuilds(Tableau *t, CineItem *item, int32_t channel) {
  int n = 0;
  EXPECT_EQ(Catch([&] {
              PortAttach(TableauEventPort(t), &n, CountRebuilds);
              TableauChannelChange(t, item, channel);
              PortDetach(TableauEventPort(t), &n);
            }),
            0);
  return n;
}

}  // namespace

// A Tableau a replicator was instanced into is rebuilt when any channel of the replicator
// changes but its drawn state (22) and visibility (23), or one of the first 12 channels of a
// transform of it; changes of other items (the particle source, a locator) and of later
// transform channels leave it, and so does a Tableau the replicator was never instanced into.
TEST_F(InstancingTest, ReplicatorChangesRebuildTheTableausTheyAreIn) {
  CineItem *move = nullptr, *locator = Make(3);
  Edit([&] { move = XfrmAddStdTransform(replicator, XFRM_STD_TRANSLATION); });
  ASSERT_TRUE(move && locator);
  ASSERT_EQ(Instances().size(), 127u);
  ASSERT_NE(tableau, nullptr);
  TableauEnableEvents(tableau, 1);
  const struct {
    const char *what;
    CineItem *item;
    int32_t channel;
    int rebuilds;
  } cases[] = {
      {"seed", replicator, 29, 1},          {"base scale", replicator, 57, 1},
      {"channel 21", replicator, 21, 1},    {"drawn state", replicator, 22, 0},
      {"visibility", replicator, 23, 0},    {"channel 24", replicator, 24, 1},
      {"transform's position", move, 5, 1}, {"transform's channel 11", move, 11, 1},
      {"transform's channel 12", move, 12, 0}, {"a locator", locator, 29, 0},
      {"particle source", source, 5, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Rebuilds(tableau, c.item, c.channel), c.rebuilds) << c.what;
  Tableau *other = nullptr;
  ASSERT_EQ(Catch([&] { other = TableauCreate(0.0f, 0.0f); }), 0);
  TableauEnableEvents(other, 1);
  EXPECT_EQ(Rebuilds(other, replicator, 29), 0);
  EXPECT_EQ(Catch([&] { TableauDestroy(other); }), 0);
}

namespace {

// What an enumeration with a record hands its callback: the record's two evaluations and
// their times, per replica.
struct Handed {
  ReplicaEvalRecord *record;
  std::vector<std::array<CineEval *, 2>> evals;
  std::vector<std::array<double, 2>> times;
};
int32_t TakeEvals(void *data, const Vector *, const Matrix *, const ReplicaInfo *, CineItem *) {
  Handed *h = static_cast<Handed *>(data);
  h->evals.push_back({h->record->eval, h->record->shutterEval});
  h->times.push_back({CineEvalTime(h->record->eval),
                      h->record->shutterEval ? CineEvalTime(h->record->shutterEval) : -1.0});
  return 0;
}

}  // namespace

// On the main thread every enumeration with a record hands over the scene's own special
// evaluation (kept from one enumeration to the next, set to each one's time); a shutter adds
// an evaluation of the enumeration's own at the time plus the shutter.  Another thread gets
// an evaluation of its own each time.
TEST_F(ReplicaTest, EnumerationsOnTheMainThreadShareTheScenesSpecialEvaluation) {
  Enumerate();
  auto Run = [&](double time, double shutter) {
    ReplicaEvalRecord record;
    memset(&record, 0, sizeof record);
    record.shutter = shutter;
    Handed h{&record, {}, {}};
    CineEvalSetTime(eval, time);
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    EXPECT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, 0, TakeEvals, &h, &record); }), 0);
    EXPECT_EQ(h.evals.size(), 127u);
    return h;
  };
  Handed first = Run(0.0, 0.0), second = Run(0.5, 0.25);
  ASSERT_FALSE(first.evals.empty() || second.evals.empty());
  CineEval *kept = first.evals[0][0];
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, eval);
  EXPECT_EQ(first.evals[0][1], nullptr);
  EXPECT_EQ(second.evals[0][0], kept);
  EXPECT_NE(second.evals[0][1], nullptr);
  EXPECT_NE(second.evals[0][1], kept);
  EXPECT_EQ(first.times[0][0], 0.0);
  EXPECT_EQ(second.times[0][0], 0.5);
  EXPECT_EQ(second.times[0][1], 0.75);
  EXPECT_EQ(CineEvalTime(kept), 0.5);  // still there after the enumeration
  std::array<CineEval *, 2> handed{};
  std::thread worker = EngineThread([&] {
    for (CineEval *&e : handed) {
      ReplicaEvalRecord record;
      memset(&record, 0, sizeof record);
      Handed h{&record, {}, {}};
      EXPECT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, 0, TakeEvals, &h, &record); }), 0);
      e = h.evals.empty() ? nullptr : h.evals[0][0];
    }
  });
  worker.join();
  EXPECT_NE(handed[0], nullptr);
  EXPECT_NE(handed[0], kept);
  EXPECT_NE(handed[1], kept);
}

namespace {

// The particle ids of a Tableau's instances (their initial records' keys), and their end
// positions.
struct Keyed {
  double id;
  std::array<double, 3> position;
};
std::vector<Keyed> InstanceKeys(Tableau *t) {
  std::vector<Keyed> out;
  const GUID *iid = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
  const int32_t elements = t ? TableauEltCount(t, TABLEAU_SURFACE) : 0;
  for (int32_t e = 0; e < elements; e++) {
    TableauElt *elt = TableauEltByIndex(t, TABLEAU_SURFACE, e);
    for (int32_t i = 0; elt && i < TableauInstCount(elt); i++) {
      XObject inst = XObjectQuery(TableauInstObject(TableauInstByIndex(elt, i)), iid);
      if (!inst)
        continue;
      Keyed k;
      Matrix m;
      double start[3];
      TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 0, start, &m);
      TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 1, k.position.data(), &m);
      k.id = TbxInstanceGetParticleID(inst, 0.0);
      out.push_back(k);
      XObjectRelease(inst);
    }
  }
  return out;
}

}  // namespace

// A replicator whose prototype is another replicator: every outer replica carries the inner
// replicator's replicas, placed by the outer replica's position and world matrix (the grid's
// frames turn them), their keys offset by the
// outer particle's id (wrapped below 1); the inner replicator also shows its own replicas
// where it stands.
TEST_F(InstancingTest, NestedReplicatorsFollowTheOuterReplicas) {
  Mesh *two = MeshCreate();
  const double at[2][3] = {{0, 0, 0}, {0, 2, 0}};
  MeshBatchBegin(two);
  for (const double *p : at)
    MeshNewVertex(two, p);
  MeshChangeEvent(two, MESH_CHG_POINTS);
  MeshBatchEnd(two);
  CineItem *innerSource = Make(CineLookupType("mesh")), *inner = Replicator();
  ASSERT_TRUE(innerSource && inner);
  EXPECT_EQ(InBlock([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), innerSource, 38, two); }),
            0);
  Edit([&] {
    ReplicatorSetParticle(inner, innerSource);
    ReplicatorAddSource(inner, cube);
    ReplicatorClearSource(replicator);
    ReplicatorAddSource(replicator, inner);
  });
  std::vector<Seen> outer = Enumerate();
  ASSERT_EQ(outer.size(), 127u);
  std::vector<Seen> own;
  ASSERT_EQ(Catch([&] { ReplicatorEnumerate(inner, eval, 0, CollectReplica, &own, nullptr); }), 0);
  ASSERT_EQ(own.size(), 2u);
  Instances();
  std::vector<Keyed> got = InstanceKeys(tableau);
  // The model: the inner replicator's own two, then two per outer replica.
  std::vector<Keyed> want;
  for (const Seen &i : own)
    want.push_back({i.key, {i.position[0], i.position[1], i.position[2]}});
  for (const Seen &o : outer)
    for (const Seen &i : own) {
      double id = (double)i.key + (double)o.id;
      if (id > 1.0)
        id -= 1.0;
      Keyed k{id, {o.position[0], o.position[1], o.position[2]}};
      for (int r = 0; r < 3; r++)  // the outer world matrix (rows) on the inner position
        for (int c = 0; c < 3; c++)
          k.position[r] += o.world[3 * r + c] * i.position[c];
      want.push_back(k);
    }
  ASSERT_EQ(got.size(), want.size());
  // Each modelled instance matched to the nearest one the Tableau holds (ids may tie).
  auto Apart = [](const Keyed &a, const Keyed &b) {
    double d = fabs(a.id - b.id);
    for (int k = 0; k < 3; k++)
      d += fabs(a.position[k] - b.position[k]);
    return d;
  };
  for (const Keyed &w : want) {
    size_t best = 0;
    for (size_t n = 1; n < got.size(); n++)
      if (Apart(got[n], w) < Apart(got[best], w))
        best = n;
    EXPECT_LT(Apart(got[best], w), 1e-5) << w.id << " at " << w.position[0] << " " << w.position[1] << " "
                                         << w.position[2];
    got.erase(got.begin() + (long)best);
  }
}

namespace {

// A visitor counting its calls; the enumerator it visits is in the data.
struct Visits {
  int32_t count = 0;
  XObject enumerator = nullptr;
  std::vector<std::array<double, 3>> positions;
};
int32_t CountVisit(XObject self) {
  Visits *v = (Visits *)((XCOMInstance *)self->instance)->data;
  v->count++;
  typedef KxResult (*PositionFn)(XObject, double *);
  std::array<double, 3> p;
  XCOM_METHOD(v->enumerator, 5, PositionFn)(v->enumerator, p.data());
  v->positions.push_back(p);
  return 0;
}
XCOMMethod gVisitMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)CountVisit};

}  // namespace

// The particle service answers its enumeration slots only while an enumeration runs; its
// replicator enumerator (the scene service's too) walks the replicas in world space.
TEST_F(ReplicaTest, ServicesAndTheReplicatorEnumerator) {
  XObject particle = GlobalService(GUIDLookup("34928BF8-3917-47EF-8350-DD3A3DDED7EE"));
  ASSERT_NE(particle, nullptr);
  typedef KxResult (*FeatureFn)(XObject, const char **);
  typedef KxResult (*FirstFn)(XObject, int32_t *);
  const char *feature = nullptr;
  int32_t first = 0;
  EXPECT_EQ(XCOM_METHOD(particle, 6, FeatureFn)(particle, &feature), (KxResult)0x80000009u);
  EXPECT_EQ(XCOM_METHOD(particle, 7, FirstFn)(particle, &first), (KxResult)0x80000009u);

  std::vector<Seen> replicas = Enumerate();
  typedef KxResult (*EnumFn)(XObject, XObject, XObject *);
  XObject enumerator = nullptr;
  EXPECT_EQ(XCOM_METHOD(particle, 4, EnumFn)(particle, CineItemAsXObject(replicator), &enumerator), 0);
  ASSERT_NE(enumerator, nullptr);
  if (!XCOMObjectDefined("psys.test.visitor")) {
    XCOMDefineObject("psys.test.visitor", nullptr);
    XCOMAddInterface("psys.test.visitor", GUIDLookup("C8FCAD70-DDDF-499E-A03B-A08B906D3E53"), gVisitMethods);
  }
  Visits visits;
  visits.enumerator = enumerator;
  XObject visitor = XObjectAllocate("psys.test.visitor", &visits, GUIDLookup("C8FCAD70-DDDF-499E-A03B-A08B906D3E53"));
  typedef KxResult (*WalkFn)(XObject, XObject, XObject, int32_t);
  XObject evaluation = CineEvalToExport(eval, 0);
  EXPECT_EQ(XCOM_METHOD(enumerator, 3, WalkFn)(enumerator, visitor, evaluation, 0), 0);
  EXPECT_EQ(visits.count, (int32_t)replicas.size());
  for (size_t i = 0; i < visits.positions.size() && i < replicas.size(); i++)
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(visits.positions[i][a], replicas[i].position[a], 1e-9);
  // Without an evaluation it fails.
  EXPECT_EQ(XCOM_METHOD(enumerator, 3, WalkFn)(enumerator, visitor, nullptr, 0), (KxResult)0x80000003u);
  XObjectRelease(evaluation);
  XObjectRelease(visitor);
  XObjectRelease(enumerator);
  XObjectRelease(particle);
}

namespace {

// A visitor asking the enumerator for each replica's geometry (slot 10): its result and object.
struct Geometry {
  XObject enumerator = nullptr;
  std::vector<KxResult> results;
  std::vector<XObject> objects;
};
int32_t AskGeometry(XObject self) {
  Geometry *g = (Geometry *)((XCOMInstance *)self->instance)->data;
  typedef KxResult (*GeometryFn)(XObject, XObject *);
  XObject out = nullptr;
  g->results.push_back(XCOM_METHOD(g->enumerator, 10, GeometryFn)(g->enumerator, &out));
  g->objects.push_back(out);
  return 0;
}
XCOMMethod gGeometryMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)AskGeometry};
XObject GeometryVisitor(Geometry *g) {
  const GUID *visitorIID = GUIDLookup("C8FCAD70-DDDF-499E-A03B-A08B906D3E53");
  if (!XCOMObjectDefined("psys.test.geometry")) {
    XCOMDefineObject("psys.test.geometry", nullptr);
    XCOMAddInterface("psys.test.geometry", visitorIID, gGeometryMethods);
  }
  return XObjectAllocate("psys.test.geometry", g, visitorIID);
}

int32_t CollectSources(void *data, const Vector *, const Matrix *, const ReplicaInfo *info, CineItem *) {
  static_cast<std::vector<XObject> *>(data)->push_back(info->source);
  return 0;
}

}  // namespace

// A mesh prototype's replicas carry its evaluated mesh stack as their source: the enumerator's
// geometry is that stack, whose mesh is the prototype's cube, for every replica; a locator
// prototype has none, and the enumerator answers 0x80000000 with nothing.
TEST_F(InstancingTest, ReplicasOfAMeshCarryItsStackAsTheirGeometry) {
  auto Walk = [&](size_t replicas) {
    std::vector<XObject> sources;
    Enumerate();
    EXPECT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, 0, CollectSources, &sources, nullptr); }), 0);
    EXPECT_EQ(sources.size(), replicas);
    Geometry g;
    XObject particle = GlobalService(GUIDLookup("34928BF8-3917-47EF-8350-DD3A3DDED7EE"));
    typedef KxResult (*EnumFn)(XObject, XObject, XObject *);
    EXPECT_EQ(XCOM_METHOD(particle, 4, EnumFn)(particle, CineItemAsXObject(replicator), &g.enumerator), 0);
    XObjectRelease(particle);
    XObject visitor = GeometryVisitor(&g);
    XObject evaluation = CineEvalToExport(eval, 0);
    typedef KxResult (*WalkFn)(XObject, XObject, XObject, int32_t);
    EXPECT_EQ(XCOM_METHOD(g.enumerator, 3, WalkFn)(g.enumerator, visitor, evaluation, 0), 0);
    EXPECT_EQ(g.objects.size(), replicas);
    for (size_t i = 0; i < g.objects.size() && i < sources.size(); i++)
      EXPECT_EQ(g.objects[i], sources[i]) << i;
    XObjectRelease(evaluation);
    XObjectRelease(visitor);
    XObjectRelease(g.enumerator);
    return g;
  };
  Geometry mesh = Walk(127);
  ASSERT_EQ(mesh.objects.size(), 127u);
  Mesh *cubeMesh = nullptr;
  for (size_t i = 0; i < mesh.objects.size(); i++) {
    EXPECT_EQ(mesh.results[i], 0) << i;
    ASSERT_NE(mesh.objects[i], nullptr) << i;
    EXPECT_EQ(mesh.objects[i], mesh.objects[0]) << i;
    EXPECT_STREQ(XObjectType(mesh.objects[i]), "eval.stack");
  }
  ASSERT_EQ(Catch([&] { cubeMesh = MeshStackEvaluateObj((MeshStack *)XObjectCastTrans(mesh.objects[0])); }), 0);
  ASSERT_NE(cubeMesh, nullptr);
  EXPECT_EQ(MeshListCount(cubeMesh, MESH_KIND_POINT), 8u);
  EXPECT_EQ(MeshListCount(cubeMesh, MESH_KIND_POLYGON), 6u);
  for (XObject o : mesh.objects)
    XObjectRelease(o);

  Edit([&] {
    ReplicatorClearSource(replicator);
    ReplicatorAddSource(replicator, proto);  // a locator
  });
  Geometry none = Walk(127);
  for (size_t i = 0; i < none.objects.size(); i++) {
    EXPECT_EQ(none.results[i], (KxResult)0x80000000u) << i;
    EXPECT_EQ(none.objects[i], nullptr) << i;
  }
}

namespace {

// An item type whose "inst.channel" names its "instObj" channel, which a modifier fills with
// one value object of the instanceable path; the value counts how often it is asked for its
// source surface.
struct InstValue {
  int sourceCalls = 0, addCalls = 0;
  XObject surface = nullptr;
};
InstValue gInstValue;
XObject gInstObject = nullptr;
KxResult InstCompare(XObject, XObject) { return 0; }
KxResult InstAddElements(XObject, XObject, XObject, XObject) {
  gInstValue.addCalls++;
  return 0;
}
KxResult InstSource(XObject, XObject *out) {
  gInstValue.sourceCalls++;
  *out = gInstValue.surface ? XObjectAddRef(gInstValue.surface) : nullptr;
  return 0;
}
XCOMMethod gInstMethods[TABLEAUINSTANCEABLE_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)InstCompare,
                                                      (XCOMMethod)InstAddElements, (XCOMMethod)InstSource};
void *InstAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannelName(eval, item, "instObj", CINE_MODCHAN_OUTPUT);
  return eval;
}
void InstEvaluate(void *, void *, CineModAttrs *attrs, void *) { CineEval2AttrWriteObjRef(attrs, 0, gInstObject); }
const CineMod2Callbacks kInstFill = {nullptr, InstAlloc, InstEvaluate, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr,     nullptr, nullptr, nullptr};

// A locator type named name whose "inst.channel" is its "instObj" channel, which the modifier
// fill (named name + "fill") writes; values of it are objects of type value offering the item
// query.
int32_t DefineInstanceType(const std::string &name, const char *value, const CineMod2Callbacks *fill) {
  int32_t type = 0;
  EXPECT_EQ(Catch([&] {
              CinePackageDefine(name.c_str());
              CinePackageAddChannel(name.c_str(), CINE_CHANNEL("instObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                    CINE_CHANNEL_END);
              type = CineDefineType(0, 3, name.c_str());
              CineTypeAddTag(type, "inst.channel", "instObj");
              XCOMDefineObject(value, nullptr);
              XCOMAddInterface(value, GUIDLookup(TABLEAUITEMQUERY_IID_TEXT), gInstMethods);
              CineMod2Define((name + "fill").c_str(), name.c_str(), "", fill, nullptr, 0);
            }),
            0);
  return type;
}

int32_t InstableType() {
  static int32_t type = 0;
  if (type <= 0)
    type = DefineInstanceType("psys.test.instable", "psys.test.instvalue", &kInstFill);
  return type;
}

int32_t CollectInstances(void *data, const Vector *, const Matrix *, const ReplicaInfo *info, CineItem *) {
  static_cast<std::vector<std::array<XObject, 2>> *>(data)->push_back({info->instance, info->source});
  return 0;
}

}  // namespace

// A prototype of a type with a per-instance channel gives every replica that channel's value
// as its instance object (and no cached source); the enumerator's geometry is the value's
// source surface, asked for once and kept for every replica that shares the value; rendered,
// the replicas go the instanceable way, which fills one entry for that one value.
TEST_F(InstancingTest, APerInstanceChannelGivesTheReplicasTheirInstanceObject) {
  const int32_t type = InstableType();
  ASSERT_GT(type, 0);
  if (!gInstObject)
    gInstObject = XObjectAllocate("psys.test.instvalue", &gInstValue, GUIDLookup(TABLEAUITEMQUERY_IID_TEXT));
  ASSERT_NE(gInstObject, nullptr);
  gInstValue = InstValue{};
  gInstValue.surface = gInstObject;  // any object: the enumerator hands it on
  Settle();
  CineItem *instable = Make(type);
  ASSERT_NE(instable, nullptr);
  Edit([&] {
    ReplicatorClearSource(replicator);
    ReplicatorAddSource(replicator, instable);
  });
  Enumerate();
  std::vector<std::array<XObject, 2>> seen;
  ASSERT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, 0, CollectInstances, &seen, nullptr); }), 0);
  ASSERT_EQ(seen.size(), 127u);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i][0], gInstObject) << i;
    EXPECT_EQ(seen[i][1], nullptr) << i;
  }
  XObject particle = GlobalService(GUIDLookup("34928BF8-3917-47EF-8350-DD3A3DDED7EE"));
  typedef KxResult (*EnumFn)(XObject, XObject, XObject *);
  Geometry g;
  EXPECT_EQ(XCOM_METHOD(particle, 4, EnumFn)(particle, CineItemAsXObject(replicator), &g.enumerator), 0);
  XObjectRelease(particle);
  XObject visitor = GeometryVisitor(&g);
  XObject evaluation = CineEvalToExport(eval, 0);
  typedef KxResult (*WalkFn)(XObject, XObject, XObject, int32_t);
  EXPECT_EQ(XCOM_METHOD(g.enumerator, 3, WalkFn)(g.enumerator, visitor, evaluation, 0), 0);
  EXPECT_EQ(g.objects.size(), 127u);
  for (size_t i = 0; i < g.objects.size(); i++) {
    EXPECT_EQ(g.results[i], 0) << i;
    EXPECT_EQ(g.objects[i], gInstObject) << i;
    if (g.objects[i])
      XObjectRelease(g.objects[i]);
  }
  EXPECT_EQ(gInstValue.sourceCalls, 1);
  XObjectRelease(evaluation);
  XObjectRelease(visitor);
  XObjectRelease(g.enumerator);
  // Rendered, the replicas take the instanceable path: one entry for the one value, filled once.
  EXPECT_TRUE(Instances().empty());  // the value adds no elements
  EXPECT_EQ(gInstValue.addCalls, 1);
}

namespace {

// An item type whose per-instance channel a modifier fills, per evaluation, with a fresh value
// holding what it read: the replicator's "random1" to "random4" and the evaluation time.
CineItem *gRandReplicator = nullptr;
std::vector<std::array<double, 5>> *gRandSeen = nullptr;
void *RandAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannelName(eval, item, "instObj", CINE_MODCHAN_OUTPUT);
  for (int32_t channel = 52; channel <= 55; channel++)
    CineEval2AddChannel(eval, gRandReplicator, channel, CINE_MODCHAN_INPUT);
  CineEval2AddTime(eval);
  return eval;
}
void RandEvaluate(void *, void *, CineModAttrs *attrs, void *) {
  std::array<double, 5> v;
  for (int32_t i = 0; i < 5; i++)
    v[i] = CineEval2AttrGetFloat(attrs, 1 + i);
  gRandSeen->push_back(v);
  XObject value = XObjectAllocate("psys.test.randvalue", (void *)(uintptr_t)gRandSeen->size(),
                                  GUIDLookup(TABLEAUITEMQUERY_IID_TEXT));
  CineEval2AttrWriteObjRef(attrs, 0, value);
  XObjectRelease(value);
}
const CineMod2Callbacks kRandFill = {nullptr, RandAlloc, RandEvaluate, nullptr, nullptr, nullptr,
                                     nullptr, nullptr,   nullptr,      nullptr, nullptr, nullptr};

int32_t RandSinkType() {
  static int32_t type = 0;
  if (type <= 0)
    type = DefineInstanceType("psys.test.randsink", "psys.test.randvalue", &kRandFill);
  return type;
}

// Per replica its id, the four values and the time its prototype's value recorded (-1 each
// without a value), its prototype, its position and its X axis.
struct RandomSeen {
  double id, values[5];
  CineItem *prototype;
  double position[3], axis[3];
};
int32_t CollectRandom(void *data, const Vector *p, const Matrix *m, const ReplicaInfo *info, CineItem *prototype) {
  const uintptr_t at = info->instance ? (uintptr_t)((XCOMInstance *)info->instance->instance)->data : 0;
  RandomSeen r = {info->id, {-1, -1, -1, -1, -1}, prototype, {p->x, p->y, p->z}, {m->m[0][0], m->m[1][0], m->m[2][0]}};
  if (at >= 1 && at <= gRandSeen->size())
    for (int k = 0; k < 5; k++)
      r.values[k] = (*gRandSeen)[at - 1][k];
  static_cast<std::vector<RandomSeen> *>(data)->push_back(r);
  return 0;
}

// The replicator's time and random values from its settings alone: seeds by the 32-bit LCG of
// the seed, a table of 5 x count Park-Miller draws from the state u11, a column per particle
// from its keyed draw with u2; "random1" to "random4" rows 0 to 3 of that column, the time the
// range times row 4 plus the offset and the evaluation time (that time alone when the offset
// and the range are 0), as a float.  Input: seed, count, offset, range, evaluation time, then
// the particle ids; output per id its four values and time.
const char *const kTimeAndRandomModel = R"PY(
import sys, numpy as np
v = [float(x) for x in sys.stdin.read().split()]
seed, count, offset, rng, now = int(v[0]), max(int(v[1]), 1), v[2], v[3], v[4]
u = [0]
x = seed & 0xffffffff
for n in range(12):
    x = (x * 1664525 + 1013904223) & 0xffffffff
    u.append(x & 0x7fffffff)
def step(st):
    st = max(st, 1) * 16807 % 2147483647
    r = np.float32(np.float32(st) * np.float32(2.0**-31))
    return st, float(min(r, np.nextafter(np.float32(1), np.float32(0))))
table, st = [], u[11]
for i in range(5 * count):
    st, r = step(st)
    table.append(r)
out = []
for i in v[5:]:
    s = (int(np.float64(np.float32(i)) * 2147483648.0) & 0xffffffff) ^ u[2]
    s = s - (1 << 32) if s >= (1 << 31) else s
    k = min(max(int(step(s)[1] * count), 0), count - 1)
    t = float(np.float32(rng * table[4 * count + k] + offset + now)) if offset or rng else now
    out += [table[r * count + k] for r in range(4)] + [t]
print(' '.join(repr(float(x)) for x in out))
)PY";

}  // namespace

// Each replica's prototype is evaluated with the replicator's "random1" to "random4" set to
// the values of its particle's column of the pre-drawn table and at its own time: a prototype
// whose per-instance value records what it read shows both, against the model, for offsets,
// ranges, variation counts and seeds away from their defaults (a count of 0 acting as 1:
// every replica the same; a range of 0: every replica at the offset time).  In hierarchy mode
// its child, keyed to move linearly along X, stands under each copy where the key puts it at
// that copy's time (along the copy's X axis, which carries the particle's size).
TEST_F(ReplicaTest, TimeOffsetRangeAndVariationCountFollowAnIndependentModel) {
  std::vector<std::array<double, 5>> seen;
  gRandSeen = &seen;
  gRandReplicator = replicator;
  const int32_t type = RandSinkType();
  ASSERT_GT(type, 0);
  Settle();
  CineItem *sink = Make(type);
  ASSERT_NE(sink, nullptr);
  CineItem *child = Make(3, sink);
  ASSERT_NE(child, nullptr);
  const int32_t interpolation = EnvGetDefaultInterpolation();
  EnvSetDefaultInterpolation(ENV_INTERP_LINEAR);
  Edit([&] {
    ReplicatorClearSource(replicator);
    ReplicatorAddSource(replicator, sink);
    CineItem *move = XfrmAddStdTransform(child, XFRM_STD_TRANSLATION);
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    CineActionSetValue(edit, move, XFRM_CHAN_X, 0.0, 0.0, 0);
    CineActionSetValue(edit, move, XFRM_CHAN_X, 7.5, 10.0, 0);  // x = 0.75 t
  });
  EnvSetDefaultInterpolation(interpolation);
  SetInt(44, 1);  // hierarchy
  struct Case {
    int32_t seed, count;
    double offset, range, now;
  } const cases[] = {{401, 100, 0.0, 0.0, 1.5}, {401, 3, 0.5, 2.0, 1.0}, {977, 7, 0.0, 3.5, 2.0},
                     {977, 5, 1.25, 0.0, 0.0},  {55, 0, 0.5, 2.0, 0.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << " count " << c.count << " offset " << c.offset
                                    << " range " << c.range << " at " << c.now);
    SetInt(29, c.seed);
    SetInt(51, c.count);
    Set(45, c.offset);
    Set(46, c.range);
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    CineEvalSetTime(eval, c.now);
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    std::vector<RandomSeen> all;
    ASSERT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, 0, CollectRandom, &all, nullptr); }), 0);
    ASSERT_EQ(all.size(), 2 * 127u);
    // Per copy its own replica, then its child's.
    std::vector<RandomSeen> got, children;
    for (size_t i = 0; i + 1 < all.size(); i += 2) {
      ASSERT_EQ(all[i].prototype, sink) << i;
      ASSERT_EQ(all[i + 1].prototype, child) << i;
      got.push_back(all[i]);
      children.push_back(all[i + 1]);
    }
    char head[160];
    snprintf(head, sizeof head, "%d %d %.17g %.17g %.17g\n", c.seed, c.count, c.offset, c.range, c.now);
    std::string in = head;
    for (const RandomSeen &r : got)
      AppendNumbers(&in, &r.id, 1);
    std::vector<double> want = RunPythonOracle(kTimeAndRandomModel, in);
    ASSERT_EQ(want.size(), 5 * got.size());
    std::set<double> distinct;
    for (size_t i = 0; i < got.size(); i++) {
      for (int k = 0; k < 5; k++)
        EXPECT_NEAR(got[i].values[k], want[5 * i + k], 1e-6) << "replica " << i << " value " << k;
      for (int a = 0; a < 3; a++)
        EXPECT_NEAR(children[i].position[a] - got[i].position[a], 0.75 * want[5 * i + 4] * got[i].axis[a], 1e-5)
            << "replica " << i << "'s child";
      distinct.insert(got[i].values[0]);
    }
    EXPECT_LE(distinct.size(), (size_t)std::max(c.count, 1));
    if (c.count == 0) {
      EXPECT_EQ(distinct.size(), 1u);
    }
  }
  gRandSeen = nullptr;
}

// The particle texture effects read and write their own field of a sample's particle values
// (the packet's layout is the oracle: each field is set to a value of its own), the falloff
// effect the falloff packet; the input effects are read-only, the velocity is the length of
// the velocity vector, reading the hair length marks it used, and the normal takes a
// tangent-space offset along the surface's orthonormal frame (none for a zero offset).
TEST_F(PSysTest, ParticleEffectsReadAndWriteTheirSampleFields) {
  const int32_t falloffIndex = VPacketOffset("sample", "sampleFalloff");
  ASSERT_GE(falloffIndex, 0);
  ObjectRef type = MakeType("sample", {{"particleSample", 3}, {"sampleFalloff", 3}, {"surface.normal", 3},
                                       {"texture.input", 3}});
  GVRef vector;
  ASSERT_EQ(Catch([&] { vector.reset(GVCreate("sample", type.get(), 0)); }), 0);
  ASSERT_NE(vector, nullptr);
  SVPktParticle *p = SVParticleSample(vector.get());
  float *falloff = (float *)GVPacket(vector.get(), falloffIndex, 0);
  ASSERT_TRUE(p && falloff);
  auto Fill = [&] {
    memset(p, 0, sizeof *p);
    const float v[3] = {3, 4, 12};
    memcpy(p->velocity, v, sizeof v);
    p->particleDensity = 0.25f, p->size = 0.5f, p->dissolve = 0.75f, p->ID = 0.125f, p->length = 2.5f;
    p->age = 1.5f;
    *falloff = 0.625f;
  };
  const struct {
    const char *name, *typeName;
    float *field;  // written by a set, null: read-only
    float expect;  // what a get gives
  } cases[] = {
      {"surfParticleDensity", "percent", &p->particleDensity, 0.25f},
      {"surfParticleSize", "percent", &p->size, 0.5f},
      {"particleDensity", "percent", &p->particleDensity, 0.25f},
      {"particleSize", "percent", &p->size, 0.5f},
      {"particleDissolve", "percent", &p->dissolve, 0.75f},
      {"falloffValue", "percent", falloff, 0.625f},
      {"particleID", "float", nullptr, 0.125f},
      {"particleVelocity", "float", nullptr, 13.0f},
      {"hairLength", "percent", nullptr, 2.5f},
      {"particleAge", "time", nullptr, 1.5f},
  };
  for (const auto &c : cases) {
    ObjectRef effect(TextureEffectAllocate(c.name));
    ASSERT_NE(effect, nullptr) << c.name;
    XObject e = effect.get();
    Fill();
    EXPECT_STREQ(XCOM_METHOD(e, TXFX_SLOT_TYPENAME, TextureEffectTypeNameMethod)(e), c.typeName) << c.name;
    float value[4] = {0, 0, 0, 0};
    EXPECT_EQ(XCOM_METHOD(e, TXFX_SLOT_GET, TextureEffectGetMethod)(e, vector.get(), value, nullptr), 0) << c.name;
    EXPECT_FLOAT_EQ(value[0], c.expect) << c.name;
    const float put[4] = {0.875f, 0, 0, 0};
    const KxResult set = XCOM_METHOD(e, TXFX_SLOT_SET, TextureEffectSetMethod)(e, vector.get(), put, nullptr);
    if (c.field) {
      EXPECT_EQ(set, 0) << c.name;
      EXPECT_EQ(*c.field, 0.875f) << c.name;
    } else {
      EXPECT_EQ(set, (KxResult)0x80000000u) << c.name;
    }
  }
  Fill();
  float length = 0;
  ObjectRef hair(TextureEffectAllocate("hairLength"));
  ASSERT_NE(hair, nullptr);
  EXPECT_EQ(p->lengthRead, 0);
  XCOM_METHOD(hair.get(), TXFX_SLOT_GET, TextureEffectGetMethod)(hair.get(), vector.get(), &length, nullptr);
  EXPECT_EQ(p->lengthRead, 1);

  // The normal: shading normal +Z, dP/du along +X (length 2), dP/dv (0, 3, 0.5) whose part
  // off the normal is +Y; a particle normal +Z offset by (1, 0, 0) becomes (1, 0, 1)/sqrt 2,
  // by (0, 1, 1) becomes (0, 1, 2)/sqrt 5; a zero offset leaves it.
  SVPktSurfNormal *n = SVSurfNormalPacket(vector.get());
  SVPktTxtrInput *in = SVTxtrInputPacket(vector.get());
  ObjectRef normal(TextureEffectAllocate("surfParticleNormal"));
  ASSERT_TRUE(n && in && normal);
  const struct {
    float offset[3], expect[3];
  } normals[] = {
      {{1, 0, 0}, {0.70710678f, 0, 0.70710678f}},
      {{0, 1, 1}, {0, 0.4472136f, 0.8944272f}},
      {{0, 0, 0}, {0, 0, 1}},
  };
  for (const auto &c : normals) {
    Fill();
    memset(n, 0, sizeof *n);
    memset(in, 0, sizeof *in);
    n->wNorm[2] = 1;
    in->dpdu[0] = 2;
    in->dpdv[1] = 3, in->dpdv[2] = 0.5f;
    p->ptVectorA[2] = 1;
    const float put[4] = {c.offset[0], c.offset[1], c.offset[2], 0};
    EXPECT_EQ(XCOM_METHOD(normal.get(), TXFX_SLOT_SET, TextureEffectSetMethod)(normal.get(), vector.get(), put,
                                                                               nullptr),
              0);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(p->ptVectorA[k], c.expect[k], 1e-6) << c.offset[0] << c.offset[1] << c.offset[2] << " " << k;
  }
  EXPECT_STREQ(TextureEffectDefault("scene"), "falloffValue");
}

namespace {

// Two cubes replicated at (0, 0, 0) with size 1 and (8, 0, 0) with size 2 (a size map), and
// Embree over the union of their world triangles.
class ReplicatorHitTest : public PSysTest {
 protected:
  void SetUp() override {
    PSysTest::SetUp();
    Mesh *points = MeshCreate();
    VMap *size = VMapCreate(points, 0x5053495Au /* PSIZ */);
    ASSERT_NE(size, nullptr);
    const double at[2][3] = {{0, 0, 0}, {8, 0, 0}};
    const float sizes[2] = {1.0f, 2.0f};
    MeshBatchBegin(points);
    for (int i = 0; i < 2; i++)
      VMapSet(size, MeshNewVertex(points, at[i]), &sizes[i]);
    MeshChangeEvent(points, MESH_CHG_POINTS);
    MeshBatchEnd(points);
    source = Make(CineLookupType("mesh"));
    cube = Make(CineLookupType("mesh"));
    replicator = Make(ReplicatorItemType());
    ASSERT_TRUE(source && cube && replicator);
    Mesh *c = Import(Cube()).mesh;
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    EXPECT_EQ(InBlock([&] {
                CineActionSetCustom(edit, source, 38, points);
                CineActionSetCustom(edit, cube, 38, c);
                ReplicatorSetParticle(replicator, source);
                ReplicatorAddSource(replicator, cube);
              }),
              0);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, edit);
    ASSERT_EQ(CinemaEvaluate(eval), 0);
  }
  CineItem *source = nullptr, *cube = nullptr, *replicator = nullptr;
};

struct Placement {
  Vector p;
  Matrix m;
};
int32_t Place(void *data, const Vector *p, const Matrix *m, const ReplicaInfo *, CineItem *) {
  static_cast<std::vector<Placement> *>(data)->push_back({*p, *m});
  return 0;
}

}  // namespace

// The nearest replica along a ray and its distance are Embree's on the world triangles of all
// replicas; a larger replica farther away never wins by its shorter distance in its own space.
TEST_F(ReplicatorHitTest, NearestReplicaAgreesWithEmbree) {
  std::vector<Placement> placed;
  ASSERT_EQ(Catch([&] {
              Matrix4 I;
              Matrix4Ident(&I);
              ReplicatorEnumerateLocal(replicator, eval, 0, &I, Place, &placed, nullptr);
            }),
            0);
  ASSERT_EQ(placed.size(), 2u);
  RTCDevice device = rtcNewDevice("threads=1");
  RTCScene es = rtcNewScene(device);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 16);
  unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                     3 * sizeof(unsigned), 24);
  const int faces[6][4] = {{1, 3, 4, 2}, {5, 6, 8, 7}, {1, 2, 6, 5}, {3, 7, 8, 4}, {1, 5, 7, 3}, {2, 4, 8, 6}};
  for (int r = 0; r < 2; r++) {
    for (int i = 0; i < 8; i++) {
      const double q[3] = {i & 1 ? 0.5 : -0.5, i & 2 ? 0.5 : -0.5, i & 4 ? 0.5 : -0.5};
      for (int a = 0; a < 3; a++) {
        const Matrix &m = placed[r].m;
        const double p[3] = {placed[r].p.x, placed[r].p.y, placed[r].p.z};
        v[3 * (8 * r + i) + a] = (float)(m.m[a][0] * q[0] + m.m[a][1] * q[1] + m.m[a][2] * q[2] + p[a]);
      }
    }
    for (int f = 0; f < 6; f++) {
      const unsigned b = 8 * r - 1;
      const unsigned tri[2][3] = {{b + faces[f][0], b + faces[f][1], b + faces[f][2]},
                                  {b + faces[f][0], b + faces[f][2], b + faces[f][3]}};
      memcpy(ix + 3 * (12 * r + 2 * f), tri, sizeof tri);
    }
  }
  rtcCommitGeometry(g);
  rtcAttachGeometry(es, g);
  rtcReleaseGeometry(g);
  rtcCommitScene(es);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  int hits = 0;
  for (int n = 0; n < 300; n++) {
    double o[3], d[3];
    if (n == 0) {  // along the axis through both: the small cube in front
      o[0] = -10, o[1] = 0.1, o[2] = 0.05, d[0] = 1, d[1] = 0, d[2] = 0;
    } else {
      o[0] = 4 + 12 * u(rng), o[1] = 6 + 2 * u(rng), o[2] = 6 * u(rng);
      const double target[3] = {u(rng) > 0 ? 8.0 : 0.0, 1.2 * u(rng), 1.2 * u(rng)};
      double l = 0;
      for (int a = 0; a < 3; a++)
        d[a] = target[a] - o[a], l += d[a] * d[a];
      for (int a = 0; a < 3; a++)
        d[a] /= sqrt(l);
    }
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh = {};
    rh.ray.org_x = (float)o[0], rh.ray.org_y = (float)o[1], rh.ray.org_z = (float)o[2];
    rh.ray.dir_x = (float)d[0], rh.ray.dir_y = (float)d[1], rh.ray.dir_z = (float)d[2];
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = INFINITY;
    rh.ray.mask = 0xFFFFFFFF;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(es, &ctx, &rh);
    double t = -1, position[3];
    CineItem *hit = nullptr;
    ASSERT_EQ(Catch([&] { hit = ReplicatorHitTestByRay(replicator, eval, 0, 1, 0, o, d, &t, position); }), 0);
    const bool embree = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    ASSERT_EQ(hit != nullptr, embree) << n;
    if (!embree)
      continue;
    hits++;
    EXPECT_EQ(hit, cube);
    EXPECT_NEAR(t, rh.ray.tfar, 1e-5 * (1 + rh.ray.tfar)) << n;
    if (n == 0) {
      EXPECT_NEAR(t, 9.5, 1e-6);
    }
  }
  EXPECT_GT(hits, 100);
  rtcReleaseScene(es);
  rtcReleaseDevice(device);
}

// Bounds mode hits each replica's box: the first face met, the ray along X meets the small
// cube's -X face at 9.5 and the large one's (from the other side) at its +X face.
TEST_F(ReplicatorHitTest, BoundsModeMeetsTheBoxFaces) {
  const double o[3] = {-10, 0.1, 0.05}, d[3] = {1, 0, 0}, back[3] = {-1, 0, 0}, far[3] = {20, 0.1, 0.05};
  double t = 0, position[3];
  CineItem *hit = nullptr;
  ASSERT_EQ(Catch([&] { hit = ReplicatorHitTestByRay(replicator, eval, 0, 1, 1, o, d, &t, position); }), 0);
  EXPECT_EQ(hit, cube);
  EXPECT_NEAR(t, 9.5, 1e-9);
  EXPECT_NEAR(position[0], -0.5, 1e-9);
  ASSERT_EQ(Catch([&] { hit = ReplicatorHitTestByRay(replicator, eval, 0, 1, 1, far, back, &t, position); }), 0);
  EXPECT_NEAR(t, 11.0, 1e-9);  // the large cube's +X face at 9
  const double miss[3] = {0, 0, 1};
  const double above[3] = {0, 5, 0};
  ASSERT_EQ(Catch([&] { hit = ReplicatorHitTestByRay(replicator, eval, 0, 1, 1, above, miss, &t, position); }), 0);
  EXPECT_EQ(hit, nullptr);
}

// The feature module serves two packages a feature: a name it does not know is refused, the
// read-only package of "ptcl.frce" adds one force channel "ro_ptcl.frce" of vector XYZ, the
// writable one of "ptcl.xfrm" one matrix channel, that of "ptcl.id" one plain channel.
TEST_F(PSysTest, FeaturePackagesCarryTheirFeaturesAsChannels) {
  Server *server = HostLookupServer("module2", "pfeatures", 0);
  ASSERT_NE(server, nullptr);
  XObject module = ServerAllocateIfc(server, GUIDLookup(HOST_MODULE2_GUID));
  ASSERT_NE(module, nullptr);
  typedef KxResult (*CreateFn)(XObject, const char *, const char *, XObject *);
  XObject package = nullptr;
  EXPECT_EQ(XCOM_METHOD(module, 3, CreateFn)(module, "mesh", nullptr, &package), (KxResult)0x80000017u);
  XObject list = XObjectQuery(module, GUIDLookup(HOST_TAGLIST_GUID));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(XCOM_METHOD(list, 3, HostTagCountFunc)(list), 44);
  HostTagEntry entry;
  ASSERT_EQ(XCOM_METHOD(list, 4, HostTagEntryFunc)(list, 1, &entry), 0);
  EXPECT_STREQ(entry.key, "server");
  EXPECT_EQ(entry.value[strlen("feature.")], '_');  // odd indices: the read-only package
  XObjectRelease(list);
  struct Case {
    const char *package, *channel, *type;
    int32_t vector;
  } cases[] = {{"feature._ptcl.frce", "ro_ptcl.frce.X", "force", CINE_VEC_XYZ},
               {"feature.ptcl.xfrm", "ptcl.xfrm", "matrix4", -1},
               {"feature.ptcl.id", "ptcl.id", "float", -1}};
  for (const Case &c : cases) {
    CineItem *item = Make(3);
    ASSERT_TRUE(item);
    const int32_t before = CineChannelCount(item);
    ASSERT_EQ(XCOM_METHOD(module, 3, CreateFn)(module, c.package, nullptr, &package), 0) << c.package;
    ASSERT_NE(package, nullptr);
    XObject add = nullptr;
    EXPECT_EQ(InBlock([&] {
                add = CineItemAddChannelToExport(item);
                const CinePackageMethods *m = (const CinePackageMethods *)package->methods;
                EXPECT_EQ(m->AddChannels(package, add), 0) << c.package;
                ((const CineAddChanMethods *)add->methods)->BeginChannel(add, nullptr, nullptr);
              }),
              0);
    XObjectRelease(add);
    XObjectRelease(package);
    const int32_t at = CineItemLookupChannel(item, c.channel);
    ASSERT_GE(at, before) << c.package;
    EXPECT_EQ(CineChannelCount(item) - before, c.vector == CINE_VEC_XYZ ? 3 : 1) << c.package;
    if (c.vector >= 0) {
      int32_t position = -1;
      EXPECT_EQ(CineChannelVectorMode(item, at, &position), c.vector) << c.package;
    }
    ExoType *type = CineChannelEvalType(item, at);
    ASSERT_NE(type, nullptr) << c.package;
    EXPECT_STREQ(type->name, c.type) << c.package;
  }
  XObjectRelease(module);
}

// A feature package and its instance answer every slot the item core calls through their
// method tables as their own: slots 6 and 7 of the package and 3, 5, 8, 9, 10, 12 and 13 of
// the instance not implemented, the instance's 6 and 7 zero, its 4 and 11 nothing done (0).
TEST_F(PSysTest, FeaturePackageSlotsAnswerThroughTheirTables) {
  Server *server = HostLookupServer("module2", "pfeatures", 0);
  ASSERT_NE(server, nullptr);
  XObject module = ServerAllocateIfc(server, GUIDLookup(HOST_MODULE2_GUID));
  ASSERT_NE(module, nullptr);
  XObject package = nullptr, tags = nullptr;
  ASSERT_EQ(XCOM_METHOD(module, 3, HostModuleInstanceFunc)(module, "feature.ptcl.id", nullptr, &package), 0);
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(XCOM_METHOD(module, 4, HostModuleTagsFunc)(module, "feature.ptcl.id", nullptr, &tags), KXe_NOTIMPL);
  EXPECT_EQ(tags, nullptr);
  CineItem *item = Make(3);
  ASSERT_TRUE(item);
  XObject itemObject = CineItemAsXObject(item);
  const CinePackageMethods *pm = (const CinePackageMethods *)package->methods;
  EXPECT_EQ(pm->SupportIfc(package, GUIDLookup(CINE_PACKAGEINST2_IID_TEXT)), 1);
  EXPECT_EQ(pm->PostLoad(package, CinemaAsXObject(scene)), KXe_NOTIMPL);
  EXPECT_EQ(pm->Collect(package, itemObject, 1), KXe_NOTIMPL);
  XObject inst = nullptr;
  ASSERT_EQ(pm->NewInstance(package, &inst), 0);
  ASSERT_NE(inst, nullptr);
  const CinePackageInstMethods *im = (const CinePackageInstMethods *)inst->methods;
  char name[32] = "kept";
  EXPECT_EQ(im->AttachItem(inst, itemObject, nullptr), KXe_NOTIMPL);
  EXPECT_EQ(im->SynthName(inst, name, (int32_t)sizeof name), KXe_NOTIMPL);
  EXPECT_STREQ(name, "kept");
  EXPECT_EQ(im->DuplicateType(inst), 0);
  EXPECT_EQ(im->AllowParent(inst, itemObject), 0);
  EXPECT_EQ(im->NewItem(inst, itemObject, 1), KXe_NOTIMPL);
  for (KxResult (*notify)(XObject) : {im->Notify5, im->BatchEnd, im->Added, im->Removed})
    EXPECT_EQ(notify(inst), KXe_NOTIMPL);
  EXPECT_EQ(im->Query7(inst), 0);
  EXPECT_EQ(im->DetachItem(inst), 0);
  XObjectRelease(inst);
  XObjectRelease(package);
  XObjectRelease(module);
}

// In hierarchy mode a prototype's children come along in item order, a child whose "glstate"
// carries flag 2 left out, each child's key offset by the radical inverse of its place plus 1
// (0.5, then 0.75 for the third), wrapped below 1.
TEST_F(ReplicaTest, HierarchyKeysFollowTheChildren) {
  std::vector<CineItem *> children;
  for (int i = 0; i < 3; i++)
    children.push_back(Make(3, proto));
  ASSERT_TRUE(children[0] && children[1] && children[2]);
  std::vector<CineItem *> ordered = children;
  std::sort(ordered.begin(), ordered.end());
  Edit([&] {
    ILocGLState *s = (ILocGLState *)CineActionWriteCustom(CineActionGetDefault(scene, CINE_ACTION_SETUP),
                                                          ordered[1], ILOC_CHAN_GLSTATE);
    ASSERT_NE(s, nullptr);
    s->flags |= ILOC_GLSTATE_HIDDEN;
  });
  SetInt(44, 1);
  std::vector<Seen> rs = Enumerate();
  ASSERT_EQ(rs.size(), 3u * 127u);
  for (size_t i = 0; i + 2 < rs.size(); i += 3) {
    EXPECT_EQ(rs[i].prototype, proto) << i;
    EXPECT_EQ(rs[i + 1].prototype, ordered[0]) << i;
    EXPECT_EQ(rs[i + 2].prototype, ordered[2]) << i;
    for (int k = 1; k <= 2; k++) {
      double want = rs[i].key + (k == 1 ? 0.5 : 0.75);
      if (want >= 1.0)
        want -= 1.0;
      EXPECT_NEAR(rs[i + k].key, want, 1e-6) << i << " " << k;
      EXPECT_EQ(rs[i + k].id, rs[i].id);
    }
  }
}

// Per run: the child's rotation (about X, then Y, then Z) and offset, the grandchild's
// offset, then per copy its position and 3x3 (columns the world axes).  Prints per copy the
// child's and the grandchild's position and 3x3 in the same form: each is its local matrix
// followed by its parent's world (row vectors), the child's parent being the copy.
const char *const kCopyChildren = R"PY(
import sys, numpy as np
from scipy.spatial.transform import Rotation
v = [float(x) for x in sys.stdin.read().split()]
local = np.identity(4)
local[:3, :3] = Rotation.from_euler("xyz", v[0:3]).as_matrix().T
local[3, :3] = v[3:6]
grand = np.identity(4)
grand[3, :3] = v[6:9]
out = []
for row in np.array(v[9:]).reshape(-1, 12):
    copy = np.identity(4)
    copy[:3, :3] = row[3:].reshape(3, 3).T
    copy[3, :3] = row[:3]
    child = local @ copy
    for w in (child, grand @ child):
        out += list(w[3, :3]) + list(w[:3, :3].T.ravel())
print(' '.join(repr(float(x)) for x in out))
)PY";

// In hierarchy mode the children of a prototype placed by its own stack stand under each copy
// as they stand under the prototype: a child and its child, placed by their stacks, follow
// each copy's world (numpy, local then parent world), at two keyed frames with two child
// placements, with "useSrcXfrm" off and on.  A child whose stored world holds it keeps it.
TEST_F(ReplicaTest, ChildrenOfAStackPlacedPrototypeFollowEachCopy) {
  const double protoMove[3] = {0.3, -0.2, 0.5}, protoTurn[3] = {0.2, 0.4, -0.3};
  Transform(proto, XFRM_STD_ROTATION, protoTurn);
  Transform(proto, XFRM_STD_TRANSLATION, protoMove);
  CineItem *child = Make(3, proto);
  ASSERT_TRUE(child);
  CineItem *grand = Make(3, child), *held = Make(3, proto);
  ASSERT_TRUE(grand && held);
  // Per frame the child's rotation and offset.
  const double keys[2][6] = {{0.5, -0.2, 0.1, 0.4, 0.1, -0.25}, {-0.4, 0.3, 0.7, -0.3, 0.6, 0.2}};
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  Edit([&] {
    CineItem *turn = XfrmAddStdTransform(child, XFRM_STD_ROTATION);
    CineItem *move = XfrmAddStdTransform(child, XFRM_STD_TRANSLATION);
    for (CineItem *x : {turn, XfrmGetStdTransform(proto, XFRM_STD_ROTATION, 0)})
      CineActionSetConstantInt(edit, x, XFRM_CHAN_ORDER, 0);
    for (int frame = 0; frame < 2; frame++)
      for (int a = 0; a < 3; a++) {
        CineActionSetValue(edit, turn, XFRM_CHAN_X + a, keys[frame][a], frame, 0);
        CineActionSetValue(edit, move, XFRM_CHAN_X + a, keys[frame][3 + a], frame, 0);
      }
  });
  const double grandMove[3] = {0.0, 0.35, 0.0}, heldMove[3] = {0.9, 0.0, 0.0};
  Transform(grand, XFRM_STD_TRANSLATION, grandMove);
  Transform(held, XFRM_STD_TRANSLATION, heldMove);
  Edit([&] {
    Matrix4 *w = (Matrix4 *)CineActionWriteCustom(CineActionGetDefault(scene, CINE_ACTION_SETUP), held, XFRM_CHAN_WPOS);
    ASSERT_NE(w, nullptr);
    const Vector at = {1.5, -2.0, 0.25};
    Matrix4CreateTranslation(w, &at);
  });
  SetInt(44, 1);  // hierarchy
  for (int32_t useSource : {0, 1}) {
    SetInt(47, useSource);
    for (int frame = 0; frame < 2; frame++) {
      const std::string where = "useSrcXfrm " + std::to_string(useSource) + " frame " + std::to_string(frame);
      if (eval)
        CineEvalDestroy(eval);
      eval = CineEvalCreate(scene);
      CineEvalSetAction(eval, edit);
      CineEvalSetTime(eval, frame);
      ASSERT_EQ(CinemaEvaluate(eval), 0);
      std::vector<Seen> rs;
      ASSERT_EQ(Catch([&] { ReplicatorEnumerate(replicator, eval, 0, CollectReplica, &rs, nullptr); }), 0);
      ASSERT_EQ(rs.size(), 4u * 127u) << where;
      // Per copy its own replica first, then its children's.
      std::vector<const Seen *> copies;
      std::map<std::pair<size_t, CineItem *>, const Seen *> under;
      for (const Seen &r : rs) {
        if (r.prototype == proto)
          copies.push_back(&r);
        else if (!copies.empty())
          under[{copies.size() - 1, r.prototype}] = &r;
      }
      ASSERT_EQ(copies.size(), 127u) << where;
      std::string in;
      AppendNumbers(&in, keys[frame], 6);
      AppendNumbers(&in, grandMove, 3);
      for (const Seen *r : copies) {
        AppendNumbers(&in, r->position, 3);
        AppendNumbers(&in, r->world, 9);
      }
      std::vector<double> want = RunPythonOracle(kCopyChildren, in);
      ASSERT_EQ(want.size(), 24u * copies.size()) << where;
      for (size_t i = 0; i < copies.size(); i++) {
        const CineItem *items[2] = {child, grand};
        for (int k = 0; k < 2; k++) {
          auto it = under.find({i, (CineItem *)items[k]});
          ASSERT_NE(it, under.end()) << where << " " << i << " " << k;
          const double *w = &want[24 * i + 12 * (size_t)k];
          for (int a = 0; a < 3; a++)
            EXPECT_NEAR(it->second->position[a], w[a], 1e-9) << where << " copy " << i << " item " << k;
          for (int e = 0; e < 9; e++)
            EXPECT_NEAR(it->second->world[e], w[3 + e], 1e-9) << where << " copy " << i << " item " << k;
        }
        auto it = under.find({i, held});
        ASSERT_NE(it, under.end()) << where << " " << i;
        const double stored[12] = {1.5, -2.0, 0.25, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int e = 0; e < 12; e++)
          EXPECT_EQ(e < 3 ? it->second->position[e] : it->second->world[e - 3], stored[e]) << where << " " << i;
      }
    }
  }
}

namespace {

// A particle surface of the test's own: "pos" and "id" of the particles it is given.
struct FakeParticles {
  std::vector<std::array<float, 4>> particles;  // x, y, z, id
  int32_t pos = -1, id = -1, size = 0;
};
FakeParticles *Fake(XObject self) { return (FakeParticles *)((XCOMInstance *)self->instance)->data; }
KxResult FakeBound(XObject, float *) { return (KxResult)0x80000001u; }
int32_t FakeCount(XObject, uint32_t type) { return type == PSYS_PRTI ? 2 : 0; }
KxResult FakeByIndex(XObject, uint32_t type, int32_t index, const char **name) {
  if (type != PSYS_PRTI || index < 0 || index > 1)
    return (KxResult)0x80000015u;
  *name = index ? "id" : "pos";
  return 0;
}
KxResult FakeSetVertex(XObject self, XObject vertex) {
  typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
  typedef int32_t (*SizeFn)(XObject);
  FakeParticles *f = Fake(self);
  uint32_t o = 0;
  f->pos = XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, LookupFn)(vertex, PSYS_PRTI, "pos", &o) ? -1 : (int32_t)o;
  f->id = XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, LookupFn)(vertex, PSYS_PRTI, "id", &o) ? -1 : (int32_t)o;
  f->size = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, SizeFn)(vertex);
  return 0;
}
KxResult FakeSample(XObject self, const float *, float, XObject soup) {
  FakeParticles *f = Fake(self);
  std::vector<float> v((size_t)f->size + 1, 0.0f);
  for (const auto &p : f->particles) {
    if (f->pos >= 0)
      v[f->pos] = p[0], v[f->pos + 1] = p[1], v[f->pos + 2] = p[2];
    if (f->id >= 0)
      v[f->id] = p[3];
    uint32_t index = 0;
    XCOM_METHOD(soup, TBXSOUP_SLOT_Vertex, TbxSoupVertexFunc)(soup, v.data(), &index);
  }
  return 0;
}
typedef KxResult (*FakeNotImplFn)(XObject);
XCOMMethod gFakeMethods[10] = {nullptr,
                               nullptr,
                               nullptr,
                               (XCOMMethod)FakeBound,
                               (XCOMMethod)FakeCount,
                               (XCOMMethod)FakeByIndex,
                               (XCOMMethod)FakeSetVertex,
                               (XCOMMethod)FakeSample,
                               XCOM_NOTIMPL(TbxSurfMaxDisplacementFunc),
                               XCOM_NOTIMPL(FakeNotImplFn)};

}  // namespace

// Particles sharing an id: the message once for each key equal to the one before it (two
// sharing: once; three: twice), and every replica is still instanced.
TEST_F(InstancingTest, DuplicateParticleIdsSwitchMotionBlurPairingOff) {
  if (!XCOMObjectDefined("psys.test.particles")) {
    XCOMDefineObject("psys.test.particles", nullptr);
    XCOMAddInterface("psys.test.particles", GUIDLookup(TABLEAUSURFACE_IID_TEXT), gFakeMethods);
  }
  Edit([&] { ReplicatorSetParticle(replicator, nullptr); });
  struct Case {
    std::vector<float> ids;
    size_t messages;
  } cases[] = {{{0.25f, 0.5f, 0.75f}, 0}, {{0.25f, 0.25f, 0.75f}, 1}, {{0.5f, 0.5f, 0.5f, 0.125f}, 2}};
  std::vector<std::unique_ptr<FakeParticles>> fakes;  // outlive the objects the scene holds
  for (const Case &c : cases) {
    fakes.push_back(std::make_unique<FakeParticles>());
    for (size_t i = 0; i < c.ids.size(); i++)
      fakes.back()->particles.push_back({(float)i, 0.0f, 0.0f, c.ids[i]});
    XObject object = XObjectAllocate("psys.test.particles", fakes.back().get(), GUIDLookup(TABLEAUSURFACE_IID_TEXT));
    ASSERT_NE(object, nullptr);
    ExoType *objref = ExoTypeLookup(0, "objref");
    void *value = objref->alloc(objref);  // the action takes a value of the channel's type
    objref->method(objref, value, EXO_M_SET, object);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), replicator, 49, value); }),
              0);
    XObjectRelease(object);
    DbCapture capture(1);
    std::vector<Placed> placed = Instances();
    size_t messages = 0;
    for (size_t at = capture.text().find("duplicate particle ids; motion blur disabled"); at != std::string::npos;
         at = capture.text().find("duplicate particle ids; motion blur disabled", at + 1))
      messages++;
    EXPECT_EQ(messages, c.messages) << c.ids.size();
    EXPECT_EQ(placed.size(), c.ids.size());
  }
}

namespace {

// ---- Particle sprites of a texture locator ------------------------------------------------------

const char *const kSpriteHits = R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
n, q = int(d[0]), int(d[1])
s = d[2:2 + 7 * n].reshape(n, 7)   # bounds (6), random
p = d[2 + 7 * n:].reshape(q, 3)
for x in p:
    inside = np.all((s[:, :3] <= x) & (x <= s[:, 3:6]), axis=1)
    hits = np.nonzero(inside)[0]
    hits = hits[np.argsort(s[hits, 6], kind='stable')]
    print(len(hits), ' '.join(str(h) for h in hits))
)PY";

class SpriteTest : public PSysTest {
 protected:
  void SetUp() override {
    PSysTest::SetUp();
    started = TxtrStartCount() == 0;
    if (started) {
      ASSERT_EQ(TxtrStartup(), 1);
    }
  }
  void TearDown() override {
    Reset();
    if (started)
      TxtrShutdown();
    PSysTest::TearDown();
  }
  // Back to no locator record.
  void Reset() {
    if (sample)
      GVDestroy(sample);
    sample = nullptr;
    type.reset();
    if (stack)
      TLocStackDestroy(stack);
    stack = nullptr;
    if (mesh)
      MeshDestroy(mesh);
    mesh = nullptr;
    points.clear();
  }
  // A locator record over a mesh of n random points, on a stack of its own.
  void MakeSprites(int n, double size, double sizeRandom, double rotation = 0.0, const char *vectorMap = nullptr) {
    mesh = MeshCreate();
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MeshBatchBegin(mesh);
    for (int i = 0; i < n; i++) {
      const double p[3] = {u(rng), u(rng), u(rng)};
      MeshNewVertex(mesh, p);
      points.push_back({p[0], p[1], p[2]});
    }
    MeshChangeEvent(mesh, MESH_CHG_POINTS);
    MeshBatchEnd(mesh);
    TLocInputs in;
    memset(&in, 0, sizeof in);
    in.world = in.worldXfrm = 1;
    in.m[0] = in.m[4] = in.m[8] = 1.0;
    in.scale[0] = in.scale[1] = in.scale[2] = 1.0;
    for (int k = 0; k < 4; k++)
      in.world4.m[k][k] = in.local4.m[k][k] = in.projector4.m[k][k] = 1.0;
    in.psize = size, in.sizeRandom = sizeRandom, in.bias = in.gain = 0.5, in.rotation = rotation;
    in.vectorMap = vectorMap;
    void *raw = StdAlloc(sizeof(TLocFilterData));
    memset(raw, 0, sizeof(TLocFilterData));
    data = new (raw) TLocFilterData();
    OrdInit(&data->falloffs);
    ASSERT_EQ(Catch([&] { TLocFilterDataFill(data, &in); }), 0);
    ASSERT_EQ(Catch([&] { data->particleData = MeshAsParticleObject(mesh, 0, nullptr); }), 0);
    stack = TLocStackCreate();
    XObject filter = XObjectAllocate("tfilt.locator", data, GUIDLookup(EVALFILTER_IID_TEXT));
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(Catch([&] { EXPECT_EQ(TLocStackAddFilter(stack, filter), 1); }), 0);
    type = MakeType("sample",
                    {{"texture.input", 3}, {"sample.position", 3}, {"surface.normal", 3}, {"texture.locator", 3}});
    sample = GVCreate("sample", type.get(), 0);
  }
  int32_t CountAt(const double p[3]) {
    SVPktPosition *pos = SVPositionPacket(sample);
    memcpy(pos->wPos, p, sizeof pos->wPos);
    return TLocStackCountEvaluate(stack, nullptr, sample);
  }
  const Ord *Hits() { return (const Ord *)SVTxtrInputPacket(sample)->elementList; }
  bool started = false;
  Mesh *mesh = nullptr;
  TLocStack *stack = nullptr;
  TLocFilterData *data = nullptr;
  ObjectRef type;
  GV *sample = nullptr;
  std::vector<std::array<double, 3>> points;
};

int32_t CountElement(void *n, const void *) { return ++*(int *)n, 0; }

TEST_F(SpriteTest, SpritesAreBuiltOnceAndHitsMatchABruteForceBoxTest) {
  MakeSprites(250, 0.2, 0.5);
  const double origin[3] = {0, 0, 0};
  CountAt(origin);
  ASSERT_EQ(data->spriteCount, 250);
  EXPECT_EQ(data->spriteCapacity, 400);
  int elements = 0;
  BoxTreeEnumerate((BoxTree *)data->spriteTree, &elements, nullptr, CountElement);
  EXPECT_EQ(elements, 250);
  const TLocSprite *sprites = (const TLocSprite *)data->sprites;
  std::set<float> randoms;
  for (int i = 0; i < 250; i++) {
    for (int k = 0; k < 3; k++)
      EXPECT_FLOAT_EQ(sprites[i].position[k], (float)points[i][k]);
    EXPECT_GE(sprites[i].size, 0.1f - 1e-6f);
    EXPECT_LE(sprites[i].size, 0.3f + 1e-6f);
    EXPECT_NEAR(sprites[i].bounds[3] - sprites[i].position[0], sprites[i].size, 1e-6);
    randoms.insert(sprites[i].random);
  }
  EXPECT_GT(randoms.size(), 240u) << "the particles' own ids";
  // Query points: random ones, and the corners of a few sprites (bounds included).
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.1, 1.1);
  std::vector<double> queries;
  for (int i = 0; i < 300; i++)
    queries.push_back(u(rng));
  for (int i = 0; i < 5; i++)
    for (int k = 0; k < 3; k++)
      queries.push_back(sprites[i].bounds[k]);
  std::string in = "250 " + std::to_string(queries.size() / 3) + " ";
  std::vector<double> s;
  for (int i = 0; i < 250; i++) {
    s.insert(s.end(), sprites[i].bounds, sprites[i].bounds + 6);
    s.push_back(sprites[i].random);
  }
  AppendNumbers(&in, s.data(), s.size());
  in += " ";
  std::vector<double> q32;
  for (double x : queries)
    q32.push_back((double)(float)x); // the search takes wPos as floats
  AppendNumbers(&in, q32.data(), q32.size());
  std::vector<double> o = RunPythonOracle(kSpriteHits, in);
  ASSERT_FALSE(o.empty());
  size_t k = 0;
  for (size_t i = 0; i < queries.size() / 3; i++) {
    const int32_t n = CountAt(&queries[3 * i]);
    ASSERT_EQ(n, (int32_t)o[k]) << i;
    k++;
    const Ord *hits = Hits();
    for (int32_t j = 0; j < n; j++, k++)
      EXPECT_EQ((const TLocSprite *)hits->elements[j] - sprites, (ptrdiff_t)o[k]) << i;
    if (i >= 300) {
      EXPECT_GE(n, 1) << "a point on a sprite's bounds is a hit";
    }
  }
  EXPECT_EQ(data->spriteCount, 250) << "built once";
}

TEST_F(SpriteTest, SpriteFadeIsTheDistanceThroughBiasAndGain) {
  MakeSprites(1, 0.2, 0.0);
  const TLocSprite *sprite = nullptr;
  const double at[3] = {points[0][0], points[0][1], points[0][2]};
  ASSERT_EQ(CountAt(at), 1);
  sprite = (const TLocSprite *)data->sprites;
  // r = 2 |d| / size (t = |d|^2 / size^2), unchanged by bias and gain 0.5: out = r.
  for (double f : {0.0, 0.1, 0.3, 0.5, 0.5001}) {
    SCOPED_TRACE(f);
    const double p[3] = {at[0] + f * sprite->size, at[1], at[2]};
    SVPositionPacket(sample)->wPos[0] = p[0];
    const double out = TLocStackFalloffEvaluate(stack, nullptr, sample, 0);
    EXPECT_NEAR(out, f <= 0.5 ? std::min(1.0, 2.0 * f) : 1.0, 1e-6);
  }
  // Away from 0.5 the distance goes through Schlick's rational bias, then Perlin's gain built
  // on it (gain g: bias 1 - g of 2r halved, mirrored above one half).
  const char *schlick = R"PY(
import sys
d = [float(x) for x in sys.stdin.read().split()]
bias = lambda b, t: t / ((1 / b - 2) * (1 - t) + 1)
gain = lambda g, t: bias(1 - g, 2 * t) / 2 if t < 0.5 else 1 - bias(1 - g, 2 - 2 * t) / 2
out = []
for b, g in zip(d[0::2], d[1::2]):
    out += [gain(g, bias(b, 2 * f)) for f in (0.05, 0.15, 0.3, 0.45)]
print(' '.join(repr(x) for x in out))
)PY";
  const double settings[][2] = {{0.25, 0.5}, {0.5, 0.8}, {0.7, 0.3}};
  std::string in;
  AppendNumbers(&in, &settings[0][0], 6);
  const std::vector<double> want = RunPythonOracle(schlick, in);
  ASSERT_EQ(want.size(), 12u);
  for (int c = 0; c < 3; c++) {
    data->bias = settings[c][0], data->gain = settings[c][1];
    int k = 0;
    for (double f : {0.05, 0.15, 0.3, 0.45}) {
      SVPositionPacket(sample)->wPos[0] = at[0] + f * sprite->size;
      EXPECT_NEAR(TLocStackFalloffEvaluate(stack, nullptr, sample, 0), want[4 * c + k++], 1e-6)
          << "bias " << settings[c][0] << " gain " << settings[c][1] << " at " << f;
    }
  }
  // With "localNormal" the kept part also fades as the surface turns from the sprite's up
  // vector: the facing a = up . normal, pushed by q = 4/3 (1 - 2a) to (q - a) / (q - 1) above
  // one half and a / (q + 1) below it, scales 1 - r (bias and gain back at one half).
  const char *facing = R"PY(
import sys, numpy as np
d = [float(x) for x in sys.stdin.read().split()]
out = []
for angle in d:
    a = min(max(np.cos(angle), 0.0), 1.0)
    if 0 < a < 1:
        q = (1 - 2 * a) * 1.3333334
        a = (q - a) / (q - 1) if a >= 0.5 else a / (q + 1)
    out += [1 - (1 - 2 * f) * a for f in (0.1, 0.3)]
print(' '.join(repr(x) for x in out))
)PY";
  const double angles[4] = {0.0, 0.5, 1.2, 2.0};
  in.clear();
  AppendNumbers(&in, angles, 4);
  const std::vector<double> faded = RunPythonOracle(facing, in);
  ASSERT_EQ(faded.size(), 8u);
  ASSERT_NE(SVSurfNormalPacket(sample), nullptr);
  data->bias = data->gain = 0.5;
  data->localNormal = 1;
  ASSERT_EQ(sprite->up[1], 1.0f) << "an upright sprite";
  for (int c = 0; c < 4; c++) {
    float *n = SVSurfNormalPacket(sample)->wNorm;
    n[0] = (float)sin(angles[c]), n[1] = (float)cos(angles[c]), n[2] = 0.0f;
    int k = 0;
    for (double f : {0.1, 0.3}) {
      SVPositionPacket(sample)->wPos[0] = at[0] + f * sprite->size;
      EXPECT_NEAR(TLocStackFalloffEvaluate(stack, nullptr, sample, 0), faded[2 * c + k++], 1e-6)
          << "normal at " << angles[c] << " from the up vector, at " << f;
    }
  }
  data->localNormal = 0;
  // No hit k: full fade.
  EXPECT_EQ(TLocStackFalloffEvaluate(stack, nullptr, sample, 1), 1.0);
}


// A sprite's map: (u, v) = 1.414 (d . T, d . B) / size + 0.5 in the plane of its up vector, turned
// by its rotation (numpy: T = z, B = x for an upright sprite), clamped to [0, 1].
// The sprite's frame: without a vector map the up vector's plane with its fixed tangent; with
// one the map's value at the sample, made orthogonal to the up vector, is the tangent.
TEST_F(SpriteTest, SpriteProjectionTurnsAndScalesTheOffsetInTheSpritePlane) {
  const char *script = R"PY(
import numpy as np
rng = np.random.default_rng(4)
r, size = 0.3, 0.5
n = np.array([0, 1.0, 0])
vmap = np.array([1.0, 0.4, 1.0])
t = vmap - vmap.dot(n) * n; t /= np.linalg.norm(t)
frames = [(np.array([0, 0, 1.0]), np.array([1.0, 0, 0])), (t, np.cross(n, t))]
for i in range(50):
    a, b = rng.uniform(-0.3, 0.3, 2)
    d = np.array([a, 0.0, b])
    d = d * np.cos(r) + np.cross(n, d) * np.sin(r)
    row = [a, b]
    for T, B in frames:
        row += list(np.clip(np.array([d.dot(T), d.dot(B)]) / size * 1.414 + 0.5, 0, 1))
    print(*row)
)PY";
  const std::vector<double> o = RunPythonOracle(script, "");
  ASSERT_EQ(o.size(), 300u);
  for (int frame = 0; frame < 2; frame++) {
    SCOPED_TRACE(frame ? "vector map" : "no vector map");
    Reset();
    MakeSprites(1, 0.5, 0.0, 0.3, frame ? "dir" : nullptr);
    const double at[3] = {points[0][0], points[0][1], points[0][2]};
    ASSERT_EQ(CountAt(at), 1);
    const TLocSprite *sprite = (const TLocSprite *)data->sprites;
    ASSERT_FLOAT_EQ(sprite->up[1], 1.0f) << "an upright particle";
    ASSERT_FLOAT_EQ(sprite->rotation, 0.3f);
    SVPktTxtrInput *in = SVTxtrInputPacket(sample);
    in->globalMapping = 1; // no solid coordinates: the sprites map
    float values[3] = {1.0f, 0.4f, 1.0f};
    in->basisIndex = 12;
    SVPositionPacket(sample)->vmapValues = values;
    for (int i = 0; i < 50; i++) {
      const double *row = &o[6 * i];
      const double p[3] = {at[0] + row[0], at[1], at[2] + row[1]};
      ASSERT_EQ(CountAt(p), 1) << i;
      double out[3] = {-1, -1, -1};
      TLocStackMapEvaluate(stack, nullptr, sample, out, 0);
      EXPECT_NEAR(in->uvw[0], row[2 + 2 * frame], 1e-5) << i;
      EXPECT_NEAR(in->uvw[1], row[3 + 2 * frame], 1e-5) << i;
    }
    SVPositionPacket(sample)->vmapValues = nullptr;
  }
}

// ---- Surface generators ------------------------------------------------------------------------

// For points (x y z per line) on the square [0, L]^2 of the plane y = 0: their count, the
// smallest distance between two of them (scipy's k-d tree), the largest |y|, whether all lie
// inside the square, and the p-value of a chi-square test of their counts in 4 x 4 cells.
const char *const kScatterOracle = R"PY(
import sys
import numpy as np
from scipy.spatial import cKDTree
from scipy.stats import chisquare
d = np.array(sys.stdin.read().split(), dtype=float)
L, p = d[0], d[1:].reshape(-1, 3)
if len(p) < 2:
    print(len(p), -1, 0, 1, 1)
    sys.exit(0)
dist, _ = cKDTree(p).query(p, k=2)
inside = bool(np.all((p[:, [0, 2]] >= -1e-6) & (p[:, [0, 2]] <= L + 1e-6)))
cells, _, _ = np.histogram2d(p[:, 0], p[:, 2], bins=4, range=[[0, L], [0, L]])
print(len(p), dist[:, 1].min(), np.abs(p[:, 1]).max(), int(inside), chisquare(cells.ravel()).pvalue)
)PY";

struct ScatterStats {
  double count = 0, nearest = -1, offPlane = 0, inside = 0, uniform = 0;
};

class SurfGenTest : public ParticleItemTest {
 protected:
  // A square of edge L on the plane y = 0, two triangles, as a mesh item's stack; with a
  // weight map "w" of value weight at its corners when weight >= 0 (or of the four corners'
  // values, in the order (0, 0), (L, 0), (L, L), (0, L) of x and z), and a vector map "dir" of
  // that direction at its corners when one is given.
  CineItem *Square(double L, float weight = -1.0f, const float *direction = nullptr, const float *corners = nullptr) {
    if (mesh)
      MeshDestroy(mesh);
    char text[256];
    snprintf(text, sizeof text, "v 0 0 0\nv %g 0 0\nv %g 0 %g\nv 0 0 %g\nf 1 3 2\nf 1 4 3\n", L, L, L, L);
    mesh = Import(text).mesh;
    EXPECT_NE(mesh, nullptr);
    if (weight >= 0.0f || corners) {
      VMap *w = VMapFindPublic(mesh, VMAP_WGHT, "w", 1);
      for (int32_t i = 0; i < 4; i++)
        VMapSet(w, MeshVrtByIndex(mesh, i), corners ? &corners[i] : &weight);
    }
    if (direction) {
      VMap *d = VMapFindPublic(mesh, 0x56454354u /* 'VECT' */, "dir", 1);
      for (int32_t i = 0; i < 4; i++)
        EXPECT_EQ(VectorMapEncode(mesh, d, MeshVrtByIndex(mesh, i), direction), 1);
    }
    edge = L;
    const char *tag = MeshDefaultTag(mesh, PTAG_MATR);
    material = tag ? tag : "";
    return MeshItem();
  }
  // A shader stack (the render item's particle stack, channel 78, or the scene item's, 12) holds
  // the layers' evaluators, bottom first, as an evaluation of the edit action makes them.
  void ParticleStack(CineItem *holder, int32_t channel, const std::vector<CineItem *> &layers) {
    CineEval *layerEval = CineEvalCreate(scene);
    CineEvalSetAction(layerEval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    ASSERT_EQ(CinemaEvaluate(layerEval), 0);
    ExoType *type = ExoTypeLookup(0, "evalstack");
    ASSERT_TRUE(type);
    void *stored = nullptr;
    ASSERT_EQ(Catch([&] {
                stored = type->alloc(type);
                EvalStack *stack = EvalStackExoExtract(stored);
                EvalStackSetType(stack, "shaderStack");
                for (CineItem *layer : layers) {
                  XObject filter = (XObject)CineEvalChannelVal(layerEval, layer, TLAYER_CHAN_FILTER);
                  if (filter)
                    EvalStackAddFilter(stack, XObjectAddRef(filter));
                }
              }),
              0);
    CineEvalDestroy(layerEval);
    Edit([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), holder, channel, stored); });
  }
  CineItem *Generator(CineItem *source) {
    CineItem *g = Make(SurfGenLocIType());
    EXPECT_NE(g, nullptr);
    Edit([&] { SurfGenSetSource(g, source); });
    return g;
  }
  void Set(CineItem *item, const char *name, double value) {
    const int32_t channel = CineItemLookupChannel(item, name);
    ASSERT_GE(channel, 0) << name;
    Edit([&] { CineActionSetValue(CineActionGetDefault(scene, CINE_ACTION_EDIT), item, channel, value, 0.0, 0); });
  }
  void SetText(CineItem *item, const char *name, const char *text) {
    const int32_t channel = CineItemLookupChannel(item, name);
    ASSERT_GE(channel, 0) << name;
    Edit([&] { CineActionSetString(CineActionGetDefault(scene, CINE_ACTION_SETUP), item, channel, text); });
  }
  ScatterStats Stats(const std::vector<ParticleSampleRecord> &points) {
    std::string input = std::to_string(edge);
    for (const ParticleSampleRecord &p : points) {
      const double xyz[3] = {p.position[0], p.position[1], p.position[2]};
      input += "\n";
      AppendNumbers(&input, xyz, 3);
    }
    const std::vector<double> o = oracle.Run(kScatterOracle, input);
    ScatterStats s;
    if (o.size() == 5)
      s = {o[0], o[1], o[2], o[3], o[4]};
    return s;
  }
  // The messages the generators logged since the last call.
  std::vector<std::pair<uint32_t, std::string>> Logged() {
    std::vector<std::pair<uint32_t, std::string>> out;
    LogSubSystem log = LogSubSystemLookup("surfGen");
    if (!log)
      return out;
    const uint32_t n = LogSubSystemEntryCount(log);
    for (uint32_t i = logSeen; i < n; i++) {
      LogEntry e = LogSubSystemPeekEntryByIndex(log, i);
      if (e)
        out.emplace_back(LogEntryType(e), LogEntryMessage(e) ? LogEntryMessage(e) : "");
    }
    logSeen = n;
    XObjectRelease((XObject)log);
    return out;
  }
  // The built-in texture effects, which the program's start-up queues (the shading unit starts
  // again for each test).
  static bool BuiltInEffects() { return Catch([] { TextureEffectsDefineBuiltIn(); }) == 0; }
  double edge = 1.0;
  std::string material; // the last square's polygons' material tag
  uint32_t logSeen = 0;
  PythonOracleProcess oracle; // one interpreter for the test's oracle runs
};

}  // namespace

// Point counts follow area x density x 1.155 / spacing^2 (a spacing of 0 acting as 0.001), the
// points lie on the surface and spread evenly over it; a minimum distance keeps them apart (a
// larger one than the spacing acts as the spacing).
TEST_F(SurfGenTest, PointCountsAndSpacingFollowTheSettings) {
  struct Case {
    double L, spacing, density, minDist, expected; // expected count; 0: none asked
  } cases[] = {
      {1.0, 0.02, 1.0, 0.0, 2887.5},
      {1.0, 0.02, 0.5, 0.0, 1443.75},
      {0.05, 0.0, 1.0, 0.0, 2887.5},
      {1.0, 0.02, 1.0, 0.01, 0.0},
      {1.0, 0.02, 1.0, 0.05, 0.0},
  };
  std::vector<ParticleSampleRecord> atSpacing;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.L << " " << c.spacing << " " << c.density << " " << c.minDist);
    CineItem *g = Generator(Square(c.L));
    Set(g, "spacing", c.spacing);
    Set(g, "density", c.density);
    Set(g, "minDist", c.minDist);
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    const ScatterStats s = Stats(points);
    ASSERT_GT(s.count, 10);
    EXPECT_EQ(s.inside, 1);
    EXPECT_LT(s.offPlane, 1e-6);
    EXPECT_GT(s.uniform, 1e-3);
    if (c.expected > 0) {
      EXPECT_NEAR(s.count, c.expected, 0.1 * c.expected);
    } else {
      const double apart = std::min(c.minDist, c.spacing);
      EXPECT_GE(s.nearest, apart * (1 - 1e-6));
      EXPECT_LT(s.count, 2887.5);
    }
    for (const ParticleSampleRecord &p : points) {
      EXPECT_FLOAT_EQ(p.size, 1.0f);
      EXPECT_NEAR(p.frame.m[1][1], 1.0, 1e-6); // Y up along the plane's normal
    }
    if (c.minDist == 0.05)
      atSpacing = points;
  }
  // "minDist" 0.05 gives exactly what "minDist" equal to the spacing gives.
  CineItem *g = Generator(Square(1.0));
  Set(g, "minDist", 0.02);
  Set(g, "spacing", 0.02);
  const std::vector<ParticleSampleRecord> same = SampleItem(g);
  ASSERT_EQ(same.size(), atSpacing.size());
  for (size_t i = 0; i < same.size(); i++)
    for (int a = 0; a < 3; a++)
      ASSERT_EQ(same[i].position[a], atSpacing[i].position[a]) << i;
}

// Equal seeds give equal points (a second generator over the same surface), another seed
// others; the ceiling stops the generator and switches its message; a hidden generator and a
// material tag no polygon carries make none.
TEST_F(SurfGenTest, SeedsCeilingVisibilityAndTags) {
  CineItem *plane = Square(1.0);
  CineItem *g = Generator(plane), *twin = Generator(plane);
  for (CineItem *item : {g, twin})
    Set(item, "spacing", 0.05);
  Logged();
  const std::vector<ParticleSampleRecord> a = SampleItem(g), b = SampleItem(twin);
  ASSERT_GT(a.size(), 300u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++)
    ASSERT_EQ(a[i].position[0], b[i].position[0]) << i;
  const auto created = [&](CineItem *item) {
    return std::make_pair(1u, "Generator '" + std::string(CineItemUniqueName(item)) + "': " +
                                  std::to_string(a.size()) + " particles created\n");
  };
  EXPECT_EQ(Logged(), (std::vector<std::pair<uint32_t, std::string>>{created(g), created(twin)}));
  Set(twin, "seed", 7);
  const std::vector<ParticleSampleRecord> other = SampleItem(twin);
  ASSERT_GT(other.size(), 300u);
  size_t moved = 0;
  for (size_t i = 0; i < std::min(a.size(), other.size()); i++)
    moved += a[i].position[0] != other[i].position[0];
  EXPECT_GT(moved, other.size() / 2);
  const std::string ceiling = "Generator '" + std::string(CineItemUniqueName(g)) + "': particle ceiling exceeded\n";
  for (int32_t max : {0, 100}) {
    Set(g, "maxCount", max);
    Logged();
    EXPECT_EQ(SampleItem(g).size(), (size_t)max);
    EXPECT_EQ(Logged(), (std::vector<std::pair<uint32_t, std::string>>{{2, ceiling}})) << max;
  }
  Set(g, "maxCount", 100000);
  struct Case {
    int32_t visible; // 1 on, 2 off, 3 all off
    const char *ptag;
    bool points;
  } cases[] = {{1, "(all)", true},       {2, "(all)", false}, {3, "", false},
               {1, "nothere", false},   {0, "", true},       {1, material.c_str(), true}};
  ASSERT_FALSE(material.empty());
  for (const Case &c : cases) {
    Set(g, "visible", c.visible);
    SetText(g, "ptag", c.ptag);
    EXPECT_EQ(!SampleItem(g).empty(), c.points) << c.visible << " " << c.ptag;
  }
}

// A weight map named by "densVMap" scales the density and one named by "sizeVMap" the size
// (with "scale"), each at two values; a direction map turns and sizes the points.
TEST_F(SurfGenTest, VertexMapsScaleDensityAndSize) {
  struct Case {
    float weight;
    double scale;
  } cases[] = {{0.5f, 1.0}, {0.25f, 2.0}};
  for (const Case &c : cases) {
    CineItem *g = Generator(Square(1.0, c.weight));
    Set(g, "spacing", 0.02);
    Set(g, "scale", c.scale);
    SetText(g, "densVMap", "w");
    const ScatterStats dense = Stats(SampleItem(g));
    EXPECT_NEAR(dense.count, 2887.5 * c.weight, 0.1 * 2887.5 * c.weight) << c.weight;
    SetText(g, "densVMap", "");
    SetText(g, "sizeVMap", "w");
    const std::vector<ParticleSampleRecord> sized = SampleItem(g);
    ASSERT_FALSE(sized.empty());
    EXPECT_NEAR((double)sized.size(), 2887.5, 288.75);
    for (const ParticleSampleRecord &p : sized)
      ASSERT_NEAR(p.size, c.weight * c.scale, 1e-6) << c.weight;
  }
  // A vector map named by "dirVMap" turns the points' normal onto it and scales their size by
  // its length.
  for (double length : {2.0, 0.5}) {
    const float dir[3] = {(float)length, 0.0f, 0.0f};
    CineItem *g = Generator(Square(1.0, -1.0f, dir));
    Set(g, "spacing", 0.05);
    SetText(g, "dirVMap", "dir");
    const std::vector<ParticleSampleRecord> turned = SampleItem(g);
    ASSERT_GT(turned.size(), 300u);
    for (const ParticleSampleRecord &p : turned) {
      ASSERT_NEAR(p.size, length, 1e-6);
      ASSERT_NEAR(p.frame.m[0][1], 1.0, 1e-6) << "Y along +X";
    }
  }
}

// For points (x y z per line) on the unit square of y = 0, whose density runs linearly from a
// at 0 to b at 1 along axis k (0: x, 2: z): the count the density integral gives for n per
// unit area, and the p-value of a chi-square test of the counts in 8 strips along that axis
// against the integral over each strip.
const char *const kGradientOracle = R"PY(
import sys
import numpy as np
from scipy.integrate import quad
from scipy.stats import chisquare
d = np.array(sys.stdin.read().split(), dtype=float)
a, b, k, n, p = d[0], d[1], int(d[2]), d[3], d[4:].reshape(-1, 3)
f = lambda t: a + (b - a) * t
edges = np.linspace(0, 1, 9)
want = np.array([quad(f, lo, hi)[0] for lo, hi in zip(edges[:-1], edges[1:])])
got, _ = np.histogram(p[:, k], bins=edges)
print(n * want.sum(), chisquare(got, want / want.sum() * got.sum()).pvalue)
)PY";

// "densInput" names the effect whose value at a point the gradient "densGrad" maps to a
// density factor, "sizeInput" and "sizeGrad" the same for the size; each at two settings: the
// distance along X or Z (from the origin, where the sample's locator sits) through a rising
// and a falling linear gradient.
TEST_F(SurfGenTest, EffectInputsThroughGradientsShapeDensityAndSize) {
  ASSERT_TRUE(BuiltInEffects());
  CineItem *g = Generator(Square(1.0));
  Set(g, "spacing", 0.02);
  const auto SetGradient = [&](const char *name, double a, double b) {
    const int32_t channel = CineItemLookupChannel(g, name);
    ASSERT_GE(channel, 0) << name;
    Edit([&] {
      Env *env = GradGetEnvelope(CineActionWriteGradient(CineActionGetDefault(scene, CINE_ACTION_SETUP), g, channel),
                                 0.0);
      EnvClearKeys(env);
      EnvSetInterpolation(env, ENV_INTERP_LINEAR);
      EnvAddKey(env, 0.0, a);
      EnvAddKey(env, 1.0, b);
    });
  };
  struct Case {
    const char *effect;
    int axis;
    double a, b;
  } cases[] = {{"distanceX", 0, 0.0, 1.0}, {"distanceZ", 2, 1.0, 0.25}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.effect);
    SetText(g, "densInput", c.effect);
    SetGradient("densGrad", c.a, c.b);
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    std::string input = std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.axis) + " 2887.5";
    for (const ParticleSampleRecord &p : points) {
      const double xyz[3] = {p.position[0], p.position[1], p.position[2]};
      input += "\n";
      AppendNumbers(&input, xyz, 3);
    }
    const std::vector<double> o = oracle.Run(kGradientOracle, input);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_NEAR((double)points.size(), o[0], 0.1 * o[0]);
    EXPECT_GT(o[1], 1e-3) << "counts per strip against the integral";
    for (const ParticleSampleRecord &p : points)
      ASSERT_NEAR(p.size, 1.0, 1e-6) << "density alone leaves the size";
  }
  SetText(g, "densInput", "");
  SetGradient("densGrad", 1.0, 1.0);
  Set(g, "scale", 2.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.effect);
    SetText(g, "sizeInput", c.effect);
    SetGradient("sizeGrad", c.a, c.b);
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    EXPECT_NEAR((double)points.size(), 2887.5, 288.75) << "size alone leaves the density";
    ASSERT_FALSE(points.empty());
    for (const ParticleSampleRecord &p : points) {
      const double t = p.position[c.axis];
      ASSERT_NEAR(p.size, 2.0 * (c.a + (c.b - c.a) * t), 1e-4) << t;
    }
  }
}

// A constant layer in the scene's shader stack writing the particle density or size scales a
// locator generator's density or its points' size (two values each, "density" and "scale" 1).
TEST_F(SurfGenTest, TheScenesLayersScaleTheLocatorsDensityAndSize) {
  CineItem *g = Generator(Square(1.0));
  Set(g, "spacing", 0.02);
  CineItem *sceneItem = Make(ILOC_TYPE_SCENE), *layer = Make(CineLookupType("constant"));
  ASSERT_TRUE(sceneItem && layer);
  const int32_t value = CineItemLookupChannel(layer, "value");
  ASSERT_GE(value, 0);
  struct Case {
    const char *effect;
    double value;
  } cases[] = {{"particleDensity", 0.5}, {"particleDensity", 0.25}, {"particleSize", 0.5}, {"particleSize", 0.25}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.effect << " " << c.value);
    SetEffect(layer, c.effect);
    Edit([&] { CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_EDIT), layer, value, c.value); });
    // The scene's stack holds the layer's evaluator as an evaluation of the edit action makes it.
    CineEval *layerEval = CineEvalCreate(scene);
    CineEvalSetAction(layerEval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    ASSERT_EQ(CinemaEvaluate(layerEval), 0);
    XObject filter = (XObject)CineEvalChannelVal(layerEval, layer, TLAYER_CHAN_FILTER);
    ASSERT_TRUE(filter);
    ExoType *type = ExoTypeLookup(0, "evalstack");
    ASSERT_TRUE(type);
    void *stored = nullptr;
    ASSERT_EQ(Catch([&] {
                stored = type->alloc(type);
                EvalStack *stack = EvalStackExoExtract(stored);
                EvalStackSetType(stack, "shaderStack");
                EvalStackAddFilter(stack, XObjectAddRef(filter));
              }),
              0);
    Edit([&] { CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), sceneItem, 12, stored); });
    CineEvalDestroy(layerEval);
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    const bool density = !strcmp(c.effect, "particleDensity");
    const double want = 2887.5 * (density ? c.value : 1.0);
    EXPECT_NEAR((double)points.size(), want, 0.1 * want);
    ASSERT_FALSE(points.empty());
    for (const ParticleSampleRecord &p : points)
      ASSERT_NEAR(p.size, density ? 1.0 : c.value, 1e-6);
  }
}

// The source's world transform moves and stretches the points.  A group as source gives each
// shown member points; moving a member that got none runs nothing again, moving one that got
// points does (a run logs a message).
TEST_F(SurfGenTest, SourceTransformsAndGroups) {
  CineItem *plain = Generator(Square(1.0));
  Set(plain, "spacing", 0.05);
  const std::vector<ParticleSampleRecord> base = SampleItem(plain);
  ASSERT_GT(base.size(), 300u);
  CineItem *moved = Square(1.0);
  const double scale[3] = {2.0, 1.0, 3.0}, shift[3] = {5.0, 1.0, -2.0};
  CineItem *move = nullptr;
  Edit([&] {
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    CineItem *x = XfrmAddStdTransform(moved, XFRM_STD_SCALE);
    move = XfrmAddStdTransform(moved, XFRM_STD_TRANSLATION);
    for (int a = 0; a < 3; a++) {
      CineActionSetConstant(edit, x, XFRM_CHAN_X + a, scale[a]);
      CineActionSetConstant(edit, move, XFRM_CHAN_X + a, shift[a]);
    }
  });
  CineItem *g = Generator(moved);
  Set(g, "spacing", 0.05);
  const std::vector<ParticleSampleRecord> placed = SampleItem(g);
  ASSERT_EQ(placed.size(), base.size());
  for (size_t i = 0; i < placed.size(); i++) {
    for (int a = 0; a < 3; a++)
      ASSERT_NEAR(placed[i].position[a], base[i].position[a] * scale[a] + shift[a], 1e-5) << i;
    ASSERT_NEAR(placed[i].frame.m[1][1], 1.0, 1e-6) << i;
  }
  // A group of a shown and a hidden square.
  CineItem *shown = Square(1.0), *hidden = Square(1.0);
  CineItem *group = Make(CineLookupType("group"));
  ASSERT_NE(group, nullptr);
  Edit([&] {
    GroupAddItem(group, shown);
    GroupAddItem(group, hidden);
    CineActionSetValue(CineActionGetDefault(scene, CINE_ACTION_EDIT), hidden, 23, 2, 0.0, 0);
    for (CineItem *member : {shown, hidden})
      XfrmAddStdTransform(member, XFRM_STD_TRANSLATION);
  });
  CineItem *grouped = Generator(group);
  Set(grouped, "spacing", 0.05);
  Logged();
  EXPECT_EQ(SampleItem(grouped).size(), base.size());
  EXPECT_EQ(Logged().size(), 1u);
  const auto Shift = [&](CineItem *item, double x) {
    Edit([&] {
      CineItem *t = XfrmGetStdTransform(item, XFRM_STD_TRANSLATION, 0);
      CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_EDIT), t, XFRM_CHAN_X, x);
    });
  };
  Shift(hidden, 3.0);
  const std::vector<ParticleSampleRecord> still = SampleItem(grouped);
  EXPECT_EQ(Logged().size(), 0u) << "the hidden member got no points";
  Shift(shown, 3.0);
  const std::vector<ParticleSampleRecord> after = SampleItem(grouped);
  EXPECT_EQ(Logged().size(), 1u);
  ASSERT_EQ(after.size(), still.size());
  for (size_t i = 0; i < after.size(); i++)
    ASSERT_NEAR(after[i].position[0], still[i].position[0] + 3.0, 1e-5) << i;
}

// The layer generator scatters over every surface item of the scene on the bins the layer
// applies to: one in the shader tree covers the square, one outside the tree applies to no bin;
// "enable" off gives an empty mesh.
TEST_F(SurfGenTest, TheLayerGeneratorFollowsTheShaderTree) {
  Square(1.0);
  CineItem *render = Make(9);
  ASSERT_NE(render, nullptr);
  CineItem *inTree = Make(SurfGenIType(), render), *outside = Make(SurfGenIType());
  ASSERT_TRUE(inTree && outside);
  for (CineItem *g : {inTree, outside})
    Set(g, "spacing", 0.05);
  const std::vector<ParticleSampleRecord> points = SampleItem(inTree);
  EXPECT_NEAR((double)points.size(), 1.155 / 0.0025, 0.1 * 1.155 / 0.0025);
  EXPECT_TRUE(SampleItem(outside).empty());
  Set(inTree, "enable", 0);
  EXPECT_TRUE(SampleItem(inTree).empty());
}

// A texture layer generator's own density and scale set its points' density and size once (its
// evaluator in the render item's particle stack writes the same values again, it does not scale
// them), each at two values; a material's displacement distance under a "displace" layer of
// value 0.5 lifts the points along the surface normal by 0.5 x the distance, at two distances.
TEST_F(SurfGenTest, TheLayerGeneratorsShadingSetsDensitySizeAndDisplacement) {
  ASSERT_TRUE(BuiltInEffects());
  Square(1.0);
  CineItem *render = Make(CineLookupType("polyRender"));
  ASSERT_NE(render, nullptr);
  CineItem *g = Make(SurfGenIType(), render);
  ASSERT_NE(g, nullptr);
  Set(g, "spacing", 0.02);
  const auto SetStack = [&](std::vector<CineItem *> layers) { ParticleStack(render, 78, layers); };
  SetStack({g});
  struct Case {
    double density, scale;
  } cases[] = {{0.5, 1.0}, {0.25, 1.0}, {1.0, 0.5}, {1.0, 2.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.density << " " << c.scale);
    Set(g, "density", c.density);
    Set(g, "scale", c.scale);
    SetStack({g});
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    const ScatterStats s = Stats(points);
    EXPECT_NEAR(s.count, 2887.5 * c.density, 0.1 * 2887.5 * c.density);
    EXPECT_GT(s.uniform, 1e-3);
    ASSERT_FALSE(points.empty());
    for (const ParticleSampleRecord &p : points)
      ASSERT_NEAR(p.size, c.scale, 1e-6);
  }
  Set(g, "density", 1.0);
  Set(g, "scale", 1.0);
  SetStack({});
  CineItem *material = Make(MaterialItemType(), render), *lift = Make(CineLookupType("constant"), render);
  ASSERT_TRUE(material && lift);
  SetEffect(lift, "displace");
  const int32_t value = CineItemLookupChannel(lift, "value");
  ASSERT_GE(value, 0);
  Edit([&] { CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_EDIT), lift, value, 0.5); });
  for (double distance : {0.1, 0.3}) {
    SCOPED_TRACE(distance);
    Set(material, "displace", distance);
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    EXPECT_NEAR((double)points.size(), 2887.5, 288.75) << "a lifted plane keeps its area";
    ASSERT_FALSE(points.empty());
    for (const ParticleSampleRecord &p : points) {
      ASSERT_NEAR(p.position[1], 0.5 * distance, 1e-5);
      ASSERT_GE(p.position[0], -1e-6);
      ASSERT_LE(p.position[0], 1.0 + 1e-6);
      ASSERT_NEAR(p.frame.m[1][1], 1.0, 1e-6) << "the lifted face's normal";
    }
  }
}

// The points' x against a density ramping linearly from lo at x = 0 to hi at x = 1: the
// chi-square p over ten bins.
const char *const kRampOracle = R"PY(
import sys
import numpy as np
from scipy.stats import chisquare
a = np.array(sys.stdin.read().split(), dtype=float)
lo, hi, x = a[0], a[1], a[2:]
edges = np.linspace(0.0, 1.0, 11)
mass = lo * np.diff(edges) + 0.5 * (hi - lo) * np.diff(edges ** 2)
seen = np.histogram(np.clip(x, 0.0, 1.0), edges)[0]
print(chisquare(seen, mass / mass.sum() * len(x)).pvalue)
)PY";

// A vertex-map layer in the scene's stack driving the particle density reads the source's weight
// map through the sample: a map ramping from 0 at x = 0 to 1 at x = 1 between the layer's two
// values gives counts of area x density x the ramp's mean, spread in x as the ramp (chi-square),
// at two value pairs.  Without the map's words in the sample it reads nothing (no points).
TEST_F(SurfGenTest, AVertexMapLayerOnTheStackShapesTheDensityByTheSourcesMap) {
  ASSERT_EQ(ProcStartup(), 1);
  struct Stop {
    ~Stop() { ProcShutdown(); }
  } stop;
  ASSERT_TRUE(BuiltInEffects());
  const float corners[4] = {0.0f, 1.0f, 1.0f, 0.0f};
  CineItem *g = Generator(Square(1.0, -1.0f, nullptr, corners));
  CineItem *sceneItem = Make(ILOC_TYPE_SCENE), *ramp = Make(CineLookupType("vmapTexture"));
  ASSERT_TRUE(sceneItem && ramp);
  Set(g, "spacing", 0.02);
  SetText(ramp, "vmap", "w");
  SetEffect(ramp, "particleDensity");
  struct Case {
    double atZero, atOne;
  } cases[] = {{0.25, 1.0}, {1.0, 0.25}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.atZero << " " << c.atOne);
    Set(ramp, "value1", c.atZero);
    Set(ramp, "value2", c.atOne);
    ParticleStack(sceneItem, 12, {ramp});
    const std::vector<ParticleSampleRecord> points = SampleItem(g);
    const double want = 2887.5 * 0.5 * (c.atZero + c.atOne);
    EXPECT_NEAR((double)points.size(), want, 0.1 * want);
    std::string input = std::to_string(c.atZero) + " " + std::to_string(c.atOne);
    for (const ParticleSampleRecord &p : points) {
      const double x = p.position[0];
      input += " ";
      AppendNumbers(&input, &x, 1);
    }
    const std::vector<double> p = oracle.Run(kRampOracle, input);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_GT(p[0], 1e-3);
  }
}

// A generation whose n-th allocation fails ends cleanly (nothing leaks, a failure is reported
// or the points made so far are kept), for every n up to one that completes; then a run
// without failures gives all the points again.
TEST_F(SurfGenTest, AFailedAllocationEndsTheGenerationCleanly) {
  CineItem *g = Generator(Square(1.0, 0.5f));
  Set(g, "spacing", 0.2);
  SetText(g, "densVMap", "w");
  const size_t full = SampleItem(g).size();
  ASSERT_GT(full, 5u);
  int64_t injected = 0;
  for (int64_t n = 0; n < 100000; n += n < 64 ? 1 : n / 8) {
    Set(g, "seed", 1000 + (int32_t)n); // a new generation each time
    FreshEval();
    std::vector<ParticleSampleRecord> out;
    HeapTestFailAfter(n);
    Catch([&] { ParticleItemSample(g, eval, 0, 137, 1, Collect, &out); });
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    if (!counts.injected)
      break;
    injected++;
  }
  EXPECT_GT(injected, 10);
  Set(g, "seed", 151);
  EXPECT_EQ(SampleItem(g).size(), full);
}
