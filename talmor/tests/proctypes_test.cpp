// The procedural layer types as the unit's start registers them: the
// fifteen types in order with their flags, tags, vector types and channel
// tables (names and defaults transcribed by hand below), the counted
// start, and a start failed by allocation faults at points spread over its
// work followed by a retry that defines every type exactly once.
#include <math.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <talmor/proc.h>
#include <talmor/shade.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "proctest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The channels from index 7 on, "name=default" (components named with
// their letter); "*" marks a gradient channel.
const char *const kHead =
    "value1=0 color1.R=0 color1.G=0 color1.B=0 alpha1=1 value2=1 color2.R=1 color2.G=1 color2.B=1 "
    "alpha2=1 bias=0.5 gain=0.5 ";

struct TypeRow {
  const char *name;
  uint32_t flags;
  const char *tagKey, *tagValue;
  const char *object;
  std::set<std::string> packets;
  std::string channels;
};

const std::set<std::string> kPattern = {"sample.facet r", "texture.input r", "texture.output w"};
const std::set<std::string> kInOut = {"texture.input r", "texture.output w"};
const std::set<std::string> kVertex = {"sample.position r", "texture.input r", "texture.output w"};

std::vector<TypeRow> Rows() {
  const std::string h = kHead;
  return {
      {"capsule", 0x81, "pkg.createCmd", "-", "sfilt.capsule", kInOut,
       "value=1 color.R=0 color.G=0 color.B=0 alpha=0 type=0"},
      {"process", 0x80, "shaderNode", "internalTexture", "sfilt.process", kInOut,
       "bias=0.5 gain=0.5 hue=0 sat=0 val=0 hueShift=0"},
      {"vmapTexture", 0x4080, "shaderNode", "internalTexture", "sfilt.vmap", kVertex, h + "vmap color=0"},
      {"variationTexture", 0x4080, "shaderNode", "internalTexture", "sfilt.variation", kVertex,
       "value=1* color.R=1* color.G=1* color.B=1* color.A=1* type=0"},
      {"tensionTexture", 0x4080, "shaderNode", "internalTexture", "sfilt.Tension", kVertex,
       "value=1* color.R=1* color.G=1* color.B=1* color.A=1* type=0"},
      {"grid", 0x2081, "shaderNode", "internalTexture", "sfilt.grid", kPattern,
       h + "type=2 lineWidth=0.1 transWidth=0.1 variation=0 varyHue=0 varySat=0 varyAlpha=0"},
      {"dots", 0x2081, "shaderNode", "internalTexture", "sfilt.dots", kPattern,
       h + "type=0 dotWidth=0.8 transWidth=0.1 variation=0 varyHue=0 varySat=0 varyAlpha=0"},
      {"checker", 0x2081, "shaderNode", "internalTexture", "sfilt.checker", kPattern,
       h + "type=0 transWidth=0.1 variation=0 varyHue=0 varySat=0 varyAlpha=0"},
      {"noise", 0x2081, "shaderNode", "internalTexture", "sfilt.noise", kPattern,
       h + "type=1 freqs=4 freqRatio=2 ampRatio=0.5 smoothTops=0 flowNoise=0 angle=0"},
      {"cellular", 0x2081, "shaderNode", "internalTexture", "sfilt.cellular", kPattern,
       h + "type=1 cellWidth=0.6 transWidth=0.3 freqs=1 freqRatio=2 ampRatio=0.5 variation=0 "
           "varyHue=0 varySat=0 smoothTops=0"},
      {"wood", 0x2081, "shaderNode", "internalTexture", "sfilt.wood", kPattern,
       "value1=0 color1.R=0.4 color1.G=0.25 color1.B=0.1 alpha1=1 value2=1 color2.R=0.6 "
       "color2.G=0.45 color2.B=0.3 alpha2=1 bias=0.5 gain=0.5 ringScale=0.25 wave=0.5 waveScale=1 "
       "grain=0.5 grainScale=0.1"},
      {"weave", 0x2081, "shaderNode", "internalTexture", "sfilt.weave", kPattern,
       "value1=1 color1.R=1 color1.G=1 color1.B=1 alpha1=1 value2=0 color2.R=0 color2.G=0 color2.B=0 "
       "alpha2=1 bias=0.5 gain=0.5 yarnWidth=0.6 roundness=0.6"},
      {"ripples", 0x2081, "shaderNode", "internalTexture", "sfilt.ripples", kPattern,
       "value1=1 color1.R=1 color1.G=1 color1.B=1 alpha1=1 value2=0 color2.R=0 color2.G=0 color2.B=0 "
       "alpha2=1 bias=0.5 gain=0.5 sources=8 wavelength=0.2 phase=0"},
      {"occlusion", 0x80, "shaderNode", "internalTexture", "sfilt.occlusion",
       {"sample.position r", "sample.ray r", "surface.normal r", "texture.input r", "texture.output w"},
       h + "type=0 rays=24 dist=0.2 spread=0.785398 sameSurf=0 minAngle=0 maxAngle=0.785398 varAmp=0 "
           "varScl=1 cutoff=0.174533 useCache=0 spot=0"},
      {"gradient", 0xC000081, "shaderNode", "internalTexture", "sfilt.gradient", kInOut,
       "value=1* color.R=1* color.G=1* color.B=1* color.A=1* param inVal=0"},
  };
}

class ProcTypes : public ProcLayerTest {};

// Compares an item's channels from 7 on with the row's list.
void ExpectChannels(CineItem *item, const TypeRow &row) {
  std::istringstream words(row.channels);
  std::string word;
  int32_t index = TLAYER_CHAN_FIRST;
  for (; words >> word; index++) {
    SCOPED_TRACE(std::string(row.name) + " " + word);
    const bool gradient = word.back() == '*';
    if (gradient)
      word.pop_back();
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    ASSERT_STREQ(CineChannelName(item, index), name.c_str()) << index;
    CineChannelInfo info{};
    ASSERT_EQ(CineChannelGetInfo(item, index, &info), 1);
    EXPECT_EQ(info.kind == CINE_KIND_GRADIENT, gradient);
    if (eq != std::string::npos && !gradient) {
      EXPECT_NEAR(CineChannelGetDefault(item, index), std::stod(word.substr(eq + 1)), 1e-6);
    }
  }
  // One set of channels: what follows the last of them belongs to another package.
  if (index < CineChannelCount(item)) {
    EXPECT_NE(CineChannelPackage(item, index), CineChannelPackage(item, TLAYER_CHAN_FIRST)) << row.name;
  }
}

TEST_F(ProcTypes, TheFifteenTypesInOrderWithTheirFlagsTagsPacketsAndChannels) {
  int32_t previous = 0;
  for (const TypeRow &row : Rows()) {
    SCOPED_TRACE(row.name);
    const int32_t code = CineLookupType(row.name);
    ASSERT_GT(code, previous) << "registered in table order";
    previous = code;
    EXPECT_EQ(CineLookupSuper(code), SHADE_TYPE_TEXTURELAYER);
    EXPECT_STREQ(CineTypeGetTag(code, row.tagKey, 0), row.tagValue);
    EXPECT_EQ(XCOMObjectDefined(row.object), 1);
    CineItem *item = Make(code);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(TLayerFlags(item), row.flags);
    XObject view = View(item);
    ASSERT_NE(view, nullptr);
    XObject type = nullptr;
    EXPECT_EQ(ShadeSceneTest::Layer(view)->GetVType(view, &type), 0);
    EXPECT_EQ(TypePackets(type), row.packets);
    XObjectRelease(type);
    XObjectRelease(view);
    ExpectChannels(item, row);
  }
  EXPECT_EQ(XCOMObjectDefined("occlusion.elt"), 1);
}

// Channel 19 is the first own channel of every two-colour type.
TEST_F(ProcTypes, IndexNineteenIsTheFirstOwnChannelOfTheTwoColourTypes) {
  const std::pair<const char *, const char *> first[] = {
      {"vmapTexture", "vmap"}, {"grid", "type"},      {"dots", "type"},       {"checker", "type"},
      {"noise", "type"},       {"cellular", "type"},  {"wood", "ringScale"},  {"weave", "yarnWidth"},
      {"ripples", "sources"},  {"occlusion", "type"}};
  for (const auto &[type, name] : first) {
    CineItem *item = Make(CineLookupType(type));
    EXPECT_EQ(CineItemLookupChannel(item, name), 19) << type;
    EXPECT_EQ(CineItemLookupChannel(item, "color2.B"), 15) << type;
  }
}

int32_t TypeCountNamed(const char *name) {
  int32_t n = 0;
  for (int32_t i = 0; i < CineTypeCount(); i++)
    n += CineTypeName(CineTypeByIndex(i)) && strcmp(CineTypeName(CineTypeByIndex(i)), name) == 0;
  return n;
}

TEST_F(ProcTypes, ALaterStartRegistersNothingAndItsStopReleasesNothing) {
  const int32_t types = CineTypeCount();
  EXPECT_EQ(ProcStartup(), 1);
  EXPECT_EQ(CineTypeCount(), types);
  ProcShutdown();
  // Still started: a dots layer still gets its evaluator and vector type.
  XObject e = Evaluator(Layer("dots", {}));
  ASSERT_NE(e, nullptr);
  XObject type = nullptr;
  EXPECT_EQ(M(e)->GetVType(e, &type), 0);
  EXPECT_EQ(TypePackets(type), kPattern);
  XObjectRelease(type);
}

// A first start failed part way (the failure raised to the caller's frame)
// and then a start that completes: every type exists once with one set of
// channels, and a stop and another start follow.
TEST_F(ProcTypes, AStartFailedPartWayIsCompletedByTheNextOne) {
  DbCapture quiet(0);
  ProcShutdown();  // the shade unit's start counted it once
  FaultRun full = RunWithAllocationBudget([](void *) { ProcStartup(); }, nullptr, 1 << 30);
  ASSERT_EQ(full.code, 0);
  const int64_t allocations = full.counts.allocations;
  ASSERT_GT(allocations, 30);
  ProcShutdown();
  const std::vector<TypeRow> rows = Rows();
  for (int64_t k = 0; k < 8; k++) {
    const int64_t budget = k == 0 ? 4 : allocations * k / 8;
    SCOPED_TRACE(budget);
    FaultRun r = RunWithAllocationBudget([](void *) { ProcStartup(); }, nullptr, budget);
    ASSERT_GT(r.counts.injected, 0);
    EXPECT_LT(r.code, 0);  // raised to the caller's frame
    EXPECT_EQ(ProcStartup(), 1);
    for (const TypeRow &row : rows) {
      EXPECT_EQ(TypeCountNamed(row.name), 1) << row.name;
      CineItem *item = Make(CineLookupType(row.name));
      ExpectChannels(item, row);
    }
    ProcShutdown();
  }
  EXPECT_EQ(ProcStartup(), 1);  // left started for the shade unit's stop
}

}  // namespace
