// The locator unit: its counted start-up, the channel tables the renderer
// reads by index, the draw size of new locators and its undo, the drawing
// state and work-plane value types, and the scene item's defaults (colour
// spaces from the colour-management service, the time system of loaded
// scenes, the reset after a configuration change).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/colormgmt.h>
#include <brevik/dstring.h>
#include <brevik/undo.h>
#include <talmor/iloc.h>

#include "loctest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class LocTest : public LocatorTest {
 protected:
  std::string Text(CineItem *item, int32_t channel) {
    CineAction *own = CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
    DString *ds = (DString *)CineActionValueCust(own, item, channel);
    return ds ? DStringString(ds) : "<none>";
  }
};

// The type count is taken before the extra start, so a start that defined its types again would
// show as a larger number. The table is checked after the matching shutdown, which shows that
// ending one of two starts leaves the types defined.
TEST_F(LocTest, StartingAgainDefinesNothingTwice) {
  int32_t types = CineTypeCount();
  EXPECT_EQ(ILocatorStartup(), 1);
  EXPECT_EQ(CineTypeCount(), types);
  ILocatorShutdown();
  // Light, camera and group locator must each give 3, the locator, as their super type, while the
  // scene type has 0 and so stands outside that family.
  struct Row {
    int32_t code, super;
    const char *name;
  } rows[] = {{3, 24, "locator"}, {5, 3, "light"}, {6, 3, "camera"}, {17, 3, "groupLocator"},
              {48, 0, "scene"}};
  for (const Row &r : rows) {
    EXPECT_STREQ(CineTypeName(r.code), r.name);
    EXPECT_EQ(CineLookupSuper(r.code), r.super) << r.name;
  }
  EXPECT_STREQ(CineTypeGetTag(3, "deformation.channel", 0), "deformation");
  EXPECT_STREQ(CineTypeGetTag(5, "pkg.createCmd", 0), "-");
  EXPECT_TRUE(CineTypeIsMask(17));
}

// A start of the unit that fails at any one allocation fails with a code; one that
// answers 1 has defined every type it owns (never a start that lost a type).
class LocStartTest : public ::testing::Test {
 protected:
  // The undo system alone: the unit's start starts the scene core, and a failed start
  // stops it again.
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(UndoSysStartup(), 1);
  }
  void TearDown() override {
    UndoSysClear();
    UndoSysShutdown();
  }
};
// Each round allows n allocations and then fails one. If a start made 50 allocations, rounds 0 to
// 49 would each inject a failure, and round 50 would run through without one and end the loop.
TEST_F(LocStartTest, AStartFailingAtAnyAllocationFailsOrDefinesEveryType) {
  const struct {
    int32_t code;
    const char *name;
  } types[] = {{3, "locator"}, {5, "light"}, {6, "camera"}, {17, "groupLocator"}, {48, "scene"}};
  int64_t failed = 0;
  for (int64_t n = 0;; n++) {
    HeapTestFailOnce(n);
    int32_t started = 0;
    // A failure thrown inside the start leaves `started` at 0, because the assignment is then not
    // reached, and its code comes back from Catch.
    const KxResult code = Catch([&] { started = ILocatorStartup(); });
    // The counts are read before injection is switched off, and both come before the checks,
    // because the checks and the shutdown may allocate and must not meet a failure meant for the
    // start.
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    // Success is allowed even when an allocation failed on the way, but then all five types must
    // be there under their names.
    if (started) {
      EXPECT_EQ(code, 0);
      for (const auto &t : types)
        EXPECT_STREQ(CineTypeName(t.code), t.name) << n << " allocations allowed";
      // The next round has to begin from a stopped unit. The failing branch needs no such call, as
      // a failed start has already stopped what it began.
      ILocatorShutdown();
    } else {
      EXPECT_TRUE(KX_FAILED(code)) << n;
      failed++;
    }
    // No injected failure means that the start needed no more than n allocations, so larger values
    // of n would add nothing. A failed check also ends the loop, so one mistake is not reported
    // again for each later n.
    if (counts.injected == 0 || ::testing::Test::HasFailure())
      break;
  }
  // Guards against a loop that passes while testing little: if injection did not reach the start,
  // the first round would succeed and the loop would end with no failures counted.
  EXPECT_GT(failed, 20);
}

// The renderer reads these by index: the core package's 12 channels come
// first, then the locator's, then the sub-type's.
TEST_F(LocTest, ChannelTablesKeepTheirIndexesAndDefaults) {
  CineItem *light = Make(ILOC_TYPE_LIGHT), *camera = Make(ILOC_TYPE_CAMERA);
  CineItem *group = Make(ILOC_TYPE_GROUPLOCATOR);
  // With 12 core and 17 locator channels, a sub-type's own channels begin at 12 + 17 = 29. That is
  // why index 29 is "radiance" on a light, "focalLen" on a camera and "space" on a group locator.
  // A channel inserted earlier in a table would shift the later rows.
  struct Row {
    CineItem *item;
    int32_t index;
    const char *name;
    double value;
  } rows[] = {
      {light, 12, "visible", 0},    {light, 16, "size", 0},       {light, 22, "glstate", -1},
      {light, 26, "deformMode", 0}, {light, 27, "deformation", -1}, {light, 28, "pid", 0},
      {light, 29, "radiance", 3.0}, {light, 30, "fallType", 2},   {light, 33, "shadRes", 1024},
      {light, 35, "samples", 64},   {light, 43, "vsamples", 40},  {light, 46, "linkMode", 1},
      {camera, 29, "focalLen", 0.05}, {camera, 48, "stereoEye", 2}, {camera, 57, "resX", 1280},
      {camera, 58, "resY", 720},    {camera, 63, "useFGImage", 1}, {group, 29, "space", 0},
  };
  for (const Row &r : rows) {
    EXPECT_STREQ(CineChannelName(r.item, r.index), r.name) << r.index;
    if (r.value >= 0) {  // -1: an object channel
      EXPECT_DOUBLE_EQ(CineActionValue(setup, r.item, r.index, 0.0), r.value) << r.name;
    }
  }
  // The totals also fix the end of each table: 47 channels make 46, "linkMode", the light's last
  // index, and 64 make 63, "useFGImage", the camera's last.
  EXPECT_EQ(CineChannelCount(light), 12 + 17 + 18);
  EXPECT_EQ(CineChannelCount(camera), 12 + 17 + 35);
  EXPECT_TRUE(CineChannelIsInternal(light, 22));
  EXPECT_TRUE(CineChannelIsInternal(light, 31));  // range
  EXPECT_FALSE(CineChannelIsInternal(light, 25));
  // The hint table must exist before its sixth entry is read, so a null result has to end the test
  // here.
  const TextHint *proj = CineChannelIntHint(camera, 52);
  ASSERT_NE(proj, nullptr);
  EXPECT_STREQ(proj[5].name, "sphericalvr");
}

// Each InBlock call that changes something is one undo step, so the order of the calls decides
// what the undo calls further down take back: first the copy, then the clamped size, which leaves
// the 2.5 set at the start.
TEST_F(LocTest, NewLocatorsTakeTheDrawSizeAndUndoSwapsItBack) {
  CineItem *before = Make(ILOC_TYPE_LOCATOR);
  EXPECT_EQ(CineActionValue(setup, before, ILOC_CHAN_SIZE, 0.0), 0.0);
  EXPECT_EQ(InBlock([] { ILocSetDrawSize(2.5); }), 0);
  EXPECT_EQ(ILocDrawSize(), 2.5);
  CineItem *after = Make(ILOC_TYPE_CAMERA), *copy = nullptr;
  EXPECT_EQ(CineActionValue(setup, after, ILOC_CHAN_SIZE, 0.0), 2.5);
  // A negative size is clamped to 0 instead of being refused, so the call succeeds, and the
  // clamped value is what undo and redo later swap.
  EXPECT_EQ(InBlock([&] { ILocSetDrawSize(-2.0); }), 0);
  EXPECT_EQ(ILocDrawSize(), 0.0);
  // The draw size is 0 at this point while the source holds 2.5, so the value read from the copy
  // tells whether it came from the source or from the current draw size.
  EXPECT_EQ(InBlock([&] { copy = CineItemDuplicate(after, 1); }), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(CineActionValue(setup, copy, ILOC_CHAN_SIZE, 0.0), 2.5);  // its source's
  ASSERT_EQ(UndoSysUndo(0), 1);  // the copy
  ASSERT_EQ(UndoSysUndo(0), 1);  // the clamped set
  EXPECT_EQ(ILocDrawSize(), 2.5);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(ILocDrawSize(), 0.0);
  // The draw size is set without naming a scene, so it is not tied to this test's scene. It is
  // left at 0, the value that the first locator of this test depends on.
  EXPECT_EQ(InBlock([] { ILocSetDrawSize(0.0); }), 0);
}

TEST_F(LocTest, DrawingStatesCopyWholeAndHideTheirLocator) {
  // The value types are found by name and used through their own function tables, so the
  // allocation, copy and free below take the same path as any other user of the type.
  ExoType *gl = ExoTypeLookup(0, "glstate"), *wp = ExoTypeLookup(0, "layerXfrm");
  ASSERT_NE(gl, nullptr);
  ASSERT_NE(wp, nullptr);
  ILocGLState *a = (ILocGLState *)gl->alloc(gl), *b = (ILocGLState *)gl->alloc(gl);
  for (int32_t k = 0; k < 2; k++)
    for (int32_t i = 0; i < 3; i++)
      for (int32_t j = 0; j < 3; j++) {
        // A new state has to start with identity matrices in both blocks, not with zeroes.
        EXPECT_EQ(a->block[k].rotation.m[i][j], i == j ? 1.0 : 0.0);
        EXPECT_EQ(a->block[k].matrix.m[i][j], i == j ? 1.0 : 0.0);
      }
  EXPECT_EQ(a->flags, 0);
  // The flags and a value in the second block are changed before the copy, so a copy that left out
  // either one would fail the byte comparison.
  a->flags = ILOC_GLSTATE_HIDDEN;
  a->block[1].center[2] = 7.0;
  EXPECT_EQ(gl->method(gl, b, EXO_M_COPY, a), 1);
  EXPECT_EQ(memcmp(a, b, sizeof *a), 0);
  // A drawing state does not support being cleared and answers -1. It gives its own address as its
  // raw pointer and reports no separate storage.
  EXPECT_EQ(gl->method(gl, b, EXO_M_CLEAR, nullptr), -1);
  EXPECT_EQ(gl->info(gl, b, EXO_I_RAWPTR, nullptr), b);
  EXPECT_EQ(gl->info(gl, b, EXO_I_STORAGE, nullptr), nullptr);
  gl->free(gl, a);
  gl->free(gl, b);
  ILocXfrmBlock *w = (ILocXfrmBlock *)wp->alloc(wp);
  // Byte 96 is double 12 when each double takes 8 bytes. The 3 by 3 matrix there is an identity,
  // so its first two diagonal elements are doubles 12 and 16, both 1. Moving a field of the block
  // would break readers that use these fixed offsets.
  const double *raw = (const double *)w;  // the scene interfaces read at 0 and 96
  EXPECT_EQ(raw[96 / 8], 1.0);
  EXPECT_EQ(raw[96 / 8 + 4], 1.0);
  EXPECT_EQ(raw[0], 0.0);
  wp->free(wp, w);

  CineItem *loc = Make(ILOC_TYPE_LOCATOR);
  CineEval *eval = Evaluate(setup);
  // Visibility needs both a locator and an evaluation; with either one null the answer is 0, not
  // an error.
  EXPECT_EQ(ILocVisible(loc, nullptr), 0);
  EXPECT_EQ(ILocVisible(nullptr, eval), 0);
  EXPECT_EQ(ILocVisible(loc, eval), 1);
  ILocGLState *own = nullptr;
  ASSERT_EQ(InBlock([&] { own = (ILocGLState *)CineActionWriteCustom(setup, loc, ILOC_CHAN_GLSTATE); }), 0);
  ASSERT_NE(own, nullptr);
  // The flag is written straight into the stored state, which tells nobody of the change. The
  // event that follows lets the evaluation made earlier see it, and the last check reads that same
  // evaluation.
  own->flags |= ILOC_GLSTATE_HIDDEN;
  ASSERT_EQ(InBlock([&] { CineActionSendEvent(setup, loc, ILOC_CHAN_GLSTATE); }), 0);
  EXPECT_EQ(ILocVisible(loc, eval), 0);
}

// The unit's listener hands item removals to the stack upkeep.
TEST_F(LocTest, CopiesGetOwnPivotsAndRemovalsTakeOnlyOwnTransforms) {
  CineItem *loc = Make(ILOC_TYPE_LOCATOR), *copy = nullptr, *pivot = nullptr;
  ASSERT_EQ(InBlock([&] { pivot = XfrmAddStdTransform(loc, XFRM_STD_PIVOT); }), 0);
  ASSERT_NE(pivot, nullptr);
  // Copies the item pointers out before the array is freed, and keeps stack order, which the
  // comparisons below rely on.
  auto stack = [](CineItem *item) {
    Ord o;
    OrdInit(&o);
    XfrmGetTransformArray(item, &o);
    std::vector<CineItem *> v((CineItem **)o.elements, (CineItem **)o.elements + o.count);
    OrdFree(&o);
    return v;
  };
  // The copy must have a stack of the same length and types in the same order, but made of its own
  // items, each with the copy as its root. A shared transform would make edits to one locator move
  // the other.
  ASSERT_EQ(InBlock([&] { copy = CineItemCopy(loc, 0); }), 0);
  ASSERT_NE(copy, nullptr);
  std::vector<CineItem *> from = stack(loc), to = stack(copy);
  ASSERT_EQ(to.size(), from.size());
  for (size_t i = 0; i < to.size(); i++) {
    EXPECT_NE(to[i], from[i]);
    EXPECT_EQ(CineItemType(to[i]), CineItemType(from[i]));
    EXPECT_EQ(XfrmRootItem(to[i]), copy);
  }
  CineItem *copyPivot = XfrmGetStdTransform(copy, XFRM_STD_PIVOT, 0);
  ASSERT_NE(copyPivot, nullptr);
  // A pivot comes with an inverse transform. The copied pivot has to be paired with the copied
  // inverse, not with the one in the source's stack.
  CineItem *inverse = XfrmGetInverseTransformItem(copyPivot);
  ASSERT_NE(inverse, nullptr);
  EXPECT_EQ(inverse, to[0]);  // the inverse leads the stack, as in the source
  EXPECT_NE(inverse, XfrmGetInverseTransformItem(pivot));

  // A transform also linked to another owner survives its first owner.
  CineItem *other = Make(ILOC_TYPE_LOCATOR);
  // The last transform of the source gets a second owner here, so destroying the source must only
  // take away its link to that owner.
  CineItem *shared = from.back();
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(XfrmCoreGraph(scene), shared, other); }), 0);
  int32_t before = CineItemCount(scene, XFRM_TYPE_TRANSFORM);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(loc); }), 0);
  // From a stack of n transforms, n - 1 are destroyed and the shared one stays. With n = 2 the
  // count falls by one.
  EXPECT_EQ(CineItemCount(scene, XFRM_TYPE_TRANSFORM), before - (int32_t)from.size() + 1);
  EXPECT_EQ(stack(other), (std::vector<CineItem *>{shared}));
  EXPECT_EQ(stack(copy), to);
}

// ---- The scene item ---------------------------------------------------------------------------

class SceneItemTest : public LocTest {
 protected:
  // These defaults belong to the process, not to a scene, so they have to be put back or they
  // would change the results of later tests.
  void TearDown() override {
    ColorManagementSetDefaultOCIOConfig(nullptr);
    AnimSetDefaultTimeSys(1);
    OCIO2DefaultWhenLoadingOldKXO_OptSet(0);
    LocTest::TearDown();
  }
  // The four names all differ, so a value stored in the wrong channel shows up when the lists are
  // compared.
  void TestConfig() {
    ColorManagementSetDefaultOCIOConfig("studio-test");
    ColorManagementSetDefault8BitColorspace("sRGB");
    ColorManagementSetDefault16BitColorspace("linear");
    ColorManagementSetDefaultFloatColorspace("ACEScg");
  }
  // The scene-loaded notification of the scene package, as loading sends it.
  void Loaded(CineItem *item, const char *format, int32_t import) {
    // The format and the import mark must be in place before the notification, because the handler
    // chooses by them what to fill. The mark is cleared afterwards so that later steps do not
    // count as an import.
    EXPECT_EQ(InBlock([&] { CinemaSetFileFormat(scene, format); }), 0);
    scene->import = (uint32_t)import;
    XObject inst = CineItemPackageObject(item, CinePackageFind("scene"));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(InBlock([&] { ((const CinePackageInstMethods *)inst->methods)->BatchEnd(inst); }), 0);
    scene->import = 0;
  }
  // Makes the item look like one whose file stored none of these values. The loop depends on the
  // channel numbers being consecutive from the time system to the float colour space.
  void Clear(CineItem *item) {
    EXPECT_EQ(InBlock([&] {
                for (int32_t c = SCENE_CHAN_TIMESYS; c <= SCENE_CHAN_DEFFLOAT; c++)
                  CineActionPurgeChannel(item, c);
              }),
              0);
  }
  // The result order is fixed by the channel numbers: configuration, 8-bit, 16-bit, float. The
  // expected lists in the tests follow it.
  std::vector<std::string> Colours(CineItem *item) {
    std::vector<std::string> out;
    for (int32_t c = SCENE_CHAN_OCIOCONFIG; c <= SCENE_CHAN_DEFFLOAT; c++)
      out.push_back(Text(item, c));
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST_F(SceneItemTest, ANewSceneTakesTheColourDefaults) {
  // Asking for the scene item does not create one; the answer is null until an item of that type
  // is made.
  EXPECT_EQ(SceneItem(scene), nullptr);
  CineItem *plain = Make(ILOC_TYPE_SCENE);
  EXPECT_EQ(SceneItem(scene), plain);
  EXPECT_EQ(Colours(plain), (Texts{"(none)", "(none)", "(none)", "(none)"}));
  TestConfig();
  // The new item goes into a second scene because the first already has its scene item, made
  // before the configuration was set.
  Cinema *other = nullptr;
  CineItem *si = nullptr;
  ASSERT_EQ(InBlock([&] {
              other = CinemaCreate(0);
              si = CineItemCreate(other, ILOC_TYPE_SCENE);
            }),
            0);
  EXPECT_EQ(Colours(si), (Texts{"studio-test", "sRGB", "linear", "ACEScg"}));
  for (int32_t c = 0; c <= SCENE_CHAN_DEFFLOAT; c++)
    EXPECT_TRUE(CineChannelIsInternal(si, c)) << c;
  EXPECT_STREQ(CineChannelName(si, SCENE_CHAN_UPAXIS), "upAxis");
  EXPECT_EQ(CineActionValue(setup, plain, 6, 0.0), 5.0);  // workE
  // The accessors read the evaluation.
  CineEval *eval = nullptr;
  // The evaluation must be given the setup action first, since the accessors below read their
  // names through it.
  ASSERT_EQ(Catch([&] {
              eval = CineEvalCreate(other);
              CineEvalSetAction(eval, CineActionGetDefault(other, CINE_ACTION_SETUP));
            }),
            0);
  EXPECT_EQ(SceneUpAxis(eval), 1);
  EXPECT_STREQ(SceneColorConfigName(eval), "studio-test");
  EXPECT_STREQ(SceneDefault8bitColorspaceName(eval), "sRGB");
  EXPECT_STREQ(SceneDefault16bitColorspaceName(eval), "linear");
  EXPECT_STREQ(SceneDefaultFloatColorspaceName(eval), "ACEScg");
  CineEvalDestroy(eval);
}

TEST_F(SceneItemTest, LoadingFillsWhatWasNotStoredByFormat) {
  CineItem *si = Make(ILOC_TYPE_SCENE);
  TestConfig();
  const Texts filled{"studio-test", "sRGB", "linear", "ACEScg"};
  const Texts empty{"<none>", "<none>", "<none>", "<none>"};
  // "$Cinema" scenes are filled whether imported or not. "$KXOB" scenes are filled only with the
  // option on and outside an import, so the row with both import and option set stays empty.
  struct Case {
    const char *format;
    int32_t import, option;
    bool fills;
  } cases[] = {
      {"$Cinema", 0, 0, true}, {"$Cinema", 1, 0, true}, {"$KXOB", 0, 0, false},
      {"$KXOB", 1, 1, false},  {"$KXOB", 0, 1, true},
  };
  for (const Case &k : cases) {
    Clear(si);
    OCIO2DefaultWhenLoadingOldKXO_OptSet(k.option);
    Loaded(si, k.format, k.import);
    EXPECT_EQ(Colours(si), k.fills ? filled : empty) << k.format << k.import << k.option;
    // The time system does not follow the colour rule: it is filled in every case, even where the
    // colours stay empty.
    EXPECT_EQ(CineActionValueInt(setup, si, SCENE_CHAN_TIMESYS, 0.0), 1);
  }
  // Stored values stay; a missing time system takes the default.
  Clear(si);
  EXPECT_EQ(InBlock([&] { CineActionSetString(setup, si, SCENE_CHAN_DEF8BIT, "kept"); }), 0);
  EXPECT_EQ(InBlock([&] { CineActionSetConstantInt(setup, si, SCENE_CHAN_TIMESYS, 3); }), 0);
  Loaded(si, "$Cinema", 0);
  EXPECT_EQ(Colours(si), (Texts{"studio-test", "kept", "linear", "ACEScg"}));
  EXPECT_EQ(CineActionValueInt(setup, si, SCENE_CHAN_TIMESYS, 0.0), 3);
  Clear(si);
  // A default other than 1 shows that the fill reads the current process default, not a fixed
  // number. The imported "$KXOB" scene used here is one whose colours would not be filled.
  AnimSetDefaultTimeSys(2);
  Loaded(si, "$KXOB", 1);
  EXPECT_EQ(CineActionValueInt(setup, si, SCENE_CHAN_TIMESYS, 0.0), 2);
}

TEST_F(SceneItemTest, ChangingTheConfigurationResetsOnlyStoredSpaces) {
  CineItem *si = Make(ILOC_TYPE_SCENE);
  // Two spaces are stored and the 16-bit one is purged, so one change of configuration shows both
  // outcomes: stored spaces turn into "(none)" and the missing one stays missing.
  EXPECT_EQ(InBlock([&] {
              CineActionSetString(setup, si, SCENE_CHAN_DEF8BIT, "sRGB");
              CineActionPurgeChannel(si, SCENE_CHAN_DEF16BIT);
              CineActionSetString(setup, si, SCENE_CHAN_DEFFLOAT, "ACEScg");
            }),
            0);
  // The change has a block of its own, so the single undo below takes back the configuration
  // together with the resets it caused, but not the setup above.
  EXPECT_EQ(InBlock([&] { CineActionSetString(setup, si, SCENE_CHAN_OCIOCONFIG, "other"); }), 0);
  EXPECT_EQ(Colours(si), (Texts{"other", "(none)", "<none>", "(none)"}));
  // Undoing the change brings the spaces back; the listener stays out of it.
  ASSERT_EQ(UndoSysUndo(0), 1);
  // Undo also changes the configuration channel. If the listener answered that change too, the two
  // restored spaces would be reset to "(none)" again.
  EXPECT_EQ(Colours(si), (Texts{"(none)", "sRGB", "<none>", "ACEScg"}));
}

// A modifier that copies the scene's up axis into a locator's `pid`.
struct UpAxisReader {
  // Packs both channel numbers into the instance pointer, so there is no memory to free. Input 3
  // and output 7 become 307, which Evaluate splits into 307 / 100 = 3 and 307 % 100 = 7. This
  // holds as long as the output number stays below 100.
  static void *Alloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
    int32_t input = SceneAddUpAxisChannel(CineItemContext(item), eval);
    int32_t output = CineEval2AddChannel(eval, item, 28, CINE_MODCHAN_OUTPUT);
    return (void *)(intptr_t)(input * 100 + output);
  }
  static void Evaluate(void *, void *instance, CineModAttrs *attrs, void *) {
    int32_t code = (int32_t)(intptr_t)instance;
    CineEval2AttrSetFloat(attrs, code % 100, CineEval2AttrGetInt(attrs, code / 100));
  }
};

TEST_F(SceneItemTest, ModifiersReadTheUpAxisAsAnInput) {
  static const CineMod2Callbacks kReader = {nullptr, UpAxisReader::Alloc, UpAxisReader::Evaluate,
                                            nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(Catch([] { CineMod2Define("upAxisReader", "locator", "", &kReader, nullptr, 127); }), 0);
  CineItem *si = Make(ILOC_TYPE_SCENE), *loc = Make(ILOC_TYPE_LOCATOR);
  // Without an evaluation there is nothing to add the channel to, and the answer is -1 instead of
  // an index.
  EXPECT_EQ(SceneAddUpAxisChannel(scene, nullptr), -1);
  // The value 2 differs from the up axis default of 1 and from the `pid` default of 0, so reading
  // 2.0 from the locator shows that it travelled through the modifier.
  EXPECT_EQ(InBlock([&] { CineActionSetConstantInt(setup, si, SCENE_CHAN_UPAXIS, 2); }), 0);
  CineEval *eval = Evaluate(setup);
  EXPECT_EQ(SceneUpAxis(eval), 2);
  EXPECT_EQ(CineEvalChannel(eval, loc, 28), 2.0);
}

// Values are stored as given, without a range check, as -3 shows. The first reads expect the
// starting defaults, so they depend on the teardown of the tests that ran before.
TEST_F(SceneItemTest, ProcessDefaultsStoreWhatTheyAreGiven) {
  EXPECT_EQ(AnimDefaultTimeSys(), 1);
  AnimSetDefaultTimeSys(-3);
  EXPECT_EQ(AnimDefaultTimeSys(), -3);
  EXPECT_EQ(OCIO2DefaultWhenLoadingOldKXO_OptGet(), 0);
  OCIO2DefaultWhenLoadingOldKXO_OptSet(1);
  EXPECT_EQ(OCIO2DefaultWhenLoadingOldKXO_OptGet(), 1);
  EXPECT_EQ(SceneItem(nullptr), nullptr);
  EXPECT_EQ(SceneUpAxis(nullptr), 1);  // without a scene item: the up-axis channel's default, Y
}

}  // namespace
