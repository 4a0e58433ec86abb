// Annotations and snapshots: attachments found by type (a snapshot is its
// own camera, a bookmark its own bookmark, locators matched exactly),
// created once and linked in the "annotation" graph, nothing for items
// without a note; snapshot clips replaced and cleared; one snapshot group;
// a sketch mesh under each new shot.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <talmor/clip.h>

#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class AnnotTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    // The item types annotations use, with their fixed codes (the mesh
    // type stands in for the mesh items' own).
    clip = DefineType("aClip", 2);
    loc = DefineType("aLocator", 3);
    mesh = DefineType("aMesh", 4, loc);
    camera = DefineType("aCamera", 6, loc);
    groupLoc = DefineType("aGroupLocator", 17, loc);
    audio = DefineType("audioClip");
    folder = DefineType("imageFolder", 0, clip);
    ASSERT_TRUE(clip == 2 && loc == 3 && mesh == 4 && camera == 6 && groupLoc == 17);
    ASSERT_GT(audio, 0);
    ASSERT_EQ(Catch([] { CinemaGraphDefault("annotation", CINE_GRAPH_ITEMS | CINE_GRAPH_NOCOPY); }), 0);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }
  CineItem *Make(int32_t type, const char *note = nullptr, const char *text = nullptr) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] {
                item = CineItemCreate(scene, type);
                if (note)
                  CineItemSetTag(item, ANNOT_TAG_NOTE, note);
                if (text)
                  CineItemSetTag(item, ANNOT_TAG_NTXT, text);
              }),
              0);
    return item;
  }
  HyGraph *Graph() { return AnnotationHyGraph(scene); }
  int32_t clip = 0, loc = 0, mesh = 0, camera = 0, groupLoc = 0, audio = 0, folder = 0;
  Cinema *scene = nullptr;
};

using Lookup = CineItem *(*)(CineItem *, int32_t);

TEST_F(AnnotTest, AttachmentsAreFoundByTypeAndMadeOnceWhenAsked) {
  CineItem *note = Make(loc, "note", "look here");
  EXPECT_EQ(CineItemIsAnnotation(note), 1);
  EXPECT_STREQ(AnnotationType(note), "note");
  EXPECT_STREQ(AnnotationText(note), "look here");
  struct Case {
    const char *what;
    Lookup lookup;
    int32_t type;
  } cases[] = {
      {"camera", AnnotationCamera, camera}, {"bookmark", AnnotationBookmark, loc},
      {"clip", AnnotationClip, clip},       {"mesh", AnnotationMesh, mesh},
      {"audio", AnnotationAudio, audio},
  };
  for (const Case &c : cases) {
    int32_t before = CineItemCount(scene, -1);
    CineItem *made = nullptr, *again = nullptr;
    EXPECT_EQ(c.lookup(note, 0), nullptr) << c.what;
    ASSERT_EQ(InBlock([&] {
                made = c.lookup(note, 1);
                again = c.lookup(note, 1);
              }),
              0);
    ASSERT_NE(made, nullptr) << c.what;
    EXPECT_EQ(again, made) << c.what << ": made once";
    EXPECT_EQ(CineItemCount(scene, -1), before + 1) << c.what;
    EXPECT_EQ(CineItemType(made), c.type) << c.what;
    EXPECT_GE(HyGraphFwdTest(Graph(), note, made), 0) << c.what << ": linked from the annotation";
    EXPECT_EQ(CineItemParentAnnotation(made), note) << c.what;
    EXPECT_EQ(CineItemIsAnnotationChild(made), 1) << c.what;
    EXPECT_EQ(c.lookup(note, 0), made) << c.what;
  }
  // Locators match exactly: the camera (a kind of locator) was no bookmark.
  CineItem *bookmark = AnnotationBookmark(note, 0);
  EXPECT_EQ(CineItemType(bookmark), loc);
  EXPECT_NE(bookmark, AnnotationCamera(note, 0));

  // An item without a note has no attachments, asked to make one or not.
  CineItem *plain = Make(loc);
  int32_t before = CineItemCount(scene, -1);
  for (const Case &c : cases) {
    CineItem *got = reinterpret_cast<CineItem *>(1);
    ASSERT_EQ(InBlock([&] { got = c.lookup(plain, 1); }), 0);
    EXPECT_EQ(got, nullptr) << c.what;
  }
  EXPECT_EQ(CineItemCount(scene, -1), before);
  EXPECT_EQ(CineItemIsAnnotation(plain), 0);
  EXPECT_EQ(AnnotationType(plain), nullptr);
  // A link from an item without a note makes no annotation child.
  CineItem *linked = Make(mesh);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphAddLink(Graph(), plain, linked), 0); }), 0);
  EXPECT_EQ(CineItemParentAnnotation(linked), plain);
  EXPECT_EQ(CineItemIsAnnotationChild(linked), 0);
  EXPECT_EQ(CineItemIsAnnotationChild(nullptr), 0);
}

TEST_F(AnnotTest, SnapshotsAndBookmarksAreTheirOwnCameraAndBookmark) {
  CineItem *shot = Make(camera, "snapshot");
  CineItem *mark = Make(loc, "bookmark");
  int32_t before = CineItemCount(scene, -1);
  EXPECT_EQ(AnnotationCamera(shot, 1), shot);
  EXPECT_EQ(AnnotationBookmark(mark, 1), mark);
  EXPECT_EQ(CineItemCount(scene, -1), before) << "nothing made";
  // A bookmark's camera and a snapshot's bookmark are attachments as usual.
  EXPECT_EQ(AnnotationCamera(mark, 0), nullptr);
  EXPECT_EQ(AnnotationBookmark(shot, 0), nullptr);
  // Counting and walking: only items with a note, with their texts.
  Make(loc);
  Make(camera, "note", "text");
  EXPECT_EQ(AnnotationCount(scene), 3);
  std::vector<std::string> seen;
  AnnotationEnumerateItem(
      scene,
      [](CineItem *, void *data, const char *note, const char *text) -> int32_t {
        static_cast<std::vector<std::string> *>(data)->push_back(std::string(note) + "/" + (text ? text : "-"));
        return 1;  // not used: the walk goes on
      },
      &seen);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"bookmark/-", "note/text", "snapshot/-"}));
  EXPECT_EQ(AnnotationCount(nullptr), 0);
}

TEST_F(AnnotTest, SnapshotClipIsReplacedAndCleared) {
  CineItem *shot = nullptr;
  ASSERT_EQ(InBlock([&] { shot = SnapshotCreate(scene, nullptr, nullptr); }), 0);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(CineItemType(shot), camera) << "a new camera without a source";
  EXPECT_STREQ(AnnotationType(shot), "snapshot");
  CineItem *first = Make(clip), *second = Make(clip), *other = Make(mesh);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphAddLink(Graph(), shot, other), 0); }), 0);
  EXPECT_EQ(SnapshotClip(shot), nullptr);
  ASSERT_EQ(InBlock([&] { SnapshotSetClip(shot, first); }), 0);
  EXPECT_EQ(SnapshotClip(shot), first);
  ASSERT_EQ(InBlock([&] { SnapshotSetClip(shot, second); }), 0);
  EXPECT_EQ(SnapshotClip(shot), second);
  EXPECT_LT(HyGraphFwdTest(Graph(), shot, first), 0) << "the first clip's link went";
  ASSERT_EQ(InBlock([&] { SnapshotSetClip(shot, nullptr); }), 0);
  EXPECT_EQ(SnapshotClip(shot), nullptr);
  EXPECT_GE(HyGraphFwdTest(Graph(), shot, other), 0) << "other attachments stay";
  SnapshotSetClip(nullptr, first);  // nothing

  // A copy of a source under a parent, appended to its children.
  CineItem *source = Make(camera), *parent = Make(loc), *older = Make(loc);
  ASSERT_EQ(InBlock([&] { CineItemSetName(source, "View"); CineItemSetParent(older, parent, -1); }), 0);
  CineItem *copy = nullptr;
  ASSERT_EQ(InBlock([&] { copy = SnapshotCreate(scene, parent, source); }), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  EXPECT_STREQ(CineItemName(copy), "View");
  EXPECT_STREQ(AnnotationType(copy), "snapshot");
  EXPECT_EQ(AnnotationType(source), nullptr) << "the source stays as it was";
  EXPECT_EQ(CineItemParent(copy), parent);
  EXPECT_EQ(CineSubItemIndex(scene, parent, copy), 1) << "after the older child";
}

TEST_F(AnnotTest, OneSnapshotGroupHoldsShotsWithASketch) {
  CineItem *group = nullptr, *again = nullptr;
  ASSERT_EQ(InBlock([&] {
              group = SnapshotGroupLookup(scene);
              again = SnapshotGroupLookup(scene);
            }),
            0);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(again, group);
  EXPECT_EQ(CineItemType(group), groupLoc);
  EXPECT_STREQ(CineItemName(group), "Snapshots");
  EXPECT_STREQ(CineItemGetTag(group, CLIP_TAG_CUE), "CameraSnapshotGroup");
  EXPECT_EQ(CineItemCount(scene, groupLoc), 1);
  // The last marked one wins; unmarked group locators do not count.
  CineItem *later = Make(groupLoc);
  EXPECT_EQ(SnapshotGroupLookup(scene), group);
  ASSERT_EQ(InBlock([&] { CineItemSetTag(later, CLIP_TAG_CUE, "CameraSnapshotGroup"); }), 0);
  EXPECT_EQ(SnapshotGroupLookup(scene), later);
  // The image folder of snapshots, its own kind.
  CineItem *images = nullptr;
  ASSERT_EQ(InBlock([&] { images = SnapshotImageFolderLookup(scene); }), 0);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(CineItemType(images), folder);
  EXPECT_EQ(SnapshotImageFolderLookup(scene), images);

  CineItem *shot = nullptr;
  ASSERT_EQ(InBlock([&] { shot = SnapshotGroupAddShot(group, nullptr); }), 0);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(CineItemParent(shot), group);
  EXPECT_EQ(AnnotationCamera(shot, 0), shot);
  CineItem *sketch = AnnotationMesh(shot, 0);
  ASSERT_NE(sketch, nullptr);
  EXPECT_EQ(CineItemType(sketch), mesh);
  EXPECT_STREQ(CineItemName(sketch), "sketch");
  EXPECT_EQ(CineItemParent(sketch), shot);
  EXPECT_EQ(SnapshotGroupAddShot(nullptr, nullptr), nullptr);
  // Undo takes the shot and its sketch away again.
  int32_t count = CineItemCount(scene, -1);
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CineItemCount(scene, -1), count - 2);
}

}  // namespace
