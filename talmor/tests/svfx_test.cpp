// The texture-effect registry: the built-in definitions with their
// categories, codes and value types, repeated definitions, the effect lists
// and their caches, defaults, the name tests, the shading-context output
// types and the effect objects.  Each test starts the unit afresh and
// enables the configuration, which defines the built-in effects.
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/ord.h>
#include <brevik/plug.h>

#include "faultinject.h"
#include "scenetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// A failed ASSERT in SetUp makes gtest skip the test body but still run TearDown, so StopSVecUnits
// is also called after a start that did not return 1.
struct EffectsTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(StartSVecWithEffects(), 1); }
  void TearDown() override { StopSVecUnits(); }
};

// Null has two causes here: no server of that name, or a server without a category tag. A test
// that expects null needs a second check, such as the server count, to show that the effect was
// defined at all.
const char *Tag(const char *name) {
  Server *s = HostLookupServer("textureEffect", name, 0);
  return s ? ServerGetInfoTag(s, TXFX_CATEGORY_TAG) : nullptr;
}

// Copies the strings, so the result outlives a rebuild of the list. Order and repeats are kept,
// and a null list gives an empty vector. The elements must be C strings, as the cast does not
// check them.
std::vector<std::string> Names(const Ord *list) {
  std::vector<std::string> out;
  for (uint32_t i = 0; list && i < list->count; i++)
    out.emplace_back((const char *)list->elements[i]);
  return out;
}

// Drops order and repeats, so a comparison of sets alone does not notice a name listed twice.
std::set<std::string> Set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// Calls through the object's method table, so e must not be null and the method type must be the
// one that belongs to the slot.
uint32_t TypeOf(XObject e) { return XCOM_METHOD(e, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(e); }
const char *TypeNameOf(XObject e) {
  return XCOM_METHOD(e, TXFX_SLOT_TYPENAME, TextureEffectTypeNameMethod)(e);
}

// An effect list filled by one of the list functions.
struct List {
  // The list functions append, so each query that expects an exact set needs a List of its own,
  // which is why the cases below sit in separate blocks.
  Ord ord;
  List() { OrdInit(&ord); }
  ~List() { OrdFree(&ord); }
  std::set<std::string> names() const { return Set(Names(&ord)); }
};

// The group list test also relies on there being eight of these: it takes the last eight entries
// of a list as the outputs. A new output effect changes those numbers too.
const std::set<std::string> kOutputs = {"fullShade", "diffShade", "specShade", "reflShade",
                                        "tranShade", "subsShade", "lumiShade", "fogShade"};

TEST_F(EffectsTest, BuiltInEffectsCarryTheirCategoriesCodesAndValueTypes) {
  // The exact total of built-in effects. svfxcalc_test.cpp expects the same 131 before it walks
  // them, so both places change when an effect is added or removed.
  EXPECT_EQ(HostNumServers("textureEffect"), 131);
  struct Row {
    const char *name, *tag;
    uint32_t code;
    const char *typeName;
  };
  // Tags are compared as whole strings, so the order of the categories counts. Code and type name
  // are independent: diffAmount and specAmount share 0x30 but are a distance and a percent.
  const Row rows[] = {
      {"diffColor", "surface", 0x31, "percent"},
      {"diffAmount", "surface", 0x30, "distance"},
      {"specAmount", "surface", 0x30, "percent"},
      {"slope", "surface;scene;surfGen", 0x50, "angle"},
      {"displaceHeight", "surface;scene", 0x50, "percent"},
      {"textureU", "surface;scene", 0x50, "float"},
      {"distanceX", "procedural;surfGen", 0x50, "distance"},
      {"objDistance", "procedural", 0x50, "distance"},
      {"bumpHeight", "surface", 0xd0, "percent"},
      {"layerMask", "procedural", 0x70, "percent"},
      {"driverC", "procedural", 0x70, "percent"},
      {"textureOffset", "procedural", 0x31, "percent"},
      {"fogShade", "output", 0x31, "float"},
      {"normalGLTF", "surface", 0x31, "angle"},
      {"furLength", "surface", 0x30, "distance"},
      {"furVector", "surface", 0x31, "percent"},
      {"screenR", "procedural", 0x50, "float"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(Tag(r.name), r.tag);
    ObjectRef e(TextureEffectAllocate(r.name));
    // Fatal because the calls below go through the object. A null ends the whole test, so later
    // rows are then not checked.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(TypeOf(e.get()), r.code);
    EXPECT_STREQ(TypeNameOf(e.get()), r.typeName);
  }
  EXPECT_STREQ(TextureEffectDefault("surface"), "diffColor");
  EXPECT_STREQ(TextureEffectDefault("output"), "fullShade");
  // None of these starts with a default. "light" can be given one later, while "volume" stays null
  // even after a set, as NamesDefaultsAndAllocation shows.
  for (const char *c : {"light", "environment", "scene", "surfGen", "volume"})
    EXPECT_EQ(TextureEffectDefault(c), nullptr) << c;
}

// A table over one float of "sample.parms" (its own effects only read the code).
uint32_t Code30() { return 0x30; }
const char *Percent() { return "percent"; }
// Leaves the value untouched and returns 1, which counts as success; SetFailing below returns 0,
// which comes back as KXe_FAILED.
int32_t GetNothing(GV *, float *, void *) { return 1; }
const TextureEffectAccessors kTestAccessors = {Code30, Percent, GetNothing, nullptr};

TEST_F(EffectsTest, DefiningANameAgainOnlyAddsItsCategory) {
  const int32_t before = HostNumServers("textureEffect");
  ObjectRef type = MakeType("sample", {{"sample.mask", VTYPE_WRITE}});
  // A null category still creates the server, only without a tag. The next definition of the same
  // name then supplies its first category.
  TextureEffectDefine(nullptr, "tst.untagged", type.get(), &kTestAccessors);
  EXPECT_EQ(Tag("tst.untagged"), nullptr);
  TextureEffectDefine("scene", "tst.untagged", type.get(), &kTestAccessors);
  EXPECT_STREQ(Tag("tst.untagged"), "scene");

  // A built-in named again: surface, then procedural, then surface again.
  TextureEffectDefine("procedural", "diffColor", type.get(), &kTestAccessors);
  // A new category goes after the existing ones, behind a semicolon. Naming one that is already
  // there, or null, leaves the string as it is, which the next two calls check.
  EXPECT_STREQ(Tag("diffColor"), "surface;procedural");
  TextureEffectDefine("surface", "diffColor", type.get(), &kTestAccessors);
  TextureEffectDefine(nullptr, "diffColor", type.get(), &kTestAccessors);
  EXPECT_STREQ(Tag("diffColor"), "surface;procedural");
  // Five definitions over two names add one server, because diffColor already existed.
  EXPECT_EQ(HostNumServers("textureEffect"), before + 1);

  // The first definition's table and type stay.
  ObjectRef e(TextureEffectAllocate("diffColor"));
  // The later definitions passed a table whose code is 0x30, so 0x31 proves that the built-in's
  // own table still answers. In the same way "sample.mask", found only in the later type, must
  // test as 0.
  EXPECT_EQ(TypeOf(e.get()), 0x31u);
  EXPECT_EQ(VTypeTestName(e.get(), "sample.parms"), (uint32_t)VTYPE_WRITE);
  EXPECT_EQ(VTypeTestName(e.get(), "sample.mask"), 0u);
  // Every effect's type also reads the locator.
  EXPECT_EQ(VTypeTestName(e.get(), "texture.locator"), (uint32_t)VTYPE_READ);
  ObjectRef u(TextureEffectAllocate("tst.untagged"));
  EXPECT_EQ(VTypeTestName(u.get(), "sample.mask"), (uint32_t)VTYPE_WRITE);
  EXPECT_EQ(VTypeTestName(u.get(), "texture.locator"), (uint32_t)VTYPE_READ);
}

// Accessors that raise, and report failure.
int32_t GetRaising(GV *, float *, void *) {
  // The raise does not come back to this function. If it did, the 1 below would count as success,
  // whereas the test expects the caller to receive the raised code.
  CkptRecover(KXe_OUTOFMEMORY);
  return 1;
}
int32_t SetFailing(GV *, const float *, void *) { return 0; }
const TextureEffectAccessors kRaising = {Code30, Percent, GetRaising, SetFailing};

TEST_F(EffectsTest, DefinedEffectsAnswerWhatTheirAccessorsRaise) {
  TextureEffectDefine("surface", "tst.raising", nullptr, &kRaising);
  ObjectRef e(TextureEffectAllocate("tst.raising"));
  ASSERT_NE(e, nullptr);
  // A real vector is needed to reach the accessors, since a null one is refused earlier with
  // KXe_BADARG.
  GVRef v(GVCreate("sample", RenderSampleVType(), 0));
  float value[4] = {0, 0, 0, 0};
  EXPECT_EQ(XCOM_METHOD(e.get(), TXFX_SLOT_GET, TextureEffectGetMethod)(e.get(), v.get(), value,
                                                                        nullptr),
            KXe_OUTOFMEMORY);
  // A plain 0 from an accessor carries no reason, so it becomes the general KXe_FAILED, unlike the
  // raised code above, which is passed on unchanged.
  EXPECT_EQ(XCOM_METHOD(e.get(), TXFX_SLOT_SET, TextureEffectSetMethod)(e.get(), v.get(), value,
                                                                        nullptr),
            KXe_FAILED);
}

TEST_F(EffectsTest, ListsOfferEffectsByCategoryAndTypeBits) {
  {
    List l;
    // The count of 8 and the set of eight names together show that no output is listed twice.
    EXPECT_EQ(TextureEffectList("output", 1, 1, nullptr, &l.ord), 8);
    EXPECT_EQ(l.names(), kOutputs);  // "procedural" effects are not offered in "output"
  }
  {
    List l;
    // Unlike the call above, this one does offer "procedural" effects in "output". Scalars such as
    // layerMask (0x70) pass, while fogShade and textureOffset (both 0x31) are left out.
    TextureScalarEffectList("output", 1, 1, &l.ord);
    EXPECT_EQ(l.names(), (std::set<std::string>{"layerMask", "groupMask", "driverA", "driverB",
                                                "driverC", "driverD"}));
  }
  {
    // Inputs of "scene": its own and those tagged only "procedural".
    List l;
    // objDistance is tagged just "procedural" and gets in, but distanceX, tagged
    // "procedural;surfGen", does not. layerMask is also purely "procedural", yet its code 0x70
    // keeps it out where 0x50 passes.
    TextureEffectList("scene", 1, 0, nullptr, &l.ord);
    EXPECT_EQ(l.names(),
              (std::set<std::string>{"displaceHeight", "slope", "incidenceAngle", "textureU",
                                     "textureV", "locatorIncAngle", "textureValue",
                                     "cameraDistance", "objDistance", "objDistanceX",
                                     "objDistanceY", "objDistanceZ", "screenX", "screenY",
                                     "screenR"}));
  }
  {
    List l;
    // Here the effect must carry the category itself: distanceX has "surfGen" in its tag, while
    // the purely "procedural" objDistance, which "scene" accepts, is missing.
    TextureInputEffectList("surfGen", &l.ord);
    EXPECT_EQ(l.names(), (std::set<std::string>{"slope", "distance", "distanceX", "distanceY",
                                                "distanceZ"}));
  }
  {
    // Other categories also take every scalar with 0x10 whose tag names "procedural".
    List l;
    TextureInputEffectList("light", &l.ord);
    std::set<std::string> n = l.names();
    for (const char *in : {"textureValue", "distanceZ", "layerMask", "driverD"})
      EXPECT_EQ(n.count(in), 1u) << in;
    // slope, bumpHeight and diffAmount lack "procedural" in their tags. textureOffset has it, and
    // its code 0x31 includes 0x10, but it is not a scalar.
    for (const char *out : {"slope", "bumpHeight", "textureOffset", "diffAmount"})
      EXPECT_EQ(n.count(out), 0u) << out;
  }
  {
    // A list is appended to; the count is the new total.
    List l;
    OrdAppend(&l.ord, (void *)"x");
    EXPECT_EQ(TextureEffectList("output", 1, 1, nullptr, &l.ord), 9);
    // A null category adds nothing and still returns the total: the one entry put in by hand plus
    // the eight outputs.
    EXPECT_EQ(TextureEffectList(nullptr, 1, 1, nullptr, &l.ord), 9);
  }
}

TEST_F(EffectsTest, ReadWriteListsAreCachedAndRebuiltForTheAllEntry) {
  Ord *with = TextureRWFXList("surface", 1);
  ASSERT_NE(with, nullptr);
  // The names must be copied before the next call, because that call rebuilds the very list that
  // "with" points to.
  std::vector<std::string> a = Names(with);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], TXFX_ALL);
  std::set<std::string> s = Set(a);
  for (const char *in : {"diffColor", "layerMask", "furStrays", "textureOffset"})
    EXPECT_EQ(s.count(in), 1u) << in;
  for (const char *out : {"slope", "bumpHeight", "fullShade"})
    EXPECT_EQ(s.count(out), 0u) << out;

  Ord *without = TextureRWFXList("surface", 0);
  EXPECT_EQ(without, with);  // the one cache, rebuilt
  std::vector<std::string> b = Names(without);
  // Dropping the first entry of the earlier copy must give the new list exactly, so the flag adds
  // TXFX_ALL at the front and does not disturb the order of the rest.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), b);
  EXPECT_EQ(Names(TextureRWFXList("surface", 0)), b);
  EXPECT_EQ(Set(Names(TextureRWFXList("output", 0))), kOutputs);
  EXPECT_EQ(TextureRWFXList("volume", 1), nullptr);
  EXPECT_EQ(TextureRWFXList(nullptr, 0), nullptr);

  std::vector<std::string> g = Names(TextureGroupRWFXList("surface"));
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g[0], TXFX_ALL);
  // Expected layout: the TXFX_ALL entry, the surface list in its own order, then the outputs. The
  // last eight are taken from g itself, so this comparison fixes only their position; the set
  // check after it fixes their names.
  std::vector<std::string> want = {TXFX_ALL};
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), g.end() - 8, g.end());
  EXPECT_EQ(g, want);
  EXPECT_EQ(Set(std::vector<std::string>(g.end() - 8, g.end())), kOutputs);
  // No light effect is defined here: "light" offers the "procedural" ones.
  EXPECT_EQ(Names(TextureGroupRWFXList("light")),
            (std::vector<std::string>{TXFX_ALL, "driverA", "driverB", "driverC", "driverD",
                                      "groupMask", "layerMask", "textureOffset"}));
  EXPECT_EQ(TextureGroupRWFXList("output"), nullptr);
  EXPECT_EQ(TextureGroupRWFXList("surfGen"), nullptr);
}

TEST_F(EffectsTest, NamesDefaultsAndAllocation) {
  // TXFX_ALL is an entry of the lists, not an effect, so it cannot be allocated. The cast gives
  // the braced list one element type.
  for (const char *name : {(const char *)nullptr, "", TXFX_ALL, "noSuchEffect"})
    EXPECT_EQ(TextureEffectAllocate(name), nullptr) << (name ? name : "(null)");

  struct Row {
    const char *name;
    int32_t bump, normal;
  };
  // The names are matched whole, not by prefix: bumpHeight and normalX fail. The variants differ
  // as well, since normalGLTF counts as a normal map but bumpGLTF does not count as a bump.
  const Row rows[] = {{"bump", 1, 0},       {"bumpUE", 1, 0},     {"bumpUT", 1, 0},
                      {"bumpGLTF", 0, 0},   {"normal", 0, 1},     {"normalUE", 0, 1},
                      {"normalUT", 0, 1},   {"normalCoat", 0, 1}, {"normalGLTF", 0, 1},
                      {"normal2UT", 0, 0},  {"normalX", 0, 0},    {"bumpHeight", 0, 0},
                      {"objectNormal", 0, 0}, {"", 0, 0}};
  for (const Row &r : rows) {
    EXPECT_EQ(IsKXsEffectBump(r.name), r.bump) << r.name;
    EXPECT_EQ(IsKXsEffectNormal(r.name), r.normal) << r.name;
  }
  EXPECT_EQ(IsKXsEffectBump(nullptr), 0);
  EXPECT_EQ(IsKXsEffectNormal(nullptr), 0);

  // Defaults are copies, per context; other contexts are ignored.
  char name[16] = "lightColor";
  TextureEffectSetDefault("light", name);
  strcpy(name, "changed");
  EXPECT_STREQ(TextureEffectDefault("light"), "lightColor");
  TextureEffectSetDefault("volume", "x");
  EXPECT_EQ(TextureEffectDefault("volume"), nullptr);
  TextureEffectSetDefault("light", nullptr);
  EXPECT_EQ(TextureEffectDefault("light"), nullptr);
}

TEST_F(EffectsTest, ShadingContextsWriteTheirOutputPackets) {
  XObject surface = ShadeContextOutput("surface");
  ASSERT_NE(surface, nullptr);
  // "shade.output" 124, "surfFlags" 88, "displace" 44, "sample.stencil" 16,
  // each placed on an 8-byte boundary.
  EXPECT_EQ(VTypeSize(surface), 280);
  EXPECT_EQ(VTypeCount(surface), 4);
  struct At {
    const char *name;
    int32_t offset;
  };
  for (At a : {At{"shade.output", 0}, At{"surfFlags", 128}, At{"displace", 216},
               At{"sample.stencil", 264}}) {
    EXPECT_EQ(VTypeTestName(surface, a.name), (uint32_t)VTYPE_WRITE) << a.name;
    EXPECT_EQ(VTypePacketOffset(surface, VPacketOffset("sample", a.name)), a.offset) << a.name;
  }
  // The other contexts' packets belong to units not started here.
  for (const char *c : {"environment", "light", "scene"}) {
    // A known context gives a type even when it holds no packets. Null is kept for contexts that
    // have no output type, such as "volume".
    XObject t = ShadeContextOutput(c);
    ASSERT_NE(t, nullptr) << c;
    EXPECT_EQ(VTypeCount(t), 0) << c;
    EXPECT_NE(t, surface);
  }
  EXPECT_EQ(ShadeContextOutput("surface"), surface);
  EXPECT_EQ(ShadeContextOutput("volume"), nullptr);
  EXPECT_EQ(ShadeContextOutput(nullptr), nullptr);
}

TEST_F(EffectsTest, EffectObjectsAnswerWithTheirOwnType) {
  ObjectRef e(TextureEffectAllocate("normal"));
  ASSERT_NE(e, nullptr);
  // The query hands out a reference of its own, apart from the one e holds, so t is released by
  // hand once the merge below is done with it.
  XObject t = XObjectQuery(e.get(), GUIDLookup(VTYPE_IID_TEXT));
  ASSERT_NE(t, nullptr);
  const std::set<std::string> packets = TypePackets(t);
  EXPECT_EQ(packets, (std::set<std::string>{"sample.position r", "surface.normal w",
                                            "sample.parmsUT w", "sample.parmsGLTF w",
                                            "texture.input r", "texture.locator r"}));
  // A layer's type takes the effect's packets by merging the effect object.
  ObjectRef merged = MakeType("sample", {});
  VTypeMerge(merged.get(), t);
  // The target type starts empty, so its six packets are exactly the ones listed above, and
  // surface.normal keeps its write access.
  EXPECT_EQ(VTypeCount(merged.get()), 6);
  EXPECT_EQ(VTypeTestName(merged.get(), "surface.normal"), (uint32_t)VTYPE_WRITE);
  XObjectRelease(t);

  // A read-only effect refuses Set; a null vector is refused before any access.
  ObjectRef slope(TextureEffectAllocate("slope"));
  float value[4] = {0.25f, 0, 0, 0};
  GVRef v(GVCreate("sample", RenderSampleVType(), 0));
  EXPECT_EQ(XCOM_METHOD(slope.get(), TXFX_SLOT_SET, TextureEffectSetMethod)(slope.get(), v.get(),
                                                                            value, nullptr),
            KXe_FAILED);
  EXPECT_EQ(XCOM_METHOD(slope.get(), TXFX_SLOT_GET, TextureEffectGetMethod)(slope.get(), nullptr,
                                                                            value, nullptr),
            KXe_BADARG);
}

}  // namespace
