// Scene jobs: dispatch by kind, the frames and eyes of the pending list, the
// calls to the job and the statistics file of each pass.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <brevik/afile.h>
#include <brevik/image.h>
#include <brevik/log.h>
#include <brevik/undo.h>
#include <brevik/units.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/nla2.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "headless.h"
#include "recordjob.h"

namespace {

// Each case works inside its scratch folder, so that nothing a job writes by a relative
// name (a frame folder left empty) lands in the folder the tests were started from.
class SceneJobTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_NE(getcwd(startFolder, sizeof startFolder), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(Start(client));
    funcs = RenderServiceFuncs();
    RenderSetFrameDir(dir.path().c_str());
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult made = Catch([&] {
      scene = CinemaCreate(0);
      render = CineItemCreate(scene, RenderPolyType());
      // A frame renders only with an output; this one has no file name, so nothing is saved.
      CineItemSetParent(CineItemCreate(scene, CineLookupType("renderOutput")), render, -1);
    });
    UndoBlock_End();
    ASSERT_EQ(made, 0);
    ASSERT_NE(render, nullptr);
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    job.item = CineItemToExport(render);
    job.action = CineActionName(setup);
    // Small frames: the job flow is under test here, not the pixels.
    SetInt("resX", 32);
    SetInt("resY", 24);
  }
  void TearDown() override {
    XObjectRelease(job.item);
    job.item = nullptr;
    SessionTest::TearDown();
    if (startFolder[0])
      EXPECT_EQ(chdir(startFolder), 0);
  }
  void SetInt(const char *name, int32_t value, CineItem *on = nullptr) {
    on = on ? on : render;
    int32_t channel = CineItemLookupChannel(on, name);
    ASSERT_GE(channel, 0) << name;
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult set = Catch([&] { CineActionSetValueInt(setup, on, channel, value, 0.0, 0x100); });
    UndoBlock_End();
    ASSERT_EQ(set, 0);
  }
  char startFolder[PATH_MAX] = "";
  const RenderJobFuncs *funcs = nullptr;
  Cinema *scene = nullptr;
  CineItem *render = nullptr;
  CineAction *setup = nullptr;
  RecordingJob job;
};

std::vector<std::string> FrameCalls(std::initializer_list<int> frames, const char *eyes) {
  std::vector<std::string> out{"RenderBegin"};
  for (int f : frames)
    for (const char *e = eyes; *e; e++) {
      std::string eye = *e == 'M' ? "255" : *e == 'L' ? "0" : "1";
      out.push_back("FrameBegin " + std::to_string(f));
      out.push_back("PassBegin " + std::to_string(f) + " 0 " + eye);
      out.push_back("PassEnd " + std::to_string(f) + " 0 " + eye);
      out.push_back("FrameEnd " + std::to_string(f));
    }
  out.push_back("RenderEnd");
  return out;
}

TEST_F(SceneJobTest, AnAnimationRendersEachFrameBetweenBeginAndEnd) {
  SetInt("first", 1);
  SetInt("last", 3);
  SetInt("step", 1);
  job.kind = 1;
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  EXPECT_EQ(job.calls, FrameCalls({1, 2, 3}, "M"));
}

TEST_F(SceneJobTest, TheRenderLogHasOneEntryPerJobWithEachFramesStatistics) {
  SetInt("first", 1);
  SetInt("last", 3);
  SetInt("step", 1);
  job.kind = 1;
  LogSubSystem log = LogSubSystemLookup("render");
  ASSERT_NE(log, nullptr);
  const uint32_t before = LogSubSystemEntryCount(log);
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  ASSERT_EQ(LogSubSystemEntryCount(log), before + 1);
  LogEntry entry = LogSubSystemPeekEntryByIndex(log, before);
  // The message table has no texts in this runtime: the keys stand, the numbers follow.
  EXPECT_STREQ(LogEntryMessage(entry), "RenderFrameRange 1 3 1");
  ASSERT_EQ(LogEntryChildCount(entry), 3u);
  for (uint32_t f = 0; f < 3; f++) {
    LogEntry frame = LogEntryPeekChildByIndex(entry, f);
    EXPECT_EQ(std::string(LogEntryMessage(frame)), "FrameMonoStat " + std::to_string(f + 1));
    ASSERT_EQ(LogEntryChildCount(frame), 4u);
    const std::string time = LogEntryMessage(LogEntryPeekChildByIndex(frame, 0));
    EXPECT_EQ(time.rfind("TimeStat ", 0), 0u) << time;
    EXPECT_EQ(time.back(), 's') << time;
    LogEntry settings = LogEntryPeekChildByIndex(frame, 1);
    EXPECT_STREQ(LogEntryMessage(settings), "SettingsStat");
    ASSERT_EQ(LogEntryChildCount(settings), 3u);
    EXPECT_STREQ(LogEntryMessage(LogEntryPeekChildByIndex(settings, 0)), "FrameSizeStat 32 x 24");
    struct Group {
      const char *title;
      std::vector<const char *> keys;
    } groups[] = {
        {"GeometryStat", {"SurfacesStat", "SegmentsStat", "VerticesStat", "PolygonsStat", "NodesStat"}},
        {"MemoryStat", {"GeoCacheStat", "LightCacheStat", "IrradCacheStat", "BucketStat", "FrameStat"}},
    };
    for (uint32_t g = 0; g < 2; g++) {
      LogEntry group = LogEntryPeekChildByIndex(frame, 2 + g);
      EXPECT_STREQ(LogEntryMessage(group), groups[g].title);
      ASSERT_EQ(LogEntryChildCount(group), groups[g].keys.size());
      for (uint32_t k = 0; k < groups[g].keys.size(); k++) {
        const std::string line = LogEntryMessage(LogEntryPeekChildByIndex(group, k));
        EXPECT_EQ(line.rfind(std::string(groups[g].keys[k]) + " ", 0), 0u) << line;
      }
    }
    // The memory of the frame: 32 x 24 pixels of the output's floats, in kilobytes.
    const std::string frameMemory =
        LogEntryMessage(LogEntryPeekChildByIndex(LogEntryPeekChildByIndex(frame, 3), 4));
    EXPECT_NE(frameMemory.find(" KB"), std::string::npos) << frameMemory;
  }
  XObjectRelease(log);
}

TEST_F(SceneJobTest, TheIrradianceCacheIsSavedAtTheFramesEndOnlyWhenAskedWithAFile) {
  struct Case {
    int32_t enable;
    const char *file;
    bool saved;
  } cases[] = {{1, "cache.irr", true}, {0, "cache.irr", false}, {1, "", false}};
  for (const Case &c : cases) {
    SetInt("irrSEnable", c.enable);
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    ASSERT_EQ(Catch([&] {
                CineActionSetString(setup, render, CineItemLookupChannel(render, "irrSName"), c.file);
              }),
              0);
    UndoBlock_End();
    job.kind = 0;
    job.statuses.clear();
    ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
    const auto at = std::find(job.statuses.begin(), job.statuses.end(), "savingIrradianceCache");
    EXPECT_EQ(at != job.statuses.end(), c.saved) << c.enable << " '" << c.file << "'";
    // After the pass: the save comes once the frame's buckets are rendered.
    if (at != job.statuses.end())
      EXPECT_NE(std::find(job.statuses.begin(), at, "rendering"), at);
  }
}

TEST_F(SceneJobTest, StereoCamerasRenderEachFrameForTheirEyes) {
  CineItem *camera = nullptr;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] { camera = CineItemCreate(scene, 6); }), 0);
  UndoBlock_End();
  ASSERT_NE(camera, nullptr);
  SetInt("first", 1);
  SetInt("last", 3);
  SetInt("step", 1);
  SetInt("stereo", 1, camera);
  struct Case {
    int32_t eye;  // the camera's "stereoEye": the stereo mode is eye + 1
    const char *eyes;
  } cases[] = {{0, "L"}, {1, "R"}, {2, "LR"}};
  for (const Case &c : cases) {
    SetInt("stereoEye", c.eye, camera);
    RecordingJob animation;
    animation.kind = 1;
    animation.item = job.item;
    animation.action = job.action;
    EXPECT_EQ(funcs->RSrv_Start(animation.Object()), 0);
    EXPECT_EQ(animation.calls, FrameCalls({1, 2, 3}, c.eyes)) << c.eye;
  }
}

// Four members of which two are enabled: passes 0 and 1, named after the enabled members,
// and the stale files of passes 0 to 2 go.
TEST_F(SceneJobTest, APassGroupRendersEachOfItsEnabledPassesByName) {
  ASSERT_EQ(NLA2Startup(), 1);
  struct Stop {
    ~Stop() { NLA2Shutdown(); }
  } stop;
  CineItem *group = nullptr;
  std::vector<CineItem *> clips;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] {
              group = CineItemCreate(scene, 1);
              GroupSetType(group, 3);
              CineItemSetName(group, "passes");
              for (int i = 0; i < 4; i++) {
                CineItem *clip = CineItemCreate(scene, CineLookupType("actionclip"));
                CineItemSetName(clip, ("pass" + std::to_string(i)).c_str());
                GroupAddItem(group, clip);
                clips.push_back(clip);
              }
              ActionClipSetEnabled(clips[0], 0);
              ActionClipSetEnabled(clips[2], 0);
            }),
            0);
  UndoBlock_End();
  ASSERT_NE(group, nullptr);
  // Only an action clip without the disabled tag is enabled.
  EXPECT_EQ(ActionClipIsEnabled(clips[1]), 1);
  EXPECT_EQ(ActionClipIsEnabled(clips[0]), 0);
  EXPECT_EQ(ActionClipIsEnabled(group), 0);
  EXPECT_EQ(ActionClipIsEnabled(nullptr), 0);
  job.passGroup = "passes";
  job.storeIndex = 9;
  for (const char *name : {"frame0009-pass0000.tmp", "frame0009-pass0002.tmp", "frame0009-pass0003.tmp"})
    WriteWholeFile(dir.Path(name), "stale");
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  std::vector<std::string> passes;
  for (const std::string &call : job.calls)
    if (call.rfind("PassBegin", 0) == 0)
      passes.push_back(call);
  const std::vector<std::string> expected = {"PassBegin 0 0 255 " + std::string(CineItemUniqueName(clips[1])),
                                             "PassBegin 0 1 255 " + std::string(CineItemUniqueName(clips[3]))};
  EXPECT_EQ(passes, expected);
  EXPECT_EQ(ActionClipGetActive(group), clips[3]);  // each pass made its clip the active one
  // A rendered pass stores its frame again in place of the stale file.
  EXPECT_EQ(ReadWholeFile(dir.Path("frame0009-pass0000.tmp")).substr(0, 4), "KXFB");
  EXPECT_TRUE(ReadWholeFile(dir.Path("frame0009-pass0002.tmp")).empty());
  EXPECT_EQ(ReadWholeFile(dir.Path("frame0009-pass0003.tmp")), "stale");
}

TEST_F(SceneJobTest, ASingleFrameIsTheJobTimeInFrames) {
  double saved = TimeGlobalFPS();
  TimeGlobalSetFPS(25.0);
  job.kind = 0;
  job.time = 1.02;  // 25.5 frames: the nearest integer, halves away from zero
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  EXPECT_EQ(job.calls, FrameCalls({26}, "M"));
  job.calls.clear();
  job.timeNotImplemented = true;  // the scene's current time, 0
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  EXPECT_EQ(job.calls, FrameCalls({0}, "M"));
  TimeGlobalSetFPS(saved);
}

TEST_F(SceneJobTest, KindsOutsideTheTableAndMissingPartsFail) {
  struct Case {
    uint32_t kind;
    bool kindFails, noItem;
    const char *action;
    KxResult code;
  } cases[] = {
      {6, false, false, nullptr, (KxResult)0x80000015u},
      {0, true, false, nullptr, (KxResult)0x80000015u},
      {0, false, true, nullptr, (KxResult)0x80000000u},
      {0, false, false, "no such action", (KxResult)0x80000000u},
  };
  uint32_t clients = MeshFeatureNumClients(1);
  for (const Case &c : cases) {
    RecordingJob other;
    other.kind = c.kind;
    other.kindFails = c.kindFails;
    other.item = c.noItem ? nullptr : job.item;
    other.action = c.action ? c.action : job.action;
    EXPECT_EQ(funcs->RSrv_Start(other.Object()), c.code) << c.kind;
    EXPECT_TRUE(other.calls.empty());
    EXPECT_EQ(other.refs, 1);
    EXPECT_EQ(MeshFeatureNumClients(1), clients);  // the job's feature client went
  }
}

TEST_F(SceneJobTest, StalePassFilesOfTheFrameAreDeletedFirst) {
  job.kind = 0;
  job.storeIndex = 7;
  // One pass renders: the files of passes 0 and 1 go, pass 2's stays; pass 0 is stored anew.
  for (const char *name : {"frame0007-pass0000.tmp", "frame0007-pass0001.tmp",
                           "frame0007-pass0002.tmp", "frame0008-pass0000.tmp"})
    WriteWholeFile(dir.Path(name), "stale");
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  EXPECT_EQ(ReadWholeFile(dir.Path("frame0007-pass0000.tmp")).substr(0, 4), "KXFB");
  EXPECT_TRUE(ReadWholeFile(dir.Path("frame0007-pass0001.tmp")).empty());
  EXPECT_EQ(ReadWholeFile(dir.Path("frame0007-pass0002.tmp")), "stale");
  EXPECT_EQ(ReadWholeFile(dir.Path("frame0008-pass0000.tmp")), "stale");
}

TEST_F(SceneJobTest, EachPassStoresAStatisticsFileThatXmlToolsRead) {
  job.kind = 0;
  job.storeIndex = 4;
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  DString path;
  DStringInit(&path);
  ASSERT_EQ(funcs->RSrv_FramePath(4, -1, &path), 0);
  std::string file = std::string(path.buffer) + "-stats.xml";
  DStringFree(&path);
  std::string command = "xmllint --noout '" + file + "' 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << file;
  std::string py = "/usr/bin/python3 -c \"import xml.etree.ElementTree as E; "
                   "r = E.parse('" + file + "').getroot(); print(r.tag)\" > '" +
                   dir.Path("tag.txt") + "'";
  ASSERT_EQ(system(py.c_str()), 0);
  EXPECT_FALSE(ReadWholeFile(dir.Path("tag.txt")).empty());
}

}  // namespace

namespace {

// A job that asks to abort at its first progress report: the frame ends aborted, the job
// is told, and nothing is saved or stored.
TEST_F(SceneJobTest, AJobAskingToAbortEndsTheFrameWithNothingStored) {
  job.abortAtProgress = 1;
  job.storeIndex = 5;
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), (KxResult)0x80000007u);
  EXPECT_NE(std::find(job.calls.begin(), job.calls.end(), "NotifyAbort"), job.calls.end());
  EXPECT_GE(job.progressReports, 1);
  EXPECT_NE(access(dir.Path("frame0005-pass0000.tmp").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Buckets kept in bucket files: a frame whose bucket files are written ends
// the job with 0 and leaves the data file of each bucket; one whose bucket
// file cannot be written (a folder in the way of its name, or a folder the
// job may not write, which root may) ends the job with a failure code.
TEST_F(SceneJobTest, ABucketFileThatCannotBeWrittenFailsTheJob) {
  SetInt("bktWrite", 1);
  SetInt("bucketX", 16);
  SetInt("bucketY", 16);
  const std::string buckets = dir.Path("buckets");
  struct Case {
    const char *name;
    int blocked;  // 0 writable, 1 a folder at bucket (0, 1)'s name, 2 read-only folder
  } cases[] = {{"writable", 0}, {"a folder in the way", 1}, {"read-only", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.blocked == 2 && geteuid() == 0)
      continue;  // root writes into read-only folders
    RemoveTree(buckets);
    ASSERT_EQ(mkdir(buckets.c_str(), 0755), 0);
    RenderSetBucketDir(buckets.c_str());
    if (c.blocked == 1)
      ASSERT_EQ(mkdir((buckets + "/bkt0000000000000001.tmp").c_str(), 0755), 0);
    if (c.blocked == 2)
      ASSERT_EQ(chmod(buckets.c_str(), 0555), 0);
    RecordingJob run;
    run.item = job.item;
    run.action = job.action;
    const KxResult rc = funcs->RSrv_Start(run.Object());
    chmod(buckets.c_str(), 0755);
    RenderSetBucketDir(nullptr);
    if (c.blocked) {
      EXPECT_TRUE(KX_FAILED(rc)) << std::hex << rc;
    } else {
      EXPECT_EQ(rc, 0);
      for (const char *name : {"bkt0000000000000000.tmp", "bkt0000000000000001.tmp", "bkt0000000000010001.tmp"})
        EXPECT_EQ(access((buckets + "/" + name).c_str(), F_OK), 0) << name;
    }
    run.item = nullptr;
  }
  RemoveTree(buckets);
}

}  // namespace

namespace {

// Bake jobs whose values cannot be read end before anything is set up: a
// bake without its UV map, a layer bake without a target layer or without
// a target image.
TEST_F(SceneJobTest, BakeJobsWithoutTheirValuesFail) {
  struct Case {
    uint32_t kind;
    bool uvMap, layer, image;
  } cases[] = {{4, false, false, false}, {5, true, false, true}, {5, true, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " map " << c.uvMap << " layer " << c.layer
                                    << " image " << c.image);
    RecordingJob bake;
    bake.kind = c.kind;
    bake.item = job.item;
    bake.action = job.action;
    bake.bakeUVMap = c.uvMap ? "Texture" : "";
    bake.bakeEffect = "shade.color";
    bake.bakeLayer = c.layer ? job.item : nullptr;
    Image image = nullptr;
    if (c.image)
      ASSERT_EQ(Catch([&] { image = ImageCreate(IMAGE_RGBAFP, 4, 4); }), 0);
    bake.bakeImage = (XObject)image;
    EXPECT_EQ(funcs->RSrv_Start(bake.Object()), (KxResult)0x80000000u);
    EXPECT_TRUE(bake.calls.empty());
    XObjectRelease((XObject)image);
    bake.item = bake.bakeLayer = bake.bakeImage = nullptr;
  }
}

}  // namespace
