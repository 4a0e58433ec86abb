// The layers that draw no pattern of their own: the capsule's fixed
// result; the process layer's recolour of its effect's value against
// Python's colorsys with Schlick's bias and gain written out; the vertex-map
// layer's weight and colour maps, the feature it asks the mesh for, and the
// weight-map names its items keep in step with renames and removals.
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/svec.h>

#include "faultinject.h"
#include "proctest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// An effect whose colour is the texture position; its fourth float a decoy.
uint32_t ColourCode() { return 0x31; }
const char *ColourName() { return "color"; }
// The colour handed back is the position the sample was run at, so a test picks the effect's
// colour by choosing the point. The fourth float is 9 because no expected alpha is 9: a layer that
// took its alpha from the effect would show it.
int32_t GetPosition(GV *v, float *value, void *) {
  memcpy(value, SVTxtrInputPacket(v)->tPos, 3 * sizeof(float));
  value[3] = 9.0f;
  return 1;
}
// Static storage keeps this table's address valid after SetUp, which passes it to
// TextureEffectDefine, has returned.
const TextureEffectAccessors kPosition = {ColourCode, ColourName, GetPosition, nullptr};

class ProcRecolor : public ProcLayerTest {
 protected:
  // The base fixture is set up first, then the three layer types and the test effect are defined.
  // A failed ASSERT here is fatal, so Google Test skips the body of the test instead of running it
  // with types undefined.
  void SetUp() override {
    ProcLayerTest::SetUp();
    ASSERT_EQ(Catch([] {
                for (const char *type : {"capsule", "process", "vmapTexture"})
                  DefineEvaluatorModifier(type);
                ObjectRef type = MakeType("sample", {{"texture.input", VTYPE_READ}});
                // Tests store this same name, "tst.position", in TLAYER_CHAN_EFFECT to pick the
                // effect, so the two spellings must stay equal.
                TextureEffectDefine("procedural", "tst.position", type.get(), &kPosition);
              }),
              0);
    Settle();
  }

  // Stores a string channel in the setup action and returns the item, so that calls nest as
  // Evaluator(WithText(Layer(...), ...)). The check is an EXPECT because an ASSERT needs a
  // function that returns void.
  CineItem *WithText(CineItem *item, int32_t channel, const char *text) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] { CineActionSetString(setup, item, channel, text); }), 0);
    return item;
  }
};

// Channel values, a colour and a named effect are all supplied and none may show: each pass
// expects kind 1, value 1, black and alpha 0. With v = 0.3, for instance, channel 7 holds 0.3 and
// channel 11 holds 0.7.
TEST_F(ProcRecolor, ACapsuleWritesItsFixedResultWhateverItsChannels) {
  for (double v : {0.0, 0.3}) {
    SCOPED_TRACE(v);
    std::map<int32_t, double> values = {{7, v}, {11, 1.0 - v}, {12, 2}};
    PutColor(&values, 8, 0.9, v, 0.1);
    XObject e = Evaluator(WithText(Layer("capsule", values), TLAYER_CHAN_EFFECT, "tst.position"));
    ASSERT_NE(e, nullptr);
    const float p[3] = {0.2f, 0.4f, 0.6f};
    SVPktTxtrOutput r = Run(e, p);
    EXPECT_EQ(r.outKind, 1u);
    EXPECT_EQ(r.outValue0, 1.0);
    EXPECT_EQ(r.outColor0[0] + r.outColor0[1] + r.outColor0[2], 0.0);
    EXPECT_EQ(r.outAlpha0, 0.0);
  }
}

// Per line: r g b hue hueShift sat val bias gain; out: value, colour.
const char *const kRecolorOracle = R"(
import sys, colorsys, math
def bias(x, b):
    return x if b == 0.5 else x / ((1.0 / b - 2.0) * (1.0 - x) + 1.0)
def gain(x, g):
    if g == 0.5:
        return x
    k, d = 1.0 / g - 2.0, 1.0 - 2.0 * x
    return x / (k * d + 1.0) if x < 0.5 else (k * d - x) / (k * d - 1.0)
out = []
for line in filter(str.strip, sys.stdin.read().split('\n')):
    r, g, b, hue, shift, sat, val, bi, ga = map(float, line.split())
    bi = min(max(bi, 0.0001), 0.9999)
    gc = 1.0 - min(max(ga, 0.0001), 0.9999)
    shape = lambda x: gain(bias(x, bi), gc)
    c = [max(0.0, r), max(0.0, g), max(0.0, b)]
    L = math.sqrt(sum(x * x for x in c))
    c = [x / L for x in c] if L > 0 else c
    h, s, v = colorsys.rgb_to_hsv(*c)
    if shift != 0:
        h += shift / (2 * math.pi)
    elif hue != 0:
        h *= hue + 1
    s = min(max(s * (sat + 1), 0.0), 1.0)
    v *= val + 1
    c = colorsys.hsv_to_rgb(h % 1.0, s, v)
    w = min(max((val + 1) * r, 0.0), 1.0)
    out += [shape(w)] + [shape(x) * L for x in c]
print(' '.join(repr(t) for t in out))
)";

// All cases go to the oracle in one run. It returns four numbers per case, the value and then the
// three colour components, in case order, so the second loop must walk the cases in the same order
// as the first.
TEST_F(ProcRecolor, AProcessLayerRecoloursItsEffectsValue) {
  struct Case {
    float rgb[3];
    double hue, hueShift, sat, val, bias, gain;
  };
  // Hue scales by hue + 1: 0.8 0.3 0.1 has hue 0.2 / 0.7 / 6 = 0.048 of a turn, and hue 1 makes it
  // 0.095. A non-zero shift is in radians and replaces that: 2.0 adds 0.318 of a turn. In the
  // sixth case the saturation 0.778 times 3 gives 2.33, cut to 1. In the seventh the value is 1.6
  // * 1.5 = 2.4, cut to 1.
  const Case cases[] = {
      {{0.8f, 0.3f, 0.1f}, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5},    // the colour as it is
      {{0.8f, 0.3f, 0.1f}, 1.0, 0.0, 0.0, 0.0, 0.5, 0.5},    // hue doubled
      {{0.8f, 0.3f, 0.1f}, 0.5, 0.0, 0.0, 0.0, 0.5, 0.5},
      {{0.8f, 0.3f, 0.1f}, 1.0, 2.0, 0.0, 0.0, 0.5, 0.5},    // the shift wins over the hue
      {{0.2f, 0.5f, 0.9f}, 0.0, 4.0, -0.5, 0.3, 0.5, 0.5},
      {{0.2f, 0.5f, 0.9f}, 0.0, 0.0, 2.0, -0.4, 0.3, 0.7},   // saturation clamped to 1
      {{1.5f, 0.2f, -0.4f}, 0.0, 0.0, 0.0, 0.6, 0.8, 0.2},   // negative component, bright value
      {{0.4f, 0.4f, 0.4f}, 0.3, 0.0, 0.8, 0.2, 0.25, 0.5},   // grey stays grey
      {{0.0f, 0.0f, 0.0f}, 0.0, 1.0, 3.0, 2.0, 0.5, 0.5},    // black stays black
  };
  std::string in;
  for (const Case &c : cases) {
    // The order here is the one the oracle unpacks its line in; swapping two entries would shift
    // the meaning of the numbers without any parse error.
    const double row[9] = {c.rgb[0], c.rgb[1], c.rgb[2], c.hue, c.hueShift, c.sat, c.val, c.bias, c.gain};
    AppendNumbers(&in, row, 9);
    in += "\n";
  }
  const std::vector<double> want = RunPythonOracle(kRecolorOracle, in);
  // Fatal on purpose: w advances by four per case and would run past the end of a short answer.
  ASSERT_EQ(want.size(), 4u * (sizeof cases / sizeof cases[0]));
  const double *w = want.data();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rgb[0] << " " << c.rgb[1] << " " << c.rgb[2] << " hue " << c.hue
                                    << " shift " << c.hueShift << " sat " << c.sat << " val " << c.val);
    // The layer's channels are not in the oracle's order: bias and gain come first at 7 and 8, and
    // the hue shift comes last at 12, after saturation and value.
    CineItem *item = Layer("process", {{7, c.bias}, {8, c.gain}, {9, c.hue}, {10, c.sat}, {11, c.val}, {12, c.hueShift}});
    XObject e = Evaluator(WithText(item, TLAYER_CHAN_EFFECT, "tst.position"));
    ASSERT_NE(e, nullptr);
    // The case's colour is passed as the sample position, which the test effect hands back as its
    // colour.
    SVPktTxtrOutput r = Run(e, c.rgb);
    EXPECT_EQ(r.outKind, 1u);
    EXPECT_NEAR(r.outValue0, w[0], 1e-6);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(r.outColor0[k], w[1 + k], 1e-5) << k;
    // Alpha is 1 and not the effect's fourth float, 9.
    EXPECT_EQ(r.outAlpha0, 1.0);
    w += 4;
  }
  // No effect of that name: nothing is written.
  XObject none = Evaluator(WithText(Layer("process", {{9, 1.0}}), TLAYER_CHAN_EFFECT, "no.such.effect"));
  // An unknown effect name must not stop the evaluator from being made; it shows in the result of
  // the run.
  ASSERT_NE(none, nullptr);
  const float p[3] = {0.5f, 0.5f, 0.5f};
  SVPktTxtrOutput r = Run(none, p);
  // Kind 0, zeros and alpha 1 are what the result holds when the layer leaves it alone. Kind 1
  // would mean that the layer had written a colour.
  EXPECT_EQ(r.outKind, 0u);
  EXPECT_EQ(r.outValue0 + r.outColor0[0] + r.outColor0[1] + r.outColor0[2], 0.0);
  EXPECT_EQ(r.outAlpha0, 1.0);
}

// Adds access to the evaluator's vertex-map methods and a way to run it with map data lent to the
// sample for one call.
class ProcVMap : public ProcRecolor {
 protected:
  // Returns the method table of the queried interface. The reference from the query is dropped at
  // once, so the table is good while e lives, and callers pass e itself to its methods. A missing
  // interface records a failure and gives null, which the caller has to check.
  const TextureVMapMethods *Features(XObject e) {
    XObject f = XObjectQuery(e, GUIDLookup(TEXTUREVMAP_IID_TEXT));
    EXPECT_NE(f, nullptr);
    if (!f)
      return nullptr;
    XObjectRelease(f);  // e keeps it
    return (const TextureVMapMethods *)f->methods;
  }
  // Runs e with the sample's vertex-map offsets and values.
  SVPktTxtrOutput RunMap(XObject e, const int32_t *offsets, float *values) {
    SVPktPosition *pos = SVPositionPacket(sample.get());
    pos->vmapOffset = offsets;
    pos->vmapValues = values;
    const float p[3] = {0.0f, 0.0f, 0.0f};
    SVPktTxtrOutput r = Run(e, p);
    // The offsets and values belong to the caller, often as local arrays. Clearing the packet
    // keeps a later run with the same sample from reading them after they are gone.
    pos->vmapOffset = nullptr;
    pos->vmapValues = nullptr;
    return r;
  }
};

// Mode 0 asks for one map type, and modes 1 and 2 each for another. An empty name asks for no map,
// count 0, yet Type still answers for index 0.
TEST_F(ProcVMap, TheFeatureAskedForFollowsTheNameAndTheColourMode) {
  const struct {
    const char *name;
    int32_t color;
    int32_t count;
    uint32_t type;
  } rows[] = {{"Weight", 0, 1, 0x57474854u}, {"Paint", 2, 1, 0x52474220u}, {"Paint", 1, 1, 0x52474241u},
              {"", 0, 0, 0x57474854u}};
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "'" << row.name << "' " << row.color);
    XObject e = Evaluator(WithText(Layer("vmapTexture", {{20, row.color}}), 19, row.name));
    ASSERT_NE(e, nullptr);
    const TextureVMapMethods *f = Features(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Count(e), row.count);
    EXPECT_EQ(f->Type(e, 0), row.type);
    const char *name = nullptr;
    // Name has to give 0 exactly when there is a map to ask for. Otherwise the pointer must still
    // be null, which EXPECT_STREQ accepts as equal to null.
    EXPECT_EQ(f->Name(e, 0, &name) == 0, row.count == 1);
    EXPECT_STREQ(name, row.count ? row.name : nullptr);
    EXPECT_EQ(M(e)->Bind(e, nullptr, nullptr, nullptr, 0), 0);
  }
}

TEST_F(ProcVMap, AWeightBlendsTheTwoSetsAndAColourMapIsWrittenDirectly) {
  std::map<int32_t, double> head = {{7, 0.1}, {11, 0.6}, {12, 0.9}, {16, 0.8}};
  PutColor(&head, 8, 1.0, 0.0, 0.0);
  PutColor(&head, 13, 0.0, 0.0, 1.0);
  // The 9s are decoys around the real data: the weight in slot 2 and the colour in slots 3 to 5.
  // Reading a slot too far either way gives a number no check expects.
  float values[8] = {9.0f, 9.0f, 0.25f, 0.4f, 0.5f, 0.6f, 9.0f, 9.0f};
  // An offset is 12 more than the index it reaches in values: 14 reads values[2] and 15 starts at
  // values[3]. A value of -1 marks a map that is missing.
  const int32_t at2[1] = {14}, at3[1] = {15}, missing[1] = {-1};
  // Weight, bias, gain -> t: 1 - w shaped by Schlick's bias and gain.
  const struct {
    // Worked through for the second row: 1 - 0.25 = 0.75, and bias 0.3 gives 0.75 / (1.333 * 0.25
    // + 1) = 0.5625. Weights 0 and 1 stay at t = 1 and 0 whatever the bias and gain, as both
    // curves keep their end points. Weights outside that range are clamped.
    float weight;
    double bias, gain, t;
  } weights[] = {{0.25f, 0.5, 0.5, 0.75},
                 {0.25f, 0.3, 0.5, 0.75 / ((1.0 / 0.3 - 2.0) * 0.25 + 1.0)},
                 {0.0f, 0.3, 0.8, 1.0},
                 {1.0f, 0.3, 0.8, 0.0},
                 {1.7f, 0.5, 0.5, 0.0},    // above 1: the "2" set
                 {-0.5f, 0.5, 0.5, 1.0}};  // below 0: the "1" set
  for (const auto &row : weights) {
    SCOPED_TRACE(testing::Message() << row.weight << " bias " << row.bias << " gain " << row.gain);
    std::map<int32_t, double> v = head;
    v[17] = row.bias, v[18] = row.gain;
    XObject e = Evaluator(WithText(Layer("vmapTexture", v), 19, "Weight"));
    ASSERT_NE(e, nullptr);
    values[2] = row.weight;
    SVPktTxtrOutput r = RunMap(e, at2, values);
    EXPECT_EQ(r.outKind, 0u);
    EXPECT_NEAR(r.outMix, row.t, 1e-6);
    // Output 0 carries the "2" set, from channels 12, 13 and 16, and output 1 the "1" set, from 7,
    // 8 and 11. A mix of 1 therefore shows the "1" set. The casts compare in float, since 0.9 held
    // as a float differs from the double 0.9.
    EXPECT_FLOAT_EQ((float)r.outValue0, 0.9f);
    EXPECT_FLOAT_EQ((float)r.outValue1, 0.1f);
    EXPECT_EQ(r.outColor0[2], 1.0);
    EXPECT_EQ(r.outColor1[0], 1.0);
    EXPECT_FLOAT_EQ((float)r.outAlpha0, 0.8f);
    EXPECT_FLOAT_EQ((float)r.outAlpha1, 0.6f);
    // No offsets, a missing map: nothing written.
    for (const int32_t *offsets : {(const int32_t *)nullptr, missing}) {
      SVPktTxtrOutput q = RunMap(e, offsets, values);
      EXPECT_EQ(q.outKind, 0u);
      EXPECT_EQ(q.outMix, 0.0);
      EXPECT_EQ(q.outValue0, 0.0);
    }
    // Offsets but no values: weight 0, the "1" set.
    EXPECT_EQ(RunMap(e, at2, nullptr).outMix, 1.0);
  }
  // The last weight row left -0.5 in this slot. The colour starts one slot later, so 0.25 must not
  // turn up in the result.
  values[2] = 0.25f;
  for (int32_t color : {2, 1}) {
    SCOPED_TRACE(color);
    XObject e = Evaluator(WithText(Layer("vmapTexture", {{20, color}}), 19, "Paint"));
    ASSERT_NE(e, nullptr);
    SVPktTxtrOutput r = RunMap(e, at3, values);
    EXPECT_EQ(r.outKind, 1u);
    EXPECT_FLOAT_EQ((float)r.outColor0[0], 0.4f);
    EXPECT_FLOAT_EQ((float)r.outColor0[1], 0.5f);
    EXPECT_FLOAT_EQ((float)r.outColor0[2], 0.6f);
    // In both colour modes alpha is 1, not the 9 that follows blue in the values.
    EXPECT_EQ(r.outAlpha0, 1.0);
    SVPktTxtrOutput none = RunMap(e, at3, nullptr);  // no values: only the kind
    EXPECT_EQ(none.outKind, 1u);
    EXPECT_EQ(none.outColor0[0], 0.0);
    // A missing map differs from missing values: here not even the kind is written.
    EXPECT_EQ(RunMap(e, missing, values).outKind, 0u);
  }
}

// The "vmap" names of vertex-map layers follow the weight maps of the
// scene's meshes, in every action: a rename stores the new name, removing a
// map another mesh still has keeps it, removing the last clears it; maps of
// other types and other names leave the layers alone.
class ProcVMapNames : public ProcRecolor {
 protected:
  // The mesh module is started once for the whole suite, before the first fixture is built, and
  // shut down after the last test.
  static void SetUpTestSuite() { ASSERT_EQ(IMeshStartup(), 1); }
  static void TearDownTestSuite() { IMeshShutdown(); }

  CineAction *Action(int32_t which) { return CineActionGetDefault(scene, which); }
  // Makes a mesh item whose mesh has the given maps; the last argument 1 lets VMapFindPublic
  // create them. The mesh goes into channel 38 of the edit action, and the pointer returned is the
  // one the later steps use to change its maps.
  Mesh *MeshWith(const std::vector<std::pair<uint32_t, const char *>> &maps) {
    CineItem *item = Make(CineLookupType("mesh"));
    EXPECT_TRUE(item);
    Mesh *mesh = MeshCreate();
    for (const auto &m : maps)
      EXPECT_NE(VMapFindPublic(mesh, m.first, m.second, 1), nullptr);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(Action(CINE_ACTION_EDIT), item, 38, mesh); }), 0);
    return mesh;
  }
  // The name is stored in both the setup and the edit action, because a rename or removal has to
  // reach both and the test reads each one back.
  CineItem *Named(const char *name) {
    CineItem *layer = Layer("vmapTexture", {});
    for (int32_t which : {CINE_ACTION_SETUP, CINE_ACTION_EDIT})
      EXPECT_EQ(InBlock([&] { CineActionSetString(Action(which), layer, 19, name); }), 0);
    return layer;
  }
  // A value without a string reads as "", so a cleared name compares the same whether the value is
  // absent or empty.
  std::string Stored(CineItem *layer, int32_t which) {
    DString *s = (DString *)CineActionValueCust(Action(which), layer, 19);
    return s && DStringString(s) ? DStringString(s) : "";
  }
};

// "Lone" is a colour map in one mesh and a weight map in the other, and "Elsewhere" is a UV map
// only. This separates matching by name and type from matching by name alone.
TEST_F(ProcVMapNames, StoredNamesFollowRenamesAndRemovals) {
  Mesh *a = MeshWith({{VMAP_WGHT, "Fade"}, {VMAP_WGHT, "Shared"}, {VMAP_RGB, "Lone"}, {VMAP_TXUV, "Elsewhere"}});
  Mesh *b = MeshWith({{VMAP_WGHT, "Shared"}, {VMAP_WGHT, "Lone"}});
  CineItem *fade = Named("Fade"), *fade2 = Named("Fade"), *shared = Named("Shared"), *lone = Named("Lone"),
           *other = Named("Elsewhere");
  // The last argument 0 looks a map up without creating it, so a misspelt name fails here. An
  // ASSERT leaves just the lambda: the loop below goes on to its checks and the next step.
  auto rename = [&](Mesh *mesh, uint32_t type, const char *from, const char *to) {
    VMap *map = VMapFindPublic(mesh, type, from, 0);
    ASSERT_NE(map, nullptr) << from;
    ASSERT_EQ(InBlock([&] { VMapSetPublicName(map, to); }), 0);
  };
  auto remove = [&](Mesh *mesh, uint32_t type, const char *name) {
    VMap *map = VMapFindPublic(mesh, type, name, 0);
    ASSERT_NE(map, nullptr) << name;
    ASSERT_EQ(InBlock([&] { VMapDestroy(map); }), 0);
  };
  // The steps build on each other and must run in this order. "Shared" is removed from the first
  // mesh while the second still has it, so the name stays; removing it from the second then clears
  // it.
  struct Step {
    const char *what;
    std::function<void()> run;
    std::vector<std::pair<CineItem *, const char *>> want;
  } steps[] = {
      {"a weight rename renames every layer naming it", [&] { rename(a, VMAP_WGHT, "Fade", "Ramp"); },
       {{fade, "Ramp"}, {fade2, "Ramp"}, {other, "Elsewhere"}}},
      {"a colour map of a stored name is not a weight map", [&] { rename(a, VMAP_RGB, "Lone", "Paint"); },
       {{lone, "Lone"}}},
      {"a UV map of a stored name is not a weight map", [&] { rename(a, VMAP_TXUV, "Elsewhere", "Moved"); },
       {{other, "Elsewhere"}}},
      {"removing a map another mesh still has keeps the name", [&] { remove(a, VMAP_WGHT, "Shared"); },
       {{shared, "Shared"}}},
      {"removing the last map of the name clears it", [&] { remove(b, VMAP_WGHT, "Shared"); },
       {{shared, ""}, {lone, "Lone"}}},
      {"removing a lone map clears only its layers", [&] { remove(b, VMAP_WGHT, "Lone"); },
       {{lone, ""}, {fade, "Ramp"}, {other, "Elsewhere"}}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    // Each step lists the layers it should change and, in some cases, ones it must leave alone,
    // and every listed layer is read in both actions.
    for (const auto &w : s.want)
      for (int32_t which : {CINE_ACTION_SETUP, CINE_ACTION_EDIT})
        EXPECT_EQ(Stored(w.first, which), w.second) << which;
  }
}

}  // namespace
