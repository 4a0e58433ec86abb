// The questions asked of texture layers before shaders are built: the
// geometry tests, enable and use, effects, the counts of layers ahead of an
// item and the positions of new layers in a group; shader-group tags and
// the polygon-tag bindings of groups and their materials; and the small
// services (denoiser hints, a stack's vertex-map view).  The expectations
// are worked out by hand from the rules of each operation.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <talmor/grad.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/txtr.h>

#include "faultinject.h"
#include "shadetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Value-initialised, so its members are all zero. It has static storage, so the address handed to
// TextureLayerDefine stays valid after PacketType returns.
const TextureLayerTypeFuncs kFuncs = {};

// A layer type of the flags whose own vector type has the packets ('w'
// written, 'r' read).  Defined again at every start of the unit, as the
// built-in types are, so that its record holds the vector type.
int32_t PacketType(const char *name, uint32_t flags, const std::vector<std::string> &packets) {
  // Stays 0 if anything in the block below fails, which is why SetUp can test the returned codes
  // with "> 0".
  int32_t code = 0;
  EXPECT_EQ(Catch([&] {
              XObject type = VTypeAllocate("sample");
              // The first two characters of an entry are the mode and a colon: "w:sample.bump"
              // adds packet "sample.bump" for writing. Any first letter other than 'w' gives a
              // read packet.
              for (const std::string &p : packets)
                VTypeAddPacket(type, p.c_str() + 2, p[0] == 'w' ? VTYPE_WRITE : VTYPE_READ);
              TextureLayerDefine(nullptr, name, type, flags, &kFuncs);
              XObjectRelease(type);
              code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, name);
            }),
            0);
  Settle();
  return code;
}

uint32_t FxType() { return 0; }
const char *FxTypeName() { return "float"; }
const char *FxDistanceName() { return "distance"; }
// Reports one value without writing the float. The tests use these effects for their vector type
// and their type name, not for their values.
int32_t FxGet(GV *, float *, void *) { return 1; }
// The two accessor sets differ only in the type name they answer, "float" against "distance". The
// gradient test reads those names back to see that a gradient's input type follows the chosen
// effect.
const TextureEffectAccessors kFx = {FxType, FxTypeName, FxGet, nullptr};
const TextureEffectAccessors kDistanceFx = {FxType, FxDistanceName, FxGet, nullptr};

// Fixture with a scene, a render item as root, and a handful of layer types that differ in the
// packets they read and write. SetUp defines the types before each test. The helpers then build
// layers, locators and stored values, and the position and use tests depend on children standing
// in the order they were made.
class LayerTests : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    render = DefineType("tt.render", 9);
    light = CineTypeName(5) ? 5 : DefineType("tt.light", 5);  // the locator unit's "light"
    ASSERT_EQ(Catch([] {
                // Channel 0 of the render item is no "enable": here a float that reads 0.
                CinePackageAddChannel("tt.render", CINE_CHANNEL("ambR", 0, "float"), CINE_DEFAULT(0.0),
                                      CINE_CHANNEL_END);
                // One vector type serves both effects. Since it writes shade.output, a layer whose
                // own packets never reach the output can still reach it through its effect. The
                // local reference is released only after both definitions have been given the
                // type.
                XObject type = VTypeAllocate("sample");
                VTypeAddPacket(type, "shade.output", VTYPE_WRITE);
                TextureEffectDefine(nullptr, "tt.toOutput", type, &kFx);
                TextureEffectDefine(nullptr, "tt.distance", type, &kDistanceFx);
                XObjectRelease(type);
              }),
              0);
    Settle();
    // These types share flag 0x80 and differ in their packets: plain names none, writer writes
    // sample.bump, reader reads sample.bump and writes sample.facet, facet only writes
    // sample.facet, and output writes shade.output. The answers on use and position follow from
    // these pairs.
    plain = LayerType(0x80);
    writer = PacketType("tt.writer", 0x80, {"w:sample.bump"});
    reader = PacketType("tt.reader", 0x80, {"r:sample.bump", "w:sample.facet"});
    facet = PacketType("tt.facet", 0x80, {"w:sample.facet"});
    output = PacketType("tt.output", 0x80, {"w:shade.output"});
    ASSERT_TRUE(render > 0 && light > 0 && plain > 0 && writer > 0 && reader > 0 && facet > 0 && output > 0);
    root = Make(render);
  }

  // With no effect given, nothing is stored on the layer, which differs from storing an empty
  // name. A null parent gives a layer outside any tree.
  CineItem *Layer(int32_t type, CineItem *parent, const char *effect = nullptr) {
    CineItem *layer = Make(type, parent);
    if (effect)
      SetEffect(layer, effect);
    return layer;
  }
  // A texture locator (the unit's own type) of a projection and vector map, linked from layer.
  CineItem *Locate(CineItem *layer, int32_t projection, const char *vectorMap = nullptr) {
    CineItem *loc = Make(CineLookupType("txtrLocator"));
    EXPECT_TRUE(loc);
    // Locator values go to the edit action, while SetInt and Stored work on the setup action. The
    // evaluation made later in the geometry test is set to this same edit action, so both ways of
    // asking see the same projection.
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    EXPECT_EQ(InBlock([&] {
                CineActionSetConstantInt(edit, loc, CineItemLookupChannel(loc, "projType"), projection);
                if (vectorMap)
                  CineActionSetString(edit, loc, CineItemLookupChannel(loc, "vectorMap"), vectorMap);
              }),
              0);
    // The item being fed comes first and the item hung on it second. The mask tests use the same
    // order, base before mask, and the falloff test puts the falloff before its layer.
    LinkLoc(layer, loc);
    return loc;
  }
  // The text stored for the channel in the setup action (null: none).
  std::string Stored(CineItem *item, int32_t channel, bool *none = nullptr) {
    // A missing value and an empty text both come back as "". A caller that must tell them apart
    // passes none, which is true only when the action holds no string object for the channel.
    DString *text = (DString *)CineActionValueCust(CineActionGetDefault(scene, CINE_ACTION_SETUP), item, channel);
    if (none)
      *none = !text;
    return text && DStringString(text) ? DStringString(text) : "";
  }
  void SetInt(CineItem *item, int32_t channel, int32_t value) {
    EXPECT_EQ(InBlock([&] {
                CineActionSetConstantInt(CineActionGetDefault(scene, CINE_ACTION_SETUP), item, channel, value);
              }),
              0);
  }

  int32_t render = 0, light = 0, plain = 0, writer = 0, reader = 0, facet = 0, output = 0;
  CineItem *root = nullptr;
};

// ---- Geometry tests, effects, enable -----------------------------------------------------------------

// One layer of each effect family (and of the flags the tests look at),
// under the render item; the answers as the rules give them.
TEST_F(LayerTests, EveryEffectFamilyGetsItsGeometryAnswers) {
  // Locate finds this channel by name, and the vector-map rows below mean nothing without it, so
  // the test stops here if it is missing or has moved.
  ASSERT_EQ(CineItemLookupChannel(Make(CineLookupType("txtrLocator")), "vectorMap"), 68);
  struct Row {
    const char *what;
    CineItem *layer;
    int vertex, derivatives, displacement, gl, fur, effect;
  };
  // Projection 6 is the UV projection and 1 the planar one. The same kind of layer thus gets
  // vertex features and UV derivatives under 6, and neither under 1 unless a vector map is named.
  CineItem *bumpUV = Layer(plain, root, "bump");
  Locate(bumpUV, 6);
  CineItem *normalPlanar = Layer(plain, root, "normal");
  Locate(normalPlanar, 1);
  CineItem *flowMap = Layer(plain, root, "diffColor");
  Locate(flowMap, 1, "flow");
  // The text "(none)" is really stored in the channel but must count as no map. Compared with
  // flowMap, only the name differs, and the vertex-feature answer drops from 1 to 0.
  CineItem *noMap = Layer(plain, root, "diffColor");
  Locate(noMap, 1, "(none)");
  // 0x20080 is the ordinary 0x80 plus 0x20000, the flag that makes a displacing layer answer the
  // GL question too. The vectorDisplace row lacks it and answers 1 for displacement but 0 for GL.
  CineItem *glDisplace = Layer(LayerType(0x20080), root, "displace");
  CineItem *group = Make(ShaderGroupItemType(), root);
  // Hides the fixture's member of the same name: in this test it means the render output item
  // type, not the tt.output layer type.
  const int32_t output = CineLookupType("renderOutput");
  // The six numbers follow the member order of Row: vertex feature, UV derivatives, displacement,
  // GL displacement, fur, effect. "bump by UV" reads 1, 1, 0, 0, 0, 1. The two long fur rows
  // differ in one capital letter, which shows that the search for "fur" in an effect name respects
  // case.
  const Row rows[] = {
      {"bump by UV", bumpUV, 1, 1, 0, 0, 0, 1},
      {"normal map, planar locator", normalPlanar, 0, 0, 0, 0, 0, 1},
      {"normal map without locator", Layer(plain, root, "normalGLTF"), 0, 1, 0, 0, 0, 1},
      {"a vector map named", flowMap, 1, 0, 0, 0, 0, 1},
      {"the vector map \"(none)\"", noMap, 0, 0, 0, 0, 0, 1},
      {"displace with the GL flag", glDisplace, 0, 1, 1, 1, 0, 1},
      {"vectorDisplace without it", Layer(plain, root, "vectorDisplace"), 0, 1, 1, 0, 0, 1},
      {"the fur flag", Layer(LayerType(0x100080), root, "diffColor"), 0, 0, 0, 0, 1, 1},
      {"an effect holding fur", Layer(plain, root, "longfurLength"), 0, 0, 0, 0, 1, 1},
      {"... not Fur", Layer(plain, root, "longFurLength"), 0, 0, 0, 0, 0, 1},
      {"the vertex-feature flag", Layer(LayerType(0x4000), root), 1, 0, 0, 0, 0, 0},
      {"a material (flag 0x4000)", Make(MaterialItemType(), root), 1, 0, 1, 1, 0, 1},
      {"a render output", Layer(output, root, "displace"), 0, 1, 1, 0, 0, 1},
      {"a group", group, 0, 0, 0, 0, 0, 1},
      {"a constant", Make(CineLookupType("constant"), root), 0, 0, 0, 0, 0, 1},
      {"no effect flags", Layer(LayerType(0), root), 0, 0, 0, 0, 0, 0},
  };
  // The first two questions get a null evaluation here, so the locator's values have to come from
  // the scene's actions.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(TLayerHasVertexFeature(r.layer, nullptr), r.vertex);
    EXPECT_EQ(TLayerHasUVDerivatives(r.layer, nullptr), r.derivatives);
    EXPECT_EQ(TLayerHasDisplacement(r.layer), r.displacement);
    EXPECT_EQ(TLayerHasGLDisplacement(r.layer), r.gl);
    EXPECT_EQ(TLayerHasFur(r.layer), r.fur);
    EXPECT_EQ(TLayerHasEffect(r.layer), r.effect);
  }
  // Groups: a direct displacing child counts, one nested deeper does not.
  Layer(plain, Make(ShaderGroupItemType(), group), "displace");
  // At this point the only displacing layer sits in a group inside the group. The answer turns to
  // 1 once a second one is added as a direct child.
  EXPECT_EQ(TGroupHasDisplacement(group), 0);
  Layer(plain, group, "displace");
  EXPECT_EQ(TGroupHasDisplacement(group), 1);
  // An evaluation gives the locator's values: the edit action's are the same here.
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  EXPECT_EQ(CinemaEvaluate(eval), 0);
  EXPECT_EQ(TLayerHasVertexFeature(flowMap, eval), 1);
  EXPECT_EQ(TLayerHasUVDerivatives(bumpUV, eval), 1);
  CineEvalDestroy(eval);
}

// One layer sits in a group under the root and one directly under it, so switching the group off
// must reach the first and leave the second alone.
TEST_F(LayerTests, EnableReadsTheLayersAboveButNotTheRenderItem) {
  CineItem *group = Make(ShaderGroupItemType(), root), *inner = Layer(plain, group);
  CineItem *top = Layer(plain, root);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // Precondition for the whole test: if the walk upwards took the root's channel 0 for an enable
  // switch, each layer below would read as disabled, and the answers of 1 could not hold.
  ASSERT_EQ(CineActionValueInt(setup, root, 0, 0.0), 0) << "the render item's channel 0 reads 0";
  EXPECT_EQ(TLayerIsEnabled(nullptr, setup, 0.0), 1);
  EXPECT_EQ(TLayerIsEnabled(top, setup, 0.0), 1);
  EXPECT_EQ(TLayerIsEnabled(inner, setup, 0.0), 1);
  // Only the group's switch changes; the inner layer's own value is untouched. Its answer of 0
  // must therefore come from the walk through its parents.
  SetInt(group, TLAYER_CHAN_ENABLE, 0);
  EXPECT_EQ(TLayerIsEnabled(inner, setup, 0.0), 0) << "an enabled layer in a disabled group";
  EXPECT_EQ(TLayerIsEnabled(top, setup, 0.0), 1);
  SetInt(top, TLAYER_CHAN_ENABLE, 0);
  EXPECT_EQ(TLayerIsEnabled(top, setup, 0.0), 0);
}

// Use: what a layer writes reaches the surface output directly, through its
// effect, or through a later layer that reads it.
TEST_F(LayerTests, ALayerIsUsedWhenWhatItWritesCanReachTheOutput) {
  // The order of creation is the order of evaluation here. The writer made first has the reader
  // after it and is used; a second layer of the same type, made later as late, has the reader
  // behind it and is not.
  CineItem *feeds = Layer(writer, root), *readsIt = Layer(reader, root);
  CineItem *lone = Layer(facet, root), *direct = Layer(output, root);
  CineItem *byEffect = Layer(facet, root, "tt.toOutput"), *late = Layer(writer, root);
  CineItem *group = Make(ShaderGroupItemType(), root), *groupMask = Layer(facet, group, "groupMask");
  CineItem *base = Layer(facet, root), *mask = Layer(facet, root);
  // The mask has the same type as the unused lone layer, so its answer of 1 comes from this link
  // alone and not from its packets.
  LinkLoc(base, mask);
  // A context is part of each case because the output packet depends on it: the layer writing
  // shade.output is used for "surface" and not for "light", and a context with no known output
  // answers used for anything.
  const struct {
    const char *what;
    CineItem *layer;
    const char *context;
    int used;
  } rows[] = {
      {"a later layer reads it", feeds, "surface", 1},
      {"nothing reads it", lone, "surface", 0},
      {"it writes the output", direct, "surface", 1},
      {"... of the surface only", direct, "light", 0},
      {"an unknown context has no output", lone, "volume", 1},
      {"its effect writes the output", byEffect, "surface", 1},
      {"the reader is before it", late, "surface", 0},
      {"a group", group, "surface", 1},
      {"a group mask in a group", groupMask, "surface", 1},
      {"a mask layer", mask, "surface", 1},
      {"a layer without parent", Layer(facet, nullptr), "surface", 1},
  };
  (void)readsIt;
  for (const auto &r : rows)
    EXPECT_EQ(TLayerIsUsed(r.layer, r.context), r.used) << r.what;
}

// Counting the layers of an effect ahead of an item, depth first.
TEST_F(LayerTests, EffectCountsCoverTheLayersAheadInTheTree) {
  // Depth first, the root holds a, then b and d inside the group, then uv, c and e. The bump
  // layers in that order are a, b and c, so the count ahead of b is 1, ahead of c it is 2, and for
  // the whole tree it is 3.
  CineItem *a = Layer(plain, root, "bump");
  CineItem *group = Make(ShaderGroupItemType(), root);
  CineItem *b = Layer(plain, group, "bump"), *d = Layer(plain, group, "displace");
  CineItem *uv = Layer(plain, root, "diffColor");
  Locate(uv, 6);
  CineItem *c = Layer(plain, root, "bump"), *e = Layer(LayerType(0x100080), root, "diffColor");
  // A separate tree with one bump layer of its own. With no item given, the context chooses which
  // tree is counted, so "light" must answer 1 and not a sum with the render tree.
  CineItem *lamp = Make(light);
  Layer(plain, lamp, "bump");
  // It has no parent and is reached only through its link to c. The full surface count stays at 3,
  // so the mask itself adds nothing although it also has the bump effect.
  CineItem *mask = Layer(plain, nullptr, "bump");
  LinkLoc(c, mask);
  const struct {
    const char *what;
    CineItem *item;
    const char *context;
    int count;
  } rows[] = {
      {"before the first", a, nullptr, 0},     {"a group's layer", b, nullptr, 1},
      {"after the group", c, nullptr, 2},      {"every layer", nullptr, "surface", 3},
      {"the first light's tree", nullptr, "light", 1}, {"no such context", nullptr, "volume", 0},
      {"a mask layer counts in its base's tree", mask, nullptr, 3},
  };
  for (const auto &r : rows)
    EXPECT_EQ(TLayerEffectCount(r.item, scene, r.context, "bump"), r.count) << r.what;
  // The geometry walk: the displace ahead of e, the UV locator, and e itself stops it.
  EXPECT_EQ(TLayerGeoUpdateCount(e), 2);
  // The bumps a and b stand ahead of d and do not count in this walk, and d itself is not ahead of
  // itself, so nothing is left.
  EXPECT_EQ(TLayerGeoUpdateCount(d), 0);
}

TEST_F(LayerTests, InitialEffectsFollowTheFlags) {
  // Both contexts get distinct defaults, so that the stored name tells which one was used. Flag
  // 0x100 takes the "output" default even though the call passes "surface".
  ASSERT_EQ(Catch([] { TextureEffectSetDefault("surface", "surfDefault"); TextureEffectSetDefault("output", "outDefault"); }), 0);
  // Flags 0x200 and 0x400 win over 0x80, as 0x280 still stores "(all)". 0x80 and 0x100 each choose
  // a default when alone, but 0x180 has both and stores nothing.
  const struct {
    uint32_t flags;
    const char *want;  // null: nothing stored
  } rows[] = {{0x000, nullptr}, {0x200, "(all)"}, {0x400, "(all)"}, {0x280, "(all)"},
              {0x080, "surfDefault"}, {0x100, "outDefault"}, {0x180, nullptr}};
  for (const auto &r : rows) {
    CineItem *layer = Layer(LayerType(r.flags), root);
    ASSERT_EQ(InBlock([&] { TLayerInitEffect(layer, "surface"); }), 0);
    bool none = false;
    std::string stored = Stored(layer, TLAYER_CHAN_EFFECT, &none);
    EXPECT_EQ(none ? "none" : stored, r.want ? r.want : "none") << std::hex << r.flags;
  }
  // A falloff's layer evaluates the falloff.
  CineItem *layer = Layer(LayerType(0x080), nullptr);
  // Item type code 26 may already be taken in this program, in which case it is used as it stands
  // and not defined a second time.
  CineItem *falloff = Make(CineTypeName(26) ? 26 : DefineType("tt.falloff", 26));
  // The layer's flags are 0x080, which would give "surfDefault" as in the table above. Only this
  // link to a falloff changes the stored effect to "falloffValue".
  LinkLoc(falloff, layer);
  ASSERT_EQ(InBlock([&] { TLayerInitEffect(layer, "surface"); }), 0);
  EXPECT_EQ(Stored(layer, TLAYER_CHAN_EFFECT), "falloffValue");
}

// A gradient layer's parameter: the effect's value type becomes the input
// type of its gradients (the value's output "percent", the colour's "float").
TEST_F(LayerTests, TheGradientParameterSetsItsGradientsInputType) {
  const int32_t gradient = PacketType("gradient", 0x80, {"r:texture.input"});
  ASSERT_EQ(Catch([] {
              // The flag outlives the test body, so running the test again in the same process
              // does not add the channels twice, although PacketType defines the layer type anew
              // each time.
              static bool done = false;
              if (!done) {
                CinePackageAddChannel("gradient", CINE_CHANNEL("value", 0, "percent"), CINE_VALUETYPE(0, nullptr),
                                      CINE_CHANNEL("color", 0, "float"), CINE_VECTOR(CINE_VEC_RGBA),
                                      CINE_VALUETYPE(0, nullptr), CINE_CHANNEL("param", 0, "string"),
                                      CINE_CHANNEL_END);
                done = true;
              }
            }),
            0);
  Settle();
  CineItem *layer = Layer(gradient, root), *other = Layer(plain, root);
  // Fixes the channel layout the loop at the end relies on: value is 7, the four colour components
  // are 8 to 11, and param follows at 12.
  ASSERT_EQ(CineItemLookupChannel(layer, "param"), 12);
  EXPECT_STREQ(TLayerGradParamInType("tt.toOutput"), "float");
  EXPECT_STREQ(TLayerGradParamInType("tt.distance"), "distance");
  EXPECT_EQ(TLayerGradParamInType("tt.noSuchEffect"), nullptr);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // Starts at a value the call is not expected to return, so a block that failed before reaching
  // the last call cannot pass for a success or a refusal.
  int32_t done = -1;
  ASSERT_EQ(InBlock([&] {
              // The gradients have to exist before the parameter is set, since setting it changes
              // their input type. The two refused calls come before the good one, and the stored
              // text afterwards is that of the good call.
              CineItemAddDefaultGradients(layer);
              EXPECT_EQ(TLayerSetGradParam(setup, other, "tt.toOutput"), 0) << "not a gradient layer";
              EXPECT_EQ(TLayerSetGradParam(setup, layer, "tt.noSuchEffect"), 0);
              done = TLayerSetGradParam(setup, layer, "tt.distance");
            }),
            0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Stored(layer, 12), "tt.distance");
  ExoType *flt = ExoTypeLookup(0, "float"), *pct = ExoTypeLookup(0, "percent");
  ExoType *dist = ExoTypeLookup(0, "distance");
  ASSERT_TRUE(flt && pct && dist);
  // Channel 7 must give out "percent" and 8 to 11 "float". The input is "distance" for all five,
  // taken from the effect tt.distance, so the output types are left as the channels declared them.
  for (int32_t c = 7; c <= 11; c++) {
    Grad *grad = CineActionGradient(setup, layer, c);
    ASSERT_TRUE(grad) << c;
    ExoType *in = nullptr, *out = nullptr;
    GradIOTypes(grad, &in, &out);
    EXPECT_EQ(in, dist) << c;
    EXPECT_EQ(out, c == 7 ? pct : flt) << c;
  }
}

// ---- Positions --------------------------------------------------------------------------------------

TEST_F(LayerTests, NewLayersAreInsertedWhereTheRulesPutThem) {
  const int32_t shader = DefaultShaderIType();
  auto group = [&](CineItem *parent) { return Make(ShaderGroupItemType(), parent); };
  // An empty group; a render item's [layer, default shader] with flags 0.
  EXPECT_EQ(GroupInsertPosition(group(nullptr), 0), -1);
  // The children become [layer, default shader]. With flags 0 a new layer goes to index 1, before
  // the shader; flag 2 lets it pass the shader to the end, index 2.
  CineItem *r1 = Make(render);
  Layer(plain, r1);
  Make(shader, r1);
  EXPECT_EQ(GroupInsertPosition(r1, 0), 1);
  EXPECT_EQ(GroupInsertPosition(r1, 2), 2) << "default shaders allowed";
  // A material ends the search at the end (flags 0 only).
  CineItem *g1 = group(nullptr);
  // Here the children are [material, layer, layer]. Flags 0 answer the end, 3, while flag 2
  // answers 1, directly after the material.
  Make(MaterialItemType(), g1);
  Layer(plain, g1);
  Layer(plain, g1);
  EXPECT_EQ(GroupInsertPosition(g1, 0), 3);
  EXPECT_EQ(GroupInsertPosition(g1, 2), 1);
  // Render outputs are passed over; a group of only one answers its start.
  CineItem *g2 = group(nullptr);
  Make(CineLookupType("renderOutput"), g2);
  EXPECT_EQ(GroupInsertPosition(g2, 0), 0);
  // Flag 1 keeps a render item's bound groups apart.
  CineItem *r2 = Make(render);
  Layer(plain, r2);
  CineItem *bound = group(r2);
  ASSERT_EQ(InBlock([&] { TLayerGroupSetPTag(bound, "red", 0x4D415452u); }), 0);
  Make(shader, r2);
  // The children are [layer, group bound to "red", default shader]. Flag 1 stops before the bound
  // group at 1, flags 0 pass it and stop before the shader at 2, and both flags together pass
  // everything and give 3.
  EXPECT_EQ(GroupInsertPosition(r2, 1), 1);
  EXPECT_EQ(GroupInsertPosition(r2, 0), 2);
  EXPECT_EQ(GroupInsertPosition(r2, 3), 3);

  // Default-shader order: a layer after its group's default shader moves before it.
  CineItem *g3 = group(nullptr), *s3 = Make(shader, g3), *after = Layer(plain, g3);
  EXPECT_EQ(GroupShaderIndex(g3, 0), 0);
  // An answer of -1 means the item already stands where it belongs; otherwise the answer is the
  // index it should have. The second argument decides whether the item is also moved there.
  EXPECT_EQ(GroupValidatePosition(s3, 0), -1);
  EXPECT_EQ(GroupValidatePosition(after, 0), 0);
  EXPECT_EQ(CineSubItemIndex(scene, g3, after), 1) << "not moved without repair";
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(GroupValidatePosition(after, 1), 0); }), 0);
  EXPECT_EQ(CineSubItemIndex(scene, g3, after), 0);
  // Asking again after the repair must find nothing to do, so a repair can be repeated without
  // shifting items further.
  EXPECT_EQ(GroupValidatePosition(after, 0), -1);
  // A group holding a default shader belongs at or after the group's own.
  CineItem *g4 = group(nullptr), *holder = group(g4);
  // The shader lies two levels below holder, giving g4 the children [holder, shader]. A direct
  // default shader is preferred: g4 answers 1 although child 0 also contains one. The holder has
  // no direct one and answers 0, the child that contains it.
  Make(shader, group(holder));
  Make(shader, g4);
  EXPECT_EQ(GroupDefaultShaderIndex(g4), 1);
  EXPECT_EQ(GroupShaderIndex(g4, 1), 1);
  EXPECT_EQ(GroupDefaultShaderIndex(holder), 0);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(GroupValidatePosition(holder, 1), 1); }), 0);
  // Once holder is taken out from before the shader, the shader slides to 0 and holder stands at
  // 1, which matches the index the repair returned.
  EXPECT_EQ(CineSubItemIndex(scene, g4, holder), 1);

  // Initial positions: before the last layer reading what the new layer writes.
  const int32_t noBlock = PacketType("tt.noBlock", 0x800080, {"r:sample.bump"});
  // Writes a packet that nothing here reads, and serves only as the 0x100 layer that the 0x400
  // rule looks for.
  const int32_t first100 = PacketType("tt.first100", 0x100, {"w:sample.stencil"});
  const int32_t fromLast = PacketType("tt.fromLast", 0x480, {"w:sample.facet"});
  // Becomes [facet, reader, facet]. The writer's sample.bump is read at index 1, so it goes there,
  // directly before its reader. New layers are made without a parent so that they are not
  // themselves among the children searched.
  CineItem *g5 = group(nullptr);
  Layer(facet, g5);
  Layer(reader, g5);
  Layer(facet, g5);
  EXPECT_EQ(TLayerInitPosition(Layer(writer, nullptr), g5), 1);
  EXPECT_EQ(TLayerInitPosition(Layer(output, nullptr), g5), -1) << "nobody reads it";
  // The reader again stands at index 1, but its type has flag 0x800000 and does not hold the walk
  // there, so the answer is 0 where g5 gave 1.
  CineItem *g6 = group(nullptr);
  Layer(facet, g6);
  Layer(noBlock, g6);
  EXPECT_EQ(TLayerInitPosition(Layer(writer, nullptr), g6), 0) << "the reader's packets stay in the walk";
  // Becomes [facet, 0x100 layer, facet]. No layer here reads sample.facet, so the 1 answered for
  // fromLast comes from its 0x400 flag, and a layer without flags gets -1.
  CineItem *g7 = group(nullptr);
  Layer(facet, g7);
  Layer(first100, g7);
  Layer(facet, g7);
  EXPECT_EQ(TLayerInitPosition(Layer(fromLast, nullptr), g7), 1) << "0x400: at the last 0x100 layer";
  EXPECT_EQ(TLayerInitPosition(Layer(LayerType(0), nullptr), g7), -1);
}

// A scene file holds no order of a parent's children beyond its rows: a loaded tree whose
// layers stand after their group's default shader gets them back before it, in their order
// (the shader shades with what runs before it); a default shader's place is otherwise kept.
TEST_F(LayerTests, ALoadedTreeKeepsItsLayersBeforeTheirDefaultShader) {
  ScratchDir dir("tltests");
  const int32_t shader = DefaultShaderIType();
  CineItem *r = Make(render);
  // The shader is made first on purpose, so both layers stand after it in the scene that is saved.
  CineItem *s1 = Make(shader, r), *a = Layer(plain, r), *b = Layer(writer, r);
  CineItem *g = Make(ShaderGroupItemType(), nullptr), *s2 = Make(shader, g), *c = Layer(plain, g);
  ASSERT_EQ(InBlock([&] { CineItemSetParent(c, g, 0); }), 0);  // already before its shader
  // Lists a parent's children by their identifiers, because the loaded scene has other item
  // objects and pointers could not be compared. A parent that is not found gives an empty string,
  // which then fails the comparison.
  auto order = [](Cinema *in, const char *parent) {
    std::string out;
    CineItem *p = CineLookupItemIdent(in, parent);
    for (int32_t i = 0; p && i < CineSubItemCount(in, p); i++)
      out += std::string(CineItemIdentString(CineSubItemByIndex(in, p, i))) + " ";
    return out;
  };
  const std::string ra = CineItemIdentString(a), rb = CineItemIdentString(b), rs = CineItemIdentString(s1);
  const std::string gc = CineItemIdentString(c), gs = CineItemIdentString(s2);
  // Proves that the scene in memory still has the shader first when it is saved. The order seen
  // after loading is therefore the work of the load, not of an earlier move.
  ASSERT_EQ(order(scene, CineItemIdentString(r)), rs + " " + ra + " " + rb + " ");
  const std::string path = dir.Path("tree.ovx");
  int32_t saved = 0;
  ASSERT_EQ(InBlock([&] { saved = CinemaSave(scene, "$Cinema", path.c_str(), nullptr, nullptr); }), 0);
  ASSERT_EQ(saved, 1);
  Cinema *loaded = nullptr;
  ASSERT_EQ(InBlock([&] { loaded = CinemaRawLoad(path.c_str(), nullptr, nullptr); }), 0);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(order(loaded, CineItemIdentString(r)), ra + " " + rb + " " + rs + " ");
  // This group was already in order before saving, so the load must leave it as it was.
  EXPECT_EQ(order(loaded, CineItemIdentString(g)), gc + " " + gs + " ");
  EXPECT_EQ(InBlock([&] { CinemaDestroy(loaded); }), 0);
}

// ---- Shader-group tags, polygon-tag bindings and materials --------------------------------------------

TEST_F(LayerTests, GroupTagsAreReadOnShaderGroupsOnly) {
  // The same kind of tags go on both items, so the differing answers come from the item type and
  // not from the tag values.
  CineItem *group = Make(ShaderGroupItemType()), *layer = Layer(plain, nullptr);
  auto tag = [&](CineItem *item, uint32_t code, const char *value) {
    ASSERT_EQ(InBlock([&] { CineItemSetTag(item, code, value); }), 0);
  };
  tag(layer, 0x50525354u, "1");  // 'PRST' on a plain layer: no preset
  tag(layer, 0x4C4F434Bu, "locked");
  EXPECT_EQ(TLayerIsPresetItem(layer), 0);
  EXPECT_EQ(TLayerIsLocked(layer), 0);
  EXPECT_EQ(TLayerIsPresetItem(group), 0);
  tag(group, 0x50505254u, "1");  // 'PPRT'
  // A different value from the layer's "locked" above: a group counts as locked with this text as
  // well.
  tag(group, 0x4C4F434Bu, "clipboard");
  tag(group, 0x584D534Bu, "1");  // 'XMSK'
  EXPECT_EQ(TLayerIsPresetItem(group), 1);
  EXPECT_EQ(TLayerIsLocked(group), 1);
  EXPECT_EQ(TLayerIsRefMask(group), 1);
  EXPECT_EQ(TLayerGroupHasRef(group), 0);
  CineItem *ref = nullptr;
  // The duplicate made with 1 refers back to its source, which is what turns the source's answer
  // from 0 to 1. The binding test below uses the same call to make a group that stands for
  // another.
  ASSERT_EQ(InBlock([&] { ref = CineItemDuplicate(group, 1); }), 0);
  ASSERT_TRUE(ref);
  EXPECT_EQ(TLayerGroupHasRef(group), 1);
  SetInt(group, TGROUP_CHAN_SUBMASK, 1);
  EXPECT_EQ(TLayerGroupApplyToSub(group), 1);
  EXPECT_EQ(TLayerGroupApplyToSub(Make(render)), 0) << "no channel 9";
}

TEST_F(LayerTests, TagBindingsAndMaterialsAreFoundAndMade) {
  // The first three codes have names; the last two are outside the table and must answer null, not
  // an empty text.
  const struct {
    uint32_t code;
    const char *name;
  } names[] = {{0x4D415452u, "Material"}, {0x50415254u, "Part"}, {0x5049434Bu, "Selection Set"},
               {0x534D4750u, nullptr}, {0, nullptr}};
  for (const auto &n : names)
    EXPECT_STREQ(PTagTypeToName(n.code), n.name) << std::hex << n.code;
  // Binding round trips; a code outside the table stores an empty name, read as 'MATR'.
  CineItem *item = Make(plain);
  CineItem *bound = Make(ShaderGroupItemType(), root);
  const char *tag = nullptr;
  uint32_t type = 1;
  // A deliberately odd start value that is only compared, never followed. It shows that the call
  // writes null for a group without a masked item and does not just leave the variable alone. The
  // type starts at 1 for the same reason.
  CineItem *masked = reinterpret_cast<CineItem *>(1);
  ASSERT_EQ(InBlock([&] { TLayerGroupSetPTag(bound, "w", 0x5049434Bu); }), 0);
  EXPECT_EQ(TLayerGroupAttributes(bound, &tag, &type, &masked), nullptr);
  EXPECT_STREQ(tag, "w");
  EXPECT_EQ(type, 0x5049434Bu);
  EXPECT_EQ(masked, nullptr);
  ASSERT_EQ(InBlock([&] {
              TLayerGroupSetPTag(bound, "w", 0x534D4750u);
              MaskSetObject(bound, item);
            }),
            0);
  // The masked item is returned directly as well, so its output pointer may be null. Binding the
  // tag and masking an object are kept side by side on one group.
  EXPECT_EQ(TLayerGroupAttributes(bound, &tag, &type, nullptr), item);
  EXPECT_EQ(type, 0x4D415452u);
  EXPECT_EQ(ObjectGroupLookup(root, item), bound);
  EXPECT_EQ(ObjectGroupLookup(root, nullptr), nullptr);

  // The deepest group of a name wins; an empty group answers its source.
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // Both groups will carry "red", one inside the other, so the lookup has two candidates to choose
  // between.
  CineItem *outer = Make(ShaderGroupItemType(), root), *inner = Make(ShaderGroupItemType(), outer);
  ASSERT_EQ(InBlock([&] {
              TLayerGroupSetPTag(outer, "red", 0x4D415452u);
              TLayerGroupSetPTag(inner, "red", 0x4D415452u);
            }),
            0);
  EXPECT_EQ(PTagGroupLookup(setup, root, "red"), inner);
  EXPECT_EQ(PTagGroupLookup(setup, root, ""), nullptr) << "an empty tag binds nothing";
  CineItem *source = Make(ShaderGroupItemType(), root), *stand = nullptr;
  Layer(plain, source);
  ASSERT_EQ(InBlock([&] {
              stand = CineItemDuplicate(source, 1);
              CineItemSetParent(stand, root, -1);
              TLayerGroupSetPTag(stand, "blue", 0x4D415452u);
            }),
            0);
  ASSERT_TRUE(TLayerIsGroupRef(stand));
  EXPECT_EQ(PTagGroupLookup(setup, root, "blue"), source);
  EXPECT_EQ(MaterialMaskLookup(root, nullptr, "blue", 0), source);

  // Materials: made, then found, with the create flag; the root's own without a group.
  CineItem *made = nullptr;
  ASSERT_EQ(InBlock([&] { made = MaterialLookup(root, nullptr, "cyan", 1); }), 0);
  ASSERT_TRUE(made);
  EXPECT_TRUE(CineItemTestType(made, MaterialItemType()));
  // Creating a material makes two items: a group under the root with the tag and its type stored,
  // and the material inside it. The second lookup must find this pair even though the create flag
  // is set again.
  CineItem *holder = CineItemParent(made);
  EXPECT_TRUE(TLayerIsGroup(holder));
  EXPECT_EQ(Stored(holder, TGROUP_CHAN_PTAG), "cyan");
  EXPECT_EQ(Stored(holder, TGROUP_CHAN_PTYP), "Material");
  EXPECT_EQ(CineItemParent(holder), root);
  CineItem *again = nullptr;
  ASSERT_EQ(InBlock([&] { again = MaterialLookup(root, nullptr, "cyan", 1); }), 0);
  EXPECT_EQ(again, made);
  // No group is bound to "green", so the lookup falls back to the material directly under the
  // root. That fallback does not apply when item is given: the group masking it is found, and
  // having no material it answers null.
  CineItem *own = Make(MaterialItemType(), root);
  EXPECT_EQ(MaterialLookup(root, nullptr, "green", 0), own);
  EXPECT_EQ(MaterialLookup(root, item, "green", 0), nullptr) << "the group masking item has none";
  CineItem *redMaterial = nullptr;
  ASSERT_EQ(InBlock([&] { redMaterial = MaterialLookup(root, nullptr, "red", 1); }), 0);
  ASSERT_TRUE(redMaterial);
  EXPECT_NE(CineItemParent(redMaterial), inner) << "a found group without a material gets a new group";
  EXPECT_EQ(Stored(CineItemParent(redMaterial), TGROUP_CHAN_PTAG), "red");
  // Placed beside the ordinary material in one group, so each lookup has to choose by item type
  // and not take the first material it meets.
  CineItem *unreal = Make(CineLookupType("unrealShader"), holder);
  EXPECT_EQ(PTagGroupMaterial(holder), made);
  EXPECT_EQ(GroupMaterial(holder), made);
  EXPECT_EQ(PTagGroupMaterialUnreal(holder), unreal);
  EXPECT_EQ(PTagGroupMaterialGLTF(holder), nullptr);
  CineItem *group = nullptr;
  // Unlike MaterialLookup, this answers the group itself, and with the create flag it makes one.
  // The lookup without the flag then has to find the same group.
  ASSERT_EQ(InBlock([&] { group = MaterialMaskLookup(root, nullptr, "yellow", 1); }), 0);
  ASSERT_TRUE(group);
  EXPECT_EQ(MaterialMaskLookup(root, nullptr, "yellow", 0), group);
}

// ---- Small services -------------------------------------------------------------------------------------

int32_t VMapCount(XObject self) { return (int32_t)(intptr_t)XObjectCastTrans(self); }
const char *FilterKind(XObject) { return "tst.vmapFilter"; }
int32_t FilterCompare(XObject, XObject) { return 0; }
KxResult FilterUpdate(XObject, XObject) { return 0; }
KxResult FilterIdent(XObject, const char **out) {
  *out = nullptr;
  // Answers "not implemented" after clearing the output, so a caller that reads it finds null and
  // no stale pointer.
  return KXe_NOTIMPL;
}
// Calls go by position, so the entries must keep this order. The first three slots are left empty
// here, and the interface's own methods start at index 3.
XCOMMethod gFilterMethods[7] = {nullptr, nullptr, nullptr, (XCOMMethod)FilterKind, (XCOMMethod)FilterCompare,
                                (XCOMMethod)FilterUpdate, (XCOMMethod)FilterIdent};
// Count sits in slot 3, where TextureVMapMethods is read from below. The last two slots are empty
// because the test calls nothing but Count.
XCOMMethod gVMapMethods[6] = {nullptr, nullptr, nullptr, (XCOMMethod)VMapCount, nullptr, nullptr};

TEST_F(LayerTests, DenoiserHintsAndAStacksVertexMapView) {
  std::vector<std::pair<int32_t, std::string>> hints;
  // The table ends at the entry with a null name. Its order is compared as well, and it does not
  // follow the values: 4 comes before 2.
  for (const TextHint *h = DenoiserTextHints(); h->name; h++)
    hints.push_back({h->value, h->name});
  EXPECT_EQ(hints, (std::vector<std::pair<int32_t, std::string>>{
                       {0, "none"}, {1, "optix"}, {4, "amd-eaw"}, {2, "amd-bilat"}, {5, "amd-median"}}));
  ASSERT_EQ(Catch([] {
              // Defining happens once per process, so a repeated run skips it. The first object
              // has both interfaces and the second only the filter one, which makes it a filter
              // without a vertex-map view.
              if (!XCOMObjectDefined("tst.vmapFilter")) {
                XCOMDefineObject("tst.vmapFilter", nullptr);
                XCOMAddInterface("tst.vmapFilter", GUIDLookup(EVALFILTER_IID_TEXT), gFilterMethods);
                XCOMAddInterface("tst.vmapFilter", GUIDLookup(TEXTUREVMAP_IID_TEXT), gVMapMethods);
                XCOMDefineObject("tst.plainFilter", nullptr);
                XCOMAddInterface("tst.plainFilter", GUIDLookup(EVALFILTER_IID_TEXT), gFilterMethods);
              }
            }),
            0);
  EvalStack *stack = EvalStackCreate();
  EvalStackSetType(stack, "shaderStack");
  EXPECT_EQ(ShadeStackTextureVMap(stack), nullptr);
  // The object's data is the number itself stored as a pointer, which VMapCount casts back, so
  // nothing is allocated. 3 is added first and 7 last, leaving 7 on top.
  ASSERT_EQ(Catch([&] {
              for (intptr_t n : {3, 7})
                EvalStackAddFilter(stack, XObjectAllocate("tst.vmapFilter", (void *)n, GUIDLookup(EVALFILTER_IID_TEXT)));
            }),
            0);
  XObject top = ShadeStackTextureVMap(stack);
  ASSERT_TRUE(top);
  EXPECT_EQ(((const TextureVMapMethods *)top->methods)->Count(top), 7) << "the top filter's";
  ASSERT_EQ(Catch([&] {
              EvalStackAddFilter(stack, XObjectAllocate("tst.plainFilter", nullptr, GUIDLookup(EVALFILTER_IID_TEXT)));
            }),
            0);
  // The two filters with a view are still in the stack below. The null answer shows that only the
  // top is asked and the search does not go on downwards.
  EXPECT_EQ(ShadeStackTextureVMap(stack), nullptr) << "a top without the view";
  EvalStackRelease(stack);
  EXPECT_EQ(ShadeStackTextureVMap(nullptr), nullptr);
}

}  // namespace
