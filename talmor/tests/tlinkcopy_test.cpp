// Texture-layer links and copies: the setters and removals of locators,
// clips, mask layers and cameras checked against the "shadeLoc" links they
// leave; the eyes of a camera's clips; normal-map clips in a colour space
// other than the default; a layer duplicated into a second scene (its
// Targa clip loaded there, pixels checked with Pillow), copied or
// instanced within its scene, and the links of a copy rebuilt from its
// model; and layers that mask each other, as a scene file may bring them
// in, copied without end.
#include <string.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/colormgmt.h>
#include <brevik/dstring.h>
#include <brevik/hygraph.h>
#include <brevik/image.h>
#include <talmor/clip.h>
#include <talmor/shade.h>
#include <talmor/txtr.h>

#include "cliptest.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Fixture for scenes with texture layers: it starts clips and colour mapping on top of the base
// scene, looks up the item types the tests create, and keeps the link graph of that scene. Tests
// change links inside InBlock and then compare the ordered result of Forward. Evaluations made
// through EditEval belong to the fixture.
class LinkCopy : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(Catch([] {
                ASSERT_EQ(ClipStartup(), 1);
                ASSERT_EQ(ColorMappingStartup(), 1);
              }),
              0);
    Settle();
    // The lookups wait until the startups have run and settled; the check below stops the test if
    // one of them gave no positive type id.
    layerType = LayerType(0x83);  // locators and clips
    locatorType = CineLookupType("txtrLocator");
    cameraType = CineLookupType("camera");
    stillType = CineLookupType("videoStill");
    // The group type is defined here only if the lookup finds none, so an existing definition is
    // left as it is.
    groupType = CineLookupType("group") > 0 ? CineLookupType("group") : DefineType("group", 1);
    Settle();
    ASSERT_TRUE(layerType > 0 && locatorType > 0 && cameraType > 0 && stillType > 0 && groupType > 0);
    graph = TextureLayerHyGraph(scene);
    ASSERT_TRUE(graph);
  }
  // Evaluations are destroyed before the base teardown, which in turn runs before the two
  // shutdowns; those undo their startups in reverse order, colour mapping before clips.
  void TearDown() override {
    for (CineEval *e : evals)
      CineEvalDestroy(e);
    ShadeSceneTest::TearDown();
    ColorMappingShutdown();
    ClipShutdown();
  }

  // The targets of the item's outgoing links, in link order, as a copy that later link changes
  // don't touch. The graph comes from the item's own scene rather than the member `graph`, so
  // items of a second or loaded scene work too; a scene without a graph gives an empty list.
  std::vector<CineItem *> Forward(CineItem *item) {
    std::vector<CineItem *> out;
    HyGraph *g = TextureLayerHyGraph(CineItemContext(item));
    for (int32_t i = 0; g && i < HyGraphFwdCount(g, item); i++)
      out.push_back((CineItem *)HyGraphFwdByIndex(g, item, i));
    return out;
  }
  // The layer's first target of the type among its forward links, or null.
  CineItem *FirstOfType(CineItem *item, int32_t type) {
    for (CineItem *t : Forward(item))
      if (CineItemTestType(t, type))
        return t;
    return nullptr;
  }
  // Creates an item in the given scene, or in the fixture's when `in` is null; name and parent are
  // optional. A failed block is recorded but doesn't stop the test.
  CineItem *Named(int32_t type, const char *name, CineItem *parent = nullptr, Cinema *in = nullptr) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] {
                item = CineItemCreate(in ? in : scene, type);
                if (name)
                  CineItemSetName(item, name);
                if (parent)
                  CineItemSetParent(item, parent, -1);
              }),
              0);
    return item;
  }
  // The loop runs over the copy Forward returns, so deleting links doesn't shift the indices still
  // to be visited. Deletion goes through `graph`, so the item has to be one of the fixture's own
  // scene.
  void DropLinks(CineItem *item) {
    EXPECT_EQ(InBlock([&] {
                for (CineItem *t : Forward(item))
                  HyGraphDeleteLink(graph, item, t, nullptr);
              }),
              0);
  }
  // Searches items of every type (-1) and returns the first with that name, or null. Unnamed items
  // are skipped before strcmp can see a null pointer.
  static CineItem *ByName(Cinema *in, const char *name) {
    for (int32_t i = 0; i < CineItemCount(in, -1); i++) {
      CineItem *item = CineItemByIndex(in, -1, i);
      if (CineItemName(item) && strcmp(CineItemName(item), name) == 0)
        return item;
    }
    return nullptr;
  }
  // Reads a string channel from the edit action of the item's scene, or of `in` when given; a
  // missing value or a null string reads as "".
  std::string Text(CineItem *item, const char *channel, Cinema *in = nullptr) {
    DString *s = (DString *)CineActionValueCust(CineActionGetDefault(in ? in : CineItemContext(item), CINE_ACTION_EDIT),
                                                item, CineItemLookupChannel(item, channel));
    return s && DStringString(s) ? DStringString(s) : "";
  }
  // Evaluates the scene's edit action at time 0. The result stays owned by `evals` until TearDown,
  // so callers may keep values read from it for the rest of the test but must not destroy it.
  CineEval *EditEval(Cinema *in) {
    CineEval *e = CineEvalCreate(in);
    CineEvalSetAction(e, CineActionGetDefault(in, CINE_ACTION_EDIT));
    CineEvalSetTime(e, 0.0);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    evals.push_back(e);
    return e;
  }

  int32_t layerType = 0, locatorType = 0, cameraType = 0, stillType = 0, groupType = 0;
  HyGraph *graph = nullptr;
  std::vector<CineEval *> evals;
};

// ---- Links --------------------------------------------------------------------------------------------

TEST_F(LinkCopy, SettersLeaveTheLinksOfTheirKind) {
  // The steps below run in order on this one layer, and state carries over from row to row. A row
  // therefore lists the complete links after its step: the first camera row expects {mask, k1}
  // because the mask layer of the row before is still linked.
  CineItem *layer = Make(layerType), *p = Make(locatorType), *q = Make(locatorType);
  CineItem *x = Make(stillType), *y = Make(stillType), *set = Make(groupType);
  CineItem *mask = Make(layerType), *k1 = Make(cameraType), *k2 = Make(cameraType);
  DropLinks(layer);  // the locator a new layer of the type gets
  struct Step {
    const char *what;
    std::function<int32_t()> run;
    std::vector<CineItem *> links;
  } steps[] = {
      {"a locator", [&] { return TLayerSetLocator(layer, p); }, {p}},
      {"a second locator is kept beside the first", [&] { return TLayerSetLocator(layer, q); }, {p, q}},
      {"null removes only the first", [&] { return TLayerSetLocator(layer, nullptr); }, {q}},
      {"removing a locator", [&] { return TLayerRemLocator(nullptr, layer, q); }, {}},
      {"a clip", [&] { return TLayerSetClip(layer, x); }, {x}},
      {"the same clip changes nothing", [&] { return TLayerSetClip(layer, x); }, {x}},
      {"an item group is a clip too", [&] { return TLayerSetClip(layer, set); }, {set}},
      {"null removes the clip", [&] { return TLayerSetClip(layer, nullptr); }, {}},
      {"a clip removed", [&] { return TLayerSetClip(layer, y) + TLayerRemClip(layer, y); }, {}},
      {"a mask layer", [&] { return TLayerSetMaskLayer(layer, mask); }, {mask}},
      {"a camera", [&] { return TLayerSetCamera(layer, k1); }, {mask, k1}},
      {"another camera replaces it", [&] { return TLayerSetCamera(layer, k2); }, {mask, k2}},
      {"no mask layer", [&] { return TLayerSetMaskLayer(layer, nullptr); }, {k2}},
  };
  // A step is judged by the links it leaves; the value the setter returns is dropped.
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(InBlock([&] { s.run(); }), 0);
    EXPECT_EQ(Forward(layer), s.links);
  }
  // The table ends with k2 as the single link, so the layer now holds k2, p, q and x. The locator
  // calls count locators alone: two of them, q at index 1, and null at index 2, past the end.
  ASSERT_EQ(InBlock([&] { TLayerSetLocator(layer, p), TLayerSetLocator(layer, q), TLayerSetClip(layer, x); }), 0);
  EXPECT_EQ(TLocCount(layer), 2);
  EXPECT_EQ(TLocByIndex(layer, 1), q);
  EXPECT_EQ(TLocByIndex(layer, 2), nullptr);
  EXPECT_EQ(TLayerCamera(layer), k2);
  // Users of a locator and of a clip; a locator nobody uses leaves the list alone.
  CineItem *other = Make(layerType);
  // The camera k1 links to p as well, though it is no layer, so the user lists below must leave it
  // out.
  ASSERT_EQ(InBlock([&] { TLayerSetLocator(other, p), HyGraphAddLink(graph, k1, p); }), 0);
  Ord list;
  OrdInit(&list);
  // An entry put in beforehand shows that the calls append instead of clearing the list.
  OrdAppend(&list, k2);
  EXPECT_EQ(TLocToLayers(Make(locatorType), &list), 0);
  EXPECT_EQ(list.count, 1u);
  // The return value is the length of the whole list, not the number added: k2 from before plus
  // `layer` and `other` make 3. The clip query further down adds `layer` once more and returns 4.
  // With no users the call returned 0 although the list held one entry.
  EXPECT_EQ(TLocToLayers(p, &list), 3);
  EXPECT_EQ(OrdAt(&list, 1), layer);
  EXPECT_EQ(OrdAt(&list, 2), other);
  EXPECT_EQ(TLocToLayer(p), layer);
  EXPECT_EQ(ClipToLayers(x, &list), 4);
  OrdFree(&list);
}

// A mask link that would close a loop is refused and changes nothing.
TEST_F(LinkCopy, MaskLinksThatCloseALoopAreRefused) {
  CineItem *a = Make(layerType), *b = Make(layerType), *c = Make(layerType);
  CineItem *group = Make(ShaderGroupItemType()), *inner = Make(layerType, group);
  // Starting at -1 keeps a block that never reached the setters from passing as success; both
  // setters return 0 when they accept a mask, so the sum must be 0.
  int32_t made = -1;
  ASSERT_EQ(InBlock([&] { made = TLayerSetMaskLayer(a, b) + TLayerSetMaskLayer(b, c); }), 0);
  EXPECT_EQ(made, 0);
  // With a masked by b and b by c in place, the row for c would give c, a, b, c. The last row has
  // no mask link leading back: the loop there runs through the parent, since `inner` is a child of
  // `group`.
  const struct {
    const char *what;
    CineItem *layer, *mask;
  } rows[] = {{"itself", a, a}, {"a layer masked by it", b, a}, {"through a chain", c, a},
              {"its own group, met going up", inner, group}};
  // Links are copied before the attempt so that a refusal, reported as 1, can be shown to leave
  // them in the same order.
  for (const auto &r : rows) {
    std::vector<CineItem *> before = Forward(r.layer);
    int32_t result = 0;
    ASSERT_EQ(InBlock([&] { result = TLayerSetMaskLayer(r.layer, r.mask); }), 0);
    EXPECT_EQ(result, 1) << r.what;
    EXPECT_EQ(Forward(r.layer), before) << r.what;
  }
  EXPECT_EQ(TLayerMaskLayer(a), b);
  // The group-mask sibling, the mask item of a group.
  CineItem *gm = Make(LayerType(0x80), group);
  // The effect makes `gm` the group's mask item. It is found from `inner`, which shares its
  // parent, and not from `a`, which lies outside the group.
  SetEffect(gm, "groupMask");
  EXPECT_EQ(TLayerGroupMaskLayer(inner), gm);
  EXPECT_EQ(TLayerGroupMaskLayer(a), nullptr);
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, c); }), 0);
  ASSERT_EQ(InBlock([&] { MaskRemObject(group, c); }), 0);
  EXPECT_EQ(MaskObject(group), nullptr);
}

// Background clips are the camera's forward links, foreground clips its
// reverse links; the second clip serves eye 1 only when there is one.
TEST_F(LinkCopy, CameraClipsServeTheirEyes) {
  CineItem *x = Make(stillType), *y = Make(stillType), *z = Make(stillType), *loc = Make(locatorType);
  // The same rows serve both directions. With a single link, eye 1 falls back to the first clip;
  // with a second link that is a locator, there is no fallback and eye 1 gets null.
  const struct {
    const char *what;
    std::vector<CineItem *> links;
    CineItem *eye0, *eye1;
  } rows[] = {{"one clip", {x}, x, x}, {"two clips", {x, y}, x, y}, {"a clip and a locator", {x, loc}, x, nullptr},
              {"nothing", {}, nullptr, nullptr}};
  for (const auto &r : rows) {
    CineItem *k = Make(cameraType), *f = Make(cameraType);
    // Links are added in row order, which decides the eye: the first is eye 0, the second eye 1.
    // The background camera k points at the clip, while the clip points at the foreground camera
    // f.
    for (CineItem *l : r.links) {
      LinkLoc(k, l);
      LinkLoc(l, f);
    }
    EXPECT_EQ(CameraStereoClip(k, 0), r.eye0) << r.what;
    EXPECT_EQ(CameraStereoClip(k, 1), r.eye1) << r.what;
    EXPECT_EQ(CameraForegroundStereoClip(f, 0), r.eye0) << r.what;
    EXPECT_EQ(CameraForegroundStereoClip(f, 1), r.eye1) << r.what;
    EXPECT_EQ(CameraForegroundClip(f), r.eye0) << r.what;
  }
  // Setting clips: a camera whose first clip is already the new one keeps its second.
  CineItem *k = Make(cameraType), *f = Make(cameraType);
  // The camera starts with x and z. Asking for x and y returns 1 and leaves z in place, because
  // the first clip already matches and y is not looked at.
  LinkLoc(k, x);
  LinkLoc(k, z);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CameraSetClip(k, x, y), 1); }), 0);
  EXPECT_EQ(Forward(k), (std::vector<CineItem *>{x, z}));
  // Here the first clip differs, so both old links go and the new pair takes their place in the
  // order given.
  ASSERT_EQ(InBlock([&] { CameraSetClip(k, y, x); }), 0);
  EXPECT_EQ(Forward(k), (std::vector<CineItem *>{y, x}));
  // A null first clip clears both eyes, even though a second clip is passed.
  ASSERT_EQ(InBlock([&] { CameraSetClip(k, nullptr, x); }), 0);
  EXPECT_TRUE(Forward(k).empty());
  ASSERT_EQ(InBlock([&] { CameraSetForegroundClip(f, z, y); }), 0);
  EXPECT_EQ(CameraForegroundStereoClip(f, 0), z);
  EXPECT_EQ(CameraForegroundStereoClip(f, 1), y);
  EXPECT_EQ(Forward(z), (std::vector<CineItem *>{f}));
  // The image switches of a camera, read in an evaluation; a light has none.
  ASSERT_EQ(CineItemLookupChannel(k, "useImages"), 61);
  // Fixing the channels on either side at 61 and 63 ties down the literal 62 written below.
  // Setting that one to 0 turns off the background answer alone; the general and foreground
  // switches still read 1.
  ASSERT_EQ(CineItemLookupChannel(k, "useFGImage"), 63);
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstantInt(CineActionGetDefault(scene, CINE_ACTION_EDIT), k, 62, 0);
            }),
            0);
  CineEval *e = EditEval(scene);
  EXPECT_EQ(CameraImagesEnable(e, k), 1);
  EXPECT_EQ(CameraIsBGImageEnabled(e, k), 0);
  EXPECT_EQ(CameraIsFGImageEnabled(e, k), 1);
  EXPECT_EQ(CameraIsFGImageEnabled(e, Make(CineLookupType("light"))), 0);
}

// The search takes a layer and appends the clips behind it whose colour space differs from the
// default. It has to respect the layer's effect, look inside image folders, and not list a clip
// twice.
TEST_F(LinkCopy, NormalMapClipsOutsideTheDefaultSpaceAreListedOnce) {
  // The expectations rest on this default: it makes "sRGB" the wrong space and "(none)" the right
  // one.
  ASSERT_STREQ(ColorManagementDefaultUtilityOutputColorspace(), "(none)");
  CineItem *wrong = Make(stillType), *right = Make(stillType);
  CineItem *folder = Make(CineLookupType("imageFolder"));
  CineItem *inWrong = Make(stillType), *inRight = Make(stillType);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] {
              CineItemSetParent(inWrong, folder, -1);
              CineItemSetParent(inRight, folder, -1);
              for (CineItem *c : {wrong, inWrong})
                CineActionSetString(setup, c, CineItemLookupChannel(c, "colorspace"), "sRGB");
              for (CineItem *c : {right, inRight})
                CineActionSetString(setup, c, CineItemLookupChannel(c, "colorspace"), "(none)");
            }),
            0);
  // Makes a new layer with the effect and links the clip to it directly, so repeated calls give
  // different layers that share a clip.
  auto layer = [&](const char *effect, CineItem *clip) {
    CineItem *l = Make(LayerType(0x82));
    SetEffect(l, effect);
    LinkLoc(l, clip);
    return l;
  };
  Ord list;
  OrdInit(&list);
  FindWrongColorSpaceNormalClips(layer("bump", wrong), &list);
  EXPECT_EQ(list.count, 0u) << "not a normal map";
  // Two separate layers use the same wrong clip, which must still appear once. Together with the
  // one wrong clip in the folder, the final count is 2.
  for (int i = 0; i < 2; i++)
    FindWrongColorSpaceNormalClips(layer("normal", wrong), &list);
  FindWrongColorSpaceNormalClips(layer("normalUE", right), &list);
  FindWrongColorSpaceNormalClips(layer("normal", folder), &list);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(OrdAt(&list, 0), wrong);
  EXPECT_EQ(OrdAt(&list, 1), inWrong) << "a folder's children, never the folder";
  OrdFree(&list);
  EXPECT_EQ(NormalClipsColorCorrectionGetOption(), 0xFFFFFFFFu);
  NormalClipsColorCorrectionSetOption(2);
  EXPECT_EQ(NormalClipsColorCorrectionGetOption(), 2u);
  // The option is set without a scene, so the value found at the start is put back for whatever
  // runs next.
  NormalClipsColorCorrectionSetOption(0xFFFFFFFFu);
}

// ---- Copies ------------------------------------------------------------------------------------------------

// The rose fixture's pixels as Pillow reads them (RGBA floats 0..1, rows top down).
std::vector<double> PillowPixels(const std::string &file) {
  // The result begins with width and height, so pixel value i is at index i + 2. The path reaches
  // the script on standard input.
  return RunPythonOracle(
      "import sys, numpy as np\n"
      "from PIL import Image\n"
      "a = np.asarray(Image.open(sys.stdin.read().strip()).convert('RGBA'), dtype=np.float64) / 255.0\n"
      "print(a.shape[1], a.shape[0], ' '.join(repr(float(x)) for x in a.reshape(-1)))\n",
      file);
}

// A duplicate across scenes may not link back to the first one: the file is loaded again, locator
// and mask layer are copied, and the camera link is dropped. The later part contrasts this with
// duplicates and link copies inside one scene.
TEST_F(LinkCopy, ALayerDuplicatedIntoAnotherSceneTakesItsFileLocatorAndMask) {
  const std::string rose = SourcePath("talmor/tests/fixtures/rose.tga");  // convert rose: rose.tga
  CineItem *source = Named(layerType, "Source"), *mask = Named(layerType, "Mask");
  CineItem *locator = Make(locatorType), *clip = nullptr, *camera = Named(cameraType, "Projector");
  ASSERT_EQ(InBlock([&] { clip = ImageCinemaLoad(scene, rose.c_str(), nullptr); }), 0);
  ASSERT_TRUE(clip);
  ASSERT_EQ(InBlock([&] {
              // The layer's automatic locator goes first, because setting a locator adds it beside
              // the existing one and the old one would remain the first.
              HyGraphDeleteLink(graph, source, TLayerLocator(source), nullptr);
              TxtrLocSetCamera(locator, camera);
              TLayerSetLocator(source, locator);
              TLayerSetClip(source, clip);
              TLayerSetMaskLayer(source, mask);
              // The opacity is written to the setup action although the duplication is handed the
              // edit actions; it must still arrive in the other scene's setup. 0.25 is exact in
              // binary, so it can be compared without a tolerance.
              CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_SETUP), source, TLAYER_CHAN_OPACITY, 0.25);
            }),
            0);
  Cinema *other = nullptr;
  CineItem *dest = nullptr;
  ASSERT_EQ(InBlock([&] {
              other = CinemaCreate(0);
              dest = CineItemCreate(other, layerType);
              TLayerDuplicateItem(CineActionGetDefault(other, CINE_ACTION_EDIT),
                                  CineActionGetDefault(scene, CINE_ACTION_EDIT), dest, source);
            }),
            0);
  ASSERT_TRUE(dest);
  EXPECT_STREQ(CineItemName(dest), "Source");
  EXPECT_EQ(CineActionValue(CineActionGetDefault(other, CINE_ACTION_SETUP), dest, TLAYER_CHAN_OPACITY, 0.0), 0.25);
  // The clip: the same file, loaded into the other scene.
  CineItem *copied = TLayerClip(dest);
  ASSERT_TRUE(copied);
  EXPECT_EQ(CineItemContext(copied), other);
  EXPECT_EQ(Text(copied, "filename"), rose);
  CineEval *e = EditEval(other);
  EvalStack *stack = (EvalStack *)CineEvalChannelVal(e, copied, CineItemLookupChannel(copied, "imageStack"));
  ASSERT_TRUE(stack);
  std::vector<float> got = Pixels(ImageStackBaseImage(stack));
  std::vector<double> want = PillowPixels(rose);
  // The fixture image is 70 by 46 with four values per pixel: 12880 values, plus the two for its
  // size.
  ASSERT_EQ(want.size(), 2 + 4 * 70 * 46u);
  EXPECT_EQ(want[0], 70);
  EXPECT_EQ(want[1], 46);
  ASSERT_EQ(got.size(), want.size() - 2);
  // Counts mismatches so that the first five are printed and a wholly wrong image doesn't flood
  // the log. The tolerance covers the float pixels being compared with Pillow's doubles.
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (std::fabs(got[i] - want[i + 2]) > 1e-6 && bad++ < 5)
      ADD_FAILURE() << "pixel value " << i << ": " << got[i] << " vs " << want[i + 2];
  // A copy of the locator (the new item's own is gone) and a new mask layer.
  CineItem *loc = TLayerLocator(dest), *newMask = TLayerMaskLayer(dest);
  ASSERT_TRUE(loc && newMask);
  EXPECT_EQ(CineItemContext(loc), other);
  EXPECT_EQ(TLocCount(dest), 1);
  EXPECT_EQ(CineItemCount(other, locatorType), 2) << "the dest's and its mask's";
  EXPECT_EQ(CineItemContext(newMask), other);
  EXPECT_STREQ(CineItemName(newMask), "Mask");
  EXPECT_EQ(TLayerBaseLayer(newMask), dest);
  // A clip of another kind gives the duplicate none; within a scene the clip is shared.
  CineItem *blank = nullptr, *second = Make(layerType), *third = nullptr, *same = nullptr;
  // The placeholder names the same file as the clip that did load across, so it is the kind of
  // clip, not its path, that leaves the third layer without one. The last duplicate stays inside
  // the scene for comparison.
  ASSERT_EQ(InBlock([&] {
              blank = ImagePlaceholderLoad(scene, rose.c_str());
              TLayerSetClip(second, blank);
              third = CineItemCreate(other, layerType);
              TLayerDuplicateItem(CineActionGetDefault(other, 9), CineActionGetDefault(scene, 9), third, second);
              same = Make(layerType);
              TLayerDuplicateItem(CineActionGetDefault(scene, 9), CineActionGetDefault(scene, 9), same, source);
            }),
            0);
  EXPECT_EQ(TLayerClip(third), nullptr);
  EXPECT_EQ(TLayerClip(same), clip);
  // The locator's copy projects from the source locator's camera.
  ASSERT_TRUE(TLayerLocator(same));
  EXPECT_NE(TLayerLocator(same), locator);
  EXPECT_EQ(TxtrLocCamera(TLayerLocator(same)), camera);
  // Across scenes the camera stays in its own scene: the copy links nothing outside its own.
  for (CineItem *t : Forward(loc))
    EXPECT_EQ(CineItemContext(t), other);
  EXPECT_EQ(TxtrLocCamera(loc), nullptr);
  // Links within a scene: clip and mask layer, never across scenes.
  CineItem *linked = Make(layerType);
  // Copying links, unlike duplicating, makes no new items: the linked layer gets the very same
  // clip and mask layer. For a layer in the other scene, nothing is carried over.
  ASSERT_EQ(InBlock([&] {
              TLayerCopyItem(linked, source);
              TLayerCopyItem(third, source);
            }),
            0);
  EXPECT_EQ(TLayerClip(linked), clip);
  EXPECT_EQ(TLayerMaskLayer(linked), mask);
  EXPECT_EQ(TLayerClip(third), nullptr);
}

// Copies within a scene: an instance shares the locator and the mask layer,
// a copy copies both; both share the clip; deep copies keep child indices.
TEST_F(LinkCopy, CopiesAndInstancesShareOrCopyTheirLinks) {
  CineItem *layer = Make(layerType), *mask = Make(layerType), *clip = Make(stillType);
  CineItem *locator = TLayerLocator(layer), *camera = Make(cameraType);
  ASSERT_TRUE(locator) << "a new layer of a type using locators gets one";
  ASSERT_EQ(InBlock([&] { TLayerSetClip(layer, clip), TLayerSetMaskLayer(layer, mask), TxtrLocSetCamera(locator, camera); }), 0);
  // An instance shares locator and mask layer and names the layer as its source; a copy gets its
  // own of both and has no such source.
  const struct {
    int32_t instance;
    bool shared;
  } rows[] = {{1, true}, {0, false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.instance);
    // Counted anew in each pass, right before duplicating. An instance must add no locator; a copy
    // adds two, its own and the one of its copied mask layer.
    const int32_t locators = CineItemCount(scene, locatorType);
    CineItem *made = nullptr;
    ASSERT_EQ(InBlock([&] { made = TLayerDuplicate(layer, r.instance, 0); }), 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(TLayerClip(made), clip);
    EXPECT_EQ(TLocCount(made), 1);
    EXPECT_EQ(TLayerLocator(made) == locator, r.shared);
    EXPECT_EQ(TxtrLocCamera(TLayerLocator(made)), camera) << "shared or copied, the locator keeps its camera";
    EXPECT_EQ(TLayerMaskLayer(made) == mask, r.shared);
    EXPECT_EQ(CineItemSource(made) == layer, r.shared);
    // A copy adds its own locator and its mask's: nothing is left behind.
    EXPECT_EQ(CineItemCount(scene, locatorType), locators + (r.shared ? 0 : 2));
    if (!r.shared) {
      ASSERT_TRUE(TLayerMaskLayer(made));
      EXPECT_EQ(CineItemType(TLayerMaskLayer(made)), layerType);
      // The copied mask must lead back to the copy, not to the layer it was copied from.
      EXPECT_EQ(TLayerBaseLayer(TLayerMaskLayer(made)), made);
    }
  }
  // A group masking an item, copied deep: the children in their places, the masked item kept.
  CineItem *group = Make(ShaderGroupItemType()), *item = Make(stillType);
  std::vector<CineItem *> children;
  // Distinct names let the copied children be matched to their models by position.
  for (const char *name : {"c0", "c1", "c2"})
    children.push_back(Named(layerType, name, group));
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, item); }), 0);
  // With the last argument 1 the children come along, whether the group is copied or instanced.
  // The masked item is shared in both cases.
  for (int32_t instance : {0, 1}) {
    CineItem *made = nullptr;
    ASSERT_EQ(InBlock([&] { made = TLayerDuplicate(group, instance, 1); }), 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(MaskObject(made), item);
    ASSERT_EQ(CineSubItemCount(scene, made), 3) << instance;
    for (int32_t k = 0; k < 3; k++) {
      CineItem *c = CineSubItemByIndex(scene, made, k);
      EXPECT_EQ(CineItemType(c), layerType);
      // Children of an instance are instances themselves, each tied to the child at the same
      // index; those of a plain copy have no such source, so their names are compared instead.
      EXPECT_EQ(CineItemSource(c) == children[k], instance == 1);
      if (!instance) {
        EXPECT_STREQ(CineItemName(c), CineItemName(children[k]));
      }
    }
  }
  EXPECT_EQ(CineSubItemCount(scene, group), 3) << "the model keeps its children";
}

TEST_F(LinkCopy, RestoredLinksShareOrCopyTheModelsAndTheOwnerTakesTheCopy) {
  CineItem *owner = Make(layerType), *model = Make(layerType), *mask = Make(layerType);
  CineItem *clip = Make(stillType), *locator = TLayerLocator(model), *camera = Make(cameraType);
  ASSERT_EQ(InBlock([&] {
              TxtrLocSetCamera(locator, camera);
              TLayerSetMaskLayer(owner, model);
              TLayerSetMaskLayer(model, mask);
              TLayerSetClip(model, clip);
            }),
            0);
  // `share` decides whether locator and mask layer are the model's own or copies; the clip is
  // shared either way. With `keepOwner` 0, the layer that was masked by the model is masked by the
  // copy afterwards.
  const struct {
    int32_t share, keepOwner;
  } rows[] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "share " << r.share << " keep owner " << r.keepOwner);
    // The copy's automatic locator is remembered, since restoring has to replace it: a count of 1
    // alone wouldn't tell which locator was left.
    CineItem *copy = Make(layerType), *own = TLayerLocator(copy);
    ASSERT_TRUE(own);
    ASSERT_EQ(InBlock([&] { TLayerRestoreLinks(copy, model, r.share, r.keepOwner); }), 0);
    EXPECT_EQ(TLayerClip(copy), clip);
    EXPECT_EQ(TLocCount(copy), 1);
    EXPECT_EQ(TLayerLocator(copy) == locator, r.share == 1);
    EXPECT_NE(TLayerLocator(copy), own) << "its own locator is gone";
    EXPECT_EQ(TxtrLocCamera(TLayerLocator(copy)), camera) << "shared or copied, the locator keeps its camera";
    EXPECT_EQ(TLayerMaskLayer(copy) == mask, r.share == 1);
    ASSERT_TRUE(TLayerMaskLayer(copy));
    EXPECT_EQ(TLayerMaskLayer(owner), r.keepOwner ? model : copy);
    // Rows with `keepOwner` 0 moved this link to the copy, so it is put back for the next row to
    // start from the same state.
    ASSERT_EQ(InBlock([&] { TLayerSetMaskLayer(owner, model); }), 0);
  }
  // A replacement (a copy taking the model's place) shares the model's links.
  const int32_t locators = CineItemCount(scene, locatorType);
  CineItem *replacement = nullptr;
  // Replacing has to move links in both directions: the model's own links go to the replacement,
  // and the owner's mask link now points at it. The unchanged locator count shows that the new
  // layer kept no extra one.
  ASSERT_EQ(InBlock([&] { replacement = CineItemReplace(model, layerType); }), 0);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(TLayerLocator(replacement), locator);
  EXPECT_EQ(TLayerMaskLayer(replacement), mask);
  EXPECT_EQ(TLayerClip(replacement), clip);
  EXPECT_EQ(TLayerMaskLayer(owner), replacement);
  EXPECT_EQ(CineItemCount(scene, locatorType), locators) << "no locator copy is left behind";
}

// Two layers that mask each other (the setters refuse it; a scene file may
// hold it) load and copy without end.
TEST_F(LinkCopy, LayersMaskingEachOtherLoadAndCopyWithoutEnd) {
  ScratchDir dir("tlinkcopy");
  const std::string file = dir.Path("loop.ovx");
  CineItem *group = Named(ShaderGroupItemType(), "G");
  CineItem *a = Named(layerType, "A", group), *b = Named(layerType, "B", group);
  // Links are written directly because the mask setter would refuse the second one as a loop.
  LinkLoc(a, b);
  LinkLoc(b, a);
  int32_t saved = 0;
  // Saving and loading again gives a second scene with the loop in it, whose items are then found
  // by name; `a` and `b` still belong to the first scene.
  ASSERT_EQ(InBlock([&] { saved = CinemaSave(scene, "$Cinema", file.c_str(), nullptr, nullptr); }), 0);
  ASSERT_EQ(saved, 1);
  Cinema *loaded = nullptr;
  ASSERT_EQ(InBlock([&] { loaded = CinemaRawLoad(file.c_str(), nullptr, nullptr); }), 0);
  ASSERT_TRUE(loaded);
  CineItem *la = ByName(loaded, "A"), *lb = ByName(loaded, "B"), *lg = ByName(loaded, "G");
  ASSERT_TRUE(la && lb && lg);
  ASSERT_EQ(TLayerMaskLayer(la), lb);
  ASSERT_EQ(TLayerMaskLayer(lb), la);
  CineItem *copy = nullptr, *instance = nullptr, *deep = nullptr, *dest = nullptr;
  // Five ways through the loop: a group duplicated into another scene, a deep copy, a copy, an
  // instance and a restore of links. That the block returns at all is the main check; for the
  // restored layer it is the only one.
  ASSERT_EQ(InBlock([&] {
              dest = CineItemCreate(scene, ShaderGroupItemType());
              TLayerDuplicateItem(CineActionGetDefault(scene, 9), CineActionGetDefault(loaded, 9), dest, lg);
              deep = TLayerDuplicate(lg, 0, 1);
              copy = TLayerDuplicate(la, 0, 0);
              instance = TLayerDuplicate(la, 1, 0);
              TLayerRestoreLinks(CineItemCreate(loaded, layerType), la, 0, 0);
            }),
            0);
  // The copy's mask is a copy of B, which stops at A (already being copied).
  ASSERT_TRUE(copy && TLayerMaskLayer(copy));
  EXPECT_NE(TLayerMaskLayer(copy), lb);
  EXPECT_EQ(TLayerMaskLayer(TLayerMaskLayer(copy)), nullptr);
  // An instance shares the mask layer as it stands, so it points into the existing loop and
  // nothing is copied.
  EXPECT_EQ(TLayerMaskLayer(instance), lb);
  ASSERT_TRUE(deep);
  EXPECT_EQ(CineSubItemCount(loaded, deep), 2);
  ASSERT_EQ(CineSubItemCount(scene, dest), 2);
  // The first child stands for A. Its mask must have been made in the target scene, not linked
  // across to the loaded one.
  CineItem *da = CineSubItemByIndex(scene, dest, 0);
  ASSERT_TRUE(TLayerMaskLayer(da));
  EXPECT_EQ(CineItemContext(TLayerMaskLayer(da)), scene);
}

}  // namespace
