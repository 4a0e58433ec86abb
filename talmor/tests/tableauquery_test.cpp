// Reading a Tableau: element vertex descriptions and their offsets,
// surfaces sampled into triangle soups, "tableau.instance" objects filling
// particle samples, and the "tableaudump" listing.
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <talmor/svpacket.h>
#include <talmor/vertex.h>

#include "faultinject.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

struct Fixture : ::testing::Test {
  void SetUp() override { ASSERT_EQ(Catch([&] { t = TableauCreate(1.25f, 0.5f); }), 0); }
  void TearDown() override {
    EXPECT_EQ(Catch([&] { TableauDestroy(t); }), 0);
    for (XObject o : objects)
      XObjectRelease(o);
  }
  TableauElt *Add(uint32_t mask, MockElt *m) {
    objects.push_back(MakeElementObject(mask, m));
    TableauElt *e = nullptr;
    EXPECT_EQ(Catch([&] { e = TableauAddElement(t, objects.back(), NULL); }), 0);
    return e;
  }
  Tableau *t = nullptr;
  std::vector<XObject> objects;
};

typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
int64_t Offset(XObject vertex, uint32_t type, const char *name) {
  uint32_t offset = 0;
  KxResult r = XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, LookupFn)(vertex, type, name, &offset);
  return KX_FAILED(r) ? -1 : (int64_t)offset;
}

using VertexFixture = Fixture;
TEST_F(VertexFixture, DescriptionsKeepTheKnownBaseFeaturesOnly) {
  MockElt withRad, plain;
  withRad.features = {"rad", "colour", "tension"};
  TableauElt *a = Add(1u << TABLEAU_SURFACE, &withRad);
  TableauElt *b = Add(1u << TABLEAU_SURFACE, &plain);
  XObject va = nullptr, vb = nullptr;
  ASSERT_EQ(Catch([&] {
              va = TableauEltVertex(a);
              vb = TableauEltVertex(b);
            }),
            0);
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(Catch([&] { EXPECT_EQ(TableauEltVertex(a), va); }), 0);  // built once
  // pos, opos, norm and vel first (three floats each), then the kept ones.
  const uint32_t base = TBX_FEATURE_BASE;
  EXPECT_EQ(Offset(va, base, "pos"), 0);
  EXPECT_EQ(Offset(va, base, "vel"), 9);
  EXPECT_EQ(Offset(va, base, "rad"), 12);
  EXPECT_GT(Offset(va, base, "tension"), 12);
  EXPECT_EQ(Offset(va, base, "colour"), -1);
  EXPECT_EQ(TableauEltRadiusOffset(a), 12);
  EXPECT_EQ(TableauEltRadiusOffset(b), -1);
  EXPECT_EQ(TableauEltParamLengthOffset(a), -1);
  // No shader uses "sample.xfrm" and nothing bakes: no UV gradients.
  int32_t count = -1;
  const int32_t *flags = nullptr;
  ASSERT_EQ(Catch([&] { TableauEltUVGradient(a, &count, &flags); }), 0);
  EXPECT_EQ(count, 0);
  TableauEltFreeVertex(a);
  ASSERT_EQ(Catch([&] { EXPECT_NE(TableauEltVertex(a), nullptr); }), 0);
}

// The soup: every vertex of a segment numbered from 0, polygons passed on.
struct Soup {
  std::vector<float> vertices;
  std::vector<uint32_t> polygons;
  int segments = 0;
  bool take = true;
};
int32_t SoupSegment(void *d, XObject, uint32_t, int32_t type) {
  Soup *s = (Soup *)d;
  s->segments++;
  return s->take && type == 3;
}
void SoupVertex(void *d, const float *v) {
  ((Soup *)d)->vertices.insert(((Soup *)d)->vertices.end(), v, v + 3);
}
void SoupPolygon(void *d, uint32_t i, uint32_t j, uint32_t k) {
  ((Soup *)d)->polygons.insert(((Soup *)d)->polygons.end(), {i, j, k});
}
int32_t SoupFilter(void *, TableauElt *) { return 1; }
const TableauSoupFuncs kSoup = {NULL, SoupFilter, SoupSegment, SoupVertex, SoupPolygon, NULL, NULL, NULL, NULL, NULL};

using SoupFixture = Fixture;
TEST_F(SoupFixture, SurfacesSendTheirTrianglesThroughTheSoup) {
  MockElt m;
  m.triangles = {0, 0, 0, 1, 0, 0, 0, 1, 0, /**/ 1, 1, 0, 2, 1, 0, 1, 2, 0};
  TableauElt *e = Add(1u << TABLEAU_SURFACE, &m);
  Soup s;
  ASSERT_EQ(Catch([&] { TableauSampleSurface(e, NULL, 1.0f, &kSoup, &s); }), 0);
  EXPECT_EQ(s.segments, 1);
  EXPECT_EQ(s.vertices, m.triangles);
  EXPECT_EQ(s.polygons, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  // A skipped segment sends nothing; the scan samples every surface.
  Soup skip;
  skip.take = false;
  ASSERT_EQ(Catch([&] { TableauAllSurfaces(t, NULL, &kSoup, &skip); }), 0);
  EXPECT_EQ(skip.segments, 1);
  EXPECT_TRUE(skip.vertices.empty());
  EXPECT_EQ(m.samples, 2);
}

// Particle samples from "tableau.instance": the id adds to the fraction and
// wraps once above 1; the other values come by name from the description, and
// the velocity is the move from the first position (the shutter's open) to the
// second (its close).
TEST(TableauInstances, ParticleSamplesTakeTheDescriptionByName) {
  struct Case {
    double id, fraction, want;
  };
  const Case cases[] = {{0.75, 0.5, 0.25}, {0.5, 0.5, 1.0}, {0.25, 0.0, 0.25}, {-1.0, 0.5, 0.5}};
  ObjectRef type = MakeType("sample", {{"particleSample", VTYPE_WRITE}});
  const int32_t index = VPacketOffset("sample", "particleSample");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    TbxInstanceDesc d = {};
    d.position[0][0] = 3;
    d.position[1][0] = 1;
    d.matrix[0].m[0][0] = d.matrix[1].m[0][0] = 1;
    d.id = c.id;
    d.dissolve = 0.125;
    d.age = 7;
    d.size = 2;
    d.red = 0.5;
    XObject inst = TbxInstanceAllocate(&d);
    ASSERT_TRUE(inst);
    GVRef sample(GVCreate("sample", type.get(), 0));
    SVPktParticle *p = (SVPktParticle *)GVPacket(sample.get(), index, 0);
    ASSERT_TRUE(p);
    p->ID = (float)c.fraction;
    EXPECT_EQ(TBX_CALL(TBXINST, TbxInst, inst, InitParticleSample)(inst, sample.get()), 0);
    EXPECT_FLOAT_EQ(p->ID, (float)c.want);
    if (c.id >= 0) {
      EXPECT_EQ(p->age, 7.f);
      EXPECT_EQ(p->size, 2.f);
      EXPECT_EQ(p->dissolve, 0.125f);
      EXPECT_EQ(p->color[0], 0.5f);
      EXPECT_EQ(p->velocity[0], -2.f);
    } else {
      EXPECT_EQ(p->age, 0.f);
    }
    EXPECT_EQ(TbxInstanceGetDissolve(inst), 0.125);
    double id = 0;
    ASSERT_EQ(Catch([&] { id = TbxInstanceGetParticleID(inst, 9.0); }), 0);
    EXPECT_EQ(id, (double)(float)c.id);
    XObjectRelease(inst);
  }
}

// An instance method that only moves the particle identifier by its object's
// double: once named, instances bound afterwards make the move without the
// call, bit for bit as the call does and reading the double at every sample;
// instances bound before, or after the name is forgotten, still call it.
int gShiftCalls = 0;
KxResult ShiftByData(XObject self, GV *sample) {
  gShiftCalls++;
  TableauShiftParticleId(sample, *(const double *)XObjectCastTrans(self));
  return 0;
}
const double *ShiftData(XObject self) { return (const double *)XObjectCastTrans(self); }
KxResult NothingDone(XObject) { return 0; }

using InstanceShiftFixture = Fixture;
TEST_F(InstanceShiftFixture, NamedShiftMovesTheIdAsTheCallDoes) {
  static XCOMMethod methods[TABLEAUINSTANCE_SLOTS];
  const char *name = "tt.shiftInstance";
  if (!XCOMObjectDefined(name)) {
    for (int k = 3; k < TABLEAUINSTANCE_SLOTS; k++)
      methods[k] = (XCOMMethod)NothingDone;
    methods[TBXINST_SLOT_InitParticleSample] = (XCOMMethod)ShiftByData;
    XCOMDefineObject(name, NULL);
    XCOMAddInterface(name, GUIDLookup(TABLEAUINSTANCE_IID_TEXT), methods);
  }
  MockElt m;
  TableauElt *e = Add(1u << TABLEAU_SURFACE, &m);
  XObject element = objects.back();
  double shift = 0;
  auto bind = [&] {
    objects.push_back(XObjectAllocate(name, &shift, NULL));
    ASSERT_EQ(Catch([&] { ASSERT_TRUE(TableauAddInstance(t, objects.back(), element, NULL)); }), 0);
  };
  bind();  // 0: bound before the name, called
  TableauSetIdShift((XCOMMethod)ShiftByData, ShiftData);
  bind();  // 1: moved in place
  TableauSetIdShift((XCOMMethod)ShiftByData, NULL);
  bind();  // 2: bound after the name was forgotten, called
  const bool called[3] = {true, false, true};

  struct Case {
    double shift;
    float id, want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.0, 0.5f, 0.5f},      {0.75, 0.5f, 0.25f},     {0.5, 0.5f, 1.0f},  // exactly 1 stays
      {0.0, 1.5f, 0.5f},      {0.25, -0.5f, -0.25f},   {-2.0, 0.5f, -1.5f},
      {0x1p-30, 1.0f, 0x1p-30f},  // the sum in double: in float it would stay 1
      {0.5 + 0x1p-40, 0.5f, 0x1p-40f},  // the whole double: its float would make 1
      {0.25, nan, nan},
  };
  ObjectRef type = MakeType("sample", {{"particleSample", VTYPE_WRITE}});
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.shift << " " << c.id);
    shift = c.shift;  // changed after binding: read at every sample
    for (int32_t i = 0; i < 3; i++) {
      GVRef sample(GVCreate("sample", type.get(), 0));
      SVPktParticle *p = (SVPktParticle *)SVParticleSample(sample.get());
      ASSERT_TRUE(p);
      p->ID = c.id;
      const int before = gShiftCalls;
      ASSERT_EQ(Catch([&] { TableauInstInitSample(e, i, sample.get()); }), 0);
      EXPECT_EQ(gShiftCalls - before, called[i] ? 1 : 0) << "instance " << i;
      uint32_t got, want;
      memcpy(&got, &p->ID, 4), memcpy(&want, &c.want, 4);
      EXPECT_EQ(got, want) << "instance " << i;
    }
  }
}

std::vector<std::string> gLines;
void Capture(const char *channel, const char *line) {
  if (channel && !strcmp(channel, "tableaudump"))
    gLines.push_back(line);
}

using DumpFixture = Fixture;
TEST_F(DumpFixture, DumpListsNonEmptyKindsOnlyWhenTheChannelIsOn) {
  MockElt m;
  TableauElt *e = Add(1u << TABLEAU_LIGHT, &m);
  const double origin[3] = {0, 0, 0};
  objects.push_back(MakeInstance(origin, Identity()));
  ASSERT_EQ(Catch([&] { TableauAddInstance(t, objects.back(), objects[0], NULL); }), 0);
  ASSERT_EQ(TableauInstCount(e), 1);
  DBcapture(Capture);
  DBselect("tableaudump", 0);
  gLines.clear();
  TableauDump(t);
  EXPECT_TRUE(gLines.empty());
  DBselect("tableaudump", 1);
  TableauDump(t);
  DBselect("tableaudump", 0);
  DBcapture(NULL);
  std::string all;
  for (const std::string &l : gLines)
    all += l;
  EXPECT_NE(all.find("(at 1.250000 for 0.500000 s)"), std::string::npos) << all;
  EXPECT_NE(all.find("  0 environment(s)"), std::string::npos) << all;
  EXPECT_NE(all.find("      1 instances"), std::string::npos) << all;
  EXPECT_NE(all.find("  1 light elements"), std::string::npos) << all;
  EXPECT_EQ(all.find("surface elements"), std::string::npos) << all;
}

}  // namespace
