// Scenes: the root scene and the list of open scenes, creation and
// destruction with undo, untitled numbering and names, tags, file names and
// formats, flux states, the repair tools, ancestors, extra data and the
// counted start-up.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/xtra.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Scenes are made one to a block, so each Create is one undo step. The tests compare Open before
// and after a change to check both membership and order.
class CinemaTest : public SceneTest {
 protected:
  Cinema *Create(uint32_t type = 0) {
    Cinema *scene = nullptr;
    EXPECT_EQ(InBlock([&] { scene = CinemaCreate(type); }), 0);
    return scene;
  }
  // A snapshot in index order, with the root scene first.
  std::vector<Cinema *> Open() {
    std::vector<Cinema *> out;
    for (uint32_t i = 0; i < CinemaCount(); i++)
      out.push_back(CinemaByIndex(i));
    return out;
  }
};

// Runs first, before any scene system has started: the naming style may be
// set then (there are no scenes whose names it changes).
TEST(CinemaBeforeStartup, TheIndexStyleCanBeSet) {
  CinemaSetIndexStyle(2);
  EXPECT_EQ(CinemaIndexStyle(), 2);
  // The style is shared by the whole process, and later tests expect names such as "untitled (3)",
  // so it goes back to 0.
  CinemaSetIndexStyle(0);
}

TEST_F(CinemaTest, TheFirstSceneMakesTheRootWhichHoldsEveryScene) {
  EXPECT_EQ(CinemaGetRoot(), nullptr);
  EventRecorder events;
  // One request makes two scenes: the root, because there is none yet, and then the scene asked
  // for. The type 3 goes to the second, and the root keeps 0.
  Cinema *a = Create(3);
  Cinema *root = CinemaGetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(CinemaFilename(root), CINE_ROOT_NAME);
  EXPECT_EQ(CinemaItemRootType(root), 0u);
  EXPECT_EQ(CinemaItemRootType(a), 3u);
  EXPECT_EQ(Open(), (std::vector<Cinema *>{root, a}));
  EXPECT_EQ(events.Codes(), (std::vector<uint32_t>{CINE_EV_SCENE_CREATED, CINE_EV_SCENE_CREATED}));
  EXPECT_EQ(events.Data(), (std::vector<void *>{root, a}));
  EXPECT_EQ(events.sceneOfDb, (std::vector<Cinema *>{root, a})) << "the port's data word";
  EXPECT_TRUE(CinemaIsTopLevel(a));
  EXPECT_FALSE(CinemaIsTopLevel(root));
  EXPECT_EQ(CinemaRoot(), root);
  // The root's making is not undone with the block that made it.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Open(), std::vector<Cinema *>{root});
  // All bits set is the answer for a scene that is not in the list.
  EXPECT_EQ(CinemaIndex(a), 0xFFFFFFFFu);
}

TEST_F(CinemaTest, TheListFindsScenesByIndexAndFileName) {
  Cinema *a = Create();
  Cinema *b = Create();
  Cinema *c = Create();
  // The root takes index 0, so a, b and c stand at 1, 2 and 3 and the count is 4.
  EXPECT_EQ(CinemaCount(), 4u);
  EXPECT_EQ(CinemaByIndex(2), b);
  EXPECT_EQ(CinemaIndex(c), 3u);
  EXPECT_EQ(InBlock([&] {
              CinemaSetFilename(a, "/tmp/shot.ovx");
              CinemaSetFilename(c, "/tmp/shot.ovx");
            }),
            0);
  EXPECT_EQ(CinemaByFilename("/tmp/shot.ovx", nullptr), a);
  // Two scenes may carry the same file name. The second argument is the scene to search after, so
  // passing the last match finds the next one.
  EXPECT_EQ(CinemaByFilename("/tmp/shot.ovx", a), c);
  EXPECT_EQ(CinemaByFilename("/tmp/other.ovx", nullptr), nullptr);
  EXPECT_EQ(CinemaByFilename(nullptr, nullptr), nullptr);
}

// A free callback of a scene slot tells when the record is freed.
int gScenesFreed = 0;
void SceneValueFreed(void *, void *) { gScenesFreed++; }

TEST_F(CinemaTest, DestructionIsUndoneInPlaceAndFreesOnlyWithTheHistory) {
  Cinema *a = Create();
  Cinema *b = Create();
  Cinema *c = Create();
  Xtra *slot = nullptr;
  ASSERT_EQ(Catch([&] { slot = CinemaAllocXtraF(nullptr, 8, SceneValueFreed, nullptr); }), 0);
  // Only b gets a value in the slot, so the counter rises only when the record of b is freed.
  ASSERT_EQ(Catch([&] { XtraGetAlloc(slot, b); }), 0);
  gScenesFreed = 0;
  EventRecorder events;
  events.Watch(b);
  EXPECT_EQ(InBlock([&] { CinemaDestroy(b); }), 0);
  EXPECT_EQ(events.Codes(), std::vector<uint32_t>{CINE_EV_SCENE_DESTROYED});
  EXPECT_EQ(events.Codes(false), std::vector<uint32_t>{CINE_EV_SCENE_DESTROYED});
  EXPECT_EQ(CinemaIndex(b), 0xFFFFFFFFu);
  EXPECT_FALSE(CinemaIsTopLevel(b));
  events.Clear();
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(events.Codes(), std::vector<uint32_t>{CINE_EV_SCENE_CREATED});
  // Comparing the whole list shows that b returns between a and c and is not added at the end.
  EXPECT_EQ(Open(), (std::vector<Cinema *>{CinemaGetRoot(), a, b, c})) << "back at its place";
  EXPECT_TRUE(CinemaIsTopLevel(b));
  events.Clear();
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(events.Codes(), std::vector<uint32_t>{CINE_EV_SCENE_DESTROYED});
  // Out of the list is not yet freed: the history still needs the record to undo the destruction.
  EXPECT_EQ(gScenesFreed, 0);
  // The watch ends first, because clearing the history frees b.
  events.Unwatch(b);
  UndoSysClear();
  EXPECT_EQ(gScenesFreed, 1) << "freed when the history let go";
  XtraFree(slot);
}

TEST_F(CinemaTest, DestroyingTwiceIsIgnored) {
  Cinema *a = Create();
  EventRecorder events;
  EXPECT_EQ(InBlock([&] {
              // Setting the flag by hand imitates a destruction already under way, during which a
              // second call must do nothing. It is cleared again so that a later destruction of
              // this scene is not ignored too.
              a->destroying = 1;
              CinemaDestroy(a);
              a->destroying = 0;
            }),
            0);
  EXPECT_TRUE(events.events.empty());
  EXPECT_NE(CinemaIndex(a), 0xFFFFFFFFu);
}

TEST_F(CinemaTest, UntitledScenesAreNumberedAndNamed) {
  Cinema *s1 = Create();
  Cinema *s2 = Create();
  Cinema *s3 = Create();
  // Number 1 is shown without an index, so the first scene is plain "untitled" and the third is
  // "untitled (3)".
  EXPECT_STREQ(CinemaFriendlyFilename(s1, 0), "untitled");
  EXPECT_STREQ(CinemaFriendlyFilename(s3, 0), "untitled (3)");
  Cinema *s4 = Create();
  EXPECT_STREQ(CinemaFriendlyFilename(s4, 0), "untitled (4)");
  // A named scene no longer counts; the highest untitled number does.
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(s2, "/data/shots/castle.v2.ovx"); }), 0);
  EXPECT_STREQ(CinemaFriendlyFilename(s2, 0), "castle.v2.ovx");
  // Flag 2 drops only the last extension, so the earlier dot in "castle.v2" stays.
  EXPECT_STREQ(CinemaFriendlyFilename(s2, 2), "castle.v2");
  // Number 2 is free again but is not reused: the highest number in use is 4, so the next scene
  // gets 5.
  EXPECT_STREQ(CinemaFriendlyFilename(Create(), 0), "untitled (5)");
  // The untitled name is copied, not kept.
  char name[16] = "Unnamed";
  CinemaDefineStrings(name);
  strcpy(name, "XXXXXXX");
  EXPECT_STREQ(CinemaFriendlyFilename(s1, 0), "Unnamed");
  // Null puts the built-in name back, also for scenes that exist already, since the name is put
  // together on each request.
  CinemaDefineStrings(nullptr);
  EXPECT_STREQ(CinemaFriendlyFilename(s1, 0), "untitled");
  // Flag 1: "*" while changed.
  EXPECT_EQ(InBlock([&] { CinemaChanged(s1, 1); }), 0);
  EXPECT_STREQ(CinemaFriendlyFilename(s1, 1), "untitled*");
  EXPECT_EQ(s1->changedLast, -1) << "asking resets the last reported state";
}

TEST_F(CinemaTest, IndexStylesAppendAndRemoveIndexes) {
  DString ds;
  DStringInit(&ds);
  // text is the name with its index, and alone is the index part by itself. Index 1 adds nothing,
  // so its alone is empty.
  struct Case {
    int32_t style;
    const char *name;
    int32_t index;
    const char *text;
    const char *alone;
  };
  const Case cases[] = {
      {0, "Cube", 1, "Cube", ""},        {0, "Cube", 2, "Cube (2)", " (2)"},
      {1, "Cube", 12, "Cube(12)", "(12)"}, {2, "Cube", 3, "Cube 3", " 3"},
      {3, "Cube", 2, "Cube_2", "_2"},    {4, "Cube", 7, "Cube7", "7"},
  };
  for (const Case &c : cases) {
    CinemaSetIndexStyle(c.style);
    EXPECT_EQ(CinemaIndexStyle(), c.style);
    // The same string is used for all the cases, so the expected text also shows that each call
    // replaces the old contents and does not add to them.
    ASSERT_EQ(Catch([&] { CinemaAppendIndexDS(&ds, c.name, c.index); }), 0);
    EXPECT_STREQ(DStringString(&ds), c.text);
    char buffer[32];
    EXPECT_STREQ(CinemaAppendIndexRaw(buffer, c.index), c.alone);
    EXPECT_EQ(CinemaAppendIndex(c.name, c.index, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
  DStringFree(&ds);
  char tiny[4];
  // "Cube (2)" needs 9 bytes with its terminator and the buffer has 4. The answer is null, and no
  // failure reaches the caller.
  EXPECT_EQ(CinemaAppendIndex("Cube", 2, tiny, sizeof tiny), nullptr) << "too short: absorbed";
  // A style outside 0 to 4 changes nothing.
  CinemaSetIndexStyle(3);
  CinemaSetIndexStyle(7);
  CinemaSetIndexStyle(-1);
  EXPECT_EQ(CinemaIndexStyle(), 3);
  CinemaSetIndexStyle(0);

  // Pairs of input and expected result. An index counts only at the end, so "x(2)z" stays whole.
  // "A1" loses its digit without any separator, "ab)" loses a lone bracket, and the two bytes of a
  // UTF-8 letter are kept.
  const char *const removals[][2] = {
      {"Cube 12", "Cube"}, {"Box (3)", "Box"}, {"Mesh_2", "Mesh"},   {"Shape", "Shape"},
      {"Light 10", "Light"}, {"Mesh", "Mesh"}, {"A1", "A"},          {"ab)", "ab"},
      {"Sky.", "Sky."},    {"x(2)z", "x(2)z"}, {"\xc3\xa9 4", "\xc3\xa9"}, {"", ""},
  };
  for (const auto &r : removals) {
    char text[32];
    // The text goes into a writable buffer, because removing an index must not touch the string
    // literals of the table.
    strcpy(text, r[0]);
    EXPECT_STREQ(CinemaRemoveIndex(text), r[1]) << r[0];
  }
}

TEST_F(CinemaTest, TagsStaySortedAndChangeUndoably) {
  Cinema *a = Create();
  // As a signed number high would be negative and sort before low. The order is unsigned, so low
  // has index 0 although high was set first.
  const uint32_t high = 0xF0000001u, low = 0x41424344u;  // unsigned order
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(CinemaSetTag(a, high, "high"), 1);
              EXPECT_EQ(CinemaSetTag(a, low, "low"), 1);
              EXPECT_EQ(CinemaSetTag(a, 0x12345678u, nullptr), 1);  // missing: nothing
            }),
            0);
  ASSERT_EQ(CinemaNumTags(a), 2);
  const char *value = nullptr;
  EXPECT_EQ(CinemaTagByIndex(a, 0, &value), low);
  EXPECT_STREQ(value, "low");
  EXPECT_EQ(CinemaTagByIndex(a, 1, nullptr), high);
  // One value is replaced and one tag is removed by a null value, both in one block, so the single
  // undo below must restore both.
  EXPECT_EQ(InBlock([&] {
              CinemaSetTag(a, low, "lower");
              CinemaSetTag(a, high, nullptr);
            }),
            0);
  EXPECT_STREQ(CinemaGetTag(a, low), "lower");
  EXPECT_EQ(CinemaGetTag(a, high), nullptr);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(CinemaGetTag(a, low), "low");
  EXPECT_STREQ(CinemaGetTag(a, high), "high");
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CinemaNumTags(a), 0);
  // An index outside 0 .. count-1 reads nothing and writes nothing.
  const char *untouched = "untouched";
  EXPECT_EQ(CinemaTagByIndex(a, -1, &untouched), 0u);
  EXPECT_EQ(CinemaTagByIndex(a, 0, &untouched), 0u);
  // With an index this large, multiplying by an element size of 4 or more no longer fits in 32
  // bits, so the range has to be checked before any offset is formed.
  EXPECT_EQ(CinemaTagByIndex(a, 1 << 30, &untouched), 0u);
  EXPECT_STREQ(untouched, "untouched");
  // Without a block the edit is made at once (nothing to undo).
  EXPECT_EQ(CinemaSetTag(a, low, "direct"), 1);
  EXPECT_STREQ(CinemaGetTag(a, low), "direct");
}

TEST_F(CinemaTest, FileNamesSendEventsAndKeepTheDate) {
  Cinema *a = Create();
  char path[] = "/tmp/orvan-scene-XXXXXX";
  // The date comes from the file on disk, so a real file is needed. Its contents do not matter,
  // and the descriptor is closed at once.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EventRecorder events;
  events.Watch(a);
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(a, path); }), 0);
  EXPECT_EQ(events.Codes(false), std::vector<uint32_t>{CINE_EV_SCENE_FILE});
  EXPECT_STREQ(CinemaFilename(a), path);
  ASSERT_NE(CinemaFileDate(a), nullptr);
  EXPECT_EQ(strlen(CinemaFileDate(a)), 19u) << CinemaFileDate(a);
  // Undo and redo send the event after the change.
  EXPECT_EQ(UndoSysUndo(0), 1);
  // The scene had no name before, so undo returns it to null and not to an empty string.
  EXPECT_EQ(CinemaFilename(a), nullptr);
  // The list of events is not cleared in this test, so its size grows by one for each real change
  // of name: 1, 2, then 3.
  EXPECT_EQ(events.Codes(false).size(), 2u);
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_STREQ(CinemaFilename(a), path);
  EXPECT_EQ(events.Codes(false).size(), 3u);
  // The same name again only refreshes the date: no event.
  unlink(path);
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(a, path); }), 0);
  EXPECT_EQ(events.Codes(false).size(), 3u);
  EXPECT_EQ(CinemaFileDate(a), nullptr) << "the file is gone";
  // A null name clears the date.
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(a, nullptr); }), 0);
  EXPECT_EQ(CinemaFileDate(a), nullptr);
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(a, "/nonexistent/none.ovx"); }), 0);
  // A name whose file does not exist is accepted all the same; it just has no date.
  EXPECT_EQ(CinemaFileDate(a), nullptr);
}

// Never has to deliver a saver: the test needs only the registered name and its tags, so it
// returns null.
XObject NoSaver(void *, Server *) { return nullptr; }

TEST_F(CinemaTest, FileFormatsRenameTheExtension) {
  // The description "Test Scene" is the name of the format, and the dosType tag supplies the
  // extension its files get.
  ASSERT_EQ(Catch([] {
              Server *saver = HostAddBuiltIn("saver", "Test Scene", NoSaver, nullptr);
              HostAddTag(saver, "saver.outClass", "scene");
              HostAddTag(saver, "saver.dosType", "tsc");
            }),
            0);
  Settle();
  Cinema *a = Create();
  EXPECT_STREQ(CinemaFileFormat(a), "$Cinema");
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(a, "/data/castle.ovx"); }), 0);
  EXPECT_EQ(InBlock([&] { CinemaSetFileFormat(a, "Test Scene"); }), 0);
  EXPECT_STREQ(CinemaFileFormat(a), "Test Scene");
  // Only the extension changes, from ovx to tsc; the directory and the base name stay.
  EXPECT_STREQ(CinemaFilename(a), "/data/castle.tsc");
  {
    EventRecorder events;
    events.Watch(a);
    EXPECT_EQ(InBlock([&] { CinemaSetFileFormat(a, "Test Scene"); }), 0);
    EXPECT_TRUE(events.events.empty()) << "the current format changes nothing";
  }
  // A name longer than 1000 characters keeps its extension.
  std::string longName = "/" + std::string(1001, 'n') + ".ovx";
  // The format goes back to "$Cinema" first, because setting the current format again does nothing
  // and the long name would not be tried. That name has 1 + 1001 + 4 = 1006 characters.
  EXPECT_EQ(InBlock([&] {
              CinemaSetFileFormat(a, "$Cinema");
              CinemaSetFilename(a, longName.c_str());
              CinemaSetFileFormat(a, "Test Scene");
            }),
            0);
  EXPECT_EQ(CinemaFilename(a), longName);
  // The default format is copied into new scenes, and is itself a copy.
  char format[16] = "Test Scene";
  CinemaSetDefaultFormat(format);
  // Overwriting the caller's buffer would spoil the next scene's format if only the pointer had
  // been kept.
  strcpy(format, "garbage");
  EXPECT_STREQ(CinemaFileFormat(Create()), "Test Scene");
  CinemaSetDefaultFormat(nullptr);
  EXPECT_STREQ(CinemaDefaultFormat(), "$Cinema");
}

TEST_F(CinemaTest, FluxStatesAndTheRepairTools) {
  Cinema *a = Create();
  EXPECT_EQ(CinemaInFlux(a), 0);
  EventRecorder events;
  // The answer is 0 at rest, 1 inside a batch or while remodeling, and 2 while loading. Loading
  // wins over an open batch, and the begin and end events must pair up to reach 0 again.
  EXPECT_EQ(InBlock([&] {
              Cinema_OutEvent(a, CINE_EV_BATCH_BEGIN, a);
              EXPECT_EQ(CinemaInFlux(a), 1);
              CinemaSetLoading(a, 1);
              EXPECT_EQ(CinemaInFlux(a), 2);
              CinemaSetLoading(a, 0);
              Cinema_OutEvent(a, CINE_EV_BATCH_END, a);
            }),
            0);
  EXPECT_EQ(CinemaInFlux(a), 0);
  CinemaSetRemodeling(a, 1);
  EXPECT_TRUE(CinemaIsRemodeling(a));
  EXPECT_EQ(CinemaInFlux(a), 1);
  CinemaSetRemodeling(a, 0);
  EXPECT_EQ(events.Codes().back(), CINE_EV_REMODEL_END);
  // A quiet scene sends nothing, but its batch depth still follows.
  events.Clear();
  CinemaSetQuiet(a, 1);
  EXPECT_EQ(Cinema_QuietEvent(a), 1u);
  // This batch is left open on purpose: its depth of 1 is what the repair tool has to find and
  // reset below.
  EXPECT_EQ(InBlock([&] { Cinema_OutEvent(a, CINE_EV_BATCH_BEGIN, a); }), 0);
  EXPECT_EQ(a->batchDepth, 1);
  EXPECT_TRUE(events.events.empty());
  CinemaSetQuiet(a, 0);
  // The repair tools report what they reset.
  a->enumDepth = 2;
  a->remodeling = 1;
  // The reporter is passed as a lambda that captures nothing, so it can reach only static data. A
  // static list keeps its contents when the test is repeated, so it is cleared first.
  static std::vector<std::string> reports;
  reports.clear();
  {
    DbCapture capture(1);
    CinemaResetEnumStacks([](const char *title, const char *headline, const char *text) {
      reports.push_back(std::string(title) + "|" + headline + "|" + (text ? text : "-"));
    });
    EXPECT_TRUE(capture.contains("unbalanced enum stacks 2"));
  }
  // enumDepth is the index of the top entry and -1 when empty, so a value of 2 means 3 enumerators
  // left. The reports come in the order enumeration, batch, remodeling, and "-" marks a null text.
  std::vector<std::string> expect = {
      "DEBUG INFO|Cinema enumeration stack unbalanced!|3 enumerators left allocated in untitled.\n",
      "DEBUG INFO|inFlux reset|-", "DEBUG INFO|remodeling reset|-"};
  EXPECT_EQ(reports, expect);
  EXPECT_EQ(a->enumDepth, -1);
  EXPECT_EQ(a->batchDepth, 0);
  // Spoiled again for the second tool, which clears the batch depth and the remodeling state.
  a->batchDepth = 3;
  a->remodeling = 1;
  CinemaResetInFlux();
  EXPECT_EQ(CinemaInFlux(a), 0);
}

// Registrations made by hand: a containment cycle between two scenes.
CineSubCinemaRegistration *Register(Cinema *parent, Cinema *sub) {
  // Zero-filled, so the fields that are not set here start as null or 0. The registration goes
  // into two lists, one on each scene, and stays allocated until Unregister.
  auto *reg = static_cast<CineSubCinemaRegistration *>(calloc(1, sizeof(CineSubCinemaRegistration)));
  reg->parent = parent;
  reg->sub = sub;
  EXPECT_EQ(Catch([&] {
              OrdAppend(&parent->subRegs, reg);
              OrdAppend(&sub->parentRegs, reg);
            }),
            0);
  return reg;
}

void Unregister(CineSubCinemaRegistration *reg) {
  // Taken out of both lists before it is freed, or the scenes would be left with a pointer to
  // freed memory.
  OrdRemoveElt(&reg->parent->subRegs, reg);
  OrdRemoveElt(&reg->sub->parentRegs, reg);
  free(reg);
}

TEST_F(CinemaTest, AncestorsComeInOrderAndACycleIsReported) {
  Cinema *a = Create();
  Cinema *b = Create();
  Cinema *c = Create();
  Cinema *root = CinemaGetRoot();
  // c inside b inside a (and all held by the root).
  CineSubCinemaRegistration *ab = Register(a, b);
  CineSubCinemaRegistration *bc = Register(b, c);
  // The value 5 is a marker. An event sent to c must set it to -1 on the ancestors, which shows
  // below that a, b and the root were all reached.
  a->channelCount = b->channelCount = root->channelCount = 5;
  // Sending an event makes c work out its ancestors, which are read afterwards. The end event
  // keeps the batch depth balanced.
  EXPECT_EQ(InBlock([&] { Cinema_OutEvent(c, CINE_EV_BATCH_BEGIN, c); }), 0);
  Cinema_OutEvent(c, CINE_EV_BATCH_END, c);
  std::vector<Cinema *> order((Cinema **)c->ancestors.elements,
                              (Cinema **)c->ancestors.elements + c->ancestors.count);
  // Outermost first: each scene comes after the ones that hold it.
  EXPECT_EQ(order, (std::vector<Cinema *>{root, a, b}));
  EXPECT_EQ(a->channelCount, -1);
  EXPECT_EQ(b->channelCount, -1);
  EXPECT_EQ(root->channelCount, -1);
  Unregister(bc);
  Unregister(ab);
  // a inside b inside a: no scene can come first; reported, not endless.
  // (A registration made through the scene core renews every cache; these
  // are made by hand, so the scene is new to the cache.)
  Cinema *d = Create();
  CineSubCinemaRegistration *ad = Register(a, d);
  CineSubCinemaRegistration *da = Register(d, a);
  // The capture starts before the event, because the cycle is reported while the ancestors are
  // being worked out.
  DbCapture capture(1);
  EXPECT_EQ(InBlock([&] { Cinema_OutEvent(d, CINE_EV_BATCH_BEGIN, d); }), 0);
  Cinema_OutEvent(d, CINE_EV_BATCH_END, d);
  EXPECT_TRUE(capture.contains("scenes contain each other in a cycle")) << capture.text();
  // In a cycle the scene is its own ancestor, so d is counted too, but each scene is listed once.
  EXPECT_EQ(d->ancestors.count, 3u) << "root, a and d itself";
  Unregister(da);
  Unregister(ad);
}

TEST_F(CinemaTest, CleanupDestroysEveryOpenScene) {
  Create();
  Create();
  Cinema *root = CinemaGetRoot();
  // Recorded, the clean-up can be undone: the root comes back as the root.
  EXPECT_EQ(InBlock([] { CinemaCleanup(); }), 0);
  EXPECT_EQ(CinemaCount(), 0u);
  EXPECT_EQ(CinemaGetRoot(), nullptr);
  EXPECT_EQ(UndoSysUndo(0), 1);
  // The two scenes made above and the root make 3. One undo brings them all back, as they were
  // destroyed in one block.
  EXPECT_EQ(CinemaCount(), 3u);
  EXPECT_EQ(CinemaGetRoot(), root);
  EXPECT_EQ(CinemaRoot(), root);
  // With undo suspended nothing is recorded, so this clean-up is final and needs no block around
  // it.
  UndoSuspendBegin();
  EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
  UndoSuspendEnd();
  EXPECT_EQ(CinemaCount(), 0u);
  EXPECT_EQ(CinemaGetRoot(), nullptr);
}

TEST_F(CinemaTest, StartUpIsCountedAndIndependentScenesStandApart) {
  // The scene core is already running, so this only raises the count, and the shutdown that
  // follows only lowers it. Scenes can still be made afterwards.
  ASSERT_EQ(CinemaStartup(), 1);
  CinemaShutdown();
  Cinema *a = Create();
  EventRecorder events;
  Cinema *solo = nullptr;
  EXPECT_EQ(Catch([&] { solo = CinemaCreateIndependent(2); }), 0);
  EXPECT_TRUE(CinemaIsIndependent(solo));
  EXPECT_FALSE(CinemaIsIndependent(a));
  // The root and scene a existed before the recorder, so the single event belongs to the
  // independent scene. It is announced like any other, although it never enters the list.
  EXPECT_EQ(events.Codes(), std::vector<uint32_t>{CINE_EV_SCENE_CREATED});
  EXPECT_EQ(CinemaIndex(solo), 0xFFFFFFFFu);
  EXPECT_FALSE(CinemaIsTopLevel(solo));
  EXPECT_EQ(CinemaLoadFlags(a), 0u);
  EXPECT_EQ(CinemaSetupState(a), 0) << "edit's first parent is the scene action";
  EXPECT_NE(CineGetActionData(a), nullptr);
  XObject object = CinemaToExport(a);
  EXPECT_EQ(object, CinemaAsXObject(a));
  EXPECT_EQ(XObjectCastTrans(object), a);
  // The exported object carries a reference that the caller must release.
  XObjectRelease(object);
}

}  // namespace

namespace {

// Scene code belongs to the thread that started the scene core.
TEST(CinemaThreadTest, SceneCodeOffItsThreadEndsTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process, which starts its own scene core on its main thread and
  // then calls in from another. The process must leave by a normal exit with status 10; if the
  // call came back, the statement would run to its end and the test would fail.
  EXPECT_EXIT(
      {
        EnsureCkptBlock();
        UndoSysStartup();
        CinemaStartup();
        std::thread other = EngineThread([] { CinemaRoot(); });
        other.join();
      },
      ::testing::ExitedWithCode(10), "");
#endif
}

}  // namespace
