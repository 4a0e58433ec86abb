// Scene jobs: dispatch by kind, the frames and eyes of the pending list, the
// calls to the job and the statistics file of each pass.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <brevik/afile.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/log.h>
#include <brevik/matrix4.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/strm.h>
#include <brevik/undo.h>
#include <brevik/units.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/nla2.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>
#include <visor/visor.h>

#include "faultinject.h"
#include "headless.h"
#include "plugsupport.h"
#include "recordjob.h"

namespace {

// The process's worker settings, put back as they were when it goes.
struct WorkerSettingsKept {
  int32_t autoThreads = RenderAutoThreads(), threads = RenderThreads();
  ~WorkerSettingsKept() {
    RenderSetThreads(threads);
    RenderSetAutoThreads(autoThreads);
  }
};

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
    if (startFolder[0]) {
      EXPECT_EQ(chdir(startFolder), 0);
    }
  }
  void SetInt(const char *name, int32_t value, CineItem *on = nullptr) {
    Set(name, on, [&](CineItem *item, int32_t channel) {
      CineActionSetValueInt(setup, item, channel, value, 0.0, 0x100);
    });
  }
  void SetFloat(const char *name, double value, CineItem *on = nullptr) {
    Set(name, on, [&](CineItem *item, int32_t channel) {
      CineActionSetValue(setup, item, channel, value, 0.0, 0x100);
    });
  }
  // Stores a constant of the channel name of on (the render item when null) with write.
  void Set(const char *name, CineItem *on, const std::function<void(CineItem *, int32_t)> &write) {
    on = on ? on : render;
    int32_t channel = CineItemLookupChannel(on, name);
    ASSERT_GE(channel, 0) << name;
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult set = Catch([&] { write(on, channel); });
    UndoBlock_End();
    ASSERT_EQ(set, 0);
  }
  // The process's threads once a first job (frames 1 to 1, 2 workers set by hand) has made
  // its lasting pools (freelance workers and the like) and its pass's workers, joined, are off
  // the task list; later jobs of the case render frames from 1 in steps of 1.
  int32_t ThreadsAfterAFirstJob() {
    RenderSetAutoThreads(0);
    job.kind = 1;
    SetInt("first", 1);
    SetInt("step", 1);
    RenderSetThreads(2);
    SetInt("last", 1);
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ProcessThreads();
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
    if (at != job.statuses.end()) {
      EXPECT_NE(std::find(job.statuses.begin(), at, "rendering"), at);
    }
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

// A layered save of a scene job goes where its path reads: a ".." climbs out of a folder
// that need not be there and is not made, and the missing folder after it is made.  A path
// that is the scene's own file fails the job before a frame renders and leaves the file as it
// was.
TEST_F(SceneJobTest, ALayeredSaveGoesWhereItsPathReadsAndNeverOverTheSceneFile) {
  ASSERT_NE(AddTestModule("exrsaver", ProgramDir() + "/testmodules/exrsaver.so"), nullptr);
  ASSERT_GE(SaverFormatIndex(LAYEREDIMAGE_ALIAS, "exrlayers"), 0);
  job.outputFormat = "exrlayers";
  job.outputPath = dir.Path("none/../layers/shot");
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  const std::string file = dir.Path("layers/shot0000.exr");
  ASSERT_EQ(RenderSavedCount(), 1);
  EXPECT_EQ(std::string(RenderSavedPath(0)), file);
  EXPECT_EQ(ReadWholeFile(file).substr(0, 4), "v/1\x01");  // OpenEXR's magic number
  struct stat st;
  EXPECT_NE(stat(dir.Path("none").c_str(), &st), 0) << "a folder the path climbs out of is not made";

  // The scene read from that file: its save there fails, the file keeps every byte.
  WriteWholeFile(file, "the scene");
  ASSERT_EQ(Catch([&] { CinemaSetFilename(scene, dir.Path("layers/../layers/./shot0000.exr").c_str()); }), 0);
  job.outputPath = dir.Path("layers/shot");
  job.calls.clear();
  funcs->RSrv_Start(job.Object());
  EXPECT_EQ(std::count(job.calls.begin(), job.calls.end(), "FrameBegin 0"), 0);
  EXPECT_NE(RenderSaveStatus(), 0);
  EXPECT_NE(std::string(RenderSaveMessage()).find("\"" + file + "\", the scene file itself"), std::string::npos)
      << RenderSaveMessage();
  EXPECT_EQ(RenderSavedCount(), 0);
  EXPECT_EQ(ReadWholeFile(file), "the scene");
}

TEST_F(SceneJobTest, KindsOutsideTheTableAndMissingPartsFail) {
  struct Case {
    uint32_t kind;
    bool kindFails, noItem;
    const char *action;
    KxResult code;
    int32_t turntableFrames = 8;  // -2: the job fails to answer
    bool timeFails = false;
  } cases[] = {
      {6, false, false, nullptr, (KxResult)0x80000015u},
      {0, true, false, nullptr, (KxResult)0x80000015u},
      {0, false, true, nullptr, (KxResult)0x80000000u},
      {0, false, false, "no such action", (KxResult)0x80000000u},
      {2, false, true, nullptr, (KxResult)0x80000000u},
      {3, false, false, "no such action", (KxResult)0x80000000u},
      {2, false, false, nullptr, (KxResult)0x80000000u, -2},
      {3, false, false, nullptr, (KxResult)0x80000000u, 8, true},
  };
  uint32_t clients = MeshFeatureNumClients(1);
  for (const Case &c : cases) {
    RecordingJob other;
    other.kind = c.kind;
    other.kindFails = c.kindFails;
    other.item = c.noItem ? nullptr : job.item;
    other.action = c.action ? c.action : job.action;
    other.turntableFrames = c.turntableFrames;
    other.timeFails = c.timeFails;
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

// Kits held by threads (a thread's stack, crash filter stack and checkpoint block, see
// brevik/mt.h), and the kit mappings made so far.
int32_t KitsHeld(int32_t *mappings = nullptr) {
  MTKitStats s;
  MTKitGetStatsForTest(&s);
  if (mappings)
    *mappings = s.mappings;
  return s.made - s.free;
}

// The workers of a frame pass start in its time sample's set-up and end with the pass: as
// every frame's pass begins (before it queues a bucket) the process has the job's worker count
// of threads beside those it had before the job, whatever count the job before it had, and
// none outlives its job, also when the render stops during a set-up (its pass never runs).
// Each worker runs on a kit of its own, which it gives back with the pass, and a job with no
// more workers than an earlier one maps no kit.
TEST_F(SceneJobTest, EachPassStartsItsOwnWorkersInItsSetUpAndNoneOutlivesTheJob) {
  const WorkerSettingsKept kept;
  const int32_t before = ThreadsAfterAFirstJob();
  const int32_t held = KitsHeld();
  int32_t most = 2;
  const struct {
    int32_t workers, frames;
    bool stopInSetUp;
  } cases[] = {{3, 2, false}, {5, 1, false}, {4, 2, true}, {1, 2, false}, {6, 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.frames << " frames"
                                    << (c.stopInSetUp ? ", stopped in the set-up" : ""));
    RenderSetThreads(c.workers);
    // (the setting is clamped to the processors the process may run on)
    const int32_t workers = RenderThreads();
    SetInt("last", c.frames);
    std::vector<int32_t> extra, kits;
    int32_t mapped = 0;
    KitsHeld(&mapped);
    job.atStatus = [&](const char *key) {
      if (c.stopInSetUp && strcmp(key, "initGeometryCache") == 0)
        RenderAbort(1);
      if (strcmp(key, "rendering") != 0)
        return;
      // (a pass's workers that were just joined may still be listed a moment)
      extra.push_back(ProcessThreadsSettled(before + workers) - before);
      kits.push_back(KitsHeld() - held);
    };
    const KxResult rc = funcs->RSrv_Start(job.Object());
    job.atStatus = nullptr;
    if (!c.stopInSetUp) {
      EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(extra, std::vector<int32_t>(c.stopInSetUp ? 0 : c.frames, workers));
    EXPECT_EQ(kits, std::vector<int32_t>(c.stopInSetUp ? 0 : c.frames, workers));
    EXPECT_EQ(ProcessThreadsSettled(before), before);
    int32_t mappedAfter = 0;
    EXPECT_EQ(KitsHeld(&mappedAfter), held) << "kits not given back at the pass's end";
    if (workers < most) {
      EXPECT_EQ(mappedAfter, mapped) << "kits mapped again";
    }
    most = std::max(most, workers);
  }
}

// The workers of a frame pass start while its time sample's caches are built: between the
// geometry and the volume caches the process reaches the job's worker count of threads more.
// A raise in the caches' build, with those workers starting or started, fails the frame with
// its code; every worker ends (none left, no hang) and nothing leaks (the sanitised build's
// leak check at exit), whether the raise comes straight after the geometry or once all the
// workers are up.
TEST_F(SceneJobTest, WorkersStartWhileTheCachesAreBuiltAndARaiseThereEndsThemAll) {
  const WorkerSettingsKept kept;
  const int32_t before = ThreadsAfterAFirstJob();
  const struct {
    int32_t workers;
    const char *raiseAt;  // the status key whose call raises, null: none
  } cases[] = {{6, nullptr}, {6, "initLightCache"}, {9, "initVolumeCache"}, {1, "initLightCache"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, raise at "
                                    << (c.raiseAt ? c.raiseAt : "none"));
    RenderSetThreads(c.workers);
    const int32_t workers = RenderThreads();  // (clamped to the processors the process has)
    int32_t upInSetUp = -1;
    job.atStatus = [&](const char *key) {
      if (strcmp(key, "initVolumeCache") == 0) {
        // (the starter may still be making them: wait a little for the count)
        int32_t n = ProcessThreads();
        for (int i = 0; i < 200 && n < before + workers; i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          n = ProcessThreads();
        }
        upInSetUp = n - before;
      }
      // A failure raised from the job's status call, as the caches' build would raise it.
      if (c.raiseAt && strcmp(key, c.raiseAt) == 0)
        CkptRecover(KXe_NOTFOUND);
    };
    const KxResult rc = funcs->RSrv_Start(job.Object());
    job.atStatus = nullptr;
    if (c.raiseAt) {
      EXPECT_EQ(rc, KXe_NOTFOUND);
    } else {
      EXPECT_EQ(rc, 0);
    }
    if (!c.raiseAt || strcmp(c.raiseAt, "initLightCache") != 0) {
      EXPECT_GE(upInSetUp, workers);
    }
    EXPECT_EQ(ProcessThreadsSettled(before), before);
  }
}

// A pass's workers each end as soon as they find its bucket list empty, not at the job
// thread's first poll (63 ms after its first progress report in the pass): with one bucket
// more than workers, the last bucket to begin is held on its worker until every other worker
// has ended, which they do well before that poll.  So the pass's end joins only the workers
// still on their last buckets.  Every bucket still begins.
TEST_F(SceneJobTest, WorkersEndOnceTheBucketListIsEmptyNotAtTheFirstPoll) {
  const WorkerSettingsKept kept;
  const int32_t before = ThreadsAfterAFirstJob();
  using Clock = std::chrono::steady_clock;
  const struct {
    int32_t workers, bucketX, bucketY;  // a 32x24 frame: one bucket more than workers
  } cases[] = {{3, 16, 12}, {5, 11, 12}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers");
    RenderSetThreads(c.workers);
    SetInt("bucketX", c.bucketX);
    SetInt("bucketY", c.bucketY);
    std::atomic<int32_t> begun{0};
    // (the status and the progress reports come on the job thread, the bucket's begin on its
    // worker, which the job joins before it returns)
    Clock::time_point firstReport{}, ended{};
    bool rendering = false, reported = false, othersEnded = false;
    job.atStatus = [&](const char *key) { rendering = rendering || strcmp(key, "rendering") == 0; };
    job.atProgress = [&] {
      if (rendering && !reported) {
        reported = true;
        firstReport = Clock::now();
      }
    };
    job.atBucketBegin = [&](int32_t, int32_t) {
      if (begun.fetch_add(1) + 1 != c.workers + 1)
        return;
      const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
      while (!(othersEnded = ProcessThreads() == before + 1) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ended = Clock::now();
    };
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
    job.atStatus = nullptr;
    job.atProgress = nullptr;
    job.atBucketBegin = nullptr;
    EXPECT_EQ(begun.load(), c.workers + 1);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(othersEnded) << "the other workers did not end while the last bucket was held";
    const double ms = std::chrono::duration<double, std::milli>(ended - firstReport).count();
    EXPECT_LT(ms, 63.0) << "the other workers ended only at the first poll";
    EXPECT_EQ(ProcessThreadsSettled(before), before);
  }
}

}  // namespace

// ---- Turntable and movie jobs --------------------------------------------------------------------

namespace {

// A component object answering one interface (iid) through slots 3 and up of methods; it
// counts its references.
struct TestObject {
  XObjectPair pair;
  XCOMMethod methods[16] = {};
  const char *iid;
  int32_t refs = 0;
  static TestObject *Of(XObject o) { return static_cast<TestObject *>(o->instance); }
  static KxResult Query(XObject o, const GUID *iid, XObject *out) {
    *out = nullptr;
    if (GUIDCompare(iid, GUIDLookup(Of(o)->iid)) != 0)
      return KXe_NOINTERFACE;
    Of(o)->refs++;
    *out = o;
    return 0;
  }
  static int32_t AddRef(XObject o) { return ++Of(o)->refs; }
  static int32_t Release(XObject o) { return --Of(o)->refs; }
  explicit TestObject(const char *interfaceId) : iid(interfaceId) {
    methods[0] = reinterpret_cast<XCOMMethod>(Query);
    methods[1] = reinterpret_cast<XCOMMethod>(AddRef);
    methods[2] = reinterpret_cast<XCOMMethod>(Release);
    pair = {methods, this};
  }
};

// A "movie" server's instance that notes its calls.
struct TestMovie : TestObject {
  std::vector<std::string> calls;
  static TestMovie *M(XObject o) { return static_cast<TestMovie *>(Of(o)); }
  TestMovie() : TestObject(MOVIE_IID_TEXT) {
    methods[MOVIE_SLOT_OPEN] = reinterpret_cast<XCOMMethod>(+[](XObject o, const char *path, int32_t w, int32_t h) {
      M(o)->calls.push_back("open " + std::string(path) + " " + std::to_string(w) + " " + std::to_string(h));
      return (KxResult)0;
    });
    methods[MOVIE_SLOT_FRAMERATE] = reinterpret_cast<XCOMMethod>(+[](XObject o, int32_t rate) {
      M(o)->calls.push_back("rate " + std::to_string(rate));
      return (KxResult)0;
    });
    methods[MOVIE_SLOT_ADDFRAME] = reinterpret_cast<XCOMMethod>(+[](XObject o, Image image) {
      M(o)->calls.push_back("frame " + std::to_string(ImageWidth(image)) + " " + std::to_string(ImageHeight(image)));
      return (KxResult)0;
    });
    methods[MOVIE_SLOT_CLOSE] = reinterpret_cast<XCOMMethod>(+[](XObject o) {
      M(o)->calls.push_back("close");
      return (KxResult)0;
    });
    methods[MOVIE_SLOT_TIMING] = reinterpret_cast<XCOMMethod>(+[](XObject o, XObject timing) {
      M(o)->calls.push_back(timing ? "timing" : "timing null");
      return (KxResult)0;
    });
  }
};

// A progress monitor whose step report number abortAt (from 1) answers 0x80000007.
struct TestMonitor : TestObject {
  uint32_t total = 0;
  int32_t steps = 0, abortAt = -1;
  static TestMonitor *M(XObject o) { return static_cast<TestMonitor *>(Of(o)); }
  TestMonitor() : TestObject(LOGMONITOR_IID_TEXT) {
    methods[STRM_MONITOR_SLOT_TOTAL] = reinterpret_cast<XCOMMethod>(+[](XObject o, uint32_t n) {
      M(o)->total = n;
      return (KxResult)0;
    });
    methods[STRM_MONITOR_SLOT_STEP] = reinterpret_cast<XCOMMethod>(+[](XObject o, uint32_t n) {
      TestMonitor *m = M(o);
      m->steps += (int32_t)n;
      return m->steps == m->abortAt ? (KxResult)0x80000007u : (KxResult)0;
    });
  }
};

const double kCameraAt[3] = {1, 2, 5}, kCameraBack[3] = {0, 0.6, 0.8};

class TurntableTest : public SceneJobTest {
 protected:
  void SetUp() override {
    SceneJobTest::SetUp();
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    EXPECT_EQ(Catch([&] { camera = CineItemCreate(scene, 6); }), 0);
    UndoBlock_End();
    ASSERT_NE(camera, nullptr);
    // As a scene loader places it: at (1, 2, 5), looking down along (0, -0.6, -0.8), its
    // X axis along world X (row-vector matrices: row i is the image of axis i).
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    EXPECT_EQ(Catch([&] {
                Matrix4 *rot = (Matrix4 *)CineActionWriteCustom(setup, camera, XFRM_CHAN_WROT);
                Matrix4 *at = (Matrix4 *)CineActionWriteCustom(setup, camera, XFRM_CHAN_WPOS);
                Matrix4Ident(rot);
                Matrix4Ident(at);
                const double x[3] = {1, 0, 0}, y[3] = {0, 0.8, -0.6}, z[3] = {0, 0.6, 0.8};
                for (int k = 0; k < 3; k++) {
                  rot->m[0][k] = x[k], rot->m[1][k] = y[k], rot->m[2][k] = z[k];
                  at->m[3][k] = kCameraAt[k];
                }
              }),
              0);
    UndoBlock_End();
    job.kind = 2;
    // One worker: the steps are many and their pixels do not matter here.
    autoThreads = RenderAutoThreads();
    threads = RenderThreads();
    RenderSetAutoThreads(0);
    RenderSetThreads(1);
    // The camera of every step, once its turn is applied (the geometry cache comes next).
    job.atStatus = [this](const char *key) {
      const RenderSettings *s = RSrvSettingsForTest();
      if (strcmp(key, "initGeometryCache") != 0 || !s)
        return;
      Camera c;
      for (int k = 0; k < 3; k++) {
        c.pos[k] = s->cameraPos[0][k];
        c.back[k] = s->cameraOrient[0].m[k][2];
        c.forward[k] = s->viewForward[k];
      }
      upAxis = s->upAxis;
      cameras.push_back(c);
    };
  }
  void TearDown() override {
    RenderSetThreads(threads);
    RenderSetAutoThreads(autoThreads);
    SceneJobTest::TearDown();
  }
  int32_t Steps() const {
    return (int32_t)std::count(job.calls.begin(), job.calls.end(), "FrameEnd 0");
  }
  struct Camera {
    double pos[3], back[3], forward[3];
  };
  CineItem *camera = nullptr;
  std::vector<Camera> cameras;
  int32_t upAxis = -1;
  int32_t autoThreads = 1, threads = 1;
};

// v turned by angle about the axis (1 +y, 2 +z), right-handed.
void TurnAbout(int32_t axis, const double v[3], double angle, double out[3]) {
  const int i = axis == 1 ? 2 : 0, j = axis == 1 ? 0 : 1;  // (z, x) about y, (x, y) about z
  out[axis] = v[axis];
  out[i] = cos(angle) * v[i] - sin(angle) * v[j];
  out[j] = sin(angle) * v[i] + cos(angle) * v[j];
}

// Step k views from the camera turned by 2 pi k / steps about the scene's up axis through the
// pivot the camera's target distance ahead of it; a job without a count (or with none) turns
// in 30 steps of 12 degrees.  Every step is one frame and pass of the job's frame.  A kind-3
// job turns the geometry instead: its camera stays.
TEST_F(TurntableTest, EachStepTurnsTheCameraAboutThePivotAhead) {
  CineItem *sceneItem = nullptr;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] { sceneItem = CineItemCreate(scene, CineLookupType("scene")); }), 0);
  UndoBlock_End();
  ASSERT_NE(sceneItem, nullptr);
  struct Case {
    int32_t asked;  // -1: the job does not implement GetTurntableFrames
    double target;
    int32_t up;     // the scene's up axis
    int32_t steps;
    uint32_t kind = 2;  // 3: the geometry turns, the camera stays
  } cases[] = {{8, 2.5, 1, 8},  {8, 6.0, 1, 8}, {8, 2.5, 2, 8},
               {-1, 3.0, 1, 30}, {0, 3.0, 1, 30}, {3, 3.0, 2, 3}, {4, 3.0, 1, 4, 3}};
  for (const Case &c : cases) {
    job.kind = c.kind;
    SetFloat("target", c.target, camera);
    SetInt("upAxis", c.up, sceneItem);
    job.turntableFrames = c.asked;
    job.calls.clear();
    cameras.clear();
    ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0) << c.asked;
    ASSERT_EQ(upAxis, c.up);
    EXPECT_EQ(Steps(), c.steps) << c.asked;
    ASSERT_EQ(cameras.size(), (size_t)c.steps) << c.asked;
    EXPECT_EQ(job.calls.front(), "RenderBegin");
    EXPECT_EQ(job.calls[1], "FrameBegin 0");
    EXPECT_EQ(job.calls[2], "PassBegin 0 0 0");
    EXPECT_EQ(job.calls.back(), "RenderEnd");
    const Camera &first = cameras[0];
    for (int k = 0; k < 3; k++) {
      ASSERT_NEAR(first.pos[k], kCameraAt[k], 1e-5);
      ASSERT_NEAR(first.back[k], kCameraBack[k], 1e-5);
    }
    double pivot[3];
    for (int k = 0; k < 3; k++)
      pivot[k] = first.pos[k] - c.target * first.back[k];
    for (int32_t step = 0; step < c.steps; step++) {
      const double angle = c.kind == 3 ? 0.0 : 2 * M_PI * step / c.steps;
      double offset[3], pos[3], forward[3];
      for (int k = 0; k < 3; k++)
        offset[k] = first.pos[k] - pivot[k];
      TurnAbout(c.up, offset, angle, pos);
      TurnAbout(c.up, first.forward, angle, forward);
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(cameras[step].pos[k], pivot[k] + pos[k], 1e-5) << c.asked << " step " << step << " " << k;
        EXPECT_NEAR(cameras[step].forward[k], forward[k], 1e-5) << c.asked << " step " << step << " " << k;
      }
    }
  }
}

// Each step saves its outputs numbered by the step: eight Targa files, 0 to 7, that PIL reads.
TEST_F(TurntableTest, EachStepSavesItsOutputsNumberedByTheStep) {
  job.turntableFrames = 8;
  job.outputPath = dir.Path("spin");
  job.outputFormat = "$Targa";
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  const std::string files = RunCommand(
      "cd '" + dir.path() + "' && /usr/bin/python3 -c 'import glob\nfrom PIL import Image\n"
      "print(\" \".join(\"%s:%s:%dx%d\" % ((f, Image.open(f).format) + Image.open(f).size) "
      "for f in sorted(glob.glob(\"spin*\"))))'");
  std::string expected;
  for (int step = 0; step < 8; step++) {
    char name[64];
    snprintf(name, sizeof name, "%sspinrenderOutput%04d.tga:TGA:32x24", step ? " " : "", step);
    expected += name;
  }
  EXPECT_EQ(files, expected + "\n");
}

// The host's progress monitor learns the step count and may stop the job: its third step
// report answering 0x80000007 ends the job after three steps with that code.
TEST_F(TurntableTest, AMonitorThatStopsEndsTheJobAfterThatStep) {
  TestMonitor monitor;
  monitor.refs = 1;
  monitor.abortAt = 3;
  LogSysSetMonitor(&monitor.pair);
  job.turntableFrames = 8;
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), (KxResult)0x80000007u);
  LogSysSetMonitor(nullptr);
  EXPECT_EQ(monitor.total, 8u);
  EXPECT_EQ(monitor.steps, 3);
  EXPECT_EQ(Steps(), 3);
  EXPECT_EQ(job.calls.back(), "RenderEnd");
  EXPECT_EQ(monitor.refs, 1);
}

// Each pass end hands the job its frame: the frame buffer being rendered, of the frame's size;
// a step or frame the render was aborted in hands none, and is the last.  Cases: three
// turntable steps run through, a turntable asking to abort during its second step, and a scene
// job's frame run through and aborted.
TEST_F(TurntableTest, EachPassEndHandsTheJobItsFrameUnlessAborted) {
  struct Case {
    uint32_t kind;
    int32_t abortInStep;  // -1 never
    std::vector<bool> handed;
    KxResult result;
  } cases[] = {{2, -1, {true, true, true}, 0},
               {2, 1, {true, false}, (KxResult)0x80000007u},
               {0, -1, {true}, 0},
               {0, 0, {false}, (KxResult)0x80000007u}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " abort in step " << c.abortInStep);
    job.calls.clear();
    job.kind = c.kind;
    job.turntableFrames = 3;
    job.progressReports = 0;
    job.abortAtProgress = c.abortInStep == 0 ? 1 : -1;
    std::vector<bool> handed;
    job.atPassEnd = [&](XObject fbx) {
      XFrameBuffer *fb = fbx ? XFrameBufferFromExport(fbx) : nullptr;
      handed.push_back(fb != nullptr);
      if (fbx) {
        EXPECT_EQ(fb, RSrvFrameBufferForTest());
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(fb->width, 32u);
        EXPECT_EQ(fb->height, 24u);
      }
      if ((int32_t)handed.size() == c.abortInStep)  // the next report, inside the next step
        job.abortAtProgress = job.progressReports + 1;
    };
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), c.result);
    job.atPassEnd = nullptr;
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(Steps(), (int32_t)c.handed.size());
    EXPECT_EQ(job.calls.back(), "RenderEnd");
  }
}

// An output format naming a "movie" server writes the job's frames into one movie: opened at
// the first frame with the frame size and rate (the job's, else the scene's), one frame per
// step or scene frame, closed at the job's end, and let go; no image file is written.  A
// format naming no movie server saves images instead.
TEST_F(TurntableTest, AMovieServerReceivesEachFrameBetweenOpenAndClose) {
  TestMovie movie;
  ASSERT_EQ(Catch([&] {
              HostAddBuiltIn(MOVIE_ALIAS, "rt.testmovie", [](void *data, Server *) -> XObject {
                TestMovie *m = static_cast<TestMovie *>(data);
                m->refs++;
                return &m->pair;
              }, &movie);
            }),
            0);
  const int32_t fps = (int32_t)TimeGlobalFPS();
  SetInt("first", 1);
  SetInt("last", 3);
  SetInt("step", 1);
  struct Case {
    uint32_t kind;
    int32_t rate;  // the job's GetMovieFrameRate, -1 not implemented
    int32_t expectedRate;
  } cases[] = {{2, 12, 12}, {2, -1, fps}, {2, 0, fps}, {1, 12, fps}};
  for (const Case &c : cases) {
    movie.calls.clear();
    job.kind = c.kind;
    job.turntableFrames = 3;
    job.movieRate = c.rate;
    job.outputPath = dir.Path("spin.mov");
    job.outputFormat = "rt.testmovie";
    ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0) << c.kind << " " << c.rate;
    EXPECT_EQ(movie.calls, (std::vector<std::string>{"open " + dir.Path("spin.mov") + " 32 24",
                                                      "rate " + std::to_string(c.expectedRate),
                                                      "frame 32 24", "frame 32 24", "frame 32 24", "close"}))
        << c.kind << " " << c.rate;
    EXPECT_EQ(movie.refs, 0);
  }
  EXPECT_EQ(RunCommand("ls '" + dir.path() + "' | grep -c spin || true"), "0\n");
  // A job that fails to give its rate is not rendered, and the server's instance is not kept.
  movie.calls.clear();
  job.kind = 2;
  job.movieRate = -2;
  job.calls.clear();
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), (KxResult)0x80000000u);
  EXPECT_TRUE(movie.calls.empty());
  EXPECT_EQ(movie.refs, 0);
  EXPECT_TRUE(job.calls.empty());
  job.movieRate = -1;
  job.outputFormat = "$Targa";
  movie.calls.clear();
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  EXPECT_TRUE(movie.calls.empty());
  EXPECT_EQ(RunCommand("ls '" + dir.path() + "' | grep -c spin"), "3\n");
}

// The scene's timing service (an extension of "global"): made once for the process, since
// the host keeps the extensions it allocated.  Slot 12 notes the range of seconds it is
// asked for and answers a timing object.
struct TimingService : TestObject {
  double first = -1, last = -1;
  TestObject timing{"E3E4B1A2-0C55-4E5B-9F33-7A1B2C3D4E5F"};
  static TimingService *T(XObject o) { return static_cast<TimingService *>(Of(o)); }
  TimingService() : TestObject("42F4A65B-A5BE-4C77-8A66-3C1B245C6BB0") {
    methods[12] = reinterpret_cast<XCOMMethod>(+[](XObject o, double a, double b, XObject *out) {
      TimingService *t = T(o);
      t->first = a, t->last = b;
      t->timing.refs++;
      *out = &t->timing.pair;
      return (KxResult)0;
    });
  }
};

// A scene job's movie is handed the scene's timing object over the job's frames, in seconds,
// before it closes; the object is let go.
TEST_F(TurntableTest, ASceneMovieGetsTheTimingOfItsFrames) {
  static TimingService *service = new TimingService;  // kept by the host for the process
  static TestMovie *movie = new TestMovie;
  ASSERT_EQ(Catch([&] {
              HostAddBuiltIn(MOVIE_ALIAS, "rt.timedmovie", [](void *, Server *) -> XObject {
                movie->refs++;
                return &movie->pair;
              }, nullptr);
              Server *s = HostLookupServer("serviceExtension", "rt.timing", 0);
              if (!s)
                s = HostAddBuiltIn("serviceExtension", "rt.timing", [](void *, Server *) -> XObject {
                  service->refs++;
                  return &service->pair;
                }, nullptr);
              HostAddTag(s, "extension.guid", "42F4A65B-A5BE-4C77-8A66-3C1B245C6BB0");
            }),
            0);
  PortProcessQueued();
  SetInt("first", 2);
  SetInt("last", 4);
  SetInt("step", 1);
  movie->calls.clear();
  job.kind = 1;
  job.outputPath = dir.Path("scene.mov");
  job.outputFormat = "rt.timedmovie";
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  const double fps = TimeGlobalFPS();
  ASSERT_GE(movie->calls.size(), 2u);
  EXPECT_EQ(movie->calls[movie->calls.size() - 2], "timing");
  EXPECT_EQ(movie->calls.back(), "close");
  EXPECT_EQ(std::count(movie->calls.begin(), movie->calls.end(), "frame 32 24"), 3);
  EXPECT_DOUBLE_EQ(service->first, 2 / fps);
  EXPECT_DOUBLE_EQ(service->last, 4 / fps);
  EXPECT_EQ(service->timing.refs, 0);
  EXPECT_EQ(movie->refs, 0);
}

}  // namespace

namespace {

// An output asking for OptiX, which this machine's layer cannot run (no device): when a
// denoiser is required the frame fails with 0x86400006 and nothing is stored; when not, the
// frame renders and is stored undenoised.
TEST_F(SceneJobTest, ARequiredDenoiserThatCannotRunFailsTheFrame) {
  unsetenv("KX_DENOISE_LAYER");
  DenoiserProbeResetForTest();
  CineItem *output = CinemaAnyItem(scene, CineLookupType("renderOutput"));
  ASSERT_NE(output, nullptr);
  SetInt("denoise", 1, output);
  struct Case {
    int32_t required;
    KxResult result;
  } cases[] = {{1, RDRVe_NODENOISER}, {0, 0}};
  for (const Case &c : cases) {
    int32_t required = c.required;
    ASSERT_EQ(CmdExecute("render.denoiserRequired", &required, 1), 0);
    job.kind = 0;
    job.storeIndex = 3;
    unlink(dir.Path("frame0003-pass0000.tmp").c_str());
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), c.result) << c.required;
    EXPECT_EQ(access(dir.Path("frame0003-pass0000.tmp").c_str(), F_OK) == 0, c.result == 0) << c.required;
  }
  int32_t on = 1;
  EXPECT_EQ(CmdExecute("render.denoiserRequired", &on, 1), 0);
  DenoiserProbeResetForTest();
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
    if (c.blocked == 1) {
      ASSERT_EQ(mkdir((buckets + "/bkt0000000000000001.tmp").c_str(), 0755), 0);
    }
    if (c.blocked == 2) {
      ASSERT_EQ(chmod(buckets.c_str(), 0555), 0);
    }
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
    if (c.image) {
      ASSERT_EQ(Catch([&] { image = ImageCreate(IMAGE_RGBAFP, 4, 4); }), 0);
    }
    bake.bakeImage = (XObject)image;
    EXPECT_EQ(funcs->RSrv_Start(bake.Object()), (KxResult)0x80000000u);
    EXPECT_TRUE(bake.calls.empty());
    XObjectRelease((XObject)image);
    bake.item = bake.bakeLayer = bake.bakeImage = nullptr;
  }
}

}  // namespace
