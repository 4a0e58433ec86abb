// Image, layered-image and audio scenes: an image loads once per scene and
// its open image scene is shared between scenes; the still's scene-asset
// object replaces a clip whose path goes missing by a placeholder that
// takes over its texture-layer links; a layered file (a test loader) gives
// the layers' hierarchy under one image group; a WAVE file written by
// Python's wave module gets its duration; "$ImageCine" writes the edited
// image back unconverted (read back with Pillow).
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/audioclip.h>
#include <brevik/colormgmt.h>
#include <brevik/filesearch.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <talmor/clip.h>
#include <talmor/ikxitem.h>

#include "cliptest.h"
#include "faultinject.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// ---- A layered-image loader for ".lyr" files -----------------------------------------------
//
// Its layers: bg (a picture at half opacity, blend 6), fx (a group), spark
// (a picture inside fx that answers neither kind nor blend), ghost (a
// picture whose parent index is -2, which counts as none).
struct Layer {
  // These fields are what the callbacks below hand out: name through LyrName, group and parent
  // unchanged through LyrIsGroup and LyrParent. When answers is false, LyrKind and LyrBlend refuse
  // the layer, so the test can see which channel values remain.
  const char *name;
  int32_t group, parent;
  bool answers;
};
// A row's position is the layer index the callbacks receive, so order matters: spark's parent 1
// means fx, and the test expects ghost's "layer" channel to read 3. Inserting a row means
// renumbering both, and also the tests for index 0 in LyrKind and LyrBlend.
const Layer kLayers[] = {
    {"bg", 0, -1, true}, {"fx", 1, -1, true}, {"spark", 0, 1, false}, {"ghost", 0, -2, true}};
// Must equal the number of rows in kLayers: LyrCount reports it to the caller and LyrName uses it
// as its upper bound.
const int32_t kLayerCount = 4;

KxResult LyrSize(XObject, int32_t *w, int32_t *h) {
  *w = 8;
  *h = 4;
  return 0;
}
int32_t LyrCount(XObject) { return kLayerCount; }
// The loader offers no pixels. It clears the output and refuses, so the layered test depends on
// names, kinds, blends and parents alone.
KxResult LyrImage(XObject, int32_t, Image *out) {
  *out = nullptr;
  return KXe_NOTIMPL;
}
KxResult LyrName(XObject, int32_t i, const char **out) {
  if (i < 0 || i >= kLayerCount)
    return KXe_FAILED;
  *out = kLayers[i].name;
  return 0;
}
// Spark is refused before either output is written, so the loading code has to cope with an
// unanswered kind; the test then expects the item's type to read "color". Only bg answers "paint".
KxResult LyrKind(XObject, int32_t i, int32_t *code, const char **text) {
  if (!kLayers[i].answers)
    return KXe_NOTIMPL;
  *code = 0;
  *text = i == 0 ? "paint" : "";
  return 0;
}
KxResult LyrOffset(XObject, int32_t, int32_t *, int32_t *) { return KXe_NOTIMPL; }
// Bg gives 0.5 and 6, while fx and ghost give 0.75 and 1. Spark gives nothing, and the test
// expects its item to show opacity 1.0 and blend 0, values no row here supplies.
KxResult LyrBlend(XObject, int32_t i, float *opacity, int32_t *mode) {
  if (!kLayers[i].answers)
    return KXe_NOTIMPL;
  *opacity = i == 0 ? 0.5f : 0.75f;
  *mode = i == 0 ? 6 : 1;
  return 0;
}
KxResult LyrChannel(XObject, int32_t, int32_t, const char **) { return KXe_NOTIMPL; }
// The index is passed on as stored, so the caller sees both -1 and -2 and has to treat each as no
// parent.
KxResult LyrParent(XObject, int32_t i, int32_t *out) {
  *out = kLayers[i].parent;
  return 0;
}
KxResult LyrIsGroup(XObject, int32_t i, int32_t *out) {
  *out = kLayers[i].group;
  return 0;
}

// Entries are found by position, so their order is the slot order of the layered-image interface.
// The casts remove the compiler's check of the signatures: a function moved to another slot or
// given other parameters still compiles and goes wrong only when called.
XCOMMethod gLayeredMethods[] = {nullptr,
                                nullptr,
                                nullptr,
                                (XCOMMethod)LyrSize,
                                (XCOMMethod)LyrCount,
                                (XCOMMethod)LyrImage,
                                (XCOMMethod)LyrName,
                                (XCOMMethod)LyrKind,
                                (XCOMMethod)LyrOffset,
                                (XCOMMethod)LyrBlend,
                                (XCOMMethod)LyrChannel,
                                (XCOMMethod)LyrParent,
                                (XCOMMethod)LyrIsGroup};

// Accepts a file by its suffix and readability and does not look at the contents, which is why the
// test can write arbitrary text into its ".lyr" file. The load info is optional; when given, it
// receives the class and the flags.
KxResult LyrRecognise(XObject, const char *file, XObject loadInfo) {
  size_t n = file ? strlen(file) : 0;
  // The length test has to come first: it keeps file + n - 4 from pointing before the string, and
  // a null file, with n 0, stops here before strcmp and access. For "comp.lyr" n is 8, so the
  // comparison starts at index 4.
  if (n < 4 || strcmp(file + n - 4, ".lyr") != 0 || access(file, R_OK) != 0)
    return KXe_FAILED;
  if (loadInfo) {
    XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETCLASS, LoaderInfoSetClassFunc)(loadInfo,
                                                                         GUIDLookup(LAYEREDIMAGE_IID_TEXT));
    // Flag 1: the loader makes the layered image itself.
    XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETFLAGS, LoaderInfoSetFlagsFunc)(loadInfo, 1);
  }
  return 0;
}
// The object holds no data from the file, since its methods read kLayers. The class "tlyr.image"
// must already be defined when this runs; the layered test defines it before adding the loader.
KxResult LyrInstance(XObject, XObject, XObject, XObject *out) {
  *out = XObjectAllocate("tlyr.image", nullptr, GUIDLookup(LAYEREDIMAGE_IID_TEXT));
  return *out ? 0 : KXe_FAILED;
}
KxResult LyrNotImpl(XObject) { return KXe_NOTIMPL; }
void LyrCleanup(XObject) {}
XCOMMethod gLyrLoaderMethods[] = {nullptr,
                                  nullptr,
                                  nullptr,
                                  (XCOMMethod)LyrRecognise,
                                  (XCOMMethod)LyrInstance,
                                  (XCOMMethod)LyrNotImpl,
                                  (XCOMMethod)LyrCleanup,
                                  (XCOMMethod)LyrNotImpl};

// Adds to the clip fixture a graph for texture-layer links, an item type to link from and a small
// picture on disk. The helpers return null or "(none)" instead of stopping, so a test can also use
// them for cases expected to give nothing.
class ClipSceneTest : public ClipTest {
 protected:
  void SetUp() override {
    ClipTest::SetUp();
    ASSERT_EQ(Catch([] { CinemaGraphDefault("shadeLoc", CINE_GRAPH_ITEMS); }), 0);
    layerType = DefineType("tTextureLayer");
    Settle();
    tga = dir.Path("pic.tga");
    // Pillow takes the format from the ".tga" ending. The size 4 by 3 and the colour differ from
    // the 2 by 2 image that the saver test writes, so the two cannot be confused there.
    RunCommand("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (4, 3), (10, 20, 30)).save('" +
               tga + "')\"");
  }
  // Expects the block to end without an error even when nothing loads. A file that is no image
  // therefore has to give a null item and not a raised error, which the "notes.txt" check relies
  // on.
  CineItem *LoadImage(Cinema *into, const std::string &path) {
    CineItem *ref = nullptr;
    EXPECT_EQ(InBlock([&] { ref = ImageCinemaLoad(into, path.c_str(), nullptr); }), 0);
    return ref;
  }
  // Gives "(none)" both when the item lacks the channel and when the channel has no string object.
  // The text is copied into the result, so it stays valid after the scene changes.
  static std::string Text(CineAction *action, CineItem *item, const char *channel) {
    int32_t c = CineItemLookupChannel(item, channel);
    DString *ds = c >= 0 ? (DString *)CineActionValueCust(action, item, c) : nullptr;
    return ds ? DStringString(ds) : "(none)";
  }
  // Takes the action from the item's own scene. A clip inside an image scene is therefore read
  // there, and not through the main scene that holds its reference item.
  static CineAction *Setup(CineItem *item) { return CineActionGetDefault(CineItemContext(item), 0); }
  HyGraph *Layers() { return TextureLayerHyGraphOf(scene); }
  static HyGraph *TextureLayerHyGraphOf(Cinema *s) {
    return CinemaGraphHyGraph(CinemaGraphLookup(s, "shadeLoc"));
  }

  int32_t layerType = 0;
  std::string tga;
};

TEST_F(ClipSceneTest, AnImageLoadsOnceAndItsSceneIsShared) {
  CineItem *ref = LoadImage(scene, tga);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(CineItemContext(ref), scene);
  // Two items are in play: ref lives in the scene that asked for the image, and clip is the item
  // it refers to inside the image scene. Checks on file name, format and type go to the clip.
  CineItem *clip = ClipRefSubItem(ref);
  ASSERT_NE(clip, nullptr);
  Cinema *image = ClipRefSubCinema(ref);
  EXPECT_EQ(CineItemContext(clip), image);
  EXPECT_EQ(CinemaItemRootType(image), (uint32_t)CLIP_TYPE_MEDIACLIP);
  EXPECT_EQ(CineItemType(clip), CineLookupType("videoStill"));
  EXPECT_STREQ(CinemaFilename(image), tga.c_str());
  EXPECT_STREQ(CinemaFileFormat(image), "$ImageCine");
  // Loading fills in channels such as "filename" and "format", yet the image scene must still
  // count as unchanged afterwards.
  EXPECT_EQ(CinemaHasChanged(image), 0u);
  EXPECT_EQ(Text(Setup(clip), clip, "filename"), tga);
  EXPECT_EQ(Text(Setup(clip), clip, "format"), "$Targa");

  // The same pointer has to come back, and the two counts that follow show that no second image
  // scene or scene reference was added along the way.
  EXPECT_EQ(LoadImage(scene, tga), ref) << "loaded once";
  EXPECT_EQ(CineSubCinemaCount(scene, CLIP_TYPE_MEDIACLIP), 1);
  EXPECT_EQ(CineXRefCount(scene, nullptr), 1);

  Cinema *second = nullptr;
  ASSERT_EQ(InBlock([&] { second = CinemaCreate(0); }), 0);
  // Each scene gets a reference item of its own, while the image scene and the clip in it are the
  // same objects as before.
  CineItem *other = LoadImage(second, tga);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(CineItemContext(other), second);
  EXPECT_EQ(ClipRefSubCinema(other), image) << "the open image scene is reused";
  EXPECT_EQ(ClipRefSubItem(other), clip);

  // An independent scene reuses the open image scene too (and the scene
  // core still shuts down cleanly with that reference in place), but a file
  // not open yet gives it an independent image scene of its own.
  Cinema *solo = nullptr;
  ASSERT_EQ(InBlock([&] { solo = CinemaCreateIndependent(0); }), 0);
  CineItem *shared = LoadImage(solo, tga);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(ClipRefSubCinema(shared), image);
  std::string tga2 = dir.Path("other.tga");
  RunCommand("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (2, 2), (1, 2, 3)).save('" + tga2 +
             "')\"");
  CineItem *own = LoadImage(solo, tga2);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(CinemaIsIndependent(ClipRefSubCinema(own)));
  EXPECT_FALSE(CinemaIsIndependent(image));

  std::string text = dir.Path("notes.txt");
  WriteWholeFile(text, "not an image\n");
  // The file exists and can be read but holds plain text. The image scene count stays at 1, so the
  // failed attempt leaves nothing behind.
  EXPECT_EQ(LoadImage(scene, text), nullptr);
  EXPECT_EQ(CineSubCinemaCount(scene, CLIP_TYPE_MEDIACLIP), 1);
}

TEST_F(ClipSceneTest, AStillsAssetObjectReplacesTheClipWhenItsFileGoes) {
  CineItem *ref = LoadImage(scene, tga);
  ASSERT_NE(ref, nullptr);
  CineItem *layer = nullptr;
  ASSERT_EQ(InBlock([&] {
              layer = CineItemCreate(scene, layerType);
              // The link runs from the texture layer to the reference item. After the replacement
              // the test follows this same link to find the placeholder.
              ASSERT_EQ(HyGraphAddLink(Layers(), layer, ref), 0);
            }),
            0);
  const GUID *iid = GUIDLookup(IKXSCENEXREF_IID_TEXT);
  XObject asset = XObjectQuery(CineItemAsXObject(ref), iid);
  ASSERT_NE(asset, nullptr);
  // The start value -1 is one the call should not return, so the later check for 0 shows that the
  // sequence output was really written.
  int32_t count = 0, sequence = -1;
  const char *cls = nullptr;
  char name[64], tiny[4];
  EXPECT_EQ(XCOM_METHOD(asset, IKXSCENEXREF_SLOT_COUNT, IKxSceneXRefCountFunc)(asset, &count), 0);
  EXPECT_EQ(count, 1);
  auto byIndex = XCOM_METHOD(asset, IKXSCENEXREF_SLOT_BYINDEX, IKxSceneXRefByIndexFunc);
  EXPECT_EQ(byIndex(asset, 0, &sequence, &cls, name, sizeof name), 0);
  EXPECT_STREQ(name, "filename");
  EXPECT_STREQ(cls, "image");
  EXPECT_EQ(sequence, 0);
  EXPECT_EQ(byIndex(asset, 1, &sequence, &cls, name, sizeof name), (KxResult)0x80000015u);
  // The name "filename" needs 9 bytes with its terminator and tiny has 4, so the call must report
  // the short buffer instead of cutting the name.
  EXPECT_EQ(byIndex(asset, 0, &sequence, &cls, tiny, sizeof tiny), KXe_SHORTBUFFER);
  EXPECT_EQ(XCOM_METHOD(asset, IKXSCENEXREF_SLOT_TYPE, IKxSceneXRefTypeFunc)(asset, 3, name, sizeof name), 0);
  EXPECT_STREQ(name, "videoStill");
  char path[1024];
  auto getPath = XCOM_METHOD(asset, IKXSCENEXREF_SLOT_GETPATH, IKxSceneXRefGetPathFunc);
  auto setPath = XCOM_METHOD(asset, IKXSCENEXREF_SLOT_SETPATH, IKxSceneXRefSetPathFunc);
  EXPECT_EQ(getPath(asset, "filename", path, sizeof path), 0);
  EXPECT_STREQ(path, tga.c_str()) << "read through the reference item";
  // An unknown channel fails differently by direction: reading it reports not found, writing it
  // reports a bad argument.
  EXPECT_EQ(getPath(asset, "pattern", path, sizeof path), KXe_NOTFOUND);
  EXPECT_EQ(setPath(asset, "pattern", "x"), KXe_BADARG);

  std::string missing = dir.Path("gone.tga");
  // Starts at 1 so that a call that never ran cannot pass for success; the block's own code and
  // the method's result are checked separately.
  KxResult code = 1;
  ASSERT_EQ(InBlock([&] { code = setPath(asset, "filename", missing.c_str()); }), 0);
  EXPECT_EQ(code, 0);
  // From here on ref points to a removed item and must not be used. The test goes on through the
  // layer's link and the asset object, which is still held.
  EXPECT_EQ(CineItemCount(scene, CineLookupType("videoStill")), 0) << "the old reference item went";
  EXPECT_EQ(CineXRefCount(scene, nullptr), 0) << "with its scene reference";
  CineItem *blank = (CineItem *)HyGraphFwdLink(Layers(), layer);
  ASSERT_NE(blank, nullptr) << "the texture layer uses the placeholder";
  EXPECT_EQ(CineItemType(blank), CineLookupType("videoBlank"));
  EXPECT_EQ(CineItemContext(blank), scene);
  EXPECT_EQ(Text(Setup(blank), blank, "filename"), missing);
  EXPECT_EQ(getPath(asset, "filename", path, sizeof path), 0);
  EXPECT_STREQ(path, missing.c_str()) << "the object follows the placeholder";
  XObjectRelease(asset);
}

TEST_F(ClipSceneTest, AReplacingClipTakesTheColourSpaceLinksAndReferences) {
  int32_t blankType = CineLookupType("videoBlank");
  CineItem *old = nullptr, *item = nullptr, *layer = nullptr, *seq = nullptr;
  CineAction *setup = CineActionGetDefault(scene, 0);
  ASSERT_EQ(InBlock([&] {
              old = ImagePlaceholderLoad(scene, "/nowhere/a.tga");
              item = ImagePlaceholderLoad(scene, "/nowhere/b.tga");
              seq = ImageSequenceLoad(scene, "/nowhere/shot_[####].exr");
              // Both name a colour space (read through the edit action).
              CineActionSetString(setup, old, CineItemLookupChannel(old, "colorspace"), "linear");
              // The two colour spaces must differ. Only then does reading "linear" from item after
              // the replacement show that the value came from the old clip.
              CineActionSetString(setup, item, CineItemLookupChannel(item, "colorspace"), "sRGB");
              layer = CineItemCreate(scene, layerType);
              ASSERT_EQ(HyGraphAddLink(Layers(), layer, old), 0);
            }),
            0);
  ASSERT_TRUE(old && item && seq);
  EXPECT_EQ(CineItemType(old), blankType);
  EXPECT_EQ(CineItemType(seq), CineLookupType("videoSequence"));
  EXPECT_EQ(Text(setup, seq, "pattern"), "/nowhere/shot_[####].exr");
  // Replacing a clip by itself must leave it alone; if it were handled like any other pair, the
  // item would be removed as the old clip. The count stays at 2, old and item.
  ASSERT_EQ(InBlock([&] { ClipItemReplace(item, item); }), 0);  // nothing
  EXPECT_EQ(CineItemCount(scene, blankType), 2);
  // The first argument takes over and the second is removed, so old must not be used after this
  // call.
  ASSERT_EQ(InBlock([&] { ClipItemReplace(item, old); }), 0);
  EXPECT_EQ(CineItemCount(scene, blankType), 1) << "the old clip went";
  EXPECT_EQ(Text(setup, item, "colorspace"), "linear");
  EXPECT_EQ(HyGraphFwdLink(Layers(), layer), item);
  // An item of another scene cannot take a clip's place.
  Cinema *other = nullptr;
  CineItem *foreign = nullptr;
  ASSERT_EQ(InBlock([&] {
              other = CinemaCreate(0);
              foreign = ImagePlaceholderLoad(other, "/nowhere/c.tga");
            }),
            0);
  // A negative code is the raised error. The count after it shows that item survived the refused
  // replacement.
  EXPECT_LT(InBlock([&] { ClipItemReplace(foreign, item); }), 0);
  EXPECT_EQ(CineItemCount(scene, blankType), 1);
}

TEST_F(ClipSceneTest, ALayeredFileGivesItsHierarchyUnderOneGroup) {
  ASSERT_EQ(Catch([] {
              if (!XCOMObjectDefined("tlyr.image")) {  // once per life of the object model
                XCOMDefineObject("tlyr.image", nullptr);
                XCOMAddInterface("tlyr.image", GUIDLookup(LAYEREDIMAGE_IID_TEXT), gLayeredMethods);
              }
              // Added after the class definition because LyrInstance allocates a "tlyr.image"
              // object as soon as the loader is used.
              AddTestLoader("tlyr.loader", gLyrLoaderMethods, {}, "tLayered", LAYEREDIMAGE_ALIAS);
            }),
            0);
  std::string file = dir.Path("comp.lyr");
  WriteWholeFile(file, "layers\n");
  CineItem *group = nullptr;
  ASSERT_EQ(InBlock([&] { group = LayeredImageCinemaLoad(scene, file.c_str(), nullptr); }), 0);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(CineItemType(group), ClipGroupItemType());
  ASSERT_EQ(CineXRefCount(scene, nullptr), 1);
  CineXRef *x = CineXRefByIndex(scene, nullptr, 0);
  // The group carries the ident of its scene reference as a tag, which ties it to the layered
  // scene even though the group itself lives in the main scene.
  EXPECT_STREQ(CineItemGetTag(group, 0x58524546u), CineXRefIdent(x));
  Cinema *layered = CineXRefSubCinema(x);
  EXPECT_EQ(CinemaItemRootType(layered), (uint32_t)ClipGroupItemType());
  EXPECT_STREQ(CinemaFileFormat(layered), "$ImageCine");
  // The type -1 counts items of every type: the group fx and the three picture layers make 4, so
  // the scene holds nothing besides the file's layers.
  EXPECT_EQ(CineItemCount(layered, -1), kLayerCount);

  auto item = [&](const char *name) { return CineItemLookupByNameType(layered, name); };
  CineItem *bg = item("bg"), *fx = item("fx"), *spark = item("spark"), *ghost = item("ghost");
  ASSERT_TRUE(bg && fx && spark && ghost);
  EXPECT_EQ(CineItemType(fx), ClipGroupItemType());
  EXPECT_EQ(CineItemType(bg), ClipLayerItemType());
  EXPECT_EQ(CineItemParent(spark), fx);
  EXPECT_EQ(CineItemParent(ghost), nullptr) << "a parent index of -2 is none";
  CineAction *setup = CineActionGetDefault(layered, 0);
  auto value = [&](CineItem *it, const char *channel) {
    return CineActionValue(setup, it, CineItemLookupChannel(it, channel), 0.0);
  };
  EXPECT_EQ(Text(setup, bg, "type"), "paint");
  EXPECT_EQ(Text(setup, bg, "filename"), file);
  EXPECT_EQ(value(bg, "opacity"), 0.5);
  EXPECT_EQ(value(bg, "blend"), 6);
  EXPECT_EQ(value(ghost, "layer"), 3);
  EXPECT_EQ(Text(setup, spark, "type"), "color") << "kept when the layer answers no kind";
  EXPECT_EQ(value(spark, "opacity"), 1.0);
  EXPECT_EQ(value(spark, "blend"), 0);

  // In the main scene: the top-level layers' reference items under the
  // group, spark's under fx's.
  CineItem *refBg = CineXRefReferenceItem(x, bg), *refFx = CineXRefReferenceItem(x, fx);
  CineItem *refSpark = CineXRefReferenceItem(x, spark), *refGhost = CineXRefReferenceItem(x, ghost);
  ASSERT_TRUE(refBg && refFx && refSpark && refGhost);
  EXPECT_EQ(CineItemParent(refBg), group);
  EXPECT_EQ(CineItemParent(refFx), group);
  EXPECT_EQ(CineItemParent(refGhost), group);
  EXPECT_EQ(CineItemParent(refSpark), refFx);
  // Direct children only: bg, fx and ghost. Spark is missing from the count because it sits one
  // level down, under fx's reference item.
  EXPECT_EQ(CineSubItemCount(scene, group), 3);

  CineItem *again = nullptr;
  ASSERT_EQ(InBlock([&] { again = LayeredImageCinemaLoad(scene, file.c_str(), nullptr); }), 0);
  EXPECT_EQ(again, group) << "the file's group is found again";
  EXPECT_EQ(CineXRefCount(scene, nullptr), 1);
  EXPECT_EQ(LayeredImageCinemaLoadRaw(file.c_str(), nullptr), layered) << "the open scene";
  Cinema *fresh = nullptr;
  // Unlike the raw load just before, this makes a new scene for the file although one is already
  // open, and it must hold the full set of layers again.
  ASSERT_EQ(InBlock([&] { fresh = LayeredImageCinemaRecreate(file.c_str(), nullptr); }), 0);
  EXPECT_NE(fresh, layered);
  EXPECT_EQ(CineItemCount(fresh, -1), kLayerCount);

  std::string none = dir.Path("none.lyr");
  // A missing layered file raises an error, whereas LoadImage above expects a null item and no
  // error for a file that is no image.
  KxResult code = InBlock([&] { LayeredImageCinemaLoad(scene, none.c_str(), nullptr); });
  EXPECT_EQ(code, KXe_NOTFOUND);
}

TEST_F(ClipSceneTest, ASoundGetsItsDurationAndIsNamedAfterItsFile) {
  std::string wav = dir.Path("tone.wav");
  // Mono with 2 bytes a sample, so 2 * 96000 bytes are 96000 frames; at 48000 frames a second that
  // lasts 2.0 seconds, the duration expected below.
  RunCommand("/usr/bin/python3 -c \"import wave; w = wave.open('" + wav +
             "', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000); "
             "w.writeframes(bytes(2 * 96000)); w.close()\"");
  CineItem *ref = nullptr;
  ASSERT_EQ(InBlock([&] { ref = AudioCinemaLoad(scene, wav.c_str(), nullptr); }), 0);
  ASSERT_NE(ref, nullptr);
  EXPECT_STREQ(CineItemName(ref), "tone");
  CineItem *clip = CineItemReference(ref);
  ASSERT_NE(clip, nullptr);
  Cinema *audio = CineItemContext(clip);
  EXPECT_EQ(CineItemType(clip), AudioFileItemType());
  EXPECT_EQ(CinemaItemRootType(audio), (uint32_t)AudioItemType());
  EXPECT_STREQ(CinemaFileFormat(audio), "$AudioCine");
  EXPECT_EQ(CinemaHasChanged(audio), 0u);
  CineAction *setup = CineActionGetDefault(audio, 0);
  EXPECT_EQ(CineActionValue(setup, clip, CineItemLookupChannel(clip, "duration"), 0.0), 2.0);
  EXPECT_EQ(Text(setup, clip, "filename"), wav);
  EXPECT_NE(CineActionValueCust(setup, clip, CineItemLookupChannel(clip, "sound")), nullptr);
  CineItem *again = nullptr;
  ASSERT_EQ(InBlock([&] { again = AudioCinemaLoad(scene, wav.c_str(), nullptr); }), 0);
  EXPECT_EQ(again, ref);
  EXPECT_EQ(CineXRefCount(scene, nullptr), 1);
  std::string none = dir.Path("none.wav");
  KxResult code = InBlock([&] { AudioCinemaLoad(scene, none.c_str(), nullptr); });
  EXPECT_EQ(code, KXe_NOTFOUND);
  EXPECT_EQ(CineXRefCount(scene, nullptr), 1) << "nothing of the failed load stays";
}

TEST_F(ClipSceneTest, TheImageSceneSaverWritesTheEditedImage) {
  CineItem *ref = LoadImage(scene, tga);
  ASSERT_NE(ref, nullptr);
  CineItem *clip = ClipRefSubItem(ref);
  Cinema *image = CineItemContext(clip);
  CineAction *setup = CineActionGetDefault(image, 0);
  std::string out = dir.Path("out.tga");
  // The result tells the cases apart: 0 when the clip has no edited image to write, 1 in the loop
  // below once one has been set.
  EXPECT_EQ(CinemaExport(image, "$ImageCine", out.c_str(), nullptr, nullptr), 0) << "no edited image yet";
  Image edited = nullptr;
  ASSERT_EQ(Catch([&] { edited = ImageCreate(IMAGE_RGB, 2, 2); }), 0);
  ASSERT_NE(edited, nullptr);
  // The clearing matters: the script sums every pixel except (1, 1), and the test expects that sum
  // to be 0.
  ImageClear(edited);
  XObject writable = XObjectQuery(edited, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  ASSERT_NE(writable, nullptr);
  // The channels differ from each other, so swapped ones show up. Doubled they are 100, 80 and 60,
  // still within 8 bits, so no clipping hides a wrong factor.
  const uint8_t pixel[3] = {50, 40, 30};
  EXPECT_EQ(ImageSetPixel(writable, 1, 1, IMAGE_RGB, pixel), 0);
  XObjectRelease(writable);
  ASSERT_EQ(InBlock([&] { ClipImageSet(setup, clip, edited); }), 0);
  // The test gives up its own reference here; the exports below reach the image through the clip.
  XObjectRelease(edited);
  // The clip's colour space: none writes the stored pixels; the test
  // mapping doubles them on the way from the working space to the image's;
  // "(default)" takes the 8-bit default for this 8-bit image.
  struct Case {
    const char *space, *default8;
    double factor;
  } cases[] = {{"(none)", nullptr, 1}, {kHalve, nullptr, 2}, {"(default)", kHalve, 2}, {"(default)", nullptr, 1}};
  for (const Case &c : cases) {
    // Set before each export because "(default)" depends on it: with the halving space as default
    // the pixel doubles, and with no default it is written as stored.
    ColorManagementSetDefault8BitColorspace(c.default8);
    ASSERT_EQ(InBlock([&] { CineActionSetString(setup, clip, CineItemLookupChannel(clip, "colorspace"), c.space); }),
              0);
    ASSERT_EQ(CinemaExport(image, "$ImageCine", out.c_str(), nullptr, nullptr), 1) << c.space;
    // Prints six numbers: width, height, the sum of all channels outside pixel (1, 1), and that
    // pixel's three channels. An image written upside down would move the pixel and spoil both the
    // sum and the channels.
    std::vector<double> got = RunPythonOracle(
        "import sys\nfrom PIL import Image\n"
        "im = Image.open(sys.stdin.readline().strip()).convert('RGB')\n"
        "print(im.size[0]); print(im.size[1])\n"
        "print(sum(sum(p) for p in im.getdata()) - sum(im.getpixel((1, 1))))\n"
        "print(*im.getpixel((1, 1)), sep='\\n')\n",
        out + "\n");
    ASSERT_EQ(got.size(), 6u) << c.space;
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(got[2], 0) << c.space << ": the stored pixels, not the file's";
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(got[3 + i], pixel[i] * c.factor, 1.0) << c.space << " channel " << i;
  }
  // The default is not tied to this test's scene, so it is cleared for the tests that run
  // afterwards.
  ColorManagementSetDefault8BitColorspace(nullptr);
}

// Image loading through the scene services and IKxScene1: a file that
// exists loads as named; one no folder holds is found by the missing-file
// callback only when the "image" folder may be searched (mode 2 back).
class ClipImageSlotTest : public ClipSceneTest {
 protected:
  void SetUp() override {
    // The interfaces join the scene types before any scene is made.
    ASSERT_EQ(Catch([] { ASSERT_EQ(IKxItemStartup(), 1); }), 0);
    ClipSceneTest::SetUp();
    sceneObj = CinemaToExport(scene);
    XObject global = XObjectAllocate("global", nullptr, nullptr);
    ASSERT_NE(global, nullptr);
    s3 = XObjectQuery(global, GUIDLookup(IKXSCENESERVICE3_IID_TEXT));
    XObjectRelease(global);
    ASSERT_NE(s3, nullptr);
    s1 = XObjectQuery(sceneObj, GUIDLookup(IKXSCENE1_IID_TEXT));
    ASSERT_NE(s1, nullptr);
    // The callback receives this fixture as its client pointer, so TearDown has to remove it
    // before the fixture is destroyed.
    NFileSetAlternate(Alternate, this);
  }
  // Undoes SetUp in reverse: the callback goes first, then the objects held on the scene, then the
  // scene fixture, and the item interfaces last.
  void TearDown() override {
    NFileSetAlternate(nullptr, nullptr);
    // The pointers may still be null, because TearDown also runs after an assertion has ended
    // SetUp early.
    for (XObject o : {s1, s3, sceneObj})
      if (o)
        XObjectRelease(o);
    ClipSceneTest::TearDown();
    IKxItemShutdown();
  }
  // The callback answers the picture for the kind "image" only.
  static int32_t Alternate(void *client, const char *name, const char *kind, DString *path) {
    ClipImageSlotTest *t = static_cast<ClipImageSlotTest *>(client);
    // Each request is recorded before it is judged, so a test sees the skipped kinds as well as
    // the answered one. A null kind is stored as "(none)", since a string cannot be built from
    // null.
    t->asked.push_back(kind ? kind : "(none)");
    if (!kind || strcmp(kind, "image") != 0)
      return NFILE_ALT_SKIP;
    DStringSet(path, t->tga.c_str());
    return NFILE_ALT_USE;
  }
  KxResult Service(const std::string &name, XObject *clip) {
    KxResult rc = 1;
    EXPECT_EQ(InBlock([&] {
                rc = XCOM_METHOD(s3, IKXSVC3_SLOT_LOADIMAGE, IKxSvcLoadImageFunc)(s3, sceneObj, name.c_str(),
                                                                                 nullptr, clip);
              }),
              0);
    return rc;
  }
  // The mode goes in and comes back through the same pointer, so the caller needs a fresh variable
  // for each call and can compare it afterwards.
  KxResult Scene1(const std::string &name, int32_t *mode, XObject *clip) {
    KxResult rc = 1;
    EXPECT_EQ(InBlock([&] {
                rc = XCOM_METHOD(s1, 16, IKxScene1LoadImageFunc)(s1, name.c_str(), mode,
                                                                                      nullptr, clip);
              }),
              0);
    return rc;
  }
  // The file the clip object's reference loaded.
  static std::string FileOf(XObject clip) {
    CineItem *ref = clip ? (CineItem *)XObjectCastTrans(clip) : nullptr;
    Cinema *image = ref ? ClipRefSubCinema(ref) : nullptr;
    return image ? CinemaFilename(image) : "(none)";
  }

  XObject sceneObj = nullptr, s3 = nullptr, s1 = nullptr;
  std::vector<std::string> asked;
};

TEST_F(ClipImageSlotTest, ImagesLoadInPlaceOrFromTheImageFolder) {
  XObject clip = nullptr;
  EXPECT_EQ(Service(tga, &clip), 0);
  EXPECT_EQ(FileOf(clip), tga);
  XObjectRelease(clip);
  EXPECT_TRUE(asked.empty()) << "a file that exists is not searched for";

  // Neither the folder "gone" nor a file in it exists, so a picture can come only from the
  // callback, which answers with the fixture's own file.
  const std::string missing = dir.Path("gone/pic.tga");
  EXPECT_EQ(Service(missing, &clip), 0) << "found in the image folder";
  EXPECT_EQ(FileOf(clip), tga);
  XObjectRelease(clip);
  // One entry means one question: the search asks for the kind "image" once and stops at the
  // answer.
  EXPECT_EQ(asked, std::vector<std::string>{"image"});

  struct Case {
    int32_t mode;
    KxResult rc;
    int32_t modeBack;
  } cases[] = {
      {2, 0, 2},                       // found only in the "image" folder
      {1, (KxResult)0x80000017u, 1},   // the "image" folder not allowed: not found
      {0, (KxResult)0x80000017u, 0},   // not searched: the name as given
  };
  for (const Case &c : cases) {
    int32_t mode = c.mode;
    // A pointer that is not null and not valid, so the null check on failure shows the method
    // cleared its output. It is read and released only in cases that expect success, where a real
    // object has replaced it.
    clip = reinterpret_cast<XObject>(1);
    EXPECT_EQ(Scene1(missing, &mode, &clip), c.rc) << "mode " << c.mode;
    EXPECT_EQ(mode, c.modeBack) << "mode " << c.mode;
    if (c.rc == 0)
      EXPECT_EQ(FileOf(clip), tga);
    else
      EXPECT_EQ(clip, nullptr) << "mode " << c.mode;
    if (c.rc == 0)
      XObjectRelease(clip);
  }
}

}  // namespace
