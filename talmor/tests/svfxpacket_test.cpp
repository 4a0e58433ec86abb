// Packet effects: the "packetEffect" servers of a plug-in (fxpackets.c) read
// at the configuration's enable, names shared between servers and with the
// built-in effects, the wrapper's results and its packet address, the
// references the effects keep until the unit stops, and their servers in a
// host that outlives the unit.
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/ord.h>
#include <brevik/plug.h>

#include "faultinject.h"
#include "fxpackets.h"
#include "scenetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct PacketEffectsTest : ::testing::Test {
  void SetUp() override {
    memset(&gFxTest, 0, sizeof gFxTest);
    ASSERT_EQ(StartSVecUnits(), 1);
    ASSERT_EQ(FxTestDefine(), 1);
    ConfigMasterEnable();
  }
  void TearDown() override {
    StopSVecUnits();
    // Every reference the effects took went with the unit.
    EXPECT_EQ(gFxTest.live, 0);
  }
};

const char *Tag(const char *name) {
  Server *s = HostLookupServer("textureEffect", name, 0);
  return s ? ServerGetInfoTag(s, TXFX_CATEGORY_TAG) : nullptr;
}

uint32_t TypeOf(XObject e) { return XCOM_METHOD(e, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(e); }
const char *TypeNameOf(XObject e) {
  return XCOM_METHOD(e, TXFX_SLOT_TYPENAME, TextureEffectTypeNameMethod)(e);
}
KxResult Get(XObject e, GV *v, float *value, void *item = nullptr) {
  return XCOM_METHOD(e, TXFX_SLOT_GET, TextureEffectGetMethod)(e, v, value, item);
}
KxResult Set(XObject e, GV *v, const float *value, void *item = nullptr) {
  return XCOM_METHOD(e, TXFX_SLOT_SET, TextureEffectSetMethod)(e, v, value, item);
}

// A vector typed with the effect object's own type.
GVRef VectorOf(XObject effect) {
  XObject t = XObjectQuery(effect, GUIDLookup(VTYPE_IID_TEXT));
  EXPECT_NE(t, nullptr);
  GVRef v(t ? GVCreate("sample", t, 0) : nullptr);
  XObjectRelease(t);
  return v;
}

FxTestPacket *PacketOf(GV *v) {
  return (FxTestPacket *)GVTypePacketFast(v, VPacketOffset("sample", FXTEST_PACKET));
}

bool Logged(const std::string &text) {
  std::vector<std::string> t = SVecLogTexts();
  return std::find(t.begin(), t.end(), text) != t.end();
}

std::set<std::string> Names(const Ord *list) {
  std::set<std::string> out;
  for (uint32_t i = 0; list && i < list->count; i++)
    out.insert((const char *)list->elements[i]);
  return out;
}

TEST_F(PacketEffectsTest, ServersDefineEachNameOnceAndTagItWithEveryCategory) {
  // Four new names; "fx.shared" and "diffColor" are not defined again.
  EXPECT_EQ(HostNumServers("textureEffect"), 131 + 4);
  EXPECT_STREQ(Tag("fx.shared"), "surface;scene");
  EXPECT_STREQ(Tag("fx.failing"), "surface");
  EXPECT_STREQ(Tag("fx.sceneColor"), "scene");
  EXPECT_STREQ(Tag("fx.orphan"), "surface");
  EXPECT_STREQ(Tag("diffColor"), "surface;scene");
  EXPECT_FALSE(HostTestServer("textureEffect", ""));
  // The objects of the three servers read are kept by their effects; the others went.
  EXPECT_EQ(gFxTest.live, 3);

  // The built-in keeps its accessors.
  ObjectRef diff(TextureEffectAllocate("diffColor"));
  ASSERT_NE(diff, nullptr);
  EXPECT_STREQ(XObjectType(diff.get()), "txtrFX.wrapper");
  EXPECT_EQ(TypeOf(diff.get()), 0x31u);
  EXPECT_STREQ(TypeNameOf(diff.get()), "percent");

  // The servers as read: made, lacking the interface, read.
  EXPECT_TRUE(Logged("Packet effect server fx0.noalloc could not be made\n"));
  EXPECT_TRUE(Logged("Packet effect server fx0.noifc failed (80000004)\n"));
  for (const char *s : {"fx1.surface", "fx2.scene", "fx3.orphan"})
    EXPECT_TRUE(Logged(std::string("Packet effect server = ") + s + "\n")) << s;
  std::vector<std::string> t = SVecLogTexts();
  EXPECT_EQ(std::count(t.begin(), t.end(),
                       "-> Texture effect defined: name = fx.shared, custom packet = fxtest.pkt\n"),
            1);
  EXPECT_TRUE(Logged("-> Texture effect defined: name = fx.orphan, custom packet = fxtest.missing\n"));
  EXPECT_TRUE(Logged("Could not lookup packet: fxtest.missing !\n"));

  // The read-write lists offer them by their type codes and categories.
  std::set<std::string> surface = Names(TextureRWFXList("surface", 0));
  std::set<std::string> scene = Names(TextureRWFXList("scene", 0));
  for (const char *n : {"fx.shared", "fx.failing", "fx.orphan"})
    EXPECT_EQ(surface.count(n), 1u) << n;
  for (const char *n : {"fx.shared", "fx.sceneColor"})
    EXPECT_EQ(scene.count(n), 1u) << n;
  EXPECT_EQ(surface.count("fx.sceneColor"), 0u);
}

TEST_F(PacketEffectsTest, TheWrapperAnswersWhatThePlugInAnswers) {
  // "fx.shared" is the first server's: its code, its very text, its values.
  ObjectRef shared(TextureEffectAllocate("fx.shared"));
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(XObjectType(shared.get()), "packFX.wrapper");
  EXPECT_EQ(TypeOf(shared.get()), 0x30u);
  EXPECT_STREQ(TypeNameOf(shared.get()), FxTestSharedTypeName);
  GVRef v = VectorOf(shared.get());
  ASSERT_NE(v, nullptr);
  int item = 0;
  const float in[4] = {0.25f, 0, 0, 0};
  EXPECT_EQ(Set(shared.get(), v.get(), in, &item), 0);
  EXPECT_EQ(PacketOf(v.get())->value[0], 0.25f);
  EXPECT_EQ(gFxTest.lastItem, &item);
  float out[4] = {0, 0, 0, 0};
  EXPECT_EQ(Get(shared.get(), v.get(), out), 0);
  EXPECT_EQ(out[0], 0.25f);  // not the second server's value + 100
  EXPECT_EQ(gFxTest.lastIndex, 0);
  EXPECT_EQ(PacketOf(v.get())->serial, gFxTest.calls);

  // A plug-in's 0 is a failure; the packet is handed over all the same.
  ObjectRef failing(TextureEffectAllocate("fx.failing"));
  ASSERT_NE(failing, nullptr);
  const int32_t calls = gFxTest.calls;
  EXPECT_EQ(Get(failing.get(), v.get(), out), KXe_FAILED);
  EXPECT_EQ(Set(failing.get(), v.get(), in), KXe_FAILED);
  EXPECT_EQ(gFxTest.calls, calls + 2);
  EXPECT_EQ(gFxTest.lastIndex, 1);

  // The second server's own effect, over three floats.
  ObjectRef color(TextureEffectAllocate("fx.sceneColor"));
  ASSERT_NE(color, nullptr);
  EXPECT_STREQ(TypeNameOf(color.get()), "angle");
  const float rgb[4] = {0.1f, 0.2f, 0.3f, 0};
  EXPECT_EQ(Set(color.get(), v.get(), rgb), 0);
  float back[4] = {0, 0, 0, -1};
  EXPECT_EQ(Get(color.get(), v.get(), back), 0);
  EXPECT_EQ(memcmp(back, rgb, 12), 0);
  EXPECT_EQ(back[3], -1.0f);

  // Null arguments are refused before the plug-in.
  EXPECT_EQ(Get(shared.get(), nullptr, out), KXe_BADARG);
  EXPECT_EQ(Set(shared.get(), v.get(), nullptr), KXe_BADARG);
  EXPECT_EQ(gFxTest.calls, calls + 4);
}

TEST_F(PacketEffectsTest, AVectorWithoutThePacketIsRefusedUntouched) {
  ObjectRef shared(TextureEffectAllocate("fx.shared"));
  ObjectRef orphan(TextureEffectAllocate("fx.orphan"));
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(orphan, nullptr);
  // A small vector without the packet: the plug-in is never called.
  ObjectRef type = MakeType("sample", {{"sample.groupMask", VTYPE_WRITE}});
  GVRef v(GVCreate("sample", type.get(), 0));
  ASSERT_NE(v, nullptr);
  SVGroupMaskPacket(v.get())->groupMask = 0.5f;
  const float in[4] = {9, 9, 9, 9};
  float out[4] = {-1, -1, -1, -1};
  for (XObject e : {shared.get(), orphan.get()}) {
    EXPECT_EQ(Set(e, v.get(), in), KXe_FAILED);
    EXPECT_EQ(Get(e, v.get(), out), KXe_FAILED);
  }
  EXPECT_EQ(gFxTest.calls, 0);
  EXPECT_EQ(SVGroupMaskPacket(v.get())->groupMask, 0.5f);
  EXPECT_EQ(out[0], -1.0f);

  // The effect whose packet nobody defined fails on every vector.
  GVRef full = VectorOf(shared.get());
  EXPECT_EQ(Get(orphan.get(), full.get(), out), KXe_FAILED);
  EXPECT_EQ(gFxTest.calls, 0);
}

TEST_F(PacketEffectsTest, AnEffectObjectsTypeHoldsJustTheCustomPacket) {
  ObjectRef shared(TextureEffectAllocate("fx.shared"));
  ASSERT_NE(shared, nullptr);
  XObject t = XObjectQuery(shared.get(), GUIDLookup(VTYPE_IID_TEXT));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TypePackets(t), std::set<std::string>{FXTEST_PACKET " w"});
  // A layer's type takes it by merging.
  ObjectRef merged = MakeType("sample", {{"sample.parms", VTYPE_WRITE}});
  VTypeMerge(merged.get(), t);
  EXPECT_EQ(VTypeTestName(merged.get(), FXTEST_PACKET), (uint32_t)VTYPE_WRITE);
  EXPECT_EQ(VTypeCount(merged.get()), 2);
  XObjectRelease(t);
}

// Another unit may hold the plug-in host past the unit's stop: the servers
// of the packet effects then stay, but name no effect, and the next start's
// definitions take them again, with their categories.
TEST_F(PacketEffectsTest, AHostThatOutlivesTheUnitGetsTheNextStartsEffects) {
  ASSERT_EQ(HostStartup(), 1);
  StopSVecUnits();
  EXPECT_EQ(gFxTest.live, 0);
  for (const char *n : {"fx.shared", "fx.sceneColor"}) {
    EXPECT_TRUE(HostTestServer("textureEffect", n)) << n;
    EXPECT_EQ(TextureEffectAllocate(n), nullptr) << n;
    EXPECT_EQ(Tag(n), nullptr) << n;
  }
  ASSERT_EQ(StartSVecUnits(), 1);
  ASSERT_EQ(FxTestDefine(), 1);
  ConfigMasterEnable();
  HostShutdown();  // the unit's own start holds the host now
  EXPECT_EQ(gFxTest.live, 3);
  EXPECT_STREQ(Tag("fx.shared"), "surface;scene");
  EXPECT_STREQ(Tag("fx.sceneColor"), "scene");
  EXPECT_EQ(Names(TextureRWFXList("scene", 0)).count("fx.sceneColor"), 1u);

  ObjectRef shared(TextureEffectAllocate("fx.shared"));
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(XObjectType(shared.get()), "packFX.wrapper");
  EXPECT_EQ(TypeOf(shared.get()), 0x30u);
  GVRef v = VectorOf(shared.get());
  ASSERT_NE(v, nullptr);
  const float in[4] = {0.75f, 0, 0, 0};
  float out[4] = {0, 0, 0, 0};
  EXPECT_EQ(Set(shared.get(), v.get(), in), 0);
  EXPECT_EQ(Get(shared.get(), v.get(), out), 0);
  EXPECT_EQ(out[0], 0.75f);
  EXPECT_EQ(PacketOf(v.get())->serial, gFxTest.calls);
}

}  // namespace
