/*
 * Starts the units that image and layer tests need, and gives the fixture helpers that make
 * images, clips, items and sample vectors. A test usually writes an image with WriteImage, passes
 * its path to Still, and stores channel values in the setup action through the Set functions.
 * Those edits run inside InBlock with the result checked.
 */
#include "layerkindtest.h"

#include <brevik/colormgmt.h>
#include <brevik/dstring.h>
#include <brevik/iutils.h>
#include <brevik/xcom.h>
#include <talmor/clip.h>
#include <talmor/rndr.h>

#include "../../tblx/tblxint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

// Keeps only the first column of SVPKT_TABLE, so kStandard follows the table when packets are
// added.
#define PACKET_NAME(name, type, fields, bytes, accessor, slot) name,
const char *const kStandard[] = {SVPKT_TABLE(PACKET_NAME)};
#undef PACKET_NAME

}  // namespace

// The render packets the layers read, defined once per life of the units.
static int32_t DefineLayerPackets() {
  Tblx_DefinePackets();
  DefineBucketPacket();
  // Reports success to the start list, where this step is paired with no stop function.
  return 1;
}

int32_t StartLayerKindProgram() {
  // Each lambda turns a start result into 1 or 0, so a result other than exactly 1 does not count
  // as started.
  return StartInOrder({{StartSceneProgram, StopSceneProgram},
                       {[] { return (int32_t)(SVecStartup() == 1); }, SVecShutdown},
                       {[] { return (int32_t)(ShadeStartup() == 1); }, ShadeShutdown},
                       {[] { return (int32_t)(ClipStartup() == 1); }, ClipShutdown},
                       {[] { return (int32_t)(ColorMappingStartup() == 1); }, ColorMappingShutdown},
                       {[] { return (int32_t)(IUtilStartup() == 1); }, IUtilShutdown},
                       {DefineLayerPackets, nullptr}});
}

void StopLayerKindProgram() {
  IUtilShutdown();
  ColorMappingShutdown();
  ClipShutdown();
  ShadeShutdown();
  SVecShutdown();
  StopSceneProgram();
}

void LayerKindTest::SetUp() {
  ShadeSceneTest::SetUp();
  ASSERT_EQ(Catch([&] {
              // types is read here, so a derived fixture must fill it before this SetUp runs.
              for (const char *type : types)
                DefineEvaluatorModifier(type);
            }),
            0);
  Settle();
}

int32_t LayerKindTest::ObjectRenderType(const char *name) {
  // A name already defined is answered from the lookup, which makes repeated calls harmless; a
  // code of 0 or less leads to the definition below.
  int32_t code = CineLookupType(name);
  if (code > 0)
    return code;
  EXPECT_EQ(Catch([&] {
              CinePackageDefine(name);
              CinePackageAddChannel(name, CINE_CHANNEL("sampleVec", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                    CINE_CHANNEL_END);
              code = CineDefineType(9, 0, name);
            }),
            0);
  Settle();
  return code;
}

std::string LayerKindTest::WriteImage(const char *name, const std::string &expr) {
  std::string path = dir.Path(name);
  // expr is pasted into the script, but the path goes through standard input and so needs no
  // Python quoting. np.zeros((2, 4, 3), np.uint8) gives an RGB image 4 wide and 2 high.
  // ascontiguousarray lets expr be a sliced or flipped view.
  std::string script = "import sys, numpy as np\nfrom PIL import Image\na = " + expr +
                       "\nImage.fromarray(np.ascontiguousarray(a)).save(sys.stdin.read().strip())\n";
  RunPythonOracle(script.c_str(), path);
  return path;
}

CineItem *LayerKindTest::Item(const char *type) {
  int32_t code = CineLookupType(type);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; Make still runs after
  // a failure.
  EXPECT_GT(code, 0) << type;
  return Make(code);
}

CineItem *LayerKindTest::Still(const std::string &file) {
  CineItem *clip = Item("videoStill");
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  EXPECT_EQ(InBlock([&] {
              CineActionSetString(setup, clip, CineItemLookupChannel(clip, "filename"), file.c_str());
              CineActionSetString(setup, clip, CineItemLookupChannel(clip, "colorspace"), "(none)");
            }),
            0);
  return clip;
}

void LayerKindTest::Set(CineItem *item, const char *channel, double value) {
  int32_t c = CineItemLookupChannel(item, channel);
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_GE(c, 0) << channel;
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, item, c, value, 0.0, 0); }), 0);
}

void LayerKindTest::SetInt(CineItem *item, const char *channel, int32_t value) {
  int32_t c = CineItemLookupChannel(item, channel);
  ASSERT_GE(c, 0) << channel;
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetValueInt(setup, item, c, value, 0.0, 0); }), 0);
}

// Takes a channel index, unlike Set and SetInt, so the caller does the lookup.
void LayerKindTest::SetText(CineItem *item, int32_t channel, const char *text) {
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetString(setup, item, channel, text); }), 0);
}

GVRef LayerKindTest::NewSample() {
  std::vector<std::pair<const char *, uint32_t>> packets;
  for (const char *name : kStandard)
    packets.push_back({name, 3});
  // These two are not taken from the standard table; DefineLayerPackets must have run for them to
  // be known.
  packets.push_back({"camera.frustum", 3});
  packets.push_back({"renderBucket", 3});
  ObjectRef type = MakeType("sample", packets);
  return GVRef(GVCreate("sample", type.get(), 0));
}
